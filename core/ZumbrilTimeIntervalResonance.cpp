/*
 * Answers which wait of a list is due and steps through the list. Index and attempt count are
 * separate: the index stops at the list's length, while the attempt count grows on every advancing
 * call until reset() sets both to 0.
 */
#include "core/ZumbrilTimeIntervalResonance.hpp"

#include "platform/ZMFormat.hpp"

std::shared_ptr<ZumbrilTimeIntervalResonance> ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(
    ZMObject timeIntervalNumberArray, bool repeatFinalTimeIntervalBool) {
  return std::make_shared<ZumbrilTimeIntervalResonance>(std::move(timeIntervalNumberArray),
                                                        repeatFinalTimeIntervalBool);
}

ZumbrilTimeIntervalResonance::ZumbrilTimeIntervalResonance(ZMObject timeIntervalNumberArray,
                                                           bool repeatFinalTimeIntervalBool)
    : timeIntervalNumberArray_(std::move(timeIntervalNumberArray)),
      repeatFinalTimeIntervalBool_(repeatFinalTimeIntervalBool) {}

double ZumbrilTimeIntervalResonance::currentTimeInterval() const {
  const std::int64_t n = count();
  std::int64_t i = currentIndex();
  // With three waits and the flag set, index 3 is read as 2, the last entry. The n > 0 test stops
  // an empty list from giving index -1; it falls through to -1.0 instead.
  if (i >= n && repeatFinalTimeIntervalBool_ && n > 0) i = n - 1;
  if (i < n) return timeIntervalNumberArray_.objectAtIndex(static_cast<std::size_t>(i)).doubleValue();
  return -1.0;
}

double ZumbrilTimeIntervalResonance::currentTimeIntervalWithAdvanceBool(bool advanceBool) {
  // Read before the counters move: with waits 5 and 10, the first advancing call returns 5 and
  // leaves 10 due.
  const double timeInterval = currentTimeInterval();
  if (advanceBool) {
    if (currentIndex() < count()) currentIndex_.fetch_add(1, std::memory_order_relaxed);
    currentAttemptInteger_.fetch_add(1, std::memory_order_relaxed);
  }
  return timeInterval;
}

std::string ZumbrilTimeIntervalResonance::currentAttemptString() const {
  const std::string total = repeatFinalTimeIntervalBool_ ? "\xE2\x88\x9E" : std::to_string(count());
  return ZMFormat("(%ld of %@)", currentAttemptInteger(), total);
}

void ZumbrilTimeIntervalResonance::reset() {
  currentIndex_.store(0, std::memory_order_relaxed);
  currentAttemptInteger_.store(0, std::memory_order_relaxed);
}
