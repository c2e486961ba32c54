// check and apply --dry-run on a table of homes, one for each state a place
// or a package can be in.
#include <functional>
#include <string>

#include "cli_fixture.h"

namespace drelk::testing {
namespace {

// Package p linked into ~/t: files a and d/b, both linked.
void linkedWorld(World& w) {
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "a", "A");
  w.file("p", "d/b", "B");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
}

struct Home {
  const char* name;
  std::function<void(World&)> make;  // after linkedWorld
  std::string check;                 // check's output
  std::string porcelain;             // check --porcelain's
  int checkStatus;
  std::string dryRun;  // apply --dry-run's output
  int dryRunStatus;
  std::string backup;  // apply --dry-run --backup's output
};

const Home kHomes[] = {
    {"everything linked", [](World&) {}, "p: ok\n", "", 0, "", 0, ""},
    {"missing", [](World& w) { removeAll(w.home + "/t/a"); },
     "p: 1 missing\n  missing {H}/t/a\nsummary: 1 missing: drelk apply\n", "missing\tp\t{H}/t/a\n",
     1, "dry-run: link {H}/t/a\n", 0, "dry-run: link {H}/t/a\n"},
    {"copy",
     [](World& w) {
       removeAll(w.home + "/t/a");
       writeFile(w.home + "/t/a", "A");
     },
     "p: 1 copy\n  copy {H}/t/a\nsummary: 1 copy: drelk apply --backup\n", "copy\tp\t{H}/t/a\n", 1,
     "dry-run: p: conflict at {H}/t/a (exists and is not a symlink)\n", 1,
     "dry-run: relinked {H}/t/a\n"},
    {"copy with other bits",
     [](World& w) {
       removeAll(w.home + "/t/a");
       writeFile(w.home + "/t/a", "A", 0600);
     },
     "p: 1 modified\n  modified {H}/t/a\n"
     "summary: 1 modified: drelk diff, then drelk adopt or drelk apply --backup\n",
     "modified\tp\t{H}/t/a\n", 1, "dry-run: p: conflict at {H}/t/a (exists and is not a symlink)\n",
     1, "dry-run: backed up {H}/t/a to {H}/t/a.drelk-backup\ndry-run: link {H}/t/a\n"},
    {"modified",
     [](World& w) {
       removeAll(w.home + "/t/a");
       writeFile(w.home + "/t/a", "edited");
     },
     "p: 1 modified\n  modified {H}/t/a\n"
     "summary: 1 modified: drelk diff, then drelk adopt or drelk apply --backup\n",
     "modified\tp\t{H}/t/a\n", 1, "dry-run: p: conflict at {H}/t/a (exists and is not a symlink)\n",
     1, "dry-run: backed up {H}/t/a to {H}/t/a.drelk-backup\ndry-run: link {H}/t/a\n"},
    {"a directory at a file's place, and the first backup name taken",
     [](World& w) {
       removeAll(w.home + "/t/a");
       makeDirs(w.home + "/t/a/inner");
       writeFile(w.home + "/t/a.drelk-backup", "older");
     },
     "p: 1 blocked\n  blocked {H}/t/a\nsummary: 1 blocked: look at each, or drelk apply --backup\n",
     "blocked\tp\t{H}/t/a\n", 1, "dry-run: p: conflict at {H}/t/a (exists and is not a symlink)\n",
     1, "dry-run: backed up {H}/t/a to {H}/t/a.drelk-backup.1\ndry-run: link {H}/t/a\n"},
    {"a file at a directory's place",
     [](World& w) {
       removeAll(w.home + "/t/d");
       writeFile(w.home + "/t/d", "mine");
     },
     "p: 1 blocked\n  blocked {H}/t/d/b\nsummary: 1 blocked: look at each, or drelk apply "
     "--backup\n",
     "blocked\tp\t{H}/t/d/b\n", 1, "dry-run: p: {H}/t/d exists and is not a directory\n", 1,
     "dry-run: backed up {H}/t/d to {H}/t/d.drelk-backup\ndry-run: mkdir {H}/t/d\n"
     "dry-run: link {H}/t/d/b\n"},
    {"foreign",
     [](World& w) {
       removeAll(w.home + "/t/a");
       makeLink("/elsewhere", w.home + "/t/a");
     },
     "p: 1 foreign\n  foreign {H}/t/a -> /elsewhere\nsummary: 1 foreign: look at each, or drelk "
     "apply --backup\n",
     "foreign\tp\t{H}/t/a\t/elsewhere\n", 1,
     "dry-run: p: conflict at {H}/t/a (points to /elsewhere)\n", 1,
     "dry-run: backed up {H}/t/a to {H}/t/a.drelk-backup\ndry-run: link {H}/t/a\n"},
    {"moved",
     [](World& w) {
       removeAll(w.home + "/t/a");
       makeLink("/old/dots/p/files/a", w.home + "/t/a");
     },
     "p: 1 moved\n  moved {H}/t/a -> /old/dots/p/files/a\nsummary: 1 moved: drelk apply --backup\n",
     "moved\tp\t{H}/t/a\t/old/dots/p/files/a\n", 1,
     "dry-run: p: conflict at {H}/t/a (points to /old/dots/p/files/a)\n", 1,
     "dry-run: relinked {H}/t/a\n"},
    {"stale", [](World& w) { makeLink(w.files("p") + "/gone", w.home + "/t/gone"); },
     "p: 1 stale\n  stale {H}/t/gone\nsummary: 1 stale: drelk apply --prune\n",
     "stale\tp\t{H}/t/gone\t{R}/p/files/gone\n", 1, "dry-run: stale {H}/t/gone\n", 0,
     "dry-run: stale {H}/t/gone\n"},
    {"orphan of a file now ignored",
     [](World& w) { writeFile(w.repo + "/p/config.lua", onThisOs("~/t", "ignore = { 'a' }")); },
     "p: 1 orphan\n  orphan {H}/t/a -> {R}/p/files/a\nsummary: 1 orphan: drelk apply "
     "--prune-orphans\n",
     "orphan\tp\t{H}/t/a\t{R}/p/files/a\n", 1, "", 0, ""},
    {"orphan of a package switched off",
     [](World& w) {
       w.pkg("o", "return { target = { {OS} = false } }");
       w.file("o", "x", "X");
       makeLink(w.files("o") + "/x", w.home + "/t/x");
     },
     "o: off on {OS}\n  orphan {H}/t/x -> {R}/o/files/x\np: ok\n"
     "summary: 1 orphan: drelk apply --prune-orphans\n",
     "off\to\t{OS}\norphan\to\t{H}/t/x\t{R}/o/files/x\n", 1, "", 0, ""},
    {"not a package", [](World& w) { makeDirs(w.repo + "/images"); },
     "images: not a package (no config.lua)\np: ok\n", "not-a-package\timages\n", 0, "", 0, ""},
    {"switched off", [](World& w) { w.pkg("o", "return { target = { {OS} = false } }"); },
     "o: off on {OS}\np: ok\n", "off\to\t{OS}\n", 0, "", 0, ""},
    {"not applied",
     [](World& w) {
       w.pkg("n", onThisOs("~/n/m"));
       w.file("n", "x", "X");
     },
     "n: not applied ({H}/n/m does not exist)\np: ok\nsummary: 1 not applied: drelk apply\n",
     "not-applied\tn\t{H}/n/m\n", 1,
     "dry-run: mkdir {H}/n\ndry-run: mkdir {H}/n/m\ndry-run: link {H}/n/m/x\n", 0,
     "dry-run: mkdir {H}/n\ndry-run: mkdir {H}/n/m\ndry-run: link {H}/n/m/x\n"},
};

TEST(MainCheck, EachStateOfAPlaceAndOfAPackage) {
  for (const Home& h : kHomes) {
    SCOPED_TRACE(h.name);
    World w;
    linkedWorld(w);
    h.make(w);
    const std::string before = tree(w.root());
    EXPECT_TRUE(w.ran(w.run({"check"}), h.check, "", h.checkStatus));
    EXPECT_TRUE(w.ran(w.run({"check", "--porcelain"}), h.porcelain, "", h.checkStatus));
    EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}), h.dryRun, "", h.dryRunStatus));
    EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--backup"}), h.backup, "", 0));
    EXPECT_EQ(tree(w.root()), before);
  }
}

// A script that fails is reported, and the check goes on, as apply
// --dry-run does, ending with status 1; apply itself ends there.
TEST(MainCheck, AScriptErrorIsReportedAndTheCheckGoesOn) {
  World w;
  w.pkg("e", "error('boom')");
  w.pkg("f", onThisOs("~/f"));
  const std::string boom = luaScriptName(w.sub("{R}/e/config.lua")) + ":1: boom";
  EXPECT_TRUE(
      w.ran(w.run({"check"}),
            "e: script error: " + boom + "\nf: not applied ({H}/f does not exist)\n" +
                "summary: 1 script error: mend its config.lua; 1 not applied: drelk apply\n",
            "", 1));
  EXPECT_TRUE(w.ran(w.run({"check", "--porcelain"}),
                    "script-error\te\t" + boom + "\nnot-applied\tf\t{H}/f\n", "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}),
                    "dry-run: e: " + boom + "\ndry-run: mkdir {H}/f\n", "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", "drelk: e: " + boom + "\n", 1));
  EXPECT_FALSE(exists(w.home + "/f"));
}

// The links drelk makes beside a place while it swaps (".drelk-PID-N") are
// work under way, of a run alive now or of one killed that the next run
// finishes: told as such, never as orphans or stale links, and no finding
// that puts the package out of order.
TEST(MainCheck, ItsOwnTemporaryEntriesAreWorkUnderWay) {
  World w;
  linkedWorld(w);
  makeLink(w.files("p") + "/a", w.home + "/t/.drelk-4242-0");
  makeLink(w.files("p") + "/gone", w.home + "/t/d/.drelk-4242-1");
  EXPECT_TRUE(w.ran(w.run({"check"}),
                    "p: 2 under way\n  under way {H}/t/.drelk-4242-0 -> {R}/p/files/a\n"
                    "  under way {H}/t/d/.drelk-4242-1 -> {R}/p/files/gone\n",
                    "", 0));
  EXPECT_TRUE(w.ran(w.run({"check", "--porcelain"}),
                    "under-way\tp\t{H}/t/.drelk-4242-0\t{R}/p/files/a\n"
                    "under-way\tp\t{H}/t/d/.drelk-4242-1\t{R}/p/files/gone\n",
                    "", 0));
}

// The counts come in the order of the states, then stale and orphan; the
// findings in walk order, then the stale links, then the orphans.
TEST(MainCheck, SeveralFindingsOfOnePackage) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  for (const char* name : {"a", "b", "c", "e"}) w.file("p", name, name);
  plant(w.home, w.sub("f t/b 0644 b\nl t/c -> /elsewhere\nl t/gone -> {R}/p/files/gone\n"));
  EXPECT_TRUE(w.ran(
      w.run({"check"}),
      "p: 2 missing, 1 copy, 1 foreign, 1 stale\n  missing {H}/t/a\n  copy {H}/t/b\n"
      "  foreign {H}/t/c -> /elsewhere\n  missing {H}/t/e\n  stale {H}/t/gone\n"
      "summary: 1 foreign: look at each, or drelk apply --backup; 1 copy: drelk apply --backup; "
      "2 missing: drelk apply; 1 stale: drelk apply --prune\n",
      "", 1));
}

// A path that would read otherwise than it is shows in the quoted form.
TEST(MainCheck, PathsThatWouldMisleadAreQuoted) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "new\nline", "x");
  w.file("p", "a -> b", "x");
  makeDirs(w.home + "/t");
  EXPECT_TRUE(w.ran(w.run({"check"}),
                    "p: 2 missing\n  missing \"{H}/t/a -> b\"\n  missing \"{H}/t/new\\nline\"\n"
                    "summary: 2 missing: drelk apply\n",
                    "", 1));
  EXPECT_TRUE(w.ran(w.run({"check", "--porcelain"}),
                    "missing\tp\t{H}/t/a -> b\nmissing\tp\t\"{H}/t/new\\nline\"\n", "", 1));
}

TEST(MainCheck, ErrorsEndItWithStatusTwo) {
  World w;
  EXPECT_TRUE(w.ran(w.run({"check"}), "", "drelk: open {R}: no such file or directory\n", 2));
  EXPECT_TRUE(w.ran(w.run({"check", "--porcelain", "-x"}), "", "drelk: unknown flag \"-x\"\n", 2));
}

// A target root below a regular file is a place whose directory on the way
// is none: check tells its files blocked, and the dry run the conflict the
// real run stops at; both go on with the next package instead of ending
// with an error.
TEST(MainCheck, ATargetRootBelowAFileIsBlocked) {
  World w;
  w.pkg("a", onThisOs("~/t/u"));
  w.file("a", "x", "X");
  w.pkg("b", onThisOs("~/v"));
  w.file("b", "y", "Y");
  writeFile(w.home + "/t", "a file in the way");
  EXPECT_TRUE(w.ran(
      w.run({"check"}),
      "a: 1 blocked\n  blocked {H}/t/u/x\nb: not applied ({H}/v does not exist)\n"
      "summary: 1 blocked: look at each, or drelk apply --backup; 1 not applied: drelk apply\n",
      "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}),
                    "dry-run: a: lstat {H}/t/u: not a directory\n"
                    "dry-run: mkdir {H}/v\ndry-run: link {H}/v/y\n",
                    "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", "drelk: a: lstat {H}/t/u: not a directory\n", 1));
}

// A target root not made yet, below a link into its own files directory,
// is refused by check as apply refuses it, not told as not applied with
// apply as the mend.
TEST(MainCheck, ATargetRootNotMadeYetInsideItsFilesIsRefused) {
  World w;
  w.pkg("a", onThisOs("~/l/t"));
  w.file("a", "x", "X");
  makeLink(w.files("a"), w.home + "/l");
  const std::string refused = "drelk: a: target root {H}/l/t lies inside {R}/a/files\n";
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", refused, 1));
  EXPECT_TRUE(w.ran(w.run({"check"}), "", refused, 2));
}

// An empty directory of files/ whose place holds a file stops apply as any
// conflict does: check must not call that package ok.
TEST(MainCheck, AnEmptyDirectoryWhosePlaceIsAFileIsNotInOrder) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "x", "X");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
  makeDirs(w.files("p") + "/e");
  writeFile(w.home + "/t/e", "mine");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "drelk: p: {H}/t/e exists and is not a directory\n", 1));
  const RunResult check = w.run({"check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out, "p: ok\n");
}

// A repository inside the home is searched with it: a package's own
// relative link among its files, leading to another of them, is a file of
// the repository and no orphan.
TEST(MainCheck, ALinkAmongThePackagesFilesIsNoOrphan) {
  World w;
  w.pkg("p", onThisOs("~"));
  w.file("p", "a", "A");
  makeLink("a", w.files("p") + "/rel");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
  EXPECT_TRUE(w.ran(w.run({"check"}), "p: ok\n", "", 0));
}

// One target root written two ways, "../qt" by one package and in full
// by another, is one directory: check searches it once, by its full
// spelling, which finds a relative link too, and tells each orphan below
// it once, as apply --prune-orphans and its dry run remove each once.
TEST(MainCheck, ARootSpelledTwoWaysIsSearchedOnce) {
  World w;
  w.pkg("p", onThisOs("../qt"));
  w.file("p", "a", "A");
  w.pkg("q", onThisOs("{T}/qt"));
  w.file("q", "b", "B");
  makeLink(w.files("q") + "/b", w.root() + "/qt/b");
  makeLink(w.files("p") + "/a", w.root() + "/qt/pa");
  makeLink("../home/.dotfiles/q/files/b", w.root() + "/qt/rb");
  EXPECT_TRUE(
      w.ran(w.run({"check"}),
            "p: 1 missing, 1 orphan\n  missing ../qt/a\n  orphan {T}/qt/pa -> {R}/p/files/a\n"
            "q: 1 orphan\n  orphan {T}/qt/rb -> ../home/.dotfiles/q/files/b\n"
            "summary: 1 missing: drelk apply; 2 orphan: drelk apply --prune-orphans\n",
            "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--prune-orphans"}),
                    "dry-run: link ../qt/a\ndry-run: prune orphan {T}/qt/pa\n"
                    "dry-run: prune orphan {T}/qt/rb\n",
                    "", 0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--prune-orphans"}),
                    "removed orphan {T}/qt/pa\nremoved orphan {T}/qt/rb\n", "", 0));
  EXPECT_TRUE(w.ran(w.run({"check"}), "p: ok\nq: ok\n", "", 0));
}

// apply --dry-run plans every package after the ones before, as if their
// steps had been carried out: a directory the first makes is not made again,
// a place the first links is a conflict for the second, and every conflict
// is told, not only the first.
TEST(MainCheck, PlansEachPackageAfterTheOnesBefore) {
  World w;
  w.pkg("a", onThisOs("~/t"));
  w.file("a", "d/x", "X");
  w.file("a", "shared", "A");
  w.pkg("b", onThisOs("~/t"));
  w.file("b", "d/y", "Y");
  w.file("b", "shared", "B");
  w.pkg("c", onThisOs("~/u"));
  w.file("c", "z", "Z");
  writeFile(w.home + "/u/z", "mine");
  const std::string before = tree(w.root());
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}),
                    "dry-run: mkdir {H}/t\ndry-run: mkdir {H}/t/d\ndry-run: link {H}/t/d/x\n"
                    "dry-run: link {H}/t/shared\ndry-run: link {H}/t/d/y\n"
                    "dry-run: b: conflict at {H}/t/shared (points to {R}/a/files/shared)\n"
                    "dry-run: c: conflict at {H}/u/z (exists and is not a symlink)\n",
                    "", 1));
  EXPECT_EQ(tree(w.root()), before);
  // The real run stops at the first conflict, after linking what comes before.
  EXPECT_TRUE(w.ran(w.run({"apply"}), "",
                    "drelk: b: conflict at {H}/t/shared (points to {R}/a/files/shared)\n", 1));
}

// Each key of a script's table that drelk does not read is noted once, off
// packages' too; a note does not make the check fail.
TEST(MainCheck, NotesTheUnknownKeysOfEachScript) {
  World w;
  w.pkg("p", onThisOs("~/t", "ignroe = { 'x' }, [1] = 'stray'"));
  w.pkg("q", "return { target = { {OS} = false }, Description = 'mine' }");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
  EXPECT_TRUE(w.ran(w.run({"check"}),
                    "p: ok\n  note: unknown key \"[1]\" in config.lua\n"
                    "  note: unknown key \"ignroe\" in config.lua\n"
                    "q: off on {OS}\n  note: unknown key \"Description\" in config.lua\n",
                    "", 0));
  EXPECT_TRUE(w.ran(w.run({"check", "--porcelain"}),
                    "unknown-key\tp\t[1]\nunknown-key\tp\tignroe\n"
                    "off\tq\t{OS}\nunknown-key\tq\tDescription\n",
                    "", 0));
}

// Runs git in dir, as a user who commits.
void git(const World& w, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "user.name=me", "-c", "user.email=me@example.com"};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult r = runProgram("/usr/bin/git", all, w.env, dir, "");
  ASSERT_EQ(r.status, 0) << visible(r.err);
}

// Earlier versions kept their notes of work under way in the repository,
// where git carried them to every machine, and the first changing command
// there carried out the work of another: a note of an unlink of the
// dialogue cost the second machine its repository file. Nothing named like
// a note in a repository is acted on now, nor deleted; check names it.
TEST(MainCheck, ANoteCarriedByGitToAnotherHomeDoesNothingThereAndCheckNamesIt) {
  World a;
  a.pkg("p", onThisOs("~/t"));
  a.file("p", "x", "X");
  ASSERT_TRUE(a.ran(a.run({"apply"}), "", "", 0));
  const std::string note = "drelk note 1\nunlink\0" + a.home + "/t/x\0" + a.files("p") + "/x\0" +
                           a.files("p") + "/x\0end\n";
  writeFile(a.repo + "/.drelk-7-0", note);
  git(a, a.repo, {"init", "-q"});
  git(a, a.repo, {"add", "."});
  git(a, a.repo, {"commit", "-q", "-m", "dotfiles"});

  World b;
  git(b, b.home, {"clone", "-q", a.repo, b.repo});
  const std::string homeA = tree(a.home);
  EXPECT_TRUE(b.ran(b.run({"apply"}), "", "", 0));
  EXPECT_EQ(readLink(b.home + "/t/x"), b.repo + "/p/files/x");
  EXPECT_EQ(readFile(b.repo + "/.drelk-7-0"), note);
  EXPECT_EQ(tree(a.home), homeA);
  EXPECT_TRUE(
      b.ran(b.run({"check"}),
            "p: ok\n.: 1 leftover\n  leftover {R}/.drelk-7-0 (a note of an earlier version, never "
            "acted on: delete it)\n",
            "", 1));
  EXPECT_TRUE(b.ran(b.run({"check", "--porcelain"}), "leftover\t.\t{R}/.drelk-7-0\n", "", 1));
  EXPECT_TRUE(b.ran(b.run({"unlink", "p"}), "restored {H}/t/x\nremoved package p\n", "", 0));
  EXPECT_EQ(readFile(b.repo + "/.drelk-7-0"), note);
  EXPECT_FALSE(exists(b.home + "/.local")) << "no note was written to stay";
}

}  // namespace
}  // namespace drelk::testing
