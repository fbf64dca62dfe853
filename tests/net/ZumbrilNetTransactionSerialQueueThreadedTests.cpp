// A transaction's serial queue on real threads, handed blocks from several threads while its queue
// comes and goes: never two of its blocks at once, and each thread's blocks in the order handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/ZumbrilNetTransactionSerialQueue.hpp"
#include "testing/ZMThreadedTest.hpp"

namespace {

constexpr int kThreads = 3;
constexpr int kBlocksPerThread = 3000;

struct Owner {
  ZumbrilNetTransactionSerialQueue serialQueue;
  std::atomic<int> runningQuantity{0};
  std::atomic<bool> overlapBool{false};
  std::vector<int> ranByThread[kThreads];  // touched by the blocks only, one at a time
  std::atomic<int> ranQuantity{0};
};

class NetTransactionSerialQueueThreaded : public ZMThreadedTest {};

TEST_F(NetTransactionSerialQueueThreaded, NeverRunsTwoBlocksAtOnceAndKeepsEachThreadsOrder) {
  auto owner = std::make_shared<Owner>();
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([this, owner, thread] {
      for (int block = 0; block < kBlocksPerThread; ++block) {
        owner->serialQueue.async([this, owner, thread, block] {
          if (owner->runningQuantity.fetch_add(1) != 0) owner->overlapBool = true;
          owner->ranByThread[thread].push_back(block);
          owner->runningQuantity.fetch_sub(1);
          if (owner->ranQuantity.fetch_add(1) + 1 == kThreads * kBlocksPerThread) notify();
        });
        // Now and then the queue runs dry and is let go while the next block is handed over.
        if (block % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(waitFor([&] { return owner->ranQuantity.load() == kThreads * kBlocksPerThread; }));
  EXPECT_FALSE(owner->overlapBool.load());
  for (const std::vector<int>& ran : owner->ranByThread) {
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kBlocksPerThread));
    for (int block = 0; block < kBlocksPerThread; ++block) ASSERT_EQ(ran[block], block);
  }
}

}  // namespace
