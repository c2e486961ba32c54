// The entry point and what every command shares: usage and version, output
// that cannot be written, where the repository is, and scripts that try to
// end the command. Like every command-line test, each case runs the built
// binary (DRELK_BIN) in a fresh world of its own (HOME, repository, working
// directory) and checks standard output, standard error, the exit status
// and the resulting file tree exactly.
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

using Main = Cli;

const std::string kUsage =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [PKG|PATH]... [--prune] [--dry-run] [--backup] [--no-hooks]\n"
    "  drelk apply --prune-orphans [--dry-run]\n"
    "  drelk add <path> [--package NAME] [--target ROOT]\n"
    "  drelk unlink <package> [--dry-run] [--keep] [--no-hooks]\n"
    "  drelk remove <package> [--dry-run] [--keep] [--no-hooks]\n"
    "  drelk status\n"
    "  drelk check [PKG|PATH]... [--porcelain]\n"
    "  drelk diff [PKG|PATH]...\n"
    "  drelk adopt <path>... [--dry-run]\n"
    "  drelk import-stow [--dry-run] [--dotfiles] [--target DIR] STOW_DIR\n"
    "  drelk facts\n"
    "Every command takes --no-input (or DRELK_NO_INPUT=1): it asks nothing.\n"
    "Run 'drelk <command> --help' for a command's flags, and 'man drelk' for the manual.\n";

TEST_F(Main, EntryPointAnswersHelpVersionAndRefusesUnknownWords) {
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
      {{"\xf0\x9f\x98\x80"
        "e\xcc\x81"},
       "",
       "drelk: unknown command \"\xf0\x9f\x98\x80"
       "e\xcc\x81\"\n",
       1},
      {{"\xed\xa0\x80\xc3"}, "", "drelk: unknown command \"\\xed\\xa0\\x80\\xc3\"\n", 1},
      {{"Apply"}, "", "drelk: unknown command \"Apply\"\n", 1},
      {{"--prune", "apply"}, "", "drelk: unknown command \"--prune\"\n", 1},
      {{"app"}, "", "drelk: unknown command \"app\"\n", 1},
      {{"status "}, "", "drelk: unknown command \"status \"\n", 1},
      {{"-V"}, "", "drelk: unknown command \"-V\"\n", 1},
      // apply refuses its arguments before it looks for the (missing) repository.
      {{"apply", "-v"}, "", "drelk: unknown flag \"-v\"\n", 1},
      // A word that is no flag names a package, and an empty one none.
      {{"apply", "--prune", "x"}, "", "drelk: open {H}/.dotfiles: no such file or directory\n", 1},
      {{"apply", ""}, "", "drelk: no package \"\"\n", 1},
      {{"check", "", "x"}, "", "drelk: no package \"\"\n", 2},
      {{"apply", "-p"}, "", "drelk: unknown flag \"-p\"\n", 1},
      {{"apply", "--dry-run", "--backup", "--force"}, "", "drelk: unknown flag \"--force\"\n", 1},
      {{"check", "--prune"}, "", "drelk: unknown flag \"--prune\"\n", 2},
      {{"apply", "--prune", "--prune", "-x", "y"}, "", "drelk: unknown flag \"-x\"\n", 1},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(visible(c.args.empty() ? "(no arguments)" : c.args[0]) + " with " +
                 std::to_string(c.args.size()) + " argument(s)");
    EXPECT_TRUE(Ran(w.run(c.args), c.out, w.sub(c.err), c.status));
    EXPECT_EQ(tree(w.home), "");
  }
}

// A failed write to standard output ends the command with status 1 and the
// error line on standard error; a run with nothing to print still succeeds.
// Every command that takes flags answers --help and -h with its own
// synopsis, anywhere among its arguments, before it looks for the (missing)
// repository. status ignores the words after it, and help prints the usage.
TEST_F(Main, CommandsAnswerTheirHelpFlags) {
  const std::string applyHelp =
      "usage: drelk apply [PKG|PATH]... [--prune] [--dry-run] [--backup] [--no-hooks]\n"
      "       drelk apply --prune-orphans [--dry-run]\n"
      "Link every file of every package (or of those named) into its target root, then deal\n"
      "with the stale links.\n"
      "\n"
      "  --prune    remove the stale links without asking\n"
      "  --dry-run  print what apply would do, every conflict included, and change nothing\n"
      "  --backup   move what is in the way aside to PLACE.drelk-backup, and link\n"
      "  --prune-orphans\n"
      "             remove the links into the repository that no package makes now\n"
      "             (switched off, ignored, target moved): the links only\n"
      "  --no-hooks\n"
      "             run no after_apply hook\n"
      "  --no-input ask nothing: keep each stale link\n"
      "\nSee 'man drelk'.\n";
  EXPECT_TRUE(ran(run({"apply", "--help"}), applyHelp, "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune", "-h"}), applyHelp, "", 0));
  for (const char* word : {"add", "unlink", "remove", "check", "facts", "diff", "adopt"}) {
    SCOPED_TRACE(word);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{word, "--help"}, std::vector<std::string>{word, "x", "-h"}}) {
      const RunResult r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("usage: drelk ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(std::string("drelk ") + word), std::string::npos) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - 17), "See 'man drelk'.\n");
    }
  }
  EXPECT_TRUE(ran(run({"status", "--help"}), "", "drelk: open {R}: no such file or directory\n", 1));
  EXPECT_TRUE(ran(run({"help", "add"}), kUsage, "", 0));
  EXPECT_EQ(tree(home), "");
}

TEST_F(Main, OutputThatCannotBeWrittenEndsTheCommandWithAnError) {
  const std::string full = "drelk: write stdout: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    bool withPackage;
    std::string err;
    int status;
  } cases[] = {
      {{"status"}, true, full, 1}, {{"--version"}, false, full, 1},
      {{"help"}, false, full, 1},  {{}, false, full, 1},
      {{"status"}, false, "", 0},  {{"unlink", "a"}, true, full, 1},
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

TEST_F(Main, MissingRepositoryIsReportedAtTheComputedPath) {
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
      {"user shorthand is not home",
       {{"HOME", "{H}"}, {"DRELK_REPO", "~me/r"}},
       "{W}",
       "{W}/~me/r"},
      {"HOME unset", {}, "{W}", "{W}/~/.dotfiles"},
      {"HOME empty", {{"HOME", ""}}, "{W}", "{W}/~/.dotfiles"},
      {"PWD through a symlink",
       {{"HOME", "{H}"}, {"DRELK_REPO", "dots"}},
       "{T}/via",
       "{T}/via/dots"},
      {"PWD naming another directory",
       {{"HOME", "{H}"}, {"DRELK_REPO", "dots"}, {"PWD", "{T}"}},
       "{W}",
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
      EXPECT_TRUE(
          w.ran(w.run({cmd}), "", "drelk: open " + c.repo + ": no such file or directory\n", 1));
      EXPECT_EQ(tree(w.tmp.path()), w.sub("d home\nl via -> {W}\nd work\n"));
    }
  }
}

TEST_F(Main, RelativeRepositoryGivesAbsoluteLinks) {
  env["DRELK_REPO"] = "dots";
  cwd = tmp / "work";
  repo = cwd + "/dots";
  pkg("p", onThisOs("~/t"));
  file("p", "f", "F");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), sub("d t\nl t/f -> {W}/dots/p/files/f\n"));
  EXPECT_TRUE(ran(run({"status"}), "p: ok\n", "", 0));
}

TEST_F(Main, RepositoryMayBeHomeItself) {
  env["DRELK_REPO"] = "~";
  repo = home;
  pkg("p", onThisOs("~/t"));
  file("p", "f", "F");
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(tree(home), sub("d p\nf p/config.lua 0644 return { target = { {OS} = '~/t' } }\n"
                            "d p/files\nf p/files/f 0644 F\nd t\nl t/f -> {H}/p/files/f\n"));
}

// A script cannot end the command: os.exit raises an error, reported like
// any error the script raises.
TEST_F(Main, OsExitInAScriptIsAnError) {
  for (const char* call : {"os.exit(0)", "os.exit()", "os.exit(1)"}) {
    World w;
    SCOPED_TRACE(call);
    const std::string msg =
        luaScriptName(w.sub("{R}/a/config.lua")) + ":2: os.exit is not allowed in config.lua\n";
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

// What a script writes comes out where it runs, among drelk's own lines:
// print and io.write go through a buffer of their own, which is written out
// as each script ends. The dry run of apply runs each script where apply
// does, before its package is planned.
TEST_F(Main, AScriptsOutputComesOutInTheOrderOfEvents) {
  pkg("a", "print('script a')\nreturn { target = { default = '~/t' } }");
  pkg("b", "io.write('script b\\n')\nreturn { target = { default = '~/t' } }");
  file("a", "x", "X");
  makeDirs(home + "/t");
  link("t/x", "{R}/a/files/x");
  link("t/stale", "{R}/a/files/gone");
  EXPECT_TRUE(ran(run({"status"}), "script a\na: stale links (1)\n  {H}/t/stale\nscript b\nb: ok\n",
                  "", 0));
  removeAll(home + "/t/x");
  EXPECT_TRUE(ran(run({"apply", "--prune", "--dry-run"}),
                  "script a\ndry-run: link {H}/t/x\nscript b\ndry-run: prune {H}/t/stale\n", "",
                  0));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "script a\nscript b\nremoved {H}/t/stale\n", "", 0));
}

// Every package's script runs at most once in a command, however many
// lookups the command makes: a script may take time, and print. Here each
// script notes each run; package a's root ~/a lies in b's, the home, where
// an app saved over b's link ~/g.
TEST_F(Main, EachCommandRunsAPackageScriptOnce) {
  const auto noting = [](const std::string& root) {
    return "local f = io.open('{T}/ran', 'a') f:write(drelk.package, '\\n') f:close()\n"
           "return {target = {default = '" +
           root + "'}}";
  };
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string ran;  // the packages whose scripts ran, in order
    int status;
  } cases[] = {
      {{"apply", "~/a/f"}, "", "a\n", 0},
      {{"check", "~/a/f"}, "", "a\n", 0},
      {{"diff", "~/a/f"}, "", "a\n", 0},
      {{"unlink", "--dry-run", "~/a/f"}, "", "a\n", 0},
      {{"adopt", "--dry-run", "{H}/g"}, "", "a\nb\n", 0},
      {{"add", "{H}/a/new"}, "\n", "a\nb\n", 0},
      {{"status"}, "", "a\nb\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    World w;
    w.pkg("a", noting("~/a"));
    w.file("a", "f", "F");
    w.pkg("b", noting("~"));
    w.file("b", "g", "G");
    ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    ::unlink((w.root() + "/ran").c_str());
    ::unlink((w.home + "/g").c_str());
    writeFile(w.home + "/g", "changed");
    writeFile(w.home + "/a/new", "N");
    const RunResult r = w.run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(readFile(w.root() + "/ran"), c.ran);
  }
}

// A line feed or another character that is not printable, in a package's
// name or in a path, is shown quoted, as in every message, so that each
// line says one thing: in the report, in its error line, and in the
// failures of the system's calls.
TEST_F(Main, NamesAndPathsWithControlCharactersAreShownQuoted) {
  pkg("new\nline", onThisOs("~/t"));
  link("t/tab\there", "{R}/new\nline/files/gone");
  pkg("z", onThisOs("~/no\x7fpe"));
  EXPECT_TRUE(ran(run({"status"}), "\"new\\nline\": stale links (1)\n  \"{H}/t/tab\\there\"\n",
                  "drelk: z: lstat \"{H}/no\\x7fpe\": no such file or directory\n", 1));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "removed \"{H}/t/tab\\there\"\n", "", 0));
  EXPECT_TRUE(ran(run({"status"}), "\"new\\nline\": ok\nz: ok\n", "", 0));
}

// A target that holds a NUL byte (a Lua string may) names no path the
// system takes: cut short there, it would name another. It is refused.
TEST_F(Main, ATargetHoldingANulByteIsRefused) {
  pkg("a", "return { target = { default = '~/t\\0x' } }");
  file("a", "f", "x");
  const std::string refused = "target \"{H}/t\\x00x\" holds a NUL byte";
  EXPECT_TRUE(ran(run({"apply"}), "", "drelk: a: " + refused + "\n", 1));
  EXPECT_TRUE(ran(run({"status"}), "", "drelk: a: " + refused + "\n", 1));
  EXPECT_TRUE(ran(
      run({"check"}),
      "a: script error: " + refused + "\nsummary: 1 script error: mend its config.lua\n", "", 1));
  EXPECT_FALSE(exists(home + "/t"));
}

// Sanitizers and valgrind reserve more address space than a limit here
// leaves; the run under valgrind (tests/valgrind.sh) leaves this test out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRELK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRELK_SANITIZED 1
#endif
#endif

// Under a limit of address space a command does its work or ends with its
// one error line and its failure's exit status (check's is 2), never with a
// signal: status and check on a home of enough directories for the search
// to use its threads, and of enough links into the repository to need more
// memory than the lowest limits give, from 8 MiB up.
TEST_F(Main, UnderAnAddressSpaceLimitACommandEndsWithItsWorkOrOneErrorLine) {
#ifdef DRELK_SANITIZED
  GTEST_SKIP() << "a sanitizer build reserves more address space than these limits";
#endif
  pkg("a", onThisOs("~"));
  file("a", "f", "x");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  for (int i = 0; i < 200; ++i) {
    const std::string dir = home + "/d" + std::to_string(i % 20) + "/e" + std::to_string(i);
    for (int j = 0; j < 40; ++j) makeLink(files("a") + "/f", dir + "/l" + std::to_string(j));
  }
  link("stale", "{R}/a/files/gone");
  const RunResult checked = run({"check"});
  ASSERT_EQ(checked.out.substr(0, checked.out.find('\n')), "a: 1 stale, 8000 orphan");
  const struct {
    std::string command, out;
    int status, failed;
  } commands[] = {
      {"status", sub("a: stale links (1)\n  {H}/stale\n"), 0, 1},
      {"check", checked.out, 1, 2},
  };
  for (const auto& c : commands) {
    for (const rlim_t mib : {8u, 9u, 10u, 12u, 16u, 24u, 32u, 64u, 256u, 1024u, 4096u}) {
      SCOPED_TRACE(c.command + " within " + std::to_string(mib) + " MiB");
      const RunResult r = runProgramWithin(mib << 20, drelkBinary(), {c.command}, env, cwd);
      const bool done = r.out == c.out && r.err.empty() && r.status == c.status;
      const bool oneLine = r.err.rfind("drelk: ", 0) == 0 && r.err.find('\n') == r.err.size() - 1;
      const bool failed = oneLine && r.status == c.failed && c.out.rfind(r.out, 0) == 0;
      EXPECT_TRUE(done || failed) << "status " << r.status << "\n"
                                  << visible(r.out.substr(0, 200) + r.err.substr(0, 200));
    }
  }
}

}  // namespace
}  // namespace drelk::testing
