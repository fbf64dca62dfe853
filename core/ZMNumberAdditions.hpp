#pragma once
// Additions to the number kinds of ZMObject: rounding half up to decimal places, as every duration
// that goes on the wire is rounded.

#include <cstdint>

#include "platform/ZMObject.hpp"

// floor(x * p + 0.5) / p with p = 10 to the power places (a double, so negative places round to
// tens, hundreds, ...). Halves go toward positive infinity, negative numbers included; the result
// carries the formula's binary rounding (0.00015 to 4 places gives 0.0001).
double numberRoundedToDecimalPlacesQuantity(double number, std::int64_t decimalPlacesQuantity);
// The same as a new real number; nil for nil or anything that is not a number.
ZMObject numberRoundedToDecimalPlacesQuantity(const ZMObject& number, std::int64_t decimalPlacesQuantity);

// Rounded to 4 decimal places.
double roundedForServerTimeIntervalNumber(double number);
ZMObject roundedForServerTimeIntervalNumber(const ZMObject& number);
