/*
 * Checks text helpers, error values, prompts, the parsing of package arguments and the removal of
 * trees, mostly by tables of inputs with the exact result expected. A prompt test first puts its
 * answers on descriptor 0 with FeedStdin and redirects standard output with CaptureStdout, then
 * prompts, and reads the prompt text back through finish(). The removal test works on real files
 * in a temporary directory and compares what remains as one tree() text.
 */
#include "util.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::CaptureStdout;
using testing::FeedStdin;

TEST(Quote, EscapesLikeGoQuoting) {
  const struct {
    // The row that starts with a zero byte passes its length, 4, since a string made from the
    // literal alone would end before that byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
      {"\xc2\x85", R"("\u0085")"},             // a C1 control stays distinct from the byte 0x85
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag, beyond the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real replacement character is printable
      {"\xff", R"("\xff")"},
      {"a\xe6\x97", R"("a\xe6\x97")"},         // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Whole characters are trimmed, not bytes: c2 85 goes from the front and e2 80 a8 and e2 80 af
// from the back, leaving x. Space between words stays, and an invalid byte ends the trimming on
// its side.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},            // ideographic space, no-break space
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xaf", "x"},  // next line, line separator, narrow nbsp
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {"\xffx ", "\xffx"},                 // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Beyond ASCII, a letter changes only if its lower case is ASCII; the last line keeps a capital E
// with acute as it is.
TEST(Text, ToLowerFoldsOnlyWhatCanBecomeAscii) {
  EXPECT_EQ(toLower("YeS P"), "yes p");
  // Two bytes become one here, so the result can be shorter than the input.
  EXPECT_EQ(toLower("\xc4\xb0"), "i");  // capital I with dot above
  EXPECT_EQ(toLower("\xc3\x89"), "\xc3\x89");
}

// Each wrap puts its context and ": " in front of the text, yet the innermost cause is still found
// through two layers.
TEST(ErrorValue, WrapsAndRecognisesCauses) {
  const Error base("base");
  const Error wrapped = Error::wrap("pkg", Error::wrap("inner", base));
  EXPECT_EQ(wrapped.message(), "pkg: inner: base");
  EXPECT_TRUE(wrapped.is(base));
  EXPECT_FALSE(wrapped.is(Error("base")));  // same text, another value
  // A copy still counts as the same cause, so recognition does not depend on the address of the
  // object.
  const Error copy = base;
  EXPECT_TRUE(copy.is(base));
  EXPECT_TRUE(Error::success().ok());
  EXPECT_FALSE(Error::success().is(base));

  // The message is built from operation, path and the text for the error number, which starts in
  // lower case.
  const Error missing = Error::fromErrno("open", "/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  // The error number survives wrapping, so callers may add context before asking whether something
  // was missing.
  EXPECT_TRUE(Error::wrap("pkg", missing).isNotExist());
  EXPECT_FALSE(Error::fromErrno("open", "/x", EACCES).isNotExist());
  EXPECT_EQ(Error::fromErrno("rename", "/a", "/b", EXDEV).message(),
            "rename /a /b: invalid cross-device link");
}

TEST(ResultValue, HoldsAValueOnlyOnSuccess) {
  const Result<int> good(7);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  const Result<int> bad(Error("broken"));
  EXPECT_FALSE(bad.ok());
  // EXPECT_DEATH runs the call in a child process, so this test goes on after it. The pattern is
  // matched against standard error, where the text of the carried error, "broken", has to follow
  // the fixed words.
  EXPECT_DEATH((void)bad.value(), "internal error: value of a failed result: broken");
  // A success handed over as an error still counts as a failure.
  EXPECT_FALSE(Result<int>(Error::success()).ok());
}

// Only an answer that is empty after trimming gives way to the default, and a default with a space
// inside, "d e", comes back whole.
TEST(Prompt, WithDefaultTrimsAndFallsBack) {
  const struct {
    std::string input;
    std::string def;
    std::string want;
  } cases[] = {
      {"  My Name \r\n", "d", "My Name"},
      {"\n", "d e", "d e"},
      {" \t \n", "d", "d"},
      {"\n", "", ""},
      {"", "d", "d"},          // end of input
      {"last", "d", "last"},   // a last line without a line feed
  };
  for (const auto& c : cases) {
    // Both helpers are rebuilt for each row, so input and output of one row cannot leak into
    // another.
    FeedStdin in(c.input);
    CaptureStdout out;
    EXPECT_EQ(*promptWithDefault("Label", c.def), c.want) << ::testing::PrintToString(c.input);
    // The brackets appear only for a default that is not empty: "d e" shows as "Label [d e]: ".
    EXPECT_EQ(out.finish(), c.def.empty() ? "Label: " : "Label [" + c.def + "]: ");
  }
}

// The capital letter in [Y/n] or [y/N] marks what an empty line will answer; the two last rows
// check both defaults.
TEST(Prompt, YesNoAnswers) {
  const struct {
    std::string input;
    bool def;
    bool want;
  } cases[] = {
      {"y\n", false, true},     {"YES\n", false, true}, {"  yEs \r\n", false, true},
      {"yes.\n", true, false},  {"yes please\n", true, false}, {"n\n", true, false},
      {"\n", true, true},       {"\n", false, false},
  };
  for (const auto& c : cases) {
    FeedStdin in(c.input);
    CaptureStdout out;
    Result<bool> answer = promptYesNo("Go?", c.def);
    // Stops the test on a failure, because the next line reads the value.
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, c.want) << ::testing::PrintToString(c.input);
    EXPECT_EQ(out.finish(), c.def ? "Go? [Y/n]: " : "Go? [y/N]: ");
  }
}

// The default is true in both rounds, so a fallback to it at the end of input would show up as a
// success.
TEST(Prompt, YesNoFailsAtEndOfInputEvenAfterPartialAnswer) {
  for (const std::string input : {"", "y"}) {
    FeedStdin in(input);
    CaptureStdout out;
    Result<bool> answer = promptYesNo("Go?", true);
    // No answer arrived: the end of input is the result, never a made-up yes.
    EXPECT_FALSE(answer.ok());
    // Callers can tell the end of input by this value, without comparing text.
    EXPECT_TRUE(answer.error().is(errEndOfInput));
    EXPECT_EQ(answer.error().message(), "EOF");
  }
}

// The line of 10000 letters must arrive in one piece, and its line feed must not be left over as
// an empty answer for D.
TEST(Prompt, AnswersPipedAheadServeLaterPromptsAndLongLinesStayWhole) {
  const std::string longLine(10000, 'x');
  FeedStdin in("first\nsecond\n" + longLine + "\n");
  CaptureStdout out;
  EXPECT_EQ(*promptWithDefault("A", ""), "first");
  EXPECT_EQ(*promptWithDefault("B", ""), "second");
  EXPECT_EQ(*promptWithDefault("C", ""), longLine);
  EXPECT_EQ(*promptWithDefault("D", "end"), "end");  // drains to the end of input
  EXPECT_EQ(out.finish(), "A: B: C: D [end]: ");
}

// The flag may stand before or after the package and may be repeated. A lone "-" is treated as a
// flag, not as a package name.
TEST(PackageFlags, ParsesInOrder) {
  const struct {
    std::vector<std::string> args;
    std::string pkg;
    bool dryRun;
    std::string err;
  } cases[] = {
      {{"vim"}, "vim", false, ""},
      {{"--dry-run", "vim"}, "vim", true, ""},
      {{"vim", "--dry-run", "--dry-run"}, "vim", true, ""},
      {{"", "vim"}, "vim", false, ""},
      {{}, "", false, "missing package"},
      {{""}, "", false, "missing package"},
      {{"--dry-run"}, "", false, "missing package"},
      {{"vim", "zsh"}, "", false, "too many arguments"},
      {{"vim", ""}, "", false, "too many arguments"},
      {{"-"}, "", false, "unknown flag \"-\""},
      {{"vim", "zsh", "-x"}, "", false, "too many arguments"},
      {{"-x", "vim", "zsh"}, "", false, "unknown flag \"-x\""},
  };
  for (const auto& c : cases) {
    Result<ParsedPackageArgs> parsed = parsePackageFlags(c.args);
    EXPECT_EQ(parsed.error().message(), c.err) << ::testing::PrintToString(c.args);
    // The result holds a value only on success, so its fields are read just for the rows without
    // an error.
    if (c.err.empty()) {
      EXPECT_EQ(parsed->pkg, c.pkg);
      EXPECT_EQ(parsed->flags.dryRun, c.dryRun);
    }
  }
}

// The link leads out of the doomed tree to a directory with a file in it, so following it would
// delete outside/keep.
TEST(RemoveAll, RemovesTreesWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::writeFile(dir / "outside/keep", "k");
  testing::writeFile(dir / "doomed/a/b", "x");
  testing::makeLink(dir / "outside", dir / "doomed/link");
  ASSERT_TRUE(removeAll(dir / "doomed").ok());
  // The whole tree is compared, so both a leftover of doomed and a loss in outside would show.
  EXPECT_EQ(testing::tree(dir.path()), "d outside\nf outside/keep 0644 k\n");
  // Removing what is not there succeeds, so callers need not check first.
  EXPECT_TRUE(removeAll(dir / "missing").ok());
}

}  // namespace
}  // namespace drelk
