// The commands on a file system that folds case, as macOS's does by
// default: one entry answers to every spelling of its name, and drelk
// takes the spellings for one. The file system is tests/casefold_fs.cpp,
// mounted for each test where /dev/fuse can be mounted.
#include <sys/stat.h>
#ifdef DRELK_CASEFOLD_FS
#include <sys/mount.h>
#endif

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

class Casefold : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef DRELK_CASEFOLD_FS
    GTEST_SKIP() << "built without libfuse3: no case-folding file system to mount";
#else
    makeDirs(outer / "backing");
    makeDirs(outer / "mnt");
    const RunResult mounted =
        runProgram(DRELK_CASEFOLD_FS,
                   {outer / "backing", outer / "mnt", "-o", "allow_other,default_permissions"}, {},
                   outer.path(), "");
    if (mounted.status != 0) {
      GTEST_SKIP() << "cannot mount a case-folding file system through /dev/fuse here: "
                   << mounted.err;
    }
    mnt = outer / "mnt";
    tmpdir.emplace("TMPDIR", mnt);
    w.emplace();
#endif
  }

  void TearDown() override {
    w.reset();
    tmpdir.reset();
#ifdef DRELK_CASEFOLD_FS
    if (!mnt.empty()) ::umount2(mnt.c_str(), MNT_DETACH);
#endif
  }

  TempDir outer;
  std::string mnt;  // "" until mounted
  std::optional<ScopedEnv> tmpdir;
  std::optional<World> w;
};

// What the tests below stand on: every spelling reaches one entry, which
// keeps the spelling it was made with.
TEST_F(Casefold, EverySpellingReachesOneEntry) {
  writeFile(w->home + "/Dir/File", "f");
  struct stat a, b;
  ASSERT_EQ(::lstat((w->home + "/Dir/File").c_str(), &a), 0);
  ASSERT_EQ(::lstat((w->home + "/dIR/fILE").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(tree(w->home + "/dir"), "f File 0644 f\n");
}

TEST_F(Casefold, AStaleLinkSpellingThePackageOtherwiseIsThePackages) {
  w->pkg("a", onThisOs("~/t"));
  w->link("t/gone", "{H}/.DOTFILES/A/Files/gone");
  w->link("t/elsewhere", "{H}/.DOTFILES/A/Filesx/gone");
  EXPECT_TRUE(w->ran(w->run({"status"}), "a: stale links (1)\n  {H}/t/gone\n", "", 0));
  EXPECT_TRUE(w->ran(w->run({"apply", "--prune"}), "removed {H}/t/gone\n", "", 0));
}

TEST_F(Casefold, AddAndUnlinkFindTheRootSpelledOtherwise) {
  w->pkg("x", onThisOs("~/APP"));
  writeFile(w->home + "/app/new.txt", "N");
  EXPECT_TRUE(w->ran(w->run({"add", "app/new.txt"}, "\n"),
                     "Merge into existing package \"x\"? [Y/n]: ", "", 0));
  EXPECT_EQ(readLink(w->home + "/app/new.txt"), w->repo + "/x/files/new.txt");
  // The place as the package's root and the path spell it.
  EXPECT_TRUE(w->ran(w->run({"unlink", "~/App/New.txt"}),
                     "restored {H}/APP/New.txt\nremoved x:New.txt\n", "", 0));
  EXPECT_EQ(tree(w->home + "/app"), "f new.txt 0644 N\n");
}

TEST_F(Casefold, AddRefusesThePathOfTheRepositorySpelledOtherwise) {
  w->pkg("x", onThisOs("~/t"));
  writeFile(w->repo + "/x/files/f", "F");
  EXPECT_TRUE(w->ran(w->run({"add", "{H}/.DotFiles/x/files/f"}), "",
                     "drelk: path {H}/.DotFiles/x/files/f is inside repository {R}\n", 1));
  EXPECT_TRUE(w->ran(w->run({"add", "{H}/.DotFiles"}), "",
                     "drelk: path {H}/.DotFiles is inside repository {R}\n", 1));
}

TEST_F(Casefold, ATargetRootInsideTheFilesDirectorySpelledOtherwiseIsRefused) {
  w->pkg("x", onThisOs("~/.DOTFILES/X/FILES/sub"));
  w->file("x", "sub/f", "F");
  EXPECT_TRUE(w->ran(w->run({"apply"}), "",
                     "drelk: x: target root {H}/.DOTFILES/X/FILES/sub lies inside {R}/x/files\n",
                     1));
}

// A link apply made through another spelling of the repository is the
// link it makes: nothing to do, nothing to report.
TEST_F(Casefold, ALinkSpellingTheRepositoryFileOtherwiseIsLinked) {
  w->package("a", "~/t", {{"f", "A"}});
  EXPECT_TRUE(w->ran(w->runWith({"apply"}, {{"DRELK_REPO", w->home + "/.DOTFILES"}}), "", "", 0));
  EXPECT_EQ(readLink(w->home + "/t/f"), w->home + "/.DOTFILES/a/files/f");
  const std::string before = tree(w->home);
  EXPECT_TRUE(w->ran(w->run({"apply"}), "", "", 0));
  EXPECT_TRUE(w->ran(w->run({"check"}), "a: ok\n", "", 0));
  EXPECT_EQ(tree(w->home), before);
}

// A backup name taken in another case is taken.
TEST_F(Casefold, ABackupNameTakenInAnotherCaseIsTaken) {
  w->package("a", "~/t", {{"f", "A"}});
  writeFile(w->home + "/t/f", "mine");
  writeFile(w->home + "/t/F.DRELK-BACKUP", "older");
  EXPECT_TRUE(w->ran(w->run({"apply", "--backup"}), "backed up {H}/t/f to {H}/t/f.drelk-backup.1\n",
                     "", 0));
  EXPECT_EQ(readFile(w->home + "/t/f.drelk-backup.1"), "mine");
  EXPECT_EQ(readFile(w->home + "/t/F.DRELK-BACKUP"), "older");
}

// The repository spelled otherwise is the repository's way all the same:
// never moved aside for a file of a package.
TEST_F(Casefold, ThePlaceOfTheRepositorySpelledOtherwiseIsNeverBackedUp) {
  w->package("a", "~", {{".DOTFILES", "A"}});
  const std::string before = tree(w->repo);
  EXPECT_TRUE(w->ran(w->run({"apply", "--backup"}), "",
                     "drelk: a: conflict at {H}/.DOTFILES (exists and is not a symlink)\n", 1));
  EXPECT_EQ(tree(w->repo), before);
}

// The dry run tells what apply does: a place spelled otherwise by a later
// package is the place an earlier one linked.
TEST_F(Casefold, TheDryRunTakesAPlaceSpelledOtherwiseForOne) {
  w->package("a", "~/t", {{"f", "A"}});
  w->package("b", "~/T", {{"f", "B"}});
  makeDirs(w->home + "/t");
  const RunResult dry = w->run({"apply", "--dry-run"});
  const RunResult real = w->run({"apply"});
  EXPECT_TRUE(w->ran(real, "", "drelk: b: conflict at {H}/T/f (points to {R}/a/files/f)\n", 1));
  EXPECT_TRUE(w->ran(dry,
                     "dry-run: link {H}/t/f\n"
                     "dry-run: b: conflict at {H}/T/f (points to {R}/a/files/f)\n",
                     "", 1));
}

}  // namespace
}  // namespace drelk::testing
