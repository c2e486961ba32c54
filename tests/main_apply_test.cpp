// apply: linking every package, and apply against status situation by situation.
#include <sys/stat.h>

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

using MainApply = Cli;

TEST_F(MainApply, ApplyLinksEveryFileAndASecondRunChangesNothing) {
  pkg("a", onThisOs("~/t/deep/er"));
  plant(files("a"), "f x 0644 X\nf d/y 0644 Y\nf d/e/z 0644 Z\nl l -> x\n");
  const std::string before = tree(home);
  const std::string after =
      before + sub("d t\nd t/deep\nd t/deep/er\nd t/deep/er/d\nd t/deep/er/d/e\n"
                   "l t/deep/er/d/e/z -> {R}/a/files/d/e/z\n"
                   "l t/deep/er/d/y -> {R}/a/files/d/y\n"
                   "l t/deep/er/l -> {R}/a/files/l\n"
                   "l t/deep/er/x -> {R}/a/files/x\n");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), after);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), after);
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
  EXPECT_EQ(tree(home), after);
}

// The note of a relink goes to the state directory, and with it the
// directories drelk made for it, or to $XDG_STATE_HOME/drelk where that is
// an absolute path; where no note can be written, nothing is relinked.
TEST_F(MainApply, ApplyNotesItsWorkInTheStateDirectoryAndLeavesNoTrace) {
  pkg("a", onThisOs("~/t"));
  plant(files("a"), "f x 0644 X\n");
  const struct {
    const char* what;
    std::function<void()> make;
    std::map<std::string, std::string> env;
    std::string out, err;
    int status;
  } cases[] = {
      {"the default", [] {}, {}, "relinked {H}/t/x\n", "", 0},
      {"an absolute XDG_STATE_HOME",
       [&] { makeDirs(root() + "/state"); },
       {{"XDG_STATE_HOME", root() + "/state"}},
       "relinked {H}/t/x\n",
       "",
       0},
      {"a relative one, which is not used",
       [] {},
       {{"XDG_STATE_HOME", "state"}},
       "relinked {H}/t/x\n",
       "",
       0},
      {"no place for the notes",
       [&] { writeFile(home + "/.local", "a file"); },
       {},
       "",
       "drelk: a: stat {H}/.local/state/drelk: not a directory\n",
       1},
      // Its lock would be the repository's, which apply holds.
      {"a state directory that is the repository",
       [&] { makeLink(repo, root() + "/state/drelk"); },
       {{"XDG_STATE_HOME", root() + "/state"}},
       "",
       "drelk: a: the state directory {T}/state/drelk is the repository: set XDG_STATE_HOME to a "
       "directory outside it\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll(home + "/.local");
    removeAll(root() + "/state");
    removeAll(home + "/t");
    writeFile(home + "/t/x", "X");
    c.make();
    const std::string before = tree(root());
    EXPECT_TRUE(ran(runWith({"apply", "--backup"}, c.env), c.out, c.err, c.status));
    const std::string after = c.status == 0 ? replaceAll(before, sub("f home/t/x 0644 X\n"),
                                                         sub("l home/t/x -> {R}/a/files/x\n"))
                                            : before;
    EXPECT_EQ(tree(root()), after);
  }
}

// A stranger's repository once held hand-made notes that the first apply
// carried out: it deleted a file outside both the home and the repository,
// ~/.ssh/id_rsa, and a package's own file through a note whose place was
// that file. Notes in a repository are never read now: apply links the
// package and touches nothing else.
TEST_F(MainApply, HandMadeNotesInAClonedRepositoryTouchNothing) {
  pkg("a", onThisOs("~/t"));
  plant(files("a"), "f x 0644 X\n");
  plant(root(),
        "f outside/precious 0644 P\nf home/.ssh/id_rsa 0600 key\nd home/Documents\n"
        "f home/Documents/d 0644 D\nf home/notes.txt 0644 mine\n");
  const auto identity = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const auto note = [](const std::vector<std::string>& fields) {
    std::string text = "drelk note 1\n";
    for (const std::string& f : fields) text += f + std::string(1, '\0');
    return text + "end\n";
  };
  const std::string x = files("a") + "/x";
  writeFile(repo + "/.drelk-1-0",
            note({"delete", root() + "/outside/precious", identity(root() + "/outside/precious")}));
  writeFile(repo + "/.drelk-1-1",
            note({"delete", home + "/.ssh/id_rsa", identity(home + "/.ssh/id_rsa")}));
  writeFile(repo + "/.drelk-1-2",
            note({"delete", home + "/Documents", identity(home + "/Documents")}));
  writeFile(repo + "/.drelk-99999-3", note({"unlink", x, x, x}));
  writeFile(repo + "/.drelk-1-4", note({"temporary", "notes.txt", home + "/t/x", x, "", ""}));
  const std::string before = tree(root());
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(root()), replaceAll(before, "f home/notes.txt 0644 mine\n",
                                     sub("f home/notes.txt 0644 mine\nd home/t\n"
                                         "l home/t/x -> {R}/a/files/x\n")));
}

TEST_F(MainApply, ApplyWithEmptyFilesDirectoryCreatesOnlyTheTargetRoot) {
  pkg("a", onThisOs("~/p/q/r"));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before + "d p\nd p/q\nd p/q/r\n");
}

// A directory apply creates takes the permission bits of its directory in
// the files directory, less the umask; the owner keeps the right to link
// into it. The target root matches the files directory itself; directories
// above it match none and get 0755.
TEST_F(MainApply, ApplyCreatesDirectoriesWithTheBitsOfTheirRepositoryDirectories) {
  pkg("a", onThisOs("~/t"));
  pkg("b", onThisOs("~/deep/er/u"));
  const std::pair<const char*, mode_t> dirs[] = {{"gnupg", 0700},
                                                 {"gnupg/private-keys-v1.d", 0700},
                                                 {"shared", 0750},
                                                 {"open", 0755},
                                                 {"locked", 0555}};
  for (const auto& [rel, mode] : dirs) {
    makeDirs(files("a") + "/" + rel);
    file("a", std::string(rel) + "/f", "x");
  }
  for (auto it = std::rbegin(dirs); it != std::rend(dirs); ++it) {
    ASSERT_EQ(chmod((files("a") + "/" + it->first).c_str(), it->second), 0);
  }
  ASSERT_EQ(chmod(files("b").c_str(), 0700), 0);
  struct Case {
    mode_t umask;
    std::map<std::string, mode_t> modes;  // below home
  } cases[] = {
      {022,
       {{"t", 0755},
        {"t/gnupg", 0700},
        {"t/gnupg/private-keys-v1.d", 0700},
        {"t/shared", 0750},
        {"t/open", 0755},
        {"t/locked", 0755},
        {"deep", 0755},
        {"deep/er", 0755},
        {"deep/er/u", 0700}}},
      {027,
       {{"t", 0750},
        {"t/gnupg", 0700},
        {"t/gnupg/private-keys-v1.d", 0700},
        {"t/shared", 0750},
        {"t/open", 0750},
        {"t/locked", 0750},
        {"deep", 0750},
        {"deep/er", 0750},
        {"deep/er/u", 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    removeAll(home + "/t");
    removeAll(home + "/deep");
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
    for (const auto& [rel, mode] : c.modes) EXPECT_EQ(modeOf(home + "/" + rel), mode) << rel;
  }
}

// A files directory that is a link out of the repository is never entered:
// apply makes nothing for its package, not even the target root, and check
// says why the package is not in order; status reports it as any package
// whose target root is missing.
TEST_F(MainApply, ApplyDoesNotEnterAFilesDirectoryThatIsALink) {
  writeFile(repo + "/a/config.lua", onThisOs("~/t"));
  writeFile(tmp / "real/f", "x");
  makeLink(tmp / "real", files("a"));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply", "--dry-run"}), "", "", 0));
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before);
  EXPECT_TRUE(ran(run({"check"}),
                  "a: passed over (files is a link to {T}/real)\n"
                  "summary: 1 passed over: make its files a directory\n",
                  "", 1));
  EXPECT_TRUE(ran(run({"check", "--porcelain"}), "passed-over\ta\t{T}/real\n", "", 1));
  EXPECT_TRUE(ran(run({"status"}), "", "drelk: a: lstat {H}/t: no such file or directory\n", 1));
}

TEST_F(MainApply, ApplyLeavesIgnoredPathsOut) {
  pkg("a",
      "return { target = { default = '~/t' }, ignore = { 'skip', ' cache/** ', '*.tmp', "
      "'**/.DS_Store' } }");
  for (const char* rel : {"skip/f", "cache/c1", "cache/sub/c2", "k.tmp", "d/k.tmp", "d/.DS_Store",
                          ".DS_Store", "keep"}) {
    file("a", rel, "x");
  }
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home),
            before + sub("d t\nl t/.DS_Store -> {R}/a/files/.DS_Store\nd t/cache\nd t/d\n"
                         "l t/d/k.tmp -> {R}/a/files/d/k.tmp\nl t/keep -> {R}/a/files/keep\n"));
}

TEST_F(MainApply, ApplyStopsAtTheFirstConflictInWalkOrder) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string err;
    std::string tree;  // what the target holds afterwards
  } cases[] = {
      {"link pointing elsewhere", [](World& w) { w.link("t/x", "/elsewhere"); },
       "drelk: a: conflict at {H}/t/x (points to /elsewhere)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nl t/x -> /elsewhere\n"},
      {"right file spelled relatively", [](World& w) { w.link("t/x", "../.dotfiles/a/files/x"); },
       "drelk: a: conflict at {H}/t/x (points to ../.dotfiles/a/files/x)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nl t/x -> "
       "../.dotfiles/a/files/x\n"},
      {"regular file", [](World& w) { writeFile(w.home + "/t/x", "mine"); },
       "drelk: a: conflict at {H}/t/x (exists and is not a symlink)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nf t/x 0644 mine\n"},
      {"directory at a file's place", [](World& w) { makeDirs(w.home + "/t/x"); },
       "drelk: a: conflict at {H}/t/x (exists and is not a symlink)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nd t/x\n"},
      {"file at a directory's place", [](World& w) { writeFile(w.home + "/t/d", "mine"); },
       "drelk: a: {H}/t/d exists and is not a directory\n",
       "d t\nl t/c -> {R}/a/files/c\nf t/d 0644 mine\n"},
      {"link leading nowhere at a directory's place", [](World& w) { w.link("t/d", "{T}/gone"); },
       "drelk: a: {H}/t/d is a link to {T}/gone, not a directory\n",
       "d t\nl t/c -> {R}/a/files/c\nl t/d -> {T}/gone\n"},
      {"target root a link to a directory", [](World& w) { w.link("t", "{T}/real"); },
       "drelk: a: {H}/t exists and is not a directory\n", "l t -> {T}/real\n"},
      {"target root a regular file", [](World& w) { writeFile(w.home + "/t", "mine"); },
       "drelk: a: {H}/t exists and is not a directory\n", "f t 0644 mine\n"},
      {"two conflicts",
       [](World& w) {
         writeFile(w.home + "/t/d/f", "mine");
         w.link("t/x", "/elsewhere");
       },
       "drelk: a: conflict at {H}/t/d/f (exists and is not a symlink)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nf t/d/f 0644 mine\nl t/x -> /elsewhere\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    makeDirs(w.tmp / "real");
    w.pkg("a", onThisOs("~/t"));
    for (const char* rel : {"c", "d/f", "x"}) w.file("a", rel, "x");
    const std::string before = tree(w.home);  // the repository only
    c.setup(w);
    EXPECT_TRUE(w.ran(w.run({"apply"}), "", c.err, 1));
    EXPECT_EQ(tree(w.home), before + w.sub(c.tree));
    EXPECT_EQ(tree(w.tmp / "real"), "");
  }
}

// A target root inside the files directory would be walked while it grows.
TEST_F(MainApply, ApplyRefusesATargetRootInsideTheFilesDirectory) {
  pkg("a", onThisOs("{R}/a/files/t"));
  file("a", "f", "x");
  EXPECT_TRUE(
      ran(run({"apply"}), "", "drelk: a: target root {R}/a/files/t lies inside {R}/a/files\n", 1));
  EXPECT_EQ(tree(files("a")), "f f 0644 x\n");
}

TEST_F(MainApply, ApplyAndStatusTreatIncompletePackagesDifferently) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string statusOut, statusErr;
    int statusCode;
    std::string applyOut, applyErr;
    int applyCode;
    std::string applyAdds;  // lines apply adds to the home tree
  } cases[] = {
      {"no config.lua", [](World& w) { w.file("a", "f", "x"); }, "",
       "drelk: a: cannot open {R}/a/config.lua: No such file or directory\n", 1, "", "", 0, ""},
      {"config.lua a dangling link",
       [](World& w) {
         w.file("a", "f", "x");
         makeLink(w.sub("{T}/none"), w.repo + "/a/config.lua");
       },
       "", "drelk: a: cannot open {R}/a/config.lua: No such file or directory\n", 1, "", "", 0, ""},
      {"target disabled",
       [](World& w) {
         w.pkg("a", "return { target = { {OS} = false, default = '~/t' } }");
         w.file("a", "f", "x");
         w.link("t/gone", "{R}/a/files/gone");
       },
       "", "", 0, "", "", 0, ""},
      {"no files directory",
       [](World& w) {
         writeFile(w.repo + "/a/config.lua", onThisOs("~/t"));
         w.link("t/old", "{R}/a/files/old");
         w.link("t/root", "{R}/a/files");
       },
       "a: stale links (2)\n  {H}/t/old\n  {H}/t/root\n", "", 0, "", "", 0, ""},
      {"stale link below an ignored directory",
       [](World& w) {
         w.pkg("a", onThisOs("~/t", "ignore = { 'skip' }"));
         w.file("a", "skip/f", "x");
         w.link("t/skip/gone", "{R}/a/files/skip/gone");
       },
       "a: stale links (1)\n  {H}/t/skip/gone\n", "", 0,
       "Stale links found: 1\nstale: {H}/t/skip/gone\n" + kShortPrompt, "drelk: EOF\n", 1, ""},
      {"missing target root",
       [](World& w) {
         w.pkg("a", onThisOs("~/t"));
         w.file("a", "f", "x");
       },
       "", "drelk: a: lstat {H}/t: no such file or directory\n", 1, "", "", 0,
       "d t\nl t/f -> {R}/a/files/f\n"},
      {"stale link",
       [](World& w) {
         w.pkg("a", onThisOs("~/t"));
         w.file("a", "f", "x");
         w.link("t/f", "{R}/a/files/f");
         w.link("t/gone", "{R}/a/files/gone");
       },
       "a: stale links (1)\n  {H}/t/gone\n", "", 0,
       "Stale links found: 1\nstale: {H}/t/gone\n" + kShortPrompt, "drelk: EOF\n", 1, ""},
      {"no target for this platform",
       [](World& w) {
         w.pkg("a", "return { target = { {OTHEROS} = '~/t', default = false } }");
         w.file("a", "f", "x");
       },
       "", "drelk: a: missing target for {OS} and default\n", 1, "",
       "drelk: a: missing target for {OS} and default\n", 1, ""},
      {"script returns no table", [](World& w) { w.pkg("a", "return 5"); }, "",
       "drelk: a: config.lua must return a table\n", 1, "",
       "drelk: a: config.lua must return a table\n", 1, ""},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    makeDirs(w.repo + "/a");
    c.setup(w);
    const std::string before = tree(w.home);
    EXPECT_TRUE(w.ran(w.run({"status"}), c.statusOut, c.statusErr, c.statusCode)) << "status";
    EXPECT_EQ(tree(w.home), before) << "status";
    EXPECT_TRUE(w.ran(w.run({"apply"}), c.applyOut, c.applyErr, c.applyCode)) << "apply";
    EXPECT_EQ(tree(w.home), before + w.sub(c.applyAdds)) << "apply";
  }
}

}  // namespace
// A package entry that is a dangling link (to what another program installs
// later) is linked like any other, and its link is the package's own: no
// run calls it stale, prunes it or asks about it, so runs stop undoing one
// another. A link whose repository entry is gone stays stale.
TEST_F(MainApply, ALinkToADanglingRepositoryEntryIsLinkedNotStale) {
  pkg("a", onThisOs("~/t"));
  makeLink(tmp / "installed-later", files("a") + "/hook");
  link("t/gone", "{R}/a/files/gone");
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/t/gone\n", "", 0));
  EXPECT_EQ(tree(home + "/t"), sub("l hook -> {R}/a/files/hook\n"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ran(run({"apply"}), "", "", 0));  // no question: input is empty
    EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
    EXPECT_TRUE(ran(run({"apply", "--dry-run"}), "", "", 0));
    EXPECT_TRUE(ran(run({"status"}), "a: ok\n", "", 0));
  }
  EXPECT_TRUE(ran(run({"check"}),
                  "a: ok\n  note: {H}/t/hook is linked; its repository entry dangles\n", "", 0));
  EXPECT_TRUE(ran(run({"check", "--porcelain"}), "", "", 0));
  EXPECT_EQ(tree(home + "/t"), sub("l hook -> {R}/a/files/hook\n"));
}

// The links into the repository that no package of this machine makes now
// (a package switched off, a file now ignored, a target root moved) are
// removed by --prune-orphans, the links only, package by package; its dry
// run lists them. Stale
// links, links of the user's and the repository stay as they are.
TEST_F(MainApply, PruneOrphansRemovesTheLinksNoPackageMakesNow) {
  pkg("off", "return { target = { " + std::string(osKey) + " = false } }");
  file("off", "x", "X");
  pkg("p", onThisOs("~/t", "ignore = { 'ignored' }"));
  file("p", "ignored", "I");
  file("p", "kept", "K");
  pkg("q", onThisOs("~/new"));
  file("q", "y", "Y");
  link("t/x", "{R}/off/files/x");
  link("t/ignored", "{R}/p/files/ignored");
  link("t/y", "{R}/q/files/y");        // q's root was ~/t
  link("t/gone", "{R}/p/files/gone");  // stale, for --prune
  link("t/mine", "{H}/elsewhere");
  const std::string repoBefore = tree(repo);
  EXPECT_TRUE(ran(run({"apply", "--dry-run"}),
                  "dry-run: link {H}/t/kept\ndry-run: mkdir {H}/new\ndry-run: link {H}/new/y\n"
                  "dry-run: stale {H}/t/gone\n",
                  "", 0));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply", "--dry-run", "--prune-orphans"}),
                  "dry-run: link {H}/t/kept\ndry-run: mkdir {H}/new\ndry-run: link {H}/new/y\n"
                  "dry-run: prune orphan {H}/t/x\ndry-run: prune orphan {H}/t/ignored\n"
                  "dry-run: prune orphan {H}/t/y\ndry-run: stale {H}/t/gone\n",
                  "", 0));
  EXPECT_EQ(tree(home), before);
  EXPECT_TRUE(ran(run({"apply", "--prune-orphans"}, "i\n"),
                  "removed orphan {H}/t/x\nremoved orphan {H}/t/ignored\nremoved orphan {H}/t/y\n"
                  "Stale links found: 1\nstale: {H}/t/gone\n" +
                      kShortPrompt,
                  "", 0));
  EXPECT_EQ(tree(home + "/t"), sub("l gone -> {R}/p/files/gone\nl kept -> {R}/p/files/kept\n"
                                   "l mine -> {H}/elsewhere\n"));
  EXPECT_EQ(tree(repo), repoBefore);
  EXPECT_TRUE(ran(run({"apply", "--prune-orphans", "--prune"}), "removed {H}/t/gone\n", "", 0));
  EXPECT_TRUE(ran(run({"check"}), "off: off on {OS}\np: ok\nq: ok\n", "", 0));
}

// A link to a directory outside the repository at a directory's place (a
// ~/.config synced elsewhere) is the way to the places below it: they are
// linked, checked and unlinked through it, check notes it once, and
// --backup never moves it aside. A link there to a file, to nothing or into
// the repository stays a conflict that names it and where it leads.
TEST_F(MainApply, ALinkToADirectoryOnTheWayIsAWay) {
  pkg("p", onThisOs("~"));
  file("p", ".config/app/conf", "C");
  file("p", ".config/top", "T");
  makeDirs(tmp / "sync/config");
  writeFile(tmp / "sync/config/theirs", "mine");
  link(".config", "{T}/sync/config");
  const std::string plan =
      "dry-run: mkdir {H}/.config/app\ndry-run: link {H}/.config/app/conf\n"
      "dry-run: link {H}/.config/top\n";
  EXPECT_TRUE(ran(run({"apply", "--dry-run"}), plan, "", 0));
  EXPECT_TRUE(ran(run({"apply", "--dry-run", "--backup"}), plan, "", 0));
  EXPECT_TRUE(ran(run({"check"}),
                  "p: 2 missing\n  missing {H}/.config/app/conf\n  missing {H}/.config/top\n"
                  "  note: {H}/.config is a link to {T}/sync/config\n"
                  "summary: 2 missing: drelk apply\n",
                  "", 1));
  EXPECT_TRUE(ran(run({"apply", "--backup"}), "", "", 0));
  const std::string linked =
      sub("d app\nl app/conf -> {R}/p/files/.config/app/conf\n"
          "f theirs 0644 mine\nl top -> {R}/p/files/.config/top\n");
  EXPECT_EQ(tree(tmp / "sync/config"), linked);
  EXPECT_EQ(readLink(home + "/.config"), tmp / "sync/config");
  EXPECT_TRUE(
      ran(run({"check"}), "p: ok\n  note: {H}/.config is a link to {T}/sync/config\n", "", 0));
  EXPECT_TRUE(ran(run({"apply", "--backup"}), "", "", 0));
  EXPECT_EQ(tree(tmp / "sync/config"), linked);
  EXPECT_TRUE(ran(run({"unlink", "p", "--keep"}),
                  "restored {H}/.config/app/conf\nrestored {H}/.config/top\n", "", 0));
  EXPECT_EQ(tree(tmp / "sync/config"),
            "d app\nf app/conf 0644 C\nf theirs 0644 mine\nf top 0644 T\n");

  const struct {
    const char* what;
    std::string text;
  } conflicts[] = {
      {"a file", "{T}/sync/config/theirs"},
      {"nothing", "{T}/gone"},
      {"the repository", "{R}/p/files"},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.what);
    removeAll(home + "/.config");
    link(".config", c.text);
    const std::string err = "p: {H}/.config is a link to " + c.text + ", not a directory\n";
    EXPECT_TRUE(ran(run({"apply"}), "", "drelk: " + err, 1));
    EXPECT_TRUE(ran(run({"apply", "--dry-run"}), "dry-run: " + err, "", 1));
    EXPECT_EQ(readLink(home + "/.config"), sub(c.text));
  }
}

// A way that leads to a directory in the home (a synced folder there, as
// iCloud Drive's is) reaches the places the walk of the home meets again
// below that directory: the links made through it are no orphans.
TEST_F(MainApply, PlacesThroughAWayIntoTheHomeAreNoOrphans) {
  pkg("p", onThisOs("~"));
  file("p", ".config/top", "T");
  makeDirs(home + "/Sync/config");
  link(".config", "Sync/config");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  const std::string check = "p: ok\n  note: {H}/.config is a link to Sync/config\n";
  EXPECT_TRUE(ran(run({"check"}), check, "", 0));
  EXPECT_TRUE(ran(run({"apply", "--dry-run", "--prune-orphans"}), "", "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune-orphans"}), "", "", 0));
  EXPECT_EQ(readLink(home + "/Sync/config/top"), files("p") + "/.config/top");
  EXPECT_TRUE(ran(run({"check"}), check, "", 0));
}

}  // namespace drelk::testing

namespace drelk::testing {
namespace {

// Package a (file x, and a stale link ~/ta/g), b whose script fails, c
// whose place ~/tc/y is in the way and which has a stale link ~/tc/gone,
// o switched off here, and a directory with no script.
void scopedWorld(World& w) {
  w.pkg("a", onThisOs("~/ta"));
  w.file("a", "x", "X");
  w.link("ta/g", "{R}/a/files/g");
  w.pkg("b", "error('boom')");
  w.pkg("c", onThisOs("~/tc"));
  w.file("c", "y", "Y");
  writeFile(w.home + "/tc/y", "mine");
  w.link("tc/gone", "{R}/c/files/gone");
  w.pkg("o", "return { target = { {OS} = false } }");
  makeDirs(w.repo + "/images");
}

// The packages named are the only ones loaded, linked, searched for stale
// links and asked about.
TEST_F(MainApply, ApplyAndCheckWorkOnTheNamedPackagesOnly) {
  scopedWorld(*this);
  const std::string before = tree(root());
  EXPECT_TRUE(ran(run({"check", "a", "--porcelain"}),
                  "missing\ta\t{H}/ta/x\nstale\ta\t{H}/ta/g\t{R}/a/files/g\n", "", 1));
  EXPECT_TRUE(ran(run({"apply", "--dry-run", "./ta/x"}),
                  "dry-run: link {H}/ta/x\ndry-run: stale {H}/ta/g\n", "", 0));
  EXPECT_EQ(tree(root()), before);
  EXPECT_TRUE(ran(run({"apply", "a"}, "p\n"),
                  "Stale links found: 1\nstale: {H}/ta/g\n" + kShortPrompt + "removed {H}/ta/g\n",
                  "", 0));
  EXPECT_EQ(tree(home + "/ta"), sub("l x -> {R}/a/files/x\n"));
  EXPECT_EQ(tree(home + "/tc"), sub("l gone -> {R}/c/files/gone\nf y 0644 mine\n"));
  EXPECT_TRUE(ran(run({"check", "a"}), "a: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"apply", "a", "a", "{R}/a/files/x"}), "", "", 0));
}

// A name that is no package, a path that leads to none, a package switched
// off here, or a directory without a script stops the command before it
// changes or prints anything.
TEST_F(MainApply, ApplyAndCheckRefuseWhatNamesNoPackageTheyCanWorkOn) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a", "nope"}, "no package \"nope\""},
      {{"~/nowhere"}, "no package \"~/nowhere\""},
      {{"{R}/nope/files/x"}, "no package \"{R}/nope/files/x\""},
      {{"o"}, "o: target disabled for this platform"},
      {{"images"}, "images: not a package (no config.lua)"},
      {{"b"}, "b: " + luaScriptName(repo + "/b/config.lua") + ":1: boom"},
  };
  scopedWorld(*this);
  const std::string before = tree(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    for (const char* word : {"apply", "check"}) {
      std::vector<std::string> args{word};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const bool reported = std::string(word) == "check" && c.args.front() == "b";
      if (reported) continue;  // check tells a script error in its report
      EXPECT_TRUE(
          ran(run(args), "", "drelk: " + c.err + "\n", std::string(word) == "apply" ? 1 : 2));
    }
    EXPECT_EQ(tree(root()), before);
  }
  // status keeps ignoring the words after it.
  const RunResult status = run({"status"});
  EXPECT_TRUE(ran(run({"status", "nope", "a"}), status.out, status.err, status.status));
}

}  // namespace
}  // namespace drelk::testing
