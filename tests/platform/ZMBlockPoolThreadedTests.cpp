#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ZMBlockPool.hpp"

namespace {

constexpr std::size_t kBlockBytes = 80;

// Blocks handed from a making thread to a freeing one, at most `room` at a time.
class Handover {
 public:
  explicit Handover(std::size_t room) : room_(room) {}
  void put(std::uint64_t* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return blocks_.size() < room_; });
    blocks_.push_back(block);
    changed_.notify_all();
  }
  std::uint64_t* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !blocks_.empty(); });
    std::uint64_t* block = blocks_.front();
    blocks_.pop_front();
    changed_.notify_all();
    return block;
  }

 private:
  const std::size_t room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t*> blocks_;
};

// One thread makes `count` blocks, each filled with its number, and another checks and frees them;
// the number of blocks whose content was found changed.
std::size_t makeHereFreeThere(std::size_t count) {
  Handover handover(256);
  std::size_t damaged = 0;
  std::thread freeing([&] {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t* block = handover.take();
      for (std::size_t word = 0; word < kBlockBytes / 8; ++word) damaged += block[word] != i ? 1 : 0;
      ZMBlockPool::deallocate(block, kBlockBytes);
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    auto* block = static_cast<std::uint64_t*>(ZMBlockPool::allocate(kBlockBytes));
    for (std::size_t word = 0; word < kBlockBytes / 8; ++word) block[word] = i;
    handover.put(block);
  }
  freeing.join();
  return damaged;
}

}  // namespace

// The usual life of the library's objects: made on the host's thread, freed on another. The freed
// blocks come back to the making thread, so the pool stops growing once it holds what is in
// flight, and no block is handed out twice.
TEST(ZMBlockPoolThreaded, BlocksFreedOnAnotherThreadServeTheMakingThreadAgain) {
  EXPECT_EQ(makeHereFreeThere(20000), 0u);
  const ZMBlockPool::Statistics warmed = ZMBlockPool::statistics();
  EXPECT_EQ(makeHereFreeThere(50000), 0u);
  const ZMBlockPool::Statistics after = ZMBlockPool::statistics();
  if (ZMBlockPool::kPassesOnBool) return;
  // The blocks in flight and in the two threads' caches, at most; 50,000 new blocks would be 4 MB.
  EXPECT_LE(after.madeBytes - warmed.madeBytes, 64u * 1024u);
  EXPECT_EQ(after.inUseBytes, warmed.inUseBytes);
}

// A thread's cache is handed on when it ends: its free blocks serve other threads. A free or an
// allocation after that (a thread-local object destroyed later) goes to the shared lists.
TEST(ZMBlockPoolThreaded, AnEndedThreadsFreeBlocksServeOthers) {
  // A size nothing else here uses.
  constexpr std::size_t kBytes = 496;
  constexpr std::size_t kCount = 50;
  const ZMBlockPool::Statistics before = ZMBlockPool::statistics();
  std::thread ending([] {
    // Made before the pool's own record of this thread, so destroyed after it.
    struct Late {
      void* held = nullptr;
      ~Late() {
        ZMBlockPool::deallocate(held, kBytes);
        ZMBlockPool::deallocate(ZMBlockPool::allocate(kBytes), kBytes);
      }
    };
    thread_local Late late;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kCount; ++i) blocks.push_back(ZMBlockPool::allocate(kBytes));
    for (void* block : blocks) ZMBlockPool::deallocate(block, kBytes);
    late.held = ZMBlockPool::allocate(kBytes);
  });
  ending.join();
  const ZMBlockPool::Statistics ended = ZMBlockPool::statistics();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kCount; ++i) blocks.push_back(ZMBlockPool::allocate(kBytes));
  const ZMBlockPool::Statistics reused = ZMBlockPool::statistics();
  for (void* block : blocks) ZMBlockPool::deallocate(block, kBytes);
  if (ZMBlockPool::kPassesOnBool) return;
  EXPECT_EQ(ended.inUseBytes, before.inUseBytes);
  EXPECT_EQ(reused.madeBytes, ended.madeBytes);
}

// A child forked while other threads use the pool finds none of its locks held.
TEST(ZMBlockPoolThreaded, AForkedChildAllocatesWhileItsParentsThreadsDid) {
  // Passed on, the requests would test the sanitizer's allocator instead.
  if (ZMBlockPool::kPassesOnBool) GTEST_SKIP() << "every request goes to operator new";
  std::atomic<bool> stopBool{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      // Past a cache's room each round: every round takes from and gives to the shared lists.
      std::vector<void*> blocks;
      while (!stopBool.load()) {
        for (int i = 0; i < 100; ++i) blocks.push_back(ZMBlockPool::allocate(kBlockBytes));
        for (void* block : blocks) ZMBlockPool::deallocate(block, kBlockBytes);
        blocks.clear();
      }
    });
  }
  int stuck = 0;
  for (int round = 0; round < 100 && stuck == 0; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<void*> blocks;
      for (int i = 0; i < 200; ++i) blocks.push_back(ZMBlockPool::allocate(kBlockBytes));
      for (void* block : blocks) ZMBlockPool::deallocate(block, kBlockBytes);
      _exit(0);
    }
    // The child's work takes well under a millisecond; a child still waiting after 20 s is stuck.
    int status = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bound) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ++stuck;
        break;
      }
      std::this_thread::yield();
    }
  }
  stopBool = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(stuck, 0);
}
