// The prompts and the one reader of standard input.
#include "util_console.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::CaptureStdout;
using testing::FeedStdin;

// Feeds standard input to promptWithDefault and promptYesNo while capturing standard output, so
// that both the answer and the exact prompt are checked. The two part ways at the end of input: a
// text prompt takes an unfinished line or its default, while a yes/no prompt fails. Input read
// beyond one line must be kept for the next prompt.
TEST(UtilConsole, WithDefaultTrimsAndFallsBack) {
  const struct {
    std::string input;
    std::string def;
    std::string want;
  } cases[] = {
      {"  My Name \r\n", "d", "My Name"},
      {"\n", "d e", "d e"},
      {" \t \n", "d", "d"},
      {"\n", "", ""},
      {"", "d", "d"},         // end of input
      {"last", "d", "last"},  // a last line without a line feed
  };
  for (const auto& c : cases) {
    FeedStdin in(c.input);
    CaptureStdout out;
    EXPECT_EQ(*promptWithDefault("Label", c.def), c.want) << ::testing::PrintToString(c.input);
    EXPECT_EQ(out.finish(), c.def.empty() ? "Label: " : "Label [" + c.def + "]: ");
  }
}

// White space and case are ignored, but the whole answer must match: "yes please" is a no even
// where the default is yes. An empty line takes the default.
TEST(UtilConsole, YesNoAnswers) {
  const struct {
    std::string input;
    bool def;
    bool want;
  } cases[] = {
      {"y\n", false, true},    {"YES\n", false, true},        {"  yEs \r\n", false, true},
      {"yes.\n", true, false}, {"yes please\n", true, false}, {"n\n", true, false},
      {"\n", true, true},      {"\n", false, false},
  };
  for (const auto& c : cases) {
    FeedStdin in(c.input);
    CaptureStdout out;
    Result<bool> answer = promptYesNo("Go?", c.def);
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, c.want) << ::testing::PrintToString(c.input);
    EXPECT_EQ(out.finish(), c.def ? "Go? [Y/n]: " : "Go? [y/N]: ");
  }
}

TEST(UtilConsole, YesNoFailsAtEndOfInputEvenAfterPartialAnswer) {
  for (const std::string input : {"", "y"}) {
    FeedStdin in(input);
    CaptureStdout out;
    // With a default of true, falling back to it or accepting the unfinished "y" would both show
    // up here as a yes.
    Result<bool> answer = promptYesNo("Go?", true);
    // No answer arrived: the end of input is the result, never a made-up yes.
    EXPECT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(errEndOfInput));
    EXPECT_EQ(answer.error().message(), "EOF");
  }
}

TEST(UtilConsole, AnswersPipedAheadServeLaterPromptsAndLongLinesStayWhole) {
  // Longer than a buffer of 4096 or 8192 bytes, so a reader with one of those must join pieces.
  const std::string longLine(10000, 'x');
  FeedStdin in("first\nsecond\n" + longLine + "\n");
  CaptureStdout out;
  EXPECT_EQ(*promptWithDefault("A", ""), "first");
  EXPECT_EQ(*promptWithDefault("B", ""), "second");
  EXPECT_EQ(*promptWithDefault("C", ""), longLine);
  EXPECT_EQ(*promptWithDefault("D", "end"), "end");  // drains to the end of input
  EXPECT_EQ(out.finish(), "A: B: C: D [end]: ");
}

}  // namespace
}  // namespace drelk
