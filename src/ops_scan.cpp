// The search of a target root for links on the worker pool's threads.
#include "ops_scan.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "ops_stale.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"
#include "util_pool.h"

namespace drelk {
namespace {

// Puts links in walk order (walkOrderLess).
void sortInWalkOrder(std::vector<TargetLinks::Link>& links) {
  // With "/" made the lowest byte (no path holds a NUL), the byte order of
  // the paths is walk order, and compares many times faster than
  // walkOrderLess on paths that share long beginnings.
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '/', '\0');
  std::sort(links.begin(), links.end(),
            [](const TargetLinks::Link& a, const TargetLinks::Link& b) { return a.path < b.path; });
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '\0', '/');
}

// The members of a scan. While listings come from memory, one per
// processor: more only contend (on a million-entry home, 30 threads on 15
// processors took 10% longer than 15). Once listings wait for the disk, up
// to six per processor: a thread waiting for the disk leaves its processor
// idle, and more requests in flight keep the disk busy (there 60 threads
// took 25% less time than 15, and 96 another 4% less; 128 gained nothing
// more).
struct PoolSize {
  size_t first;
  size_t most;
};

PoolSize scanMembers(const WorkerPool& pool) {
  const size_t cpus = usableProcessors();
  const size_t most = pool.affordable(std::min<size_t>(6 * cpus, 96));
  return {std::min({cpus, size_t{32}, most}), most};
}

// Whether the calling thread read from the disk since this was made. A read
// from memory is over in a few microseconds, one from the disk takes tens at
// the least: only what took longer asks the system, so that a warm search
// makes no call for it. Then the thread's block reads since it last asked
// (since it began, the first time) answer where the system counts them (a
// thread merely kept off its processor has read nothing), else a wait of
// half a millisecond, which memory never takes.
class DiskReads {
 public:
  DiskReads() : start_(std::chrono::steady_clock::now()) {}
  bool happened() const {
    const auto took = std::chrono::steady_clock::now() - start_;
    if (took < kQuick) return false;
    const std::optional<long> before = lastBlocks_;
    lastBlocks_ = threadBlockReads();
    if (lastBlocks_) return *lastBlocks_ > before.value_or(0);
    return took > std::chrono::microseconds(500);
  }

 private:
  static constexpr std::chrono::microseconds kQuick{20};
  // The calling thread's block reads when it last asked.
  static thread_local std::optional<long> lastBlocks_;
  std::chrono::steady_clock::time_point start_;
};

thread_local std::optional<long> DiskReads::lastBlocks_;

// Scans a target root the way walkTargetLinks walks it, with the members of
// one round of the pool. The round's items are directories relative to the
// root: each is opened below its anchor (the root, or a directory every so
// many levels below it, which the items below it share), listed and closed,
// its links are examined (examineLink), its sub-directories pushed for the
// round. Members find links in any order; they are put in walk order at the
// end, and of the failures the first in walk order is the one the walk
// meets, with the links before it.
class TargetScan {
 public:
  TargetScan(const TargetRoot& root, const std::string& keepWithin, WorkerPool& pool)
      : target_(root),
        root_(root.text),
        prefix_(childPrefix(clean(root_))),
        keepWithin_(keepWithin),
        pool_(pool),
        size_(scanMembers(pool)),
        members_(pool.mostMembers()) {}

  TargetLinks run() {
    TargetLinks out;
    out.within = keepWithin_;
    Result<bool> entered = scanRoot(out);
    if (!entered.ok()) {
      out.error = entered.error();
      return out;
    }
    if (!*entered) return out;
    Error round = pool_.runItems(
        {PathItem{}}, [this](size_t slot, PathItem& item) { handleDirectory(slot, item); });
    // Out of memory in some member: the walk needs none of the threads.
    if (!round.ok()) return walkTargetLinks(target_, keepWithin_);
    collect(out);
    return out;
  }

 private:
  struct Failure {
    std::string at;  // the path of the entry it concerns, its place in walk order
    Error error;
  };
  // What one member holds; only the member at its slot touches it while the
  // round runs, and only the command's thread after.
  struct Member {
    std::vector<DirEntry> entries;
    std::string path;
    std::string rel;
    std::string content;
    std::string full;  // the path of the entry being examined
    Fd here;           // the directory being handled, for links too long to name from the root
    std::vector<TargetLinks::Link> links;
    std::unique_ptr<Failure> failure;
  };
  // A root whose first directories this many are all it has is done by the
  // command's thread alone, before any other would have started, unless a
  // read of that thread waits for the disk: then the time to start threads
  // is nothing beside the time the disk takes.
  static constexpr size_t kAloneFor = 8;
  // After this many listings that waited for the disk the round grows to its
  // most.
  static constexpr int kSlowListings = 16;

  // The root fails the scan itself. Returns whether it is a directory to
  // list; a link at the root is kept or not right away.
  Result<bool> scanRoot(TargetLinks& out) {
    std::string content;
    TRY_ASSIGN(SearchRoot root, enterSearchRoot(target_, content));
    if (root.link) (void)keepLinkWithin(out.links, root_, content, keepWithin_);
    rootFd_ = std::move(root.dir);
    return rootFd_.valid();
  }

  // Puts the members' links in walk order, up to the first failure.
  void collect(TargetLinks& out) {
    std::unique_ptr<Failure> first;
    for (Member& m : members_) {
      if (m.failure && (!first || walkOrderLess(m.failure->at, first->at)))
        first = std::move(m.failure);
    }
    for (Member& m : members_) {
      for (TargetLinks::Link& link : m.links) {
        if (!first || walkOrderLess(link.path, first->at)) out.links.push_back(std::move(link));
      }
    }
    sortInWalkOrder(out.links);
    if (first) out.error = first->error;
  }

  // Company for the command's thread, once it is worth having.
  void startPool() {
    if (pooled_.exchange(true)) return;
    pool_.grow(size_.first);
  }

  void noteListing(bool waited) {
    if (!waited) return;
    startPool();
    if (slowListings_.fetch_add(1, std::memory_order_relaxed) + 1 == kSlowListings)
      pool_.grow(size_.most);
  }

  using Base = std::shared_ptr<const PathItem::Base>;

  // The directory reached through base (the root where there is none).
  int dirOf(const Base& base) const { return base ? base->dir.get() : rootFd_.get(); }
  static size_t fromOf(const Base& base) { return base ? base->from : 0; }

  // An anchor for the items below the directory at rel, open at anchor:
  // given back to the budget once the last of them is done.
  Base anchorAt(const std::string& rel, Fd anchor) {
    return Base(new PathItem::Base{std::move(anchor), rel.size() + 1},
                [this](const PathItem::Base* base) {
                  delete base;
                  anchors_.giveBack();
                });
  }

  // Handles the directory at item: lists it and examines its entries.
  void handleDirectory(size_t slot, const PathItem& item) {
    Member& m = members_[slot];
    const std::string& rel = item.path;
    m.path.assign(rel.empty() ? root_ : prefix_ + rel);
    if (pastFailure(m.path)) return;  // nothing there can count
    const DiskReads reads;
    const size_t from = fromOf(item.base);
    Result<Fd> dir = rel.empty() ? duplicate(rootFd_, root_)
                                 : openDirBelow(dirOf(item.base), rel.c_str() + from, m.path);
    Base below = item.base;
    const std::string_view reached = std::string_view(rel).substr(from);
    if (dir.ok() && !rel.empty() &&
        anchorsBelow(static_cast<size_t>(std::count(reached.begin(), reached.end(), '/')) + 1,
                     reached.size())) {
      Fd anchor = anchors_.take(*dir);
      if (anchor.valid()) below = anchorAt(rel, std::move(anchor));
    }
    Error listed = dir.ok() ? drelk::listDirectory(std::move(*dir), m.path,
                                                   ListKinds::directoriesAndLinks, m.entries)
                            : dir.error();
    noteListing(reads.happened());
    if (!listed.ok()) {
      if (!judgeListingFailure(listed, m.path, root_).ok()) fail(m, m.path, listed);
      return;
    }
    handleEntries(slot, item, below);
    if (!pooled_ && ++aloneListings_ >= kAloneFor && pool_.stacked(slot) > 0) startPool();
  }

  // Examines the links of a listing and pushes its directories, reached
  // through below, sharing some with idle members as it goes: each link read
  // may wait for the disk. A directory that cannot be opened again for links
  // too long to name from their anchor ends its listing there, as it ends
  // the walk's.
  void handleEntries(size_t slot, const PathItem& item, const Base& below) {
    Member& m = members_[slot];
    const std::string& rel = item.path;
    const size_t from = fromOf(below);
    for (const DirEntry& e : m.entries) {
      setChildRel(m.rel, rel, e.name);
      if (e.type == EntryType::directory) {
        pool_.push(slot, PathItem{m.rel, below});
        continue;
      }
      pool_.shareIfWanted(slot);
      int dirFd = dirOf(below);
      const char* name = m.rel.c_str() + from;
      if (tooLongToName(std::string_view(m.rel).substr(from))) {
        if (!m.here.valid()) {
          Result<Fd> here = openDirBelow(dirOf(item.base), rel.c_str() + fromOf(item.base), m.path);
          if (!here.ok()) {
            if (!judgeListingFailure(here.error(), m.path, root_).ok())
              fail(m, m.path, here.error());
            return;
          }
          m.here = std::move(*here);
        }
        dirFd = m.here.get();
        name = e.name.c_str();
      }
      if (pooled_) {
        examine(m, dirFd, name);
      } else {
        // A command's thread whose reads wait for the disk is alone no longer.
        const DiskReads reads;
        examine(m, dirFd, name);
        if (reads.happened()) startPool();
      }
    }
    m.here = Fd();
  }

  // The link at m.rel, name relative to dirFd, as the search judges it.
  void examine(Member& m, int dirFd, const char* name) {
    m.full.assign(prefix_).append(m.rel);
    Result<LinkSeen> seen = examineLink(dirFd, name, m.full, root_, m.content);
    if (!seen.ok()) {
      fail(m, m.full, seen.error());
      return;
    }
    if (*seen == LinkSeen::kept) keepLink(m, m.full);
  }

  // Keeps the link at path, whose content m.content holds, when its
  // destination lies within keepWithin_. The destination is looked up here,
  // its result unused: the staleness test of every kept link looks it up
  // again, one link at a time, and on a cold cache it then finds it in
  // memory instead of waiting for the disk once per link.
  void keepLink(Member& m, const std::string& path) {
    if (keepLinkWithin(m.links, path, m.content, keepWithin_))
      (void)statPath(m.links.back().destination);
  }

  void fail(Member& m, const std::string& at, const Error& error) {
    if (m.failure && !walkOrderLess(at, m.failure->at)) return;
    m.failure = std::make_unique<Failure>(Failure{at, error});
    MutexLock lock(failureMu_);
    if (firstFailureAt_.empty() || walkOrderLess(at, firstFailureAt_)) firstFailureAt_ = at;
    anyFailure_.store(true, std::memory_order_release);
  }

  // Whether path comes after a failure already met, in walk order.
  bool pastFailure(const std::string& path) {
    if (!anyFailure_.load(std::memory_order_acquire)) return false;
    MutexLock lock(failureMu_);
    return walkOrderLess(firstFailureAt_, path);
  }

  const TargetRoot& target_;
  const std::string& root_;   // its text
  const std::string prefix_;  // what a child's path starts with
  const std::string& keepWithin_;
  WorkerPool& pool_;
  const PoolSize size_;
  Fd rootFd_;                    // opened before the round, read by every member
  std::vector<Member> members_;  // one per slot of the pool
  AnchorBudget anchors_;

  std::atomic<bool> pooled_{false};  // the command's thread has company
  size_t aloneListings_ = 0;         // the command's thread's, before it had company
  std::atomic<int> slowListings_{0};

  Mutex failureMu_;
  std::string firstFailureAt_ GUARDED_BY(failureMu_);  // the earliest failure met so far
  std::atomic<bool> anyFailure_{false};
};

}  // namespace

TargetLinks scanTargetLinks(const TargetRoot& targetRoot, const std::string& keepWithin,
                            WorkerPool& pool) {
  return TargetScan(targetRoot, keepWithin, pool).run();
}

}  // namespace drelk
