// Text: the quoted form of messages, UTF-8, Unicode white space and the
// lower case of answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drelk {

// Go-style %q: double-quoted, with escapes for quotes, backslashes, control
// characters, invalid UTF-8 bytes and code points that are not printable.
std::string quote(std::string_view text);
// text as messages show a path or a name: as it is, unless it holds a
// character that is not printable (a control character such as a line feed,
// a byte that is not UTF-8) or begins with a double quote; then in the %q
// form of quote(), so that the message stays one unambiguous line.
std::string showPath(std::string_view text);

// Printable: Unicode letters, marks, numbers, punctuation, symbols, and the
// ASCII space.
bool isPrintable(char32_t codePoint);
// Unicode White_Space.
bool isSpace(char32_t codePoint);
// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);
// Lower-cases the letters whose lower case is ASCII; other bytes stay.
std::string toLower(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]; sets size to its length. An
// invalid or truncated sequence yields U+FFFD with size 1.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t& size);
constexpr char32_t kBadRune = 0xFFFD;
// No stray byte, surrogate, overlong form or code point past U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace drelk
