#include <memory>

#include "ops.h"
#include "ops_internal.h"
#include "path.h"
#include "util_pool.h"

namespace drelk {

namespace {

// A staleness test reads a link and looks up its destination. A package
// with this many links or more has its tests shared among the pool's
// threads; waking them costs about what this many tests take.
constexpr size_t kSharedStaleTests = 128;

// The stale links among a search's record, for one package, in walk order.
// A package script run since the search may have changed a place: the
// staleness test reads it again. The tests are independent, so a package of
// many links has them shared among threads.
Result<std::vector<std::string>> staleAmong(const TargetLinks& scan, const std::string& filesAbs,
                                            WorkerPool& pool) {
  if (!scan.error.ok()) return scan.error;
  std::vector<const TargetLinks::Link*> owned;
  for (const TargetLinks::Link& link : scan.links) {
    if (ownsLink(filesAbs, link.destination)) owned.push_back(&link);
  }
  std::vector<char> isStale(owned.size(), 0);
  const auto test = [&](size_t i) {
    isStale[i] = isStaleLink(owned[i]->path, owned[i]->destination, scan.within);
  };
  const bool shared = owned.size() >= kSharedStaleTests &&
                      pool.forEachIndex(owned.size(), usableProcessors(), test).ok();
  if (!shared) {
    for (size_t i = 0; i < owned.size(); ++i) test(i);
  }
  std::vector<std::string> stale;
  for (size_t i = 0; i < owned.size(); ++i) {
    if (isStale[i]) stale.push_back(owned[i]->path);
  }
  return stale;
}

}  // namespace

StaleSearch::StaleSearch() = default;
StaleSearch::~StaleSearch() = default;

// A record stays true while packages are linked after it: linking never
// replaces or removes an entry, so every recorded link is still there with
// its content, and whether it is stale is asked afresh for each package. What
// linking adds are links owned by the package just linked, which no other
// package owns, pointing at files its walk has just seen. Only a new link to
// a link in the repository can be stale at once; then the root is searched
// again for that package.
void StaleSearch::noteLinked(const std::string& targetRoot, const LinkReport& report) {
  if (report.linkedToSymlink) scans_.erase(targetRoot);
}

Result<std::vector<std::string>> findStaleLinks(StaleSearch& search, const std::string& filesDir,
                                                const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const std::string repo = repoOfFiles(filesAbs);
  if (!search.pool_) search.pool_ = std::make_unique<WorkerPool>(kDescriptorsPerThread);
  auto it = search.scans_.find(targetRoot);
  if (it != search.scans_.end() && it->second.within != repo)
    it = (search.scans_.erase(it), search.scans_.end());
  if (it == search.scans_.end()) {
    it = search.scans_.emplace(targetRoot, scanTargetLinks(targetRoot, repo, *search.pool_)).first;
  }
  return staleAmong(it->second, filesAbs, *search.pool_);
}

}  // namespace drelk
