#pragma once
// The tracker's state values: what it has learned and done, each a validated value named
// "Tracker." and its property name, most of them stored so that they survive restarts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/ZumbrilValidDescription.hpp"

// In the order the configuration routine creates them.
enum class ZumbrilTrackerStateValue : std::size_t {
  AppDidBecomeActiveDate,
  AttributionDictionary,
  NetTransactionLastElapsedTimeInterval,
  PairedAppleWatchStringArray,
  TrackerInitNetTransactionFirstCompletedBool,
  TrackerInitNetTransactionLastCompletedDate,
  TrackerInitNetTransactionThisLoadCompletedBool,
  UptimeDeltaLastMeasuredDate,
  UserAgentString,
  InitialNetTransactionFirstCompletedBool,
};
inline constexpr std::size_t kZumbrilTrackerStateValueCount =
    static_cast<std::size_t>(ZumbrilTrackerStateValue::InitialNetTransactionFirstCompletedBool) + 1;

// The descriptions, in creation order; the two dates measured from the configuration default to the
// configured date.
std::vector<ZumbrilValidDescription> zumbrilTrackerStateValueDescriptions(const ZMObject& configuredDate);
