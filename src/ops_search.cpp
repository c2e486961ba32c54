// The searches of one command: one per target root, shared by its packages.
#include "ops_search.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include "ops_link.h"
#include "ops_plan.h"
#include "ops_scan.h"
#include "ops_stale.h"
#include "path.h"
#include "repo.h"
#include "util_pool.h"

namespace drelk {

// What the search of one target root found, with its links by the files
// directory their destinations lie within.
struct StaleSearch::Record {
  TargetLinks found;
  // <repo>/<package>/files, as the destinations spell it -> links, in walk order
  std::map<std::string, std::vector<size_t>> byFiles;
  std::unique_ptr<KnownLinks> known;  // made when first asked for

  // Groups the links found by the files directory they lead into.
  void group();

  // The links into filesAbs, in walk order: those whose destinations spell
  // it as it is spelled, and, where a file system folding case or
  // normalization takes another spelling for it, those too (merged into
  // spelledOtherwise, which is then the answer). Null for none.
  const std::vector<size_t>* linksInto(const std::string& filesAbs,
                                       std::vector<size_t>& spelledOtherwise) const {
    const auto exact = byFiles.find(filesAbs);
    const std::vector<size_t>* into = exact == byFiles.end() ? nullptr : &exact->second;
    for (const auto& [spelled, links] : byFiles) {
      if (spelled == filesAbs || !isSameEntry(spelled, filesAbs)) continue;
      if (into != &spelledOtherwise) {
        spelledOtherwise = into != nullptr ? *into : std::vector<size_t>();
        into = &spelledOtherwise;
      }
      spelledOtherwise.insert(spelledOtherwise.end(), links.begin(), links.end());
    }
    if (into == &spelledOtherwise) std::sort(spelledOtherwise.begin(), spelledOtherwise.end());
    return into;
  }
};

namespace {

// The files directory <repo>/<package>/files that destination lies within,
// or "" when it lies in none.
std::string filesDirOf(const std::string& repo, const std::string& destination) {
  std::optional<PackageSpec> entry = packageFileOf(repo, destination);
  if (!entry) return std::string();
  return join(join(repo, entry->pkgName), "files");
}

// A staleness test reads a link and looks up its destination. A package
// with this many links or more has its tests shared among the pool's
// threads; waking them costs about what this many tests take.
constexpr size_t kSharedStaleTests = 128;

}  // namespace

void StaleSearch::Record::group() {
  byFiles.clear();
  for (size_t i = 0; i < found.links.size(); ++i) {
    std::string files = filesDirOf(found.within, found.links[i].destination);
    if (!files.empty()) byFiles[files].push_back(i);
  }
}

StaleSearch::StaleSearch() = default;
StaleSearch::~StaleSearch() = default;

// A record stays true while packages are linked after it, once told what
// linking changed. Linking never replaces or removes an entry but those it
// moves aside or relinks: every other recorded link is still there with its
// content, and whether it is stale is asked afresh for each package. What
// linking adds are links owned by the package just linked, which no other
// package owns, pointing at entries its walk has just seen, none of them
// stale. So the root is searched once however many packages link into it.
void StaleSearch::noteLinked(const std::string& targetRoot, const LinkReport& report) {
  if (report.moved.empty()) return;
  auto it = records_.find(targetRoot);
  if (it == records_.end() || !it->second->found.error.ok()) return;
  Record& record = *it->second;
  // A link lies within a moved place when the place is the link's path, or
  // its path up to one of its slashes.
  const std::set<std::string_view> moved(report.moved.begin(), report.moved.end());
  const auto movedAway = [&](const TargetLinks::Link& link) {
    const std::string_view path = link.path;
    for (size_t end = path.find('/', 1); end != std::string_view::npos;
         end = path.find('/', end + 1)) {
      if (moved.count(path.substr(0, end)) != 0) return true;
    }
    return moved.count(path) != 0;
  };
  std::vector<TargetLinks::Link>& links = record.found.links;
  links.erase(std::remove_if(links.begin(), links.end(), movedAway), links.end());
  record.group();
  record.known.reset();
}

WorkerPool& StaleSearch::pool() {
  if (!pool_) pool_ = std::make_unique<WorkerPool>(kDescriptorsPerThread);
  return *pool_;
}

Result<StaleSearch::Record*> StaleSearch::recordOf(const Repository& repository,
                                                   const TargetRoot& target) {
  const std::string& targetRoot = target.text;
  const std::string& repo = repository.path();
  if (!repoFiles_ || repoFiles_->repo() != repo) repoFiles_ = std::make_unique<RepoFiles>(repo);
  auto it = records_.find(targetRoot);
  if (it != records_.end() && it->second->found.within != repo) {
    records_.erase(it);
    it = records_.end();
  }
  if (it == records_.end()) {
    auto record = std::make_unique<Record>();
    record->found = scanTargetLinks(target, repo, pool());
    record->group();
    it = records_.emplace(targetRoot, std::move(record)).first;
  }
  if (!it->second->found.error.ok()) return it->second->found.error;
  return it->second.get();
}

// The stale links among a search's record, for one package, in walk order.
// A package script run since the search may have changed a place: the
// staleness test reads it again, unless the package's survey, made since,
// has read it already. The tests are independent, so a package of many
// links has them shared among threads.
Result<std::vector<std::string>> findStaleLinks(StaleSearch& search, const PackageView& pkg,
                                                const Survey* surveyed) {
  TRY_ASSIGN(const std::string filesAbs, absPath(pkg.files));
  TRY_ASSIGN(const StaleSearch::Record* record, search.recordOf(pkg.repo, pkg.root));
  std::vector<size_t> spelledOtherwise;
  const std::vector<size_t>* owned = record->linksInto(filesAbs, spelledOtherwise);
  if (owned == nullptr) return std::vector<std::string>();
  const std::vector<size_t>& indexes = *owned;
  const std::vector<TargetLinks::Link>& links = record->found.links;
  std::unordered_set<std::string_view> linked;
  if (surveyed != nullptr) {
    for (const Place& p : surveyed->places) {
      if (!p.isDir && p.state == PlaceState::linked && !p.sourceIsLink) linked.insert(p.target);
    }
  }
  std::vector<char> isStale(indexes.size(), 0);
  const auto test = [&](size_t i) {
    const TargetLinks::Link& link = links[indexes[i]];
    if (linked.count(link.path) != 0) return;
    isStale[i] = isStaleLink(link.path, link.destination, *search.repoFiles_);
  };
  const bool shared = indexes.size() >= kSharedStaleTests &&
                      search.pool().forEachIndex(indexes.size(), usableProcessors(), test).ok();
  if (!shared) {
    for (size_t i = 0; i < indexes.size(); ++i) test(i);
  }
  std::vector<std::string> stale;
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (isStale[i]) stale.push_back(links[indexes[i]].path);
  }
  return stale;
}

Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch& search,
                                                             const Repository& repo,
                                                             const std::string& filesDir,
                                                             const TargetRoot& targetRoot) {
  TRY_ASSIGN(const std::string filesAbs, absPath(filesDir));
  TRY_ASSIGN(const StaleSearch::Record* record, search.recordOf(repo, targetRoot));
  std::vector<const TargetLinks::Link*> owned;
  std::vector<size_t> spelledOtherwise;
  const std::vector<size_t>* indexes = record->linksInto(filesAbs, spelledOtherwise);
  if (indexes == nullptr) return owned;
  owned.reserve(indexes->size());
  for (const size_t i : *indexes) owned.push_back(&record->found.links[i]);
  return owned;
}

const KnownLinks* knownLinks(const StaleSearch& search, const std::string& targetRoot) {
  auto it = search.records_.find(targetRoot);
  if (it == search.records_.end() || !it->second->found.error.ok()) return nullptr;
  StaleSearch::Record& record = *it->second;
  if (!record.known) record.known = std::make_unique<KnownLinks>(record.found);
  return record.known.get();
}

}  // namespace drelk
