// The repository and its packages.
#include "repo.h"

#include <unistd.h>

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

// Every package's script runs at most once in a command, however many
// lookups the command makes: a script may take time, and print. Here each
// script notes each run; package a's root ~/a lies in b's, the home, where
// an app saved over b's link ~/g.
TEST(Repo, EachCommandRunsAPackageScriptOnce) {
  const auto noting = [](const std::string& root) {
    return "local f = io.open('{T}/ran', 'a') f:write(drelk.package, '\\n') f:close()\n"
           "return {target = {default = '" +
           root + "'}}";
  };
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string ran;  // the packages whose scripts ran, in order
    int status;
  } cases[] = {
      {{"apply", "~/a/f"}, "", "a\n", 0},
      {{"check", "~/a/f"}, "", "a\n", 0},
      {{"diff", "~/a/f"}, "", "a\n", 0},
      {{"unlink", "--dry-run", "~/a/f"}, "", "a\n", 0},
      {{"adopt", "--dry-run", "{H}/g"}, "", "a\nb\n", 0},
      {{"add", "{H}/a/new"}, "\n", "a\nb\n", 0},
      {{"status"}, "", "a\nb\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::World w;
    w.pkg("a", noting("~/a"));
    w.file("a", "f", "F");
    w.pkg("b", noting("~"));
    w.file("b", "g", "G");
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    ::unlink((w.root() + "/ran").c_str());
    ::unlink((w.home + "/g").c_str());
    testing::writeFile(w.home + "/g", "changed");
    testing::writeFile(w.home + "/a/new", "N");
    const testing::RunResult r = w.run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(testing::readFile(w.root() + "/ran"), c.ran);
  }
}

}  // namespace
}  // namespace drelk
