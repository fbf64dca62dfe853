#pragma once
// A GoogleTest fixture that runs the test in virtual time: a fresh ZMVirtualScheduler is installed
// for each test, and removed afterwards (the default backend is made again only if used).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ZMScheduler.hpp"
#include "platform/ZMVirtualScheduler.hpp"

class ZMVirtualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { installScheduler(schedulerSeed()); }
  // The seed of the scheduler SetUp installs: none, the ready queues in the order they became ready.
  virtual std::optional<std::uint64_t> schedulerSeed() const { return std::nullopt; }

  void TearDown() override {
    scheduler_->runUntilIdle();
    ZMScheduler::setBackend(nullptr);
  }

  // Replaces this test's scheduler, for example with a seeded one.
  void installScheduler(std::optional<std::uint64_t> seed) {
    scheduler_ = ZMVirtualScheduler::make(seed);
    ZMScheduler::setBackend(scheduler_);
  }

  ZMVirtualScheduler& scheduler() { return *scheduler_; }
  std::size_t runUntilIdle() { return scheduler_->runUntilIdle(); }
  std::size_t advanceBy(double seconds) { return scheduler_->advanceBy(seconds); }

 private:
  std::shared_ptr<ZMVirtualScheduler> scheduler_;
};
