// Fault injection: the built binary meets directories it may not list or
// write, a repository it may not change, and copies that fail part-way; in
// every case it stops with the right error and keeps every byte of the
// user's files somewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "safety_support.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

// A home with the repository at its default place and packages whose target
// roots are below the home.
class World {
 public:
  World() { makeDirs(repo()); }
  const std::string& root() const { return tmp_.path(); }
  std::string home() const { return tmp_ / "home"; }
  std::string repo() const { return home() + "/.dotfiles"; }
  std::string files(const std::string& pkg) const { return repo() + "/" + pkg + "/files"; }
  std::map<std::string, std::string> env() const { return {{"HOME", home()}}; }

  void package(const std::string& name, const std::string& targetRoot,
               const std::map<std::string, std::string>& fileContents) {
    writeFile(repo() + "/" + name + "/config.lua",
              "return { target = { " + std::string(osKey) + " = '" + targetRoot + "' } }\n");
    makeDirs(files(name));
    for (const auto& [rel, content] : fileContents) writeFile(files(name) + "/" + rel, content);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return runProgram(drelkBinary(), args, env(), home(), input);
  }
  RunResult runWith(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> e = env();
    e.insert(extra.begin(), extra.end());
    return runProgram(drelkBinary(), args, e, home(), "");
  }
  RunResult runUnprivileged(const std::vector<std::string>& args) const {
    return testing::runUnprivileged(args, env(), home(), "");
  }

 private:
  TempDir tmp_;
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
TEST(Permissions, TheStaleSearchPassesOverADirectoryItCannotList) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  World w;
  w.package("a", w.home() + "/ta", {{"f", "1"}});
  w.package("b", w.home() + "/tb", {{"f", "2"}});
  w.package("c", w.home() + "/tc", {{"f", "3"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  makeLink(w.files("b") + "/gone", w.home() + "/tb/locked/stale");
  makeLink(w.files("b") + "/gone", w.home() + "/tb/stale");
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.home() + "/tb/locked").c_str(), 0), 0);

  EXPECT_TRUE(Ran(w.runUnprivileged({"status"}),
                  "a: ok\nb: stale links (1)\n  " + w.home() + "/tb/stale\nc: ok\n", "", 0));
  EXPECT_TRUE(Ran(w.runUnprivileged({"apply", "--prune"}), "removed " + w.home() + "/tb/stale\n",
                  "", 0));
  ASSERT_EQ(chmod((w.home() + "/tb/locked").c_str(), 0755), 0);
  EXPECT_TRUE(isSymlink(w.home() + "/tb/locked/stale"));
  EXPECT_FALSE(exists(w.home() + "/tb/stale"));

  ASSERT_EQ(chmod((w.home() + "/tb").c_str(), 0), 0);
  EXPECT_TRUE(Ran(w.runUnprivileged({"status"}), "a: ok\n",
                  "drelk: b: open " + w.home() + "/tb: permission denied\n", 1));
  ASSERT_EQ(chmod((w.home() + "/tb").c_str(), 0755), 0);
}

struct UnwritableCase {
  const char* name;
  const char* lockedDir;  // below the target root, made read-only
  const char* deepFile;   // the package's file below it
  const char* error;      // {R} files, {T} target root
};

class UnwritableTarget : public ::testing::TestWithParam<UnwritableCase> {};

std::string expand(std::string text, const World& w, const std::string& target) {
  for (size_t at; (at = text.find("{R}")) != std::string::npos;) text.replace(at, 3, w.files("p"));
  for (size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, target);
  return text;
}

TEST_P(UnwritableTarget, ApplyStopsWithTheSystemErrorAndChangesNothingElse) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  const UnwritableCase& c = GetParam();
  World w;
  const std::string target = w.home() + "/t";
  w.package("p", target, {{"b", "first in walk order"}, {c.deepFile, "below the locked dir"}});
  makeDirs(target + "/" + c.lockedDir);
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((target + "/" + c.lockedDir).c_str(), 0555), 0);
  const std::string repoBefore = tree(w.repo());

  EXPECT_TRUE(Ran(w.runUnprivileged({"apply"}), "", expand(c.error, w, target), 1));
  EXPECT_EQ(tree(target), "l b -> " + w.files("p") + "/b\nd " + c.lockedDir + "\n");
  EXPECT_EQ(tree(w.repo()), repoBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableTarget,
    ::testing::Values(
        UnwritableCase{"symlink", "x", "x/a",
                       "drelk: p: symlink {R}/x/a {T}/x/a: permission denied\n"},
        UnwritableCase{"mkdir", "y", "y/z/c", "drelk: p: mkdir {T}/y/z: permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A repository that cannot be changed during unlink ----

struct ReadOnlyRepoCase {
  const char* name;
  const char* spec;
  std::vector<const char*> restored;  // below the target root, in order
  std::vector<const char*> failures;  // the removals that may fail first
};

class ReadOnlyRepository : public ::testing::TestWithParam<ReadOnlyRepoCase> {};

TEST_P(ReadOnlyRepository, UnlinkRestoresCopiesAndKeepsTheRepositoryFiles) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  const ReadOnlyRepoCase& c = GetParam();
  World w;
  const std::string target = w.home() + "/t";
  const std::map<std::string, std::string> contents{{"a", "alpha\n"}, {"d/b", "beta\n"}};
  w.package("p", target, contents);
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  giveToUnprivileged(w.root());
  ASSERT_EQ(chmod((w.files("p") + "/d").c_str(), 0555), 0);
  ASSERT_EQ(chmod(w.files("p").c_str(), 0555), 0);

  const RunResult r = w.runUnprivileged({"unlink", c.spec});
  std::string out;
  for (const char* rel : c.restored) out += "restored " + target + "/" + rel + "\n";
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 1);
  bool named = false;
  for (const char* rel : c.failures) {
    named = named || r.err == "drelk: remove " + w.files("p") + "/" + rel + ": permission denied\n";
  }
  EXPECT_TRUE(named) << "stderr: " << visible(r.err);

  // Every file is still in the repository, and the restored ones are plain
  // copies in place as well.
  for (const auto& [rel, content] : contents) {
    EXPECT_EQ(readFile(w.files("p") + "/" + rel), content) << rel;
  }
  for (const char* rel : c.restored) {
    EXPECT_FALSE(isSymlink(target + "/" + rel)) << rel;
    EXPECT_EQ(readFile(target + "/" + rel), contents.at(rel)) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyRepository,
    ::testing::Values(ReadOnlyRepoCase{"WholePackage", "p", {"a", "d/b"}, {"a", "d/b"}},
                      ReadOnlyRepoCase{"OneEntry", "p:d", {"d/b"}, {"d/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Chains of commands ----

// Adopting a file that the package's own patterns ignore moves it into the
// repository, where linking leaves it out; an unlink of the package then
// finds no link at its place and deletes the only copy. Whichever step
// refuses or restores it, the user's file must survive the pair.
TEST(Chains, AddOfAnIgnoredFileThenUnlinkKeepsIt) {
  World w;
  const std::string target = w.home() + "/t";
  w.package("p", target, {});
  writeFile(w.repo() + "/p/config.lua",
            "return { target = { " + std::string(osKey) + " = '" + target +
                "' }, ignore = { '*.tmp' } }\n");
  writeFile(target + "/work.tmp", "precious\n");

  const RunResult add = w.run({"add", target + "/work.tmp"}, "y\n");
  const RunResult unlink = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home()).count("precious\n"), 1u)
      << "add: " << add.status << " " << visible(add.out + add.err) << "\nunlink: " << unlink.status
      << " " << visible(unlink.out + unlink.err);
}

// Adopting a directory as a new package moves its entries into the
// repository as they are, links that drelk made for another package
// included. The first package's file is then reached only through the new
// package's link to that moved link, so an unlink of the first package finds
// no link of its own at the place and deletes the file.
TEST(Chains, AddOfADirectoryHoldingLinksThenUnlinkOfTheirPackageKeepsTheFiles) {
  World w;
  const std::string target = w.home() + "/t";
  w.package("p", target, {{"f", "first package\n"}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));

  // Not the package p, a new one named q, at the default target.
  const RunResult add = w.run({"add", target}, "n\nq\n\n");
  const RunResult unlink = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home()).count("first package\n"), 1u)
      << "add: " << add.status << " " << visible(add.out + add.err) << "\nunlink: " << unlink.status
      << " " << visible(unlink.out + unlink.err);
}

// ---- Entries that are not regular files ----

// A named pipe in a package (say from adopting a directory that held one) is
// linked like any entry. Restoring it must not wait for a writer that never
// comes: the command ends, and the package's files are all still there.
TEST(SpecialFiles, UnlinkOfAPackageWithANamedPipeEnds) {
  World w;
  const std::string target = w.home() + "/t";
  w.package("p", target, {{"a", "alpha\n"}});
  ASSERT_EQ(mkfifo((w.files("p") + "/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  ASSERT_TRUE(isSymlink(target + "/pipe"));

  InteractiveRun run({"unlink", "p"}, w.env(), w.home());
  const RunResult r = run.finish(5);
  EXPECT_NE(r.status, -1) << "unlink still running after 5 s; stdout " << visible(r.out);
  EXPECT_GE(regularFileContents(w.home()).count("alpha\n"), 1u);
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

// A preloaded shim may be bypassed by a binary that carries its own write
// (a statically linked sanitizer runtime); such a run proves nothing.
#define SKIP_UNLESS_FAULT_INJECTED(mark)                                                \
  do {                                                                                  \
    if (!exists(mark)) GTEST_SKIP() << "the preloaded shim was not reached by " << drelkBinary(); \
  } while (0)

struct CopyFaultCase {
  const char* at;
  size_t after;
  const char* error;  // {F} the copy
};

class FailingCopy : public ::testing::TestWithParam<CopyFaultCase> {};

TEST_P(FailingCopy, UnlinkKeepsTheRepositoryFile) {
  SKIP_UNLESS_SHIM();
  const CopyFaultCase& c = GetParam();
  World w;
  const std::string target = w.home() + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";

  const RunResult r = w.runWith({"unlink", "p"}, writeFaultEnv(target, c.after, c.at, mark));
  SKIP_UNLESS_FAULT_INJECTED(mark);
  std::string err = c.error;
  err.replace(err.find("{F}"), 3, target + "/big");
  EXPECT_TRUE(Ran(r, "restored " + target + "/big\n", err, 1));
  EXPECT_EQ(readFile(w.files("p") + "/big"), big);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCopy,
    ::testing::Values(CopyFaultCase{"write", 100000, "drelk: write {F}: no space left on device\n"},
                      CopyFaultCase{"fsync", 0, "drelk: fsync {F}: input/output error\n"},
                      CopyFaultCase{"close", 0, "drelk: close {F}: input/output error\n"}),
    [](const auto& info) { return std::string(info.param.at); });

// After a failed copy the place holds a plain, incomplete file. Running
// unlink again must not take that for the user's own file and delete the
// only complete copy from the repository.
TEST(FailingCopy, UnlinkAgainAfterAFailedCopyStillKeepsEveryByte) {
  SKIP_UNLESS_SHIM();
  World w;
  const std::string target = w.home() + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"big", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string mark = w.root() + "/fault-injected";
  w.runWith({"unlink", "p"}, writeFaultEnv(target, 100000, "write", mark));
  SKIP_UNLESS_FAULT_INJECTED(mark);

  const RunResult again = w.run({"unlink", "p"});
  EXPECT_GE(regularFileContents(w.home()).count(big), 1u)
      << "the whole of big is neither in the repository nor at " << target << "/big after\n"
      << "  stdout " << visible(again.out) << "\n  stderr " << visible(again.err);
}

// The stale-link dialogue's unlink: the repository file of the second link
// comes back while the first question waits, so the long prompt is offered;
// its copy then fails part-way.
TEST(FailingCopy, StaleDialogueUnlinkKeepsTheRepositoryFile) {
  SKIP_UNLESS_SHIM();
  World w;
  const std::string target = w.home() + "/t";
  const std::string big = bigContent();
  w.package("p", target, {{"a", "gone for good\n"}, {"b", big}});
  ASSERT_TRUE(Ran(w.run({"apply"}), "", "", 0));
  const std::string stash = w.root() + "/stash";
  ASSERT_EQ(unlink((w.files("p") + "/a").c_str()), 0);
  ASSERT_EQ(rename((w.files("p") + "/b").c_str(), stash.c_str()), 0);
  const std::string mark = w.root() + "/fault-injected";
  std::map<std::string, std::string> env = w.env();
  const auto fault = writeFaultEnv(target, 1000, "write", mark);
  env.insert(fault.begin(), fault.end());

  InteractiveRun run({"apply"}, env, w.home());
  ASSERT_TRUE(run.waitFor("action [p=prune, i=ignore]: "));
  ASSERT_EQ(rename(stash.c_str(), (w.files("p") + "/b").c_str()), 0);
  run.send("i\n");
  ASSERT_TRUE(run.waitFor("action [p=prune, u=unlink, i=ignore]: "));
  run.send("u\n");
  const RunResult r = run.finish();
  SKIP_UNLESS_FAULT_INJECTED(mark);

  EXPECT_TRUE(Ran(r,
                  "Stale links found: 2\nstale: " + target + "/a\naction [p=prune, i=ignore]: stale: " +
                      target + "/b\naction [p=prune, u=unlink, i=ignore]: ",
                  "drelk: write " + target + "/b: no space left on device\n", 1));
  EXPECT_EQ(readFile(w.files("p") + "/b"), big);
}

}  // namespace
}  // namespace drelk::testing
