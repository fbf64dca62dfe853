#pragma once
// The production scheduler backend.
//
// Serial queues are strands on a small fixed pool of worker threads: an idle serial queue costs a
// few hundred bytes and no thread, so every validated value and transaction may own one. The global
// queue's blocks run on the same pool. The main queue runs on one thread of the library's own, or,
// when the host asks for it, on the host's thread whenever the host drains it from its own loop.
// Delayed blocks and timers wait on one timer thread, on the monotonic clock. shutdown() (and the
// destructor) joins every thread; blocks that have not run by then are dropped.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ZMScheduler.hpp"

class ZMThreadedScheduler final : public ZMSchedulerBackend {
 public:
  struct Options {
    // Worker threads of the pool; 0 picks the hardware's concurrency, kept between 2 and 8.
    unsigned workerThreadCount = 0;
    // The host runs the main queue by calling drainMainQueue() on its own main thread.
    bool hostDrivesMainQueue = false;
    // With hostDrivesMainQueue: called (on any thread) whenever main-queue work arrives, so the host
    // can wake its loop. Must not block.
    std::function<void()> mainQueueWakeup;
  };

  static std::shared_ptr<ZMThreadedScheduler> make();
  static std::shared_ptr<ZMThreadedScheduler> make(Options options);
  ~ZMThreadedScheduler() override;

  void shutdown();

  // With hostDrivesMainQueue: runs every main-queue block that is ready, on the calling thread,
  // which from then on counts as the main thread. Returns the number of blocks run.
  std::size_t drainMainQueue();

  double wallClockNow() override;
  bool wallClockIsSystemClockBool() const override { return true; }
  double monotonicNow() override;
  std::shared_ptr<ZMQueueCore> makeSerialQueue(std::string label) override;
  std::shared_ptr<ZMQueueCore> globalQueue() override;
  std::shared_ptr<ZMQueueCore> mainQueue() override;
  void runOnMainQueueAndWait(ZMBlock block) override;
  bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) override;
  // Waits until no pool work is left or running (the caller's own block aside), then shuts down.
  bool finishForExit(double timeoutSeconds) override;

  // The units of work handed to the pool so far (a serial queue with blocks to run, or one block
  // of the global queue), each of which may wake a worker: for benchmarks and tests.
  std::uint64_t poolHandOverCount() const;
  // The times a worker of the pool went to sleep for want of work so far: for benchmarks.
  std::uint64_t poolSleepCount() const;
  // The workers of the pool asleep now: for tests.
  std::size_t poolSleepingWorkerCount() const;

  struct State;

 private:
  explicit ZMThreadedScheduler(Options options);

  std::shared_ptr<State> state_;
};
