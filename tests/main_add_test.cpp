// add: adopting a file or a directory into a new or an existing package.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "ops_note.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

using MainAdd = Cli;

// The first script that add writes for a new package; root is the text that
// stands between the double quotes.
std::string freshConfig(const std::string& root) { return configTemplate("\"" + root + "\""); }

// The line tree() shows for a freshly written script at rel.
std::string freshConfigLine(const std::string& rel, const std::string& root) {
  // A tree listing gives one line to an entry, so a newline inside a file's content appears as a
  // backslash and an n. The script's own newlines are turned the same way here, and the last "\n"
  // closes the entry itself.
  return "f " + rel + " 0644 " + replaceAll(freshConfig(root), "\n", "\\n") + "\n";
}

// A Unix socket bound at path; it stays there after its descriptor closes.
// A child process binds it by its name in its directory, since the whole
// path may be longer than a socket address holds.
void makeSocket(const std::string& path) {
  // The path must hold a slash. "/t/app/s" splits into the directory "/t/app", which the child
  // enters, and the name "s", the only part that has to fit in the address.
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the copy below takes name.size() + 1 bytes: the terminating null
  // needs a place in sun_path too. Checking before the fork lets the error reach the caller as an
  // exception.
  if (name.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket name too long: " + name);
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  // Only the child changes its working directory, so the test process keeps its own and relative
  // paths used elsewhere still mean the same.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters: the address holds a bare name, so chdir has to succeed before bind, or
    // the socket would appear in whatever directory the child inherited. _exit then ends the child
    // without flushing stdio buffers or running exit handlers copied from the parent.
    const bool bound = fd >= 0 && ::chdir(dir.c_str()) == 0 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::_exit(bound ? 0 : 1);
  }
  int status = 0;
  // A failed fork is tested first, since waitpid given -1 would wait for any child at all.
  // WEXITSTATUS means something only after WIFEXITED, so a child killed by a signal counts as a
  // failure as well.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("bind " + path);
  }
}

TEST_F(MainAdd, AddFileIntoANewPackageWithTheDefaults) {
  writeFile(home + "/app/conf.txt", "hello");
  EXPECT_TRUE(ran(run({"add", "app/conf.txt"}, "\n\n"),
                  "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/app\n" +
                            freshConfigLine(".dotfiles/app/config.lua", "~/app") +
                            sub("d .dotfiles/app/files\nf .dotfiles/app/files/conf.txt 0644 hello\n"
                                "d app\nl app/conf.txt -> {R}/app/files/conf.txt\n"));
}

TEST_F(MainAdd, DotfileRoundTripThroughAddStatusAndUnlink) {
  writeFile(home + "/.bashrc", "export A=1\n");
  EXPECT_TRUE(
      ran(run({"add", ".bashrc"}, "home\n"), "Package name [bashrc]: Target path [{H}]: ", "", 0));
  EXPECT_EQ(tree(home),
            "l .bashrc -> " + repo + "/home/files/.bashrc\nd .dotfiles\nd .dotfiles/home\n" +
                freshConfigLine(".dotfiles/home/config.lua", "~") +
                "d .dotfiles/home/files\nf .dotfiles/home/files/.bashrc 0644 export A=1\\n\n");
  EXPECT_TRUE(ran(run({"status"}), "home: ok\n", "", 0));
  // A name beginning with "." is a path in the working directory.
  EXPECT_TRUE(
      ran(run({"unlink", ".bashrc"}), "restored {H}/.bashrc\nremoved home:.bashrc\n", "", 0));
  EXPECT_EQ(tree(home), "f .bashrc 0644 export A=1\\n\nd .dotfiles\nd .dotfiles/home\n" +
                            freshConfigLine(".dotfiles/home/config.lua", "~") +
                            "d .dotfiles/home/files\n");
}

// The name add offers for a file directly in the home is the file's, less
// its leading dot and last extension; elsewhere it is the directory's.
TEST_F(MainAdd, AddOffersANameAfterAFileDirectlyInTheHome) {
  const struct {
    const char* rel;
    const char* offered;
  } cases[] = {
      {".tmux.conf", "tmux"}, {".bashrc", "bashrc"}, {"notes", "notes"},
      {".a.b.c", "a.b"},      {"...", "home"},       {".config/app/x.conf", "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string at = home + "/" + c.rel;
    writeFile(at, "x");
    const RunResult added = run({"add", at});  // the defaults taken
    EXPECT_EQ(added.out.substr(0, added.out.find(':') + 2),
              std::string("Package name [") + c.offered + "]: ");
    EXPECT_EQ(readLink(at), files(c.offered) + at.substr(at.rfind('/')));
    removeAll(repo);
    removeAll(at);
  }
}

// add asks before it moves anything: a question that cannot be shown ends it
// there, with the file where it was.
TEST_F(MainAdd, AddWhoseQuestionCannotBeShownMovesNothing) {
  writeFile(home + "/.zshrc", "Z");
  const std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", drelkBinary(), "add",
                                      home + "/.zshrc"};
  EXPECT_TRUE(Ran(runProgram("/bin/sh", args, env, cwd, "zsh\n\n"), "",
                  "drelk: write stdout: no space left on device\n", 1));
  EXPECT_EQ(tree(home), "f .zshrc 0644 Z\n");
}

TEST_F(MainAdd, AddFileBelowATypedTargetRootKeepsItsPlace) {
  writeFile(home + "/app/conf.txt", "hello", 0600);
  EXPECT_TRUE(ran(run({"add", "{H}/app/conf.txt"}, " dots \n~\n"),
                  "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/dots\n" +
                            freshConfigLine(".dotfiles/dots/config.lua", "~") +
                            sub("d .dotfiles/dots/files\nd .dotfiles/dots/files/app\n"
                                "f .dotfiles/dots/files/app/conf.txt 0600 hello\n"
                                "d app\nl app/conf.txt -> {R}/dots/files/app/conf.txt\n"));
}

TEST_F(MainAdd, AddWritesATargetRootWithQuotesReadableByStatus) {
  writeFile(home + "/q\"b\\s/f", "x");
  EXPECT_TRUE(ran(run({"add", "q\"b\\s/f"}, "qb\n"),
                  "Package name [q\"b\\s]: Target path [{H}/q\"b\\s]: ", "", 0));
  EXPECT_EQ(readFile(repo + "/qb/config.lua"), freshConfig("~/q\\\"b\\\\s"));
  EXPECT_EQ(readLink(home + "/q\"b\\s/f"), repo + "/qb/files/f");
  EXPECT_TRUE(ran(run({"status"}), "qb: ok\n", "", 0));
}

TEST_F(MainAdd, AddIntoThePackageThatTargetsTheFilesDirectory) {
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
    EXPECT_EQ(
        tree(w.home),
        w.sub(
            "d .dotfiles\nd .dotfiles/x\nf .dotfiles/x/config.lua 0644 " + onThisOs("~/app") +
            "\nd .dotfiles/x/files\nf .dotfiles/x/files/new.txt 0644 N\n"
            "f .dotfiles/x/files/old.txt 0644 O\n"
            "d app\nl app/new.txt -> {R}/x/files/new.txt\nl app/old.txt -> {R}/x/files/old.txt\n"));
  }
}

// A target root spelled otherwise is the root of the path all the same:
// as a file system folding case allows (here a link among its parents gives
// the other spelling its entry), or through a link of another name. The
// package is offered, the file keeps its place below that root, and the
// package is then in order; a directory is the package's root itself.
TEST_F(MainAdd, AddFindsThePackageWhoseRootIsSpelledOtherwise) {
  const struct {
    const char* path;
    std::string err;
  } cases[] = {
      {"app/new.txt", ""},
      {"app", "drelk: cannot merge a directory into an existing package yet\n"},
  };
  for (const char* spelling : {"Home", "through"}) {
    for (const auto& c : cases) {
      World w;
      SCOPED_TRACE(std::string(spelling) + " " + c.path);
      makeLink("home", w.tmp / spelling);
      w.pkg("x", onThisOs(w.tmp / spelling + "/app"));
      writeFile(w.home + "/app/new.txt", "N");
      EXPECT_TRUE(w.ran(w.run({"add", c.path}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                        c.err, c.err.empty() ? 0 : 1));
      if (c.err.empty()) {
        EXPECT_EQ(readFile(w.repo + "/x/files/new.txt"), "N");
        EXPECT_EQ(readLink(w.home + "/app/new.txt"), w.repo + "/x/files/new.txt");
        EXPECT_TRUE(w.ran(w.run({"check"}), "x: ok\n", "", 0));
      }
    }
  }
}

TEST_F(MainAdd, AddDecliningTheMergeMakesANewPackage) {
  pkg("x", onThisOs("~/app"));
  file("x", "old.txt", "O");
  writeFile(home + "/app/new.txt", "N");
  EXPECT_TRUE(ran(
      run({"add", "app/new.txt"}, "no\n\n\n"),
      "Merge into existing package \"x\"? [Y/n]: Package name [app]: Target path [{H}/app]: ", "",
      0));
  EXPECT_EQ(tree(home), "d .dotfiles\nd .dotfiles/app\n" +
                            freshConfigLine(".dotfiles/app/config.lua", "~/app") +
                            sub("d .dotfiles/app/files\nf .dotfiles/app/files/new.txt 0644 N\n"
                                "d .dotfiles/x\nf .dotfiles/x/config.lua 0644 " +
                                onThisOs("~/app") +
                                "\nd .dotfiles/x/files\nf .dotfiles/x/files/old.txt 0644 O\n"
                                "d app\nl app/new.txt -> {R}/app/files/new.txt\n"));
}

// The package offered is the one whose target root is the nearest
// directory above the file, and the file is filed relative to that root,
// the one every later apply links it into; an existing package named
// instead offers its own root.
TEST_F(MainAdd, AddOffersThePackageWhoseRootIsNearestAboveTheFile) {
  const std::string offer = "Merge into existing package \"nvim\"? [Y/n]: ";
  struct Case {
    std::string input, out, pkg, rel;
  } cases[] = {
      {"\n", offer, "nvim", "lua/new.lua"},
      {"n\nnvim\n", offer + "Package name [lua]: ", "nvim", "lua/new.lua"},
      {"n\nother\n\n", offer + "Package name [lua]: Target path [{H}]: ", "other",
       ".config/nvim/lua/new.lua"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(visible(c.input));
    w.pkg("nvim", onThisOs("~/.config/nvim"));
    w.file("nvim", "init.lua", "I");
    w.pkg("other", onThisOs("~"));
    w.file("other", "o.txt", "O");
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    writeFile(w.home + "/.config/nvim/lua/new.lua", "N");
    EXPECT_TRUE(w.ran(w.run({"add", "{H}/.config/nvim/lua/new.lua"}, c.input), c.out, "", 0));
    EXPECT_EQ(readFile(w.files(c.pkg) + "/" + c.rel), "N");
    EXPECT_EQ(readLink(w.home + "/.config/nvim/lua/new.lua"), w.files(c.pkg) + "/" + c.rel);
    EXPECT_TRUE(w.ran(w.run({"check"}), "nvim: ok\nother: ok\n", "", 0));
  }
}

// Linked into any other root, the package's files would move to the
// script's root at the next apply; a script that cannot say its root here
// cannot take the file at all.
TEST_F(MainAdd, AddIntoAnExistingPackageRefusesBeforeMovingAnything) {
  const std::string asked = "Package name [app]: ";
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string out, err;
    std::string input = "x\n\n";
  } cases[] = {
      {"another target root", [](World& w) { w.pkg("x", onThisOs("~/elsewhere")); },
       asked + "Target path [{H}/elsewhere]: ",
       "drelk: path {H}/app/new.txt is outside target {H}/elsewhere\n"},
      {"another target root typed", [](World& w) { w.pkg("x", onThisOs("~/elsewhere")); },
       asked + "Target path [{H}/elsewhere]: ",
       "drelk: package x targets {H}/elsewhere, not {H}/app\n", "x\n~/app\n"},
      {"a relative target root", [](World& w) { w.pkg("x", onThisOs("app")); },
       asked + "Target path [{W}/app]: ",
       "drelk: path {H}/app/new.txt is outside target {W}/app\n"},
      {"no script", [](World& w) { makeDirs(w.repo + "/x"); }, asked,
       "drelk: cannot open {R}/x/config.lua: No such file or directory\n"},
      {"a broken script", [](World& w) { w.pkg("x", "return 1"); }, asked,
       "drelk: config.lua must return a table\n"},
      {"switched off here", [](World& w) { w.pkg("x", "return { target = { {OS} = false } }"); },
       asked, "drelk: target disabled for this platform\n"},
      {"no target here",
       [](World& w) { w.pkg("x", "return { target = { {OTHEROS} = '~/app' } }"); }, asked,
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
    EXPECT_TRUE(w.ran(w.run({"add", "{H}/app/new.txt"}, c.input), c.out, c.err, 1));
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

TEST_F(MainAdd, AddDirectoryBecomesANewPackageAndIsRefilledWithLinks) {
  writeFile(home + "/tool/a.txt", "A");
  writeFile(home + "/tool/sub/b.sh", "B", 0755);
  EXPECT_TRUE(ran(run({"add", "tool"}), "Package name [tool]: Target path [{H}/tool]: ", "", 0));
  EXPECT_EQ(tree(home),
            "d .dotfiles\nd .dotfiles/tool\n" +
                freshConfigLine(".dotfiles/tool/config.lua", "~/tool") +
                sub("d .dotfiles/tool/files\nf .dotfiles/tool/files/a.txt 0644 A\n"
                    "d .dotfiles/tool/files/sub\nf .dotfiles/tool/files/sub/b.sh 0755 B\n"
                    "d tool\nl tool/a.txt -> {R}/tool/files/a.txt\n"
                    "d tool/sub\nl tool/sub/b.sh -> {R}/tool/files/sub/b.sh\n"));
}

// A directory's entries keep its place below the typed target root, as a
// file does.
// The repository keeps an adopted directory's bits, so that apply makes it
// private again wherever the repository is applied.
TEST_F(MainAdd, AddOfAPrivateDirectoryKeepsItPrivate) {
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

TEST_F(MainAdd, AddDirectoryBelowATypedTargetRootKeepsItsPlace) {
  writeFile(home + "/.config/nvim/init.lua", "vim");
  writeFile(home + "/.config/nvim/lua/keys.lua", "keys");
  EXPECT_TRUE(ran(run({"add", ".config/nvim"}, "nvim\n~/.config\n"),
                  "Package name [nvim]: Target path [{H}/.config/nvim]: ", "", 0));
  EXPECT_EQ(
      tree(home),
      sub("d .config\nd .config/nvim\nl .config/nvim/init.lua -> {R}/nvim/files/nvim/init.lua\n"
          "d .config/nvim/lua\nl .config/nvim/lua/keys.lua -> {R}/nvim/files/nvim/lua/keys.lua\n"
          "d .dotfiles\nd .dotfiles/nvim\n") +
          freshConfigLine(".dotfiles/nvim/config.lua", "~/.config") +
          "d .dotfiles/nvim/files\nd .dotfiles/nvim/files/nvim\n"
          "f .dotfiles/nvim/files/nvim/init.lua 0644 vim\nd .dotfiles/nvim/files/nvim/lua\n"
          "f .dotfiles/nvim/files/nvim/lua/keys.lua 0644 keys\n");
  EXPECT_TRUE(ran(run({"status"}), "nvim: ok\n", "", 0));
}

TEST_F(MainAdd, AddDirectoryOutsideTheTypedTargetMovesNothing) {
  for (const std::string target : {"elsewhere", "tool/sub"}) {
    World w;
    SCOPED_TRACE(target);
    writeFile(w.home + "/tool/sub/a.txt", "A");
    EXPECT_TRUE(w.ran(w.run({"add", "tool"}, "newp\n~/" + target + "\n"),
                      "Package name [tool]: Target path [{H}/tool]: ",
                      "drelk: path {H}/tool is outside target {H}/" + target + "\n", 1));
    EXPECT_EQ(tree(w.home), "d tool\nd tool/sub\nf tool/sub/a.txt 0644 A\n");
  }
}

// A refused add has created nothing: no repository, no package.
TEST_F(MainAdd, AddFileOutsideTheTypedTargetCreatesNothing) {
  writeFile(home + "/app/c.txt", "C");
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "newp\n~/elsewhere\n"),
                  "Package name [app]: Target path [{H}/app]: ",
                  "drelk: path {H}/app/c.txt is outside target {H}/elsewhere\n", 1));
  EXPECT_EQ(tree(home), "d app\nf app/c.txt 0644 C\n");
}

// A rename moves nothing to another file system: add says so as the rename
// would, before it makes the repository or the package, for a file and for
// a directory's entries.
TEST_F(MainAdd, AddIntoARepositoryOnAnotherFileSystemCreatesNothing) {
  char dir[] = "/dev/shm/drelk-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    GTEST_SKIP() << "no /dev/shm to hold a repository on another file system";
  struct Remove {
    std::string path;
    ~Remove() { removeAll(path); }
  } remove{dir};
  struct stat shm, here;
  ASSERT_EQ(::stat(dir, &shm), 0);
  ASSERT_EQ(::stat(home.c_str(), &here), 0);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm lies on the file system of " << home;
  const std::string other = std::string(dir) + "/dots";
  writeFile(home + "/app/c.txt", "C");
  writeFile(home + "/tool/a.txt", "A");
  const std::string before = tree(home);
  const struct {
    std::string arg, pkgName, moved;
  } cases[] = {{"app/c.txt", "app", "c.txt"}, {"tool", "tool", "a.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_TRUE(ran(runWith({"add", c.arg}, {{"DRELK_REPO", other}}, "\n\n"),
                    "Package name [" + c.pkgName + "]: Target path [{H}/" + c.pkgName + "]: ",
                    "drelk: rename {H}/" + c.pkgName + "/" + c.moved + " " + other + "/" +
                        c.pkgName + "/files/" + c.moved + ": invalid cross-device link\n",
                    1));
    EXPECT_EQ(tree(dir), "");
    EXPECT_EQ(tree(home), before);
  }
}

// A file at the place of the package's own file is one an app saved over
// its link: adopt takes it, before add asks anything.
TEST_F(MainAdd, AddRefusesADestinationThatExists) {
  pkg("x", onThisOs("~/app"));
  file("x", "c.txt", "old");
  writeFile(home + "/app/c.txt", "new");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "\n"), "",
                  "drelk: {H}/app/c.txt is a place of package x already; use drelk adopt to take "
                  "this version into the repository\n",
                  1));
  EXPECT_EQ(tree(home), before);
}

// A file the package ignores would never be linked back to its place.
TEST_F(MainAdd, AddRefusesAFileThePackageIgnores) {
  pkg("x", onThisOs("~/app", "ignore = { '*.tmp' }"));
  writeFile(home + "/app/w.tmp", "work");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/w.tmp"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: {H}/app/w.tmp is ignored by package x; refusing to add\n", 1));
  EXPECT_EQ(tree(home), before);
}

// The link engine passes over an ignored directory whole: nothing below it
// would be linked back.
TEST_F(MainAdd, AddRefusesAFileBelowAnIgnoredDirectory) {
  struct Case {
    std::string pattern, rel;
  } cases[] = {
      {"sub", "sub/z.tmp"},
      {"s?b/deep", "sub/deep/more/z"},
      {"**/deep", "sub/deep/z"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.pattern);
    w.pkg("x", onThisOs("~/mrg", "ignore = { '" + c.pattern + "' }"));
    writeFile(w.home + "/mrg/" + c.rel, "work");
    const std::string before = tree(w.home);
    EXPECT_TRUE(
        w.ran(w.run({"add", "mrg/" + c.rel}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
              "drelk: {H}/mrg/" + c.rel + " is ignored by package x; refusing to add\n", 1));
    EXPECT_EQ(tree(w.home), before);
  }
}

// Links into the repository would move into the new package as links to
// another package's files.
TEST_F(MainAdd, AddRefusesADirectoryHoldingLinksIntoTheRepository) {
  pkg("p", onThisOs("~/t"));
  file("p", "f", "first");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "t"}, "n\nq\n\n"), "",
                  "drelk: {H}/t/f links into repository {R}; refusing to add\n", 1));
  EXPECT_EQ(tree(home), before);
}

// A link that cannot be resolved (a loop) leads nowhere, so not into the
// repository either: it is adopted as the link it is, and linked back.
TEST_F(MainAdd, AddDirectoryHoldingALinkLoopAdoptsIt) {
  writeFile(home + "/tool/a.txt", "A");
  link("tool/loop", "loop");
  link("tool/l1", "l2");
  link("tool/l2", "l1");
  EXPECT_TRUE(
      ran(run({"add", "tool"}, "\n\n"), "Package name [tool]: Target path [{H}/tool]: ", "", 0));
  EXPECT_EQ(tree(files("tool")), "f a.txt 0644 A\nl l1 -> l2\nl l2 -> l1\nl loop -> loop\n");
  EXPECT_EQ(tree(home + "/tool"),
            sub("l a.txt -> {R}/tool/files/a.txt\nl l1 -> {R}/tool/files/l1\n"
                "l l2 -> {R}/tool/files/l2\nl loop -> {R}/tool/files/loop\n"));
}

// A dangling link in the package is something too: the move would replace it.
TEST_F(MainAdd, AddRefusesADestinationHoldingADanglingLink) {
  pkg("x", onThisOs("~/app"));
  makeLink("nowhere", files("x") + "/c.txt");
  writeFile(home + "/app/c.txt", "new");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "app/c.txt"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: destination already exists: {R}/x/files/c.txt\n", 1));
  EXPECT_EQ(tree(home), before);
}

// A name beginning with "." is never a package: the default drops the dots.
TEST_F(MainAdd, AddOffersADefaultNameWithoutLeadingDots) {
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
  EXPECT_TRUE(ran(run({"add", ".../f"}, "\n\n"),
                  "Package name: ", "drelk: package name cannot be empty\n", 1));
}

// A named pipe, a socket or a device node in the repository could never be
// copied back by unlink or remove.
TEST_F(MainAdd, AddRefusesWhatIsNeitherARegularFileNorADirectory) {
  const std::string refusal = " is not a regular file or directory; refusing to add\n";
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string arg, err;
  } cases[] = {
      {"named pipe",
       [](World& w) {
         makeDirs(w.home + "/app");
         ASSERT_EQ(mkfifo((w.home + "/app/p").c_str(), 0644), 0);
       },
       "app/p", "drelk: {H}/app/p" + refusal},
      {"socket",
       [](World& w) {
         makeDirs(w.home + "/app");
         makeSocket(w.home + "/app/s");
       },
       "app/s", "drelk: {H}/app/s" + refusal},
      {"device node", [](World&) {}, "/dev/null", "drelk: /dev/null" + refusal},
      {"directory holding a named pipe",
       [](World& w) {
         writeFile(w.home + "/tool/a", "A");
         makeDirs(w.home + "/tool/sub");
         ASSERT_EQ(mkfifo((w.home + "/tool/sub/p").c_str(), 0644), 0);
       },
       "tool", "drelk: {H}/tool/sub/p" + refusal},
      {"directory holding a socket",
       [](World& w) {
         writeFile(w.home + "/tool/a", "A");
         makeSocket(w.home + "/tool/s");
       },
       "tool", "drelk: {H}/tool/s" + refusal},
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

TEST_F(MainAdd, AddFileNamedWithTwoLeadingDots) {
  writeFile(home + "/app/..cfg", "x");
  EXPECT_TRUE(
      ran(run({"add", "app/..cfg"}, "\n\n"), "Package name [app]: Target path [{H}/app]: ", "", 0));
  EXPECT_EQ(readFile(files("app") + "/..cfg"), "x");
  EXPECT_EQ(readLink(home + "/app/..cfg"), files("app") + "/..cfg");
}

TEST_F(MainAdd, AddRefusesToMergeADirectory) {
  writeFile(repo + "/x/config.lua", onThisOs("~/tool"));
  writeFile(home + "/tool/a.txt", "A");
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({"add", "tool"}, "\n"), "Merge into existing package \"x\"? [Y/n]: ",
                  "drelk: cannot merge a directory into an existing package yet\n", 1));
  // Not even the missing files directory has been made.
  EXPECT_EQ(tree(home), before);
}

TEST_F(MainAdd, AddFailsAtTheEndOfInputWhenAskedToMerge) {
  for (const char* input : {"", "y"}) {
    World w;
    SCOPED_TRACE(visible(input));
    w.pkg("x", onThisOs("~/app"));
    writeFile(w.home + "/app/new.txt", "N");
    const std::string before = tree(w.home);
    EXPECT_TRUE(w.ran(w.run({"add", "app/new.txt"}, input),
                      "Merge into existing package \"x\"? [Y/n]: ", "drelk: EOF\n", 1));
    EXPECT_EQ(tree(w.home), before);
  }
}

TEST_F(MainAdd, AddRefusesBeforeAskingOrChangingAnything) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string arg, err;
  } cases[] = {
      {"no argument", [](World&) {}, "", "drelk: missing path\n"},
      {"missing file", [](World&) {}, "nope", "drelk: lstat {H}/nope: no such file or directory\n"},
      {"symlink", [](World& w) { w.link("ln", "app"); }, "ln",
       "drelk: {H}/ln is a symlink; refusing to add\n"},
      {"link made by apply",
       [](World& w) {
         w.pkg("x", onThisOs("~"));
         w.file("x", "f", "x");
         w.link("f", "{R}/x/files/f");
       },
       "{H}/f", "drelk: {H}/f is a symlink; refusing to add\n"},
      {"file in the repository",
       [](World& w) {
         w.pkg("x", onThisOs("~/app"));
         w.file("x", "f", "x");
       },
       "{R}/x/files/f", "drelk: path {R}/x/files/f is inside repository {R}\n"},
      {"package directory", [](World& w) { w.pkg("x", onThisOs("~/app")); }, "{R}/x",
       "drelk: path {R}/x is inside repository {R}\n"},
      {"repository itself", [](World& w) { makeDirs(w.repo); }, ".dotfiles",
       "drelk: path {R} is inside repository {R}\n"},
      {"home holding the repository", [](World& w) { makeDirs(w.repo); }, ".",
       "drelk: path {H} contains repository {R}\n"},
      {"home holding a repository not made yet", [](World& w) { writeFile(w.home + "/f", "x"); },
       "{H}/", "drelk: path {H} contains repository {R}\n"},
      {"directory far above the repository", [](World&) {}, "{T}",
       "drelk: path {T} contains repository {R}\n"},
      {"directory holding the repository a link leads to",
       [](World& w) {
         makeDirs(w.home + "/src/dotfiles/x/files");
         makeLink("src/dotfiles", w.repo);
       },
       "src", "drelk: path {H}/src contains repository {R}\n"},
      {"file of the repository a link leads to",
       [](World& w) {
         writeFile(w.home + "/src/dotfiles/x/files/f", "x");
         makeLink("src/dotfiles", w.repo);
       },
       "src/dotfiles/x/files/f",
       "drelk: path {H}/src/dotfiles/x/files/f is inside repository {R}\n"},
      {"file of the repository reached through a link",
       [](World& w) {
         writeFile(w.repo + "/x/files/f", "x");
         makeLink(".", w.home + "/alias");
       },
       "alias/.dotfiles/x/files/f",
       "drelk: path {H}/alias/.dotfiles/x/files/f is inside repository {R}\n"},
      {"link into the repository spelled through a link",
       [](World& w) {
         writeFile(w.home + "/src/dotfiles/x/files/f", "x");
         makeLink("src/dotfiles", w.repo);
         writeFile(w.home + "/t/g", "g");
         w.link("t/f", "{H}/src/dotfiles/x/files/f");
       },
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

TEST_F(MainAdd, AddAcceptsANameThatOnlySharesTheRepositoryPrefix) {
  writeFile(home + "/.dotfiles-old/f", "x");
  EXPECT_TRUE(ran(run({"add", ".dotfiles-old/f"}, "old\n"),
                  "Package name [dotfiles-old]: Target path [{H}/.dotfiles-old]: ", "", 0));
  EXPECT_EQ(readLink(home + "/.dotfiles-old/f"), repo + "/old/files/f");
}

// A second path was once passed over without a word, as if added.
TEST_F(MainAdd, AddTakesOnePathAndRefusesMoreBeforeAnything) {
  writeFile(home + "/.a", "A");
  writeFile(home + "/.b", "B");
  const std::string before = tree(tmp.path());
  EXPECT_TRUE(ran(run({"add", "{H}/.a", "{H}/.b"}), "", "drelk: too many arguments\n", 1));
  EXPECT_EQ(tree(tmp.path()), before);
}

// A killed add leaves its note in the state directory of the world's home,
// as a run writes it and a kill leaves it: unlocked, with nothing removing
// it.
void leaveAddNote(const World& w, const AddNote& note) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", w.home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::_exit(Note::write(note).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The same add again finishes an add that was killed as it was answered,
// asking nothing: the entries moved and linked back stay, the second name
// of one moved half (a link and an unlink, where the system has no rename
// that refuses to replace) goes, the rest moves, and the package is linked
// back.
TEST_F(MainAdd, AddRunAgainFinishesAnAddThatWasKilled) {
  plant(home, lines({"f tool/c 0644 C", "f tool/d/e 0644 E"}));
  pkg("tool", onThisOs("~/tool"));
  plant(files("tool"), lines({"f a 0644 A", "f b 0644 B"}));
  link("tool/a", "{R}/tool/files/a");
  ASSERT_EQ(::link((files("tool") + "/b").c_str(), (home + "/tool/b").c_str()), 0);
  leaveAddNote(*this, AddNote{repo, home + "/tool", "tool", home + "/tool", true, true,
                              repo + "/.drelk-1-0.new"});

  EXPECT_TRUE(ran(run({"add", "tool"}), "", "", 0));
  EXPECT_EQ(tree(home + "/tool"),
            sub("l a -> {R}/tool/files/a\nl b -> {R}/tool/files/b\n"
                "l c -> {R}/tool/files/c\nd d\nl d/e -> {R}/tool/files/d/e\n"));
  EXPECT_EQ(tree(files("tool")), "f a 0644 A\nf b 0644 B\nf c 0644 C\nd d\nf d/e 0644 E\n");
  EXPECT_EQ(tree(repo).find(".drelk-"), std::string::npos) << tree(repo);
  EXPECT_FALSE(exists(home + "/.local")) << "the note is gone, and its directory";
}

TEST_F(MainAdd, AddRefusesInvalidPackageNamesBeforeCreatingThePackage) {
  struct Case {
    std::string dir, input, out, err;
  } cases[] = {
      {"app", "a/b\n",
       "Package name [app]: ", "drelk: invalid package name \"a/b\": a name cannot hold \"/\"\n"},
      {"app", ".\n", "Package name [app]: ",
       "drelk: invalid package name \".\": names beginning with \".\" are not packages\n"},
      {"app", " .. \n", "Package name [app]: ",
       "drelk: invalid package name \"..\": names beginning with \".\" are not packages\n"},
      {"app", ".x\n", "Package name [app]: ",
       "drelk: invalid package name \".x\": names beginning with \".\" are not packages\n"},
      {"app", "../up\n",
       "Package name [app]: ", "drelk: invalid package name \"../up\": a name cannot hold \"/\"\n"},
      {".cfg", ".cfg\n", "Package name [cfg]: ",
       "drelk: invalid package name \".cfg\": names beginning with \".\" are not packages\n"},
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

}  // namespace
}  // namespace drelk::testing

namespace drelk::testing {
namespace {

// --package and --target answer add's questions beforehand; a question
// they leave is asked, or takes its default under --no-input, which needs
// --package.
TEST_F(MainAdd, AddAnsweredByItsFlagsAsksOnlyWhatTheyLeave) {
  const std::string fresh = "d .dotfiles\nd .dotfiles/app\n" +
                            freshConfigLine(".dotfiles/app/config.lua", "~/app") +
                            "d .dotfiles/app/files\nf .dotfiles/app/files/conf.txt 0644 hello\n"
                            "d app\nl app/conf.txt -> {R}/app/files/conf.txt\n";
  const std::string merged = "d .dotfiles\nd .dotfiles/x\nf .dotfiles/x/config.lua 0644 " +
                             onThisOs("~/app") +
                             "\nd .dotfiles/x/files\nf .dotfiles/x/files/conf.txt 0644 hello\n"
                             "d app\nl app/conf.txt -> {R}/x/files/conf.txt\n";
  const std::string untouched = "d .dotfiles\nd .dotfiles/x\nf .dotfiles/x/config.lua 0644 " +
                                onThisOs("~/app") +
                                "\nd .dotfiles/x/files\nd app\nf app/conf.txt 0644 hello\n";
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input, out, err;
    int status;
    std::string tree;
  } cases[] = {
      {{"add", "app/conf.txt", "--package", "app", "--target", "~/app"}, {}, "", "", "", 0, fresh},
      {{"add", "--no-input", "app/conf.txt", "--package", "app"}, {}, "", "", "", 0, fresh},
      {{"add", "--target", "{H}/app", "app/conf.txt"},
       {},
       "\n",
       "Package name [app]: ",
       "",
       0,
       fresh},
      {{"add", "app/conf.txt", "--package", "x"}, {{"DRELK_NO_INPUT", "1"}}, "", "", "", 0, merged},
      {{"add", "app/conf.txt", "--no-input"},
       {},
       "x\n",
       "",
       "drelk: --no-input: add needs --package NAME\n",
       1,
       untouched},
      {{"add", "app/conf.txt"},
       {{"DRELK_NO_INPUT", "1"}},
       "",
       "",
       "drelk: --no-input: add needs --package NAME\n",
       1,
       untouched},
      {{"add", "app/conf.txt", "--package"},
       {},
       "",
       "",
       "drelk: --package needs a value\n",
       1,
       untouched},
      {{"add", "app/conf.txt", "--package", "x", "--target", "~/elsewhere"},
       {},
       "",
       "",
       "drelk: package x targets {H}/app, not {H}/elsewhere\n",
       1,
       untouched},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const bool intoX = c.tree != fresh;
    if (intoX) w.pkg("x", onThisOs("~/app"));
    writeFile(w.home + "/app/conf.txt", "hello");
    EXPECT_TRUE(w.ran(w.runWith(c.args, c.env, c.input), c.out, c.err, c.status));
    EXPECT_EQ(tree(w.home), w.sub(c.tree));
  }
}

// Where several packages share the nearest root, none is offered: the
// user names the package. One package alone at that root is offered.
TEST_F(MainAdd, AddNamesNoPackageWhenSeveralShareTheNearestRoot) {
  const struct {
    std::vector<std::string> packages;
    std::string input, out, pkg;
  } cases[] = {
      {{"bash", "git"}, "tmux\n\n", "Package name [tmux]: Target path [{H}]: ", "tmux"},
      {{"bash"}, "\n", "Merge into existing package \"bash\"? [Y/n]: ", "bash"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.out);
    for (const std::string& name : c.packages) {
      w.pkg(name, onThisOs("~"));
      w.file(name, "." + name + "rc", name);
    }
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    writeFile(w.home + "/.tmux.conf", "T");
    EXPECT_TRUE(w.ran(w.run({"add", "{H}/.tmux.conf"}, c.input), c.out, "", 0));
    EXPECT_EQ(tree(w.files(c.pkg)),
              "f ." + (c.pkg == "tmux" ? std::string("tmux.conf 0644 T\n")
                                       : "bashrc 0644 bash\nf .tmux.conf 0644 T\n"));
    EXPECT_EQ(readLink(w.home + "/.tmux.conf"), w.files(c.pkg) + "/.tmux.conf");
  }
}

}  // namespace
}  // namespace drelk::testing
