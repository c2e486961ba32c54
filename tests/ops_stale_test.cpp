// The rules of the stale-link search: what it keeps, passes over or fails on.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_stale.h"
#include "ops_walk.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::kStaleSearches;
using tu::lines;
using tu::makeChain;
using tu::OpsTest;
using tu::removeDeep;
using tu::scanned;
using tu::ScopedCwd;
using tu::ScopedDescriptorLimit;
using tu::shown;
using tu::staleLinks;
using tu::walkedLinks;

using OpsStale = OpsTest;

TEST_F(OpsStale, JoinsRelativeContentToTheLinkDirectory) {
  const struct {
    const char* link;
    const char* content;
    const char* want;
  } cases[] = {
      {"/a/b/l", "x", "/a/b/x"},
      {"/a/b/l", "../x/./y/", "/a/x/y"},
      {"/a/b/l", "/x/../y", "/y"},
      {"/a/b/l", "", "/a/b"},
      {"l", "x", "x"},
      {"rel/l", "../../x", "../x"},
      {"/a/l", "../../..", "/"},
      {"/a/l", "//p//q", "/p/q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkDestination(c.link, c.content), c.want) << c.link << " " << c.content;
  }
}

TEST_F(OpsStale, FindStaleLinksListsOwnedLinksWhoseFileIsGone) {
  tu::writeFile(files + "/a", "");
  tu::makeLink(files + "/missing-too", files + "/dl");
  tu::makeLink("loop2", files + "/loop1");
  tu::makeLink("loop1", files + "/loop2");
  tu::makeLink(repo, tmp / "alias");
  tu::makeDirs(home);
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
  ASSERT_OK(found);
  // "dangling" leads to a repository entry that is there, a link leading
  // nowhere: the link apply makes for it, not stale.
  EXPECT_EQ(*found,
            (std::vector<std::string>{home + "/gone", home + "/rel", home + "/sub/deep/z"}));
}

TEST_F(OpsStale, FindStaleLinksOnALinkToTheFilesDirectoryItself) {
  tu::makeLink(files, home + "/pkg");
  auto found = staleLinks(files, home);
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  tu::removeAll(files);
  found = staleLinks(files, home);
  ASSERT_OK(found);
  EXPECT_EQ(*found, std::vector<std::string>{home + "/pkg"});
}

TEST_F(OpsStale, FindStaleLinksAtTheTargetRootItself) {
  // A link root is examined, not entered; a file root has nothing to search.
  tu::makeLink(files + "/gone", tmp / "linkroot");
  tu::writeFile(tmp / "fileroot", "");
  auto found = staleLinks(files, tmp / "linkroot");
  ASSERT_OK(found);
  EXPECT_EQ(*found, std::vector<std::string>{tmp / "linkroot"});
  found = staleLinks(files, tmp / "fileroot");
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  found = staleLinks(files, tmp / "noroot");
  EXPECT_EQ(found.error().message(), "lstat " + tmp / "noroot: no such file or directory");
}

TEST_F(OpsStale, FindStaleLinksInARelativeTargetRoot) {
  tu::makeLink("../repo/pkg/files/gone", home + "/relative");
  tu::makeLink(files + "/gone", home + "/absolute");
  ScopedCwd cwd(tmp.path());
  auto found = staleLinks(files, "home");
  ASSERT_OK(found);
  // The relative link's destination stays relative and is never owned.
  EXPECT_EQ(*found, std::vector<std::string>{"home/absolute"});
}

// The repository reached by another path than the one the search knows it
// by (a link to it; a bind mount would do the same): the search of a root
// above the real repository meets the package's files there, where a
// dangling link is a repository file all the same, neither stale nor pruned.
// So is one in a directory that a link on the way to the root leads to.
TEST_F(OpsStale, ALinkInAFilesDirectoryUnderAnotherPathIsNoStaleLink) {
  tu::makeLink(repo, tmp / "alias");
  const std::string aliasFiles = tmp / "alias/pkg/files";
  tu::makeLink(aliasFiles + "/gone", files + "/dangling");
  tu::makeLink(aliasFiles + "/gone", files + "/sub/deeper");
  tu::makeLink(aliasFiles + "/gone", home + "/stale");
  tu::makeLink(files + "/sub", tmp / "into-files");
  for (const auto& search : kStaleSearches) {
    auto found = search(aliasFiles, tmp.path());
    ASSERT_OK(found);
    EXPECT_EQ(*found, std::vector<std::string>{home + "/stale"});
    found = search(aliasFiles, tmp / "into-files");
    ASSERT_OK(found);
    EXPECT_TRUE(found->empty());
  }
  const RepoFiles repoFiles(tmp / "alias");
  for (const std::string& path : {files + "/dangling", tmp / "into-files/deeper"}) {
    auto pruned = pruneLink(path, repoFiles);
    ASSERT_OK(pruned);
    EXPECT_FALSE(*pruned) << path;
  }
  EXPECT_TRUE(tu::isSymlink(files + "/dangling"));
  EXPECT_TRUE(tu::isSymlink(files + "/sub/deeper"));
}

// What each way of finding the stale links of the package at files finds
// below root: its links, or its error, a line each.
std::string foundByEach(const std::string& files, const std::string& root) {
  std::string out;
  for (const auto& search : kStaleSearches) {
    auto found = search(files, root);
    out += found.ok() ? lines(*found) : found.error().message() + "\n";
  }
  return out;
}

// A directory below the target root that the user may not open, or may
// list but not search, holds no links that could be examined or removed:
// the search passes it over. The target root itself must be readable.
TEST_F(OpsStale, StaleSearchPassesOverDirectoriesItMayNotRead) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/locked/inner");
  tu::makeLink(files + "/gone", home + "/listable/inner");
  tu::makeDirs(home + "/listable/sub");
  tu::makeLink(files + "/gone", home + "/z");
  chmod(tmp.path().c_str(), 0755);
  chmod((home + "/locked").c_str(), 0);
  chmod((home + "/listable").c_str(), 0444);
  auto result = callUnprivileged([&] { return foundByEach(files, home); });
  chmod((home + "/locked").c_str(), 0755);
  chmod((home + "/listable").c_str(), 0755);
  if (result) {
    EXPECT_EQ(*result, lines({home + "/a", home + "/z", home + "/a", home + "/z"}));
  }
}

// A target root of the user's that the user may not open, and one that may
// be listed but not searched (its entries cannot be examined), fail alike:
// naming the root.
TEST_F(OpsStale, StaleSearchStillFailsAtATargetRootItMayNotRead) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeDirs(home + "/sub");
  chmod(tmp.path().c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.c_str(), tu::kUnprivilegedUid, tu::kUnprivilegedUid), 0);
  }
  for (const mode_t mode : {mode_t{0}, mode_t{0600}, mode_t{0400}}) {
    SCOPED_TRACE("mode 0" + std::to_string(mode >> 6) + "00");
    chmod(home.c_str(), mode);
    auto result = callUnprivileged([&] { return foundByEach(files, home); });
    chmod(home.c_str(), 0755);
    if (result) {
      EXPECT_EQ(*result, lines({"open " + home + ": permission denied",
                                "open " + home + ": permission denied"}));
    }
  }
}

// Examining an entry asks only for leave to search its directory: refused
// in the root itself, it is the root that fails; refused below, the entry
// is passed over.
TEST_F(OpsStale, ExamineLinkFailsOnlyWhereTheRootItselfRefusesIt) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/sub/b");
  chmod(tmp.path().c_str(), 0755);
  const struct {
    std::string link, listableOnly, want;
  } cases[] = {
      {home + "/a", home, "lstat " + home + "/a: permission denied"},
      {home + "/sub/b", home + "/sub", "passed over"},
  };
  for (const auto& c : cases) {
    chmod(c.listableOnly.c_str(), 0604);
    auto result = callUnprivileged([&] {
      std::string content;
      Result<LinkSeen> seen = examineLink(kCurrentDir, c.link.c_str(), c.link, home, content);
      if (!seen.ok()) return seen.error().message();
      return std::string(*seen == LinkSeen::kept ? "kept" : "passed over");
    });
    chmod(c.listableOnly.c_str(), 0755);
    if (result) {
      EXPECT_EQ(*result, c.want);
    }
  }
}

TEST_F(OpsStale, FindStaleLinksDestinationThatCannotBeExaminedIsNotStale) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeDirs(files + "/private");
  tu::makeLink(files + "/private/x", home + "/b");
  chmod(tmp.path().c_str(), 0755);
  chmod((files + "/private").c_str(), 0);
  auto result = callUnprivileged([&] {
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
Result<WalkStep> searchOne(const WalkEntry& e, const std::string& root,
                           std::vector<std::string>& kept) {
  if (e.error != nullptr) return judgeListingFailure(*e.error, e.path, root);
  if (e.type != EntryType::symlink) return WalkStep::proceed;
  std::string content;
  Result<LinkSeen> seen = examineLink(e.dirFd, e.name, e.path, root, content);
  if (!seen.ok()) return seen.error();
  if (*seen == LinkSeen::kept) kept.push_back(e.path);
  return WalkStep::proceed;
}

// Entries removed after their directory was listed and before the search
// looks at them, as another process might.
TEST_F(OpsStale, StaleSearchPassesOverEntriesThatVanishMeanwhile) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::writeFile(home + "/b-dir/inner", "");
  tu::makeLink(files + "/gone", home + "/b-dir/link");
  tu::makeLink(files + "/gone", home + "/c-link");
  tu::makeLink(files + "/gone", home + "/d");

  std::vector<std::string> kept;
  Error err = walk(home, [&](const WalkEntry& e) {
    if (e.error == nullptr && (e.path == home + "/b-dir" || e.path == home + "/c-link")) {
      tu::removeAll(e.path);
    }
    return searchOne(e, home, kept);
  });
  EXPECT_OK(err);
  EXPECT_EQ(kept, (std::vector<std::string>{home + "/a", home + "/d"}));
}

// Directories replaced by a file after their parent was listed: one about
// to be entered, and one whose link is about to be read.
TEST_F(OpsStale, StaleSearchPassesOverDirectoriesReplacedByFilesMeanwhile) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/b-dir/link");
  tu::makeLink(files + "/gone", home + "/c-dir/link");
  tu::makeLink(files + "/gone", home + "/d");

  const auto replaceByFile = [](const std::string& dir) {
    tu::removeAll(dir);
    tu::writeFile(dir, "now a file");
  };
  std::vector<std::string> kept;
  Error err = walk(home, [&](const WalkEntry& e) {
    if (e.error == nullptr && e.path == home + "/b-dir") replaceByFile(e.path);
    if (e.error == nullptr && e.path == home + "/c-dir/link") replaceByFile(home + "/c-dir");
    return searchOne(e, home, kept);
  });
  EXPECT_OK(err);
  EXPECT_EQ(kept, (std::vector<std::string>{home + "/a", home + "/d"}));
}

TEST_F(OpsStale, StaleSearchStillFailsWhenTheRootVanishes) {
  tu::makeLink(files + "/gone", home + "/a");
  std::vector<std::string> kept;
  Error err = walk(home, [&](const WalkEntry& e) {
    if (e.error == nullptr && e.path == home) tu::removeAll(home);
    return searchOne(e, home, kept);
  });
  EXPECT_EQ(err.message(), "open " + home + ": no such file or directory");
}

// The walk and the scan hold no descriptor per level: a tree deeper than the
// descriptors a process may open is searched whole.
TEST_F(OpsStale, StaleSearchGoesDeeperThanTheDescriptorLimit) {
  const std::string deep = makeChain(home + "/deep", "d", 300);
  tu::makeLink(files + "/gone", deep + "/stale");
  tu::makeLink(files + "/gone", home + "/z");
  ScopedDescriptorLimit limit(64);
  for (const auto& search : kStaleSearches) {
    auto found = search(files, home);
    ASSERT_OK(found);
    EXPECT_EQ(*found, (std::vector<std::string>{deep + "/stale", home + "/z"}));
  }
}

// Paths below the root longer than the system takes are searched like any
// other: the links at the bottom of 300 levels of 20-letter names are read
// and the stale one is found, within a low descriptor limit.
TEST_F(OpsStale, StaleSearchReachesPathsLongerThanTheSystemTakes) {
  tu::writeFile(files + "/there", "");
  const std::string deep = makeChain(home + "/deep", std::string(20, 'x'), 300,
                                     {{"kept", files + "/there"}, {"stale", files + "/gone"}});
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  tu::makeLink(files + "/gone", home + "/z");
  ScopedDescriptorLimit limit(64);
  const TargetLinks scan = scanned(home, repo);
  EXPECT_EQ(shown(scan), shown(walkedLinks(home, repo)));
  EXPECT_EQ(shown(scan), deep + "/kept -> " + files + "/there\n" + deep + "/stale -> " + files +
                             "/gone\n" + home + "/z -> " + files + "/gone\nerror: \n");
  for (const auto& search : kStaleSearches) {
    auto found = search(files, home);
    ASSERT_OK(found);
    EXPECT_EQ(*found, (std::vector<std::string>{deep + "/stale", home + "/z"}));
  }
  removeDeep(home + "/deep");
}

}  // namespace
}  // namespace drelk
