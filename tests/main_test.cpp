// Command-line tests: each case runs the built binary (DRELK_BIN) in a fresh
// world of its own (HOME, repository, working directory) and checks standard
// output, standard error, the exit status and the resulting file tree exactly.
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

const std::string kUsage =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [--prune]\n"
    "  drelk add <path>\n"
    "  drelk unlink <package> [--dry-run]\n"
    "  drelk remove <package> [--dry-run]\n"
    "  drelk status\n";

const std::string kShortPrompt = "action [p=prune, i=ignore]: ";
const std::string kLongPrompt = "action [p=prune, u=unlink, i=ignore]: ";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The first script that add writes for a new package; root is the text that
// stands between the double quotes.
std::string freshConfig(const std::string& root) {
  return "---@class DrelkConfig\n"
         "---@field target table<string, string|boolean>\n"
         "---@field ignore? string[]\n"
         "\n"
         "---@type DrelkConfig\n"
         "local config = {\n"
         "\ttarget = {\n"
         "\t\t" + std::string(osKey) + " = \"" + root + "\",\n"
         "\t\tdefault = \"" + root + "\",\n"
         "\t},\n"
         "\tignore = {\n"
         "\t\t-- \"**/.DS_Store\",\n"
         "\t\t-- \"**/*.tmp\",\n"
         "\t\t-- \"cache/**\",\n"
         "\t},\n"
         "}\n"
         "\n"
         "return config\n";
}

// The line tree() shows for a freshly written script at rel.
std::string freshConfigLine(const std::string& rel, const std::string& root) {
  return "f " + rel + " 0644 " + replaceAll(freshConfig(root), "\n", "\\n") + "\n";
}

// A script linking into root on this platform, with more table fields if given.
std::string onThisOs(const std::string& root, const std::string& more = "") {
  return "return { target = { " + std::string(osKey) + " = '" + root + "' }" + (more.empty() ? "" : ", " + more) + " }";
}

// One throwaway world: <tmp>/home is HOME, the repository defaults to
// <tmp>/home/.dotfiles (DRELK_REPO unset), and the program runs in HOME.
// Expected texts may use {T} (the temporary directory), {H} (home), {R}
// (repository) and {W} (<tmp>/work); sub() fills them in.
struct World {
  TempDir tmp;
  std::string home = tmp.path() + "/home";
  std::string repo = home + "/.dotfiles";
  std::string cwd = home;
  std::map<std::string, std::string> env{{"HOME", home}};

  World() {
    umask(022);
    makeDirs(home);
  }

  std::string sub(std::string s) const {
    s = replaceAll(s, "{OS}", osKey);
    s = replaceAll(s, "{OTHEROS}", std::string(osKey) == "macos" ? "linux" : "macos");
    s = replaceAll(s, "{T}", tmp.path());
    s = replaceAll(s, "{W}", tmp.path() + "/work");
    s = replaceAll(s, "{R}", repo);
    return replaceAll(s, "{H}", home);
  }
  std::string files(const std::string& pkgName) const { return repo + "/" + pkgName + "/files"; }

  // A package directory with its script and an (empty) files directory.
  void pkg(const std::string& name, const std::string& lua) const {
    writeFile(repo + "/" + name + "/config.lua", sub(lua));
    makeDirs(files(name));
  }
  void file(const std::string& pkgName, const std::string& rel, const std::string& content,
            mode_t mode = 0644) const {
    writeFile(files(pkgName) + "/" + rel, content, mode);
  }
  // A symbolic link at a path relative to home.
  void link(const std::string& homeRel, const std::string& content) const {
    makeLink(sub(content), home + "/" + homeRel);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> subbed;
    for (const auto& a : args) subbed.push_back(sub(a));
    return runProgram(drelkBinary(), subbed, env, cwd, input);
  }
  ::testing::AssertionResult ran(const RunResult& r, const std::string& out, const std::string& err,
                                 int status) const {
    return Ran(r, sub(out), sub(err), status);
  }
};

class Cli : public ::testing::Test, public World {};

// ---------------------------------------------------------------------------
// Entry point

TEST_F(Cli, EntryPointAnswersHelpVersionAndRefusesUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, kUsage, "", 1},
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"help", "apply"}, kUsage, "", 0},
      {{"--help", "status", "--prune"}, kUsage, "", 0},
      {{"-v"}, "drelk 0.1.0\n", "", 0},
      {{"--version"}, "drelk 0.1.0\n", "", 0},
      {{"-v", "anything"}, "drelk 0.1.0\n", "", 0},
      {{"--version", "apply", "--prune"}, "drelk 0.1.0\n", "", 0},
      {{"a\tb"}, "", "drelk: unknown command \"a\\tb\"\n", 1},
      {{""}, "", "drelk: unknown command \"\"\n", 1},
      {{"x\xc2\xa0y"}, "", "drelk: unknown command \"x\\u00a0y\"\n", 1},
      {{"caf\xc3\xa9"}, "", "drelk: unknown command \"caf\xc3\xa9\"\n", 1},
      {{"a\nb\x01\xff"}, "", "drelk: unknown command \"a\\nb\\x01\\xff\"\n", 1},
      {{"q\"b\\s"}, "", "drelk: unknown command \"q\\\"b\\\\s\"\n", 1},
      {{"\xe2\x80\xa8\x7f"}, "", "drelk: unknown command \"\\u2028\\x7f\"\n", 1},
      {{"\xf3\xa0\x80\x81"}, "", "drelk: unknown command \"\\U000e0001\"\n", 1},
      {{"\xf0\x9f\x98\x80" "e\xcc\x81"}, "", "drelk: unknown command \"\xf0\x9f\x98\x80" "e\xcc\x81\"\n", 1},
      {{"\xed\xa0\x80\xc3"}, "", "drelk: unknown command \"\\xed\\xa0\\x80\\xc3\"\n", 1},
      {{"Apply"}, "", "drelk: unknown command \"Apply\"\n", 1},
      {{"--prune", "apply"}, "", "drelk: unknown command \"--prune\"\n", 1},
      {{"app"}, "", "drelk: unknown command \"app\"\n", 1},
      {{"status "}, "", "drelk: unknown command \"status \"\n", 1},
      {{"-V"}, "", "drelk: unknown command \"-V\"\n", 1},
      // apply refuses its arguments before it looks for the (missing) repository.
      {{"apply", "-v"}, "", "drelk: unknown flag \"-v\"\n", 1},
      {{"apply", "--prune", "x"}, "", "drelk: unknown flag \"x\"\n", 1},
      {{"apply", ""}, "", "drelk: unknown flag \"\"\n", 1},
      {{"apply", "-p"}, "", "drelk: unknown flag \"-p\"\n", 1},
      {{"apply", "--dry-run"}, "", "drelk: unknown flag \"--dry-run\"\n", 1},
      {{"apply", "--prune", "--prune", "-x", "y"}, "", "drelk: unknown flag \"-x\"\n", 1},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(visible(c.args.empty() ? "(no arguments)" : c.args[0]) + " with " +
                 std::to_string(c.args.size()) + " argument(s)");
    EXPECT_TRUE(Ran(w.run(c.args), c.out, c.err, c.status));
    EXPECT_EQ(tree(w.home), "");
  }
}

TEST_F(Cli, StatusIgnoresExtraArguments) {
  pkg("a", onThisOs("~/t"));
  makeDirs(home + "/t");
  EXPECT_TRUE(ran(run({"status"}), "a: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"status", "extra", "--prune", "-v"}), "a: ok\n", "", 0));
}

// ---------------------------------------------------------------------------
// Repository location

TEST_F(Cli, MissingRepositoryIsReportedAtTheComputedPath) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string repo;
  } cases[] = {
      {"default", {{"HOME", "{H}"}}, "{W}", "{H}/.dotfiles"},
      {"empty DRELK_REPO", {{"HOME", "{H}"}, {"DRELK_REPO", ""}}, "{W}", "{H}/.dotfiles"},
      {"HOME with a trailing slash", {{"HOME", "{H}/"}}, "{W}", "{H}/.dotfiles"},
      {"relative name", {{"HOME", "{H}"}, {"DRELK_REPO", "dots"}}, "{W}", "{W}/dots"},
      {"trailing slash", {{"HOME", "{H}"}, {"DRELK_REPO", "dots/"}}, "{W}", "{W}/dots"},
      {"dot elements", {{"HOME", "{H}"}, {"DRELK_REPO", "./x/../dots/."}}, "{W}", "{W}/dots"},
      {"absolute, unclean", {{"HOME", "{H}"}, {"DRELK_REPO", "{T}//r/./s/../"}}, "{W}", "{T}/r"},
      {"home shorthand", {{"HOME", "{H}"}, {"DRELK_REPO", "~/r"}}, "{W}", "{H}/r"},
      {"home itself", {{"HOME", "{T}/nohome"}, {"DRELK_REPO", "~"}}, "{W}", "{T}/nohome"},
      {"no variable expansion", {{"HOME", "{H}"}, {"DRELK_REPO", "$HOME/r"}}, "{W}", "{W}/$HOME/r"},
      {"user shorthand is not home", {{"HOME", "{H}"}, {"DRELK_REPO", "~me/r"}}, "{W}", "{W}/~me/r"},
      {"HOME unset", {}, "{W}", "{W}/~/.dotfiles"},
      {"HOME empty", {{"HOME", ""}}, "{W}", "{W}/~/.dotfiles"},
      {"PWD through a symlink", {{"HOME", "{H}"}, {"DRELK_REPO", "dots"}}, "{T}/via", "{T}/via/dots"},
      {"PWD naming another directory", {{"HOME", "{H}"}, {"DRELK_REPO", "dots"}, {"PWD", "{T}"}}, "{W}",
       "{W}/dots"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"status", "apply"}) {
      World w;
      SCOPED_TRACE(std::string(c.what) + ", " + cmd);
      makeDirs(w.sub("{W}"));
      makeLink(w.sub("{W}"), w.sub("{T}/via"));
      w.env.clear();
      for (const auto& [k, v] : c.env) w.env[k] = w.sub(v);
      w.cwd = w.sub(c.cwd);
      EXPECT_TRUE(w.ran(w.run({cmd}), "", "drelk: open " + c.repo + ": no such file or directory\n", 1));
      EXPECT_EQ(tree(w.tmp.path()), w.sub("d home\nl via -> {W}\nd work\n"));
    }
  }
}

TEST_F(Cli, RelativeRepositoryGivesAbsoluteLinks) {
  env["DRELK_REPO"] = "dots";
  cwd = tmp / "work";
  repo = cwd + "/dots";
  pkg("p", onThisOs("~/t"));
  file("p", "f", "F");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), sub("d t\nl t/f -> {W}/dots/p/files/f\n"));
  EXPECT_TRUE(ran(run({"status"}), "p: ok\n", "", 0));
}

TEST_F(Cli, RepositoryMayBeHomeItself) {
  env["DRELK_REPO"] = "~";
  repo = home;
  pkg("p", onThisOs("~/t"));
  file("p", "f", "F");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), sub("d p\nf p/config.lua 0644 return { target = { {OS} = '~/t' } }\n"
                            "d p/files\nf p/files/f 0644 F\nd t\nl t/f -> {H}/p/files/f\n"));
}

// ---------------------------------------------------------------------------
// Linking with apply

TEST_F(Cli, ApplyLinksEveryFileAndASecondRunChangesNothing) {
  pkg("a", onThisOs("~/t/deep/er"));
  file("a", "x", "X");
  file("a", "d/y", "Y");
  file("a", "d/e/z", "Z");
  makeLink("x", files("a") + "/l");
  const std::string before = tree(home);
  const std::string after = before + sub(
                                         "d t\nd t/deep\nd t/deep/er\nd t/deep/er/d\nd t/deep/er/d/e\n"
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

TEST_F(Cli, ApplyWithEmptyFilesDirectoryCreatesOnlyTheTargetRoot) {
  pkg("a", onThisOs("~/p/q/r"));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before + "d p\nd p/q\nd p/q/r\n");
}

TEST_F(Cli, ApplyDoesNotEnterAFilesDirectoryThatIsALink) {
  writeFile(repo + "/a/config.lua", onThisOs("~/t"));
  writeFile(tmp / "real/f", "x");
  makeLink(tmp / "real", files("a"));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before + "d t\n");
}

TEST_F(Cli, ApplyLeavesIgnoredPathsOut) {
  pkg("a", "return { target = { default = '~/t' }, ignore = { 'skip', ' cache/** ', '*.tmp', '**/.DS_Store' } }");
  for (const char* rel : {"skip/f", "cache/c1", "cache/sub/c2", "k.tmp", "d/k.tmp", "d/.DS_Store", ".DS_Store", "keep"}) {
    file("a", rel, "x");
  }
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), before + sub("d t\nl t/.DS_Store -> {R}/a/files/.DS_Store\nd t/cache\nd t/d\n"
                                     "l t/d/k.tmp -> {R}/a/files/d/k.tmp\nl t/keep -> {R}/a/files/keep\n"));
}

TEST_F(Cli, ApplyStopsAtTheFirstConflictInWalkOrder) {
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
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nl t/x -> ../.dotfiles/a/files/x\n"},
      {"regular file", [](World& w) { writeFile(w.home + "/t/x", "mine"); },
       "drelk: a: conflict at {H}/t/x (exists and is not a symlink)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nf t/x 0644 mine\n"},
      {"directory at a file's place", [](World& w) { makeDirs(w.home + "/t/x"); },
       "drelk: a: conflict at {H}/t/x (exists and is not a symlink)\n",
       "d t\nl t/c -> {R}/a/files/c\nd t/d\nl t/d/f -> {R}/a/files/d/f\nd t/x\n"},
      {"file at a directory's place", [](World& w) { writeFile(w.home + "/t/d", "mine"); },
       "drelk: a: {H}/t/d exists and is not a directory\n", "d t\nl t/c -> {R}/a/files/c\nf t/d 0644 mine\n"},
      {"link to a directory at a directory's place", [](World& w) { w.link("t/d", "{T}/real"); },
       "drelk: a: {H}/t/d exists and is not a directory\n", "d t\nl t/c -> {R}/a/files/c\nl t/d -> {T}/real\n"},
      {"target root a link to a directory", [](World& w) { w.link("t", "{T}/real"); },
       "drelk: a: {H}/t exists and is not a directory\n", "l t -> {T}/real\n"},
      {"target root a regular file", [](World& w) { writeFile(w.home + "/t", "mine"); },
       "drelk: a: {H}/t exists and is not a directory\n", "f t 0644 mine\n"},
      {"two conflicts", [](World& w) {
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

// ---------------------------------------------------------------------------
// apply against status, situation by situation

TEST_F(Cli, ApplyAndStatusTreatIncompletePackagesDifferently) {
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
       "", "drelk: a: lstat {H}/t: no such file or directory\n", 1, "", "", 0, "d t\nl t/f -> {R}/a/files/f\n"},
      {"stale link",
       [](World& w) {
         w.pkg("a", onThisOs("~/t"));
         w.file("a", "f", "x");
         w.link("t/f", "{R}/a/files/f");
         w.link("t/gone", "{R}/a/files/gone");
       },
       "a: stale links (1)\n  {H}/t/gone\n", "", 0, "Stale links found: 1\nstale: {H}/t/gone\n" + kShortPrompt,
       "drelk: EOF\n", 1, ""},
      {"no target for this platform",
       [](World& w) {
         w.pkg("a", "return { target = { {OTHEROS} = '~/t', default = false } }");
         w.file("a", "f", "x");
       },
       "", "drelk: a: missing target for {OS} and default\n", 1, "", "drelk: a: missing target for {OS} and default\n",
       1, ""},
      {"script returns no table", [](World& w) { w.pkg("a", "return 5"); }, "",
       "drelk: a: config.lua must return a table\n", 1, "", "drelk: a: config.lua must return a table\n", 1, ""},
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

// ---------------------------------------------------------------------------
// status

TEST_F(Cli, StatusListsOnlyOwnedStaleLinks) {
  pkg("a", onThisOs("~/t"));
  file("a", "keep", "k");
  makeLink(tmp / "nowhere", files("a") + "/dangling");
  makeLink("loop2", files("a") + "/loop1");
  makeLink("loop1", files("a") + "/loop2");
  pkg("b", onThisOs("~/u"));
  file("b", "x", "x");
  makeDirs(home + "/u");
  makeLink(repo, tmp / "alias");
  link("t/chain", "{R}/a/files/dangling");      // owned, leads to nothing: stale
  link("t/gone", "{R}/a/files/gone");           // stale
  link("t/keep", "{R}/a/files/keep");           // owned and present
  link("t/letters", "{R}/a/filesx/y");          // a longer name, not the files directory
  link("t/loop", "{R}/a/files/loop1");          // a loop is not missing
  link("t/other", "{R}/b/files/nothing");       // another package's
  link("t/rel", "../.dotfiles/a/files/relgone");  // relative, lands in the files directory: stale
  link("t/root", "{R}/a/files");                // the files directory itself
  link("t/sub/gone2", "{R}/a/files/sub/gone2");  // stale, one level down
  link("t/under", "{R}/a/files/keep/x");        // below a regular file: not missing
  link("t/w", "{T}/alias/a/files/gone3");       // through another name of the repository
  const std::string before = tree(tmp.path());
  EXPECT_TRUE(ran(run({"status"}),
                  "a: stale links (4)\n  {H}/t/chain\n  {H}/t/gone\n  {H}/t/rel\n  {H}/t/sub/gone2\nb: ok\n", "", 0));
  EXPECT_EQ(tree(tmp.path()), before);
}

TEST_F(Cli, StatusNeverOwnsLinksBelowARelativeTargetRoot) {
  pkg("r", onThisOs("rel"));
  link("rel/x", "../.dotfiles/r/files/gone");
  EXPECT_TRUE(ran(run({"status"}), "r: ok\n", "", 0));
  // The same link below an absolute root is the package's and stale.
  writeFile(repo + "/r/config.lua", onThisOs("~/rel"));
  EXPECT_TRUE(ran(run({"status"}), "r: stale links (1)\n  {H}/rel/x\n", "", 0));
}

TEST_F(Cli, StatusOnATargetRootThatIsNotADirectory) {
  pkg("a", onThisOs("~/t"));
  link("t", "{R}/a/files/gone");  // itself an owned, stale link
  pkg("b", onThisOs("~/u"));
  writeFile(home + "/u", "plain");
  pkg("c", onThisOs("~/v"));
  link("v", "{R}/a/files");  // a link to a directory is not entered
  EXPECT_TRUE(ran(run({"status"}), "a: stale links (1)\n  {H}/t\nb: ok\nc: ok\n", "", 0));
}

TEST_F(Cli, OnlyVisibleDirectoriesArePackagesInByteOrder) {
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

TEST_F(Cli, StatusStopsAtTheFirstFailingPackage) {
  pkg("a", onThisOs("~/t"));
  makeDirs(home + "/t");
  makeDirs(files("b"));
  pkg("c", onThisOs("~/t"));
  EXPECT_TRUE(ran(run({"status"}), "a: ok\n", "drelk: b: cannot open {R}/b/config.lua: No such file or directory\n", 1));
}

// ---------------------------------------------------------------------------
// Stale links after apply

// Two packages, three stale links: ta/g1 and ta/s/g2 of a, tb/g3 of b.
void threeStaleLinks(const World& w) {
  w.pkg("a", onThisOs("~/ta"));
  w.file("a", "f", "x");
  w.link("ta/g1", "{R}/a/files/g1");
  w.link("ta/s/g2", "{R}/a/files/s/g2");
  w.pkg("b", onThisOs("~/tb"));
  w.file("b", "h", "x");
  w.link("tb/g3", "{R}/b/files/g3");
}

TEST_F(Cli, ApplyPruneRemovesTheStaleLinksOfAllPackages) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"apply", "--prune"}, {"apply", "--prune", "--prune"}}) {
    World w;
    SCOPED_TRACE(std::to_string(args.size()));
    threeStaleLinks(w);
    const std::string repoTree = tree(w.repo);
    EXPECT_TRUE(w.ran(w.run(args, "i\n"), "removed {H}/ta/g1\nremoved {H}/ta/s/g2\nremoved {H}/tb/g3\n", "", 0));
    EXPECT_EQ(tree(w.home + "/ta"), w.sub("l f -> {R}/a/files/f\nd s\n"));
    EXPECT_EQ(tree(w.home + "/tb"), w.sub("l h -> {R}/b/files/h\n"));
    EXPECT_EQ(tree(w.repo), repoTree);
  }
}

TEST_F(Cli, ApplyOffersEachStaleLinkInPackageOrder) {
  threeStaleLinks(*this);
  EXPECT_TRUE(ran(run({"apply"}, "p\ni\n\n"),
                  "Stale links found: 3\n"
                  "stale: {H}/ta/g1\n" + kShortPrompt + "removed {H}/ta/g1\n"
                  "stale: {H}/ta/s/g2\n" + kShortPrompt +
                  "stale: {H}/tb/g3\n" + kShortPrompt,
                  "", 0));
  EXPECT_EQ(tree(home + "/ta"), sub("l f -> {R}/a/files/f\nd s\nl s/g2 -> {R}/a/files/s/g2\n"));
  EXPECT_EQ(tree(home + "/tb"), sub("l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"));
}

TEST_F(Cli, InputEndingMidListLeavesTheRestUntouched) {
  threeStaleLinks(*this);
  EXPECT_TRUE(ran(run({"apply"}, "i\np\n"),
                  "Stale links found: 3\n"
                  "stale: {H}/ta/g1\n" + kShortPrompt +
                  "stale: {H}/ta/s/g2\n" + kShortPrompt + "removed {H}/ta/s/g2\n"
                  "stale: {H}/tb/g3\n" + kShortPrompt,
                  "drelk: EOF\n", 1));
  EXPECT_EQ(tree(home + "/ta"), sub("l f -> {R}/a/files/f\nl g1 -> {R}/a/files/g1\nd s\n"));
  EXPECT_EQ(tree(home + "/tb"), sub("l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"));
}

TEST_F(Cli, StaleLinkAnswers) {
  const std::string removed = "removed {H}/t/gone\n";
  const std::string invalid = "invalid choice; skipping\n";
  struct Case {
    std::string input, tail, err;
    int status;
    bool pruned;
  } cases[] = {
      {"p\n", removed, "", 0, true},       {"P\n", removed, "", 0, true},
      {" p \n", removed, "", 0, true},     {"p\r\n", removed, "", 0, true},
      {"\tP\t\r\n", removed, "", 0, true}, {"i\n", "", "", 0, false},
      {"I\n", "", "", 0, false},           {"\n", "", "", 0, false},
      {"   \n", "", "", 0, false},         {"prune\n", invalid, "", 0, false},
      {"ip\n", invalid, "", 0, false},     {"u\n", invalid, "", 0, false},
      {"x\n", invalid, "", 0, false},      {"", "", "drelk: EOF\n", 1, false},
      {"p", "", "drelk: EOF\n", 1, false},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(visible(c.input));
    w.pkg("a", onThisOs("~/t"));
    w.link("t/gone", "{R}/a/files/gone");
    EXPECT_TRUE(w.ran(w.run({"apply"}, c.input), "Stale links found: 1\nstale: {H}/t/gone\n" + kShortPrompt + c.tail,
                      c.err, c.status));
    EXPECT_EQ(tree(w.home + "/t"), c.pruned ? "" : w.sub("l gone -> {R}/a/files/gone\n"));
  }
}

TEST_F(Cli, UnlinkIsOfferedWhenTheRepositoryFileIsBack) {
  pkg("a", onThisOs("~/t"));
  link("t/gone", "{R}/a/files/gone");
  // Evaluated after a was searched: the file reappears before the dialogue.
  pkg("b", "local f = io.open('{R}/a/files/gone', 'w') f:write('back') f:close()\n"
           "return { target = { {OS} = false } }");
  EXPECT_TRUE(ran(run({"apply"}, "u\n"),
                  "Stale links found: 1\nstale: {H}/t/gone\n" + kLongPrompt +
                      "unlinked {H}/t/gone (removed {R}/a/files/gone)\n",
                  "", 0));
  EXPECT_EQ(tree(home + "/t"), "f gone 0644 back\n");
  EXPECT_EQ(tree(files("a")), "");
}

TEST_F(Cli, ConflictInTheSecondPackageOffersNoStaleLink) {
  for (const char* extra : {"", "--prune"}) {
    World w;
    SCOPED_TRACE(extra);
    w.pkg("a", onThisOs("~/ta"));
    w.file("a", "f", "x");
    w.link("ta/gone", "{R}/a/files/gone");
    w.pkg("b", onThisOs("~/tb"));
    w.file("b", "g", "x");
    writeFile(w.home + "/tb/g", "mine");
    std::vector<std::string> args{"apply"};
    if (*extra) args.push_back(extra);
    EXPECT_TRUE(w.ran(w.run(args, "p\n"), "", "drelk: b: conflict at {H}/tb/g (exists and is not a symlink)\n", 1));
    EXPECT_EQ(tree(w.home + "/ta"), w.sub("l f -> {R}/a/files/f\nl gone -> {R}/a/files/gone\n"));
    EXPECT_EQ(tree(w.home + "/tb"), "f g 0644 mine\n");
  }
}

// ---------------------------------------------------------------------------
// add

TEST_F(Cli, AddFileIntoANewPackageWithTheDefaults) {
  writeFile(home + "/app/conf.txt", "hello");
  EXPECT_TRUE(ran(run({"add", "app/conf.txt"}, "\n\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/app\n" + freshConfigLine(".dotfiles/app/config.lua", "~/app") +
                            sub("d .dotfiles/app/files\nf .dotfiles/app/files/conf.txt 0644 hello\n"
                                "d app\nl app/conf.txt -> {R}/app/files/conf.txt\n"));
}

TEST_F(Cli, DotfileRoundTripThroughAddStatusAndUnlink) {
  writeFile(home + "/.bashrc", "export A=1\n");
  EXPECT_TRUE(ran(run({"add", ".bashrc"}), "Package name [home]: Target path [{H}]: ", "", 0));
  EXPECT_EQ(tree(home), "l .bashrc -> " + repo + "/home/files/.bashrc\nd .dotfiles\nd .dotfiles/home\n" +
                            freshConfigLine(".dotfiles/home/config.lua", "~") +
                            "d .dotfiles/home/files\nf .dotfiles/home/files/.bashrc 0644 export A=1\\n\n");
  EXPECT_TRUE(ran(run({"status"}), "home: ok\n", "", 0));
  // A name beginning with "." is a path in the working directory.
  EXPECT_TRUE(ran(run({"unlink", ".bashrc"}), "restored {H}/.bashrc\nremoved home:.bashrc\n", "", 0));
  EXPECT_EQ(tree(home), "f .bashrc 0644 export A=1\\n\nd .dotfiles\nd .dotfiles/home\n" +
                            freshConfigLine(".dotfiles/home/config.lua", "~") + "d .dotfiles/home/files\n");
}

TEST_F(Cli, AddFileBelowATypedTargetRootKeepsItsPlace) {
  writeFile(home + "/app/conf.txt", "hello", 0600);
  EXPECT_TRUE(ran(run({"add", "{H}/app/conf.txt"}, " dots \n~\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/dots\n" + freshConfigLine(".dotfiles/dots/config.lua", "~") +
                            sub("d .dotfiles/dots/files\nd .dotfiles/dots/files/app\n"
                                "f .dotfiles/dots/files/app/conf.txt 0600 hello\n"
                                "d app\nl app/conf.txt -> {R}/dots/files/app/conf.txt\n"));
}

TEST_F(Cli, AddWritesATargetRootWithQuotesReadableByStatus) {
  writeFile(home + "/q\"b\\s/f", "x");
  EXPECT_TRUE(ran(run({"add", "q\"b\\s/f"}, "qb\n"), "Package name [q\"b\\s]: Target path [{H}/q\"b\\s]: ", "", 0));
  EXPECT_EQ(readFile(repo + "/qb/config.lua"), freshConfig("~/q\\\"b\\\\s"));
  EXPECT_EQ(readLink(home + "/q\"b\\s/f"), repo + "/qb/files/f");
  EXPECT_TRUE(ran(run({"status"}), "qb: ok\n", "", 0));
}

TEST_F(Cli, AddIntoThePackageThatTargetsTheFilesDirectory) {
  const std::string merge = "Merge into existing package \"x\"? [Y/n]: ";
  struct Case {
    std::string input, out;
  } cases[] = {
      {"\n", merge},
      {"y\n", merge},
      {" YES\r\n", merge},
      {"n\nx\n", merge + "Package name [app]: "},  // naming it after all: no target question
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(visible(c.input));
    w.pkg("x", onThisOs("~/app"));
    w.file("x", "old.txt", "O");
    writeFile(w.home + "/app/new.txt", "N");
    EXPECT_TRUE(w.ran(w.run({"add", "app/new.txt"}, c.input), c.out, "", 0));
    EXPECT_EQ(tree(w.home), w.sub("d .dotfiles\nd .dotfiles/x\nf .dotfiles/x/config.lua 0644 " + onThisOs("~/app") +
                                  "\nd .dotfiles/x/files\nf .dotfiles/x/files/new.txt 0644 N\n"
                                  "f .dotfiles/x/files/old.txt 0644 O\n"
                                  "d app\nl app/new.txt -> {R}/x/files/new.txt\nl app/old.txt -> {R}/x/files/old.txt\n"));
  }
}

TEST_F(Cli, AddDecliningTheMergeMakesANewPackage) {
  pkg("x", onThisOs("~/app"));
  file("x", "old.txt", "O");
  writeFile(home + "/app/new.txt", "N");
  EXPECT_TRUE(ran(run({"add", "app/new.txt"}, "no\n\n\n"),
                  "Merge into existing package \"x\"? [Y/n]: Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/app\n" + freshConfigLine(".dotfiles/app/config.lua", "~/app") +
                            sub("d .dotfiles/app/files\nf .dotfiles/app/files/new.txt 0644 N\n"
                                "d .dotfiles/x\nf .dotfiles/x/config.lua 0644 " + onThisOs("~/app") +
                                "\nd .dotfiles/x/files\nf .dotfiles/x/files/old.txt 0644 O\n"
                                "d app\nl app/new.txt -> {R}/app/files/new.txt\n"));
}

TEST_F(Cli, AddIntoAnotherExistingPackageLinksItIntoTheAnsweredRoot) {
  pkg("other", onThisOs("~/elsewhere"));
  file("other", "o.txt", "O");
  writeFile(home + "/app/new.txt", "N");
  EXPECT_TRUE(ran(run({"add", "app/new.txt"}, "other\n~/\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), sub("d .dotfiles\nd .dotfiles/other\nf .dotfiles/other/config.lua 0644 " + onThisOs("~/elsewhere") +
                            "\nd .dotfiles/other/files\nd .dotfiles/other/files/app\n"
                            "f .dotfiles/other/files/app/new.txt 0644 N\nf .dotfiles/other/files/o.txt 0644 O\n"
                            "d app\nl app/new.txt -> {R}/other/files/app/new.txt\nl o.txt -> {R}/other/files/o.txt\n"));
}

TEST_F(Cli, AddDirectoryBecomesANewPackageAndIsRefilledWithLinks) {
  writeFile(home + "/tool/a.txt", "A");
  writeFile(home + "/tool/sub/b.sh", "B", 0755);
  EXPECT_TRUE(ran(run({"add", "tool", "ignored"}), "Package name [tool]: Target path [{H}/tool]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/tool\n" + freshConfigLine(".dotfiles/tool/config.lua", "~/tool") +
                            sub("d .dotfiles/tool/files\nf .dotfiles/tool/files/a.txt 0644 A\n"
                                "d .dotfiles/tool/files/sub\nf .dotfiles/tool/files/sub/b.sh 0755 B\n"
                                "d tool\nl tool/a.txt -> {R}/tool/files/a.txt\n"
                                "d tool/sub\nl tool/sub/b.sh -> {R}/tool/files/sub/b.sh\n"));
}

TEST_F(Cli, AddFileOutsideTheTypedTargetLeavesTheNewPackageBehind) {
  writeFile(home + "/app/c.txt", "C");
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "newp\n~/elsewhere\n"), "Package name [app]: Target path [{H}/app]: ",
                  "drelk: path {H}/app/c.txt is outside target {H}/elsewhere\n", 1));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/newp\n" + freshConfigLine(".dotfiles/newp/config.lua", "~/elsewhere") +
                            "d .dotfiles/newp/files\nd app\nf app/c.txt 0644 C\n");
}

TEST_F(Cli, AddRefusesADestinationThatExists) {
  pkg("x", onThisOs("~/app"));
  file("x", "c.txt", "old");
  writeFile(home + "/app/c.txt", "new");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: destination already exists: {R}/x/files/c.txt\n", 1));
  EXPECT_EQ(tree(home), before);
}

// A file the package ignores would never be linked back to its place.
TEST_F(Cli, AddRefusesAFileThePackageIgnores) {
  pkg("x", onThisOs("~/app", "ignore = { '*.tmp' }"));
  writeFile(home + "/app/w.tmp", "work");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/w.tmp"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: {H}/app/w.tmp is ignored by package x; refusing to add\n", 1));
  EXPECT_EQ(tree(home), before);
}

// Links into the repository would move into the new package as links to
// another package's files.
TEST_F(Cli, AddRefusesADirectoryHoldingLinksIntoTheRepository) {
  pkg("p", onThisOs("~/t"));
  file("p", "f", "first");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "t"}, "n\nq\n\n"), "",
                  "drelk: {H}/t/f links into repository {R}; refusing to add\n", 1));
  EXPECT_EQ(tree(home), before);
}

// A dangling link in the package is something too: the move would replace it.
TEST_F(Cli, AddRefusesADestinationHoldingADanglingLink) {
  pkg("x", onThisOs("~/app"));
  makeLink("nowhere", files("x") + "/c.txt");
  writeFile(home + "/app/c.txt", "new");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: destination already exists: {R}/x/files/c.txt\n", 1));
  EXPECT_EQ(tree(home), before);
}

TEST_F(Cli, AddFileNamedWithTwoLeadingDots) {
  writeFile(home + "/app/..cfg", "x");
  EXPECT_TRUE(ran(run({"add", "app/..cfg"}, "\n\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(readFile(files("app") + "/..cfg"), "x");
  EXPECT_EQ(readLink(home + "/app/..cfg"), files("app") + "/..cfg");
}

TEST_F(Cli, AddIntoAPackageWithoutScriptMovesTheFileButLinksNothing) {
  makeDirs(repo + "/x");
  writeFile(home + "/app/new.txt", "N");
  EXPECT_TRUE(ran(run({"add", "app/new.txt"}, "x\n\n"), "Package name [app]: Target path [{H}/app]: ",
                  "drelk: cannot open {R}/x/config.lua: No such file or directory\n", 1));
  EXPECT_EQ(tree(home), sub("d .dotfiles\nd .dotfiles/x\nd .dotfiles/x/files\nf .dotfiles/x/files/new.txt 0644 N\nd app\n"));
}

TEST_F(Cli, AddRefusesToMergeADirectory) {
  writeFile(repo + "/x/config.lua", onThisOs("~/tool"));
  writeFile(home + "/tool/a.txt", "A");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "tool"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: cannot merge a directory into an existing package yet\n", 1));
  // Only the missing files directory has been made.
  EXPECT_EQ(tree(home), sub("d .dotfiles\nd .dotfiles/x\nf .dotfiles/x/config.lua 0644 " + onThisOs("~/tool") +
                            "\nd .dotfiles/x/files\nd tool\nf tool/a.txt 0644 A\n"));
}

TEST_F(Cli, AddFailsAtTheEndOfInputWhenAskedToMerge) {
  for (const char* input : {"", "y"}) {
    World w;
    SCOPED_TRACE(visible(input));
    w.pkg("x", onThisOs("~/app"));
    writeFile(w.home + "/app/new.txt", "N");
    const std::string before = tree(w.home);
    EXPECT_TRUE(w.ran(w.run({"add", "app/new.txt"}, input), "Merge into existing package \"x\"? [Y/n]: ", "drelk: EOF\n", 1));
    EXPECT_EQ(tree(w.home), before);
  }
}

TEST_F(Cli, AddRefusesBeforeAskingOrChangingAnything) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string arg, err;
  } cases[] = {
      {"no argument", [](World&) {}, "", "drelk: missing path\n"},
      {"missing file", [](World&) {}, "nope", "drelk: lstat {H}/nope: no such file or directory\n"},
      {"symlink", [](World& w) { w.link("ln", "app"); }, "ln", "drelk: {H}/ln is a symlink; refusing to add\n"},
      {"link made by apply", [](World& w) { w.pkg("x", onThisOs("~")); w.file("x", "f", "x"); w.link("f", "{R}/x/files/f"); },
       "{H}/f", "drelk: {H}/f is a symlink; refusing to add\n"},
      {"file in the repository", [](World& w) { w.pkg("x", onThisOs("~/app")); w.file("x", "f", "x"); },
       "{R}/x/files/f", "drelk: path {R}/x/files/f is inside repository {R}\n"},
      {"package directory", [](World& w) { w.pkg("x", onThisOs("~/app")); }, "{R}/x",
       "drelk: path {R}/x is inside repository {R}\n"},
      {"repository itself", [](World& w) { makeDirs(w.repo); }, ".dotfiles",
       "drelk: path {R} is inside repository {R}\n"},
      {"home holding the repository", [](World& w) { makeDirs(w.repo); }, ".",
       "drelk: path {H} contains repository {R}\n"},
      {"home holding a repository not made yet", [](World& w) { writeFile(w.home + "/f", "x"); }, "{H}/",
       "drelk: path {H} contains repository {R}\n"},
      {"directory far above the repository", [](World&) {}, "{T}", "drelk: path {T} contains repository {R}\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    c.setup(w);
    const std::string before = tree(w.tmp.path());
    std::vector<std::string> args{"add"};
    if (!c.arg.empty()) args.push_back(c.arg);
    EXPECT_TRUE(w.ran(w.run(args, "\n\n\n"), "", c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

TEST_F(Cli, AddAcceptsANameThatOnlySharesTheRepositoryPrefix) {
  writeFile(home + "/.dotfiles-old/f", "x");
  EXPECT_TRUE(ran(run({"add", ".dotfiles-old/f"}, "old\n"),
                  "Package name [.dotfiles-old]: Target path [{H}/.dotfiles-old]: ", "", 0));
  EXPECT_EQ(readLink(home + "/.dotfiles-old/f"), repo + "/old/files/f");
}

TEST_F(Cli, AddRefusesInvalidPackageNamesBeforeCreatingThePackage) {
  struct Case {
    std::string dir, input, out, err;
  } cases[] = {
      {"app", "a/b\n", "Package name [app]: ", "drelk: invalid package name \"a/b\"\n"},
      {"app", ".\n", "Package name [app]: ", "drelk: invalid package name \".\"\n"},
      {"app", " .. \n", "Package name [app]: ", "drelk: invalid package name \"..\"\n"},
      {"app", ".x\n", "Package name [app]: ", "drelk: invalid package name \".x\"\n"},
      {"app", "../up\n", "Package name [app]: ", "drelk: invalid package name \"../up\"\n"},
      {".cfg", "\n", "Package name [.cfg]: ", "drelk: invalid package name \".cfg\"\n"},
      {".cfg", "", "Package name [.cfg]: ", "drelk: invalid package name \".cfg\"\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.dir + " " + visible(c.input));
    makeDirs(w.repo);
    writeFile(w.home + "/" + c.dir + "/f", "x");
    const std::string before = tree(w.tmp.path());
    EXPECT_TRUE(w.ran(w.run({"add", c.dir + "/f"}, c.input), c.out, c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

// ---------------------------------------------------------------------------
// unlink and remove: one operation under two words

// Package a linked into ~/t: d/y, d/z, run.sh (executable) and x; t/x points
// at another file of the package; n has no link and p's place holds a plain
// file. Package b's link o sits in the same target root. run.sh is ignored,
// which restoring does not look at.
void linkedPackage(const World& w) {
  w.pkg("a", onThisOs("~/t", "ignore = { 'run.sh' }"));  // restoring ignores the patterns
  w.file("a", "d/y", "Y");
  w.file("a", "d/z", "Z");
  w.file("a", "n", "N");
  w.file("a", "p", "P");
  w.file("a", "run.sh", "#!", 0755);
  w.file("a", "x", "X");
  w.pkg("b", onThisOs("~/u"));
  w.file("b", "o", "O");
  w.link("t/d/y", "{R}/a/files/d/y");
  w.link("t/d/z", "{R}/a/files/d/z");
  writeFile(w.home + "/t/p", "mine");
  w.link("t/run.sh", "{R}/a/files/run.sh");
  w.link("t/x", "{R}/a/files/d/y");
  w.link("t/other", "{R}/b/files/o");
}

class UnlinkOrRemove : public Cli, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string word() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Words, UnlinkOrRemove, ::testing::Values("unlink", "remove"));

TEST_P(UnlinkOrRemove, WholePackageIsRestoredThenDeleted) {
  linkedPackage(*this);
  EXPECT_TRUE(ran(run({word(), "a"}),
                  "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/run.sh\nrestored {H}/t/x\nremoved package a\n", "",
                  0));
  EXPECT_EQ(tree(home), sub("d .dotfiles\nd .dotfiles/b\nf .dotfiles/b/config.lua 0644 " + onThisOs("~/u") +
                            "\nd .dotfiles/b/files\nf .dotfiles/b/files/o 0644 O\n"
                            "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nl t/other -> {R}/b/files/o\n"
                            "f t/p 0644 mine\nf t/run.sh 0755 #!\nf t/x 0644 X\n"));
}

// A target directory that is a link into the files directory shows the
// repository files themselves; deleting them would lose them.
TEST_P(UnlinkOrRemove, RefusesWhenAPlaceIsTheRepositoryFileItself) {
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
TEST_P(UnlinkOrRemove, RefusesAPathThroughALinkInTheFilesDirectory) {
  pkg("p", onThisOs("~/t"));
  writeFile(tmp.path() + "/outside/sub/keep", "keep");
  makeLink(tmp.path() + "/outside", files("p") + "/ext");
  const std::string before = tree(tmp.path());
  EXPECT_TRUE(ran(run({word(), "{R}/p/files/ext/sub"}), "",
                  "drelk: invalid relative path \"ext/sub\"\n", 1));
  EXPECT_EQ(tree(tmp.path()), before);
}

// The copy is made under a short name of its own beside the link.
TEST_P(UnlinkOrRemove, RestoresAFileWithALongName) {
  const std::string name(250, 'n');
  pkg("p", onThisOs("~/t"));
  file("p", name, "long");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_TRUE(ran(run({word(), "p"}), "restored {H}/t/" + name + "\nremoved package p\n", "", 0));
  EXPECT_EQ(tree(home + "/t"), "f " + name + " 0644 long\n");
}

TEST_P(UnlinkOrRemove, DryRunOnlyReports) {
  const std::string all = "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\n"
                          "dry-run: restore {H}/t/run.sh\ndry-run: restore {H}/t/x\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"a", "--dry-run"}, all},
      {{"--dry-run", "a"}, all},
      {{"--dry-run", "a", "--dry-run"}, all},
      {{"~/t", "--dry-run"}, all},
      {{"--dry-run", "a:d"}, "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\n"},
      {{"--dry-run", "a:n"}, ""},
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

TEST_P(UnlinkOrRemove, SpecsNamingAPartOfThePackage) {
  // Package a with d/y, d/z and x, all linked into ~/t.
  const std::string cfg = "f .dotfiles/a/config.lua 0644 " + onThisOs("~/t") + "\n";
  struct Outcome {
    std::vector<std::string> specs;
    std::string out, tree;
  } outcomes[] = {
      {{"a:x", "~/t/x", "{H}/t/x", "{R}/a/files/x", "{R}/a/x"},
       "restored {H}/t/x\nremoved a:x\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nd .dotfiles/a/files/d\nf .dotfiles/a/files/d/y 0644 Y\nf .dotfiles/a/files/d/z 0644 Z\n"
           "d t\nd t/d\nl t/d/y -> {R}/a/files/d/y\nl t/d/z -> {R}/a/files/d/z\nf t/x 0644 X\n"},
      {{"a:d", "~/t/d"},
       "restored {H}/t/d/y\nrestored {H}/t/d/z\nremoved a:d\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nf .dotfiles/a/files/x 0644 X\n"
           "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nl t/x -> {R}/a/files/x\n"},
      {{"~/t/d/y", "{R}/a/files/d/y"},
       "restored {H}/t/d/y\nremoved a:d/y\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg +
           "d .dotfiles/a/files\nd .dotfiles/a/files/d\nf .dotfiles/a/files/d/z 0644 Z\nf .dotfiles/a/files/x 0644 X\n"
           "d t\nd t/d\nf t/d/y 0644 Y\nl t/d/z -> {R}/a/files/d/z\nl t/x -> {R}/a/files/x\n"},
      {{"~/t", "~", "a:."},
       "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/x\nremoved a:.\n",
       "d .dotfiles\nd .dotfiles/a\n" + cfg + "d t\nd t/d\nf t/d/y 0644 Y\nf t/d/z 0644 Z\nf t/x 0644 X\n"},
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

TEST_P(UnlinkOrRemove, FailuresChangeNothing) {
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
      {"{R}", "drelk: invalid package name \".\"\n"},
      {"{R}/", "drelk: invalid package name \".\"\n"},
      {"{R}/.git/files/f", "drelk: invalid package name \".git\"\n"},
      {"{R}/.git", "drelk: invalid package name \".git\"\n"},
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

TEST_P(UnlinkOrRemove, ArgumentsAreParsedInOrder) {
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
    SCOPED_TRACE(std::to_string(c.args.size()) + " argument(s): " + (c.args.empty() ? "" : c.args[0]));
    std::vector<std::string> args{word()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(w.ran(w.run(args), "", "drelk: " + c.err + "\n", 1));
    EXPECT_EQ(tree(w.home), "");
  }
}

TEST_P(UnlinkOrRemove, EmptyArgumentBeforeTheSpecIsPassedOver) {
  linkedPackage(*this);
  EXPECT_TRUE(ran(run({word(), "", "a:run.sh"}), "restored {H}/t/run.sh\nremoved a:run.sh\n", "", 0));
  EXPECT_EQ(modeOf(home + "/t/run.sh"), 0755u);
  EXPECT_EQ(readFile(home + "/t/run.sh"), "#!");
  EXPECT_FALSE(exists(files("a") + "/run.sh"));
}

// ---------------------------------------------------------------------------
// The shared walk per target root against one plain walk per package

// The reference program beside the binary under test.
std::string plainBinary() { return drelkBinary() + "_plainwalk"; }

// Builds the same random home and repository from a seed, anywhere.
class RandomWorld {
 public:
  RandomWorld(unsigned seed, const World& w) : rng_(seed), w_(w) {}

  void build() {
    const char* roots[] = {"~", "~", "~/.config", "~/.config/app", "~/t", "t-rel"};
    const int packages = 2 + pick(4);
    for (int p = 0; p < packages; ++p) {
      const std::string name = "p" + std::to_string(p);
      const std::string root = roots[pick(6)];
      // Some packages are switched off, some have no files directory.
      const int shape = pick(10);
      w_.pkg(name, shape == 0 ? "return { target = { {OS} = false } }"
                              : "return { target = { default = '" + root + "' } }");
      if (shape == 1) removeAll(w_.files(name));
      for (int f = pick(6); f > 0; --f) {
        const std::string at = w_.files(name) + "/" + randomRel();
        if (shape != 1 && isFree(at)) writeFile(at, "x");
      }
      const std::string dangling = w_.files(name) + "/" + randomRel();
      if (shape == 2 && isFree(dangling)) makeLink(w_.files(name) + "/missing", dangling);
      packageRoots_.push_back({name, root});
    }
    makeDirs(w_.home + "/t-rel");
    for (int l = 4 + pick(12); l > 0; --l) addLink();
    if (pick(3) == 0) deepChain();
    if (pick(2) == 0) wideDirectories();
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Nothing is at path, and no non-directory stands among its parents.
  static bool isFree(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      if (exists(parent) && (isSymlink(parent) || !S_ISDIR(modeOfType(parent)))) return false;
    }
    return !exists(path);
  }
  static mode_t modeOfType(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  std::string randomRel() {
    static const char* names[] = {"a", "b", ".config", "app", "t", "z", "B", "x.tmp"};
    std::string rel = names[pick(8)];
    for (int depth = pick(3); depth > 0; --depth) rel += std::string("/") + names[pick(8)];
    return rel;
  }

  // A link somewhere below home: into a package (present or gone file,
  // absolute or relative), into the files directory itself or its name with
  // letters appended, a dangling chain, or a loop.
  void addLink() {
    const std::string at = w_.home + "/" + randomRel();
    if (!isFree(at) || !isFree(at + ".next") || !isFree(at + ".loop")) return;
    const auto& [pkgName, root] = packageRoots_[pick(static_cast<int>(packageRoots_.size()))];
    const std::string files = w_.files(pkgName);
    const std::string rel = randomRel();
    switch (pick(7)) {
      case 0: makeLink(files + "/" + rel, at); break;
      case 1: {  // relative, through the link's own directory
        std::string up;
        for (size_t i = w_.home.size() + 1; i < at.size(); ++i) {
          if (at[i] == '/') up += "../";
        }
        makeLink(up + ".dotfiles/" + pkgName + "/files/" + rel, at);
        break;
      }
      case 2: makeLink(files, at); break;
      case 3: makeLink(files + "x/" + rel, at); break;
      case 4: makeLink(at + ".next", at); makeLink(files + "/gone", at + ".next"); break;
      case 5: makeLink(at + ".loop", at); makeLink(at, at + ".loop"); break;
      default: writeFile(at, "user file"); break;
    }
    (void)root;
  }

  const std::string& somePackage() {
    return packageRoots_[static_cast<size_t>(pick(static_cast<int>(packageRoots_.size())))].first;
  }

  // A chain of directories deeper than the descriptors a run may open, with
  // links at its bottom.
  void deepChain() {
    std::string at = w_.home + "/deep";
    for (int i = 0; i < 300; ++i) at += "/d";
    makeDirs(at);
    makeLink(w_.files(somePackage()) + "/gone", at + "/stale");
    makeLink(w_.files(somePackage()) + "/" + randomRel(), at + "/maybe");
  }

  // Enough directories for the search to use its threads.
  void wideDirectories() {
    for (int i = 0; i < 40; ++i) {
      const std::string dir = w_.home + "/wide/" + std::to_string(i % 5) + "/" + std::to_string(i);
      makeLink(w_.files(somePackage()) + "/" + randomRel(), dir + "/l");
      writeFile(dir + "/f", "");
    }
  }

  std::mt19937 rng_;
  const World& w_;
  std::vector<std::pair<std::string, std::string>> packageRoots_;
};

// Lowers the soft limit of open descriptors for one scope; the programs run
// meanwhile inherit it.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit lower = old_;
    lower.rlim_cur = std::min(soft, old_.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_;
};

// The environment of a run with the listing shim preloaded where the build
// has it, for seeds whose listings give no kinds, or name entries that are
// gone (as if removed right after their directory was read), or both.
std::map<std::string, std::string> listingShimEnv(std::map<std::string, std::string> env,
                                                  unsigned seed) {
#ifdef DRELK_READDIR_SHIM
  if (seed % 4 == 0) return env;
  env["LD_PRELOAD"] = DRELK_READDIR_SHIM;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
  if (seed % 4 != 2) env["DRELK_SHIM_UNKNOWN_KINDS"] = "1";
  if (seed % 4 != 1) env["DRELK_SHIM_PHANTOMS"] = "0-gone:d,a-gone:l,zz-gone:u";
#else
  (void)seed;
#endif
  return env;
}

// What one run shows, with the world's own directory written as {T}.
std::string outcome(const World& w, const RunResult& r) {
  return replaceAll("status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err +
                        "tree:\n" + tree(w.tmp.path()),
                    w.tmp.path(), "{T}");
}

// Homes from a seed: random packages and links, now and then a chain of
// directories deeper than the descriptor limit the runs get, or enough
// directories for the search to use its threads; most seeds run under the
// listing shim.
TEST(SharedWalk, GivesTheResultsOfOneWalkPerPackage) {
  const std::vector<std::vector<std::string>> steps = {
      {"status"}, {"apply", "--prune"}, {"status"}, {"apply"}, {"status"}};
  ScopedDescriptorLimit limit(128);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    World shared, plain;
    RandomWorld(seed, shared).build();
    RandomWorld(seed, plain).build();
    ASSERT_EQ(outcome(shared, RunResult{}), outcome(plain, RunResult{})) << "seed " << seed;
    for (const auto& args : steps) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + args[0] + " " +
                   (args.size() > 1 ? args[1] : ""));
      const RunResult a = runProgram(drelkBinary(), args, listingShimEnv(shared.env, seed),
                                     shared.cwd, "p\ni\n\np\n");
      const RunResult b = runProgram(plainBinary(), args, listingShimEnv(plain.env, seed),
                                     plain.cwd, "p\ni\n\np\n");
      ASSERT_EQ(outcome(shared, a), outcome(plain, b));
    }
  }
}

// With the repository below the target root, the search walks the package's
// own files too: a dangling link among them is a repository file, never a
// stale link, and pruning leaves it be.
TEST_F(Cli, ADanglingLinkInsideThePackageIsNoStaleLink) {
  pkg("b", "return { target = { default = '~' } }");
  makeLink(files("b") + "/gone", files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/dangling\n", "", 0));
  EXPECT_TRUE(isSymlink(files("b") + "/dangling"));
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
}

// A link in one package's files pointing into another is a repository file
// too: a prune must not delete it.
TEST_F(Cli, ALinkInsideAnotherPackageIsNoStaleLink) {
  pkg("a", onThisOs("~/ta"));
  pkg("b", onThisOs("~"));
  makeLink("../../b/files/shared", files("a") + "/shared");
  // a's own link to that dangling file is stale, and goes.
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/ta/shared\n", "", 0));
  EXPECT_TRUE(isSymlink(files("a") + "/shared"));
  EXPECT_TRUE(ran(run({"status"}), "a: ok\nb: ok\n", "", 0));
}

// What stands at a stale link's place when its turn comes and is no longer a
// dangling link is the user's: here a later package's script puts a file there.
TEST_F(Cli, PruneKeepsWhatNoLongerIsAStaleLink) {
  pkg("a", onThisOs("~/t"));
  link("t/gone", "{R}/a/files/gone");
  pkg("b", "local f = io.open(os.getenv('HOME') .. '/t/gone.new', 'w') f:write('mine') f:close()\n"
           "os.rename(os.getenv('HOME') .. '/t/gone.new', os.getenv('HOME') .. '/t/gone')\n" +
               onThisOs("~/u"));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "skipped {H}/t/gone: no longer a stale link\n", "", 0));
  EXPECT_EQ(readFile(home + "/t/gone"), "mine");
}

// A target root inside the files directory would be walked while it grows.
TEST_F(Cli, ApplyRefusesATargetRootInsideTheFilesDirectory) {
  pkg("a", onThisOs("{R}/a/files/t"));
  file("a", "f", "x");
  EXPECT_TRUE(ran(run({"apply"}), "", "drelk: a: target root {R}/a/files/t lies inside {R}/a/files\n", 1));
  EXPECT_EQ(tree(files("a")), "f f 0644 x\n");
}

// Linking a later package adds links to a walk already recorded for its
// target root. They point at files that exist, except where the repository
// file is itself a link: such a new link can be stale at once, and the root
// is walked again for that package.
TEST_F(Cli, SharedWalkSeesANewLinkToADanglingRepositoryLink) {
  repo = tmp.path() + "/repo";  // outside the walked home
  env["DRELK_REPO"] = repo;
  pkg("a", "return { target = { default = '~' } }");
  file("a", "f", "x");
  pkg("b", "return { target = { default = '~' } }");
  makeLink(files("b") + "/gone", files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed {H}/dangling\n", "", 0));
  EXPECT_EQ(tree(home), "l f -> " + files("a") + "/f\n");
}

// The shared walk records the links of a target root once. A later
// package's script may change one of them before that package's turn: here
// it turns the link recorded as b's stale link into a link of the user's,
// dangling too. It is no longer b's, so it is neither reported nor pruned.
TEST_F(Cli, ALinkRetargetedByALaterScriptIsNoStaleLinkOfItsPackage) {
  pkg("a", "return { target = { default = '~' } }");
  file("a", "f", "x");
  const std::string move = "os.rename(os.getenv('HOME') .. '/.mine', os.getenv('HOME') .. '/l')\n";
  pkg("b", move + "return { target = { default = '~' } }");
  for (const std::string& bin : {drelkBinary(), plainBinary()}) {
    SCOPED_TRACE(bin);
    link("l", "{R}/b/files/gone");
    link(".mine", "{H}/elsewhere/gone");
    EXPECT_TRUE(ran(runProgram(bin, {"status"}, env, cwd, ""), "a: ok\nb: ok\n", "", 0));
    EXPECT_EQ(readLink(home + "/l"), home + "/elsewhere/gone");

    removeAll(home + "/l");
    link("l", "{R}/b/files/gone");
    link(".mine", "{H}/elsewhere/gone");
    EXPECT_TRUE(ran(runProgram(bin, {"apply", "--prune"}, env, cwd, ""), "", "", 0));
    EXPECT_EQ(readLink(home + "/l"), home + "/elsewhere/gone");
    removeAll(home + "/l");
  }
}

}  // namespace
}  // namespace drelk::testing
