#pragma once
// ZumbrilTimeIntervalResonance: a retry schedule.
//
// The waits, in seconds, before the first, second, third ... retry of a task, handed out in order;
// with the repeat flag the last wait is used for ever once the list is used up. An exhausted
// schedule (or one over a nil or empty list) answers -1.0.
//
// No lock: the owning task reads and advances it from one thread at a time; the counters are
// atomic so that a log on another thread may read them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ZMObject.hpp"

class ZumbrilTimeIntervalResonance {
 public:
  // A schedule over the list (an array of numbers, seconds; may be nil).
  static std::shared_ptr<ZumbrilTimeIntervalResonance> timeIntervalResonanceWithTimeIntervalNumberArray(
      ZMObject timeIntervalNumberArray, bool repeatFinalTimeIntervalBool);

  // An empty schedule: nil list, no repeat.
  ZumbrilTimeIntervalResonance() = default;
  ZumbrilTimeIntervalResonance(ZMObject timeIntervalNumberArray, bool repeatFinalTimeIntervalBool);

  ZumbrilTimeIntervalResonance(const ZumbrilTimeIntervalResonance&) = delete;
  ZumbrilTimeIntervalResonance& operator=(const ZumbrilTimeIntervalResonance&) = delete;

  const ZMObject& timeIntervalNumberArray() const { return timeIntervalNumberArray_; }
  bool repeatFinalTimeIntervalBool() const { return repeatFinalTimeIntervalBool_; }
  // Position of the next wait, from 0 up to the list's length.
  std::int64_t currentIndex() const { return currentIndex_.load(std::memory_order_relaxed); }
  // Waits taken so far, refused ones (-1.0) included.
  std::int64_t currentAttemptInteger() const { return currentAttemptInteger_.load(std::memory_order_relaxed); }

  // The wait now due, changing nothing.
  double currentTimeInterval() const;
  // The wait now due; with advance, the index then moves on (never past the list's length) and
  // the attempt count grows by one.
  double currentTimeIntervalWithAdvanceBool(bool advanceBool);
  // "(<attempts> of <list length>)", the total "∞" with the repeat flag: "(1 of ∞)".
  std::string currentAttemptString() const;
  // Back to the first wait and no attempts; the list and the repeat flag stay.
  void reset();

 private:
  std::int64_t count() const { return static_cast<std::int64_t>(timeIntervalNumberArray_.arrayValue().size()); }

  const ZMObject timeIntervalNumberArray_;
  const bool repeatFinalTimeIntervalBool_ = false;
  std::atomic<std::int64_t> currentIndex_{0};
  std::atomic<std::int64_t> currentAttemptInteger_{0};
};
