#include "platform/ZMClock.hpp"

#include "platform/ZMScheduler.hpp"

namespace ZMClock {

double now() { return ZMScheduler::wallClockNow(); }
double monotonicNow() { return ZMScheduler::backend()->monotonicNow(); }

std::chrono::steady_clock::time_point steadyTimePointAfter(std::chrono::steady_clock::time_point from, double seconds) {
  using Clock = std::chrono::steady_clock;
  if (!(seconds > 0)) return from;
  const double remaining = std::chrono::duration<double>(Clock::time_point::max() - from).count();
  // A second short of the end, so that rounding the seconds to ticks cannot pass it.
  if (!(seconds < remaining - 1.0)) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace ZMClock
