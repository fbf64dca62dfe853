#pragma once
// The log entries of transactions that are not their REQUEST and RESPONSE entries: warnings, debug
// and trace lines under the class name "NetTransaction" (or the caller's), and the caught-exception
// reports of the blocks that guard themselves, each with its own log-site identifier.

#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZumbrilNetTransactionLog {

// "NetTransaction"
const ZMObject& classNameString();
// "NetTransactionQueue": the queues' warnings, and the controller's about a missing transaction.
const ZMObject& queueClassNameString();

// Level 3, "WARNING - " and the description.
void printWarning(std::string_view descriptionString, const ZMObject& dictionary = ZMObject(),
                  const ZMObject& className = classNameString());
// Level 3, "WARNING " and the log site's identifier.
void printSiteWarning(const char* siteUUIDString, const ZMObject& className = classNameString());
// A fixed message at the given level (5 debug, 6 trace), with a dictionary (or none) and a class
// name.
void printLine(std::uint64_t logLevelEnum, std::string_view message, const ZMObject& dictionary = ZMObject(),
               const ZMObject& className = classNameString());
// Whether anyone would see an entry of that level: a caller skips making what only the entry uses.
bool isSeenAtLogLevel(std::uint64_t logLevelEnum);
// The caught-exception report of the current exception. Never throws.
void printCaughtException(const char* siteUUIDString, const ZMObject& className = classNameString()) noexcept;

// Runs the block; an exception is reported with the site's identifier and goes no further. True
// when the block returned normally.
template <class Block>
bool runGuarded(const char* siteUUIDString, Block&& block, const ZMObject& className = classNameString()) noexcept {
  try {
    block();
    return true;
  } catch (...) {
    printCaughtException(siteUUIDString, className);
    return false;
  }
}

}  // namespace ZumbrilNetTransactionLog
