// unlink and remove: one operation under two words.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

// Package a linked into ~/t: d/y, d/z, run.sh (executable) and x; t/x points
// at another file of the package; n has no link and p's place holds a plain
// file. Package b's link o sits in the same target root. run.sh is ignored,
// which restoring does not look at.
void linkedPackage(const World& w) {
  w.pkg("a", onThisOs("~/t", "ignore = { 'run.sh' }"));  // restoring ignores the patterns
  plant(w.files("a"),
        "f d/y 0644 Y\nf d/z 0644 Z\nf n 0644 N\nf p 0644 P\nf run.sh 0755 #!\nf x 0644 X\n");
  w.pkg("b", onThisOs("~/u"));
  plant(w.files("b"), "f o 0644 O\n");
  plant(w.home, w.sub("l t/d/y -> {R}/a/files/d/y\n"
                      "l t/d/z -> {R}/a/files/d/z\n"
                      "l t/other -> {R}/b/files/o\n"
                      "f t/p 0644 mine\n"
                      "l t/run.sh -> {R}/a/files/run.sh\n"
                      "l t/x -> {R}/a/files/d/y\n"));
}

class MainUnlink : public Cli, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string word() const { return GetParam(); }

  // Runs the command on package name with its standard output full: the
  // package is set aside, and its deletion fails as the report cannot be
  // written.
  void cutShortOnceSetAside(const std::string& name) const {
    const std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", drelkBinary(),
                                        word(), name};
    EXPECT_TRUE(Ran(runProgram("/bin/sh", args, env, cwd, ""), "",
                    "drelk: write stdout: no space left on device\n", 1));
  }
};

INSTANTIATE_TEST_SUITE_P(Words, MainUnlink, ::testing::Values("unlink", "remove"));

// In a repository that cannot be written to, nothing could be deleted after
// the copies are made: every place would be left a copy that apply then
// calls a conflict. The run, and its dry run, refuse first, saying why, and
// nothing changes.
TEST_P(MainUnlink, RefusesBeforeRestoringWhereTheDeletionCannotHappen) {
  linkedPackage(*this);
  ScopedMount readOnly(repo, repo, true);
  if (!readOnly.error().empty()) GTEST_SKIP() << "no mount here: " << readOnly.error();
  const std::string before = tree(tmp.path());
  const struct {
    const char* spec;
    std::string err;
  } cases[] = {
      {"a", "drelk: cannot remove package a: access {R}: read-only file system\n"},
      {"a:d", "drelk: cannot remove a:d: access {R}/a/files: read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    for (const bool dryRun : {true, false}) {
      const std::vector<std::string> args =
          dryRun ? std::vector<std::string>{word(), c.spec, "--dry-run"}
                 : std::vector<std::string>{word(), c.spec};
      EXPECT_TRUE(ran(run(args), "", c.err, 1));
      EXPECT_EQ(tree(tmp.path()), before);
    }
  }
}

// The files that no copy keeps are named as they go: n was never linked,
// and p's place holds the user's own file.
TEST_P(MainUnlink, WholePackageIsRestoredThenDeleted) {
  linkedPackage(*this);
  EXPECT_TRUE(ran(run({word(), "a"}),
                  "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/run.sh\nrestored "
                  "{H}/t/x\ndeleted {R}/a/files/n\ndeleted {R}/a/files/p\nremoved package a\n",
                  "", 0));
  EXPECT_EQ(tree(home),
            sub("d .dotfiles\nd .dotfiles/b\nf .dotfiles/b/config.lua 0644 " + onThisOs("~/u") +
                "\nd .dotfiles/b/files\nf .dotfiles/b/files/o 0644 O\n"
                "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nl t/other -> {R}/b/files/o\n"
                "f t/p 0644 mine\nf t/run.sh 0755 #!\nf t/x 0644 X\n"));
}

// A target directory that is a link into the files directory shows the
// repository files themselves; deleting them would lose them.
TEST_P(MainUnlink, RefusesWhenAPlaceIsTheRepositoryFileItself) {
  pkg("a", onThisOs("~"));
  file("a", ".config/nvim/init.lua", "set number");
  link(".config", files("a") + "/.config");
  const std::string before = tree(tmp.path());
  for (const bool dry : {true, false}) {
    std::vector<std::string> args{word(), "a"};
    if (dry) args.push_back("--dry-run");
    EXPECT_TRUE(ran(run(args), "",
                    "drelk: cannot restore {H}/.config/nvim/init.lua: it is the repository file "
                    "{R}/a/files/.config/nvim/init.lua\n",
                    1));
    EXPECT_EQ(tree(tmp.path()), before);
  }
}

// A relative path through a link inside the files directory would restore
// and delete what the link points at, outside the repository.
TEST_P(MainUnlink, RefusesAPathThroughALinkInTheFilesDirectory) {
  pkg("p", onThisOs("~/t"));
  writeFile(tmp.path() + "/outside/sub/keep", "keep");
  makeLink(tmp.path() + "/outside", files("p") + "/ext");
  const std::string before = tree(tmp.path());
  EXPECT_TRUE(ran(run({word(), "{R}/p/files/ext/sub"}), "",
                  "drelk: invalid relative path \"ext/sub\"\n", 1));
  EXPECT_EQ(tree(tmp.path()), before);
}

// With the repository or the home reached through a link, the links apply
// made spell the files directory otherwise than unlink does. A link whose
// destination is the repository entry itself counts all the same; one that
// merely leads to the same file as a repository link does not. A link to
// another link to the repository entry counts too: unlink would otherwise
// delete what the place leads to.
TEST_P(MainUnlink, ALinkToTheRepositoryFileCountsHoweverItIsSpelled) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> applyEnv, unlinkEnv;
    std::string place;  // the target root as unlink spells it
  } cases[] = {
      {"repository through a link",
       {{"HOME", "{H}"}},
       {{"HOME", "{H}"}, {"DRELK_REPO", "{H}/src/dotfiles"}},
       "{H}/t"},
      {"repository spelled by the link",
       {{"HOME", "{H}"}, {"DRELK_REPO", "{H}/src/dotfiles"}},
       {{"HOME", "{H}"}},
       "{H}/t"},
      {"home through a link", {{"HOME", "{H}"}}, {{"HOME", "{T}/homelink"}}, "{T}/homelink/t"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    makeDirs(w.home + "/src/dotfiles");
    makeLink("src/dotfiles", w.repo);
    makeLink(w.home, w.tmp / "homelink");
    w.pkg("p", onThisOs("~/t"));
    w.file("p", "x", "X");
    writeFile(w.tmp / "outside/f", "F");
    writeFile(w.tmp / "outside/o", "O");
    makeLink(w.tmp / "outside/f", w.files("p") + "/l");
    makeLink(w.tmp / "outside/f", w.files("p") + "/m");
    w.file("p", "o", "repository o");
    w.file("p", "c", "C");
    for (const auto& [k, v] : c.applyEnv) w.env[k] = w.sub(v);
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    // By hand: m's place leads to the file m leads to, o's to another file.
    ASSERT_EQ(unlink((w.home + "/t/m").c_str()), 0);
    makeLink(w.tmp / "outside/f", w.home + "/t/m");
    ASSERT_EQ(unlink((w.home + "/t/o").c_str()), 0);
    makeLink(w.tmp / "outside/o", w.home + "/t/o");
    makeLink(w.files("p") + "/c", w.tmp / "outside/c");
    ASSERT_EQ(unlink((w.home + "/t/c").c_str()), 0);
    makeLink(w.tmp / "outside/c", w.home + "/t/c");

    w.env.clear();
    for (const auto& [k, v] : c.unlinkEnv) w.env[k] = w.sub(v);
    const std::string files =
        (c.unlinkEnv.count("DRELK_REPO") ? c.unlinkEnv.at("DRELK_REPO")
                                         : c.unlinkEnv.at("HOME") + "/.dotfiles") +
        "/p/files";
    EXPECT_TRUE(
        w.ran(w.run({word(), "p"}),
              w.sub("restored " + c.place + "/c\nrestored " + c.place + "/l\nrestored " + c.place +
                    "/x\ndeleted " + files + "/m\ndeleted " + files + "/o\nremoved package p\n"),
              "", 0));
    EXPECT_EQ(
        tree(w.home + "/t"),
        w.sub("f c 0644 C\nf l 0644 F\nl m -> {T}/outside/f\nl o -> {T}/outside/o\nf x 0644 X\n"));
    EXPECT_EQ(tree(w.home + "/src"), "d dotfiles\n");
  }
}

// "restored %s" reports a copy that stands at the place: a copy that
// cannot be made reports nothing, and the link stays.
TEST_P(MainUnlink, AFailedCopyIsNotReportedAsRestored) {
  pkg("p", onThisOs("~/t"));
  file("p", "a", "A");
  makeLink(tmp / "gone", files("p") + "/b");
  link("t/a", "{R}/p/files/a");
  link("t/b", "{R}/p/files/b");
  EXPECT_TRUE(ran(run({word(), "p"}), "restored {H}/t/a\n",
                  "drelk: open {R}/p/files/b: no such file or directory\n", 1));
  EXPECT_EQ(tree(home + "/t"), sub("f a 0644 A\nl b -> {R}/p/files/b\n"));
}

// The copy is made under a short name of its own beside the link.
TEST_P(MainUnlink, RestoresAFileWithALongName) {
  const std::string name(250, 'n');
  pkg("p", onThisOs("~/t"));
  file("p", name, "long");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_TRUE(ran(run({word(), "p"}), "restored {H}/t/" + name + "\nremoved package p\n", "", 0));
  EXPECT_EQ(tree(home + "/t"), "f " + name + " 0644 long\n");
}

// A dry run says all that the real run does: what it restores, what it
// deletes with no copy kept, and what it removes.
TEST_P(MainUnlink, DryRunOnlyReports) {
  const std::string restores =
      "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\n"
      "dry-run: restore {H}/t/run.sh\ndry-run: restore {H}/t/x\n";
  const std::string deletes = "dry-run: delete {R}/a/files/n\ndry-run: delete {R}/a/files/p\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"a", "--dry-run"}, restores + deletes + "dry-run: remove package a\n"},
      {{"--dry-run", "a"}, restores + deletes + "dry-run: remove package a\n"},
      {{"--dry-run", "a", "--dry-run"}, restores + deletes + "dry-run: remove package a\n"},
      {{"~/t", "--dry-run"}, restores + deletes + "dry-run: remove a:.\n"},
      {{"--dry-run", "a:d"},
       "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\ndry-run: remove a:d\n"},
      {{"--dry-run", "a:n"}, "dry-run: delete {R}/a/files/n\ndry-run: remove a:n\n"},
      {{"--dry-run", "--keep", "a"}, restores},
      {{"a", "--keep", "--dry-run"}, restores},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    linkedPackage(w);
    const std::string before = tree(w.home);
    std::vector<std::string> args{word()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(w.ran(w.run(args), c.out, "", 0));
    EXPECT_EQ(tree(w.home), before);
  }
}

// What goes with no copy kept is named in the order it goes, by the dry run
// and the real run alike: the files in walk order, then the directories,
// the deepest first.
TEST_P(MainUnlink, NamesWhatItDeletesInTheOrderItGoes) {
  pkg("a", onThisOs("~/t"));
  plant(files("a"), "f c/e/f 0644 F\nf c/g 0644 G\nf h 0644 H\n");
  link("t/h", "{R}/a/files/h");
  const std::string deletes =
      "delete {R}/a/files/c/e/f\ndelete {R}/a/files/c/g\n"
      "delete {R}/a/files/c/e\ndelete {R}/a/files/c\n";
  EXPECT_TRUE(ran(run({word(), "a", "--dry-run"}),
                  "dry-run: restore {H}/t/h\n" +
                      replaceAll(deletes, "delete ", "dry-run: delete ") +
                      "dry-run: remove package a\n",
                  "", 0));
  EXPECT_TRUE(
      ran(run({word(), "a"}),
          "restored {H}/t/h\n" + replaceAll(deletes, "delete ", "deleted ") + "removed package a\n",
          "", 0));
}

// Links among the files that lead to another of them (b to a, c to b)
// are restored as copies of what they lead to, and the deletion of the
// package, whatever goes first, takes them too: the dry run's last line
// holds.
TEST_P(MainUnlink, ALinkAmongTheFilesToASiblingGoesWithThePackage) {
  pkg("p", onThisOs("~/t"));
  file("p", "a", "A");
  makeLink("a", files("p") + "/b");
  makeLink("b", files("p") + "/c");
  for (const std::string name : {"a", "b", "c"}) link("t/" + name, "{R}/p/files/" + name);
  EXPECT_TRUE(ran(run({word(), "p", "--dry-run"}),
                  "dry-run: restore {H}/t/a\ndry-run: restore {H}/t/b\ndry-run: restore {H}/t/c\n"
                  "dry-run: remove package p\n",
                  "", 0));
  EXPECT_TRUE(ran(run({word(), "p"}),
                  "restored {H}/t/a\nrestored {H}/t/b\nrestored {H}/t/c\nremoved package p\n", "",
                  0));
  EXPECT_EQ(tree(home + "/t"), "f a 0644 A\nf b 0644 A\nf c 0644 A\n");
  EXPECT_EQ(tree(repo), "");
}

// A package set aside to be deleted whose deletion then fails (here, its
// report cannot be written) stays noted: the next run deletes what is left
// of it, which would otherwise lie hidden in the repository for good.
TEST_P(MainUnlink, ADeletionCutShortOnceSetAsideIsFinishedByTheNextRun) {
  pkg("a", onThisOs("~/t"));
  file("a", "n", "N");
  cutShortOnceSetAside("a");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(repo), "");
}

// A package directory or files directory that is a link goes as a link:
// the files where it leads stay there, and neither run names them deleted.
TEST_P(MainUnlink, NamesNoFileBehindALinkItRemoves) {
  for (const std::string linked : {"", "/files"}) {
    World w;
    SCOPED_TRACE("linked: a" + linked);
    const std::string kept = w.root() + "/kept";
    plant(kept, "f config.lua 0644 " + onThisOs("~/t") + "\nf files/n 0644 N\n");
    if (linked.empty()) {
      makeDirs(w.repo);
    } else {
      writeFile(w.repo + "/a/config.lua", onThisOs("~/t"));
    }
    makeLink(kept + linked, w.repo + "/a" + linked);
    const std::string before = tree(kept);
    EXPECT_TRUE(w.ran(w.run({word(), "a", "--dry-run"}), "dry-run: remove package a\n", "", 0));
    EXPECT_TRUE(w.ran(w.run({word(), "a"}), "removed package a\n", "", 0));
    EXPECT_EQ(tree(kept), before);
    EXPECT_EQ(tree(w.repo), "");
  }
}

// A dry run finishes nothing of a killed run's work: the package set aside
// and its note stay, and the next real run deletes it.
TEST_P(MainUnlink, ADryRunLeavesTheWorkOfAKilledRunAlone) {
  pkg("a", onThisOs("~/t"));
  file("a", "n", "N");
  pkg("b", onThisOs("~/u"));
  file("b", "m", "M");
  cutShortOnceSetAside("a");
  const std::string before = tree(root());
  EXPECT_TRUE(
      ran(run({"apply", "--dry-run"}), "dry-run: mkdir {H}/u\ndry-run: link {H}/u/m\n", "", 0));
  EXPECT_TRUE(ran(run({word(), "--dry-run", "b"}),
                  "dry-run: delete {R}/b/files/m\ndry-run: remove package b\n", "", 0));
  EXPECT_EQ(tree(root()), before);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(repo).find(".drelk-"), std::string::npos) << tree(repo);
  EXPECT_FALSE(exists(home + "/.local"));
}

// With every package targeting the home directory, as after a move from
// Stow, the first package whose root holds a path is seldom its package: a
// path that is a link into a package's files names that package.
TEST_P(MainUnlink, APathThatIsALinkIntoAPackageNamesThatPackage) {
  pkg("bash", onThisOs("~"));
  file("bash", ".bashrc", "B");
  pkg("neovim", onThisOs("~"));
  file("neovim", ".config/nvim/init.lua", "N");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_TRUE(ran(run({word(), "~/.config/nvim/init.lua"}),
                  "restored {H}/.config/nvim/init.lua\nremoved neovim:.config/nvim/init.lua\n", "", 0));
  // A path that is no such link goes to the first package whose root holds it.
  writeFile(home + "/.plain", "P");
  EXPECT_TRUE(ran(run({word(), "~/.plain"}), "",
                  "drelk: lstat {R}/bash/files/.plain: no such file or directory\n", 1));
}

TEST_P(MainUnlink, SpecsNamingAPartOfThePackage) {
  // Package a with d/y, d/z and x, all linked into ~/t.
  const std::string cfg = "f .dotfiles/a/config.lua 0644 " + onThisOs("~/t") + "\n";
  struct Outcome {
    std::vector<std::string> specs;
    std::string out, tree;
  } outcomes[] = {
      {{"a:x", "~/t/x", "{H}/t/x", "{R}/a/files/x", "{R}/a/x"},
       "restored {H}/t/x\nremoved a:x\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nd .dotfiles/a/files/d\nf .dotfiles/a/files/d/y 0644 Y\nf "
           ".dotfiles/a/files/d/z 0644 Z\n"
           "d t\nd t/d\nl t/d/y -> {R}/a/files/d/y\nl t/d/z -> {R}/a/files/d/z\nf t/x 0644 X\n"},
      {{"a:d", "~/t/d"},
       "restored {H}/t/d/y\nrestored {H}/t/d/z\nremoved a:d\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nf .dotfiles/a/files/x 0644 X\n"
           "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nl t/x -> {R}/a/files/x\n"},
      {{"~/t/d/y", "{R}/a/files/d/y"},
       "restored {H}/t/d/y\nremoved a:d/y\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nd .dotfiles/a/files/d\nf .dotfiles/a/files/d/z 0644 Z\nf "
           ".dotfiles/a/files/x 0644 X\n"
           "d t\nd t/d\nf t/d/y 0644 Y\nl t/d/z -> {R}/a/files/d/z\nl t/x -> {R}/a/files/x\n"},
      {{"~/t", "~", "a:."},
       "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/x\nremoved a:.\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nf t/x 0644 X\n"},
      {{"a", "a:", "{R}/a", "{R}/a/files/"},
       "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/x\nremoved package a\n",
       "d .dotfiles\nd t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nf t/x 0644 X\n"},
  };
  for (const auto& o : outcomes) {
    for (const auto& spec : o.specs) {
      World w;
      SCOPED_TRACE(spec);
      // "~" names the home directory, which is no package's root but a's here.
      w.pkg("a", onThisOs(spec == "~" ? "~" : "~/t"));
      w.file("a", "d/y", "Y");
      w.file("a", "d/z", "Z");
      w.file("a", "x", "X");
      const std::string root = spec == "~" ? "" : "t/";
      w.link(root + "d/y", "{R}/a/files/d/y");
      w.link(root + "d/z", "{R}/a/files/d/z");
      w.link(root + "x", "{R}/a/files/x");
      std::string wantOut = o.out, wantTree = o.tree;
      if (spec == "~") {
        wantOut = replaceAll(wantOut, "{H}/t/", "{H}/");
        wantTree = "d .dotfiles\nd .dotfiles/a\nf .dotfiles/a/config.lua 0644 " + onThisOs("~") +
                   "\nd d\nf d/y 0644 Y\nf d/z 0644 Z\nf x 0644 X\n";
      }
      EXPECT_TRUE(w.ran(w.run({word(), spec}), wantOut, "", 0));
      EXPECT_EQ(tree(w.home), w.sub(wantTree));
    }
  }
}

TEST_P(MainUnlink, FailuresChangeNothing) {
  struct Case {
    std::string spec, err;
  } cases[] = {
      {"a:..", "drelk: invalid relative path \"..\"\n"},
      {"a:nope", "drelk: lstat {R}/a/files/nope: no such file or directory\n"},
      {":x", "drelk: invalid package\n"},
      {"{H}/elsewhere/x", "drelk: could not resolve {H}/elsewhere/x to a package\n"},
      {"off", "drelk: target disabled for this platform\n"},
      {"off:f", "drelk: target disabled for this platform\n"},
      {"{H}/o/f", "drelk: could not resolve {H}/o/f to a package\n"},
      {"ghost", "drelk: cannot open {R}/ghost/config.lua: No such file or directory\n"},
      {"nofiles", "drelk: stat {R}/nofiles/files: no such file or directory\n"},
      {"mac", "drelk: missing target for {OS} and default\n"},
      // The repository and its hidden entries are never packages, even when
      // they look like one.
      {"{R}", "drelk: invalid package name \".\": names beginning with \".\" are not packages\n"},
      {"{R}/", "drelk: invalid package name \".\": names beginning with \".\" are not packages\n"},
      {"{R}/.git/files/f",
       "drelk: invalid package name \".git\": names beginning with \".\" are not packages\n"},
      {"{R}/.git",
       "drelk: invalid package name \".git\": names beginning with \".\" are not packages\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.spec);
    linkedPackage(w);
    w.pkg("off", "return { target = { {OS} = false, default = '~/o' } }");
    w.file("off", "f", "F");
    w.link("o/f", "{R}/off/files/f");
    writeFile(w.repo + "/nofiles/config.lua", onThisOs("~/t"));
    w.pkg("mac", "return { target = { {OTHEROS} = '~/t' } }");
    writeFile(w.repo + "/config.lua", onThisOs("~/t"));
    writeFile(w.repo + "/files/x", "X");
    w.pkg(".git", onThisOs("~/t"));
    w.file(".git", "f", "F");
    const std::string before = tree(w.tmp.path());
    EXPECT_TRUE(w.ran(w.run({word(), c.spec}), "", c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

TEST_P(MainUnlink, ArgumentsAreParsedInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "missing package"},
      {{""}, "missing package"},
      {{"", ""}, "missing package"},
      {{"--dry-run"}, "missing package"},
      {{"--dry-run", "", "--dry-run"}, "missing package"},
      {{"-x"}, "unknown flag \"-x\""},
      {{"-"}, "unknown flag \"-\""},
      {{"--prune", "a"}, "unknown flag \"--prune\""},
      {{"a", "-n"}, "unknown flag \"-n\""},
      {{"-x", "a", "b"}, "unknown flag \"-x\""},
      {{"a", "b"}, "too many arguments"},
      {{"a", ""}, "too many arguments"},
      {{"a", "b", "-x"}, "too many arguments"},
      {{"a", "--dry-run", "b"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(std::to_string(c.args.size()) +
                 " argument(s): " + (c.args.empty() ? "" : c.args[0]));
    std::vector<std::string> args{word()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(w.ran(w.run(args), "", "drelk: " + c.err + "\n", 1));
    EXPECT_EQ(tree(w.home), "");
  }
}

TEST_P(MainUnlink, EmptyArgumentBeforeTheSpecIsPassedOver) {
  linkedPackage(*this);
  EXPECT_TRUE(
      ran(run({word(), "", "a:run.sh"}), "restored {H}/t/run.sh\nremoved a:run.sh\n", "", 0));
  EXPECT_EQ(modeOf(home + "/t/run.sh"), 0755u);
  EXPECT_EQ(readFile(home + "/t/run.sh"), "#!");
  EXPECT_FALSE(exists(files("a") + "/run.sh"));
}

}  // namespace
}  // namespace drelk::testing
