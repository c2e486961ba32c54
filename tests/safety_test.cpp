// Fault injection: the built binary meets directories it may not list or
// write, a repository it may not change, and copies that fail part-way; in
// every case it stops with the right error and keeps every byte of the
// user's files somewhere.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config.h"
#include "safety_support.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

// The shared world with its repository made, as a user's home has it, and
// runs as the unprivileged user.
struct SafetyWorld : World {
  SafetyWorld() { makeDirs(repo); }
  RunResult runUnprivileged(const std::vector<std::string>& args) const {
    return testing::runUnprivileged(args, env, home, "");
  }
};

#define SKIP_UNLESS_UNPRIVILEGED_RUNS()                                      \
  do {                                                                       \
    std::string why;                                                         \
    if (!canRunUnprivileged(why)) GTEST_SKIP() << "permission tests: " << why; \
  } while (0)

// ---- Directories that cannot be listed or written ----

// A directory below a target root that the user may not open (as rootless
// container storage is) holds nothing the search could examine or prune:
// status and apply pass it over and go on. A target root that cannot be
// read still stops them.
TEST(SafetyPermissions, TheStaleSearchPassesOverADirectoryItCannotList) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  SafetyWorld w;
  w.package("a", w.home + "/ta", {{"f", "1"}});
  w.package("b", w.home + "/tb", {{"f", "2"}});
  w.package("c", w.home + "/tc", {{"f", "3"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  makeLink(w.files("b") + "/gone", w.home + "/tb/locked/stale");
  makeLink(w.files("b") + "/gone", w.home + "/tb/stale");
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.home + "/tb/locked").c_str(), 0), 0);

  EXPECT_TRUE(Ran(w.runUnprivileged({"status"}),
                  "a: ok\nb: stale links (1)\n  " + w.home + "/tb/stale\nc: ok\n", "", 0));
  EXPECT_TRUE(Ran(w.runUnprivileged({"apply", "--prune"}), "removed " + w.home + "/tb/stale\n",
                  "", 0));
  ASSERT_EQ(chmod((w.home + "/tb/locked").c_str(), 0755), 0);
  EXPECT_TRUE(isSymlink(w.home + "/tb/locked/stale"));
  EXPECT_FALSE(exists(w.home + "/tb/stale"));

  // The root that may be listed but not searched stops them too. b has no
  // file left to link, so that apply gets as far as its search.
  removeAll(w.files("b") + "/f");
  for (const mode_t mode : {mode_t{0}, mode_t{0600}, mode_t{0400}}) {
    SCOPED_TRACE("mode 0" + std::to_string(mode >> 6) + "00");
    ASSERT_EQ(chmod((w.home + "/tb").c_str(), mode), 0);
    const std::string refused = "drelk: b: open " + w.home + "/tb: permission denied\n";
    EXPECT_TRUE(Ran(w.runUnprivileged({"status"}), "a: ok\n", refused, 1));
    EXPECT_TRUE(Ran(w.runUnprivileged({"apply", "--prune"}), "", refused, 1));
    ASSERT_EQ(chmod((w.home + "/tb").c_str(), 0755), 0);
  }
}

// A link into a directory the user may not search cannot be resolved, so
// it cannot be seen to lead into the repository: its text does not, and it
// is adopted as the link it is.
TEST(SafetyPermissions, AddAdoptsADirectoryHoldingALinkIntoADirectoryItCannotSearch) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  SafetyWorld w;
  writeFile(w.home + "/tool/a.txt", "A");
  writeFile(w.home + "/locked/secret", "S");
  makeLink(w.home + "/locked/secret", w.home + "/tool/x");
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.home + "/locked").c_str(), 0), 0);

  EXPECT_TRUE(Ran(w.runUnprivileged({"add", w.home + "/tool"}),
                  "Package name [tool]: Target path [" + w.home + "/tool]: ", "", 0));
  ASSERT_EQ(chmod((w.home + "/locked").c_str(), 0755), 0);
  EXPECT_EQ(tree(w.files("tool")), "f a.txt 0644 A\nl x -> " + w.home + "/locked/secret\n");
  EXPECT_EQ(readLink(w.home + "/tool/x"), w.files("tool") + "/x");
}

// A place below a directory the user may not search cannot be examined:
// check ends with that error rather than tell the place missing.
TEST(SafetyPermissions, CheckEndsAtAPlaceItCannotExamine) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  SafetyWorld w;
  w.package("p", w.home + "/t", {{"a", "A"}, {"d/b", "B"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.home + "/t/d").c_str(), 0), 0);
  EXPECT_TRUE(Ran(w.runUnprivileged({"check"}), "",
                  "drelk: p: lstat " + w.home + "/t/d/b: permission denied\n", 2));
  ASSERT_EQ(chmod((w.home + "/t/d").c_str(), 0755), 0);
}

struct UnwritableCase {
  const char* name;
  const char* lockedDir;  // below the target root, made read-only
  const char* deepFile;   // the package's file below it
  const char* error;      // {R} files, {T} target root
};

class SafetyUnwritableTarget : public ::testing::TestWithParam<UnwritableCase> {};

std::string expand(std::string text, const World& w, const std::string& target) {
  for (size_t at; (at = text.find("{R}")) != std::string::npos;) text.replace(at, 3, w.files("p"));
  for (size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, target);
  return text;
}

TEST_P(SafetyUnwritableTarget, ApplyStopsWithTheSystemErrorAndChangesNothingElse) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  const UnwritableCase& c = GetParam();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"b", "first in walk order"}, {c.deepFile, "below the locked dir"}});
  makeDirs(target + "/" + c.lockedDir);
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((target + "/" + c.lockedDir).c_str(), 0555), 0);
  const std::string repoBefore = tree(w.repo);

  EXPECT_TRUE(Ran(w.runUnprivileged({"apply"}), "", expand(c.error, w, target), 1));
  EXPECT_EQ(tree(target), "l b -> " + w.files("p") + "/b\nd " + c.lockedDir + "\n");
  EXPECT_EQ(tree(w.repo), repoBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyUnwritableTarget,
    ::testing::Values(UnwritableCase{"symlink", "x", "x/a",
                                     "drelk: p: symlink {R}/x/a {T}/x/a: permission denied\n"},
                      UnwritableCase{"mkdir", "y", "y/z/c",
                                     "drelk: p: mkdir {T}/y/z: permission denied\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- A repository that cannot be changed during unlink ----

struct ReadOnlyRepoCase {
  const char* name;
  const char* spec;
};

class SafetyReadOnlyRepository : public ::testing::TestWithParam<ReadOnlyRepoCase> {};

// A deletion that cannot happen would leave every place a copy, which apply
// then calls a conflict: unlink refuses before it restores anything, and
// says why.
TEST_P(SafetyReadOnlyRepository, UnlinkRefusesBeforeRestoringAnything) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  const ReadOnlyRepoCase& c = GetParam();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::map<std::string, std::string> contents{{"a", "alpha\n"}, {"d/b", "beta\n"}};
  w.package("p", target, contents);
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.files("p") + "/d").c_str(), 0555), 0);
  ASSERT_EQ(chmod(w.files("p").c_str(), 0555), 0);
  const std::string before = tree(w.root());

  const std::string removed = std::string(c.spec) == "p" ? "package p" : c.spec;
  EXPECT_TRUE(Ran(
      w.runUnprivileged({"unlink", c.spec}), "",
      "drelk: cannot remove " + removed + ": access " + w.files("p") + ": permission denied\n", 1));
  EXPECT_EQ(tree(w.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyReadOnlyRepository,
                         ::testing::Values(ReadOnlyRepoCase{"WholePackage", "p"},
                                           ReadOnlyRepoCase{"OneEntry", "p:d"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Makes the deletion of file fail though its directory dir lets the
// unprivileged user write there, as no look beforehand tells: dir is sticky
// and, with file, another user's (root's). Needs root.
void undeletableByTheUser(const std::string& dir, const std::string& file) {
  ASSERT_EQ(lchown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(lchown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
}

// A removal cut short keeps the package's script: the files tree goes
// first. An unlink run again once the cause is gone finishes the job.
TEST(SafetyInterruptedRemoval, LeavesAPackageUnlinkStillKnows) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"a", "alpha\n"}, {"d/b", "beta\n"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
  giveToUnprivileged(w.root());
  undeletableByTheUser(w.files("p") + "/d", w.files("p") + "/d/b");

  const RunResult r = w.runUnprivileged({"unlink", "p"});
  EXPECT_TRUE(Ran(r, "restored " + target + "/a\nrestored " + target + "/d/b\n",
                  "drelk: remove " + w.files("p") + "/d/b: operation not permitted\n", 1));
  EXPECT_TRUE(exists(w.repo + "/p/config.lua"));

  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.files("p") + "/d").c_str(), 0755), 0);
  EXPECT_TRUE(Ran(w.runUnprivileged({"unlink", "p"}), "removed package p\n", "", 0));
  EXPECT_EQ(tree(target), "f a 0644 alpha\\n\nd d\nf d/b 0644 beta\\n\n");
  EXPECT_FALSE(exists(w.repo + "/p"));
}

// A removal cut short names the repository files it deleted with no copy
// kept: a file that left the package before the failure is never deleted
// unnamed.
TEST(SafetyInterruptedRemoval, NamesEveryFileItDeletedWithNoCopyKept) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"a.bak", "only copy\n"}, {"z/w", "w\n"}});
  writeFile(w.repo + "/p/config.lua", "return { target = { " + std::string(osKey) + " = '" +
                                          target + "' }, ignore = { '*.bak' } }\n");
  writeFile(target + "/z/w", "mine\n");  // in the way: z/w is not linked
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
  giveToUnprivileged(w.root());
  undeletableByTheUser(w.files("p") + "/z", w.files("p") + "/z/w");

  const RunResult r = w.runUnprivileged({"unlink", "p"});
  // Where the package was set aside to be deleted, the rest stays there.
  EXPECT_TRUE(RE2::FullMatch(r.err, "drelk: remove \\Q" + w.repo +
                                        "\\E/(p|\\.drelk-[0-9]+-[0-9]+\\.gone)/files/z/w: "
                                        "operation not permitted\n"))
      << r.err;
  for (const char* rel : {"a.bak", "z/w"}) {
    const std::string file = w.files("p") + "/" + rel;
    if (!exists(file)) {
      EXPECT_NE(r.out.find("deleted " + file + "\n"), std::string::npos)
          << file << " is gone, unnamed; stdout: " << visible(r.out);
    }
  }
}

// ---- Chains of commands ----

// Adopting a file that the package's own patterns ignore moves it into the
// repository, where linking leaves it out; an unlink of the package then
// finds no link at its place and deletes the only copy. Whichever step
// refuses or restores it, the user's file must survive the pair.
TEST(SafetyChains, AddOfAnIgnoredFileThenUnlinkKeepsIt) {
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {});
  writeFile(w.repo + "/p/config.lua",
            "return { target = { " + std::string(osKey) + " = '" + target +
                "' }, ignore = { '*.tmp' } }\n");
  writeFile(target + "/work.tmp", "precious\n");

  const RunResult add = w.run({"add", target + "/work.tmp"}, "y\n");
  const RunResult unlink = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home).count("precious\n"), 1u)
      << "add: " << add.status << " " << visible(add.out + add.err) << "\nunlink: " << unlink.status
      << " " << visible(unlink.out + unlink.err);
}

// Adopting a directory as a new package moves its entries into the
// repository as they are, links that drelk made for another package
// included. The first package's file is then reached only through the new
// package's link to that moved link, so an unlink of the first package finds
// no link of its own at the place and deletes the file.
TEST(SafetyChains, AddOfADirectoryHoldingLinksThenUnlinkOfTheirPackageKeepsTheFiles) {
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"f", "first package\n"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));

  // Not the package p, a new one named q, at the default target.
  const RunResult add = w.run({"add", target}, "n\nq\n\n");
  const RunResult unlink = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home).count("first package\n"), 1u)
      << "add: " << add.status << " " << visible(add.out + add.err) << "\nunlink: " << unlink.status
      << " " << visible(unlink.out + unlink.err);
}

// Links made while the repository was named through a link, then unlinked
// under its real name, or the other way round: each link leads to its
// repository file however it is spelled, and each file survives.
TEST(SafetyChains, ApplyAndUnlinkUnderTwoNamesOfTheRepositoryKeepEveryFile) {
  for (const bool linkFirst : {true, false}) {
    SCOPED_TRACE(linkFirst ? "apply through the link" : "apply under the real name");
    SafetyWorld w;
    const std::string real = w.home + "/src/dots";
    removeAll(w.repo);
    makeDirs(real);
    makeLink("src/dots", w.repo);
    const std::string target = w.home + "/t";
    w.package("p", target, {{"a", "first\n"}, {"d/b", "second\n"}});
    const std::map<std::string, std::string> viaLink{{"DRELK_REPO", w.repo}};
    const std::map<std::string, std::string> viaReal{{"DRELK_REPO", real}};

    ASSERT_TRUE(Ran(w.runWith({"apply"}, linkFirst ? viaLink : viaReal), "", "", 0));
    const RunResult part = w.runWith({"remove", "p:d"}, linkFirst ? viaReal : viaLink);
    const RunResult whole = w.runWith({"unlink", "p"}, linkFirst ? viaReal : viaLink);
    const std::multiset<std::string> kept = regularFileContents(w.home);
    EXPECT_EQ(kept.count("first\n") + kept.count("second\n"), 2u)
        << "remove: " << visible(part.out + part.err) << "\nunlink: " << visible(whole.out + whole.err);
  }
}

// ---- Two commands at once ----

// Two adds of the same path: the first waits at its question while the
// second adopts the path into package t and links it back. What the first
// examined is gone from the place, replaced by t's links (and, for a
// directory, by directories made anew); moving those into another package
// would leave t's files reached only through that package, and t's unlink
// would then delete them.
TEST(SafetyRaces, AddOfWhatAnotherAddAdoptedMeanwhileMovesNothing) {
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    SafetyWorld w;
    const std::string target = w.home + "/t";
    writeFile(target + "/a", "alpha\n");
    writeFile(target + "/sub/b", "beta\n");
    const std::string path = directory ? target : target + "/a";
    const std::string asked = "Package name [t]: Target path [" + target + "]: ";

    InteractiveRun first({"add", path}, w.env, w.home);
    ASSERT_TRUE(first.waitFor("Package name [t]: "));
    ASSERT_TRUE(Ran(w.run({"add", path}, "\n\n"), asked, "", 0));
    first.send("other\n\n");
    EXPECT_TRUE(Ran(first.finish(), asked,
                    "drelk: " + target + "/a has changed since it was examined; refusing to move it\n", 1));
    EXPECT_FALSE(exists(w.repo + "/other"));
    EXPECT_EQ(readLink(target + "/a"), w.files("t") + "/a");

    ASSERT_EQ(w.run({"unlink", "t"}).status, 0);
    const std::multiset<std::string> kept = regularFileContents(target);
    EXPECT_EQ(kept, (std::multiset<std::string>{"alpha\n", "beta\n"}));
  }
}

// import-stow changes the repository as add does, so it waits while
// another changing command holds it rather than move packages beneath it.
TEST(SafetyRaces, ImportStowWaitsWhileTheRepositoryIsHeld) {
  SafetyWorld w;
  const std::string stowDir = w.root() + "/stow";
  writeFile(stowDir + "/bash/.bashrc", "export A=1\n");
  const int held = ::open(w.repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  InteractiveRun run({"import-stow", stowDir}, w.env, w.home);
  ::usleep(300 * 1000);
  EXPECT_EQ(readFile(stowDir + "/bash/.bashrc"), "export A=1\n");
  EXPECT_FALSE(exists(w.repo + "/bash"));
  ::close(held);
  const RunResult r = run.finish(20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(w.files("bash") + "/.bashrc"), "export A=1\n");
}

// What appears deep in an adopted directory while add waits at its
// questions is examined too: a named pipe, or a link into another
// package, in a sub-directory would move in with it, and the package's
// unlink would then fail on it every time.
TEST(SafetyRaces, AddOfADirectoryExaminesWhatAppearsBelowItWhileItAsks) {
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link into another package");
    SafetyWorld w;
    w.package("p", w.home + "/t", {{"f", "first\n"}});
    ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
    const std::string dir = w.home + "/tool";
    writeFile(dir + "/sub/a.txt", "A");

    InteractiveRun add({"add", dir}, w.env, w.home);
    ASSERT_TRUE(add.waitFor("Package name [tool]: "));
    const std::string appeared = dir + "/sub/" + (pipe ? "pipe" : "link");
    if (pipe) {
      ASSERT_EQ(::mkfifo(appeared.c_str(), 0644), 0);
    } else {
      makeLink(w.files("p") + "/f", appeared);
    }
    add.send("\n\n");
    EXPECT_TRUE(Ran(add.finish(10), "Package name [tool]: Target path [" + dir + "]: ",
                    "drelk: " + appeared +
                        (pipe ? " is not a regular file or directory; refusing to add\n"
                              : " links into repository " + w.repo + "; refusing to add\n"),
                    1));
    EXPECT_FALSE(exists(w.repo + "/tool"));
    EXPECT_EQ(readFile(dir + "/sub/a.txt"), "A");
  }
}

// ---- Entries that are not regular files ----

// A named pipe in a package (say from adopting a directory that held one) is
// linked like any entry. Restoring it must not wait for a writer that never
// comes: the command ends, and the package's files are all still there.
TEST(SafetySpecialFiles, UnlinkOfAPackageWithANamedPipeEnds) {
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"a", "alpha\n"}});
  ASSERT_EQ(mkfifo((w.files("p") + "/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  ASSERT_TRUE(isSymlink(target + "/pipe"));

  InteractiveRun run({"unlink", "p"}, w.env, w.home);
  const RunResult r = run.finish(5);
  EXPECT_NE(r.status, -1) << "unlink still running after 5 s; stdout " << visible(r.out);
  EXPECT_GE(regularFileContents(w.home).count("alpha\n"), 1u);
}

// ---- Copies that fail part-way ----

constexpr size_t kBigSize = 200000;  // several writes of the copy loop

std::string bigContent() {
  std::string s;
  for (size_t i = 0; s.size() < kBigSize; ++i) s += "line " + std::to_string(i) + " of the big file\n";
  s.resize(kBigSize);
  return s;
}

#define SKIP_UNLESS_SHIM()                                                              \
  do {                                                                                  \
    if (!haveWriteFaultShim()) GTEST_SKIP() << "no write-failure shim on this platform"; \
  } while (0)

// A run that the preloaded shim never reached proves nothing: the binary
// bypassed it, or the call it fails is no longer made. Either is a failure.
#define ASSERT_FAULT_INJECTED(mark) \
  ASSERT_TRUE(exists(mark)) << "the preloaded shim was not reached by " << drelkBinary()

// Which file of the copy fails: the copy made beside the link, or the
// repository file it is read from.
enum class Failing { copy, source };

struct CopyFaultCase {
  const char* at;
  size_t after;
  const char* error;  // {F} the failing file
  Failing failing = Failing::copy;
};

class SafetyFailingCopy : public ::testing::TestWithParam<CopyFaultCase> {};

TEST_P(SafetyFailingCopy, UnlinkKeepsTheRepositoryFile) {
  SKIP_UNLESS_SHIM();
  const CopyFaultCase& c = GetParam();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";

  const std::string failingDir = c.failing == Failing::copy ? target : w.files("p");
  const RunResult r = w.runWith({"unlink", "p"}, writeFaultEnv(failingDir, c.after, c.at, mark));
  ASSERT_FAULT_INJECTED(mark);
  std::string err = c.error;
  err.replace(err.find("{F}"), 3, failingDir + "/big");
  // Not reported as restored, and nothing beside the link: no temporary copy.
  EXPECT_TRUE(Ran(r, "", err, 1));
  EXPECT_EQ(tree(target), "l big -> " + w.files("p") + "/big\n");
  EXPECT_EQ(readFile(w.files("p") + "/big"), big);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyFailingCopy,
    ::testing::Values(CopyFaultCase{"write", 100000, "drelk: write {F}: no space left on device\n"},
                      CopyFaultCase{"fsync", 0, "drelk: fsync {F}: input/output error\n"},
                      CopyFaultCase{"close", 0, "drelk: close {F}: input/output error\n"},
                      // A read failing part-way is never taken for the end of
                      // the file: the copy would be cut short and the
                      // repository file, the only whole one, deleted.
                      CopyFaultCase{"read", 100000, "drelk: read {F}: input/output error\n",
                                    Failing::source}),
    [](const auto& p) { return std::string(p.param.at); });

// A write that takes only part of what it is given, followed by whole
// ones, is carried on from where it stopped: the copy is complete.
TEST(SafetyFailingCopy, AShortWriteStillGivesAWholeCopy) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";

  const RunResult r = w.runWith({"unlink", "p"}, writeFaultEnv(target, 1000, "short", mark));
  ASSERT_FAULT_INJECTED(mark);
  EXPECT_TRUE(Ran(r, "restored " + target + "/big\nremoved package p\n", "", 0));
  EXPECT_EQ(readFile(target + "/big"), big);
}

// The copy stands at the place once renamed, but its name is durable only
// once the directory is synced: a failed sync stops the unlink before the
// repository file is deleted.
TEST(SafetyFailingCopy, AFailedDirectorySyncKeepsTheRepositoryFile) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"f", "only copy\n"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";

  const RunResult r = w.runWith({"unlink", "p"}, writeFaultEnv(target, 0, "dirfsync", mark));
  ASSERT_FAULT_INJECTED(mark);
  EXPECT_TRUE(Ran(r, "restored " + target + "/f\n",
                  "drelk: fsync " + target + ": input/output error\n", 1));
  EXPECT_EQ(readFile(w.files("p") + "/f"), "only copy\n");
  EXPECT_EQ(tree(target), "f f 0644 only copy\\n\n");
}

// An interrupt while the copy is made beside the link removes the temporary
// copy, then ends the process as the signal does.
class SafetyInterruptedCopy : public ::testing::TestWithParam<int> {};

TEST_P(SafetyInterruptedCopy, LeavesNothingBesideTheLink) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";
  std::map<std::string, std::string> env = w.env;
  const auto fault = writeFaultEnv(target, 0, "hang", mark);
  env.insert(fault.begin(), fault.end());

  InteractiveRun run({"unlink", "p"}, env, w.home);
  for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
  ASSERT_FAULT_INJECTED(mark);
  run.signal(GetParam());
  const RunResult r = run.finish(10);
  EXPECT_EQ(r.status, 128 + GetParam());
  EXPECT_EQ(tree(target), "l big -> " + w.files("p") + "/big\n");
  EXPECT_EQ(readFile(w.files("p") + "/big"), big);
}

INSTANTIATE_TEST_SUITE_P(Signals, SafetyInterruptedCopy, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) {
                           return p.param == SIGINT ? "INT" : p.param == SIGTERM ? "TERM" : "HUP";
                         });

// An ending signal as apply --backup makes the link that replaces a copy
// (beside the place, to be swapped in) removes that new link, as unlink's
// interrupted copy is removed: nothing is left beside the place.
class SafetyInterruptedRelink : public ::testing::TestWithParam<int> {};

TEST_P(SafetyInterruptedRelink, LeavesNothingBesideThePlace) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"x", "X"}});
  writeFile(target + "/x", "X");
  const std::string mark = w.root() + "/fault-injected";
  std::map<std::string, std::string> env = writeFaultEnv(target, 0, "none", mark);
  env["DRELK_FAULT_SIGNAL"] = "create";
  env["DRELK_FAULT_SIGNUM"] = std::to_string(GetParam());

  const RunResult r = w.runWith({"apply", "--backup"}, env);
  ASSERT_FAULT_INJECTED(mark);
  EXPECT_EQ(r.status, 128 + GetParam());
  EXPECT_EQ(tree(target), "f x 0644 X\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SafetyInterruptedRelink,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& p) {
                           return p.param == SIGINT ? "INT" : p.param == SIGTERM ? "TERM" : "HUP";
                         });

// The place changes while apply --backup replaces a copy there by the
// link, and a backup appears at its first backup name: the place is backed
// up under the next name, and the backup made meanwhile is kept.
TEST(SafetyBackupDuringTheRelink, KeepsTheBackupMadeMeanwhile) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"x", "X"}});
  writeFile(target + "/x", "X");
  const std::string mark = w.root() + "/fault-injected";
  const std::string release = w.root() + "/release";
  std::map<std::string, std::string> env = w.env;
  const auto fault = writeFaultEnv(target, 0, "holdcreate", mark);
  env.insert(fault.begin(), fault.end());
  env["DRELK_FAULT_RELEASE"] = release;

  InteractiveRun run({"apply", "--backup"}, env, w.home);
  for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
  ASSERT_FAULT_INJECTED(mark);
  writeFile(target + "/x.drelk-backup", "older backup");
  writeFile(target + "/x.new", "edited");
  ASSERT_EQ(rename((target + "/x.new").c_str(), (target + "/x").c_str()), 0);
  writeFile(release, "");
  EXPECT_TRUE(Ran(run.finish(10), "backed up " + target + "/x to " + target + "/x.drelk-backup.1\n",
                  "", 0));
  EXPECT_EQ(tree(target),
            lines({"l x -> " + w.files("p") + "/x", "f x.drelk-backup 0644 older backup",
                   "f x.drelk-backup.1 0644 edited"}));
}

// A file replaced by a named pipe once add has written its note, after the
// last look of the command itself: the move looks again, and moves nothing
// but what was examined.
TEST(SafetyRaces, AddMovesNothingReplacedAfterItsNote) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string path = w.home + "/f";
  writeFile(path, "F");
  const std::string mark = w.root() + "/fault-injected";
  const std::string release = w.root() + "/release";
  std::map<std::string, std::string> env = w.env;
  const auto fault = writeFaultEnv(w.repo, 0, "hold", mark);
  env.insert(fault.begin(), fault.end());
  env["DRELK_FAULT_RELEASE"] = release;

  InteractiveRun add({"add", path}, env, w.home);
  add.send("p\n\n");
  for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
  ASSERT_FAULT_INJECTED(mark);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  writeFile(release, "");
  EXPECT_TRUE(Ran(add.finish(10), "Package name [f]: Target path [" + w.home + "]: ",
                  "drelk: " + path + " has changed since it was examined; refusing to move it\n",
                  1));
  EXPECT_EQ(tree(w.files("p")), "");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The user's editor saves the file at the place (a new file renamed onto
// it) while the copy is being made: the copy must not replace the save.
class SafetySavedDuringTheCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveWriteFaultShim()) GTEST_SKIP() << "no write-failure shim on this platform";
    env = w.env;
    const auto fault = writeFaultEnv(target, 0, "hold", mark);
    env.insert(fault.begin(), fault.end());
    env["DRELK_FAULT_RELEASE"] = release;
  }
  // Once the copy's first write is held, saves the user's file at place
  // the way an editor does and lets the copy go on.
  void saveWhileHeld(const std::string& place) {
    for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
    ASSERT_FAULT_INJECTED(mark);
    writeFile(place + ".new", "USER-EDIT\n");
    ASSERT_EQ(rename((place + ".new").c_str(), place.c_str()), 0);
    writeFile(release, "");
  }

  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string mark = w.root() + "/fault-injected";
  const std::string release = w.root() + "/release";
  const std::string big = bigContent();
  std::map<std::string, std::string> env;
};

// With the exchange of two names, and on a file system without it, where
// the place is checked right before the copy is renamed onto it.
TEST_F(SafetySavedDuringTheCopy, UnlinkRefusesToReplaceTheSave) {
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "no exchange");
    std::map<std::string, std::string> runEnv = env;
    if (!exchange) runEnv["DRELK_FAULT_NOSWAP"] = "1";

    InteractiveRun run({"unlink", "p"}, runEnv, w.home);
    saveWhileHeld(target + "/big");
    const RunResult r = run.finish(10);
    EXPECT_TRUE(Ran(r, "",
                    "drelk: " + target + "/big has changed since it was examined; refusing to replace it\n",
                    1));
    EXPECT_EQ(tree(target), "f big 0644 USER-EDIT\\n\n");
    EXPECT_EQ(readFile(w.files("p") + "/big"), big);
    // The place is the package's link again for the next round.
    ASSERT_EQ(::unlink((target + "/big").c_str()), 0);
    ASSERT_EQ(::unlink(mark.c_str()), 0);
    ASSERT_EQ(::unlink(release.c_str()), 0);
    ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  }
}

TEST_F(SafetySavedDuringTheCopy, TheStaleDialoguesUnlinkRefusesToReplaceTheSave) {
  w.package("p", target, {{"a", "gone for good\n"}, {"b", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string stash = w.root() + "/stash";
  ASSERT_EQ(unlink((w.files("p") + "/a").c_str()), 0);
  ASSERT_EQ(rename((w.files("p") + "/b").c_str(), stash.c_str()), 0);

  InteractiveRun run({"apply"}, env, w.home);
  ASSERT_TRUE(run.waitFor("action [p=prune, i=ignore]: "));
  ASSERT_EQ(rename(stash.c_str(), (w.files("p") + "/b").c_str()), 0);
  run.send("i\n");
  ASSERT_TRUE(run.waitFor("action [p=prune, u=unlink, i=ignore]: "));
  run.send("u\n");
  saveWhileHeld(target + "/b");
  const RunResult r = run.finish(10);
  EXPECT_TRUE(Ran(r,
                  "Stale links found: 2\nstale: " + target + "/a\naction [p=prune, i=ignore]: stale: " +
                      target + "/b\naction [p=prune, u=unlink, i=ignore]: ",
                  "drelk: " + target + "/b has changed since it was examined; refusing to replace it\n",
                  1));
  EXPECT_EQ(tree(target), "l a -> " + w.files("p") + "/a\nf b 0644 USER-EDIT\\n\n");
  EXPECT_EQ(readFile(w.files("p") + "/b"), big);
}

// ---- Ending signals while the search's threads are alive ----

// The dialogue's unlink in a package of so many links that the search's
// threads are kept for its staleness tests, and so are alive while the
// dialogue asks: an interrupt from the terminal is sent to the process, and
// any thread that does not hold it may take it. The one that does the copy
// must be the one that takes it, once the copy is in order.
class SafetyInterruptedDialogueUnlink : public ::testing::Test {
 protected:
  static constexpr int kLinks = 200;
  static constexpr int kRounds = 20;

  // A fresh world: a package of kLinks links whose a is gone for good and
  // whose b comes back while the first question waits; the dialogue's u for
  // b is answered, with the shim in the environment given.
  struct Round {
    SafetyWorld w;
    std::string target = w.home + "/t";
    std::string mark = w.root() + "/fault-injected";
    std::string release = w.root() + "/release";
    std::string big = bigContent();
    std::map<std::string, std::string> env = w.env;

    Round(const std::string& at, const std::string& signal) {
      std::map<std::string, std::string> files{{"a", "gone for good\n"}, {"b", big}};
      for (int i = 0; i < kLinks; ++i) files["f" + std::to_string(1000 + i)] = "whole\n";
      w.package("p", target, files);
      for (const auto& [k, v] : writeFaultEnv(target, 0, at, mark)) env[k] = v;
      env["DRELK_FAULT_SIGNAL"] = signal;
      env["DRELK_FAULT_RELEASE"] = release;
    }

    // Runs apply up to the u for b; onHeld runs once the copy's first
    // write is held (at "hold"), then the copy goes on.
    RunResult answerUnlink(const std::function<void()>& onHeld) {
      if (!Ran(w.run({"apply"}), "", "", 0)) return {};
      const std::string stash = w.root() + "/stash";
      ::unlink((w.files("p") + "/a").c_str());
      ::rename((w.files("p") + "/b").c_str(), stash.c_str());
      InteractiveRun run({"apply"}, env, w.home);
      if (!run.waitFor("action [p=prune, i=ignore]: ")) return run.finish(10);
      ::rename(stash.c_str(), (w.files("p") + "/b").c_str());
      run.send("i\n");
      if (!run.waitFor("action [p=prune, u=unlink, i=ignore]: ")) return run.finish(10);
      run.send("u\n");
      if (onHeld) {
        for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
        onHeld();
        writeFile(release, "");
      }
      return run.finish(10);
    }

    // The tree of dir when something of drelk's own is left there, beside a
    // place or, in the repository, as a note.
    static std::string leftIn(const std::string& dir) {
      const std::string t = tree(dir);
      return t.find(".drelk-") == std::string::npos ? "" : t;
    }
    // A later apply, answering i for a: whatever it meets at b (a save
    // there is a conflict), nothing more is done about b, and nothing of
    // drelk's own is left.
    ::testing::AssertionResult nextApplyLeavesB() const {
      const RunResult next = w.run({"apply"}, "i\n");
      if (next.out.find("unlinked") != std::string::npos) {
        return ::testing::AssertionFailure() << visible(next.out) << visible(next.err);
      }
      if (!leftIn(target).empty() || !leftIn(w.repo).empty()) {
        return ::testing::AssertionFailure() << "left: " << leftIn(target) << leftIn(w.repo);
      }
      return ::testing::AssertionSuccess();
    }
  };
};

// The user saves b over the link while the copy is made, and SIGINT comes
// right after the copy is swapped into place, while the save stands at the
// temporary name for a moment: the save must be put back, never removed.
// A portable build has no swap: it finds the save at b and refuses the copy.
TEST_F(SafetyInterruptedDialogueUnlink, KeepsAFileSavedDuringTheCopy) {
  SKIP_UNLESS_SHIM();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Round r("hold", "swap");
    const RunResult run = r.answerUnlink([&] {
      writeFile(r.target + "/b.new", "USER-EDIT\n");
      ASSERT_EQ(::rename((r.target + "/b.new").c_str(), (r.target + "/b").c_str()), 0);
    });
#ifdef DRELK_PORTABLE
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "drelk: " + r.target +
                           "/b has changed since it was examined; refusing to replace it\n");
#else
    ASSERT_FAULT_INJECTED(r.mark);
    EXPECT_EQ(run.status, 128 + SIGINT) << visible(run.err);
#endif
    ASSERT_FALSE(isSymlink(r.target + "/b"));
    EXPECT_EQ(readFile(r.target + "/b"), "USER-EDIT\n");
    EXPECT_EQ(readFile(r.w.files("p") + "/b"), r.big);
    EXPECT_EQ(r.leftIn(r.target), "");
    EXPECT_TRUE(r.nextApplyLeavesB());
    EXPECT_EQ(readFile(r.target + "/b"), "USER-EDIT\n");
    if (HasFailure()) return;
  }
}

// SIGINT comes right after the temporary copy is created, before the copy
// is under way: the temporary copy must go with the process, and so must
// its note and the answer's, which the user has given up: the next apply
// leaves the link.
TEST_F(SafetyInterruptedDialogueUnlink, LeavesNoTemporaryCopyWhenInterruptedAsItIsMade) {
  SKIP_UNLESS_SHIM();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Round r("none", "create");
    const RunResult run = r.answerUnlink(nullptr);
    for (int i = 0; i < 1000 && !exists(r.mark); ++i) ::usleep(10000);
    ASSERT_FAULT_INJECTED(r.mark);
    EXPECT_EQ(run.status, 128 + SIGINT) << visible(run.err);
    EXPECT_EQ(r.leftIn(r.target) + r.leftIn(r.w.repo), "");
    EXPECT_TRUE(r.nextApplyLeavesB());
    EXPECT_EQ(readLink(r.target + "/b"), r.w.files("p") + "/b");
    EXPECT_EQ(readFile(r.w.files("p") + "/b"), r.big);
    if (HasFailure()) return;
  }
}

// After a failed copy the place holds a plain, incomplete file. Running
// unlink again must not take that for the user's own file and delete the
// only complete copy from the repository.
TEST(SafetyFailingCopy, UnlinkAgainAfterAFailedCopyStillKeepsEveryByte) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";
  w.runWith({"unlink", "p"}, writeFaultEnv(target, 100000, "write", mark));
  ASSERT_FAULT_INJECTED(mark);

  const RunResult again = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home).count(big), 1u)
      << "the whole of big is neither in the repository nor at " << target << "/big after\n"
      << "  stdout " << visible(again.out) << "\n  stderr " << visible(again.err);
}

// The stale-link dialogue's unlink: the repository file of the second link
// comes back while the first question waits, so the long prompt is offered;
// its copy then fails part-way.
TEST(SafetyFailingCopy, StaleDialogueUnlinkKeepsTheRepositoryFile) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"a", "gone for good\n"}, {"b", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string stash = w.root() + "/stash";
  ASSERT_EQ(unlink((w.files("p") + "/a").c_str()), 0);
  ASSERT_EQ(rename((w.files("p") + "/b").c_str(), stash.c_str()), 0);
  const std::string mark = w.root() + "/fault-injected";
  std::map<std::string, std::string> env = w.env;
  const auto fault = writeFaultEnv(target, 1000, "write", mark);
  env.insert(fault.begin(), fault.end());

  InteractiveRun run({"apply"}, env, w.home);
  ASSERT_TRUE(run.waitFor("action [p=prune, i=ignore]: "));
  ASSERT_EQ(rename(stash.c_str(), (w.files("p") + "/b").c_str()), 0);
  run.send("i\n");
  ASSERT_TRUE(run.waitFor("action [p=prune, u=unlink, i=ignore]: "));
  run.send("u\n");
  const RunResult r = run.finish();
  ASSERT_FAULT_INJECTED(mark);

  EXPECT_TRUE(Ran(r,
                  "Stale links found: 2\nstale: " + target + "/a\naction [p=prune, i=ignore]: stale: " +
                      target + "/b\naction [p=prune, u=unlink, i=ignore]: ",
                  "drelk: write " + target + "/b: no space left on device\n", 1));
  EXPECT_EQ(readFile(w.files("p") + "/b"), big);
}

// An add into a package while its unlink runs: the unlink has restored its
// links and is about to delete the package when the add moves a file in.
// Each must have the repository to itself, and the add must see that the
// package is gone; otherwise the deletion takes the added file with it.
TEST(SafetyRaces, AddIntoAPackageThatIsBeingUnlinkedMovesNothing) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"big", bigContent()}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  writeFile(target + "/new", "added while unlinking\n");
  const std::string mark = w.root() + "/fault-injected";
  const std::string resume = w.root() + "/resume";
  std::map<std::string, std::string> env = w.env;
  for (const auto& [k, v] : writeFaultEnv(target, 0, "hold", mark)) env[k] = v;
  env["DRELK_FAULT_RELEASE"] = resume;

  InteractiveRun unlink({"unlink", "p"}, env, w.home);
  for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
  ASSERT_FAULT_INJECTED(mark);
  InteractiveRun add({"add", target + "/new"}, w.env, w.home);
  ASSERT_TRUE(add.waitFor("Merge into existing package \"p\"? [Y/n]: "));
  add.send("y\n");
  ::usleep(200000);  // time for the add to reach the repository
  writeFile(resume, "");

  EXPECT_TRUE(Ran(unlink.finish(20), "restored " + target + "/big\nremoved package p\n", "", 0));
  EXPECT_TRUE(Ran(add.finish(20), "Merge into existing package \"p\"? [Y/n]: ",
                  "drelk: package p changed while add was asking; nothing was moved\n", 1));
  EXPECT_EQ(readFile(target + "/new"), "added while unlinking\n");
  EXPECT_FALSE(isSymlink(target + "/new"));
}

// A package whose script changes while add asks takes nothing: add runs
// the script once, before it asks, and would otherwise move the file in by
// the old script and link the package by the new one, which here ignores
// the file and leaves it in the repository, gone from its place.
TEST(SafetyRaces, AddIntoAPackageWhoseScriptChangedWhileItAskedMovesNothing) {
  SafetyWorld w;
  const std::string target = w.home + "/t";
  w.package("p", target, {{"a", "A"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  writeFile(target + "/new", "mine\n");
  InteractiveRun add({"add", target + "/new"}, w.env, w.home);
  ASSERT_TRUE(add.waitFor("Merge into existing package \"p\"? [Y/n]: "));
  writeFile(w.repo + "/p/config.lua",
            "return {target = {default = '" + target + "'}, ignore = {'new'}}");
  add.send("y\n");
  EXPECT_TRUE(Ran(add.finish(20), "Merge into existing package \"p\"? [Y/n]: ",
                  "drelk: package p changed while add was asking; nothing was moved\n", 1));
  EXPECT_EQ(readFile(target + "/new"), "mine\n");
  EXPECT_FALSE(isSymlink(target + "/new"));
}

// An unlink held between two restores: ~/t/a already holds its copy, the
// repository file not yet deleted, while the copy of ~/t/sub/big waits.
struct HeldUnlink {
  SafetyWorld w;
  const std::string target = w.home + "/t";
  const std::string mark = w.root() + "/fault-injected";
  const std::string resume = w.root() + "/resume";
  std::unique_ptr<InteractiveRun> unlink;

  HeldUnlink() {
    w.package("p", target, {{"a", "alpha\n"}, {"sub/big", bigContent()}});
    if (!Ran(w.run({"apply"}), "", "", 0)) ADD_FAILURE() << "the fixture's apply failed";
    std::map<std::string, std::string> env = w.env;
    for (const auto& [k, v] : writeFaultEnv(target, 0, "hold", mark)) env[k] = v;
    env["DRELK_FAULT_RELEASE"] = resume;
    env["DRELK_FAULT_NESTED"] = "1";
    unlink = std::make_unique<InteractiveRun>(std::vector<std::string>{"unlink", "p"}, env, w.home);
    for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
  }
  void release() const { writeFile(resume, ""); }
};

// apply --backup while unlink runs once took the copy unlink had just put
// at a place for one to replace, and linked the place to the repository
// file that unlink then deleted: the place dangled, and both said they had
// succeeded. apply now waits for the repository until the unlink is done.
TEST(SafetyRaces, ApplyBackupWaitsForAnUnlinkUnderWay) {
  SKIP_UNLESS_SHIM();
  HeldUnlink held;
  ASSERT_FAULT_INJECTED(held.mark);
  ASSERT_FALSE(isSymlink(held.target + "/a")) << "the copy of a stands at its place";
  InteractiveRun apply({"apply", "--backup"}, held.w.env, held.w.home);
  ::usleep(300000);  // time for the apply to reach the place, were it not held
  held.release();

  EXPECT_TRUE(Ran(
      held.unlink->finish(20),
      "restored " + held.target + "/a\nrestored " + held.target + "/sub/big\nremoved package p\n",
      "", 0));
  EXPECT_TRUE(Ran(apply.finish(20), "", "", 0));
  EXPECT_FALSE(isSymlink(held.target + "/a"));
  EXPECT_EQ(readFile(held.target + "/a"), "alpha\n");
  EXPECT_EQ(readFile(held.target + "/sub/big"), bigContent());
  EXPECT_FALSE(exists(held.w.repo + "/p"));
}

// A write to a repository file after its copy read it, as one through the
// link in the moment before the swap: the unlink fails, the place gets its
// link back so that the file keeps the write, and the same unlink again
// restores it whole.
TEST(SafetyRaces, TheUnlinkAfterAChangedCopyRestoresTheChangeWhole) {
  SKIP_UNLESS_SHIM();
  HeldUnlink held;
  ASSERT_FAULT_INJECTED(held.mark);
  const std::string repoFile = held.w.files("p") + "/a";
  writeFile(repoFile, "alpha\nwritten through the link\n");
  held.release();

  EXPECT_TRUE(Ran(held.unlink->finish(20),
                  "restored " + held.target + "/a\nrestored " + held.target + "/sub/big\n",
                  "drelk: " + repoFile + " changed while it was restored to " + held.target +
                      "/a; it stays in the repository\n",
                  1));
  EXPECT_EQ(readLink(held.target + "/a"), repoFile);
  EXPECT_TRUE(Ran(held.w.run({"unlink", "p"}),
                  "restored " + held.target + "/a\nremoved package p\n", "", 0));
  EXPECT_EQ(readFile(held.target + "/a"), "alpha\nwritten through the link\n");
  EXPECT_EQ(readFile(held.target + "/sub/big"), bigContent());
}

// Appends text to path, through whatever stands there, as a shell's >> does.
void appendTo(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A write through the link in the moment before unlink's swap reaches the
// repository file and not the copy; a write to the place just after it
// reaches the copy alone. Each is the user's: the copy, written to, stays
// beside the place as PLACE.drelk-backup, the place gets its link back, and
// the same unlink again restores the repository file whole. Once, the
// copy stayed at the place, and the next unlink took the repository file
// for one with no copy and deleted it, and the first write with it.
TEST(SafetyRaces, WritesOnBothSidesOfTheSwapAreBothKept) {
  SKIP_UNLESS_SHIM();
  // With the exchange of two names, and on a file system without it, where
  // the copy is renamed onto the place and leaves it again for its backup.
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "no exchange");
    SafetyWorld w;
    const std::string target = w.home + "/t";
    const std::string place = target + "/a";
    const std::string backup = place + ".drelk-backup";
    w.package("p", target, {{"a", "alpha\n"}});
    ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
    const std::string repoFile = w.files("p") + "/a";
    const std::string mark = w.root() + "/fault-injected";
    const std::string resume = w.root() + "/resume";
    std::map<std::string, std::string> env = w.env;
    for (const auto& [k, v] : writeFaultEnv(target, 0, "holdswap", mark)) env[k] = v;
    env["DRELK_FAULT_RELEASE"] = resume;
    if (!exchange) env["DRELK_FAULT_NOSWAP"] = "1";
    InteractiveRun unlink({"unlink", "p"}, env, w.home);
    for (int i = 0; i < 1000 && !exists(mark); ++i) ::usleep(10000);
    ASSERT_FAULT_INJECTED(mark);
    ASSERT_TRUE(isSymlink(place));
    appendTo(place, "before the swap\n");
    writeFile(resume, "");
    for (int i = 0; i < 1000 && !exists(mark + ".swapped"); ++i) ::usleep(10000);
    ASSERT_TRUE(exists(mark + ".swapped"));
    ASSERT_FALSE(isSymlink(place));
    appendTo(place, "after the swap\n");
    writeFile(resume + ".swapped", "");

    EXPECT_TRUE(Ran(unlink.finish(20), "restored " + place + "\n",
                    "drelk: " + repoFile + " changed while it was restored to " + place +
                        "; it stays in the repository, and what was written to its copy is at " +
                        backup + "\n",
                    1));
    EXPECT_TRUE(isSymlink(place) && readLink(place) == repoFile);
    EXPECT_EQ(readFile(repoFile), "alpha\nbefore the swap\n");
    EXPECT_EQ(exists(backup) ? readFile(backup) : "", "alpha\nafter the swap\n");

    EXPECT_TRUE(Ran(w.run({"unlink", "p"}), "restored " + place + "\nremoved package p\n", "", 0));
    const std::multiset<std::string> kept = regularFileContents(w.home);
    EXPECT_EQ(kept.count("alpha\nbefore the swap\n"), 1U) << "the write before the swap is lost";
    EXPECT_EQ(kept.count("alpha\nafter the swap\n"), 1U) << "the write after the swap is lost";
    EXPECT_EQ(tree(target),
              "f a 0644 alpha\\nbefore the swap\\n\nf a.drelk-backup 0644 alpha\\nafter the "
              "swap\\n\n");
  }
}

// ---- Writes through a link while it is restored ----

// A second process appends numbered lines to a file through its place, each
// line a fresh open, as a shell's >> does, until it is stopped.
class AppendingWriter {
 public:
  AppendingWriter(const std::string& place, const std::string& scratch)
      : stop_(scratch + "/stop-writing"), count_(scratch + "/lines-written") {
    pid_ = ::fork();
    if (pid_ == 0) writeLines(place);
  }
  ~AppendingWriter() { (void)stop(); }
  AppendingWriter(const AppendingWriter&) = delete;
  AppendingWriter& operator=(const AppendingWriter&) = delete;

  // Waits until at least n lines are written.
  void waitForLines(int n) const {
    for (int i = 0; i < 1000 && written() < n; ++i) ::usleep(1000);
  }
  // Stops the writer; returns how many lines it wrote.
  int stop() {
    if (pid_ <= 0) return written();
    writeFile(stop_, "");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return written();
  }
  static std::string line(int n) { return "appended line " + std::to_string(n) + "\n"; }

 private:
  int written() const { return exists(count_) ? std::atoi(readFile(count_).c_str()) : 0; }

  [[noreturn]] void writeLines(const std::string& place) const {
    for (int n = 0; ::access(stop_.c_str(), F_OK) != 0;) {
      const int fd = ::open(place.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) continue;  // the place may be gone for a moment
      const std::string text = line(n);
      const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!whole) ::_exit(2);
      ++n;
      // The count of whole lines, replaced in one step.
      const std::string tmp = count_ + ".new";
      const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string digits = std::to_string(n);
      if (out < 0 || ::write(out, digits.data(), digits.size()) < 0) ::_exit(3);
      ::close(out);
      ::rename(tmp.c_str(), count_.c_str());
    }
    ::_exit(0);
  }

  std::string stop_;
  std::string count_;
  pid_t pid_ = -1;
};

// The lines of 0 .. count-1 that are neither in place, beside it as its
// backup, nor in repoFile.
std::string linesLost(int count, const std::string& place, const std::string& repoFile) {
  std::string kept;
  for (const std::string& f : {place, place + ".drelk-backup", repoFile}) {
    if (exists(f) && !isSymlink(f)) kept += readFile(f);
  }
  std::string lost;
  for (int n = 0; n < count; ++n) {
    if (kept.find(AppendingWriter::line(n)) == std::string::npos) lost += AppendingWriter::line(n);
  }
  return lost;
}

// No line of the count written is lost, and the run either took repoFile
// out of the repository, a plain copy at place, or said that the file kept
// changing while it was restored to place, and where a copy written to
// meanwhile is kept.
::testing::AssertionResult everyLineKept(const RunResult& r, int count, const std::string& place,
                                         const std::string& repoFile) {
  const std::string lost = linesLost(count, place, repoFile);
  const std::string said = "status " + std::to_string(r.status) + ", stderr " + visible(r.err);
  if (!lost.empty())
    return ::testing::AssertionFailure() << "lost " << visible(lost) << "; " << said;
  const std::string changed = "drelk: " + repoFile + " changed while it was restored to " + place +
                              "; it stays in the repository";
  const std::string backup = place + ".drelk-backup";
  if (r.status == 0) {
    if (isSymlink(place) || exists(repoFile)) {
      return ::testing::AssertionFailure() << "succeeded and left the link or the file; " << said;
    }
  } else if (r.err != changed + "\n" &&
             !(r.err == changed + ", and what was written to its copy is at " + backup + "\n" &&
               exists(backup))) {
    return ::testing::AssertionFailure() << said;
  }
  return ::testing::AssertionSuccess();
}

constexpr int kWriterTrials = 12;

// What is written to the repository file through the link after the copy
// has read it must not be deleted with the file: every line is in the copy
// at the place or still in the repository. Either unlink succeeds, the file
// out of the repository, or it says that the file kept changing and stays.
TEST(SafetyRaces, UnlinkWhileAWriterAppendsThroughTheLinkLosesNoLine) {
  for (int trial = 0; trial < kWriterTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    SafetyWorld w;
    const std::string target = w.home + "/t";
    w.package("p", target, {{"a", "alpha\n"}, {"big", bigContent()}});
    ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
    const std::string repoFile = w.files("p") + "/big";

    AppendingWriter writer(target + "/big", w.root());
    writer.waitForLines(20);
    const RunResult r = w.run({"unlink", "p"});
    const int count = writer.stop();
    ASSERT_GE(count, 20);
    ASSERT_TRUE(everyLineKept(r, count, target + "/big", repoFile));
    if (r.status == 0) continue;
    // The same unlink again, with no writer, restores what stayed.
    const RunResult again = w.run({"unlink", "p"});
    ASSERT_TRUE(everyLineKept(again, count, target + "/big", repoFile));
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// The same for the stale-link dialogue's unlink, which shares the copy.
TEST(SafetyRaces, TheDialoguesUnlinkWhileAWriterAppendsThroughTheLinkLosesNoLine) {
  for (int trial = 0; trial < kWriterTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    SafetyWorld w;
    const std::string target = w.home + "/t";
    w.package("p", target, {{"a", "gone for good\n"}, {"b", bigContent()}});
    ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
    const std::string repoFile = w.files("p") + "/b";
    const std::string stash = w.root() + "/stash";
    ASSERT_EQ(::unlink((w.files("p") + "/a").c_str()), 0);
    ASSERT_EQ(::rename(repoFile.c_str(), stash.c_str()), 0);

    InteractiveRun run({"apply"}, w.env, w.home);
    ASSERT_TRUE(run.waitFor("action [p=prune, i=ignore]: "));
    ASSERT_EQ(::rename(stash.c_str(), repoFile.c_str()), 0);
    run.send("i\n");
    ASSERT_TRUE(run.waitFor("action [p=prune, u=unlink, i=ignore]: "));
    AppendingWriter writer(target + "/b", w.root());
    writer.waitForLines(20);
    run.send("u\n");
    const RunResult r = run.finish(20);
    const int count = writer.stop();
    ASSERT_GE(count, 20);
    ASSERT_TRUE(everyLineKept(r, count, target + "/b", repoFile));
  }
}

// ---- The first script of a new package ----

struct ScriptFaultCase {
  const char* at;
  const char* error;  // {F} the script
};

class SafetyFailingScriptWrite : public ::testing::TestWithParam<ScriptFaultCase> {};

// A partial config.lua would fail every later apply. The package is made
// whole in the repository beside its place, so a failed script leaves no
// package, and the file stays where it was.
TEST_P(SafetyFailingScriptWrite, AddLeavesNoPartialScript) {
  SKIP_UNLESS_SHIM();
  const ScriptFaultCase& c = GetParam();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  writeFile(target + "/f", "mine\n");
  const std::string mark = w.root() + "/fault-injected";
  // The files below the repository's own, the package being made.
  std::map<std::string, std::string> env = writeFaultEnv(w.repo, 0, c.at, mark);
  env["DRELK_FAULT_NESTED"] = "1";

  const RunResult r = w.runWith({"add", target + "/f"}, env);
  ASSERT_FAULT_INJECTED(mark);
  std::string err = c.error;
  err.replace(err.find("{F}"), 3, w.repo + "/t/config.lua");
  EXPECT_TRUE(Ran(r, "Package name [t]: Target path [" + target + "]: ", err, 1));
  EXPECT_EQ(tree(w.repo), "");  // no package, nothing beside where it would be
  EXPECT_EQ(readFile(target + "/f"), "mine\n");
  EXPECT_TRUE(Ran(w.run({"apply"}), "", "", 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyFailingScriptWrite,
    ::testing::Values(ScriptFaultCase{"write", "drelk: write {F}: no space left on device\n"},
                      ScriptFaultCase{"fsync", "drelk: fsync {F}: input/output error\n"},
                      ScriptFaultCase{"close", "drelk: close {F}: input/output error\n"}),
    [](const auto& c) { return std::string(c.param.at); });

// The note of an add is on disk before anything moves: where its sync
// fails, add stops before its first change, and leaves no note behind.
TEST(SafetyFailingNote, AFailedSyncOfTheNoteEndsAddBeforeAnythingMoves) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  writeFile(target + "/f", "mine\n");
  const std::string mark = w.root() + "/fault-injected";
  const std::string state = w.home + "/.local/state/drelk";

  const RunResult r =
      w.runWith({"add", target + "/f"}, writeFaultEnv(w.home + "/.local", 0, "fsync", mark));
  ASSERT_FAULT_INJECTED(mark);
  EXPECT_EQ(r.out, "Package name [t]: Target path [" + target + "]: ");
  EXPECT_TRUE(RE2::FullMatch(
      r.err, "drelk: fsync \\Q" + state + "\\E/\\.drelk-[0-9]+-[0-9]+: input/output error\n"))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(tree(w.home), "d .dotfiles\nd t\nf t/f 0644 mine\\n\n");
}

// A new package is made whole beside its name and renamed into place, but
// its script is durable only once its directory is synced: a failed sync
// ends add there, before the file moves, and leaves no package whose
// script a crash could take away.
TEST(SafetyFailingScriptWrite, AFailedDirectorySyncEndsAddBeforeTheFileMoves) {
  SKIP_UNLESS_SHIM();
  SafetyWorld w;
  const std::string target = w.home + "/t";
  writeFile(target + "/f", "mine\n");
  const std::string mark = w.root() + "/fault-injected";

  const RunResult r = w.runWith({"add", target + "/f"}, writeFaultEnv(w.repo, 0, "dirfsync", mark));
  ASSERT_FAULT_INJECTED(mark);
  EXPECT_EQ(r.out, "Package name [t]: Target path [" + target + "]: ");
  EXPECT_TRUE(RE2::FullMatch(r.err, "drelk: fsync \\Q" + w.repo +
                                        "\\E/\\.drelk-[0-9]+-[0-9]+\\.new: input/output error\n"))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(tree(w.repo), "");
  EXPECT_EQ(tree(target), "f f 0644 mine\\n\n");
  EXPECT_TRUE(Ran(w.run({"apply"}), "", "", 0));
}

}  // namespace
}  // namespace drelk::testing
