// The home shorthand, the repository and its packages.
#include "path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;

TEST(Home, ExpandAndCompress) {
  {
    ScopedEnv home("HOME", "/Users/me/");
    // A bare ~ yields HOME exactly as set, trailing slash included, whereas the forms with a slash
    // come back cleaned.
    EXPECT_EQ(expandHome("~"), "/Users/me/");
    EXPECT_EQ(expandHome("~/"), "/Users/me");
    EXPECT_EQ(expandHome("~/.config"), "/Users/me/.config");
    // Only ~ alone or before a slash is shorthand; other users' homes and variables stay as text.
    EXPECT_EQ(expandHome("~user/x"), "~user/x");
    EXPECT_EQ(expandHome("$HOME/x"), "$HOME/x");
    EXPECT_EQ(expandHome("a/~/x"), "a/~/x");
  }
  {
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(compressHome("/Users/me/.config/"), "~/.config");
    EXPECT_EQ(compressHome("/Users/me"), "~");
    // The match ends at a component boundary, so /Users/meat is not taken for something below
    // /Users/me.
    EXPECT_EQ(compressHome("/Users/meat/x"), "/Users/meat/x");
    // A path outside home is returned untouched, double slashes and all, while one inside loses
    // its trailing slash.
    EXPECT_EQ(compressHome("/opt//x/"), "/opt//x/");
    // The path is cleaned before the comparison, so /Users/x/../me counts as home. The shorthand ~
    // is not expanded first, so it does not.
    for (const char* path : {"/Users/me", "/Users/me/", "/Users//me/.", "/Users/x/../me"}) {
      EXPECT_TRUE(isHomeDir(path)) << path;
    }
    for (const char* path : {"/Users/meat", "/Users/me/x", "/Users", "~"}) {
      EXPECT_FALSE(isHomeDir(path)) << path;
    }
  }
  {
    // With HOME at the root, each absolute path would lie below it; just / itself is shortened,
    // and /etc stays readable as it is.
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(compressHome("/"), "~");
    EXPECT_EQ(compressHome("/etc"), "/etc");
  }
  // An empty HOME behaves like an unset one: nothing is expanded or compressed.
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", none);
    EXPECT_EQ(expandHome("~"), "~");
    EXPECT_EQ(expandHome("~/x"), "~/x");
    EXPECT_EQ(compressHome("/x"), "/x");
    EXPECT_FALSE(isHomeDir("~"));
  }
}

TEST(Repository, PathFromEnvironment) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv home("HOME", "/home/me");
  // An empty value falls back to the default like an unset one. Relative values are taken from the
  // current directory and cleaned, and $HOME is an ordinary directory name here, since only ~ is
  // expanded.
  const struct {
    std::optional<std::string> repo;
    std::string want;
  } cases[] = {
      {std::nullopt, "/home/me/.dotfiles"},
      {"", "/home/me/.dotfiles"},
      {"dots", dir / "dots"},
      {"./dots/../dots2/", dir / "dots2"},
      {"~", "/home/me"},
      {"$HOME/x", dir / "$HOME/x"},
      {"/abs//repo/", "/abs/repo"},
  };
  for (const auto& c : cases) {
    ScopedEnv repo("DRELK_REPO", c.repo);
    EXPECT_EQ(*repoPath(), c.want) << c.repo.value_or("(unset)");
  }
  // Without HOME the default ~/.dotfiles cannot be expanded, so ~ ends up as a literal directory
  // name below the current one.
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noRepo("DRELK_REPO", std::nullopt);
  EXPECT_EQ(*repoPath(), dir / "~/.dotfiles");
}

// Uppercase sorts before lowercase in byte order, hence Vim ahead of alpha. The hidden .git, the
// plain file README and the link to a directory are all left out.
TEST(Repository, PackagesAreVisibleDirectoriesInByteOrder) {
  testing::TempDir repo;
  for (const char* d : {"zsh", "Vim", ".git", "alpha"}) testing::makeDirs(repo / d);
  testing::writeFile(repo / "README", "");
  testing::makeLink(repo / "alpha", repo / "linked");
  Result<std::vector<std::string>> names = listPackages(repo.path());
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Vim", "alpha", "zsh"}));
  EXPECT_EQ(listPackages(repo / "missing").error().message(),
            "open " + repo / "missing" + ": no such file or directory");
}

}  // namespace
}  // namespace drelk
