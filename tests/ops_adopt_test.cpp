// add's engine: what it examines, and that what changed while add asked
// moves nothing and leaves no note.
#include "ops_adopt.h"

#include <sys/stat.h>

#include <cstdio>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_note.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::lines;
using tu::OpsTest;

using OpsAdopt = OpsTest;

void remove(const std::string& path) { EXPECT_OK(removeAll(path)); }

// The notes killed runs would have left in repo.
size_t notesIn(const std::string& repo) {
  Result<std::vector<LeftNote>> left = notesLeft(repo);
  EXPECT_OK(left);
  return left.ok() ? left->size() : 0;
}

// A new package "new" below the home, as add's questions would plan it.
AddPlan newPackage(const Repository& repo, const std::string& home) {
  AddPlan plan;
  plan.pkg = repo.packageAt("new");
  plan.root = *resolveTargetRoot(home, repo.home());
  plan.targetRoot = plan.root.abs;
  return plan;
}

// Each change made between the examination and the add refuses the add
// before anything is made or moved: the home as the change left it, no
// package, no note. With no change, the add moves the entry in, links it
// back and leaves no note either.
TEST_F(OpsAdopt, WhatChangedWhileAddAskedMovesNothing) {
  const std::string dir = home + "/tool";
  // What is replaced stays here, so that its replacement cannot take its
  // inode number.
  const std::string aside = tmp / "aside";
  const auto moveAside = [&](const std::string& path) {
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
  };
  const struct {
    const char* what;
    std::function<void()> change;
    std::string error;  // "" for none
  } cases[] = {
      {"nothing", [] {}, ""},
      {"an entry added", [&] { tu::writeFile(dir + "/late", "L"); },
       dir + "/late has changed since it was examined; refusing to move it"},
      {"an entry replaced",
       [&] {
         moveAside(dir + "/a");
         tu::writeFile(dir + "/a", "A");
       },
       dir + "/a has changed since it was examined; refusing to move it"},
      {"the directory replaced",
       [&] {
         moveAside(dir);
         tu::writeFile(dir + "/a", "A");
       },
       dir + " has changed since it was examined; refusing to move it"},
      {"the package made meanwhile", [&] { tu::makeDirs(repo + "/new/files"); },
       "package new changed while add was asking; nothing was moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove(aside);
    remove(dir);
    remove(repo + "/new");
    tu::writeFile(dir + "/a", "A");
    Result<Repository> repository = Repository::at(repo, homeDir());
    ASSERT_OK(repository);
    Result<AddSubject> subject = examineForAdd(dir, *repository);
    ASSERT_OK(subject);
    const AddPlan plan = newPackage(*repository, home);
    Result<std::string> rel = checkDestination(*subject, plan);
    ASSERT_OK(rel);
    EXPECT_EQ(*rel, "tool");
    c.change();
    const std::string before = tu::tree(home);
    const Error added = carryOutAdd(*repository, *subject, plan, *rel);
    EXPECT_EQ(notesIn(repo), 0u);
    if (c.error.empty()) {
      EXPECT_OK(added);
      EXPECT_EQ(tu::tree(repo + "/new/files"), lines({"d tool", "f tool/a 0644 A"}));
      EXPECT_TRUE(tu::isSymlink(dir + "/a"));
      continue;
    }
    EXPECT_EQ(added.message(), c.error);
    EXPECT_EQ(tu::tree(home), before);
    EXPECT_FALSE(lstatPath(repo + "/new/config.lua").ok());
  }
}

// What add refuses to take, before it asks anything.
TEST_F(OpsAdopt, ExaminationRefusesWhatMayNotEnterTheRepository) {
  tu::makeDirs(home);
  tu::makeLink(files, home + "/link");
  tu::makeDirs(home + "/holds/into");
  tu::makeLink(repo + "/pkg", home + "/holds/into/pkg");
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {home + "/link", home + "/link is a symlink; refusing to add"},
      {home + "/fifo", home + "/fifo is not a regular file or directory; refusing to add"},
      {files, "path " + files + " is inside repository " + repo},
      {tmp.path(), "path " + tmp.path() + " contains repository " + repo},
      {home + "/holds",
       home + "/holds/into/pkg links into repository " + repo + "; refusing to add"},
  };
  Result<Repository> repository = Repository::at(repo, homeDir());
  ASSERT_OK(repository);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(examineForAdd(c.path, *repository).error().message(), c.error);
  }
}

}  // namespace
}  // namespace drelk
