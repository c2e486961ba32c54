// Ignore patterns: globs translated into RE2 expressions, and the match of a path below files/.
#include <re2/re2.h>

#include "config.h"
#include "path.h"

namespace drelk {
namespace {

bool isRegexpSpecial(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
      return true;
    default:
      return false;
  }
}

// The pattern after the separator and leading-anchor preparation.
std::string preparePattern(const std::string& pattern) {
  std::string p = pattern;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (hasPrefix(p, "./")) p.erase(0, 2);
  if (hasPrefix(p, "/")) p.erase(0, 1);
  return p;
}

// Bytes other than "*" and "?" are copied one by one: the bytes of a
// multi-byte character are never special, so the character passes whole.
std::string translateGlob(const std::string& glob) {
  std::string expr = "^";
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      expr += ".*";
      ++i;
    } else if (c == '*') {
      expr += "[^/]*";
    } else if (c == '?') {
      expr += "[^/]";
    } else {
      if (isRegexpSpecial(c)) expr += '\\';
      expr += c;
    }
  }
  expr += '$';
  return expr;
}

// RE2 parses negated classes such as [^/] so that they match a line feed,
// and never_nl stays off so that nothing strips it again; "." leaves the
// line feed out while dot_nl is off. A pattern that is not valid UTF-8 fails
// the load as an invalid ignore pattern instead of being matched byte-wise.
RE2::Options matcherOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);
  options.set_longest_match(false);
  options.set_log_errors(false);  // the error is returned, never printed
  return options;
}

// A path that is not valid UTF-8, made valid for the UTF-8 matchers: each
// byte that is not part of a valid sequence becomes one lone surrogate
// (U+DC80 to U+DCFF, as RE2 reads them), so that it counts as one character
// for "*", "**" and "?". No pattern can name a surrogate (such a pattern is
// not UTF-8 and is refused), so a stray byte matches nothing else. Valid
// text is returned unchanged.
std::string matchableText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    const bool bad = decodeUtf8(text, i, size) == kBadRune && size == 1;
    if (bad && out.empty()) out.assign(text, 0, i);
    if (bad) {
      const unsigned char byte = static_cast<unsigned char>(text[i]);
      out += '\xED';
      out += static_cast<char>(0xB0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    } else if (!out.empty()) {
      out.append(text, i, size);
    }
    i += size;
  }
  return out.empty() ? text : out;
}

}  // namespace

Result<std::unique_ptr<re2::RE2>> globToRegexp(const std::string& pattern) {
  // RE2 would let an encoded surrogate through, the very code points that
  // stand for stray bytes of a path.
  if (!isValidUtf8(pattern)) return Error("invalid UTF-8");
  static const RE2::Options options = matcherOptions();
  auto re = std::make_unique<re2::RE2>(translateGlob(preparePattern(pattern)), options);
  if (!re->ok()) return Error(re->error());
  return re;
}

Result<std::vector<std::unique_ptr<re2::RE2>>> compileIgnorePatterns(
    const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    Result<std::unique_ptr<re2::RE2>> re = globToRegexp(pattern);
    if (!re.ok()) return Error::wrap("invalid ignore pattern " + quote(pattern), re.error());
    compiled.push_back(std::move(*re));
  }
  return compiled;
}

bool shouldIgnorePath(const std::string& rel, const packageConfig* cfg) {
  if (cfg == nullptr || cfg->compiledIgnores.empty()) return false;
  const std::string normalized = matchableText(clean(rel));
  for (const auto& re : cfg->compiledIgnores) {
    if (RE2::FullMatch(normalized, *re)) return true;
  }
  return false;
}

}  // namespace drelk
