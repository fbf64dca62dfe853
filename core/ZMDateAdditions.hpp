#pragma once
// Additions to the date kind of ZMObject: age, Unix time and styled text.
//
// As with a message to no object, nil or a value that is not a date gives 0 or nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ZMObject.hpp"

// The styles of styled date text; see stringWithDateStyle for what each one writes.
enum class ZMDateFormatterStyle : int { None = 0, Short = 1, Medium = 2, Long = 3, Full = 4 };

// Seconds from the date to now (the current time minus the date): positive for a past date.
double agoTimeInterval(const ZMObject& date);

// Whole seconds since 1970-01-01 00:00 UTC, the fraction cut off. Saturates: a date before 1970
// (or NaN) gives 0, one beyond the range gives the largest value.
std::uint64_t unixTime(const ZMObject& date);
// unixTime as decimal text without sign or grouping.
std::optional<std::string> unixTimeString(const ZMObject& date);

// The date in the current time zone as text of the current LC_TIME locale (strftime), date part
// and time part joined by a blank, either left out for the style None (or a value outside the
// enumeration):
//
//   style   date part              time part
//   Short   "%x"                   "%H:%M"
//   Medium  "%d %b %Y"             "%X"
//   Long    "%d %B %Y"             "%X %Z"
//   Full    "%A, %d %B %Y"         "%X %Z (UTC%z)"
//
// In the C locale and UTC, 1970-01-01 00:00 with Medium and Long is "01 Jan 1970 00:00:00 UTC".
// Nothing when the date cannot be represented in the local calendar.
std::optional<std::string> stringWithDateStyle(const ZMObject& date, ZMDateFormatterStyle dateStyle,
                                               ZMDateFormatterStyle timeStyle);
