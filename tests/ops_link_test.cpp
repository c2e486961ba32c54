// What stands at the places of a package and the acts that link them.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config.h"
#include "ops_fixture.h"
#include "ops_link.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::lines;
using tu::OpsTest;
using tu::packageOf;
using tu::ScopedCwd;
using tu::ScopedUmask;

using OpsLink = OpsTest;

// Fills in both the pattern texts and their compiled form, so that the two describe the same set.
packageConfig configIgnoring(const std::vector<std::string>& patterns) {
  packageConfig cfg;
  cfg.ignore = patterns;
  auto compiled = compileIgnorePatterns(patterns);
  EXPECT_OK(compiled);
  cfg.compiledIgnores = std::move(*compiled);
  return cfg;
}

// Starts from a target root that does not exist, with its parent missing too. The second run must
// find each place already right and leave it so.
TEST_F(OpsLink, ApplyLinksEveryFileAndIsANoOpTheSecondTime) {
  tu::plant(files, lines({"f a 0644 A", "f d/b 0644 B", "f d/e/c 0644 C", "l ln -> a"}));
  const std::string target = home + "/deep/er";

  EXPECT_OK(applyPackage(packageOf(files, target, noIgnores)));
  // Directories are made as real ones and only what is not a directory becomes a link. The link
  // `ln` in the package is not followed: its place points to `files/ln`, not to `a`.
  const std::string want = lines({
      "l a -> " + files + "/a",
      "d d",
      "l d/b -> " + files + "/d/b",
      "d d/e",
      "l d/e/c -> " + files + "/d/e/c",
      "l ln -> " + files + "/ln",
  });
  EXPECT_EQ(tu::tree(target), want);

  // Capturing starts after the first run, so the empty output speaks for the second alone: with
  // nothing to change, nothing is reported.
  tu::CaptureStdout out;
  EXPECT_OK(applyPackage(packageOf(files, target, noIgnores)));
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(tu::tree(target), want);
}

TEST_F(OpsLink, ApplyEmptyPackageCreatesTargetRootWithParents) {
  const std::string target = home + "/x/y/z";
  EXPECT_OK(applyPackage(packageOf(files, target, noIgnores)));
  EXPECT_EQ(tu::tree(home), lines({"d x", "d x/y", "d x/y/z"}));
  // Only the owner's bits are compared, because those of group and others depend on the umask the
  // tests run under.
  EXPECT_EQ(tu::modeOf(target) & 0700, 0700u);
}

TEST_F(OpsLink, ApplyLeavesIgnoredEntriesOut) {
  tu::writeFile(files + "/skip/inner", "");
  tu::writeFile(files + "/keep.bak", "");
  tu::writeFile(files + "/keep", "");
  tu::writeFile(files + "/d/skip", "");
  tu::writeFile(files + "/d/x.bak", "");
  // `skip` matches the whole path from the package root: it drops the top directory with its
  // contents, while `d/skip` is still linked. `**` crosses slashes, so `**.bak` drops both
  // `keep.bak` and `d/x.bak`.
  packageConfig cfg = configIgnoring({"skip", "**.bak"});
  EXPECT_OK(applyPackage(packageOf(files, home, cfg)));
  EXPECT_EQ(tu::tree(home), lines({
                                "d d",
                                "l d/skip -> " + files + "/d/skip",
                                "l keep -> " + files + "/keep",
                            }));
}

// A files directory that is itself a link is not walked through: `real/a` gets no link, and the
// call still succeeds.
TEST_F(OpsLink, ApplyFilesDirThatIsALinkLinksNothing) {
  tu::writeFile(tmp / "real/a", "");
  const std::string linkedFiles = tmp / "repo/linked/files";
  tu::makeLink(tmp / "real", linkedFiles);
  EXPECT_OK(applyPackage(packageOf(linkedFiles, home, noIgnores)));
  EXPECT_EQ(tu::tree(home), "");
}

// A target root inside the files directory would grow inside the walk of
// it. Spelled through another path to the repository than the files
// directory is (a link to it), or through a link into the files tree, it
// is inside all the same, and refused before anything is made.
TEST_F(OpsLink, ApplyRefusesATargetRootInsideTheFilesDirectoryByAnyPath) {
  tu::writeFile(files + "/sub/f", "");
  tu::makeLink(repo, tmp / "alias");
  tu::makeLink(files + "/sub", tmp / "into-files");
  const std::string aliasFiles = tmp / "alias/pkg/files";
  const struct {
    std::string filesDir, targetRoot;
  } cases[] = {
      {aliasFiles, files + "/t"},         {aliasFiles, files + "/sub"},
      {files, aliasFiles + "/t/deeper"},  {files, tmp / "into-files/t"},
      {aliasFiles, tmp / "into-files/t"},
  };
  // The snapshot covers all of tmp, not just the target, so a directory made anywhere before the
  // refusal, in the repository or behind either link, would show.
  const std::string before = tu::tree(tmp.path());
  for (const auto& c : cases) {
    // The message quotes both paths as the caller spelled them, not as they resolve.
    EXPECT_EQ(applyPackage(packageOf(c.filesDir, c.targetRoot, noIgnores)).message(),
              "target root " + c.targetRoot + " lies inside " + c.filesDir);
    EXPECT_EQ(tu::tree(tmp.path()), before) << c.targetRoot;
  }
}

// The files directory has to be looked at before the target root is made; in the other order the
// failure would leave an empty home behind.
TEST_F(OpsLink, ApplyMissingFilesDirFailsBeforeMakingAnything) {
  EXPECT_EQ(applyPackage(packageOf(tmp / "repo/none/files", home, noIgnores)).message(),
            "lstat " + tmp / "repo/none/files: no such file or directory");
  EXPECT_FALSE(tu::exists(home));
}

TEST_F(OpsLink, ApplyKeepsADanglingLinkThatIsAlreadyRight) {
  tu::writeFile(files + "/a", "");
  tu::makeLink(files + "/a", home + "/a");
  tu::removeAll(files + "/a");
  tu::writeFile(files + "/a", "back");
  EXPECT_OK(applyPackage(packageOf(files, home, noIgnores)));
  EXPECT_EQ(tu::tree(home), "l a -> " + files + "/a\n");
}

// Each case puts one obstacle in a fresh target and expects the exact message. A link counts as
// right by its text, not by where it leads, so a relative spelling of the right file is still a
// conflict. The target root itself may not be a link, even to a directory.
TEST_F(OpsLink, ApplyReportsWhatStandsInTheWay) {
  tu::writeFile(files + "/a", "A");
  tu::writeFile(files + "/d/b", "B");
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> prepare;
    std::string target;  // below tmp; the package's target root
    std::string error;   // with T for the target root
  };
  const Case cases[] = {
      {"regular file at a file's place", [](auto& t) { tu::writeFile(t + "/a", "mine"); }, "home",
       "conflict at T/a (exists and is not a symlink)"},
      {"directory at a file's place", [](auto& t) { tu::makeDirs(t + "/a"); }, "home",
       "conflict at T/a (exists and is not a symlink)"},
      {"link elsewhere", [](auto& t) { tu::makeLink("/elsewhere", t + "/a"); }, "home",
       "conflict at T/a (points to /elsewhere)"},
      {"right file spelled relatively",
       [](auto& t) { tu::makeLink("../repo/pkg/files/a", t + "/a"); }, "home",
       "conflict at T/a (points to ../repo/pkg/files/a)"},
      {"file at a directory's place", [](auto& t) { tu::writeFile(t + "/d", ""); }, "home",
       "T/d exists and is not a directory"},
      {"link leading nowhere at a directory's place",
       [](auto& t) { tu::makeLink("nowhere", t + "/d"); }, "home",
       "T/d is a link to nowhere, not a directory"},
      {"target root is a link to a directory",
       [this](auto& t) {
         tu::makeDirs(tmp / "realhome");
         tu::makeLink(tmp / "realhome", t);
       },
       "linkhome", "T exists and is not a directory"},
      {"target root is a file", [](auto& t) { tu::writeFile(t, ""); }, "filehome",
       "T exists and is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = tmp / c.target;
    // Several cases share the target `home`, so what an earlier one left there has to go first, or
    // its obstacle would be reported in place of the new one.
    tu::removeAll(target);
    tu::removeAll(tmp / "realhome");
    tu::removeAll(tmp / "elsewhere");
    tu::makeDirs(tmp.path());
    c.prepare(target);
    std::string want = c.error;
    // Replaces the first capital T only, so the words before the placeholder must not hold one:
    // `conflict at T/a` becomes the path of `a` below the target.
    want.replace(want.find('T'), 1, target);
    EXPECT_EQ(applyPackage(packageOf(files, target, noIgnores)).message(), want);
  }
}

// The walk links `a`, enters `b` and fails at `b/x`. What was done before stays, as there is no
// rollback: `a` remains linked. `c` gets no link, and the file at `d` is never reported.
TEST_F(OpsLink, ApplyStopsAtTheFirstConflictInWalkOrder) {
  for (const char* name : {"a", "b/x", "c", "d"}) tu::writeFile(files + "/" + name, "");
  tu::writeFile(home + "/d", "second conflict");
  tu::makeLink("/wrong", home + "/b/x");
  EXPECT_EQ(applyPackage(packageOf(files, home, noIgnores)).message(),
            "conflict at " + home + "/b/x (points to /wrong)");
  EXPECT_EQ(tu::tree(home), lines({
                                "l a -> " + files + "/a",
                                "d b",
                                "l b/x -> /wrong",
                                "f d 0644 second conflict",
                            }));
}

TEST_F(OpsLink, EnsureDirRefusesOrFollowsALinkAtThePlace) {
  tu::makeDirs(tmp / "real");
  tu::makeLink(tmp / "real", tmp / "via");
  tu::writeFile(tmp / "file", "");
  tu::makeLink(tmp / "missing", tmp / "dangling");

  // A link on the way to the last component is followed, so the new directories appear in `real`.
  // The link is refused only when it is the last component, as the check on `via` below shows.
  EXPECT_OK(ensureDir(tmp / "via/new/deeper", 0755));
  EXPECT_EQ(tu::tree(tmp / "real"), lines({"d new", "d new/deeper"}));
  EXPECT_OK(ensureDir(tmp / "real", 0755));
  EXPECT_EQ(ensureDir(tmp / "via", 0755).message(), tmp / "via exists and is not a directory");
  EXPECT_EQ(ensureDir(tmp / "dangling", 0755).message(),
            tmp / "dangling exists and is not a directory");
  // On the way, what is not a directory fails with the system's own reason.
  EXPECT_EQ(ensureDir(tmp / "file/x/y", 0755).message(), "mkdir " + tmp / "file: file exists");
  // The name `dangling` is taken by the link itself, so mkdir says that it exists although nothing
  // is behind it.
  EXPECT_EQ(ensureDir(tmp / "dangling/x", 0755).message(),
            "mkdir " + tmp / "dangling: file exists");

  // With followLink a link to a directory is accepted at the last component too. A plain file
  // there then fails with mkdir's reason instead of the message of the default mode.
  EXPECT_OK(ensureDir(tmp / "via", 0755, AtPath::followLink));
  EXPECT_EQ(ensureDir(tmp / "file", 0755, AtPath::followLink).message(),
            "mkdir " + tmp / "file: file exists");
  EXPECT_EQ(ensureDir(tmp / "file/x/y", 0755, AtPath::followLink).message(),
            "mkdir " + tmp / "file: file exists");
  // The path is taken level by level and not shortened first, so `a` is made on the way to `b`.
  // The trailing slash does no harm.
  EXPECT_OK(ensureDir(tmp / "a/../b/", 0755, AtPath::followLink));
  EXPECT_TRUE(tu::exists(tmp / "a") && tu::exists(tmp / "b"));
  {
    // Relative paths start from the current directory, and `.` is there already, so nothing has to
    // be made for it.
    ScopedCwd cwd(tmp.path());
    EXPECT_OK(ensureDir("rel/x", 0755, AtPath::followLink));
    EXPECT_OK(ensureDir(".", 0755, AtPath::followLink));
  }
  EXPECT_TRUE(tu::exists(tmp / "rel/x"));
}

// The umask 027 takes group write and all bits of others: parents asked for with 0755 end up 0750,
// while 0700 on the last level has nothing to lose.
TEST_F(OpsLink, EnsureDirMakesTheBitsAskedAndTheParentsWith0755) {
  ScopedUmask mask(027);
  EXPECT_OK(ensureDir(tmp / "p/q/r", 0700));
  EXPECT_EQ(tu::modeOf(tmp / "p"), 0750u);
  EXPECT_EQ(tu::modeOf(tmp / "p/q"), 0750u);
  EXPECT_EQ(tu::modeOf(tmp / "p/q/r"), 0700u);
}

TEST_F(OpsLink, EnsureDirReportsTheFailingLevel) {
  tu::makeDirs(tmp / "ro");
  // Another user must be able to pass through tmp; otherwise the call would fail there and not at
  // `ro`.
  chmod(tmp.path().c_str(), 0755);
  chmod((tmp / "ro").c_str(), 0555);
  // Root is not held back by the mode 0555, so the call has to run without privileges to be
  // refused.
  auto result = callUnprivileged(
      [&] { return ensureDir(tmp / "ro/a/b", 0755, AtPath::followLink).message(); });
  if (result) {
    // The error names `ro/a`, the first level that could not be made, rather than the full path
    // asked for.
    EXPECT_EQ(*result, "mkdir " + tmp / "ro/a: permission denied");
  }
}

// Unlike ensureDir, linkFile makes no parents: a missing one, or a file in its place, fails with
// the reason of symlink itself. The link's source is not required to exist, and repeating the same
// link succeeds.
TEST_F(OpsLink, LinkFileRefusesWhatIsInTheWay) {
  tu::writeFile(tmp / "file", "");
  tu::makeDirs(tmp / "new/deep");
  EXPECT_OK(linkFile("/src", tmp / "new/deep/l"));
  EXPECT_EQ(tu::tree(tmp / "new"), lines({"d deep", "l deep/l -> /src"}));
  EXPECT_OK(linkFile("/src", tmp / "new/deep/l"));
  EXPECT_EQ(linkFile("/other", tmp / "new/deep/l").message(),
            "conflict at " + tmp / "new/deep/l (points to /src)");
  EXPECT_EQ(linkFile("/src", tmp / "file").message(),
            "conflict at " + tmp / "file (exists and is not a symlink)");
  EXPECT_EQ(linkFile("/src", tmp / "file/l").message(),
            "symlink /src " + tmp / "file/l: not a directory");
  EXPECT_EQ(linkFile("/src", tmp / "none/l").message(),
            "symlink /src " + tmp / "none/l: no such file or directory");
}

}  // namespace
}  // namespace drelk
