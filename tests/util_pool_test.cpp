// The worker pool: rounds of indexes and of items, on the calling thread
// and on kept threads, within what the process affords.
#include "util_pool.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedDescriptorLimit;

// The threads that took part in a round, and which slots each worked in.
class Members {
 public:
  void note(size_t slot) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.insert(std::this_thread::get_id());
    slotThreads_[slot].insert(std::this_thread::get_id());
  }
  void note() {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.insert(std::this_thread::get_id());
  }
  size_t threads() const { return threads_.size(); }
  // Every slot had one thread, slot 0 the caller's, and none was at or past most.
  ::testing::AssertionResult slotsWellShared(size_t most) const {
    for (const auto& [slot, threads] : slotThreads_) {
      if (slot >= most) return ::testing::AssertionFailure() << "slot " << slot << " of " << most;
      if (threads.size() != 1) return ::testing::AssertionFailure() << "slot " << slot << " shared";
      if (slot == 0 && *threads.begin() != std::this_thread::get_id()) {
        return ::testing::AssertionFailure() << "slot 0 on a kept thread";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> threads_;
  std::map<size_t, std::set<std::thread::id>> slotThreads_;
};

// Calls each index below count once, on at most the members asked for.
void expectIndexRound(WorkerPool& pool, size_t count, size_t threads) {
  std::vector<std::atomic<int>> calls(count);
  Members members;
  EXPECT_OK(pool.forEachIndex(count, threads, [&](size_t i) {
    members.note();
    calls[i].fetch_add(1);
  }));
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
  EXPECT_EQ(members.threads() > 0, count > 0);
  EXPECT_LE(members.threads(), pool.affordable(threads));
}

// A round of items from "a" and "b" in which each item shorter than depth
// letters pushes two longer ones, the way a listing pushes its directories;
// the first handler asks the round to grow to threads members.
void expectItemRound(WorkerPool& pool, size_t depth, size_t threads) {
  std::mutex mu;
  std::multiset<std::string> handled;
  Members members;
  std::atomic<bool> grown{false};
  EXPECT_OK(pool.runItems({{"a", nullptr}, {"b", nullptr}}, [&](size_t slot, PathItem& item) {
    members.note(slot);
    if (!grown.exchange(true)) pool.grow(threads);
    {
      std::lock_guard<std::mutex> lock(mu);
      handled.insert(item.path);
    }
    if (item.path.size() < depth) {
      pool.push(slot, {item.path + "x", nullptr});
      pool.push(slot, {item.path + "y", nullptr});
    }
  }));
  std::multiset<std::string> want;
  std::vector<std::string> level = {"a", "b"};
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const std::string& item : level) {
      want.insert(item);
      if (item.size() < depth) next.insert(next.end(), {item + "x", item + "y"});
    }
    level = next;
  }
  EXPECT_EQ(handled, want);
  EXPECT_TRUE(members.slotsWellShared(pool.affordable(threads)));
}

TEST(UtilPool, AnIndexRoundCallsEachIndexOnce) {
  WorkerPool pool(2);
  expectIndexRound(pool, 5000, 8);
  expectIndexRound(pool, 0, 8);
  expectIndexRound(pool, 3, 8);  // never more members than indexes
  expectIndexRound(pool, 100, 1);
}

TEST(UtilPool, AnItemRoundHandlesEveryItemAndEveryItemPushedMeanwhile) {
  WorkerPool pool(2);
  expectItemRound(pool, 12, 8);
  expectItemRound(pool, 1, 8);
}

// The kept threads serve round after round, of either kind.
TEST(UtilPool, RoundsFollowOneAnotherOnTheSameThreads) {
  WorkerPool pool(2);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expectIndexRound(pool, 500, 4);
    expectItemRound(pool, 8, 4);
    expectItemRound(pool, 8, 2);
  }
}

// A round asked for more members than the process affords has as many as
// it affords: within the descriptor limit, and at least the caller.
TEST(UtilPool, MoreMembersAskedThanAffordedGetWhatIsAfforded) {
  {
    WorkerPool pool(2);
    EXPECT_GE(pool.mostMembers(), 1u);
    EXPECT_EQ(pool.affordable(1000000), pool.mostMembers());
    EXPECT_EQ(pool.affordable(0), 1u);
    EXPECT_EQ(pool.affordable(1), 1u);
    expectIndexRound(pool, 1000, 1000000);
    expectItemRound(pool, 10, 1000000);
  }
  // A reserve of 16 descriptors stays for the process; each member may hold 2.
  const struct {
    rlim_t limit;
    size_t most;
  } cases[] = {{24, 4}, {20, 2}, {19, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("descriptor limit " + std::to_string(c.limit));
    ScopedDescriptorLimit limit(c.limit);
    WorkerPool pool(2);
    EXPECT_EQ(pool.mostMembers(), c.most);
    EXPECT_EQ(pool.affordable(100), pool.mostMembers());
    expectIndexRound(pool, 1000, 100);
    expectItemRound(pool, 10, 100);
  }
}

}  // namespace
}  // namespace drelk
