// Quoting, Unicode white space and the lower case of answers.
#include "util_text.h"

#include <string>

#include <gtest/gtest.h>

namespace drelk {
namespace {

TEST(UtilText, EscapesLikeGoQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xc2\x85", R"("\u0085")"},              // a C1 control stays distinct from the byte 0x85
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, beyond the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real replacement character is printable
      {"\xff", R"("\xff")"},
      {"a\xe6\x97", R"("a\xe6\x97")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(UtilText, TrimSpaceUsesUnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},              // ideographic space, no-break space
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xaf", "x"},  // next line, line separator, narrow nbsp
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {"\xffx ", "\xffx"},                 // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(UtilText, ToLowerFoldsOnlyWhatCanBecomeAscii) {
  EXPECT_EQ(toLower("YeS P"), "yes p");
  EXPECT_EQ(toLower("\xc4\xb0"), "i");  // capital I with dot above
  EXPECT_EQ(toLower("\xc3\x89"), "\xc3\x89");
}

}  // namespace
}  // namespace drelk
