#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ZMRecursiveLock.hpp"

namespace {

// Whether another thread can take the lock now (and lets it go again when it could).
bool takenByAnotherThread(ZMRecursiveLock& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.try_lock()) return false;
           lock.unlock();
           return true;
         }).get();
}

TEST(ZMRecursiveLock, TheHolderTakesItAgainAndOthersWaitUntilItsLastRelease) {
  ZMRecursiveLock lock;
  lock.lock();
  ASSERT_TRUE(lock.try_lock());
  lock.lock();
  EXPECT_FALSE(takenByAnotherThread(lock));
  lock.unlock();
  lock.unlock();
  // Still held once: the depth is the holder's own, not the first release.
  EXPECT_FALSE(takenByAnotherThread(lock));
  lock.unlock();
  EXPECT_TRUE(takenByAnotherThread(lock));
  // Free again for this thread too, after another held it.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(ZMRecursiveLock, ThreadsTakingItNestedExcludeEachOther) {
  ZMRecursiveLock lock;
  long counted = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard<ZMRecursiveLock> outer(lock);
        const long before = counted;
        {
          std::lock_guard<ZMRecursiveLock> inner(lock);
          counted = before + 1;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counted, long{kThreads} * kRounds);
}

}  // namespace
