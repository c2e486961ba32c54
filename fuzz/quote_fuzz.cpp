// quote() on arbitrary bytes: the result is one double-quoted, valid UTF-8
// text free of control bytes; every escape is the form reserved for what it
// stands for; and decoding it gives the input back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "util.h"

namespace {

using fuzzcheck::decodeStrict;
using fuzzcheck::show;

bool isNamedControl(uint32_t c) {
  return c == '\a' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

// Lower-case hexadecimal digits only; -1 for anything else.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads n lower-case hex digits at body[pos]; false when they are not there.
bool readHex(std::string_view body, size_t pos, size_t n, uint32_t& value) {
  if (pos + n > body.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hexDigit(body[pos + i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Decodes the text between the quotes, checking each escape against the
// input it must reproduce (out is the input decoded so far).
std::string unquote(std::string_view body, std::string_view input, const std::string& ctx) {
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c != '\\') {
      FUZZ_CHECK(c != '"', "unescaped quote inside " + ctx);
      FUZZ_CHECK(c >= 0x20 && c != 0x7F, "raw control byte in " + ctx);
      size_t len = 0;
      const int32_t cp = decodeStrict(body, i, len);
      FUZZ_CHECK(cp >= 0, "invalid UTF-8 in " + ctx);
      FUZZ_CHECK(cp < 0x80 || drelk::isPrintable(static_cast<char32_t>(cp)),
                 "non-printable code point left unescaped in " + ctx);
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    FUZZ_CHECK(i + 1 < body.size(), "dangling backslash in " + ctx);
    const char kind = body[i + 1];
    uint32_t v = 0;
    switch (kind) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case 'a': out += '\a'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'v': out += '\v'; i += 2; continue;
      case 'x': {
        FUZZ_CHECK(readHex(body, i + 2, 2, v), "bad \\x escape in " + ctx);
        if (v < 0x80) {
          FUZZ_CHECK(v < 0x20 || v == 0x7F, "\\x for a printable ASCII byte in " + ctx);
          FUZZ_CHECK(!isNamedControl(v), "\\x where a named escape exists in " + ctx);
        } else {
          // Only a byte that begins no well-formed sequence is written as \x.
          size_t len = 0;
          FUZZ_CHECK(out.size() < input.size() && decodeStrict(input, out.size(), len) < 0,
                     "\\x for part of a valid UTF-8 sequence in " + ctx);
        }
        out += static_cast<char>(v);
        i += 4;
        continue;
      }
      case 'u':
      case 'U': {
        const size_t digits = kind == 'u' ? 4 : 8;
        FUZZ_CHECK(readHex(body, i + 2, digits, v), "bad \\u or \\U escape in " + ctx);
        FUZZ_CHECK(v >= 0x80 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF),
                   "\\u or \\U outside the non-ASCII code points in " + ctx);
        FUZZ_CHECK((kind == 'u') == (v < 0x10000), "\\U for a code point below U+10000 in " + ctx);
        FUZZ_CHECK(!drelk::isPrintable(static_cast<char32_t>(v)),
                   "a printable code point escaped in " + ctx);
        fuzzcheck::appendUtf8(out, v);
        i += 2 + digits;
        continue;
      }
      default:
        fuzzcheck::fail("unknown escape in " + ctx);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string q = drelk::quote(input);
  const std::string ctx = "quote(" + show(input) + ") = " + show(q);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not double-quoted: " + ctx);
  FUZZ_CHECK(fuzzcheck::validUtf8(q), "output is not valid UTF-8: " + ctx);
  const std::string back = unquote(std::string_view(q).substr(1, q.size() - 2), input, ctx);
  FUZZ_CHECK(back == input, "decoding gives " + show(back) + " for " + ctx);
  return 0;
}
