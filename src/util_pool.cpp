// The worker pool: threads kept for one command, within the limits the process leaves.
#include "util_pool.h"

#include <algorithm>
#include <new>

namespace drelk {
namespace {

// A member's stack holds a few strings and a listing; the sanitizers keep
// their own records on it too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 4u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackBytes = 4u << 20;
#else
constexpr size_t kStackBytes = 256u << 10;
#endif
#else
constexpr size_t kStackBytes = 256u << 10;
#endif

// What a thread may cost in address space besides its stack: the memory
// arena the allocator may reserve for it (64 MiB with glibc on 64 bits).
constexpr std::uint64_t kArenaBytes = 64u << 20;

// No round uses more members than this, whatever the processors.
constexpr size_t kMostMembers = 128;

// The members the limits of the process leave room for, at most wanted.
size_t withinLimits(size_t wanted, size_t descriptorsPerThread) {
  size_t most = wanted;
  if (std::optional<std::uint64_t> limit = descriptorLimit()) {
    // A reserve for the process's own: the standard streams, the roots, the
    // lock, what the scripts left open.
    const std::uint64_t reserve = std::max<std::uint64_t>(16, *limit / 4);
    if (*limit < reserve + 2 * descriptorsPerThread) return 1;
    most = static_cast<size_t>(
        std::min<std::uint64_t>(most, (*limit - reserve) / descriptorsPerThread));
  }
  if (std::optional<std::uint64_t> left = addressSpaceLeft()) {
    // Half of what is left stays for the command itself.
    const std::uint64_t each = kStackBytes + kArenaBytes;
    most = static_cast<size_t>(std::min<std::uint64_t>(most, 1 + *left / 2 / each));
  }
  return std::max<size_t>(most, 1);
}

}  // namespace

WorkerPool::WorkerPool(size_t descriptorsPerThread)
    : most_(withinLimits(kMostMembers, descriptorsPerThread)), slots_(most_) {}

WorkerPool::~WorkerPool() {
  std::vector<Thread> threads;
  {
    MutexLock lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (Thread& t : threads) t.join();
}

size_t WorkerPool::affordable(size_t wanted) const {
  return std::max<size_t>(1, std::min(wanted, most_));
}

Error WorkerPool::forEachIndex(size_t count, size_t threads,
                               const std::function<void(size_t)>& each) {
  {
    MutexLock lock(mu_);
    kind_ = RoundKind::indexes;
    each_ = &each;
    count_ = count;
    nextIndex_.store(0, std::memory_order_relaxed);
    members_ = 1;
    ++round_;
  }
  grow(std::min(threads, count));
  return runRound();
}

Error WorkerPool::runItems(std::vector<PathItem> first, const Handler& handle) {
  {
    MutexLock lock(mu_);
    kind_ = RoundKind::items;
    handle_ = &handle;
    queue_.clear();
    waiting_ = 0;
    hungry_.store(0, std::memory_order_relaxed);
    itemsDone_ = false;
    members_ = 1;
    ++round_;
  }
  std::deque<PathItem>& own = slots_[0].stack;
  own.clear();
  // Reversed, so that the first item is handled first.
  for (auto it = first.rbegin(); it != first.rend(); ++it) own.push_back(std::move(*it));
  return runRound();
}

Error WorkerPool::runRound() {
  failed_.store(false, std::memory_order_relaxed);
  work(0);
  MutexLock lock(mu_);
  while (active_ > 0) finished_.wait(mu_);
  members_ = 0;
  kind_ = RoundKind::none;
  // What a round that failed left holds directories open.
  for (Slot& slot : slots_) slot.stack.clear();
  queue_.clear();
  if (failed_.load(std::memory_order_relaxed)) return Error("not enough memory");
  return Error::success();
}

void WorkerPool::grow(size_t threads) {
  const size_t target = affordable(threads);
  // One grower at a time, so that two never start a thread for one slot.
  MutexLock growing(growMu_);
  for (;;) {
    size_t slot;
    {
      MutexLock lock(mu_);
      if (kind_ == RoundKind::none || members_ >= target) return;
      slot = members_;
      if (slot <= threads_.size()) {
        growLocked(slot + 1);
        continue;
      }
    }
    // Started without the lock held: the members go on meanwhile.
    Result<Thread> started = startThread(kStackBytes, [this, slot] { serve(slot); });
    if (!started.ok()) return;  // fewer members still finish the round
    MutexLock lock(mu_);
    threads_.push_back(std::move(*started));
    growLocked(slot + 1);
  }
}

void WorkerPool::growLocked(size_t members) {
  // Counted before the member starts, so that the others never see every
  // member waiting without it.
  while (members_ < members) {
    ++members_;
    ++active_;
  }
  wake_.notify_all();
}

void WorkerPool::serve(size_t slot) {
  size_t seen = 0;  // the last round this thread worked in
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!stop_ && !(round_ != seen && slot < members_)) wake_.wait(mu_);
      if (stop_) return;
      seen = round_;
    }
    work(slot);
    MutexLock lock(mu_);
    if (--active_ == 0) finished_.notify_all();
  }
}

void WorkerPool::work(size_t slot) {
  try {
    if (kind_ == RoundKind::indexes) {
      workIndexes();
    } else {
      workItems(slot);
    }
  } catch (const std::bad_alloc&) {
    noteFailure();
  }
}

void WorkerPool::noteFailure() {
  failed_.store(true, std::memory_order_relaxed);
  MutexLock lock(mu_);
  itemsDone_ = true;  // the others stop at their next item
  itemsCv_.notify_all();
}

void WorkerPool::workIndexes() {
  for (size_t i = nextIndex_.fetch_add(1); i < count_ && !failed_.load(std::memory_order_relaxed);
       i = nextIndex_.fetch_add(1)) {
    (*each_)(i);
  }
}

void WorkerPool::workItems(size_t slot) {
  PathItem item;
  while (nextItem(slot, item)) (*handle_)(slot, item);
}

bool WorkerPool::nextItem(size_t slot, PathItem& item) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  std::deque<PathItem>& own = slots_[slot].stack;
  if (!own.empty()) {
    item = std::move(own.back());
    own.pop_back();
    return true;
  }
  MutexLock lock(mu_);
  hungry_.store(++waiting_, std::memory_order_relaxed);
  while (queue_.empty() && !itemsDone_) {
    if (waiting_ == members_) {
      itemsDone_ = true;
      itemsCv_.notify_all();
      break;
    }
    itemsCv_.wait(mu_);
  }
  hungry_.store(--waiting_, std::memory_order_relaxed);
  if (queue_.empty() || failed_.load(std::memory_order_relaxed)) return false;
  item = std::move(queue_.back());
  queue_.pop_back();
  return true;
}

void WorkerPool::push(size_t slot, PathItem item) {
  slots_[slot].stack.push_back(std::move(item));
  shareIfWanted(slot);
}

void WorkerPool::shareIfWanted(size_t slot) {
  std::deque<PathItem>& own = slots_[slot].stack;
  if (own.size() < 2 || hungry_.load(std::memory_order_relaxed) == 0) return;
  // The older half, nearest the first items and so the larger sub-trees.
  const size_t give = own.size() / 2;
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < give; ++i) {
      queue_.push_back(std::move(own.front()));
      own.pop_front();
    }
  }
  if (give == 1) {
    itemsCv_.notify_one();
  } else {
    itemsCv_.notify_all();
  }
}

}  // namespace drelk
