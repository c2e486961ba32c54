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

}  // namespace
}  // namespace drelk
