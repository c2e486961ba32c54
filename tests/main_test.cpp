// Command-line tests: each case runs the built binary (DRELK_BIN) in a fresh
// world of its own (HOME, repository, working directory) and checks standard
// output, standard error, the exit status and the resulting file tree exactly.
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    "  drelk apply [--prune] [--dry-run] [--backup]\n"
    "  drelk add <path>\n"
    "  drelk unlink <package> [--dry-run] [--keep]\n"
    "  drelk remove <package> [--dry-run] [--keep]\n"
    "  drelk status\n"
    "  drelk check [--porcelain]\n";

const std::string kShortPrompt = "action [p=prune, i=ignore]: ";
const std::string kLongPrompt = "action [p=prune, u=unlink, i=ignore]: ";

// The first script that add writes for a new package; root is the text that
// stands between the double quotes.
std::string freshConfig(const std::string& root) { return configTemplate("\"" + root + "\""); }

// The line tree() shows for a freshly written script at rel.
std::string freshConfigLine(const std::string& rel, const std::string& root) {
  return "f " + rel + " 0644 " + replaceAll(freshConfig(root), "\n", "\\n") + "\n";
}

// A script linking into root on this platform, with more table fields if given.
std::string onThisOs(const std::string& root, const std::string& more = "") {
  return "return { target = { " + std::string(osKey) + " = '" + root + "' }" + (more.empty() ? "" : ", " + more) + " }";
}

// A Unix socket bound at path; it stays there after its descriptor closes.
void makeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("bind " + path);
}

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
      {{"apply", "--dry-run", "--backup", "--force"}, "", "drelk: unknown flag \"--force\"\n", 1},
      {{"check", "--prune"}, "", "drelk: unknown flag \"--prune\"\n", 2},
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

// A failed write to standard output ends the command with status 1 and the
// error line on standard error; a run with nothing to print still succeeds.
TEST_F(Cli, OutputThatCannotBeWrittenEndsTheCommandWithAnError) {
  const std::string full = "drelk: write stdout: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    bool withPackage;
    std::string err;
    int status;
  } cases[] = {
      {{"status"}, true, full, 1},
      {{"--version"}, false, full, 1},
      {{"help"}, false, full, 1},
      {{}, false, full, 1},
      {{"status"}, false, "", 0},
      {{"unlink", "a"}, true, full, 1},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    makeDirs(w.repo);
    if (c.withPackage) {
      w.pkg("a", onThisOs("~/t"));
      w.file("a", "f", "F");
      w.link("t/f", "{R}/a/files/f");
    }
    // The shell only points standard output at the full device.
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", drelkBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(Ran(runProgram("/bin/sh", args, w.env, w.cwd, ""), "", c.err, c.status));
    // unlink stops at its first report, before it deletes the package.
    if (c.withPackage) {
      EXPECT_TRUE(exists(w.files("a") + "/f") && readFile(w.files("a") + "/f") == "F");
    }
  }
}

// add asks before it moves anything: a question that cannot be shown ends it
// there, with the file where it was.
TEST_F(Cli, AddWhoseQuestionCannotBeShownMovesNothing) {
  writeFile(home + "/.zshrc", "Z");
  const std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", drelkBinary(), "add",
                                      home + "/.zshrc"};
  EXPECT_TRUE(Ran(runProgram("/bin/sh", args, env, cwd, "zsh\n\n"), "",
                  "drelk: write stdout: no space left on device\n", 1));
  EXPECT_EQ(tree(home), "d .dotfiles\nf .zshrc 0644 Z\n");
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

// A directory apply creates takes the permission bits of its directory in
// the files directory, less the umask; the owner keeps the right to link
// into it. The target root matches the files directory itself; directories
// above it match none and get 0755.
TEST_F(Cli, ApplyCreatesDirectoriesWithTheBitsOfTheirRepositoryDirectories) {
  pkg("a", onThisOs("~/t"));
  pkg("b", onThisOs("~/deep/er/u"));
  const std::pair<const char*, mode_t> dirs[] = {
      {"gnupg", 0700}, {"gnupg/private-keys-v1.d", 0700}, {"shared", 0750}, {"open", 0755}, {"locked", 0555}};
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
      {022, {{"t", 0755}, {"t/gnupg", 0700}, {"t/gnupg/private-keys-v1.d", 0700}, {"t/shared", 0750},
             {"t/open", 0755}, {"t/locked", 0755}, {"deep", 0755}, {"deep/er", 0755}, {"deep/er/u", 0700}}},
      {027, {{"t", 0750}, {"t/gnupg", 0700}, {"t/gnupg/private-keys-v1.d", 0700}, {"t/shared", 0750},
             {"t/open", 0750}, {"t/locked", 0750}, {"deep", 0750}, {"deep/er", 0750}, {"deep/er/u", 0700}}},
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

// A script cannot end the command: os.exit raises an error, reported like
// any error the script raises.
TEST_F(Cli, OsExitInAScriptIsAnError) {
  const std::string msg = "{R}/a/config.lua:2: os.exit is not allowed in config.lua\n";
  for (const char* call : {"os.exit(0)", "os.exit()", "os.exit(1)"}) {
    World w;
    SCOPED_TRACE(call);
    w.pkg("a", "local t = { target = { default = '~/t' } }\n" + std::string(call) + "\nreturn t");
    w.file("a", "f", "x");
    w.pkg("b", onThisOs("~/u"));
    EXPECT_TRUE(w.ran(w.run({"apply"}), "", "drelk: a: " + msg, 1));
    EXPECT_TRUE(w.ran(w.run({"status"}), "", "drelk: a: " + msg, 1));
    EXPECT_TRUE(w.ran(w.run({"unlink", "a"}), "", "drelk: " + msg, 1));
    EXPECT_FALSE(exists(w.home + "/u"));
  }
  // Caught like any error, it ends nothing.
  pkg("a", "pcall(os.exit, 0)\nreturn { target = { default = '~/t' } }");
  makeDirs(home + "/t");
  EXPECT_TRUE(ran(run({"status"}), "a: ok\n", "", 0));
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

// The file is filed relative to the package's own target root, the one
// every later apply links it into.
TEST_F(Cli, AddIntoAnotherExistingPackageKeepsItsPlaceBelowThePackagesRoot) {
  pkg("other", onThisOs("~"));
  file("other", "o.txt", "O");
  writeFile(home + "/app/new.txt", "N");
  EXPECT_TRUE(ran(run({"add", "app/new.txt"}, "other\n~/./\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), sub("d .dotfiles\nd .dotfiles/other\nf .dotfiles/other/config.lua 0644 " + onThisOs("~") +
                            "\nd .dotfiles/other/files\nd .dotfiles/other/files/app\n"
                            "f .dotfiles/other/files/app/new.txt 0644 N\nf .dotfiles/other/files/o.txt 0644 O\n"
                            "d app\nl app/new.txt -> {R}/other/files/app/new.txt\nl o.txt -> {R}/other/files/o.txt\n"));
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
}

// Linked into any other root, the package's files would move to the
// script's root at the next apply; a script that cannot say its root here
// cannot take the file at all.
TEST_F(Cli, AddIntoAnExistingPackageRefusesBeforeMovingAnything) {
  const std::string asked = "Package name [app]: ";
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string out, err;
  } cases[] = {
      {"another target root", [](World& w) { w.pkg("x", onThisOs("~/elsewhere")); },
       asked + "Target path [{H}/app]: ", "drelk: package x targets {H}/elsewhere, not {H}/app\n"},
      {"a relative target root", [](World& w) { w.pkg("x", onThisOs("app")); },
       asked + "Target path [{H}/app]: ", "drelk: package x targets {W}/app, not {H}/app\n"},
      {"no script", [](World& w) { makeDirs(w.repo + "/x"); }, asked,
       "drelk: cannot open {R}/x/config.lua: No such file or directory\n"},
      {"a broken script", [](World& w) { w.pkg("x", "return 1"); }, asked,
       "drelk: config.lua must return a table\n"},
      {"switched off here", [](World& w) { w.pkg("x", "return { target = { {OS} = false } }"); }, asked,
       "drelk: target disabled for this platform\n"},
      {"no target here", [](World& w) { w.pkg("x", "return { target = { {OTHEROS} = '~/app' } }"); }, asked,
       "drelk: missing target for {OS} and default\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    w.cwd = w.tmp.path() + "/work";
    makeDirs(w.cwd);
    c.setup(w);
    writeFile(w.home + "/app/new.txt", "N");
    const std::string before = tree(w.tmp.path());
    EXPECT_TRUE(w.ran(w.run({"add", "{H}/app/new.txt"}, "x\n\n"), c.out, c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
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

// A directory's entries keep its place below the typed target root, as a
// file does.
// The repository keeps an adopted directory's bits, so that apply makes it
// private again wherever the repository is applied.
TEST_F(Cli, AddOfAPrivateDirectoryKeepsItPrivate) {
  for (const char* root : {"", "~"}) {  // "": the default, the directory itself
    World w;
    SCOPED_TRACE(*root == 0 ? "default target" : root);
    writeFile(w.home + "/.gnupg/private-keys-v1.d/key", "K");
    ASSERT_EQ(chmod((w.home + "/.gnupg/private-keys-v1.d").c_str(), 0700), 0);
    ASSERT_EQ(chmod((w.home + "/.gnupg").c_str(), 0700), 0);
    ASSERT_EQ(w.run({"add", "{H}/.gnupg"}, std::string("gnupg\n") + root + "\n").status, 0);
    const std::string adopted = w.files("gnupg") + (*root == 0 ? "" : "/.gnupg");
    EXPECT_EQ(modeOf(adopted), 0700u);
    EXPECT_EQ(modeOf(adopted + "/private-keys-v1.d"), 0700u);
    EXPECT_EQ(modeOf(w.home + "/.gnupg"), 0700u);
  }
}

TEST_F(Cli, AddDirectoryBelowATypedTargetRootKeepsItsPlace) {
  writeFile(home + "/.config/nvim/init.lua", "vim");
  writeFile(home + "/.config/nvim/lua/keys.lua", "keys");
  EXPECT_TRUE(ran(run({"add", ".config/nvim"}, "nvim\n~/.config\n"),
                  "Package name [nvim]: Target path [{H}/.config/nvim]: ", "", 0));
  EXPECT_EQ(tree(home), sub("d .config\nd .config/nvim\nl .config/nvim/init.lua -> {R}/nvim/files/nvim/init.lua\n"
                            "d .config/nvim/lua\nl .config/nvim/lua/keys.lua -> {R}/nvim/files/nvim/lua/keys.lua\n"
                            "d .dotfiles\nd .dotfiles/nvim\n") +
                            freshConfigLine(".dotfiles/nvim/config.lua", "~/.config") +
                            "d .dotfiles/nvim/files\nd .dotfiles/nvim/files/nvim\n"
                            "f .dotfiles/nvim/files/nvim/init.lua 0644 vim\nd .dotfiles/nvim/files/nvim/lua\n"
                            "f .dotfiles/nvim/files/nvim/lua/keys.lua 0644 keys\n");
  EXPECT_TRUE(ran(run({"status"}), "nvim: ok\n", "", 0));
}

TEST_F(Cli, AddDirectoryOutsideTheTypedTargetMovesNothing) {
  for (const std::string target : {"elsewhere", "tool/sub"}) {
    World w;
    SCOPED_TRACE(target);
    writeFile(w.home + "/tool/sub/a.txt", "A");
    EXPECT_TRUE(w.ran(w.run({"add", "tool"}, "newp\n~/" + target + "\n"),
                      "Package name [tool]: Target path [{H}/tool]: ",
                      "drelk: path {H}/tool is outside target {H}/" + target + "\n", 1));
    EXPECT_EQ(tree(w.home), "d .dotfiles\nd .dotfiles/newp\n" +
                                freshConfigLine(".dotfiles/newp/config.lua", "~/" + target) +
                                "d .dotfiles/newp/files\nd tool\nd tool/sub\nf tool/sub/a.txt 0644 A\n");
  }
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

// The link engine passes over an ignored directory whole: nothing below it
// would be linked back.
TEST_F(Cli, AddRefusesAFileBelowAnIgnoredDirectory) {
  struct Case {
    std::string pattern, rel, defaultDir;
  } cases[] = {
      {"sub", "sub/z.tmp", "sub"},
      {"s?b/deep", "sub/deep/more/z", "sub/deep/more"},
      {"**/deep", "sub/deep/z", "sub/deep"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.pattern);
    w.pkg("x", onThisOs("~/mrg", "ignore = { '" + c.pattern + "' }"));
    writeFile(w.home + "/mrg/" + c.rel, "work");
    const std::string before = tree(w.home);
    EXPECT_TRUE(w.ran(w.run({"add", "mrg/" + c.rel}, "x\n~/mrg\n"),
                      "Package name [" + c.defaultDir.substr(c.defaultDir.rfind('/') + 1) +
                          "]: Target path [{H}/mrg/" + c.defaultDir + "]: ",
                      "drelk: {H}/mrg/" + c.rel + " is ignored by package x; refusing to add\n", 1));
    EXPECT_EQ(tree(w.home), before);
  }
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

// A name beginning with "." is never a package: the default drops the dots.
TEST_F(Cli, AddOffersADefaultNameWithoutLeadingDots) {
  struct Case {
    std::string dir, name;
  } cases[] = {{".ssh", "ssh"}, {".config", "config"}, {"..x", "x"}, {"a.b", "a.b"}};
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.dir);
    writeFile(w.home + "/" + c.dir + "/f", "x");
    EXPECT_TRUE(w.ran(w.run({"add", c.dir + "/f"}, "\n\n"),
                      "Package name [" + c.name + "]: Target path [{H}/" + c.dir + "]: ", "", 0));
    EXPECT_EQ(readLink(w.home + "/" + c.dir + "/f"), w.files(c.name) + "/f");
  }
  // Nothing is left of "...": no default at all.
  writeFile(home + "/.../f", "x");
  EXPECT_TRUE(ran(run({"add", ".../f"}, "\n\n"), "Package name: ", "drelk: package name cannot be empty\n", 1));
}

// A named pipe, a socket or a device node in the repository could never be
// copied back by unlink or remove.
TEST_F(Cli, AddRefusesWhatIsNeitherARegularFileNorADirectory) {
  const std::string refusal = " is not a regular file or directory; refusing to add\n";
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string arg, err;
  } cases[] = {
      {"named pipe", [](World& w) { makeDirs(w.home + "/app"); ASSERT_EQ(mkfifo((w.home + "/app/p").c_str(), 0644), 0); },
       "app/p", "drelk: {H}/app/p" + refusal},
      {"socket", [](World& w) { makeDirs(w.home + "/app"); makeSocket(w.home + "/app/s"); }, "app/s",
       "drelk: {H}/app/s" + refusal},
      {"device node", [](World&) {}, "/dev/null", "drelk: /dev/null" + refusal},
      {"directory holding a named pipe",
       [](World& w) { writeFile(w.home + "/tool/a", "A"); makeDirs(w.home + "/tool/sub");
                      ASSERT_EQ(mkfifo((w.home + "/tool/sub/p").c_str(), 0644), 0); },
       "tool", "drelk: {H}/tool/sub/p" + refusal},
      {"directory holding a socket",
       [](World& w) { writeFile(w.home + "/tool/a", "A"); makeSocket(w.home + "/tool/s"); }, "tool",
       "drelk: {H}/tool/s" + refusal},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.what);
    c.setup(w);
    const std::string before = tree(w.tmp.path());
    EXPECT_TRUE(w.ran(w.run({"add", c.arg}, "\n\n\n"), "", c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

TEST_F(Cli, AddFileNamedWithTwoLeadingDots) {
  writeFile(home + "/app/..cfg", "x");
  EXPECT_TRUE(ran(run({"add", "app/..cfg"}, "\n\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(readFile(files("app") + "/..cfg"), "x");
  EXPECT_EQ(readLink(home + "/app/..cfg"), files("app") + "/..cfg");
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
      {"directory holding the repository a link leads to",
       [](World& w) { makeDirs(w.home + "/src/dotfiles/x/files"); makeLink("src/dotfiles", w.repo); }, "src",
       "drelk: path {H}/src contains repository {R}\n"},
      {"file of the repository a link leads to",
       [](World& w) { writeFile(w.home + "/src/dotfiles/x/files/f", "x"); makeLink("src/dotfiles", w.repo); },
       "src/dotfiles/x/files/f", "drelk: path {H}/src/dotfiles/x/files/f is inside repository {R}\n"},
      {"file of the repository reached through a link",
       [](World& w) { writeFile(w.repo + "/x/files/f", "x"); makeLink(".", w.home + "/alias"); },
       "alias/.dotfiles/x/files/f", "drelk: path {H}/alias/.dotfiles/x/files/f is inside repository {R}\n"},
      {"link into the repository spelled through a link",
       [](World& w) { writeFile(w.home + "/src/dotfiles/x/files/f", "x"); makeLink("src/dotfiles", w.repo);
                      writeFile(w.home + "/t/g", "g"); w.link("t/f", "{H}/src/dotfiles/x/files/f"); },
       "t", "drelk: {H}/t/f links into repository {R}; refusing to add\n"},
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
                  "Package name [dotfiles-old]: Target path [{H}/.dotfiles-old]: ", "", 0));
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
      {".cfg", ".cfg\n", "Package name [cfg]: ", "drelk: invalid package name \".cfg\"\n"},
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

// The files that no copy keeps are named as they go: n was never linked,
// and p's place holds the user's own file.
TEST_P(UnlinkOrRemove, WholePackageIsRestoredThenDeleted) {
  linkedPackage(*this);
  EXPECT_TRUE(ran(run({word(), "a"}),
                  "restored {H}/t/d/y\nrestored {H}/t/d/z\nrestored {H}/t/run.sh\nrestored {H}/t/x\n"
                  "deleted {R}/a/files/n\ndeleted {R}/a/files/p\nremoved package a\n",
                  "", 0));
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

// With the repository or the home reached through a link, the links apply
// made spell the files directory otherwise than unlink does. A link whose
// destination is the repository entry itself counts all the same; one that
// merely leads to the same file as a repository link does not.
TEST_P(UnlinkOrRemove, ALinkToTheRepositoryFileCountsHoweverItIsSpelled) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> applyEnv, unlinkEnv;
    std::string place;  // the target root as unlink spells it
  } cases[] = {
      {"repository through a link", {{"HOME", "{H}"}}, {{"HOME", "{H}"}, {"DRELK_REPO", "{H}/src/dotfiles"}}, "{H}/t"},
      {"repository spelled by the link", {{"HOME", "{H}"}, {"DRELK_REPO", "{H}/src/dotfiles"}}, {{"HOME", "{H}"}}, "{H}/t"},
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
    for (const auto& [k, v] : c.applyEnv) w.env[k] = w.sub(v);
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    // By hand: m's place leads to the file m leads to, o's to another file.
    ASSERT_EQ(unlink((w.home + "/t/m").c_str()), 0);
    makeLink(w.tmp / "outside/f", w.home + "/t/m");
    ASSERT_EQ(unlink((w.home + "/t/o").c_str()), 0);
    makeLink(w.tmp / "outside/o", w.home + "/t/o");

    w.env.clear();
    for (const auto& [k, v] : c.unlinkEnv) w.env[k] = w.sub(v);
    const std::string files = (c.unlinkEnv.count("DRELK_REPO") ? c.unlinkEnv.at("DRELK_REPO")
                                                                : c.unlinkEnv.at("HOME") + "/.dotfiles") +
                              "/p/files";
    EXPECT_TRUE(w.ran(w.run({word(), "p"}),
                      w.sub("restored " + c.place + "/l\nrestored " + c.place + "/x\ndeleted " + files +
                            "/m\ndeleted " + files + "/o\nremoved package p\n"),
                      "", 0));
    EXPECT_EQ(tree(w.home + "/t"), w.sub("f l 0644 F\nl m -> {T}/outside/f\nl o -> {T}/outside/o\nf x 0644 X\n"));
    EXPECT_EQ(tree(w.home + "/src"), "d dotfiles\n");
  }
}

// "restored %s" reports a copy that stands at the place: a copy that
// cannot be made reports nothing, and the link stays.
TEST_P(UnlinkOrRemove, AFailedCopyIsNotReportedAsRestored) {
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
TEST_P(UnlinkOrRemove, RestoresAFileWithALongName) {
  const std::string name(250, 'n');
  pkg("p", onThisOs("~/t"));
  file("p", name, "long");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_TRUE(ran(run({word(), "p"}), "restored {H}/t/" + name + "\nremoved package p\n", "", 0));
  EXPECT_EQ(tree(home + "/t"), "f " + name + " 0644 long\n");
}

// A dry run says all that the real run does: what it restores, what it
// deletes with no copy kept, and what it removes.
TEST_P(UnlinkOrRemove, DryRunOnlyReports) {
  const std::string restores = "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\n"
                               "dry-run: restore {H}/t/run.sh\ndry-run: restore {H}/t/x\n";
  const std::string all = restores +
                          "dry-run: delete {R}/a/files/n\ndry-run: delete {R}/a/files/p\n"
                          "dry-run: remove package a\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"a", "--dry-run"}, all},
      {{"--dry-run", "a"}, all},
      {{"--dry-run", "a", "--dry-run"}, all},
      {{"~/t", "--dry-run"},
       restores + "dry-run: delete {R}/a/files/n\ndry-run: delete {R}/a/files/p\ndry-run: remove a:.\n"},
      {{"--dry-run", "a:d"}, "dry-run: restore {H}/t/d/y\ndry-run: restore {H}/t/d/z\ndry-run: remove a:d\n"},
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
std::string plainBinary() { return drelkBinary() + "_reference"; }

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
    if (pick(3) == 0) manyLinksOfOnePackage();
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
    const auto& [pkgName, root] = packageRoots_[static_cast<size_t>(pick(static_cast<int>(packageRoots_.size())))];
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

  // Enough links of one package, present and stale, for their staleness
  // tests to be shared among threads.
  void manyLinksOfOnePackage() {
    const std::string files = w_.files(somePackage());
    for (int i = 0; i < 300; ++i) {
      const std::string at = w_.home + "/many/" + std::to_string(i % 7) + "/" + std::to_string(i);
      makeLink(files + "/" + randomRel(), at);
    }
  }

  std::mt19937 rng_;
  const World& w_;
  std::vector<std::pair<std::string, std::string>> packageRoots_;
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

// Paths below a target root longer than the system takes are searched like
// any other: status and a prune give at the bottom of 300 levels of
// 20-letter names what they give at the bottom of two.
TEST(LongPaths, StatusAndPruneReachThemAsAShallowTree) {
  for (int levels : {2, 300}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    World w;
    w.pkg("a", onThisOs("~"));
    w.file("a", "f", "x");
    const std::string bottom = makeChain(w.home + "/deep", std::string(20, 'x'), levels,
                                         {{"f", w.files("a") + "/f"}, {"stale", w.files("a") + "/gone"}});
    auto shown = [&](const RunResult& r) {
      return "status " + std::to_string(r.status) + "\n" + replaceAll(r.out, bottom, "{D}") + r.err;
    };
    EXPECT_EQ(shown(w.run({"status"})), "status 0\na: stale links (1)\n  {D}/stale\n");
    EXPECT_EQ(shown(w.run({"apply", "--prune"})), "status 0\nremoved {D}/stale\n");
    EXPECT_EQ(shown(w.run({"status"})), "status 0\na: ok\n");
    removeDeep(w.home + "/deep");
  }
}

// The search's threads fit within a low limit of open descriptors: a run
// under it on a home of many directories finds what it finds without one.
TEST_F(Cli, StatusUnderALowDescriptorLimitSearchesAHomeOfManyDirectories) {
  pkg("a", onThisOs("~"));
  file("a", "f", "x");
  for (int i = 0; i < 3000; ++i) makeDirs(home + "/d/" + std::to_string(i % 30) + "/" + std::to_string(i));
  link("d/7/2977/stale", "{R}/a/files/gone");
  ScopedDescriptorLimit limit(16);
  EXPECT_TRUE(ran(run({"status"}), "a: stale links (1)\n  {H}/d/7/2977/stale\n", "", 0));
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
