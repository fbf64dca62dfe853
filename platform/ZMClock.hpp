#pragma once
// The clock readings of the library, from the installed scheduler backend.

#include <chrono>

namespace ZMClock {

// Seconds since 1970-01-01 00:00 UTC (wall time): for dates and staleness.
double now();
// Seconds on a clock that only moves forward: for measuring durations.
double monotonicNow();

// The steady-clock moment a number of seconds after another, saturating: a delay too long for the
// clock's integer ticks (or infinite) gives the clock's last moment, a negative or NaN one `from`.
// Waits on real threads go through it, since converting such a delay to ticks is undefined.
std::chrono::steady_clock::time_point steadyTimePointAfter(std::chrono::steady_clock::time_point from, double seconds);

}  // namespace ZMClock
