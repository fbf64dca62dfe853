#pragma once
// A lock for a critical section of a few instructions (a shared pointer's copy) that many threads
// may enter at once: a waiter yields its turn rather than going to sleep, so that nobody is put to
// sleep and woken again for a copy. Not for anything longer.

#include <atomic>
#include <thread>

class ZMSpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;  // clear from the start
};
