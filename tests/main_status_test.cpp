// status: each package's stale links, and the packages of the repository.
#include <string>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

using MainStatus = Cli;

TEST_F(MainStatus, StatusIgnoresExtraArguments) {
  pkg("a", onThisOs("~/t"));
  makeDirs(home + "/t");
  EXPECT_TRUE(ran(run({"status"}), "a: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"status", "extra", "--prune", "-v"}), "a: ok\n", "", 0));
}

TEST_F(MainStatus, StatusListsOnlyOwnedStaleLinks) {
  pkg("a", onThisOs("~/t"));
  file("a", "keep", "k");
  makeLink(tmp / "nowhere", files("a") + "/dangling");
  makeLink("loop2", files("a") + "/loop1");
  makeLink("loop1", files("a") + "/loop2");
  pkg("b", onThisOs("~/u"));
  file("b", "x", "x");
  makeDirs(home + "/u");
  makeLink(repo, tmp / "alias");
  link("t/chain", "{R}/a/files/dangling");        // owned, to an entry that dangles: linked
  link("t/gone", "{R}/a/files/gone");             // stale
  link("t/keep", "{R}/a/files/keep");             // owned and present
  link("t/letters", "{R}/a/filesx/y");            // a longer name, not the files directory
  link("t/loop", "{R}/a/files/loop1");            // a loop is not missing
  link("t/other", "{R}/b/files/nothing");         // another package's
  link("t/rel", "../.dotfiles/a/files/relgone");  // relative, lands in the files directory: stale
  link("t/root", "{R}/a/files");                  // the files directory itself
  link("t/sub/gone2", "{R}/a/files/sub/gone2");   // stale, one level down
  link("t/under", "{R}/a/files/keep/x");          // below a regular file: not missing
  link("t/w", "{T}/alias/a/files/gone3");         // through another name of the repository
  const std::string before = tree(tmp.path());
  EXPECT_TRUE(ran(run({"status"}),
                  "a: stale links (3)\n  {H}/t/gone\n  {H}/t/rel\n  {H}/t/sub/gone2\nb: ok\n", "",
                  0));
  EXPECT_EQ(tree(tmp.path()), before);
}

// Where the file system folds case or normalization (APFS), a link
// spelling the repository or a package otherwise leads into that package;
// here a link among the parents gives the other spelling its entry.
TEST_F(MainStatus, StatusOwnsLinksSpellingThePackageAsAFoldingFileSystemWould) {
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
  pkg("a", onThisOs("~/t"));
  pkg(nfc, onThisOs("~/t"));
  makeLink("home", tmp / "Home");
  makeLink(nfc, repo + "/" + nfd);
  link("t/case", "{T}/Home/.dotfiles/a/files/gone");
  link("t/nfd", "{R}/" + nfd + "/files/gone");
  link("t/elsewhere", "{T}/Home/.dotfiles/a/filesx/gone");
  EXPECT_TRUE(ran(run({"status"}),
                  "a: stale links (1)\n  {H}/t/case\n" + nfc + ": stale links (1)\n  {H}/t/nfd\n",
                  "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/t/case\nremoved {H}/t/nfd\n", "", 0));
}

TEST_F(MainStatus, StatusNeverOwnsLinksBelowARelativeTargetRoot) {
  pkg("r", onThisOs("rel"));
  link("rel/x", "../.dotfiles/r/files/gone");
  EXPECT_TRUE(ran(run({"status"}), "r: ok\n", "", 0));
  // The same link below an absolute root is the package's and stale.
  writeFile(repo + "/r/config.lua", onThisOs("~/rel"));
  EXPECT_TRUE(ran(run({"status"}), "r: stale links (1)\n  {H}/rel/x\n", "", 0));
}

TEST_F(MainStatus, StatusOnATargetRootThatIsNotADirectory) {
  pkg("a", onThisOs("~/t"));
  link("t", "{R}/a/files/gone");  // itself an owned, stale link
  pkg("b", onThisOs("~/u"));
  writeFile(home + "/u", "plain");
  pkg("c", onThisOs("~/v"));
  link("v", "{R}/a/files");  // a link to a directory is not entered
  EXPECT_TRUE(ran(run({"status"}), "a: stale links (1)\n  {H}/t\nb: ok\nc: ok\n", "", 0));
}

TEST_F(MainStatus, OnlyVisibleDirectoriesArePackagesInByteOrder) {
  pkg(".hidden", onThisOs("~/h"));
  file(".hidden", "f", "x");
  writeFile(repo + "/plain", onThisOs("~/p"));
  writeFile(tmp / "ext/config.lua", onThisOs("~/e"));
  writeFile(tmp / "ext/files/f", "x");
  makeLink(tmp / "ext", repo + "/ext");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"status"}), "", "", 0));
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before);

  pkg("a", onThisOs("~/t"));
  pkg("B", onThisOs("~/t"));
  makeDirs(home + "/t");
  EXPECT_TRUE(ran(run({"status"}), "B: ok\na: ok\n", "", 0));
}

// HOME reached through a link (/home/u -> /data/u) is the directory it
// leads to: a package that targets ~ is linked, searched, checked, pruned
// and unlinked there, and adopts files there, with paths as HOME spells
// them.
TEST_F(MainStatus, AHomeReachedThroughALinkIsTheDirectoryItLeadsTo) {
  const std::string real = tmp / "data/u";
  makeDirs(real);
  home = tmp / "u";
  makeLink(real, home);
  repo = home + "/.dotfiles";
  env["HOME"] = cwd = home;
  pkg("a", onThisOs("~"));
  file("a", "f", "x");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(readLink(real + "/f"), files("a") + "/f");
  link("stale", "{R}/a/files/gone");
  EXPECT_TRUE(ran(run({"status"}), "a: stale links (1)\n  {H}/stale\n", "", 0));
  EXPECT_TRUE(ran(run({"check"}),
                  "a: 1 stale\n  stale {H}/stale\nsummary: 1 stale: drelk apply --prune\n", "", 1));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/stale\n", "", 0));
  EXPECT_TRUE(ran(run({"check"}), "a: ok\n", "", 0));
  writeFile(real + "/.rc", "mine");
  EXPECT_TRUE(
      ran(run({"add", "{H}/.rc"}, "y\n"), "Merge into existing package \"a\"? [Y/n]: ", "", 0));
  EXPECT_EQ(readLink(real + "/.rc"), files("a") + "/.rc");
  EXPECT_TRUE(
      ran(run({"unlink", "a"}), "restored {H}/.rc\nrestored {H}/f\nremoved package a\n", "", 0));
  EXPECT_EQ(tree(real), "d .dotfiles\nf .rc 0644 mine\nf f 0644 x\n");
}

TEST_F(MainStatus, StatusStopsAtTheFirstFailingPackage) {
  pkg("a", onThisOs("~/t"));
  makeDirs(home + "/t");
  makeDirs(files("b"));
  pkg("c", onThisOs("~/t"));
  EXPECT_TRUE(ran(run({"status"}), "a: ok\n",
                  "drelk: b: cannot open {R}/b/config.lua: No such file or directory\n", 1));
}

}  // namespace
}  // namespace drelk::testing
