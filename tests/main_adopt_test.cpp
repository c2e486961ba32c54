// adopt: the home's version of a place taken into its package, the
// repository's kept beside it; and what it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace drelk::testing {
namespace {

using MainAdopt = Cli;

// Package p linked into ~/t (files a, d/b, c), then a saved over by an app
// with other bytes and bits, and c by one with the same bytes and bits.
void savedOver(World& w) {
  // The place ~/t/d/b stays linked throughout, so a test can use it as the place adopt has nothing
  // to take from.
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "a", "one\ntwo\n");
  w.file("p", "d/b", "B\n");
  w.file("p", "c", "C\n");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
  // The link made by apply has to go first: opening it for writing would follow it and change the
  // repository's own file instead of leaving a separate one in the home.
  removeAll(w.home + "/t/a");
  writeFile(w.home + "/t/a", "one\n2\n", 0755);
  removeAll(w.home + "/t/c");
  writeFile(w.home + "/t/c", "C\n");
}

// The line tree gives for the package's script. It still holds {OS}, so it has to be joined in
// before sub expands the whole text.
const char kScript[] = "f .dotfiles/p/config.lua 0644 return { target = { {OS} = '~/t' } }\n";

TEST_F(MainAdopt, AModifiedFileDiffedAdoptedThenInOrder) {
  savedOver(*this);
  EXPECT_TRUE(
      ran(run({"check"}),
          "p: 1 copy, 1 modified\n  modified {H}/t/a\n  copy {H}/t/c\n"
          "summary: 1 modified: drelk diff, then drelk adopt or drelk apply --backup; "
          "1 copy: drelk apply --backup\n",
          "", 1));
  // The diff runs from the repository to the home, so "-two" is what adopt replaces and "+2" what
  // it takes in. Bits get a line of their own, and c, equal in both, gets none.
  EXPECT_TRUE(ran(run({"diff", "p"}),
                  "--- {R}/p/files/a\n+++ {H}/t/a\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"
                  "mode 644 -> 755 {H}/t/a\n",
                  "", 1));
  const std::string before = tree(home);
  // A modified file takes two lines, since the repository's version must be kept; a mere copy
  // takes one, as its bytes are already there.
  EXPECT_TRUE(ran(run({"adopt", "--dry-run", "t/a", "{H}/t/c"}),
                  "dry-run: adopt {H}/t/a\n"
                  "dry-run: keep the repository's version at {H}/t/a.drelk-backup\n"
                  "dry-run: adopt {H}/t/c\n",
                  "", 0));
  EXPECT_EQ(tree(home), before);
  // The second t/a must count as the same path: taken again after the first, it would already be
  // linked, which adopt refuses.
  EXPECT_TRUE(ran(run({"adopt", "t/a", "./t/c", "t/a"}),
                  "adopted {H}/t/a (the repository's version is kept at {H}/t/a.drelk-backup)\n"
                  "adopted {H}/t/c\n",
                  "", 0));
  // Bits travel with their bytes: 0755 moves into the repository with the home's version, while
  // the backup keeps the repository's 0644.
  EXPECT_EQ(tree(home), sub(std::string("d .dotfiles\nd .dotfiles/p\n") + kScript +
                            "d .dotfiles/p/files\nf .dotfiles/p/files/a 0755 one\\n2\\n\n"
                            "f .dotfiles/p/files/c 0644 C\\n\nd .dotfiles/p/files/d\n"
                            "f .dotfiles/p/files/d/b 0644 B\\n\n"
                            "d t\nl t/a -> {R}/p/files/a\nf t/a.drelk-backup 0644 one\\ntwo\\n\n"
                            "l t/c -> {R}/p/files/c\nd t/d\nl t/d/b -> {R}/p/files/d/b\n"));
  EXPECT_TRUE(ran(run({"check"}), "p: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"diff"}), "", "", 0));
}

// The backup goes under the first free name, never over anything.
TEST_F(MainAdopt, AdoptKeepsTheRepositoryVersionUnderAFreeName) {
  savedOver(*this);
  writeFile(home + "/t/a.drelk-backup", "older");
  // This link leads nowhere, so a check that follows links would call the name free. It counts as
  // taken, which pushes the backup on to ".2".
  makeLink("nowhere", home + "/t/a.drelk-backup.1");
  EXPECT_TRUE(ran(run({"adopt", "t/a"}),
                  "adopted {H}/t/a (the repository's version is kept at {H}/t/a.drelk-backup.2)\n",
                  "", 0));
  EXPECT_EQ(readFile(home + "/t/a.drelk-backup"), "older");
  EXPECT_EQ(readFile(home + "/t/a.drelk-backup.2"), "one\ntwo\n");
  EXPECT_EQ(readFile(files("p") + "/a"), "one\n2\n");
}

// A path in any other state, or no place of a package's file, is refused
// before anything changes, even after a path adopt would take.
TEST_F(MainAdopt, AdoptRefusesWhatIsNotModifiedOrACopy) {
  savedOver(*this);
  pkg("q", onThisOs("~/u", "ignore = { 'skip' }"));
  file("q", "skip", "S");
  file("q", "gone", "G");
  file("q", "e/f", "F");
  // Only q is applied, because a run over p would stop at the conflict at ~/t/a.
  ASSERT_TRUE(ran(run({"apply", "q"}), "", "", 0));
  removeAll(home + "/u/gone");
  removeAll(home + "/u/e/f");
  makeLink("/elsewhere", home + "/u/e/f");
  writeFile(home + "/u/skip", "mine");
  // Pairing t/a, which adopt would take alone, with u/gone shows that every path is judged before
  // the first is changed. The loop adds the "drelk: " prefix and the newline to err.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"t/d/b"}, "cannot adopt {H}/t/d/b: it is linked"},
      {{"t/a", "u/gone"}, "cannot adopt {H}/u/gone: it is missing"},
      {{"u/e/f"}, "cannot adopt {H}/u/e/f: it is a link that leads elsewhere"},
      {{"t/d"}, "cannot adopt {H}/t/d: it is the place of a directory"},
      {{"u/skip"}, "cannot adopt {H}/u/skip: it is no place of a package's file"},
      {{"t/new"}, "cannot adopt {H}/t/new: it is no place of a package's file"},
      {{"t/a", "--force"}, "unknown flag \"--force\""},
      {{"--dry-run"}, "missing path"},
  };
  // Taken once for all cases: a refusal changes nothing, so each case starts from the same tree.
  const std::string before = tree(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"adopt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(ran(run(args), "", "drelk: " + c.err + "\n", 1));
    EXPECT_EQ(tree(root()), before);
  }
}

TEST_F(MainAdopt, AddOfAModifiedPlaceSaysToUseAdopt) {
  savedOver(*this);
  const std::string before = tree(root());
  for (const char* place : {"t/a", "t/c"}) {
    // Blank answers are waiting on the input, yet the output stays empty: add refuses before it
    // asks anything, for the modified file and the identical copy alike.
    EXPECT_TRUE(ran(run({"add", place}, "\n\n\n"), "",
                    "drelk: {H}/" + std::string(place) +
                        " is a place of package p already; use drelk adopt to take this version "
                        "into the repository\n",
                    1));
  }
  EXPECT_EQ(tree(root()), before);
}

// Across file systems the files are copied, synced and compared before
// each rename: the same result, bits included.
TEST_F(MainAdopt, AdoptIntoARepositoryOnAnotherFileSystem) {
  // A writable array, because mkdtemp replaces the X's in place and dir then holds the real path.
  char dir[] = "/dev/shm/drelk-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    GTEST_SKIP() << "no /dev/shm to hold a repository on another file system";
  // Cleans up on every way out, including the skip below and a failed ASSERT, both of which return
  // early.
  struct Remove {
    std::string path;
    ~Remove() { removeAll(path); }
  } remove{dir};
  // Differing device numbers prove that a plain rename between the two places would fail; on one
  // device this test would show nothing new.
  struct stat shm, here;
  ASSERT_EQ(::stat(dir, &shm), 0);
  ASSERT_EQ(::stat(home.c_str(), &here), 0);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm lies on the file system of " << home;
  // The variable tells drelk where the repository is and repo tells the fixture, so both must
  // agree before savedOver builds the package and runs apply.
  env["DRELK_REPO"] = std::string(dir) + "/dots";
  repo = env["DRELK_REPO"];
  savedOver(*this);
  EXPECT_TRUE(ran(run({"adopt", "t/a", "t/c"}),
                  "adopted {H}/t/a (the repository's version is kept at {H}/t/a.drelk-backup)\n"
                  "adopted {H}/t/c\n",
                  "", 0));
  EXPECT_EQ(tree(repo + "/p/files"), "f a 0755 one\\n2\\n\nf c 0644 C\\n\nd d\nf d/b 0644 B\\n\n");
  // The backup crosses too, from the repository's file system to the home's, and still has its
  // 0644.
  EXPECT_EQ(tree(home + "/t"), sub("l a -> {R}/p/files/a\nf a.drelk-backup 0644 one\\ntwo\\n\n"
                                   "l c -> {R}/p/files/c\nd d\nl d/b -> {R}/p/files/d/b\n"));
  EXPECT_TRUE(ran(run({"check"}), "p: ok\n", "", 0));
}

}  // namespace
}  // namespace drelk::testing
