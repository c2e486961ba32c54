// status: the stale links of each package.
#include "main.h"
#include "ops_search.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// Reports one package; nothing for a package switched off here.
Error statusOne(const Package& pkg, StaleSearch& search) {
  Result<LoadedPackage> loaded = loadPackage(pkg);
  if (loaded.error().is(errTargetDisabled)) return Error::success();
  const std::string name = showPath(pkg.name);
  if (!loaded.ok()) return Error::wrap(name, loaded.error());
  Result<std::vector<std::string>> stale = findStaleLinks(search, pkg.files, loaded->targetRoot);
  if (!stale.ok()) return Error::wrap(name, stale.error());
  if (stale->empty()) return writeOut(name + ": ok\n");
  std::string report = name + ": stale links (" + std::to_string(stale->size()) + ")\n";
  for (const std::string& link : *stale) report += "  " + showPath(link) + "\n";
  return writeOut(report);
}

}  // namespace

Error statusCmd() {
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  StaleSearch search;
  for (const std::string& name : packages) {
    TRY(statusOne(packageAt(repo, name), search));
  }
  return Error::success();
}

}  // namespace drelk
