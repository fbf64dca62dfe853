#pragma once
// One-shot timers on the main queue.
//
// A timer fires once, on the main queue, after its interval on the monotonic clock, and calls its
// block with itself. Until it fires or is invalidated it holds its block, and so whatever the block
// holds (its target). invalidate() may be called from any thread and releases the block: a timer
// invalidated before its firing began never fires, and one invalidated while it is due fires once
// or not at all. A timer whose scheduler stops before it fires releases its block as well.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ZMTimer : public std::enable_shared_from_this<ZMTimer> {
 public:
  using Block = std::function<void(const std::shared_ptr<ZMTimer>& timer)>;

  // Schedules a timer on the main queue. Called from a block on the main queue, as the library's
  // timers always are; from elsewhere it is scheduled all the same.
  static std::shared_ptr<ZMTimer> scheduledTimerWithTimeInterval(double seconds, Block block);

  void invalidate();
  bool isValid() const { return valid_.load(); }
  double timeInterval() const { return interval_; }

 private:
  struct Private {};

 public:
  ZMTimer(Private, double seconds, Block block) : interval_(seconds), block_(std::move(block)) {}

 private:
  void fire();

  const double interval_;
  std::atomic<bool> valid_{true};
  std::mutex mutex_;
  Block block_;
};
