#include "platform/ZMClock.hpp"

#include "platform/ZMScheduler.hpp"

namespace ZMClock {

double now() { return ZMScheduler::backend()->wallClockNow(); }
double monotonicNow() { return ZMScheduler::backend()->monotonicNow(); }

}  // namespace ZMClock
