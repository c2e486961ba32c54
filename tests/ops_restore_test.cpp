// What unlink restores, the copies it makes, and the dialogue's unlink.
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_link.h"
#include "ops_restore.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::lines;
using tu::OpsTest;
using tu::packageOf;
using tu::ScopedUmask;

using OpsRestore = OpsTest;

// A deletion needs leave to write in the directory holding what goes and
// in every directory below it; a link is not entered.
TEST_F(OpsRestore, MayDeleteAsksEveryDirectoryItEmpties) {
  // The link to / is the trap: if it were entered, directories outside the package would be asked
  // for leave too, and deleting pkg would be refused even with nothing locked.
  tu::plant(tmp.path(), "f pkg/a 0644 A\nf pkg/d/e/x 0644 X\nl pkg/elsewhere -> /\n");
  const std::vector<std::string> dirs = {tmp.path(), tmp / "pkg", tmp / "pkg/d", tmp / "pkg/d/e"};
  // Everything is opened up first, whatever the umask made of it, so that only the directory a
  // case locks can be the one that refuses.
  for (const std::string& dir : dirs) chmod(dir.c_str(), 0777);
  // With pkg/d/e locked, pkg cannot go, because x would have to be taken out of it, but pkg/a can,
  // since only pkg loses an entry. Locking "." refuses pkg itself, whose name stands in that
  // directory.
  const struct {
    const char* locked;  // made 0555
    std::string path;    // what goes
    std::string answer;
  } cases[] = {
      {"", tmp / "pkg", ""},
      {"pkg/d/e", tmp / "pkg", "access " + tmp / "pkg/d/e: permission denied"},
      {"pkg/d/e", tmp / "pkg/a", ""},
      {"pkg", tmp / "pkg/a", "access " + tmp / "pkg: permission denied"},
      {".", tmp / "pkg", "access " + tmp.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locked) + " locked, " + c.path);
    if (*c.locked != 0) chmod((tmp / c.locked).c_str(), 0555);
    // Root may write to a directory whatever its mode, so the question is put without privileges.
    // Where no answer comes back the case checks nothing.
    auto answer = callUnprivileged([&] { return mayDelete(c.path).message(); });
    if (answer) {
      EXPECT_EQ(*answer, c.answer);
    }
    // The lock is taken off again, or it would still hold in the next case.
    if (*c.locked != 0) chmod((tmp / c.locked).c_str(), 0777);
  }
}

TEST_F(OpsRestore, RepoPathForTarget) {
  tu::makeDirs(home);
  tu::writeFile(home + "/plain", "");
  // An answer needs the shape REPO/ELEMENT/files/REST, compared by whole elements after the link
  // text is made absolute and cleaned; everything else gives "". So repo2 and filesX do not pass
  // for repo and files, and files alone lacks the rest. The relative text counts from the
  // directory of the link. What the link names need not exist: nothing here makes repo/whatever.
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
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // A place that is no link is not an error but has no repository path, so the answer is "". The
  // repository is given with a trailing slash here, which has to be accepted. Only a place that
  // does not exist fails, below.
  auto plain = repoPathForTarget(home + "/plain", repo + "/");
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, "");
  EXPECT_EQ(repoPathForTarget(home + "/none", repo).error().message(),
            "lstat " + home + "/none: no such file or directory");
}

TEST_F(OpsRestore, StaleHasRepoFile) {
  tu::writeFile(files + "/a", "");
  tu::makeLink(files + "/a", home + "/present");
  tu::makeLink(files + "/gone", home + "/absent");
  // This link leads to a file that exists, yet the answer is false: the target must lie in the
  // repository as well as be there.
  tu::makeLink("/etc/passwd", home + "/outside");
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"present", true}, {"absent", false}, {"outside", false}}) {
    auto got = staleHasRepoFile(home + "/" + name, repo);
    ASSERT_OK(got);
    EXPECT_EQ(*got, want) << name;
  }
}

TEST_F(OpsRestore, UnlinkStaleReplacesTheLinkByTheRepositoryFile) {
  tu::writeFile(files + "/bin/tool", "#!/bin/sh\n", 0755);
  tu::makeLink(files + "/bin/tool", home + "/bin/tool");
  tu::makeLink("/etc/passwd", home + "/outside");
  // A link that leads outside the repository is passed over: success with an empty path, and the
  // link is still in the tree checked below.
  auto outside = unlinkStale(home + "/outside", repo);
  ASSERT_OK(outside);
  EXPECT_EQ(*outside, "");
  auto tool = unlinkStale(home + "/bin/tool", repo);
  ASSERT_OK(tool);
  EXPECT_EQ(*tool, files + "/bin/tool");
  EXPECT_EQ(tu::tree(home),
            lines({"d bin", "f bin/tool 0755 #!/bin/sh\\n", "l outside -> /etc/passwd"}));
  // Only the repository file is deleted; the directory bin that held it stays, though it is now
  // empty.
  EXPECT_EQ(tu::tree(files), "d bin\n");
}

// The copy is made beside the link and renamed onto it, so a copy that
// fails leaves the link where it was.
TEST_F(OpsRestore, UnlinkStaleWhoseCopyFailsKeepsTheLinkAndTheRepositoryFile) {
  tu::makeLink(files + "/gone", home + "/a");
  EXPECT_EQ(unlinkStale(home + "/a", repo).error().message(),
            "open " + files + "/gone: no such file or directory");
  EXPECT_EQ(tu::tree(home), "l a -> " + files + "/gone\n");

  // Opening a FIFO for reading normally waits for a writer, so a copy that opened it in the plain
  // way would hang here and report nothing.
  ASSERT_EQ(mkfifo((files + "/pipe").c_str(), 0644), 0);
  tu::makeLink(files + "/pipe", home + "/p");
  EXPECT_EQ(unlinkStale(home + "/p", repo).error().message(),
            files + "/pipe is not a regular file");
  EXPECT_TRUE(tu::isSymlink(home + "/p"));
}

// Each test starts with the four files of the package linked into the home. The helpers turn a
// plan, or the carrying out of one, into text with any error as its last line, so that one
// comparison covers order, extent and failure. Neither of them deletes a repository file; that is
// left to deleteRestored.
class OpsRestorePackage : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // The name ..dots begins like the parent directory but is an ordinary file, so a check for
    // paths that leave the package must look at whole elements.
    tu::plant(files, lines({"f a 0755 A", "f d/b 0644 B", "f d/c 0600 C", "f ..dots 0644 dots"}));
    ASSERT_OK(applyPackage(packageOf(files, home, noIgnores)));
  }

  // "restore PLACE" for each link the plan replaces.
  std::string planned(const std::string& rel) {
    auto plan = planRestore(packageOf(files, home), rel);
    if (!plan.ok()) return "error: " + plan.error().message() + "\n";
    std::string out;
    for (const RestoreStep& step : *plan) {
      // A plan also may hold steps that are not to be restored; those are left out of the text.
      if (step.restore) out += "restore " + step.target + "\n";
    }
    return out;
  }

  // Carries the plan out: "restored PLACE" for each copy made.
  std::string restore(const std::string& rel) {
    // The whole plan is made before the first copy, so an error in planning leaves the home as it
    // was.
    auto plan = planRestore(packageOf(files, home), rel);
    if (!plan.ok()) return "error: " + plan.error().message() + "\n";
    std::string out;
    for (const RestoreStep& step : *plan) {
      if (!step.restore) continue;
      Error err = restoreOne(step).error();
      // Stops at the first copy that fails but keeps the lines of those made before it, since they
      // are not undone.
      if (!err.ok()) return out + "error: " + err.message() + "\n";
      out += "restored " + step.target + "\n";
    }
    return out;
  }
};

TEST_F(OpsRestorePackage, PlanListsTheLinksInWalkOrderAndChangesNothing) {
  const std::string before = tu::tree(home);
  // The order is that of the names by byte: "." sorts before "a", which puts ..dots first, and the
  // files of d follow together.
  EXPECT_EQ(planned(""), lines({"restore " + home + "/..dots", "restore " + home + "/a",
                                "restore " + home + "/d/b", "restore " + home + "/d/c"}));
  EXPECT_EQ(tu::tree(home), before);
}

TEST_F(OpsRestorePackage, PackageRestoreCopiesOwnedLinksOnly) {
  tu::removeAll(home + "/..dots");  // never applied: skipped
  tu::removeAll(home + "/a");
  tu::writeFile(home + "/a", "mine");  // plain file: left alone
  tu::removeAll(home + "/d/b");
  tu::makeLink(otherFiles + "/b", home + "/d/b");  // other package: left alone
  tu::removeAll(home + "/d/c");
  // The place d/c now links to the file of a. It still counts as the package's own, and what it
  // gets is the file that belongs there: mode 0600 and "C", not 0755 and "A".
  tu::makeLink("../../repo/pkg/files/a", home + "/d/c");  // same package, other file
  // With the other package's file in place the link d/b is not dangling, so it is left alone for
  // its owner and not for want of a file to copy.
  tu::writeFile(otherFiles + "/b", "other");

  EXPECT_EQ(restore(""), "restored " + home + "/d/c\n");
  EXPECT_EQ(tu::tree(home),
            lines({"f a 0644 mine", "d d", "l d/b -> " + otherFiles + "/b", "f d/c 0600 C"}));
  // Restoring only copies, so the repository still has d/c along with all the rest.
  EXPECT_EQ(tu::tree(files),
            lines({"f ..dots 0644 dots", "f a 0755 A", "d d", "f d/b 0644 B", "f d/c 0600 C"}));
}

TEST_F(OpsRestorePackage, ExecutableStaysExecutableAndLinkedSourcesAreCopiedThrough) {
  tu::writeFile(tmp / "elsewhere", "far");
  // The home will link to files/ln, which itself links to a file outside the repository. The copy
  // must end as a plain file with the bytes "far", not as another link.
  tu::makeLink(tmp / "elsewhere", files + "/ln");
  ASSERT_OK(applyPackage(packageOf(files, home, noIgnores)));
  EXPECT_EQ(restore(""), lines({"restored " + home + "/..dots", "restored " + home + "/a",
                                "restored " + home + "/d/b", "restored " + home + "/d/c",
                                "restored " + home + "/ln"}));
  EXPECT_EQ(tu::tree(home), lines({"f ..dots 0644 dots", "f a 0755 A", "d d", "f d/b 0644 B",
                                   "f d/c 0600 C", "f ln 0644 far"}));
}

TEST_F(OpsRestorePackage, PathRestoreTakesOneEntryOrOneSubtree) {
  // The path is cleaned before it is used, so "./d/" means d and "d/../a" means a. A directory
  // takes in all the links below it, a file just its own.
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
    // A restored place holds a plain file, which a plan leaves alone, so each case needs a home
    // that is linked afresh.
    tu::removeAll(home);
    ASSERT_OK(applyPackage(packageOf(files, home, noIgnores)));
    EXPECT_EQ(restore(c.rel), c.said);
  }
  tu::removeAll(home);
  ASSERT_OK(applyPackage(packageOf(files, home, noIgnores)));
  // The path "." names the whole package, just as the empty path does.
  EXPECT_EQ(planned("."), lines({"restore " + home + "/..dots", "restore " + home + "/a",
                                 "restore " + home + "/d/b", "restore " + home + "/d/c"}));
}

TEST_F(OpsRestorePackage, PathRestoreRefusesPathsLeavingThePackage) {
  const std::string before = tu::tree(home);
  // The path is judged and quoted after cleaning: "d/../../x" is reported as "../x", and the tab
  // in "bad\tname" is gone with its element. A control character that remains is escaped in the
  // message. The last path stays inside the package, so it is not refused but fails for not being
  // there.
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

TEST_F(OpsRestorePackage, APlaceThatCannotBeExaminedFailsThePlan) {
  // With a file where the home should be, lstat fails with "not a directory". That must not be
  // taken for a place that is merely missing, which a plan skips without an error.
  tu::writeFile(tmp / "filehome", "");
  auto plan = planRestore(packageOf(files, tmp / "filehome"), "a");
  EXPECT_EQ(plan.error().message(), "lstat " + tmp / "filehome/a: not a directory");
}

// The copy has the repository file's bytes and permission bits, however
// large it is.
TEST_F(OpsRestorePackage, TheCopyHasTheBytesAndBitsOfTheRepositoryFile) {
  // The mode of a new file depends on the umask, so it is fixed here for the modes expected below
  // to hold on any machine.
  ScopedUmask mask(022);
  // The size is 204807 bytes, seven more than a round number of blocks, so a copy made in blocks
  // has to deal with a short last one.
  std::string big(200 * 1024 + 7, '\0');
  // Since 7 is odd, the products run through all 256 byte values, zero included, before they
  // repeat; a copy that stopped at a zero byte would be caught.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::vector<mode_t> modes = {0644, 0755, 0600, 0777};
  // The system clears set-user-ID when anyone but root writes the file.
  if (geteuid() == 0) modes.push_back(04755);
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    tu::writeFile(files + "/a", big, mode);
    // The case before left a plain copy at the place, so the link is made again by hand.
    tu::removeAll(home + "/a");
    tu::makeLink(files + "/a", home + "/a");
    EXPECT_EQ(restore("a"), "restored " + home + "/a\n");
    EXPECT_EQ(tu::readFile(home + "/a"), big);
    // The umask applies to the copy too: 0777 is expected as 0755, while 04755 loses nothing and
    // keeps its set-user-ID bit.
    EXPECT_EQ(tu::modeOf(home + "/a"), mode & ~static_cast<mode_t>(022));
  }
}

#ifdef __linux__
// The user's extended attributes of the file (on macOS, its Finder tags)
// come with the copy; the system's own, which no user sets, are its own.
TEST_F(OpsRestorePackage, TheCopyKeepsTheExtendedAttributesOfTheRepositoryFile) {
  const std::string a = files + "/a";
  // The first attribute is also the probe: if the file system refuses it the test is skipped,
  // while the two after it must succeed.
  if (::setxattr(a.c_str(), "user.drelk.tag", "red", 3, 0) != 0) {
    GTEST_SKIP() << "the file system of " << tmp.path() << " keeps no user.* attributes";
  }
  // A value of 2000 bytes does not fit a small fixed buffer, so the copy has to ask for or allow
  // the real size.
  const std::string big(2000, 'v');
  ASSERT_EQ(::setxattr(a.c_str(), "user.drelk.big", big.data(), big.size(), 0), 0);
  ASSERT_EQ(::setxattr(a.c_str(), "user.drelk.empty", "", 0, 0), 0);
  EXPECT_EQ(restore("a"), "restored " + home + "/a\n");
  const std::string copy = home + "/a";
  std::string names(256, '\0');
  const ssize_t n = ::listxattr(copy.c_str(), names.data(), names.size());
  ASSERT_GE(n, 0);
  names.resize(static_cast<size_t>(n));
  std::vector<std::string> listed;
  // The list is made of names that each end in a zero byte, one after the other. "user.drelk.tag"
  // has 14 characters, so the next name starts 15 further on.
  for (size_t at = 0; at < names.size(); at += listed.back().size() + 1) {
    listed.emplace_back(names.c_str() + at);
  }
  // The system promises no order for the names, so they are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  // This is what shows that the empty attribute was copied: the value helper below gives "" for a
  // missing attribute as well.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"user.drelk.big", "user.drelk.empty", "user.drelk.tag"}));
  const auto value = [&](const char* name) {
    // One byte more than the largest value expected, so that a value too long by a byte is seen as
    // different and not cut to fit. A read that fails gives "".
    std::string v(big.size() + 1, '\0');
    const ssize_t got = ::getxattr(copy.c_str(), name, v.data(), v.size());
    v.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return v;
  };
  EXPECT_EQ(value("user.drelk.tag"), "red");
  EXPECT_EQ(value("user.drelk.big"), big);
  EXPECT_EQ(value("user.drelk.empty"), "");
  EXPECT_EQ(tu::readFile(copy), "A");
}
#endif

// The repository file goes only while the place holds the very copy made
// (written to or not, since writes there are the user's) and the file is as
// that copy read it. One written to since holds what the
// copy lacks: it stays, and the place gets its link back, so that the next
// unlink restores it whole; a copy written to as well is kept beside it. A place that holds
// anything else now (apply
// --backup moved the copy aside and linked the place again) keeps it too.
TEST_F(OpsRestorePackage, DeleteRestoredDeletesOnlyBehindTheVeryCopyAsItRead) {
  const std::string link = "l a -> " + files + "/a\n";
  // Each case changes things between the copy and the deletion. An empty err means the repository
  // file was deleted; in the other cases it stays and the message says why. An error does not mean
  // that nothing was done: where the repository file was written to, the place has its link back
  // as well.
  const struct {
    const char* what;
    std::function<void(const std::string& home, const std::string& files)> since;
    std::string home, repoFile, err;  // repoFile "" when it is gone
  } cases[] = {
      {"as copied", {}, "f a 0644 A\n", "", ""},
      {"the repository file written to",
       [](const std::string&, const std::string& f) { tu::writeFile(f + "/a", "A and more"); },
       link, "A and more",
       files + "/a changed while it was restored to " + home + "/a; it stays in the repository"},
      {"the copy moved aside and the place linked again",
       [](const std::string& h, const std::string& f) {
         // The rename leaves the copy whole under the backup name, so what counts is that the
         // place itself no longer holds it, not that the copy is lost.
         ASSERT_EQ(::rename((h + "/a").c_str(), (h + "/a.drelk-backup").c_str()), 0);
         tu::makeLink(f + "/a", h + "/a");
       },
       link + "f a.drelk-backup 0644 A\n", "A",
       home + "/a is no longer the copy restored there; " + files + "/a stays in the repository"},
      {"the copy written to",
       [](const std::string& h, const std::string&) { tu::writeFile(h + "/a", "A, edited"); },
       "f a 0644 A, edited\n", "", ""},
      {"both written to: the copy kept beside the link",
       [](const std::string& h, const std::string& f) {
         tu::writeFile(f + "/a", "A and more");
         tu::writeFile(h + "/a", "A, edited");
       },
       link + "f a.drelk-backup 0644 A, edited\n", "A and more",
       files + "/a changed while it was restored to " + home +
           "/a; it stays in the repository, and what was written to its copy is at " + home +
           "/a.drelk-backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::writeFile(files + "/a", "A");
    ASSERT_OK(applyPackage(packageOf(files, home, noIgnores)));
    auto plan = planRestore(packageOf(files, home), "a");
    ASSERT_OK(plan);
    // What restoreOne returns has to be kept and handed to deleteRestored, which compares the
    // place and the repository file with it. The change made in between is what it must notice.
    auto restored = restoreOne(plan->front());
    ASSERT_OK(restored);
    if (c.since) c.since(home, files);
    Error deleted = deleteRestored(plan->front(), *restored);
    EXPECT_EQ(deleted.message(), c.err);
    std::string atA;  // what the tree of the home holds at a, and beside it
    std::istringstream tree(tu::tree(home));
    for (std::string line; std::getline(tree, line);) {
      // A line of the tree is a type letter, a space and the path, so the path starts at index 2.
      // This keeps a and a.drelk-backup and drops the links of ..dots and d, which no case
      // touches.
      if (line.compare(2, 1, "a") == 0) atA += line + "\n";
    }
    EXPECT_EQ(atA, c.home);
    // A file that is gone reads as "" here. No case leaves an empty file in the repository, so the
    // two cannot be confused.
    EXPECT_EQ(tu::exists(files + "/a") ? tu::readFile(files + "/a") : "", c.repoFile);
  }
}

}  // namespace
}  // namespace drelk
