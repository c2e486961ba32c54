// The searches of one command as plain walks, one per package and search:
// linked into the reference program in place of the shared searches, which
// the command-line tests compare with it.
#include "ops.h"
#include "path.h"
#include "util_pool.h"

namespace drelk {

struct StaleSearch::Record {};

StaleSearch::StaleSearch() = default;
StaleSearch::~StaleSearch() = default;
void StaleSearch::noteLinked(const std::string&, const LinkReport&) {}

Result<std::vector<std::string>> findStaleLinks(StaleSearch&, const std::string& filesDir,
                                                const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const TargetLinks walked = walkTargetLinks(targetRoot, filesAbs);
  if (!walked.error.ok()) return walked.error;
  const RepoFiles repoFiles(dirName(dirName(filesAbs)));
  std::vector<std::string> stale;
  for (const TargetLinks::Link& link : walked.links) {
    if (isStaleLink(link.path, link.destination, repoFiles)) stale.push_back(link.path);
  }
  return stale;
}

Result<std::vector<TargetLinks::Link>> findOwnedLinks(StaleSearch&, const std::string& filesDir,
                                                      const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  TargetLinks walked = walkTargetLinks(targetRoot, filesAbs);
  if (!walked.error.ok()) return walked.error;
  return std::move(walked.links);
}

// The survey then looks at every place itself.
const TargetLinks* knownLinks(const StaleSearch&, const std::string&) { return nullptr; }

}  // namespace drelk
