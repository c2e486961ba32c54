// The worker pool: threads kept for one command, which run the rounds of
// work it is given (the listings of a search, the staleness tests of a
// package) and sleep between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util_error.h"
#include "util_host.h"
#include "util_sys.h"

// Annotations that clang's -Wthread-safety checks; nothing elsewhere.
#if defined(__clang__)
#define DRELK_THREAD_ATTR(x) __attribute__((x))
#else
#define DRELK_THREAD_ATTR(x)
#endif
#define CAPABILITY(x) DRELK_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY DRELK_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) DRELK_THREAD_ATTR(guarded_by(x))
#define REQUIRES(...) DRELK_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DRELK_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DRELK_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRELK_THREAD_ATTR(release_capability(__VA_ARGS__))

namespace drelk {

// An item of a round of items: a path below the round's top directory, and
// the open directory above it that it is reached from, which the items
// below one directory share and which closes with the last of them (none:
// reached from the top itself).
struct PathItem {
  struct Base {
    Fd dir;
    size_t from = 0;  // where the path from dir begins in the paths of the items below it
  };
  std::string path;
  std::shared_ptr<const Base> base;
};

// std::mutex with the annotations the checker needs.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Roles. The thread that makes the pool (the command's own thread, slot 0
// of every round) starts a round and works in it like the others; the kept
// threads (slots 1 and up) sleep until a round gives them a slot, work, and
// go back to sleep. Only the command's thread starts rounds, one at a time,
// and destroys the pool, which ends and joins the kept threads.
//
// A round ends when every member has returned from its body. In a round of
// items, members take items from their own stack first (last in, first out:
// a depth-first order that keeps the stacks short), then from the shared
// queue; a member that finds both empty waits, and when every member waits
// on an empty queue the round's items are done.
//
// Threads are started only when a round asks for them, and never more than
// the process can afford: within the soft limit of open descriptors (each
// may hold descriptorsPerThread), within what is left of the address space
// (a small stack, and the memory arena the allocator may give each thread),
// and as many as the system gives. Every kept thread holds the ending
// signals. An allocation failure in a member ends that member, and the
// round then fails with "not enough memory" once the others have stopped.
class WorkerPool {
 public:
  // descriptorsPerThread: the most descriptors one member holds at once.
  explicit WorkerPool(size_t descriptorsPerThread);
  ~WorkerPool() EXCLUDES(mu_);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The members (the caller's thread included) a round may have at most:
  // wanted, within the limits above; at least 1.
  size_t affordable(size_t wanted) const;

  // Calls each(i) once for every i below count, on the calling thread and
  // up to threads - 1 kept ones; returns once every call has returned.
  Error forEachIndex(size_t count, size_t threads, const std::function<void(size_t)>& each)
      EXCLUDES(mu_);

  // Calls handle(slot, item) for each item of first and each item pushed
  // meanwhile; slot 0 is the calling thread, which works alone until grow
  // gives it company. Returns once every item has been handled.
  using Handler = std::function<void(size_t slot, PathItem& item)>;
  Error runItems(std::vector<PathItem> first, const Handler& handle) EXCLUDES(mu_);
  // From a handler: item goes onto the stack of the member at slot, and half
  // of that stack to the shared queue when a member is waiting for work.
  void push(size_t slot, PathItem item) EXCLUDES(mu_);
  // From a handler: half of the stack of the member at slot goes to the
  // shared queue when a member is waiting for work, as push does; for a
  // handler about to wait for the disk.
  void shareIfWanted(size_t slot) EXCLUDES(mu_);
  // From a handler, or the caller before: lets the round have up to threads
  // members (affordable), starting kept threads as needed.
  void grow(size_t threads) EXCLUDES(growMu_, mu_);
  // The items waiting on the stack of the member at slot; that member's alone.
  size_t stacked(size_t slot) const { return slots_[slot].stack.size(); }
  // The most members any round of this pool may have (affordable of a
  // great many): the size for per-slot data, fixed before a round starts.
  size_t mostMembers() const { return most_; }

 private:
  struct Slot {
    std::deque<PathItem> stack;  // owned by the member at this slot
  };
  enum class RoundKind { none, indexes, items };

  void work(size_t slot);
  void workIndexes();
  void workItems(size_t slot);
  bool nextItem(size_t slot, PathItem& item) EXCLUDES(mu_);
  void serve(size_t slot) EXCLUDES(mu_);
  Error runRound() EXCLUDES(mu_);
  void growLocked(size_t members) REQUIRES(mu_);
  void noteFailure() EXCLUDES(mu_);

  const size_t most_;

  // Fixed while a round runs: set by the command's thread before it
  // starts the round, read by the members.
  RoundKind kind_ = RoundKind::none;
  const std::function<void(size_t)>* each_ = nullptr;
  size_t count_ = 0;
  const Handler* handle_ = nullptr;
  // One per slot, sized once; a slot's stack belongs to its member.
  std::vector<Slot> slots_;

  std::atomic<size_t> nextIndex_{0};  // the next index of an index round
  std::atomic<size_t> hungry_{0};     // waiting_, read without the lock
  std::atomic<bool> failed_{false};   // a member ran out of memory

  // Lock order: growMu_, then mu_. growMu_ lets one member at a time start
  // threads, which it does without holding mu_, so that the others go on.
  Mutex growMu_;
  mutable Mutex mu_;
  std::condition_variable_any wake_;      // kept threads: a round has a slot for them, or stop
  std::condition_variable_any itemsCv_;   // members: items in the queue, or the round is done
  std::condition_variable_any finished_;  // the command's thread: every member has left
  std::vector<Thread> threads_ GUARDED_BY(mu_);  // threads_[i] serves slot i + 1
  size_t round_ GUARDED_BY(mu_) = 0;             // which round the kept threads are called to
  size_t members_ GUARDED_BY(mu_) = 0;           // slots given out in this round, 0 between rounds
  size_t active_ GUARDED_BY(mu_) = 0;            // kept threads not yet back from this round
  std::vector<PathItem> queue_ GUARDED_BY(mu_);  // items shared by the members
  size_t waiting_ GUARDED_BY(mu_) = 0;              // members waiting in nextItem
  bool itemsDone_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace drelk
