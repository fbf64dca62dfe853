#pragma once
// The virtual-time scheduler backend, for tests.
//
// Nothing runs until the test calls runUntilIdle() or advanceBy(); then every block runs on the
// test's thread, one at a time, and the clocks move only as advanceBy() says. A retry after 3600 s
// is tested in microseconds, and a race becomes a script.
//
// Order: blocks of one serial queue always run in submission order. Across queues, blocks run in
// the order they became ready, unless a seed is given: then, at each step, one ready queue is
// picked at random from a generator seeded with it, so one seed always gives one interleaving and
// different seeds reach different ones. Delayed blocks and timers become ready in (due time,
// scheduling order).
//
// Blocks may be queued from any thread; they still run only inside runUntilIdle()/advanceBy().

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ZMScheduler.hpp"

class ZMVirtualScheduler final : public ZMSchedulerBackend {
 public:
  // 2026-01-01 00:00:00 UTC: the wall clock a virtual scheduler starts at, unless told otherwise.
  static constexpr double kDefaultWallClockStart = 1767225600.0;

  static std::shared_ptr<ZMVirtualScheduler> make(std::optional<std::uint64_t> seed = std::nullopt,
                                                  double wallClockStart = kDefaultWallClockStart);
  ~ZMVirtualScheduler() override;

  // Runs every block that is ready now, and those they make ready, without moving the clocks.
  // Returns the number of blocks run.
  std::size_t runUntilIdle();
  // Moves time forward by `seconds`, running each delayed block and timer at its due moment.
  std::size_t advanceBy(double seconds);
  // Moves time to the next delayed block (if any) and runs what is then ready. False when none.
  bool advanceToNextDelayed();

  // Moves only the wall clock (as a user setting the device's date would): delays are unaffected.
  void adjustWallClockBy(double seconds);

  // Seconds of virtual time since the scheduler was made.
  double elapsed() const;
  bool hasReadyWork() const;
  std::size_t delayedCount() const;
  // Seconds until the next delayed block is due; nothing when none waits.
  std::optional<double> secondsUntilNextDelayed() const;

  double wallClockNow() override;
  double monotonicNow() override;
  std::shared_ptr<ZMQueueCore> makeSerialQueue(std::string label) override;
  std::shared_ptr<ZMQueueCore> globalQueue() override;
  std::shared_ptr<ZMQueueCore> mainQueue() override;
  void runOnMainQueueAndWait(ZMBlock block) override;
  bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) override;

  struct State;

 private:
  ZMVirtualScheduler(std::optional<std::uint64_t> seed, double wallClockStart);
  bool runOneStep();

  std::shared_ptr<State> state_;
};
