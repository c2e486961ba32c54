// The searches of one command as plain walks, one per package and search:
// linked into the reference program in place of the shared searches, which
// the command-line tests compare with it.
#include <memory>

#include "ops_link.h"
#include "ops_plan.h"
#include "ops_search.h"
#include "ops_stale.h"
#include "path.h"
#include "util_pool.h"

namespace drelk {

struct StaleSearch::Record {};

StaleSearch::StaleSearch() = default;
StaleSearch::~StaleSearch() = default;
void StaleSearch::noteLinked(const std::string&, const LinkReport&) {}

WorkerPool& StaleSearch::pool() {
  if (!pool_) pool_ = std::make_unique<WorkerPool>(2);
  return *pool_;
}

Result<std::vector<std::string>> findStaleLinks(StaleSearch&, const PackageView& pkg,
                                                const Survey*) {
  TRY_ASSIGN(std::string filesAbs, absPath(pkg.files));
  const TargetLinks walked = walkTargetLinks(pkg.root, filesAbs);
  if (!walked.error.ok()) return walked.error;
  const RepoFiles repoFiles(pkg.repo.path());
  std::vector<std::string> stale;
  for (const TargetLinks::Link& link : walked.links) {
    if (isStaleLink(link.path, link.destination, repoFiles)) stale.push_back(link.path);
  }
  return stale;
}

// The links are kept for the life of the program, as the search keeps them
// for the command.
Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch&, const Repository&,
                                                             const std::string& filesDir,
                                                             const TargetRoot& targetRoot) {
  static std::vector<std::unique_ptr<TargetLinks>> kept;
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  kept.push_back(std::make_unique<TargetLinks>(walkTargetLinks(targetRoot, filesAbs)));
  const TargetLinks* walked = kept.back().get();
  if (!walked->error.ok()) return walked->error;
  std::vector<const TargetLinks::Link*> owned;
  for (const TargetLinks::Link& link : walked->links) owned.push_back(&link);
  return owned;
}

// The survey then looks at every place itself.
const KnownLinks* knownLinks(const StaleSearch&, const std::string&) { return nullptr; }

}  // namespace drelk
