// The directory walk.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_walk.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::lines;
using tu::OpsTest;
using tu::ScopedCwd;

using OpsWalk = OpsTest;

// "path kind" per visit, "path error: message" for a failure handed over.
std::string walkLog(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& step,
                    Error* result = nullptr) {
  std::string log;
  Error err = walk(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    // A failure is logged and answered with the same error, which ends the walk, so step is asked
    // only about entries without one.
    if (e.error != nullptr) {
      log += e.path + " error: " + e.error->message() + "\n";
      return *e.error;
    }
    // Whatever is neither a directory nor a link is logged as "f", so the fifo planted in the
    // order test shows up as "/fifo f".
    const char* kind = e.type == EntryType::directory ? "d"
                       : e.type == EntryType::symlink ? "l"
                                                      : "f";
    log += e.path + " " + kind + "\n";
    return step(e);
  });
  // The error goes out separately because the log alone can't tell a finished walk from a stopped
  // one.
  if (result != nullptr) *result = err;
  return log;
}

WalkStep proceedAlways(const WalkEntry&) { return WalkStep::proceed; }

TEST_F(OpsWalk, WalkVisitsPreOrderInByteOrderWithoutFollowingLinks) {
  const std::string root = tmp / "w";
  // The names are planted out of order, so the order in the log has to come from the walk.
  tu::plant(root, lines({"f b 0644 ", "f B 0644 ", "f a/z 0644 ", "f a/y/x 0644 ",
                         "f \xc3\xa9 0644 ", "f _ 0644 ", "l link -> a", "p fifo"}));

  // Bytes decide the order among siblings: B (0x42), _ (0x5f), a (0x61), and the two-byte name
  // (0xc3) last. A directory comes just before its contents, and nothing is listed below link
  // although it points to the directory a.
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

TEST_F(OpsWalk, WalkSkipsASubtreeOnRequest) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/a/inner", "");
  tu::writeFile(root + "/b", "");
  // Skipping a leaves out a/inner, but its sibling b is still visited.
  auto skipA = [&](const WalkEntry& e) {
    return e.path == root + "/a" ? WalkStep::skip : WalkStep::proceed;
  };
  EXPECT_EQ(walkLog(root, skipA), lines({root + " d", root + "/a d", root + "/b f"}));
}

TEST_F(OpsWalk, WalkRootIsHandedOverAsGivenAndChildrenAreJoined) {
  tu::writeFile(tmp / "w/f", "");
  {
    ScopedCwd cwd(tmp / "w");
    // The child of "." is "f", not "./f".
    EXPECT_EQ(walkLog(".", proceedAlways), lines({". d", "f f"}));
  }
  {
    ScopedCwd cwd(tmp.path());
    // The root keeps its spelling "./w//", while the child's path is built from the cleaned form,
    // giving "w/f".
    EXPECT_EQ(walkLog("./w//", proceedAlways), lines({"./w// d", "w/f f"}));
  }
  // The root directory: nothing is entered below it, the paths are checked.
  std::string bad;
  Error err = walk("/", [&](const WalkEntry& e) -> Result<WalkStep> {
    if (e.error != nullptr) return *e.error;
    // Below "/" the only slash must be the leading one: "/etc" passes, while "//etc" (last slash
    // at index 1) and "etc" (no slash) are collected as bad.
    if (e.path != "/" && (e.path.rfind('/') != 0 || e.path.size() < 2)) bad += e.path + "\n";
    return e.path == "/" ? WalkStep::proceed : WalkStep::skip;
  });
  EXPECT_OK(err);
  EXPECT_EQ(bad, "");
}

TEST_F(OpsWalk, WalkLinkRootIsVisitedButNotEntered) {
  tu::writeFile(tmp / "w/f", "");
  tu::makeLink(tmp / "w", tmp / "l");
  // Only the link is logged; the file f in the directory it leads to stays unseen.
  EXPECT_EQ(walkLog(tmp / "l", proceedAlways), lines({tmp / "l l"}));
}

TEST_F(OpsWalk, WalkHandsOverAMissingRoot) {
  Error err;
  // The message appears twice: in the entry handed to the visitor, and as the walk's result
  // because walkLog answers with that error.
  EXPECT_EQ(walkLog(tmp / "nope", proceedAlways, &err),
            tmp / "nope error: lstat " + tmp / "nope: no such file or directory\n");
  EXPECT_EQ(err.message(), "lstat " + tmp / "nope: no such file or directory");

  // A visitor that passes over the failure makes the walk succeed.
  int calls = 0;
  err = walk(tmp / "nope", [&](const WalkEntry& e) -> Result<WalkStep> {
    ++calls;
    EXPECT_NE(e.error, nullptr);
    return WalkStep::skip;
  });
  EXPECT_OK(err);
  EXPECT_EQ(calls, 1);
}

TEST_F(OpsWalk, WalkStopsAtTheFirstErrorAnswer) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/a", "");
  tu::writeFile(root + "/b", "");
  tu::writeFile(root + "/c", "");
  std::vector<std::string> seen;
  Error err = walk(root, [&](const WalkEntry& e) -> Result<WalkStep> {
    seen.push_back(e.path);
    // The answer for b becomes the walk's result unchanged, and c, next in order, is never
    // visited.
    if (e.path == root + "/b") return Error("stop at b");
    return WalkStep::proceed;
  });
  EXPECT_EQ(err.message(), "stop at b");
  EXPECT_EQ(seen, (std::vector<std::string>{root, root + "/a", root + "/b"}));
}

// walkLog of root, visiting everything, as the unprivileged user, with the
// walk's result as its last line; none when no such user is available.
std::optional<std::string> walkLogUnprivileged(const std::string& root) {
  // The callable hands back one string, so the walk's result travels as the last line of the log.
  return callUnprivileged([&] {
    Error err;
    std::string out = walkLog(root, proceedAlways, &err);
    return out + "result: " + err.message() + "\n";
  });
}

TEST_F(OpsWalk, WalkHandsOverAListingFailureForTheSameDirectory) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/locked/secret", "");
  tu::writeFile(root + "/z", "");
  // The other user has to pass through the temporary directory to reach root at all.
  chmod(tmp.path().c_str(), 0755);
  chmod((root + "/locked").c_str(), 0);
  auto log = walkLogUnprivileged(root);
  // The mode is put back before the early return, so the directory is accessible again on either
  // path.
  chmod((root + "/locked").c_str(), 0755);
  if (!log) return;
  const std::string denied = "open " + root + "/locked: permission denied";
  // The locked directory is handed over twice, first as an entry and then with the failure to open
  // it. As walkLog answers with that error, z is never reached.
  EXPECT_EQ(*log, lines({root + " d", root + "/locked d", root + "/locked error: " + denied,
                         "result: " + denied}));
}

// A directory the user may list but not search: the listing names its
// entries, but where it gives no kinds (as under the listing shim) the
// examination that stands in for them fails, and the failure is handed over
// for the directory, as a listing failure.
TEST_F(OpsWalk, WalkOfADirectoryItMayListButNotSearch) {
  const std::string root = tmp / "w";
  tu::writeFile(root + "/ro/f", "");
  tu::writeFile(root + "/z", "");
  chmod(tmp.path().c_str(), 0755);
  // Read without search permission: names can be listed, but an lstat of an entry is refused.
  chmod((root + "/ro").c_str(), 0444);
  auto log = walkLogUnprivileged(root);
  chmod((root + "/ro").c_str(), 0755);
  if (!log) return;
  if (std::getenv("DRELK_SHIM_UNKNOWN_KINDS") == nullptr) {
    // With kinds from the listing, ro/f needs no examination, so the walk goes on to z and ends
    // with an empty error message.
    EXPECT_EQ(*log,
              lines({root + " d", root + "/ro d", root + "/ro/f f", root + "/z f", "result: "}));
  } else {
    const std::string denied = "lstat " + root + "/ro/f: permission denied";
    EXPECT_EQ(*log, lines({root + " d", root + "/ro d", root + "/ro error: " + denied,
                           "result: " + denied}));
  }
}

}  // namespace
}  // namespace drelk
