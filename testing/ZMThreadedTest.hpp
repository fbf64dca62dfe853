#pragma once
// A GoogleTest fixture for tests on real threads: a threaded scheduler with four workers is
// installed for each test, and shut down afterwards. Tests wait on conditions with a bound, never
// for a fixed time: blocks call notify() after changing what waitFor() tests.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/ZMScheduler.hpp"
#include "platform/ZMThreadedScheduler.hpp"

class ZMThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_ = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr});
    ZMScheduler::setBackend(scheduler_);
  }
  void TearDown() override {
    ZMScheduler::setBackend(nullptr);
    scheduler_.reset();
  }

  ZMThreadedScheduler& scheduler() { return *scheduler_; }

  // Waits until done() holds, for at most 20 seconds; false when it never did.
  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), done);
  }
  void notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::shared_ptr<ZMThreadedScheduler> scheduler_;
  std::mutex mutex_;
  std::condition_variable changed_;
};
