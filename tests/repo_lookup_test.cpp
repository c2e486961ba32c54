// Package specs and the lookup of a package by its target.
#include "repo.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;

// A repository of two packages with nested target roots below HOME.
class RepoLookup : public ::testing::Test {
 protected:
  // The root of b lies inside that of a, so a path below ~/.config is held by both. The script of
  // c fails and the one of d gives no root, so every lookup by target must pass over them without
  // failing itself.
  void SetUp() override {
    testing::writeFile(repo() + "/a/config.lua", "return {target = {default = '~'}}");
    testing::writeFile(repo() + "/b/config.lua", "return {target = {default = '~/.config'}}");
    testing::writeFile(repo() + "/c/config.lua", "error('broken')");
    testing::writeFile(repo() + "/d/config.lua", "return {target = {default = false}}");
    testing::makeDirs(repo() + "/a/files");
  }
  std::string home() const { return dir_.path() + "/home"; }
  // This is the default place of the repository, and it lies below the target root of a. Any path
  // in it is therefore also a path below that root.
  std::string repo() const { return home() + "/.dotfiles"; }
  // The repository of one lookup, as a command finds it.
  Result<Repository> repository() const { return Repository::find(); }
  // Names its path outright, because find() would come upon the repository that SetUp made.
  Result<Repository> missing() const { return Repository::at(repo() + "/missing", homeDir()); }

  // Must stay the first member: members are initialized in order of declaration, and home_ takes
  // its value from this one.
  testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path() + "/home"};
  // Unset for the test, so that a value in the caller's environment cannot lead find() elsewhere.
  ScopedEnv repoEnv_{"DRELK_REPO", std::nullopt};
};

// Only the texts are compared, and none of these paths needs to exist. "files" must match as a
// whole name, so "filesx" is no match, and the files directory itself gives an empty relPath.
TEST_F(RepoLookup, PackageFileOfAPathInTheRepository) {
  const struct {
    std::string repo, abs;
    std::optional<PackageSpec> want;
  } cases[] = {
      {"/r", "/r/pkg/files/a/b", PackageSpec{"pkg", "a/b"}},
      {"/r", "/r/pkg/files", PackageSpec{"pkg", ""}},
      {"/r", "/r/pkg/filesx/a", std::nullopt},
      {"/r", "/r/pkg/config.lua", std::nullopt},
      {"/r", "/r/pkg", std::nullopt},
      {"/r", "/r", std::nullopt},
      {"/r", "/rr/pkg/files/a", std::nullopt},
      {"/r", "/other/pkg/files/a", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<PackageSpec> got = packageFileOf(c.repo, c.abs);
    // Stops the test on a mismatch, since the lines below dereference both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.abs;
    if (!got) continue;
    EXPECT_EQ(got->pkgName, c.want->pkgName) << c.abs;
    EXPECT_EQ(got->relPath, c.want->relPath) << c.abs;
  }
}

// The first colon divides the spec, so "vim:a:b" is the entry "a:b" of vim. A colon with nothing
// after it means the same as none, but the name before it must not be empty.
TEST_F(RepoLookup, SplitNameAndEntry) {
  const struct {
    std::string spec, name, rel, err;
  } cases[] = {
      {"vim", "vim", "", ""},
      {"vim:", "vim", "", ""},
      {"vim:init.lua", "vim", "init.lua", ""},
      {"vim:a:b", "vim", "a:b", ""},
      {":x", "", "", "invalid package"},
  };
  for (const auto& c : cases) {
    Result<PackageSpec> spec = splitPackageSpec(c.spec);
    // A result without an error has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(spec.error().message(), c.err) << c.spec;
    if (c.err.empty()) {
      EXPECT_EQ(spec->pkgName, c.name);
      EXPECT_EQ(spec->relPath, c.rel);
    }
  }
}

TEST_F(RepoLookup, ResolvesSpecs) {
  // Relative specs count from here: ".bashrc" becomes ~/.bashrc, which lies below the root of a.
  ScopedCwd cwd(home());
  // Paths in the repository have to be told apart before target roots are tried. Otherwise
  // "~/.dotfiles/a/files/sub/f" would be the entry ".dotfiles/a/files/sub/f" of a, whose root is
  // the home, and not "sub/f". The root itself gives ".", while a package directory gives "".
  const struct {
    std::string spec, name, rel, err;
  } cases[] = {
      {"a", "a", "", ""},
      {"a:x", "a", "x", ""},
      {"~/x", "a", "x", ""},
      {"~", "a", ".", ""},
      {"~/.config/nvim/init.lua", "a", ".config/nvim/init.lua", ""},  // the first package wins
      {"~/.dotfiles/a", "a", "", ""},
      {"~/.dotfiles/a/files", "a", "", ""},
      {"~/.dotfiles/a/files/sub/f", "a", "sub/f", ""},
      {"~/.dotfiles/a/config.lua", "a", "config.lua", ""},
      {"~/.dotfiles", ".", "", ""},
      {".bashrc", "a", ".bashrc", ""},
      {"a:b/c", "a", "a:b/c", ""},  // a path under the current directory
      {"/elsewhere", "", "", "could not resolve /elsewhere to a package"},
  };
  for (const auto& c : cases) {
    Result<PackageSpec> spec = resolvePackageSpec(*repository(), c.spec);
    EXPECT_EQ(spec.error().message(), c.err) << c.spec;
    if (c.err.empty()) {
      EXPECT_EQ(spec->pkgName, c.name) << c.spec;
      EXPECT_EQ(spec->relPath, c.rel) << c.spec;
    }
  }
}

TEST_F(RepoLookup, FindsPackageByExactTarget) {
  EXPECT_EQ(*findPackageByTarget(*repository(), "~/.config/"), "b");
  EXPECT_EQ(*findPackageByTarget(*repository(), home() + "/./"), "a");
  // Below the root of b but not equal to it: the lookup succeeds with an empty name, which means
  // that no package matches.
  EXPECT_EQ(*findPackageByTarget(*repository(), home() + "/.config/nvim"), "");
  // An unreadable repository is an error, kept apart from finding no package.
  EXPECT_EQ(findPackageByTarget(*missing(), "~").error().message(),
            "open " + repo() + "/missing: no such file or directory");
}

// The nearest root holding the directory wins; the first in name order
// among packages with one root (e2 shares b's), broken and switched-off
// scripts aside.
TEST_F(RepoLookup, FindsPackageByNearestRoot) {
  testing::writeFile(repo() + "/e2/config.lua", "return {target = {default = '~/.config'}}");
  // ~/.config/nvim/lua lies below both ~ and ~/.config, and the deeper root decides, so b wins
  // over a. The parent of the home is below no root and gives empty fields without an error.
  const struct {
    std::string dir, name, root;
  } cases[] = {
      {home() + "/.config/nvim/lua", "b", home() + "/.config"},
      {"~/.config", "b", home() + "/.config"},
      {home() + "/.local", "a", home()},
      {home(), "a", home()},
      {dir_.path(), "", ""},
  };
  for (const auto& c : cases) {
    Result<PackageRoot> found = findPackageByNearestRoot(*repository(), c.dir);
    ASSERT_OK(found);
    EXPECT_EQ(found->name, c.name) << c.dir;
    EXPECT_EQ(found->targetRoot, c.root) << c.dir;
  }
  EXPECT_EQ(findPackageByNearestRoot(*missing(), "~").error().message(),
            "open " + repo() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace drelk
