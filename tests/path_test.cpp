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

TEST(PathOps, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"a/..", "."},    {"/..", "/"},     {"../a", "../a"},
      {"a/../..", ".."},  {"//a//b//", "/a/b"}, {"./a/./b/.", "a/b"}, {"/a/b/../../../c", "/c"},
      {"a/b/../../../c", "../c"}, {"/", "/"}, {"...", "..."}, {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(PathOps, JoinDirBase) {
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("a", ""), "a");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "a/b");
  EXPECT_EQ(join("/a/", "../b"), "/b");
  EXPECT_EQ(join(std::vector<std::string>{"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(join(std::vector<std::string>{}), "");

  const std::pair<std::string, std::string> dirs[] = {
      {"a", "."}, {"/a", "/"}, {"/", "/"}, {"", "."}, {"a/b/", "a/b"}, {"/x//y", "/x"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(dirName(in), want) << in;
  const std::pair<std::string, std::string> bases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b/", "b"}, {"a", "a"}};
  for (const auto& [in, want] : bases) EXPECT_EQ(baseName(in), want) << in;
}

TEST(PathOps, Relative) {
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

TEST(PathOps, PrefixAndWithin) {
  EXPECT_TRUE(hasPrefix("/Users/meat", "/Users/me"));
  EXPECT_FALSE(liesWithin("/Users/meat", "/Users/me"));
  EXPECT_TRUE(liesWithin("/Users/me", "/Users/me"));
  EXPECT_TRUE(liesWithin("/Users/me/x", "/Users/me"));
  EXPECT_TRUE(leavesBase(".."));
  EXPECT_TRUE(leavesBase("../x"));
  EXPECT_FALSE(leavesBase("..x"));
}

TEST(PathOps, AbsoluteUsesPwdWhenItNamesTheCurrentDirectory) {
  testing::TempDir dir;
  testing::makeDirs(dir / "real");
  testing::makeLink(dir / "real", dir / "via");
  ScopedCwd cwd(dir / "real");
  {
    ScopedEnv pwd("PWD", dir / "via");
    EXPECT_EQ(*absPath("x"), dir / "via/x");
    EXPECT_EQ(*absPath(""), dir / "via");
  }
  {
    ScopedEnv pwd("PWD", dir.path());  // names another directory: ignored
    EXPECT_EQ(*absPath("x"), dir / "real/x");
  }
  EXPECT_EQ(*absPath("/a/../b/"), "/b");
}

TEST(PathOps, ResolvedPathFollowsLinksAsFarAsThePathExists) {
  testing::TempDir dir;
  Result<std::string> base = resolvedPath(dir.path());  // the temporary directory may be behind a link
  ASSERT_TRUE(base.ok()) << base.error().message();
  testing::makeDirs(dir / "real/sub");
  testing::writeFile(dir / "real/file", "");
  testing::makeLink("real", dir / "via");
  testing::makeLink("missing", dir / "real/dangling");
  const struct {
    std::string path, want;
  } cases[] = {
      {dir / "via/sub", *base + "/real/sub"},
      {dir / "via/sub/../file", *base + "/real/file"},  // cleaned first, as text
      {dir / "via/not/yet", *base + "/real/not/yet"},
      {dir / "via/dangling", *base + "/real/dangling"},
      {dir / "via/file/below", *base + "/real/file/below"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = resolvedPath(c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(Home, ExpandAndCompress) {
  {
    ScopedEnv home("HOME", "/Users/me/");
    EXPECT_EQ(expandHome("~"), "/Users/me/");
    EXPECT_EQ(expandHome("~/"), "/Users/me");
    EXPECT_EQ(expandHome("~/.config"), "/Users/me/.config");
    EXPECT_EQ(expandHome("~user/x"), "~user/x");
    EXPECT_EQ(expandHome("$HOME/x"), "$HOME/x");
    EXPECT_EQ(expandHome("a/~/x"), "a/~/x");
  }
  {
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(compressHome("/Users/me/.config/"), "~/.config");
    EXPECT_EQ(compressHome("/Users/me"), "~");
    EXPECT_EQ(compressHome("/Users/meat/x"), "/Users/meat/x");
    EXPECT_EQ(compressHome("/opt//x/"), "/opt//x/");
  }
  {
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(compressHome("/"), "~");
    EXPECT_EQ(compressHome("/etc"), "/etc");
  }
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", none);
    EXPECT_EQ(expandHome("~"), "~");
    EXPECT_EQ(expandHome("~/x"), "~/x");
    EXPECT_EQ(compressHome("/x"), "/x");
  }
}

TEST(Repository, PathFromEnvironment) {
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

TEST(Repository, PackagesAreVisibleDirectoriesInByteOrder) {
  testing::TempDir repo;
  for (const char* d : {"zsh", "Vim", ".git", "alpha"}) testing::makeDirs(repo / d);
  testing::writeFile(repo / "README", "");
  testing::makeLink(repo / "alpha", repo / "linked");
  Result<std::vector<std::string>> names = listPackages(repo.path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"Vim", "alpha", "zsh"}));
  EXPECT_EQ(listPackages(repo / "missing").error().message(),
            "open " + repo / "missing" + ": no such file or directory");
}

TEST(PackageSpecs, PackageFileOfAPathInTheRepository) {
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
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.abs;
    if (!got) continue;
    EXPECT_EQ(got->pkgName, c.want->pkgName) << c.abs;
    EXPECT_EQ(got->relPath, c.want->relPath) << c.abs;
  }
}

TEST(PackageSpecs, SplitNameAndEntry) {
  const struct {
    std::string spec, name, rel, err;
  } cases[] = {
      {"vim", "vim", "", ""},          {"vim:", "vim", "", ""},
      {"vim:init.lua", "vim", "init.lua", ""}, {"vim:a:b", "vim", "a:b", ""},
      {":x", "", "", "invalid package"},
  };
  for (const auto& c : cases) {
    Result<PackageSpec> spec = splitPackageSpec(c.spec);
    EXPECT_EQ(spec.error().message(), c.err) << c.spec;
    if (c.err.empty()) {
      EXPECT_EQ(spec->pkgName, c.name);
      EXPECT_EQ(spec->relPath, c.rel);
    }
  }
}

// A repository of two packages with nested target roots below HOME.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(repo() + "/a/config.lua", "return {target = {default = '~'}}");
    testing::writeFile(repo() + "/b/config.lua", "return {target = {default = '~/.config'}}");
    testing::writeFile(repo() + "/c/config.lua", "error('broken')");
    testing::writeFile(repo() + "/d/config.lua", "return {target = {default = false}}");
    testing::makeDirs(repo() + "/a/files");
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string repo() const { return home() + "/.dotfiles"; }

  testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path() + "/home"};
  ScopedEnv repoEnv_{"DRELK_REPO", std::nullopt};
};

TEST_F(Lookup, ResolvesSpecs) {
  ScopedCwd cwd(home());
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
    Result<PackageSpec> spec = resolvePackageSpec(c.spec);
    EXPECT_EQ(spec.error().message(), c.err) << c.spec;
    if (c.err.empty()) {
      EXPECT_EQ(spec->pkgName, c.name) << c.spec;
      EXPECT_EQ(spec->relPath, c.rel) << c.spec;
    }
  }
}

TEST_F(Lookup, FindsPackageByExactTarget) {
  EXPECT_EQ(*findPackageByTarget(repo(), "~/.config/"), "b");
  EXPECT_EQ(*findPackageByTarget(repo(), home() + "/./"), "a");
  EXPECT_EQ(*findPackageByTarget(repo(), home() + "/.config/nvim"), "");
  EXPECT_EQ(findPackageByTarget(repo() + "/missing", "~").error().message(),
            "open " + repo() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace drelk
