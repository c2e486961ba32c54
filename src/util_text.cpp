// Text: the quoted form of messages, UTF-8, white space and lower case.
#include "util_text.h"

#include <algorithm>
#include <iterator>

namespace drelk {
namespace {

// Turns raw bytes into text fit for a message line, and trims or lower-cases it. The loops over
// text share one step: decodeUtf8 yields a code point and its length, and the loop advances by
// that length, which is at least 1, so broken input cannot stall it. kBadRune with size 1 marks a
// bad byte, while a properly encoded U+FFFD has size 3, so telling them apart takes both values.
// quote escapes what isPrintable rejects, and showPath falls back on quote.
struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
#include "unicode_tables.inc"

const char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and zero-padded: 0x1B with 2 digits is
// shifted by 4, then 0, giving 1b.
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends one decoded code point the way %q spells it.
void appendQuotedRune(std::string& out, char32_t r, std::string_view bytes) {
  // The double quote and the backslash are printable, so they must be caught before the
  // isPrintable test or they would go out unescaped.
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (isPrintable(r)) {
    out.append(bytes);
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Needs pos < text.size(). Size is 1 until a whole sequence has passed, so every failure consumes
// one byte. E2 82 AC gives r = 0x2, 0x82, then 0x20AC, with size 3.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t& size) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = at(pos);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kBadRune;
  }
  // pos + need is the index of the last byte, so it must lie inside text before any continuation
  // byte is read.
  if (pos + need >= text.size()) return kBadRune;  // truncated
  unsigned char b1 = at(pos + 1);
  if (b1 < lo || b1 > hi) return kBadRune;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    if (!isContinuation(at(pos + i))) return kBadRune;
    r = (r << 6) | (at(pos + i) & 0x3F);
  }
  size = need + 1;
  return r;
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size;
    if (decodeUtf8(text, i, size) == kBadRune && size == 1) return false;
    i += size;
  }
  return true;
}

bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  // Finds the first range starting above r; only the one before it can hold r. This needs ranges
  // sorted and disjoint, and begin means r precedes them all.
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                             [](char32_t v, const CodePointRange& range) { return v < range.lo; });
  return it != std::begin(kPrintableRanges) && r <= std::prev(it)->hi;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    if (r == kBadRune && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      appendQuotedRune(out, r, text.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string showPath(std::string_view text) {
  if (!text.empty() && text[0] == '"') return quote(text);
  for (size_t i = 0; i < text.size();) {
    size_t size;
    const char32_t r = decodeUtf8(text, i, size);
    // A backslash or a later double quote is printable, so neither forces the quoted form.
    if ((r == kBadRune && size == 1) || !isPrintable(r)) return quote(text);
    i += size;
  }
  return std::string(text);
}

std::string trimSpace(std::string_view text) {
  // Starting with begin past end makes empty or all-space text come out empty. For " a b " they
  // become 1 and 4.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    bool space = isSpace(r) && !(r == kBadRune && size == 1);
    if (!space) {
      begin = std::min(begin, i);
      end = i + size;
    }
    i += size;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    if (r >= 'A' && r <= 'Z') {
      out += static_cast<char>(r - 'A' + 'a');
    } else if (r == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
    } else if (r == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else {
      // Bad bytes pass through here unchanged, one at a time.
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace drelk
