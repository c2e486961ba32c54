#include "main.h"
#include "ops.h"
#include "path.h"

namespace drelk {
namespace {

// Links one package and appends its stale links. A package without a script,
// switched off here, or without files is passed over.
Error applyOne(const Package& pkg, StaleSearch& search, std::vector<std::string>& stales) {
  TRY_ASSIGN(bool hasConfig, existsFollowing(pkg.script));
  if (!hasConfig) return Error::success();
  Result<LoadedPackage> loaded = loadPackage(pkg);
  if (loaded.error().is(errTargetDisabled)) return Error::success();
  if (!loaded.ok()) return Error::wrap(pkg.name, loaded.error());
  const std::string& target = loaded->targetRoot;
  TRY_ASSIGN(bool hasFiles, existsFollowing(pkg.files));
  if (!hasFiles) return Error::success();
  LinkReport report;
  Error linked = applyPackage(pkg.files, target, loaded->cfg, &report);
  search.noteLinked(target, report);
  if (!linked.ok()) return Error::wrap(pkg.name, linked);
  Result<std::vector<std::string>> found = findStaleLinks(search, pkg.files, target);
  if (!found.ok()) return Error::wrap(pkg.name, found.error());
  stales.insert(stales.end(), found->begin(), found->end());
  return Error::success();
}

}  // namespace

Result<bool> existsFollowing(const std::string& path) {
  Result<struct stat> st = statPath(path);
  if (st.ok()) return true;
  if (isGone(st.error())) return false;
  return st.error();
}

Error applyCmd(const Args& args) {
  bool prune = false;
  for (const std::string& arg : args) {
    if (arg != "--prune") return Error("unknown flag " + quote(arg));
    prune = true;
  }
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  StaleSearch search;
  std::vector<std::string> stales;
  for (const std::string& name : packages) {
    TRY(applyOne(packageAt(repo, name), search, stales));
  }
  if (stales.empty()) return Error::success();
  if (prune) return removeLinks(stales);
  TRY(writeOut("Stale links found: " + std::to_string(stales.size()) + "\n"));
  return handleStaleLinks(stales);
}

}  // namespace drelk
