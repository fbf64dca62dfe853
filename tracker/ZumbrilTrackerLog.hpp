#pragma once
// The tracker's log entries besides its multi-part "INITIALIZED" entry: errors, warnings, plain
// lines at a level and caught-exception reports, under the class name "Tracker".

#include <cstdint>
#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZumbrilTrackerLog {

// "Tracker"
const ZMObject& classNameString();
// Level 2, "ERROR - " and the description.
void printError(std::string_view descriptionString, const ZMObject& dictionary = ZMObject());
// Level 3, "WARNING - " and the description.
void printWarning(std::string_view descriptionString, const ZMObject& dictionary = ZMObject(),
                  const ZMObject& className = classNameString());
// The warning of a call the tracker drops because it is not configured yet.
void printGuardWarning();
// Level 3, "WARNING " and the log site's identifier.
void printSiteWarning(const char* siteUUIDString);
// Whether a line at that level would be written or announced: a caller with a costly dictionary
// (the whole store, a receipt) builds it only then.
bool isSeenAtLogLevel(std::uint64_t logLevelEnum);
// A message printed as it stands at the given level (3 warn-level entries, 5 debug, 6 trace).
void printLine(std::uint64_t logLevelEnum, std::string_view message, const ZMObject& dictionary = ZMObject());
// The caught-exception report of the current exception. Never throws.
void printCaughtException(const char* siteUUIDString, const ZMObject& className = classNameString()) noexcept;

// Runs the block; an exception is reported with the site's identifier and goes no further. True
// when the block returned normally.
template <class Block>
bool runGuarded(const char* siteUUIDString, Block&& block) noexcept {
  try {
    block();
    return true;
  } catch (...) {
    printCaughtException(siteUUIDString);
    return false;
  }
}

}  // namespace ZumbrilTrackerLog
