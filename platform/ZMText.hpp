#pragma once
// Small text helpers shared by the platform layer. All of them are locale-independent.

#include <string>
#include <string_view>

namespace ZMText {

// The shortest text that reads back as the same double ("0.1", "5", "1e+20", "nan", "inf").
std::string shortestDouble(double value);

// The value with exactly `precision` decimals, like printf's "%.*f" in the C locale.
std::string fixedDouble(double value, int precision);

// "2026-12-27 15:07:12 +0000": a date (seconds since 1970) in UTC, whole seconds.
std::string utcDateDescription(double secondsSince1970);

// ASCII case mapping; other bytes (UTF-8 sequences included) are left as they are.
std::string asciiUppercase(std::string_view text);
std::string asciiLowercase(std::string_view text);

// True when text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

}  // namespace ZMText
