#pragma once
// The clock readings of the library, from the installed scheduler backend.

namespace ZMClock {

// Seconds since 1970-01-01 00:00 UTC (wall time): for dates and staleness.
double now();
// Seconds on a clock that only moves forward: for measuring durations.
double monotonicNow();

}  // namespace ZMClock
