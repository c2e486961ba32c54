// One entry by any spelling. This machine's file systems keep case and
// normalization apart, so the second spelling of one entry is made here: a
// hard link under the other form of a name, or a link to a directory under
// another case of its name, stands on the way.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "path.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;

const std::string kNfc = "caf\xc3\xa9";   // "café", one code point for "é"
const std::string kNfd = "cafe\xcc\x81";  // "café", "e" and a combining acute accent

TEST(PathSame, TheTextsOnlySayWhereToLook) {
  const struct {
    const char* a;
    const char* b;
    bool may;
  } cases[] = {
      {"/Users/me/.Config/x", "/Users/me/.config/x", true},
      {"/Users/me/.config", "/USERS/ME/.CONFIG", true},
      {"/Users/me/.config", "/Users/me/.configs", false},
      {"/Users/me/.config/x", "/Users/me/.config", false},
      {"Users/me", "/Users/me", false},
      {"/Users/me/a-b", "/Users/me/a/b", false},
      {"/Users/me/\xc3\xa9t\xc3\xa9", "/Users/me/x", true},  // beyond ASCII: only a look tells
      {"/Users/me/[", "/Users/me/{", false},                 // ASCII folds letters alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(maySpellOneEntry(c.a, c.b), c.may);
    EXPECT_EQ(maySpellOneEntry(c.b, c.a), c.may);
  }
}

TEST(PathSame, TwoSpellingsOfOneInodeAreOneEntry) {
  tu::TempDir tmp;
  const std::string t = tmp.path();
  tu::writeFile(t + "/" + kNfc, "one");
  ASSERT_EQ(::link((t + "/" + kNfc).c_str(), (t + "/" + kNfd).c_str()), 0);
  tu::writeFile(t + "/top/sub/f", "f");
  tu::makeLink("top", t + "/Top");
  tu::writeFile(t + "/x", "x");
  tu::writeFile(t + "/X", "another");
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {t + "/" + kNfd, t + "/" + kNfc, true},       // normalization
      {t + "/Top/sub/f", t + "/top/sub/f", true},   // case, on the way
      {t + "/Top/sub", t + "/top/sub", true},       // the directory itself
      {t + "/X", t + "/x", false},                  // two entries, which this file system keeps
      {t + "/Top", t + "/top", false},              // a link at the end is its own entry
      {t + "/TOP/sub/f", t + "/top/sub/f", false},  // nothing there to be one
      {t + "/gone", t + "/gone", true},             // one text is one place, there or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(isSameEntry(c.a, c.b), c.same);
    EXPECT_EQ(isSameEntry(c.b, c.a), c.same);
  }
}

TEST(PathSame, LiesWithinByIdentityAndSaysWhatFollows) {
  tu::TempDir tmp;
  const std::string t = tmp.path();
  tu::writeFile(t + "/top/" + kNfc + "/f", "f");
  tu::makeLink("top", t + "/Top");
  const std::string dir = t + "/top/" + kNfc;
  tu::makeLink(kNfc, t + "/top/" + kNfd);
  const struct {
    std::string path;
    std::optional<std::string> below;
  } cases[] = {
      {dir + "/f", "f"},
      {dir, "."},
      {t + "/Top/" + kNfc + "/f/gone", "f/gone"},  // below an entry that is there
      {t + "/Top/" + kNfc, "."},
      {t + "/Top/" + kNfd + "/f", std::nullopt},  // a link at dir's depth is not dir
      {t + "/top", std::nullopt},
      {t + "/TOP/" + kNfc + "/f", std::nullopt},
      {t + "/top/" + kNfc + "x/f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entryBelow(c.path, dir), c.below);
    EXPECT_EQ(liesWithinEntry(c.path, dir), c.below.has_value());
  }
}

}  // namespace
}  // namespace drelk
