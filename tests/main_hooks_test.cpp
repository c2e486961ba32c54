// The hooks of apply, unlink and remove: when they run, what they are
// given, what their failures do, and what a kill during one leaves.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

// A hook that prints "ran PKG" and logs to {T}/log what it was given: its
// package, repository, target root and directory, then the changed places.
const char kLogger[] =
    "[[echo ran $DRELK_PACKAGE; echo $DRELK_PACKAGE $DRELK_REPO $DRELK_ROOT $PWD >> {T}/log; "
    "while IFS= read -r l; do echo \"  $l\"; done < \"$DRELK_CHANGED\" >> {T}/log]]";

std::string afterApply(const std::string& hook) { return "hooks = { after_apply = " + hook + " }"; }

class MainHooks : public Cli {
 protected:
  // The log of the hooks so far; "" when none ran.
  std::string log() const { return exists(tmp / "log") ? readFile(tmp / "log") : ""; }
};

// a's hook sees its link made and its stale link pruned; b's the target
// root made too; c has no hook. Nothing to do runs nothing.
TEST_F(MainHooks, AfterApplyRunsOnceForWhatTheRunChanged) {
  pkg("a", onThisOs("~/a", afterApply(kLogger)));
  file("a", "f", "F");
  link("a/gone", sub("{R}/a/files/gone"));
  pkg("b", onThisOs("~/b", afterApply(kLogger)));
  file("b", "g", "G");
  pkg("c", onThisOs("~/c"));
  file("c", "h", "H");
  EXPECT_TRUE(ran(run({"apply"}, "p\n"),
                  "Stale links found: 1\nstale: {H}/a/gone\n" + kShortPrompt +
                      "removed {H}/a/gone\nhook a after_apply\nran a\nhook b after_apply\nran b\n",
                  "", 0));
  const std::string first =
      sub("a {R} {H}/a {R}/a\n  {H}/a/f\n  {H}/a/gone\n"
          "b {R} {H}/b {R}/b\n  {H}/b\n  {H}/b/g\n");
  EXPECT_EQ(log(), first);
  EXPECT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_EQ(log(), first);
  file("b", "g2", "G2");
  EXPECT_TRUE(ran(run({"apply"}), "hook b after_apply\nran b\n", "", 0));
  EXPECT_EQ(log(), first + sub("b {R} {H}/b {R}/b\n  {H}/b/g2\n"));
}

// a would link, b has nothing to do (linked with the hooks off), c has a
// stale link that only --prune changes, d stands in a conflict.
TEST_F(MainHooks, DryRunNamesTheHooksItWouldRunAndRunsNothing) {
  pkg("b", onThisOs("~/b", afterApply(kLogger)));
  file("b", "g", "G");
  ASSERT_TRUE(ran(run({"apply", "--no-hooks"}), "", "", 0));
  pkg("a", onThisOs("~/a", afterApply(kLogger)));
  file("a", "f", "F");
  pkg("c", onThisOs("~/c", afterApply(kLogger)));
  link("c/gone", sub("{R}/c/files/gone"));
  const std::string plan = "dry-run: mkdir {H}/a\ndry-run: link {H}/a/f\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"apply", "--dry-run"}, plan + "dry-run: stale {H}/c/gone\ndry-run: hook a after_apply\n"},
      {{"apply", "--dry-run", "--prune"},
       plan +
           "dry-run: prune {H}/c/gone\ndry-run: hook a after_apply\ndry-run: hook c after_apply\n"},
      {{"apply", "--dry-run", "--prune", "--no-hooks"}, plan + "dry-run: prune {H}/c/gone\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(ran(run(c.args), c.out, "", 0)) << c.args.back();
  // The real run would stop at the conflict, before any hook.
  pkg("d", onThisOs("~/d", afterApply(kLogger)));
  file("d", "k", "K");
  writeFile(home + "/d/k", "mine");
  EXPECT_TRUE(ran(run({"apply", "--dry-run"}),
                  plan + "dry-run: d: conflict at {H}/d/k (exists and is not a symlink)\n"
                         "dry-run: stale {H}/c/gone\n",
                  "", 1));
  EXPECT_EQ(log(), "");
}

// Each failure is told on its own line and the other hooks still run; the
// links stay, and nothing is left behind.
TEST_F(MainHooks, FailingAfterApplyEndsApplyWithStatusOne) {
  pkg("a", onThisOs("~/a", afterApply("'exit 3'")));
  pkg("b", onThisOs("~/b", afterApply("{'/bin/sh', '-c', 'echo b ran'}")));
  pkg("c", onThisOs("~/c", afterApply("{'no-such-program'}")));
  pkg("d", onThisOs("~/d", afterApply("'kill -9 $$'")));
  for (const char* p : {"a", "b", "c", "d"}) file(p, "f", p);
  const std::string tmpdir = tmp / "tmpdir";
  makeDirs(tmpdir);
  EXPECT_TRUE(ran(runWith({"apply"}, {{"TMPDIR", tmpdir}}),
                  "hook a after_apply\nhook b after_apply\nb ran\nhook c after_apply\n"
                  "hook d after_apply\n",
                  "drelk: a: hook after_apply exited with 3\n"
                  "drelk: c: hook after_apply could not start: no-such-program: not found\n"
                  "drelk: d: hook after_apply was killed by signal 9\n",
                  1));
  for (const char* p : {"a", "b", "c", "d"}) {
    EXPECT_EQ(readLink(home + "/" + p + "/f"), files(p) + "/f");
  }
  EXPECT_EQ(tree(tmpdir), "");
  EXPECT_TRUE(ran(runWith({"apply"}, {{"TMPDIR", tmpdir}}), "", "", 0));
  // No list of the changed places, no hook.
  file("b", "g", "G");
  EXPECT_TRUE(ran(runWith({"apply"}, {{"TMPDIR", tmp / "none"}}), "",
                  "drelk: b: hook after_apply could not start: open {T}/none: no such file or "
                  "directory\n",
                  1));
}

// drelk killed while its hook runs: no note of its work is left in the
// repository, and the next apply finds nothing to finish or do. An ending
// signal that can be caught takes the list of changed places with it.
TEST_F(MainHooks, DrelkKilledDuringAHookLeavesNothingToFinish) {
  struct Case {
    const char* signal;
    int status;
    size_t leftInTmpdir;
  } cases[] = {{"KILL", 128 + SIGKILL, 1}, {"TERM", 128 + SIGTERM, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    removeAll(repo);
    removeAll(home + "/a");
    const std::string tmpdir = tmp / "tmpdir" + c.signal;
    makeDirs(tmpdir);
    pkg("a", onThisOs("~/a", afterApply(std::string("'kill -") + c.signal + " $PPID'")));
    file("a", "f", "F");
    const std::string repoBefore = tree(repo);
    EXPECT_TRUE(
        ran(runWith({"apply"}, {{"TMPDIR", tmpdir}}), "hook a after_apply\n", "", c.status));
    EXPECT_EQ(tree(repo), repoBefore);
    const std::string left = tree(tmpdir);
    EXPECT_EQ(static_cast<size_t>(std::count(left.begin(), left.end(), '\n')), c.leftInTmpdir)
        << left;
    EXPECT_TRUE(ran(runWith({"apply"}, {{"TMPDIR", tmpdir}}), "", "", 0));
    EXPECT_EQ(readLink(home + "/a/f"), files("a") + "/f");
  }
}

#ifdef __linux__
// The signals between the standard ones and SIGRTMIN belong to the C library,
// which keeps any program from setting them: whatever started the test may
// have left them ignored, and no hook can be given them back.
uint64_t withoutLibcSignals(uint64_t mask) {
  for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(uint64_t{1} << (sig - 1));
  return mask;
}

// The hook starts with no signal ignored or blocked, whatever drelk was
// started with.
TEST_F(MainHooks, HookStartsWithDefaultSignalsAndAnEmptyMask) {
  pkg("a", onThisOs("~/a", afterApply("[[while IFS= read -r l; do case $l in SigBlk*|SigIgn*) "
                                      "echo \"${l#*:}\";; esac; done < /proc/$$/status]]")));
  file("a", "f", "F");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt, oldPipe;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGUSR1);
  sigprocmask(SIG_BLOCK, &held, &old);
  const RunResult r = run({"apply"});
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "hook a after_apply\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  std::istringstream masks(r.out.substr(head.size()));
  std::string blocked, ignored;
  ASSERT_TRUE(masks >> blocked >> ignored) << r.out;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << "blocked: " << blocked;
  EXPECT_EQ(withoutLibcSignals(std::stoull(ignored, nullptr, 16)), 0u) << "ignored: " << ignored;
}
#endif

class MainHooksBeforeUnlink : public MainHooks, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string word() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Words, MainHooksBeforeUnlink, ::testing::Values("unlink", "remove"));

// A veto leaves the package exactly as it was; a dry run names the hook
// and runs it not; --no-hooks passes it by.
TEST_P(MainHooksBeforeUnlink, VetoLeavesThePackageUntouched) {
  pkg("a", onThisOs("~/t",
                    "hooks = { before_unlink = 'echo $DRELK_PACKAGE $DRELK_ROOT $PWD; exit 4' }"));
  file("a", "f", "F");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  const std::string before = tree(home);
  EXPECT_TRUE(ran(run({word(), "a"}), "hook a before_unlink\na {H}/t {R}/a\n",
                  "drelk: a: hook before_unlink exited with 4; nothing changed\n", 1));
  EXPECT_EQ(tree(home), before);
  EXPECT_TRUE(ran(run({word(), "a:f", "--dry-run"}),
                  "dry-run: hook a before_unlink\ndry-run: restore {H}/t/f\ndry-run: remove a:f\n",
                  "", 0));
  EXPECT_EQ(tree(home), before);
  EXPECT_TRUE(
      ran(run({word(), "a", "--no-hooks"}), "restored {H}/t/f\nremoved package a\n", "", 0));
  // A package switched off here runs none of its hooks.
  pkg("off", "return { target = { {OS} = false }, hooks = { before_unlink = 'echo ran' } }");
  EXPECT_TRUE(ran(run({word(), "off"}), "", "drelk: target disabled for this platform\n", 1));
}

// A program named by a relative path is taken from the package directory,
// and one named without "/" is looked for on PATH.
TEST_P(MainHooksBeforeUnlink, HookThatSucceedsRunsBeforeTheRestore) {
  pkg("a", onThisOs("~/t", "hooks = { before_unlink = { './ok.sh', 'with args' } }"));
  writeFile(repo + "/a/ok.sh", "#!/bin/sh\nls \"$DRELK_ROOT/f\" && echo \"ok $1\"\n", 0755);
  file("a", "f", "F");
  ASSERT_TRUE(ran(run({"apply"}), "", "", 0));
  EXPECT_TRUE(ran(runWith({word(), "a"}, {{"PATH", "/nowhere:/usr/bin:/bin"}}),
                  "hook a before_unlink\n{H}/t/f\nok with args\nrestored {H}/t/f\n"
                  "removed package a\n",
                  "", 0));
}

}  // namespace
}  // namespace drelk::testing
