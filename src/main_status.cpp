// status: the stale links of each package.
#include "main.h"
#include "ops_search.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// Reports one package; nothing for a package switched off here.
Error statusOne(const Repository& repo, const PackageState& state, StaleSearch& search) {
  // Comes before loadedPackage, so a load failure in a package that is switched off does not stop
  // the command.
  if (state.standing == Standing::off) return Error::success();
  const Package& pkg = state.pkg;
  const std::string name = showPath(pkg.name);
  Result<const LoadedPackage*> loaded = loadedPackage(state);
  // The package name is put on the error because statusCmd passes it on unchanged.
  if (!loaded.ok()) return Error::wrap(name, loaded.error());
  Result<std::vector<std::string>> stale = findStaleLinks(search, viewOf(repo, state));
  if (!stale.ok()) return Error::wrap(name, stale.error());
  if (stale->empty()) return writeOut(name + ": ok\n");
  std::string report = name + ": stale links (" + std::to_string(stale->size()) + ")\n";
  for (const std::string& link : *stale) report += "  " + showPath(link) + "\n";
  return writeOut(report);
}

}  // namespace

Error statusCmd() {
  TRY_ASSIGN(Repository repo, Repository::find());
  TRY_ASSIGN(const std::vector<std::string>* names, repo.names());
  // One search serves the whole loop, passed by reference to each statusOne call.
  StaleSearch search;
  for (const std::string& name : *names) {
    TRY_ASSIGN(const PackageState* state, repo.package(name));
    // Stale links are a report, not an error, so the loop goes on past them. A real failure ends
    // the command, with the packages before it already printed.
    TRY(statusOne(repo, *state, search));
  }
  return Error::success();
}

}  // namespace drelk
