/*
 * Runs the operations declared in ops.h on real directory trees and compares the outcome as text:
 * walk logs, tree dumps, captured output and error messages. The fixture gives each of its tests a
 * temporary directory with two empty packages, and the tests add files, links and modes to it
 * before calling the operation. Cases that depend on permissions go through runUnprivileged, which
 * hands back a string because a forked child shares no memory with the test. The stale-link search
 * and the pooled scan are also compared with a plain walk, which serves as their reference. Modes,
 * descriptor limits and the working directory are put back before a test goes on, since later
 * steps run in the same process and tree.
 */
#include "ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config.h"
#include "main.h"
#include "path.h"
#include "testutil.h"
#include "util_pool.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::makeChain;
using tu::removeDeep;
using tu::ScopedCwd;
using tu::ScopedDescriptorLimit;
using tu::ScopedEnv;
using tu::ScopedUmask;

// ---- Helpers ----

// Runs fn as an unprivileged user and returns what it returned, so that
// permission checks bite even when the tests run as root. Returns nullopt
// (after marking the test skipped) when no unprivileged user is available.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn) {
  // A user other than root runs fn in this very process, so whatever fn changes here lasts unless
  // fn undoes it. Under root the changes stay in the child.
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // The child works on a copy of memory: changes fn makes to captured variables, and failures it
  // records with the test framework, do not reach the parent. Findings have to travel in the
  // returned string.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The exit codes tell the two ways of failing apart: 3 for a user that could not be changed, 4
    // for a result not written in full. _exit ends the child without exit handlers and without
    // flushing buffers copied from the parent.
    if (!tu::dropToUnprivileged()) _exit(3);
    std::string out = fn();
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  // The parent must give up its own write end, or the read loop would not see the end of the data
  // after the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before the child is waited for. A result larger than the pipe holds blocks
  // the child in write, so waiting first would leave both processes stuck.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The status shown is the raw value from waitpid, so on Linux exit code 3 appears as 768 and 4
  // as 1024.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "unprivileged child failed, status " << status;
    return std::nullopt;
  }
  return out;
}

// "path kind" per visit, "path error: message" for a failure handed over.
std::string walkLog(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& step,
                    Error* result = nullptr) {
  std::string log;
  // Answering a failure with that same failure makes walk stop and return it, so the log's last
  // line and the walk's result agree.
  Error err = walk(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    if (e.error != nullptr) {
      log += e.path + " error: " + e.error->message() + "\n";
      return *e.error;
    }
    // Whatever is neither a directory nor a symlink counts as "f"; a fifo is therefore logged like
    // a regular file.
    const char* kind = e.type == EntryType::directory ? "d"
                       : e.type == EntryType::symlink ? "l"
                                                      : "f";
    log += e.path + " " + kind + "\n";
    // The step is asked after the entry is logged and is not asked about failures, so an entry it
    // skips still appears in the log.
    return step(e);
  });
  if (result != nullptr) *result = err;
  return log;
}

WalkStep proceedAlways(const WalkEntry&) { return WalkStep::proceed; }

// Fills in the pattern texts as well as their compiled form, so both fields of the config describe
// the same rules.
packageConfig configIgnoring(const std::vector<std::string>& patterns) {
  packageConfig cfg;
  cfg.ignore = patterns;
  auto compiled = compileIgnorePatterns(patterns);
  EXPECT_TRUE(compiled.ok()) << compiled.error().message();
  cfg.compiledIgnores = std::move(*compiled);
  return cfg;
}

// The lines, each ended by a line feed.
std::string lines(const std::vector<std::string>& each) {
  // An empty list gives an empty string, which is also what the log of a run without entries looks
  // like.
  std::string out;
  for (const auto& line : each) out += line + "\n";
  return out;
}

// The stale links of the package at files below root, as one command's
// search finds them.
Result<std::vector<std::string>> staleLinks(const std::string& files, const std::string& root) {
  // A new search object for each call means nothing learned earlier is reused, so a test may
  // change the package between two calls and see the change.
  StaleSearch search;
  return findStaleLinks(search, files, root);
}

// The same from the walk alone, link by link: the reference of the search.
Result<std::vector<std::string>> walkedStale(const std::string& files, const std::string& root) {
  auto filesAbs = absPath(files);
  if (!filesAbs.ok()) return filesAbs.error();
  // The walk is limited to links leading into this package's files directory, and isStaleLink then
  // decides which of them have lost their file.
  const TargetLinks walked = walkTargetLinks(root, *filesAbs);
  if (!walked.error.ok()) return walked.error;
  std::vector<std::string> stale;
  for (const TargetLinks::Link& link : walked.links) {
    // Two steps up from the files directory is the repository: /t/repo/pkg/files gives /t/repo/pkg
    // and then /t/repo.
    if (isStaleLink(link.path, link.destination, dirName(dirName(*filesAbs)))) stale.push_back(link.path);
  }
  return stale;
}

// Both ways of finding the stale links of a package.
const std::vector<std::function<Result<std::vector<std::string>>(const std::string&, const std::string&)>>
    kStaleSearches = {walkedStale, staleLinks};

// The scan with a pool of its own.
TargetLinks scanned(const std::string& root, const std::string& within) {
  // Two workers are enough for directories to be finished out of order, which the scan has to hide
  // by returning walk order. The pool outlives the scan because it is a local of this function.
  WorkerPool pool(2);
  return scanTargetLinks(root, within, pool);
}

// A repository with packages "pkg" and "other" and a home directory.
class OpsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it, and members are built in
  // the order of declaration. Its / operator yields plain text, so a message can be glued on, as
  // in tmp / "file: not a directory".
  tu::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string files = tmp / "repo/pkg/files";
  const std::string otherFiles = tmp / "repo/other/files";
  // SetUp does not create this directory. Some tests rely on its absence, such as the one checking
  // that a failed apply has made nothing.
  const std::string home = tmp / "home";
  const packageConfig noIgnores;

  // Both files directories exist from the start but are empty, so a test that wants a missing one
  // has to remove it or name another package.
  void SetUp() override {
    tu::makeDirs(files);
    tu::makeDirs(otherFiles);
  }
};

// ---- The walk ----

TEST_F(OpsTest, WalkVisitsPreOrderInByteOrderWithoutFollowingLinks) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/b", "");
  tu::writeFile(root + "/B", "");
  tu::writeFile(root + "/a/z", "");
  tu::writeFile(root + "/a/y/x", "");
  // The name starts with byte 0xc3, which as an unsigned value sorts after every ASCII letter.
  // Comparing signed chars would put it first, and a locale's collation might put it near "e".
  tu::writeFile(root + "/\xc3\xa9", "");
  tu::writeFile(root + "/_", "");
  // The link leads to a sibling directory with content, so following it would show up as extra
  // lines below /link.
  tu::makeLink("a", root + "/link");
  mkfifo((root + "/fifo").c_str(), 0644);

  // Byte order gives B (0x42), _ (0x5f), a (0x61), b. Each directory is followed by its whole
  // subtree before the next sibling, so a/y/x comes before a/z.
  EXPECT_EQ(walkLog(root, proceedAlways), lines({
                                              root + " d",
                                              root + "/B f",
                                              root + "/_ f",
                                              root + "/a d",
                                              root + "/a/y d",
                                              root + "/a/y/x f",
                                              root + "/a/z f",
                                              root + "/b f",
                                              root + "/fifo f",
                                              root + "/link l",
                                              root + "/\xc3\xa9 f",
                                          }));
}

// Skipping leaves out what is below the directory, not the directory itself: /a is logged,
// /a/inner is not, and the walk goes on with /b.
TEST_F(OpsTest, WalkSkipsASubtreeOnRequest) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/a/inner", "");
  tu::writeFile(root + "/b", "");
  auto skipA = [&](const WalkEntry& e) {
    return e.path == root + "/a" ? WalkStep::skip : WalkStep::proceed;
  };
  EXPECT_EQ(walkLog(root, skipA), lines({root + " d", root + "/a d", root + "/b f"}));
}

TEST_F(OpsTest, WalkRootIsHandedOverAsGivenAndChildrenAreJoined) {
  tu::writeFile(tmp / "w/f", "");
  {
    ScopedCwd cwd(tmp / "w");
    // The root keeps its spelling while the child is joined to it and cleaned, so the file is "f"
    // and not "./f".
    EXPECT_EQ(walkLog(".", proceedAlways), lines({". d", "f f"}));
  }
  {
    ScopedCwd cwd(tmp.path());
    // The same rule with more to clean: the root stays "./w//", and its child becomes "w/f".
    EXPECT_EQ(walkLog("./w//", proceedAlways), lines({"./w// d", "w/f f"}));
  }
  // The root directory: nothing is entered below it, the paths are checked.
  std::string bad;
  Error err = walk("/", [&](const WalkEntry& e) -> Result<WalkStep> {
    if (e.error != nullptr) return *e.error;
    // A child of "/" must have its last slash at position 0 and something after it. "/bin" passes,
    // while "//bin" has its last slash at position 1 and is collected in bad.
    if (e.path != "/" && (e.path.rfind('/') != 0 || e.path.size() < 2)) bad += e.path + "\n";
    // Each child is skipped, so the test looks at the names in the real root directory without
    // descending into the system.
    return e.path == "/" ? WalkStep::proceed : WalkStep::skip;
  });
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(bad, "");
}

// The root gets no special treatment: a link given as root is reported as a link, though it leads
// to a directory with a file in it.
TEST_F(OpsTest, WalkLinkRootIsVisitedButNotEntered) {
  tu::writeFile(tmp / "w/f", "");
  tu::makeLink(tmp / "w", tmp / "l");
  EXPECT_EQ(walkLog(tmp / "l", proceedAlways), lines({tmp / "l l"}));
}

TEST_F(OpsTest, WalkHandsOverAMissingRoot) {
  Error err;
  // The expected text is one log line: the path, " error: " and the message, which names the
  // failed call and the path again. The rest of the line is part of the string given to the /
  // operator.
  EXPECT_EQ(walkLog(tmp / "nope", proceedAlways, &err),
            tmp / "nope error: lstat " + tmp / "nope: no such file or directory\n");
  EXPECT_EQ(err.message(), "lstat " + tmp / "nope: no such file or directory");

  // A visitor that passes over the failure makes the walk succeed.
  int calls = 0;
  err = walk(tmp / "nope", [&](const WalkEntry& e) -> Result<WalkStep> {
    ++calls;
    EXPECT_NE(e.error, nullptr);
    // Skip answers the failure without returning it, so walk has nothing to report and ends with
    // success after this single visit.
    return WalkStep::skip;
  });
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(calls, 1);
}

// An error from the visitor ends the walk at once and comes back unchanged: c is not visited, and
// the message has no path or call added to it.
TEST_F(OpsTest, WalkStopsAtTheFirstErrorAnswer) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/a", "");
  tu::writeFile(root + "/b", "");
  tu::writeFile(root + "/c", "");
  std::vector<std::string> seen;
  Error err = walk(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    seen.push_back(e.path);
    if (e.path == root + "/b") return Error("stop at b");
    return WalkStep::proceed;
  });
  EXPECT_EQ(err.message(), "stop at b");
  EXPECT_EQ(seen, (std::vector<std::string>{root, root + "/a", root + "/b"}));
}

// walkLog of root, visiting everything, as the unprivileged user, with the
// walk's result as its last line; none when no such user is available.
std::optional<std::string> walkLogUnprivileged(const std::string& root) {
  // The Error lives in the child, so its message is written into the log as a last "result: "
  // line. An empty message after it means the walk succeeded.
  return runUnprivileged([&] {
    Error err;
    std::string out = walkLog(root, proceedAlways, &err);
    return out + "result: " + err.message() + "\n";
  });
}

TEST_F(OpsTest, WalkHandsOverAListingFailureForTheSameDirectory) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/locked/secret", "");
  tu::writeFile(root + "/z", "");
  // The unprivileged user needs search permission on the temporary directory itself to reach
  // anything below it.
  chmod(tmp.path().c_str(), 0755);
  chmod((root + "/locked").c_str(), 0);
  auto log = walkLogUnprivileged(root);
  // The mode is given back before the early return and the expectation, so the directory can be
  // removed however the test ends.
  chmod((root + "/locked").c_str(), 0755);
  if (!log) return;
  const std::string denied = "open " + root + "/locked: permission denied";
  // The locked directory shows up twice, first as an entry and then with the failure to open it.
  // The visitor returns that failure, so z, which comes later, is missing from the log.
  EXPECT_EQ(*log, lines({root + " d", root + "/locked d", root + "/locked error: " + denied,
                        "result: " + denied}));
}

// A directory the user may list but not search: the listing names its
// entries, but where it gives no kinds (as under the listing shim) the
// examination that stands in for them fails, and the failure is handed over
// for the directory, as a listing failure.
TEST_F(OpsTest, WalkOfADirectoryItMayListButNotSearch) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/ro/f", "");
  tu::writeFile(root + "/z", "");
  chmod(tmp.path().c_str(), 0755);
  // Read without search permission: the names can be listed, but lstat on any of them is refused.
  chmod((root + "/ro").c_str(), 0444);
  auto log = walkLogUnprivileged(root);
  chmod((root + "/ro").c_str(), 0755);
  if (!log) return;
  if (std::getenv("DRELK_SHIM_UNKNOWN_KINDS") == nullptr) {
    // The listing already says that f is a file, so no lstat is needed and the walk succeeds
    // although the file itself is out of reach.
    EXPECT_EQ(*log, lines({root + " d", root + "/ro d", root + "/ro/f f", root + "/z f", "result: "}));
  } else {
    // The message names the entry whose examination failed, while the log line carries the
    // directory, because the failure belongs to its listing.
    const std::string denied = "lstat " + root + "/ro/f: permission denied";
    EXPECT_EQ(*log, lines({root + " d", root + "/ro d", root + "/ro error: " + denied,
                           "result: " + denied}));
  }
}

// ---- Linking a package ----

TEST_F(OpsTest, ApplyLinksEveryFileAndIsANoOpTheSecondTime) {
  tu::writeFile(files + "/a", "A");
  tu::writeFile(files + "/d/b", "B");
  tu::writeFile(files + "/d/e/c", "C");
  tu::makeLink("a", files + "/ln");
  // Neither level exists yet, so the first apply also has to create the way to its target root.
  const std::string target = home + "/deep/er";

  EXPECT_EQ(applyPackage(files, target, noIgnores).message(), "");
  // Directories are made as real directories and the other entries become links with absolute
  // destinations. The package's own symlink ln is linked to like a file and is not replaced by
  // what it points to.
  const std::string want = lines({
      "l a -> " + files + "/a",
      "d d",
      "l d/b -> " + files + "/d/b",
      "d d/e",
      "l d/e/c -> " + files + "/d/e/c",
      "l ln -> " + files + "/ln",
  });
  EXPECT_EQ(tu::tree(target), want);

  // The second run meets links that are already right, leaves them as they are and prints nothing.
  tu::CaptureStdout out;
  EXPECT_EQ(applyPackage(files, target, noIgnores).message(), "");
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(tu::tree(target), want);
}

TEST_F(OpsTest, ApplyEmptyPackageCreatesTargetRootWithParents) {
  const std::string target = home + "/x/y/z";
  EXPECT_EQ(applyPackage(files, target, noIgnores).message(), "");
  EXPECT_EQ(tu::tree(home), lines({"d x", "d x/y", "d x/y/z"}));
  // Only the owner's bits are checked, since the bits for group and others depend on the umask the
  // tests run under.
  EXPECT_EQ(tu::modeOf(target) & 0700, 0700u);
}

TEST_F(OpsTest, ApplyLeavesIgnoredEntriesOut) {
  tu::writeFile(files + "/skip/inner", "");
  tu::writeFile(files + "/keep.bak", "");
  tu::writeFile(files + "/keep", "");
  tu::writeFile(files + "/d/skip", "");
  tu::writeFile(files + "/d/x.bak", "");
  // A pattern is matched against the whole path below files: "skip" drops the top-level directory
  // with its content but not d/skip. "**.bak" also matches across a slash and so drops d/x.bak as
  // well as keep.bak.
  packageConfig cfg = configIgnoring({"skip", "**.bak"});
  EXPECT_EQ(applyPackage(files, home, cfg).message(), "");
  EXPECT_EQ(tu::tree(home), lines({
                                "d d",
                                "l d/skip -> " + files + "/d/skip",
                                "l keep -> " + files + "/keep",
                            }));
}

// The walk does not enter a root that is a link, so the package has no entries as far as apply is
// concerned, and that is not an error.
TEST_F(OpsTest, ApplyFilesDirThatIsALinkLinksNothing) {
  tu::writeFile(tmp / "real/a", "");
  const std::string linkedFiles = tmp / "repo/linked/files";
  tu::makeLink(tmp / "real", linkedFiles);
  EXPECT_EQ(applyPackage(linkedFiles, home, noIgnores).message(), "");
  EXPECT_EQ(tu::tree(home), "");
}

// The package is examined before the target is touched, so a wrong package name leaves no empty
// home directory behind.
TEST_F(OpsTest, ApplyMissingFilesDirFailsBeforeMakingAnything) {
  EXPECT_EQ(applyPackage(tmp / "repo/none/files", home, noIgnores).message(),
            "lstat " + tmp / "repo/none/files: no such file or directory");
  EXPECT_FALSE(tu::exists(home));
}

TEST_F(OpsTest, ApplyKeepsADanglingLinkThatIsAlreadyRight) {
  tu::writeFile(files + "/a", "");
  tu::makeLink(files + "/a", home + "/a");
  tu::removeAll(files + "/a");
  tu::writeFile(files + "/a", "back");
  EXPECT_EQ(applyPackage(files, home, noIgnores).message(), "");
  EXPECT_EQ(tu::tree(home), "l a -> " + files + "/a\n");
}

TEST_F(OpsTest, ApplyReportsWhatStandsInTheWay) {
  tu::writeFile(files + "/a", "A");
  tu::writeFile(files + "/d/b", "B");
  // Each case prepares one obstacle and names the target root it applies to. The error is written
  // with T for that root because the temporary path is not known when the table is read.
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> prepare;
    std::string target;  // below tmp; the package's target root
    std::string error;   // with T for the target root
  };
  // A link counts as right when its text equals the expected absolute path, not when it reaches
  // the same file: ../repo/pkg/files/a leads from home to the right file and is still a conflict.
  // In the same way, a link to a directory does not stand in for a directory.
  const Case cases[] = {
      {"regular file at a file's place", [](auto& t) { tu::writeFile(t + "/a", "mine"); }, "home",
       "conflict at T/a (exists and is not a symlink)"},
      {"directory at a file's place", [](auto& t) { tu::makeDirs(t + "/a"); }, "home",
       "conflict at T/a (exists and is not a symlink)"},
      {"link elsewhere", [](auto& t) { tu::makeLink("/elsewhere", t + "/a"); }, "home",
       "conflict at T/a (points to /elsewhere)"},
      {"right file spelled relatively",
       [](auto& t) { tu::makeLink("../repo/pkg/files/a", t + "/a"); }, "home",
       "conflict at T/a (points to ../repo/pkg/files/a)"},
      {"file at a directory's place", [](auto& t) { tu::writeFile(t + "/d", ""); }, "home",
       "T/d exists and is not a directory"},
      {"link to a directory at a directory's place",
       [this](auto& t) {
         tu::makeDirs(tmp / "elsewhere");
         tu::makeLink(tmp / "elsewhere", t + "/d");
       },
       "home", "T/d exists and is not a directory"},
      {"target root is a link to a directory",
       [this](auto& t) {
         tu::makeDirs(tmp / "realhome");
         tu::makeLink(tmp / "realhome", t);
       },
       "linkhome", "T exists and is not a directory"},
      {"target root is a file", [](auto& t) { tu::writeFile(t, ""); }, "filehome",
       "T exists and is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = tmp / c.target;
    // What earlier cases left is cleared, so the obstacle of one case cannot cause the error of
    // the next.
    tu::removeAll(target);
    tu::removeAll(tmp / "realhome");
    tu::removeAll(tmp / "elsewhere");
    tu::makeDirs(tmp.path());
    c.prepare(target);
    std::string want = c.error;
    // Replaces the first capital T, which is the placeholder because the texts before it are all
    // in lower case.
    want.replace(want.find('T'), 1, target);
    EXPECT_EQ(applyPackage(files, target, noIgnores).message(), want);
  }
}

// There are two conflicts, at b/x and at d, and the first in walk order is the one reported.
TEST_F(OpsTest, ApplyStopsAtTheFirstConflictInWalkOrder) {
  for (const char* name : {"a", "b/x", "c", "d"}) tu::writeFile(files + "/" + name, "");
  tu::writeFile(home + "/d", "second conflict");
  tu::makeLink("/wrong", home + "/b/x");
  EXPECT_EQ(applyPackage(files, home, noIgnores).message(),
            "conflict at " + home + "/b/x (points to /wrong)");
  // Nothing is rolled back: the link a made before the conflict stays, and c, which comes after
  // it, has not been made.
  EXPECT_EQ(tu::tree(home), lines({
                                "l a -> " + files + "/a",
                                "d b",
                                "l b/x -> /wrong",
                                "f d 0644 second conflict",
                            }));
}

// ---- Directories, links and copies ----

TEST_F(OpsTest, EnsureDirRefusesOrFollowsALinkAtThePlace) {
  tu::makeDirs(tmp / "real");
  tu::makeLink(tmp / "real", tmp / "via");
  tu::writeFile(tmp / "file", "");
  tu::makeLink(tmp / "missing", tmp / "dangling");

  // A link among the parents is followed whatever the mode; the default refusal concerns the last
  // element alone.
  EXPECT_EQ(ensureDir(tmp / "via/new/deeper", 0755).message(), "");
  EXPECT_EQ(tu::tree(tmp / "real"), lines({"d new", "d new/deeper"}));
  EXPECT_EQ(ensureDir(tmp / "real", 0755).message(), "");
  // Without followLink a link at the place itself is refused, even though this one leads to an
  // existing directory.
  EXPECT_EQ(ensureDir(tmp / "via", 0755).message(), tmp / "via exists and is not a directory");
  EXPECT_EQ(ensureDir(tmp / "dangling", 0755).message(), tmp / "dangling exists and is not a directory");
  // The message names the level that could not be used, "file", and not the full path asked for.
  EXPECT_EQ(ensureDir(tmp / "file/x/y", 0755).message(), "mkdir " + tmp / "file: not a directory");

  // The same link is accepted when the caller asks for links to be followed.
  EXPECT_EQ(ensureDir(tmp / "via", 0755, AtPath::followLink).message(), "");
  EXPECT_EQ(ensureDir(tmp / "file", 0755, AtPath::followLink).message(), "mkdir " + tmp / "file: not a directory");
  EXPECT_EQ(ensureDir(tmp / "file/x/y", 0755, AtPath::followLink).message(), "mkdir " + tmp / "file: not a directory");
  // The path is taken element by element and not cleaned first, so "a" is created on the way to
  // "a/../b", as the next line checks.
  EXPECT_EQ(ensureDir(tmp / "a/../b/", 0755, AtPath::followLink).message(), "");
  EXPECT_TRUE(tu::exists(tmp / "a") && tu::exists(tmp / "b"));
  {
    ScopedCwd cwd(tmp.path());
    EXPECT_EQ(ensureDir("rel/x", 0755, AtPath::followLink).message(), "");
    // The current directory is already there, which counts as success and not as a failed mkdir.
    EXPECT_EQ(ensureDir(".", 0755, AtPath::followLink).message(), "");
  }
  EXPECT_TRUE(tu::exists(tmp / "rel/x"));
}

TEST_F(OpsTest, EnsureDirMakesTheBitsAskedAndTheParentsWith0755) {
  // With this mask the parents get 0755 & ~027 = 0750, while the last directory's 0700 loses
  // nothing. A parent made with the bits asked for the last level would show 0700.
  ScopedUmask mask(027);
  EXPECT_EQ(ensureDir(tmp / "p/q/r", 0700).message(), "");
  EXPECT_EQ(tu::modeOf(tmp / "p"), 0750u);
  EXPECT_EQ(tu::modeOf(tmp / "p/q"), 0750u);
  EXPECT_EQ(tu::modeOf(tmp / "p/q/r"), 0700u);
}

// Both a and b are missing below a read-only directory. The error is about ro/a, the first level
// that had to be made, and not about the full path.
TEST_F(OpsTest, EnsureDirReportsTheFailingLevel) {
  tu::makeDirs(tmp / "ro");
  chmod(tmp.path().c_str(), 0755);
  chmod((tmp / "ro").c_str(), 0555);
  auto result = runUnprivileged([&] { return ensureDir(tmp / "ro/a/b", 0755, AtPath::followLink).message(); });
  if (result) {
    EXPECT_EQ(*result, "mkdir " + tmp / "ro/a: permission denied");
  }
}

TEST_F(OpsTest, LinkFileRefusesWhatIsInTheWay) {
  tu::writeFile(tmp / "file", "");
  tu::makeDirs(tmp / "new/deep");
  EXPECT_EQ(linkFile("/src", tmp / "new/deep/l").message(), "");
  EXPECT_EQ(tu::tree(tmp / "new"), lines({"d deep", "l deep/l -> /src"}));
  // Linking again with the same destination succeeds without a change, which is what makes a
  // repeated apply harmless.
  EXPECT_EQ(linkFile("/src", tmp / "new/deep/l").message(), "");
  EXPECT_EQ(linkFile("/other", tmp / "new/deep/l").message(),
            "conflict at " + tmp / "new/deep/l (points to /src)");
  EXPECT_EQ(linkFile("/src", tmp / "file").message(),
            "conflict at " + tmp / "file (exists and is not a symlink)");
  // linkFile does not create parent directories, so a parent that is a file or is missing gives
  // the plain symlink error. Callers have to make the directory first.
  EXPECT_EQ(linkFile("/src", tmp / "file/l").message(), "symlink /src " + tmp / "file/l: not a directory");
  EXPECT_EQ(linkFile("/src", tmp / "none/l").message(),
            "symlink /src " + tmp / "none/l: no such file or directory");
}

// The join works on the text alone, and none of these paths needs to exist. "../x/./y/" in /a/b
// becomes /a/b/../x/./y/ and is cleaned to /a/x/y. Steps above "/" are dropped, steps above a
// relative start are kept, so rel/../../x gives ../x, and empty content gives the link's own
// directory.
TEST(LinkDestination, JoinsRelativeContentToTheLinkDirectory) {
  const struct {
    const char* link;
    const char* content;
    const char* want;
  } cases[] = {
      {"/a/b/l", "x", "/a/b/x"},       {"/a/b/l", "../x/./y/", "/a/x/y"},
      {"/a/b/l", "/x/../y", "/y"},     {"/a/b/l", "", "/a/b"},
      {"l", "x", "x"},                 {"rel/l", "../../x", "../x"},
      {"/a/l", "../../..", "/"},       {"/a/l", "//p//q", "/p/q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkDestination(c.link, c.content), c.want) << c.link << " " << c.content;
  }
}

// ---- Stale links ----

TEST_F(OpsTest, FindStaleLinksListsOwnedLinksWhoseFileIsGone) {
  tu::writeFile(files + "/a", "");
  // The package's own link is dangling, so a home link to it is stale although the entry it names
  // exists: the destination is followed to its end.
  tu::makeLink(files + "/missing-too", files + "/dl");
  // Two links that point at each other. Resolving them fails, but not because a file is missing,
  // so the home link "loop" is not reported.
  tu::makeLink("loop2", files + "/loop1");
  tu::makeLink("loop1", files + "/loop2");
  // Another way into the repository. Ownership goes by the path's text, so a link written through
  // the alias does not belong to the package.
  tu::makeLink(repo, tmp / "alias");
  tu::makeDirs(home);
  // One link for each reason to be listed or left out. "letters" and "digit" share the text of the
  // files path but name siblings, as filesX is not inside files. "underfile" goes through a
  // regular file and does not count as missing. "dirlink" leads to a directory that is there.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"ok", files + "/a"},
      {"gone", files + "/missing"},
      {"other", otherFiles + "/missing"},
      {"letters", files + "X/missing"},
      {"digit", files + "2"},
      {"rel", "../repo/pkg/files/missing"},
      {"dangling", files + "/dl"},
      {"loop", files + "/loop1"},
      {"underfile", files + "/a/x"},
      {"sub/deep/z", files + "/sub/gone"},
      {"dirlink", files},
      {"viaalias", tmp / "alias/pkg/files/missing"},
      {"notmine", "/nowhere/at/all"},
  };
  for (const auto& [name, content] : links) tu::makeLink(content, home + "/" + name);
  tu::writeFile(home + "/plain", "");

  auto found = staleLinks(files, home);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The result is in walk order, which differs from the order of the table, and links below
  // subdirectories are included.
  EXPECT_EQ(*found, (std::vector<std::string>{home + "/dangling", home + "/gone", home + "/rel",
                                              home + "/sub/deep/z"}));
}

// A link to the files directory itself belongs to the package too. It is good while the directory
// exists and stale once the package is removed.
TEST_F(OpsTest, FindStaleLinksOnALinkToTheFilesDirectoryItself) {
  tu::makeLink(files, home + "/pkg");
  auto found = staleLinks(files, home);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(found->empty());
  tu::removeAll(files);
  found = staleLinks(files, home);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, std::vector<std::string>{home + "/pkg"});
}

TEST_F(OpsTest, FindStaleLinksAtTheTargetRootItself) {
  // A link root is examined, not entered; a file root has nothing to search.
  tu::makeLink(files + "/gone", tmp / "linkroot");
  tu::writeFile(tmp / "fileroot", "");
  auto found = staleLinks(files, tmp / "linkroot");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, std::vector<std::string>{tmp / "linkroot"});
  found = staleLinks(files, tmp / "fileroot");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(found->empty());
  // A missing root is an error, unlike a root that is a file, which gives an empty result.
  found = staleLinks(files, tmp / "noroot");
  EXPECT_EQ(found.error().message(), "lstat " + tmp / "noroot: no such file or directory");
}

TEST_F(OpsTest, FindStaleLinksInARelativeTargetRoot) {
  tu::makeLink("../repo/pkg/files/gone", home + "/relative");
  tu::makeLink(files + "/gone", home + "/absolute");
  // The root is given as "home", so the paths found are spelled from there and the working
  // directory has to stay in place during the search.
  ScopedCwd cwd(tmp.path());
  auto found = staleLinks(files, "home");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The relative link's destination stays relative and is never owned.
  EXPECT_EQ(*found, std::vector<std::string>{"home/absolute"});
}

// A directory below the target root that the user may not open, or may
// list but not search, holds no links that could be examined or removed:
// the search passes it over. The target root itself must be readable.
TEST_F(OpsTest, StaleSearchPassesOverDirectoriesItMayNotRead) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/locked/inner");
  tu::makeLink(files + "/gone", home + "/listable/inner");
  tu::makeDirs(home + "/listable/sub");
  tu::makeLink(files + "/gone", home + "/z");
  chmod(tmp.path().c_str(), 0755);
  // The two modes fail at different points: with 0 the directory cannot be opened, while with 0444
  // it is listed but nothing in it can be examined or entered.
  chmod((home + "/locked").c_str(), 0);
  chmod((home + "/listable").c_str(), 0444);
  auto result = runUnprivileged([&] {
    std::string out;
    // Both searches run in the one child and add to one text, so the expected list contains the
    // same two links twice.
    for (const auto& search : kStaleSearches) {
      auto found = search(files, home);
      out += found.ok() ? lines(*found) : found.error().message() + "\n";
    }
    return out;
  });
  chmod((home + "/locked").c_str(), 0755);
  chmod((home + "/listable").c_str(), 0755);
  if (result) {
    EXPECT_EQ(*result, lines({home + "/a", home + "/z", home + "/a", home + "/z"}));
  }
}

// Below the root an unreadable directory is passed over, but at the root the same failure would
// make "no stale links" a false answer, so both searches report it.
TEST_F(OpsTest, StaleSearchStillFailsAtATargetRootItMayNotRead) {
  tu::makeLink(files + "/gone", home + "/a");
  chmod(tmp.path().c_str(), 0755);
  chmod(home.c_str(), 0);
  auto result = runUnprivileged([&] {
    std::string out;
    for (const auto& search : kStaleSearches) {
      auto found = search(files, home);
      out += found.ok() ? lines(*found) : found.error().message() + "\n";
    }
    return out;
  });
  chmod(home.c_str(), 0755);
  if (result) {
    EXPECT_EQ(*result, lines({"open " + home + ": permission denied",
                              "open " + home + ": permission denied"}));
  }
}

TEST_F(OpsTest, FindStaleLinksDestinationThatCannotBeExaminedIsNotStale) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeDirs(files + "/private");
  // Whether private/x exists cannot be found out without search permission on private. The link is
  // left out of the result, because a link reported as stale may then be removed, and the search
  // goes on without an error.
  tu::makeLink(files + "/private/x", home + "/b");
  chmod(tmp.path().c_str(), 0755);
  chmod((files + "/private").c_str(), 0);
  auto result = runUnprivileged([&] {
    auto found = staleLinks(files, home);
    if (!found.ok()) return found.error().message();
    std::string out;
    for (const auto& p : *found) out += p + "\n";
    return out;
  });
  chmod((files + "/private").c_str(), 0755);
  if (result) {
    EXPECT_EQ(*result, home + "/a\n");
  }
}

// What the search makes of one entry of the walk of root, by its rules: the
// links it keeps go to kept.
Result<WalkStep> searchOne(const WalkEntry& e, const std::string& root, std::vector<std::string>& kept) {
  // judgeListingFailure receives the root as well, because a failure that is passed over for a
  // directory below it still ends the search at the root itself.
  if (e.error != nullptr) return judgeListingFailure(*e.error, e.path, root);
  if (e.type != EntryType::symlink) return WalkStep::proceed;
  std::string content;
  // The link is named by its open directory and its own name, and e.path serves for messages and
  // results. A link that is not kept, because it leads elsewhere or has vanished, is no error.
  Result<LinkSeen> seen = examineLink(e.dirFd, e.name, e.path, root, content);
  if (!seen.ok()) return seen.error();
  if (*seen == LinkSeen::kept) kept.push_back(e.path);
  return WalkStep::proceed;
}

// Entries removed after their directory was listed and before the search
// looks at them, as another process might.
TEST_F(OpsTest, StaleSearchPassesOverEntriesThatVanishMeanwhile) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::writeFile(home + "/b-dir/inner", "");
  tu::makeLink(files + "/gone", home + "/b-dir/link");
  tu::makeLink(files + "/gone", home + "/c-link");
  tu::makeLink(files + "/gone", home + "/d");

  std::vector<std::string> kept;
  Error err = walk(home, [&](const WalkEntry& e) {
    // Removal happens during the entry's own visit, after home was listed. For b-dir the walk then
    // fails to open it and visits the path again with an error, which the check on e.error keeps
    // from being treated as a second first visit.
    if (e.error == nullptr && (e.path == home + "/b-dir" || e.path == home + "/c-link")) {
      tu::removeAll(e.path);
    }
    return searchOne(e, home, kept);
  });
  EXPECT_EQ(err.message(), "");
  // The links after the vanished entries are still found, so neither the lost directory nor the
  // lost link ended the walk.
  EXPECT_EQ(kept, (std::vector<std::string>{home + "/a", home + "/d"}));
}

TEST_F(OpsTest, StaleSearchStillFailsWhenTheRootVanishes) {
  tu::makeLink(files + "/gone", home + "/a");
  std::vector<std::string> kept;
  Error err = walk(home, [&](const WalkEntry& e) {
    // The root is removed between its visit and its listing. This is the same failure as for b-dir
    // in the test above, but here it has to be reported.
    if (e.error == nullptr && e.path == home) tu::removeAll(home);
    return searchOne(e, home, kept);
  });
  EXPECT_EQ(err.message(), "open " + home + ": no such file or directory");
}

// ---- The scan of a target root ----

// One line per link, then the error.
std::string shown(const TargetLinks& scan) {
  std::string out;
  for (const TargetLinks::Link& link : scan.links) out += link.path + " -> " + link.destination + "\n";
  return out + "error: " + scan.error.message() + "\n";
}

// Walk order compares paths element by element: "a/l" comes before "a-b",
// though "-" sorts before "/" in the text. Links elsewhere are not kept. The
// tree is wide enough for the scan to use its threads.
TEST_F(OpsTest, ScanKeepsTheLinksIntoTheRepositoryInWalkOrder) {
  for (const char* at : {"a-b/l", "a.b", "a/l", "a/z/l", "a0", "b/l", "\xc3\xa9/l", "A/l"}) {
    tu::makeLink(files + "/" + at, home + "/" + at);
  }
  // Seen from home/a the two steps up reach the temporary directory, so this leads into the other
  // package. The scan keeps links into the whole repository and not those of one package alone.
  tu::makeLink("../../repo/other/files/rel", home + "/a/rel");
  tu::makeLink("/elsewhere", home + "/a/elsewhere");
  // The path begins with the same letters as the repository but is a sibling of it, so a plain
  // prefix comparison would wrongly keep this link.
  tu::makeLink(tmp / "repo-not", home + "/a/not-within");
  // Spreads 60 directories over 7 parents, d0 to d6, each with one link to keep and one file to
  // pass over.
  for (int i = 0; i < 60; ++i) {
    const std::string dir = home + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i);
    tu::makeLink(files + "/x", dir + "/l");
    tu::writeFile(dir + "/f", "");
  }
  const TargetLinks scan = scanned(home, repo);
  EXPECT_EQ(shown(scan), shown(walkTargetLinks(home, repo)));
  // Checked with ASSERT because the lines below index into the list. The nine are the eight links
  // of the first loop and a/rel; the 60 from the wide part are added in the last check.
  ASSERT_GE(scan.links.size(), 9u);
  EXPECT_EQ(scan.links[0].path, home + "/A/l");
  EXPECT_EQ(scan.links[1].path, home + "/a/l");
  EXPECT_EQ(scan.links[2].path, home + "/a/rel");
  // The relative content has been joined to the link's directory and cleaned, so the destination
  // is absolute.
  EXPECT_EQ(scan.links[2].destination, repo + "/other/files/rel");
  EXPECT_EQ(scan.links[3].path, home + "/a/z/l");
  EXPECT_EQ(scan.links[4].path, home + "/a-b/l");
  EXPECT_EQ(scan.links[5].path, home + "/a.b");
  EXPECT_EQ(scan.links.back().path, home + "/\xc3\xa9/l");
  EXPECT_EQ(scan.links.size(), 9u + 60u);
}

// The descriptor limit that leaves exactly free descriptors for this
// process to open. The sanitizers' type check opens a pipe the first time it
// meets a dynamic type, which such a limit refuses: the one a failing search
// meets, an Error's shared state, is met here first.
rlim_t limitLeaving(int free) {
  {
    const Error met("met");
    const Error copy = met;
    (void)copy;
  }
  // Counts closed descriptors upwards from 0 and returns the number after the last one to leave
  // free. With 0 to 2 open and free = 2, numbers 3 and 4 are counted and 5 is returned; a limit of
  // 5 permits numbers below 5, which leaves exactly 3 and 4.
  for (int fd = 0;; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && free-- == 0) return static_cast<rlim_t>(fd);
  }
}

// Two directories whose paths below the root are too long to name, under a
// limit that leaves the root and one descriptor more: a directory with a
// short path opens, one reached element by element cannot (it holds two at
// once). The search fails at the first in walk order, with the links before
// it; the scan, on one thread within that limit, meets the later first.
TEST_F(OpsTest, ScanFailsWithTheFirstErrorInWalkOrderAfterTheLinksBeforeIt) {
  const std::string name(250, 'n');
  tu::makeLink(files + "/gone", home + "/a");
  std::string firstLong;
  for (const char* top : {"b", "d"}) {
    const std::string dir = home + "/" + top + "/" + std::to_string(PATH_MAX);
    // Twenty levels of 250 letters and a slash make 5020 characters, more than PATH_MAX, which is
    // 4096 on Linux. The chain's first directory is named after the limit, so it sorts after "0"
    // and before "z".
    makeChain(dir, name, 20, {{"l", files + "/gone"}});
    // Works out the first directory whose path below the root reaches PATH_MAX. "b/4096" has 6
    // characters and each level adds 251, so 16 levels give 4022 and the 17th gives 4273, where
    // the loop stops.
    std::string rel = std::string(top) + "/" + std::to_string(PATH_MAX);
    while (rel.size() < PATH_MAX) rel += "/" + name;
    // Kept for the first of the two tops, since b comes before d in walk order and its error is
    // the one expected.
    if (firstLong.empty()) firstLong = home + "/" + rel;
    // One link sorts before the long chain and one after it: b/0 has to be in the result, while
    // b/z must be left out once the chain has failed.
    tu::makeLink(files + "/gone", home + "/" + top + "/0");
    tu::makeLink(files + "/gone", home + "/" + top + "/z");
  }
  // Forty small directories between the two chains give the scan other work, so results and errors
  // can arrive in another order than the walk's.
  for (int i = 0; i < 40; ++i) tu::makeLink(files + "/gone", home + "/c/" + std::to_string(i) + "/l");
  tu::makeLink(files + "/gone", home + "/e");

  // Held in an optional so that it can be lifted before the checks and the removal of the chains,
  // which need descriptors themselves.
  std::optional<ScopedDescriptorLimit> limit;
  limit.emplace(limitLeaving(2));
  const TargetLinks scan = scanned(home, repo);
  const TargetLinks walked = walkTargetLinks(home, repo);
  auto found = walkedStale(files, home);
  auto shared = staleLinks(files, home);
  limit.reset();
  // All four searches have to agree on the same cut: the links before the first failing directory,
  // and that directory's error. Links found behind it by the scan must have been dropped.
  EXPECT_EQ(shown(scan), shown(walked));
  EXPECT_EQ(shown(scan), home + "/a -> " + files + "/gone\n" + home + "/b/0 -> " + files +
                             "/gone\nerror: open " + firstLong + ": too many open files\n");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), scan.error.message());
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().message(), scan.error.message());
  removeDeep(home + "/b");
  removeDeep(home + "/d");
}

// The walk and the scan hold no descriptor per level: a tree deeper than the
// descriptors a process may open is searched whole.
TEST_F(OpsTest, StaleSearchGoesDeeperThanTheDescriptorLimit) {
  const std::string deep = makeChain(home + "/deep", "d", 300);
  tu::makeLink(files + "/gone", deep + "/stale");
  tu::makeLink(files + "/gone", home + "/z");
  // Set after the tree is built. One open descriptor for each of the 300 levels would run out long
  // before the bottom, so the searches have to close directories on the way down and find them
  // again.
  ScopedDescriptorLimit limit(64);
  for (const auto& search : kStaleSearches) {
    auto found = search(files, home);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, (std::vector<std::string>{deep + "/stale", home + "/z"}));
  }
}

// Paths below the root longer than the system takes are searched like any
// other: the links at the bottom of 300 levels of 20-letter names are read
// and the stale one is found, within a low descriptor limit.
TEST_F(OpsTest, StaleSearchReachesPathsLongerThanTheSystemTakes) {
  tu::writeFile(files + "/there", "");
  const std::string deep = makeChain(home + "/deep", std::string(20, 'x'), 300,
                                     {{"kept", files + "/there"}, {"stale", files + "/gone"}});
  // Each level adds 21 characters, so the 300 levels come to 6300. The check guards the test's
  // purpose: with a shorter path it would pass without trying anything new.
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  tu::makeLink(files + "/gone", home + "/z");
  ScopedDescriptorLimit limit(64);
  const TargetLinks scan = scanned(home, repo);
  EXPECT_EQ(shown(scan), shown(walkTargetLinks(home, repo)));
  // The scan keeps both links at the bottom since both lead into the repository. Only the stale
  // search below looks at whether the file is there.
  EXPECT_EQ(shown(scan), deep + "/kept -> " + files + "/there\n" + deep + "/stale -> " + files +
                             "/gone\n" + home + "/z -> " + files + "/gone\nerror: \n");
  for (const auto& search : kStaleSearches) {
    auto found = search(files, home);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, (std::vector<std::string>{deep + "/stale", home + "/z"}));
  }
  removeDeep(home + "/deep");
}

// Builds a random home below tmp from a seed: names that sort differently
// as text and as paths, deep chains, links into both packages (there and
// gone, absolute and relative), elsewhere and dangling, directories the
// user may not open or search, and now and then paths too long to name whole.
class RandomHome {
 public:
  // The sequence of std::mt19937 is fixed by the standard, and no library distribution is used on
  // top of it, so within one build the seed in a failing test's trace rebuilds the same home.
  RandomHome(unsigned seed, const std::string& home, const std::string& repo)
      : rng_(seed), home_(home), repo_(repo) {}

  void build() {
    grow(home_, 0);
    if (pick(4) == 0) {
      // In one home out of four, a chain of 150 to 249 levels with a random link at its bottom.
      // The "-deep" ending keeps it clear of the names that grow uses.
      deepChains_.push_back(makeChain(home_ + "/" + name() + "-deep", "d", 150 + pick(100)));
      link(deepChains_.back() + "/" + name());
    }
    if (pick(5) == 0) {
      const std::string top = home_ + "/" + name() + "-long";
      // In one home out of five, 18 levels of 251 characters, 4518 in all, so the lower
      // directories cannot be named by one path.
      deepChains_.push_back(makeChain(top + "/long", std::string(250, 'n'), 18));
      // "long-" and "long/" sort one way as text and the other way as paths, so a scan that orders
      // whole strings would put this link on the wrong side of the chain.
      link(top + "/long-" + name());
      link(top + "/long/" + name());
    }
  }

  // Directories whose modes were taken away, to give back.
  const std::vector<std::string>& locked() const { return locked_; }
  const std::vector<std::string>& deepChains() const { return deepChains_; }

 private:
  // Gives 0 to n - 1, so n has to be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string name() {
    // Space, "-" and "." sort before "/" in text, so names such as "a-b" next to a directory "a"
    // tell path order from text order.
    static const char* names[] = {"a", "a-b", "a.b", "a b", "b", "B", "\xc3\xa9", "z"};
    return names[pick(8)];
  }

  void grow(const std::string& dir, int depth) {
    tu::makeDirs(dir);
    // One to five attempts, but with eight names some collide and are passed over, so a directory
    // may end up with fewer entries.
    for (int n = 1 + pick(5); n > 0; --n) {
      const std::string at = dir + "/" + name();
      if (tu::exists(at)) continue;
      const int roll = pick(10);
      // Rolls 0 to 3 make a directory, 4 to 8 a link and 9 a file. At depth 5 the first group
      // falls through to links, which ends the recursion.
      if (roll < 4 && depth < 5) {
        grow(at, depth + 1);
      } else if (roll < 9) {
        link(at);
      } else {
        tu::writeFile(at, "user file");
      }
    }
    // Modes are taken away after the content is in place, because a builder other than root could
    // not add to a locked directory. The home itself, at depth 0, keeps its mode, or the searches
    // would fail at once.
    if (depth > 0 && pick(12) == 0) {
      chmod(dir.c_str(), pick(2) == 0 ? 0 : 0444);
      locked_.push_back(dir);
    }
  }

  void link(const std::string& at) {
    const std::string pkg = pick(2) == 0 ? "pkg" : "other";
    const std::string files = repo_ + "/" + pkg + "/files";
    switch (pick(6)) {
      case 0: tu::makeLink(files + "/there", at); break;
      case 1: tu::makeLink(files + "/gone/" + name(), at); break;
      case 2: tu::makeLink(files, at); break;
      case 3: {
        std::string up;
        // Adds one "../" for each slash after the home's own path. For home/a/b that is two: from
        // the link's directory home/a they lead to home and then to the directory that holds home
        // and repo.
        for (size_t i = home_.size(); i < at.size(); ++i) up += at[i] == '/' ? "../" : "";
        tu::makeLink(up + "repo/" + pkg + "/files/gone", at);
        break;
      }
      // "filesx" shares the text of the files path but lies beside it: inside the repository, yet
      // in no package's files.
      case 4: tu::makeLink(files + "x/gone", at); break;
      default: tu::makeLink("/nowhere/" + name(), at); break;
    }
  }

  std::mt19937 rng_;
  std::string home_, repo_;
  std::vector<std::string> locked_, deepChains_;
};

// The scan by threads against the walk it replaces, on random homes, as a
// user whom permissions bind: the same links in the same order, the same
// error, and the same stale links for each package. Under the listing shim
// (see CMakeLists.txt) entries also vanish between listing and examination.
TEST_F(OpsTest, ScanGivesWhatTheWalkGivesOnRandomHomes) {
  tu::writeFile(files + "/there", "");
  tu::writeFile(otherFiles + "/there", "");
  chmod(tmp.path().c_str(), 0755);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomHome random(seed, home, repo);
    random.build();
    auto differences = runUnprivileged([&] {
      // For some seeds a limit that leaves one descriptor besides the root's:
      // a directory too long to name whole then fails to open.
      ScopedDescriptorLimit limit(seed % 3 == 0 ? limitLeaving(2) : 128);
      std::string out;
      const std::string scan = shown(scanned(home, repo));
      const std::string walked = shown(walkTargetLinks(home, repo));
      // Differences are collected as text instead of being checked here, since a failed
      // expectation in a forked child would not reach the test's result.
      if (scan != walked) out += "scan:\n" + scan + "walk:\n" + walked;
      for (const std::string& pkgFiles : {files, otherFiles}) {
        auto plain = walkedStale(pkgFiles, home);
        auto shared = staleLinks(pkgFiles, home);
        // An error takes the place of the list, so the comparison also fails when one search
        // succeeds and the other does not, or when their messages differ.
        const std::string a = plain.ok() ? lines(*plain) : plain.error().message();
        const std::string b = shared.ok() ? lines(*shared) : shared.error().message();
        if (a != b) out += "stale links of " + pkgFiles + ":\n" + b + "walk:\n" + a;
      }
      return out;
    });
    if (differences) {
      EXPECT_EQ(*differences, "");
    }
    // Locked directories get their modes back first, otherwise removing the tree would fail for a
    // user bound by permissions.
    for (const std::string& dir : random.locked()) chmod(dir.c_str(), 0755);
    // Cuts the chain's path down to the entry directly below home: the search for a slash starts
    // after "home/", so home/a-deep/d/d gives home/a-deep. The whole chain goes before removeAll
    // takes the rest.
    for (const std::string& deep : random.deepChains()) removeDeep(deep.substr(0, deep.find('/', home.size() + 1)));
    tu::removeAll(home);
  }
}

// The runs with the listing shim preloaded (DRELK_SHIM_EXPECTED set) must
// reach it, or they would only repeat the plain runs.
TEST(ReaddirShim, ListingsSayWhatTheShimMakesThemSay) {
  if (std::getenv("DRELK_SHIM_EXPECTED") == nullptr) return;  // a plain run
  tu::TempDir dir;
  tu::writeFile(dir / "file", "");
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> seen;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, "file") == 0) {
      // The kind is checked because the walk behaves differently when a listing leaves it open: it
      // then has to examine the entry itself.
      EXPECT_EQ(e->d_type, std::getenv("DRELK_SHIM_UNKNOWN_KINDS") ? DT_UNKNOWN : DT_REG);
    }
    seen.push_back(e->d_name);
  }
  closedir(d);
  const char* phantoms = std::getenv("DRELK_SHIM_PHANTOMS");
  // The 3 are ".", ".." and the file. The variable holds names separated by commas, so two names
  // with one comma between them raise the expected count to 5.
  EXPECT_EQ(seen.size(), 3u + (phantoms ? std::count(phantoms, phantoms + strlen(phantoms), ',') + 1u : 0u));
}

// ---- Stale-link resolution ----

TEST_F(OpsTest, RemoveLinksStopsAtTheFirstFailure) {
  tu::makeLink("x", home + "/a");
  tu::makeLink("x", home + "/c");
  tu::CaptureStdout out;
  EXPECT_EQ(removeLinks({}).message(), "");
  // The missing link in the middle stops the work: a has been removed and reported, and c is left
  // in place.
  EXPECT_EQ(removeLinks({home + "/a", home + "/b", home + "/c"}).message(),
            "remove " + home + "/b: no such file or directory");
  EXPECT_EQ(out.finish(), "removed " + home + "/a\n");
  EXPECT_EQ(tu::tree(home), "l c -> x\n");
}

TEST_F(OpsTest, RepoPathForTarget) {
  tu::makeDirs(home);
  tu::writeFile(home + "/plain", "");
  // A path is returned when the destination has the form repository, one element, "files" and
  // something below. The first element may be any name, but "files" must match as a whole and
  // directly after it. Anything else gives an empty string and no error.
  const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"file", files + "/a", files + "/a"},
      {"nested", files + "/d/e", files + "/d/e"},
      {"other package", otherFiles + "/x", otherFiles + "/x"},
      {"relative", "../repo/pkg/files/a", files + "/a"},
      {"unclean", repo + "//pkg/./files/../files/b", files + "/b"},
      {"any first element", repo + "/whatever/files/x/y", repo + "/whatever/files/x/y"},
      {"files dir itself", files, ""},
      {"config script", repo + "/pkg/config.lua", ""},
      {"files with letters", repo + "/pkg/filesX/a", ""},
      {"top-level files", repo + "/files/a", ""},
      {"repository itself", repo, ""},
      {"repository with letters", tmp / "repo2/pkg/files/a", ""},
      {"outside", "/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = home + "/link";
    tu::removeAll(link);
    tu::makeLink(c.content, link);
    auto got = repoPathForTarget(link, repo);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The trailing slash on the repository makes no difference, and a plain file is answered like a
  // link leading elsewhere. A missing path, by contrast, is an error.
  auto plain = repoPathForTarget(home + "/plain", repo + "/");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "");
  EXPECT_EQ(repoPathForTarget(home + "/none", repo).error().message(),
            "lstat " + home + "/none: no such file or directory");
}

TEST_F(OpsTest, StaleHasRepoFile) {
  tu::writeFile(files + "/a", "");
  tu::makeLink(files + "/a", home + "/present");
  tu::makeLink(files + "/gone", home + "/absent");
  // The destination exists on an ordinary system and the answer is still false: the question is
  // about files in the repository, not about whether the link works.
  tu::makeLink("/etc/passwd", home + "/outside");
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"present", true}, {"absent", false}, {"outside", false}}) {
    auto got = staleHasRepoFile(home + "/" + name, repo);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST_F(OpsTest, UnlinkStaleReplacesTheLinkByTheRepositoryFile) {
  tu::writeFile(files + "/bin/tool", "#!/bin/sh\n", 0755);
  tu::makeLink(files + "/bin/tool", home + "/bin/tool");
  tu::makeLink("/etc/passwd", home + "/outside");
  auto outside = unlinkStale(home + "/outside", repo);
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  // An empty result says that the link does not lead into the repository; it is left as it was, as
  // the tree below shows.
  EXPECT_EQ(*outside, "");
  auto tool = unlinkStale(home + "/bin/tool", repo);
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  EXPECT_EQ(*tool, files + "/bin/tool");
  // The link has become a regular file with the repository file's content and its mode 0755.
  EXPECT_EQ(tu::tree(home), lines({"d bin", "f bin/tool 0755 #!/bin/sh\\n", "l outside -> /etc/passwd"}));
  // The file has left the repository, while the directory that held it stays behind empty.
  EXPECT_EQ(tu::tree(files), "d bin\n");
}

// The copy is made beside the link and renamed onto it, so a copy that
// fails leaves the link where it was.
TEST_F(OpsTest, UnlinkStaleWhoseCopyFailsKeepsTheLinkAndTheRepositoryFile) {
  tu::makeLink(files + "/gone", home + "/a");
  EXPECT_EQ(unlinkStale(home + "/a", repo).error().message(),
            "open " + files + "/gone: no such file or directory");
  EXPECT_EQ(tu::tree(home), "l a -> " + files + "/gone\n");

  // Opening a fifo for reading waits until someone opens it for writing, so the copy has to refuse
  // it by kind instead of hanging the test.
  ASSERT_EQ(mkfifo((files + "/pipe").c_str(), 0644), 0);
  tu::makeLink(files + "/pipe", home + "/p");
  EXPECT_EQ(unlinkStale(home + "/p", repo).error().message(), files + "/pipe is not a regular file");
  EXPECT_TRUE(tu::isSymlink(home + "/p"));
}

// The dialogue reads the process's one reader: every case feeds exactly the
// lines its prompts consume, or ends at the end of input, so nothing is left
// buffered for the next.
class StaleDialogueTest : public OpsTest {
 protected:
  // handleStaleLinks is passed the links and no repository, so the environment names it for the
  // length of each test. The base class is built first, which makes repo usable here.
  ScopedEnv repoEnv{"DRELK_REPO", repo};

  struct Outcome {
    std::string out;
    std::string error;
  };
  Outcome dialogue(const std::vector<std::string>& stales, const std::string& input) {
    tu::FeedStdin in(input);
    tu::CaptureStdout out;
    Error err = handleStaleLinks(stales);
    // Ending the capture and reading the error both happen before the two scoped streams are
    // restored on return.
    return {out.finish(), err.message()};
  }
};

// The short prompt is for a link whose repository file is missing; with the file present,
// unlinking becomes possible and the long one is shown.
const char kShortPrompt[] = "action [p=prune, i=ignore]: ";
const char kLongPrompt[] = "action [p=prune, u=unlink, i=ignore]: ";

TEST_F(StaleDialogueTest, EachAnswerToTheShortPrompt) {
  const struct {
    const char* input;
    bool removed;
    std::string said;
  } cases[] = {
      {"p\n", true, "removed L\n"},
      {"P\n", true, "removed L\n"},
      {"  p \t\n", true, "removed L\n"},
      {"p\r\n", true, "removed L\n"},
      {"i\n", false, ""},
      {"\n", false, ""},
      {"   \n", false, ""},
      {"prune\n", false, "invalid choice; skipping\n"},
      {"ip\n", false, "invalid choice; skipping\n"},
      {"x\n", false, "invalid choice; skipping\n"},
      {"u\n", false, "invalid choice; skipping\n"},
  };
  const std::string link = home + "/l";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    tu::removeAll(link);
    tu::makeLink(files + "/gone", link);
    Outcome got = dialogue({link}, c.input);
    std::string said = c.said;
    // L stands for the link's path, which is not known in the table. The texts without an L are
    // used as they are.
    if (size_t at = said.find('L'); at != std::string::npos) said.replace(at, 1, link);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.out, "stale: " + link + "\n" + kShortPrompt + said);
    // The link is gone after "p" alone; an invalid answer leaves it in place and is no error.
    EXPECT_EQ(tu::exists(link), !c.removed);
  }
}

TEST_F(StaleDialogueTest, EmptyListAsksNothing) {
  // With no input at all, a single prompt would have ended in the error "EOF", so the empty error
  // shows that nothing was read.
  Outcome got = dialogue({}, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "");
}

TEST_F(StaleDialogueTest, EndOfInputEndsTheDialogue) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/b");
  // A last answer without its line feed is not used.
  Outcome got = dialogue({home + "/a", home + "/b"}, "i\np");
  EXPECT_EQ(got.error, "EOF");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n" + kShortPrompt + "stale: " + home + "/b\n" +
                         kShortPrompt);
  EXPECT_TRUE(tu::exists(home + "/a") && tu::exists(home + "/b"));

  // An answer already carried out stays so: a is removed before the input ends at b.
  got = dialogue({home + "/a", home + "/b"}, "p\n");
  EXPECT_EQ(got.error, "EOF");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n" + kShortPrompt + "removed " + home + "/a\n" +
                         "stale: " + home + "/b\n" + kShortPrompt);
  EXPECT_TRUE(tu::exists(home + "/b"));
}

TEST_F(StaleDialogueTest, AFileBackInTheRepositoryCanBeUnlinked) {
  tu::writeFile(files + "/a", "A", 0600);
  tu::makeLink(files + "/a", home + "/a");
  tu::makeLink(files + "/gone", home + "/b");
  // The two links get different prompts in one dialogue: "U" is accepted for a, whose file exists,
  // and b still gets the short one.
  Outcome got = dialogue({home + "/a", home + "/b"}, "U\np\n");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n" + kLongPrompt + "unlinked " + home +
                         "/a (removed " + files + "/a)\n" + "stale: " + home + "/b\n" +
                         kShortPrompt + "removed " + home + "/b\n");
  EXPECT_EQ(tu::tree(home), "f a 0600 A\n");
  EXPECT_EQ(tu::tree(files), "");
}

// The link is announced before it is examined, so its "stale: " line appears but no prompt does.
// The error ends the dialogue, and b is not mentioned.
TEST_F(StaleDialogueTest, ALinkGoneBeforeItsTurnEndsTheDialogueBeforeItsPrompt) {
  tu::makeLink(files + "/gone", home + "/b");
  Outcome got = dialogue({home + "/a", home + "/b"}, "");
  EXPECT_EQ(got.error, "lstat " + home + "/a: no such file or directory");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n");
}

// ---- Restoring files ----

class RestoreTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    tu::writeFile(files + "/a", "A", 0755);
    tu::writeFile(files + "/d/b", "B");
    tu::writeFile(files + "/d/c", "C", 0600);
    // Begins with two dots but is an ordinary name. A check for paths leaving the package must
    // compare whole elements, or this file would be refused.
    tu::writeFile(files + "/..dots", "dots");
    // A fatal failure here keeps the test body from running, so the tests can count on home
    // holding a link for each file.
    ASSERT_EQ(applyPackage(files, home, noIgnores).message(), "");
  }

  // "restore PLACE" for each link the plan replaces.
  std::string planned(const std::string& rel) {
    auto plan = planRestore(files, home, rel);
    if (!plan.ok()) return "error: " + plan.error().message() + "\n";
    std::string out;
    for (const RestoreStep& step : *plan) {
      // The plan can also hold steps that replace nothing; those are left out of the text here and
      // passed over when the plan is carried out.
      if (step.restore) out += "restore " + step.target + "\n";
    }
    return out;
  }

  // Carries the plan out: "restored PLACE" for each copy made.
  std::string restore(const std::string& rel) {
    auto plan = planRestore(files, home, rel);
    if (!plan.ok()) return "error: " + plan.error().message() + "\n";
    std::string out;
    for (const RestoreStep& step : *plan) {
      if (!step.restore) continue;
      Error err = restoreOne(step).error();
      // The copies made before a failure stay in the text, so a test can see how far the restore
      // got.
      if (!err.ok()) return out + "error: " + err.message() + "\n";
      out += "restored " + step.target + "\n";
    }
    return out;
  }
};

// Planning only reads: the tree of home is the same before and after, and copies are made by
// restoreOne alone.
TEST_F(RestoreTest, PlanListsTheLinksInWalkOrderAndChangesNothing) {
  const std::string before = tu::tree(home);
  EXPECT_EQ(planned(""), lines({"restore " + home + "/..dots", "restore " + home + "/a",
                                 "restore " + home + "/d/b", "restore " + home + "/d/c"}));
  EXPECT_EQ(tu::tree(home), before);
}

TEST_F(RestoreTest, PackageRestoreCopiesOwnedLinksOnly) {
  tu::removeAll(home + "/..dots");                     // never applied: skipped
  tu::removeAll(home + "/a");
  tu::writeFile(home + "/a", "mine");                  // plain file: left alone
  tu::removeAll(home + "/d/b");
  tu::makeLink(otherFiles + "/b", home + "/d/b");      // other package: left alone
  tu::removeAll(home + "/d/c");
  tu::makeLink("../../repo/pkg/files/a", home + "/d/c");  // same package, other file
  tu::writeFile(otherFiles + "/b", "other");

  // d/c is the one restored: its link leads into this package, though to the file a. It gets the
  // content and mode of the file belonging to that place, "C" with 0600, and not those of the file
  // it pointed to.
  EXPECT_EQ(restore(""),
            "restored " + home + "/d/c\n");
  EXPECT_EQ(tu::tree(home), lines({"f a 0644 mine", "d d", "l d/b -> " + otherFiles + "/b",
                                  "f d/c 0600 C"}));
  // A restore copies and does not move, so the repository is unchanged, unlike after unlinkStale.
  EXPECT_EQ(tu::tree(files), lines({"f ..dots 0644 dots", "f a 0755 A", "d d", "f d/b 0644 B",
                                   "f d/c 0600 C"}));
}

TEST_F(RestoreTest, ExecutableStaysExecutableAndLinkedSourcesAreCopiedThrough) {
  tu::writeFile(tmp / "elsewhere", "far");
  // The package entry is itself a link. The copy in home holds the bytes of the file at its end
  // and is a regular file, so it no longer depends on the repository or on elsewhere.
  tu::makeLink(tmp / "elsewhere", files + "/ln");
  ASSERT_EQ(applyPackage(files, home, noIgnores).message(), "");
  EXPECT_EQ(restore(""),
            lines({"restored " + home + "/..dots", "restored " + home + "/a",
                  "restored " + home + "/d/b", "restored " + home + "/d/c",
                  "restored " + home + "/ln"}));
  EXPECT_EQ(tu::tree(home), lines({"f ..dots 0644 dots", "f a 0755 A", "d d", "f d/b 0644 B",
                                  "f d/c 0600 C", "f ln 0644 far"}));
}

TEST_F(RestoreTest, PathRestoreTakesOneEntryOrOneSubtree) {
  const struct {
    const char* rel;
    std::string said;
  } cases[] = {
      {"d", "restored " + home + "/d/b\nrestored " + home + "/d/c\n"},
      {"./d/", "restored " + home + "/d/b\nrestored " + home + "/d/c\n"},
      {"a", "restored " + home + "/a\n"},
      {"d/../a", "restored " + home + "/a\n"},
      {"..dots", "restored " + home + "/..dots\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The previous case turned links into files, so home is applied anew each time. Otherwise the
    // later cases would find nothing to restore.
    tu::removeAll(home);
    ASSERT_EQ(applyPackage(files, home, noIgnores).message(), "");
    EXPECT_EQ(restore(c.rel), c.said);
  }
  tu::removeAll(home);
  ASSERT_EQ(applyPackage(files, home, noIgnores).message(), "");
  // "." means the whole package, the same as an empty path.
  EXPECT_EQ(planned("."), lines({"restore " + home + "/..dots", "restore " + home + "/a",
                                  "restore " + home + "/d/b", "restore " + home + "/d/c"}));
}

TEST_F(RestoreTest, PathRestoreRefusesPathsLeavingThePackage) {
  const std::string before = tu::tree(home);
  // The path is cleaned first, and the cleaned form is judged and quoted: d/../../x becomes ../x.
  // The tab vanishes with the element it was in, while a control character that remains is shown
  // escaped. "nope" stays inside the package and fails later, for the missing file.
  const struct {
    const char* rel;
    std::string error;
  } cases[] = {
      {"..", "invalid relative path \"..\""},
      {"../other/files/b", "invalid relative path \"../other/files/b\""},
      {"d/../../x", "invalid relative path \"../x\""},
      {"/etc/passwd", "invalid relative path \"/etc/passwd\""},
      {"bad\tname/../../x", "invalid relative path \"../x\""},
      {"../\x01", "invalid relative path \"../\\x01\""},
      {"nope", "lstat " + files + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(restore(c.rel), "error: " + c.error + "\n");
  }
  EXPECT_EQ(tu::tree(home), before);
}

// A place that is missing is skipped, but here the parent is a file, so nothing can be said about
// the place and the plan fails as a whole.
TEST_F(RestoreTest, APlaceThatCannotBeExaminedFailsThePlan) {
  tu::writeFile(tmp / "filehome", "");
  auto plan = planRestore(files, tmp / "filehome", "a");
  EXPECT_EQ(plan.error().message(), "lstat " + tmp / "filehome/a: not a directory");
}

// The copy has the repository file's bytes and permission bits, however
// large it is.
TEST_F(RestoreTest, TheCopyHasTheBytesAndBitsOfTheRepositoryFile) {
  ScopedUmask mask(022);
  // The odd 7 bytes make the size no multiple of a usual buffer, so the last piece copied is a
  // partial one.
  std::string big(200 * 1024 + 7, '\0');
  // Because 7 is odd, i * 7 takes all 256 byte values before it repeats, zero bytes included, so a
  // copy that treats the data as text would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::vector<mode_t> modes = {0644, 0755, 0600, 0777};
  // The system clears set-user-ID when anyone but root writes the file.
  if (geteuid() == 0) modes.push_back(04755);
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    tu::writeFile(files + "/a", big, mode);
    tu::removeAll(home + "/a");
    tu::makeLink(files + "/a", home + "/a");
    EXPECT_EQ(restore("a"), "restored " + home + "/a\n");
    EXPECT_EQ(tu::readFile(home + "/a"), big);
    // The copy is subject to the umask like any new file: 0777 becomes 0755, while 0644, 0755 and
    // 0600 have no bits in 022 to lose.
    EXPECT_EQ(tu::modeOf(home + "/a"), mode & ~static_cast<mode_t>(022));
  }
}

// ---- Moving a directory's entries ----

// The entries of dir as add examines them, in no particular order.
std::vector<ExaminedEntry> examined(const std::string& dir) {
  std::vector<ExaminedEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("opendir " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat records a link as itself, so the identity is that of the entry which will be moved and
    // not of what it points to.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
    out.push_back({name, identityOf(st)});
  }
  ::closedir(d);
  return out;
}

TEST_F(OpsTest, MoveDirContentsMovesEveryEntryAsItIs) {
  const std::string src = tmp / "src";
  tu::writeFile(src + "/b", "B", 0750);
  tu::writeFile(src + "/a/inner", "I");
  tu::makeLink("a", src + "/link");
  tu::makeDirs(tmp / "dest");
  EXPECT_EQ(moveDirContents(src, tmp / "dest", examined(src)).message(), "");
  EXPECT_EQ(tu::tree(src), "");
  // The link keeps its text "a", and the mode 0750 survives, since the entries are renamed and not
  // copied.
  EXPECT_EQ(tu::tree(tmp / "dest"), lines({"d a", "f a/inner 0644 I", "f b 0750 B", "l link -> a"}));
}

TEST_F(OpsTest, MoveDirContentsStopsAtAnEntryAlreadyThere) {
  const std::string src = tmp / "src";
  for (const char* name : {"a", "b", "c"}) tu::writeFile(src + "/" + name, name);
  tu::writeFile(tmp / "dest/b", "old");
  // a has moved and c has not, so the entries are taken in name order whatever order the listing
  // gave. The ones already moved are not brought back.
  EXPECT_EQ(moveDirContents(src, tmp / "dest", examined(src)).message(),
            "destination already exists: " + tmp / "dest/b");
  EXPECT_EQ(tu::tree(src), lines({"f b 0644 b", "f c 0644 c"}));
  EXPECT_EQ(tu::tree(tmp / "dest"), lines({"f a 0644 a", "f b 0644 old"}));
}

TEST_F(OpsTest, MoveDirContentsFailures) {
  EXPECT_EQ(moveDirContents(tmp / "nope", tmp.path(), {}).message(),
            "open " + tmp / "nope: no such file or directory");
  tu::writeFile(tmp / "src/a", "");
  // A missing destination directory shows up at the first rename, which names both paths;
  // moveDirContents does not create it.
  EXPECT_EQ(moveDirContents(tmp / "src", tmp / "nodest", examined(tmp / "src")).message(),
            "rename " + tmp / "src/a " + tmp / "nodest/a: no such file or directory");
}

// Whatever changed since the examination, nothing moves.
TEST_F(OpsTest, MoveDirContentsMovesOnlyWhatWasExamined) {
  const std::string src = tmp / "src";
  const std::string changed = " has changed since it was examined; refusing to move it";
  struct Case {
    const char* what;
    // Runs between the examination and the move. An entry more or less is blamed on the directory,
    // a changed entry on its own path. In the last case the old directory is moved aside and not
    // removed, so its inode stays in use and the new one cannot receive the same identity.
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"an entry came", [&] { tu::writeFile(src + "/c", "C"); }, src + changed},
      {"an entry went", [&] { tu::removeAll(src + "/b"); }, src + changed},
      {"a file became a link", [&] { tu::removeAll(src + "/b"); tu::makeLink("a", src + "/b"); },
       src + "/b" + changed},
      // As when another add moved it away and linking made it anew.
      {"a directory was made anew",
       [&] { ASSERT_EQ(::rename((src + "/a").c_str(), (tmp / "moved").c_str()), 0); tu::makeDirs(src + "/a"); },
       src + "/a" + changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(src);
    tu::writeFile(src + "/a/inner", "I");
    tu::writeFile(src + "/b", "B");
    tu::makeDirs(tmp / "dest");
    const std::vector<ExaminedEntry> seen = examined(src);
    c.change();
    const std::string before = tu::tree(src);
    EXPECT_EQ(moveDirContents(src, tmp / "dest", seen).message(), c.error);
    // In the cases about b, the entry a is unchanged and comes first, and still stays. Every entry
    // must therefore be compared before the first is moved.
    EXPECT_EQ(tu::tree(src), before);
    EXPECT_EQ(tu::tree(tmp / "dest"), "");
  }
}

// ---- Renaming without replacing ----

TEST_F(OpsTest, RenameNoReplaceNeverReplacesAnything) {
  // The destinations are those a plain rename would get wrong: it replaces a file silently and
  // lets a directory take the place of an empty one. The dangling link catches a check that
  // follows links and takes the place for free.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> makeSource;
  } sources[] = {
      {"file", [](const std::string& p) { tu::writeFile(p, "S"); }},
      {"directory", [](const std::string& p) { tu::writeFile(p + "/in", "S"); }},
      {"link", [](const std::string& p) { tu::makeLink("nowhere", p); }},
  };
  struct Dest {
    const char* what;
    std::function<void(const std::string&)> make;
  } dests[] = {
      {"file", [](const std::string& p) { tu::writeFile(p, "D"); }},
      {"empty directory", [](const std::string& p) { tu::makeDirs(p); }},
      {"dangling link", [](const std::string& p) { tu::makeLink("gone", p); }},
  };
  using Rename = Error (*)(const std::string&, const std::string&);
  // Both the version resting on the system and the portable one have to give the same results and
  // the same message in all combinations.
  for (Rename rename : {Rename(renameNoReplace), Rename(renameNoReplacePortable)}) {
    for (const auto& src : sources) {
      for (const auto& dest : dests) {
        SCOPED_TRACE(std::string(rename == renameNoReplace ? "system: " : "portable: ") + src.what +
                     " onto " + dest.what);
        tu::removeAll(tmp / "w");
        tu::makeDirs(tmp / "w");
        src.makeSource(tmp / "w/src");
        dest.make(tmp / "w/dest");
        const std::string before = tu::tree(tmp / "w");
        EXPECT_EQ(rename(tmp / "w/src", tmp / "w/dest").message(),
                  "destination already exists: " + tmp / "w/dest");
        EXPECT_EQ(tu::tree(tmp / "w"), before);
      }
      tu::removeAll(tmp / "w");
      tu::makeDirs(tmp / "w");
      src.makeSource(tmp / "w/src");
      const std::string moved = tu::tree(tmp / "w");
      EXPECT_EQ(rename(tmp / "w/src", tmp / "w/dest").message(), "") << src.what;
      // The same entries, under the new name.
      std::string renamed = moved;
      // Turns the tree text from before into the one expected after, so "f src/in" becomes "f
      // dest/in" on each line. The search goes on from the replaced spot, where " dest" cannot
      // match again.
      for (size_t at = renamed.find(" src"); at != std::string::npos; at = renamed.find(" src", at)) {
        renamed.replace(at, 4, " dest");
      }
      EXPECT_EQ(tu::tree(tmp / "w"), renamed) << src.what;
    }
  }
}

TEST_F(OpsTest, RenameNoReplaceFailures) {
  using Rename = Error (*)(const std::string&, const std::string&);
  const std::string w = tmp / "w";
  tu::writeFile(w + "/a", "A");
  for (Rename rename : {Rename(renameNoReplace), Rename(renameNoReplacePortable)}) {
    EXPECT_EQ(rename(w + "/a", w + "/no/b").message(),
              "rename " + w + "/a " + w + "/no/b: no such file or directory");
    // A missing source has to be recognisable as such by isNotExist, and not by its message alone.
    EXPECT_TRUE(rename(w + "/gone", w + "/b").isNotExist());
    EXPECT_EQ(tu::tree(w), "f a 0644 A\n");
  }
}

}  // namespace
}  // namespace drelk
