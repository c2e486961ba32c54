// The stale-link searches of one command: one per target root, shared by
// every package that targets it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ops_stale.h"
#include "repo.h"
#include "util.h"

namespace drelk {

struct LinkReport;
struct Survey;
class WorkerPool;

// The stale-link searches of one command, package after package. A target
// root is searched once, for every package that targets it, and what the
// search found is kept for the command; the threads of the searches are
// kept for the staleness tests of packages with many links, until the
// search is destroyed.
class StaleSearch {
 public:
  StaleSearch();
  ~StaleSearch();
  // Linking into targetRoot has moved entries a kept search may have found:
  // the kept search of targetRoot forgets the links it found at or below the
  // places moved, which are there no longer. The links now in the backups
  // are not looked for; they lie within places apply replaced. What
  // findOwnedLinks and knownLinks gave for targetRoot before is no longer
  // valid.
  void noteLinked(const std::string& targetRoot, const LinkReport& report);
  // The threads the search keeps, for other work of the command between its
  // searches (never during one).
  WorkerPool& pool();

 private:
  struct Record;
  friend Result<std::vector<std::string>> findStaleLinks(StaleSearch&, const PackageView&,
                                                         const Survey*);
  friend Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch&,
                                                                      const Repository&,
                                                                      const std::string&,
                                                                      const TargetRoot&);
  friend const KnownLinks* knownLinks(const StaleSearch&, const std::string&);
  Result<Record*> recordOf(const Repository& repo, const TargetRoot& targetRoot);
  std::map<std::string, std::unique_ptr<Record>> records_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<RepoFiles> repoFiles_;  // of the repository of the last search
};

// The links pkg owns below its target root (as its text gives it) whose
// destination no longer exists, in walk order; fails with the first failure
// of the search (examineLink). surveyed, where given, is the package's
// survey, made by looking at its places (with no KnownLinks) since any
// script last ran: a place it found linked to a source that is no link
// holds no stale link, and is not looked at again.
Result<std::vector<std::string>> findStaleLinks(StaleSearch& search, const PackageView& pkg,
                                                const Survey* surveyed = nullptr);
// Every link below targetRoot owned by the package of repo whose files
// directory is filesDir (one switched off here too), stale or not, in walk
// order, as the search found it (valid as long as knownLinks is); fails as
// findStaleLinks does.
Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch& search,
                                                             const Repository& repo,
                                                             const std::string& filesDir,
                                                             const TargetRoot& targetRoot);

// The links into the repository below targetRoot as the search found them,
// once it has searched there without failing; none otherwise. They last as
// long as the search, until noteLinked drops what it found there.
const KnownLinks* knownLinks(const StaleSearch& search, const std::string& targetRoot);

}  // namespace drelk
