// What the tests of the link engine share: a repository with two packages
// beside a home, and the two ways of finding a package's stale links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "ops_scan.h"
#include "ops_search.h"
#include "ops_stale.h"
#include "path.h"
#include "repo.h"
#include "testutil.h"
#include "util_pool.h"

namespace drelk::testing {

// A repository with packages "pkg" and "other" and a home directory.
class OpsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // The notes of work under way go with the fixture.
  ScopedEnv stateHome{"XDG_STATE_HOME", tmp / "state"};
  const std::string stateDir = tmp / "state/drelk";
  const std::string repo = tmp / "repo";
  const std::string files = tmp / "repo/pkg/files";
  const std::string otherFiles = tmp / "repo/other/files";
  const std::string home = tmp / "home";
  const packageConfig noIgnores;

  void SetUp() override {
    makeDirs(files);
    makeDirs(otherFiles);
  }
};

// The package whose files directory is files (<repository>/<name>/files),
// with its target root and script's settings, as the engine takes one.
class EnginePackage {
 public:
  EnginePackage(const std::string& files, const std::string& root, const packageConfig& cfg)
      : files_(files),
        name_(baseName(dirName(*absPath(files)))),
        repo_(Repository::at(dirName(dirName(*absPath(files))), homeDir())),
        root_(*resolveTargetRoot(root, homeDir())),
        cfg_(cfg) {}
  operator PackageView() const { return {*repo_, name_, files_, root_, cfg_}; }  // NOLINT

 private:
  std::string files_;
  std::string name_;
  Result<Repository> repo_;
  TargetRoot root_;
  const packageConfig& cfg_;
};
inline const packageConfig& noPatterns() {
  static const packageConfig none;
  return none;
}
inline EnginePackage packageOf(const std::string& files, const std::string& root,
                               const packageConfig& cfg = noPatterns()) {
  return EnginePackage(files, root, cfg);
}

// The stale links of the package at files below root, as one command's
// search finds them.
inline Result<std::vector<std::string>> staleLinks(const std::string& files,
                                                   const std::string& root) {
  StaleSearch search;
  return findStaleLinks(search, packageOf(files, root));
}

// The walk's search of root, resolved as a target root is, for the links
// within within.
inline TargetLinks walkedLinks(const std::string& root, const std::string& within) {
  return walkTargetLinks(*resolveTargetRoot(root, homeDir()), within);
}

// The same from the walk alone, link by link: the reference of the search.
inline Result<std::vector<std::string>> walkedStale(const std::string& files,
                                                    const std::string& root) {
  auto filesAbs = absPath(files);
  if (!filesAbs.ok()) return filesAbs.error();
  const TargetLinks walked = walkedLinks(root, *filesAbs);
  if (!walked.error.ok()) return walked.error;
  const RepoFiles repoFiles(dirName(dirName(*filesAbs)));
  std::vector<std::string> stale;
  for (const TargetLinks::Link& link : walked.links) {
    if (isStaleLink(link.path, link.destination, repoFiles)) {
      stale.push_back(link.path);
    }
  }
  return stale;
}

// Both ways of finding the stale links of a package.
inline const std::vector<
    std::function<Result<std::vector<std::string>>(const std::string&, const std::string&)>>
    kStaleSearches = {walkedStale, staleLinks};

// The scan with a pool of its own.
inline TargetLinks scanned(const std::string& root, const std::string& within) {
  WorkerPool pool(2);
  return scanTargetLinks(*resolveTargetRoot(root, homeDir()), within, pool);
}

// One line per link, then the error.
inline std::string shown(const TargetLinks& scan) {
  std::string out;
  for (const TargetLinks::Link& link : scan.links) {
    out += link.path + " -> " + link.destination + "\n";
  }
  return out + "error: " + scan.error.message() + "\n";
}

}  // namespace drelk::testing
