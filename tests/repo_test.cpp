// The repository and its packages.
#include "repo.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;

TEST(Repo, PathFromEnvironment) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv home("HOME", "/home/me");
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
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noRepo("DRELK_REPO", std::nullopt);
  EXPECT_EQ(*repoPath(), dir / "~/.dotfiles");
}

TEST(Repo, PackagesAreVisibleDirectoriesInByteOrder) {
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

// A target root is one however it is spelled: through a link among its
// parents, or as the home reached through a link, which is that directory;
// but a root that is a link of its own is the link, not where it leads.
TEST(Repo, ARootSpelledTwoWaysIsOneRoot) {
  testing::TempDir dir;
  testing::makeDirs(dir / "real/x");
  testing::makeLink("real", dir / "home");
  testing::makeLink("real/x", dir / "linked");
  const std::optional<std::string> home = dir / "home";
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir / "home", dir / "real", true},        {dir / "home/x", dir / "real/x", true},
      {dir / "home/x/", dir / "real/./x", true}, {dir / "linked", dir / "real/x", false},
      {dir / "real", dir / "real/x", false},
  };
  for (const auto& c : cases) {
    Result<TargetRoot> a = resolveTargetRoot(c.a, home);
    Result<TargetRoot> b = resolveTargetRoot(c.b, home);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(a->isSame(*b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(b->isSame(*a), c.same) << c.b << " and " << c.a;
  }
  EXPECT_TRUE(resolveTargetRoot(dir / "home", home)->homeThroughLink);
  EXPECT_FALSE(resolveTargetRoot(dir / "linked", home)->homeThroughLink);
}

}  // namespace
}  // namespace drelk
