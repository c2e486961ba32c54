// Moves that never replace anything.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_replace.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::lines;
using tu::OpsTest;

using OpsReplace = OpsTest;

// The entries of dir as add examines them, in no particular order.
std::vector<ExaminedEntry> examined(const std::string& dir) {
  std::vector<ExaminedEntry> out;
  DIR* d = ::opendir(dir.c_str());
  // The helper returns a value, so the ASSERT macros of gtest, which need a void function, cannot
  // be used here; a throw fails the test that called it.
  if (d == nullptr) throw std::runtime_error("opendir " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat takes the identity of a link itself. With stat, "link -> a" would be noted as the
    // directory a, and the note would not fit the entry that is moved.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
    out.push_back({name, identityOf(st)});
  }
  ::closedir(d);
  return out;
}

TEST_F(OpsReplace, MoveDirContentsMovesEveryEntryAsItIs) {
  const std::string src = tmp / "src";
  // The set mixes a directory with something in it, an unusual mode and a relative link, so that a
  // move which copied, followed or rewrote an entry would show in the tree.
  const std::string entries = lines({"d a", "f a/inner 0644 I", "f b 0750 B", "l link -> a"});
  tu::plant(src, entries);
  tu::makeDirs(tmp / "dest");
  EXPECT_OK(moveDirContents(src, tmp / "dest", examined(src)));
  EXPECT_EQ(tu::tree(src), "");
  EXPECT_EQ(tu::tree(tmp / "dest"), entries);
}

TEST_F(OpsReplace, MoveDirContentsStopsAtAnEntryAlreadyThere) {
  const std::string src = tmp / "src";
  for (const char* name : {"a", "b", "c"}) tu::writeFile(src + "/" + name, name);
  tu::writeFile(tmp / "dest/b", "old");
  // The examined list comes in directory order, which is not fixed, yet the outcome is: a is
  // moved, b is refused, c is not tried. That holds only if the entries are moved in order of
  // name. What moved before the refusal stays moved.
  EXPECT_EQ(moveDirContents(src, tmp / "dest", examined(src)).message(),
            "destination already exists: " + tmp / "dest/b");
  EXPECT_EQ(tu::tree(src), lines({"f b 0644 b", "f c 0644 c"}));
  EXPECT_EQ(tu::tree(tmp / "dest"), lines({"f a 0644 a", "f b 0644 old"}));
}

TEST_F(OpsReplace, MoveDirContentsFailures) {
  EXPECT_EQ(moveDirContents(tmp / "nope", tmp.path(), {}).message(),
            "open " + tmp / "nope: no such file or directory");
  tu::writeFile(tmp / "src/a", "");
  // A missing destination is noticed only by the rename of the first entry, so the message names
  // both paths of that entry and not the directory alone.
  EXPECT_EQ(moveDirContents(tmp / "src", tmp / "nodest", examined(tmp / "src")).message(),
            "rename " + tmp / "src/a " + tmp / "nodest/a: no such file or directory");
}

// Whatever changed since the examination, nothing moves.
TEST_F(OpsReplace, MoveDirContentsMovesOnlyWhatWasExamined) {
  const std::string src = tmp / "src";
  const std::string changed = " has changed since it was examined; refusing to move it";
  struct Case {
    const char* what;
    std::function<void()> change;
    // Two kinds of change give two messages. Where the set of names differs from the list, the
    // error names src; where the names agree but one stands for another entry, it names that
    // entry, as src/b when the file became a link.
    std::string error;
  } cases[] = {
      {"an entry came", [&] { tu::writeFile(src + "/c", "C"); }, src + changed},
      {"an entry went", [&] { tu::removeAll(src + "/b"); }, src + changed},
      {"a file became a link",
       [&] {
         tu::removeAll(src + "/b");
         tu::makeLink("a", src + "/b");
       },
       src + "/b" + changed},
      // As when another add moved it away and linking made it anew.
      {"a directory was made anew",
       [&] {
         // The old directory is moved away and not deleted, so its inode stays in use and the new
         // directory cannot be given the same number, which could make the two look alike.
         ASSERT_EQ(::rename((src + "/a").c_str(), (tmp / "moved").c_str()), 0);
         tu::makeDirs(src + "/a");
       },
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
    // Taken after the change, so that the comparison below shows only what the move itself did.
    const std::string before = tu::tree(src);
    EXPECT_EQ(moveDirContents(src, tmp / "dest", seen).message(), c.error);
    EXPECT_EQ(tu::tree(src), before);
    EXPECT_EQ(tu::tree(tmp / "dest"), "");
  }
}

TEST_F(OpsReplace, RenameNoReplaceNeverReplacesAnything) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> makeSource;
  } sources[] = {
      {"file", [](const std::string& p) { tu::writeFile(p, "S"); }},
      {"directory", [](const std::string& p) { tu::writeFile(p + "/in", "S"); }},
      {"link", [](const std::string& p) { tu::makeLink("nowhere", p); }},
  };
  // These are the destinations that a careless move would lose: rename(2) replaces a file, and an
  // empty directory when the source is a directory, while a check that follows links finds nothing
  // behind a dangling one.
  struct Dest {
    const char* what;
    std::function<void(const std::string&)> make;
  } dests[] = {
      {"file", [](const std::string& p) { tu::writeFile(p, "D"); }},
      {"empty directory", [](const std::string& p) { tu::makeDirs(p); }},
      {"dangling link", [](const std::string& p) { tu::makeLink("gone", p); }},
  };
  using Rename = Error (*)(const std::string&, const std::string&);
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
      // With the destination free the same sources must move, which shows that the refusals above
      // come from what stood there.
      tu::removeAll(tmp / "w");
      tu::makeDirs(tmp / "w");
      src.makeSource(tmp / "w/src");
      const std::string moved = tu::tree(tmp / "w");
      EXPECT_OK(rename(tmp / "w/src", tmp / "w/dest")) << src.what;
      // The same entries, under the new name.
      std::string renamed = moved;
      // Turns "f src/in 0644 S" into "f dest/in 0644 S". The search goes on from the replaced
      // spot, and " dest" holds no " src", so the loop ends.
      for (size_t at = renamed.find(" src"); at != std::string::npos;
           at = renamed.find(" src", at)) {
        renamed.replace(at, 4, " dest");
      }
      EXPECT_EQ(tu::tree(tmp / "w"), renamed) << src.what;
    }
  }
}

TEST_F(OpsReplace, RenameNoReplaceFailures) {
  using Rename = Error (*)(const std::string&, const std::string&);
  const std::string w = tmp / "w";
  tu::writeFile(w + "/a", "A");
  for (Rename rename : {Rename(renameNoReplace), Rename(renameNoReplacePortable)}) {
    EXPECT_EQ(rename(w + "/a", w + "/no/b").message(),
              "rename " + w + "/a " + w + "/no/b: no such file or directory");
    // A missing source has to be recognisable to callers through isGone, so the test asks that and
    // not the wording.
    EXPECT_TRUE(isGone(rename(w + "/gone", w + "/b")));
    // The file must still be at a after both failures, also because the second function starts
    // from what the first one left.
    EXPECT_EQ(tu::tree(w), "f a 0644 A\n");
  }
}

}  // namespace
}  // namespace drelk
