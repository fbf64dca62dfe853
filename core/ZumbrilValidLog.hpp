#pragma once
// The log entries a validated value writes besides its warning entry: trace lines and caught
// exceptions, under the class name "Valid".

#include <exception>
#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZumbrilValidLog {

const ZMObject& classNameString();
// Level 6 with a fixed message and an optional dictionary.
void printTrace(std::string_view message, const ZMObject& dictionary);
// Whether a trace line would be seen (written or announced): a caller skips making its dictionary
// when not.
bool isTraceSeen();
// The caught-exception report of a log site (its own fixed identifier). Never throws.
void printCaughtException(const char* siteUUIDString, std::exception_ptr exception) noexcept;

}  // namespace ZumbrilValidLog
