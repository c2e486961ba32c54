// Ignore patterns: every pattern of up to 64 bytes compiles, and matching
// agrees with a reference matcher written from the pattern table.
//
// A pattern the engine takes as UTF-8 (encoded surrogates included) must
// compile; one it refuses must fail with the invalid-pattern error.
//
// Input: one byte giving the pattern length (mod 65), the pattern, then
// paths separated by NUL bytes (a file name never holds one).
//
// Paths that are not valid UTF-8 are held to the reference too, each byte
// outside a valid sequence counting as one character.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "fuzz_common.h"
#include "path.h"

namespace {

using fuzzcheck::decodeStrict;
using fuzzcheck::show;

// A path character: a code point, or kByte plus the byte for a byte that
// begins no well-formed sequence.
constexpr int32_t kByte = 0x110000;

enum class Kind { anyRun, nameRun, oneChar, literal };
struct Token {
  Kind kind;
  int32_t ch;
};

// The preparation steps, then the table: "**" any run without a line feed,
// "*" any run without "/", "?" one character other than "/", else literal.
std::vector<Token> tokenize(std::string pattern) {
  for (char& c : pattern) {
    if (c == '\\') c = '/';
  }
  if (pattern.rfind("./", 0) == 0) pattern.erase(0, 2);
  if (pattern.rfind("/", 0) == 0) pattern.erase(0, 1);
  std::vector<Token> tokens;
  for (size_t i = 0, len = 0; i < pattern.size(); i += len) {
    len = 1;
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      tokens.push_back({Kind::anyRun, 0});
      len = 2;
    } else if (pattern[i] == '*') {
      tokens.push_back({Kind::nameRun, 0});
    } else if (pattern[i] == '?') {
      tokens.push_back({Kind::oneChar, 0});
    } else {
      const int32_t cp = decodeStrict(pattern, i, len);
      tokens.push_back({Kind::literal, cp >= 0 ? cp : kByte + static_cast<uint8_t>(pattern[i])});
    }
  }
  return tokens;
}

std::vector<int32_t> characters(std::string_view text) {
  std::vector<int32_t> out;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const int32_t cp = decodeStrict(text, i, len);
    out.push_back(cp >= 0 ? cp : kByte + static_cast<uint8_t>(text[i]));
  }
  return out;
}

class Reference {
 public:
  Reference(std::vector<Token> tokens, std::vector<int32_t> text)
      : tokens_(std::move(tokens)), text_(std::move(text)) {}
  bool matches() { return at(0, 0); }

 private:
  bool at(size_t t, size_t p) {
    if (t == tokens_.size()) return p == text_.size();
    const auto key = std::make_pair(t, p);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    bool result = false;
    const Token& tok = tokens_[t];
    switch (tok.kind) {
      case Kind::anyRun:
      case Kind::nameRun: {
        const int32_t stop = tok.kind == Kind::anyRun ? '\n' : '/';
        for (size_t q = p;; ++q) {
          if (at(t + 1, q)) {
            result = true;
            break;
          }
          if (q == text_.size() || text_[q] == stop) break;
        }
        break;
      }
      case Kind::oneChar:
        result = p < text_.size() && text_[p] != '/' && at(t + 1, p + 1);
        break;
      case Kind::literal:
        result = p < text_.size() && text_[p] == tok.ch && at(t + 1, p + 1);
        break;
    }
    memo_[key] = result;
    return result;
  }

  std::vector<Token> tokens_;
  std::vector<int32_t> text_;
  std::map<std::pair<size_t, size_t>, bool> memo_;
};

void checkRefused(const std::string& pattern) {
  drelk::Result<std::unique_ptr<re2::RE2>> re = drelk::globToRegexp(pattern);
  FUZZ_CHECK(!re.ok(), "pattern that is not valid UTF-8 compiled: " + show(pattern));
  auto all = drelk::compileIgnorePatterns({"a", pattern});
  FUZZ_CHECK(!all.ok(), "list with a pattern that is not valid UTF-8 compiled");
  const std::string expected = "invalid ignore pattern " + drelk::quote(pattern) + ": invalid UTF-8";
  FUZZ_CHECK(all.error().message() == expected,
             "message " + show(all.error().message()) + " for " + show(pattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1024) return 0;
  const size_t len = std::min<size_t>(data[0] % 65, size - 1);
  const std::string pattern(reinterpret_cast<const char*>(data) + 1, len);
  const std::string rest(reinterpret_cast<const char*>(data) + 1 + len, size - 1 - len);

  if (!fuzzcheck::validUtf8(pattern)) {
    checkRefused(pattern);
    return 0;
  }
  auto compiled = drelk::compileIgnorePatterns({pattern});
  FUZZ_CHECK(compiled.ok(), "pattern " + show(pattern) + " refused: " + compiled.error().message());
  FUZZ_CHECK(compiled->size() == 1, "one matcher per pattern");
  drelk::packageConfig cfg;
  cfg.ignore = {pattern};
  cfg.compiledIgnores = std::move(*compiled);
  const drelk::packageConfig none;

  const std::vector<Token> tokens = tokenize(pattern);
  size_t start = 0;
  for (int n = 0; n < 8 && start <= rest.size(); ++n) {
    size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    const std::string path = rest.substr(start, end - start);
    start = end + 1;
    const std::string normalized = drelk::clean(path);
    const bool expected = Reference(tokens, characters(normalized)).matches();
    const bool got = drelk::shouldIgnorePath(path, &cfg);
    FUZZ_CHECK(got == expected, "pattern " + show(pattern) + " on path " + show(path) +
                                    (got ? " matched" : " did not match"));
    // The matcher sees UTF-8 paths as they are (others through a mapping).
    FUZZ_CHECK(!fuzzcheck::validUtf8(normalized) ||
                   RE2::FullMatch(normalized, *cfg.compiledIgnores[0]) == expected,
               "compiled matcher disagrees for " + show(pattern) + " on " + show(normalized));
    FUZZ_CHECK(!drelk::shouldIgnorePath(path, nullptr) && !drelk::shouldIgnorePath(path, &none),
               "a path ignored without patterns");
  }
  return 0;
}
