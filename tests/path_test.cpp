// Lexical paths and the current directory.
#include "path.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;

// Cleaning works on the text alone. In "a/../.." the first ".." cancels "a", and the second has
// nothing left to cancel and stays, so the result is "..". Below "/" a surplus ".." is dropped
// instead: "/a/b/../../../c" gives "/c". Names such as "..." and "..a" are ordinary and must not
// be taken for "..".
TEST(Path, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"a/..", "."},
      {"/..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"//a//b//", "/a/b"},
      {"./a/./b/.", "a/b"},
      {"/a/b/../../../c", "/c"},
      {"a/b/../../../c", "../c"},
      {"/", "/"},
      {"...", "..."},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("a", ""), "a");
  EXPECT_EQ(join("", "b"), "b");
  // A leading "/" in a later part does not start the path afresh.
  EXPECT_EQ(join("a", "/b"), "a/b");
  // The joined text is cleaned too: "/a/../b" becomes "/b".
  EXPECT_EQ(join("/a/", "../b"), "/b");
  // Empty parts are skipped, so the leading one does not turn the result into an absolute path.
  EXPECT_EQ(join(std::vector<std::string>{"", "a", "", "b/"}), "a/b");
  // Nothing to join stays "", where clean("") gives ".".
  EXPECT_EQ(join(std::vector<std::string>{}), "");

  // A trailing "/" counts here: "a/b/" has nothing after its last slash, so its directory is
  // "a/b". baseName below drops that slash first and gives "b", so the two results do not always
  // join back to the path.
  const std::pair<std::string, std::string> dirs[] = {{"a", "."}, {"/a", "/"},     {"/", "/"},
                                                      {"", "."},  {"a/b/", "a/b"}, {"/x//y", "/x"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(dirName(in), want) << in;
  const std::pair<std::string, std::string> bases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b/", "b"}, {"a", "a"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(baseName(in), want) << in;
  // As written: no cleaning, ".." and doubled "/" inside kept.
  const std::pair<std::string, std::string> written[] = {{"a", ""},
                                                         {"a/", ""},
                                                         {"/a", "/"},
                                                         {"//a", "/"},
                                                         {"a/b", "a"},
                                                         {"a//b/", "a"},
                                                         {"x/../y/z", "x/../y"},
                                                         {"/", ""}};
  for (const auto& [in, want] : written) EXPECT_EQ(dirAsWritten(in), want) << in;
  // The content takes the place of the link's last name, and an absolute content stands by itself.
  // The ".." in "d/../b" has to stay: if d is a link to a directory, the system goes up from where
  // d leads, and the shortened "b" could name another entry.
  const struct {
    std::string link, content, want;
  } leads[] = {{"a", "b", "b"},
               {"/a", "b", "/b"},
               {"d/a", "../b", "d/../b"},
               {"d/a", "/x/../b", "/x/../b"},
               {"d//a", "b", "d/b"}};
  for (const auto& c : leads) EXPECT_EQ(whereLinkLeads(c.link, c.content), c.want) << c.link;
}

// The way from base to target is found by whole names: "/a/bc" to "/a/b" goes up one and down to
// "b". It fails between an absolute and a relative path, and from "../a" to "b", where the way
// back would need the name of the current directory. "~" is a plain name here, and "" means ".".
TEST(Path, Relative) {
  const struct {
    std::string base, target, want;
    bool fails;
  } cases[] = {
      {"/a", "/a/b/c", "b/c", false}, {"/a/b", "/a/c", "../c", false},
      {"/a", "/", "..", false},       {"/", "/a", "a", false},
      {"/a/b/", "/a/b", ".", false},  {"a", "a/b", "b", false},
      {".", "a", "a", false},         {"a/b", "c", "../../c", false},
      {"/a", "b", "", true},          {"a", "/b", "", true},
      {"../a", "b", "", true},        {"/a/bc", "/a/b", "../b", false},
      {"a/b", ".", "../..", false},   {"~", "", "..", false},
  };
  for (const auto& c : cases) {
    Result<std::string> rel = relPath(c.base, c.target);
    EXPECT_EQ(!rel.ok(), c.fails) << c.base << " " << c.target;
    if (!c.fails) {
      EXPECT_EQ(*rel, c.want) << c.base << " " << c.target;
    }
  }
}

// hasPrefix compares characters, while liesWithin ends its match at a whole name and counts a path
// as within itself. Only the former accepts "/Users/meat" for "/Users/me".
TEST(Path, PrefixAndWithin) {
  EXPECT_TRUE(hasPrefix("/Users/meat", "/Users/me"));
  EXPECT_FALSE(liesWithin("/Users/meat", "/Users/me"));
  EXPECT_TRUE(liesWithin("/Users/me", "/Users/me"));
  EXPECT_TRUE(liesWithin("/Users/me/x", "/Users/me"));
  EXPECT_TRUE(leavesBase(".."));
  EXPECT_TRUE(leavesBase("../x"));
  EXPECT_FALSE(leavesBase("..x"));
}

TEST(Path, AbsoluteUsesPwdWhenItNamesTheCurrentDirectory) {
  testing::TempDir dir;
  testing::makeDirs(dir / "real");
  testing::makeLink(dir / "real", dir / "via");
  ScopedCwd cwd(dir / "real");
  {
    // The process stands in "real", and PWD spells the same directory as "via". The spelling in
    // PWD is kept, so the results go through the link.
    ScopedEnv pwd("PWD", dir / "via");
    EXPECT_EQ(*absPath("x"), dir / "via/x");
    EXPECT_EQ(*absPath(""), dir / "via");
  }
  {
    ScopedEnv pwd("PWD", dir.path());  // names another directory: ignored
    EXPECT_EQ(*absPath("x"), dir / "real/x");
  }
  // An absolute path is only cleaned, and the current directory plays no part.
  EXPECT_EQ(*absPath("/a/../b/"), "/b");
}

TEST(Path, ResolvedPathFollowsLinksAsFarAsThePathExists) {
  testing::TempDir dir;
  Result<std::string> base =
      resolvedPath(dir.path());  // the temporary directory may be behind a link
  ASSERT_OK(base);
  testing::makeDirs(dir / "real/sub");
  testing::writeFile(dir / "real/file", "");
  testing::makeLink("real", dir / "via");
  // For this link and the looping one, the last part that resolves is "real". The rest is appended
  // as written, so the wanted paths keep the names "dangling" and "loop" instead of failing or
  // naming "missing".
  testing::makeLink("missing", dir / "real/dangling");
  testing::makeLink("loop", dir / "real/loop");
  const struct {
    std::string path, want;
  } cases[] = {
      {dir / "via/sub", *base + "/real/sub"},
      {dir / "via/sub/../file", *base + "/real/file"},  // cleaned first, as text
      {dir / "via/not/yet", *base + "/real/not/yet"},
      {dir / "via/dangling", *base + "/real/dangling"},
      {dir / "via/file/below", *base + "/real/file/below"},
      {dir / "via/loop/below", *base + "/real/loop/below"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = resolvedPath(c.path);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace drelk
