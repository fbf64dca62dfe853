#include "core/ZMDateAdditions.hpp"

#include <cmath>
#include <ctime>
#include <vector>

#include "platform/ZMClock.hpp"

namespace {

const char* dateFormat(ZMDateFormatterStyle style) {
  switch (style) {
    case ZMDateFormatterStyle::Short: return "%x";
    case ZMDateFormatterStyle::Medium: return "%d %b %Y";
    case ZMDateFormatterStyle::Long: return "%d %B %Y";
    case ZMDateFormatterStyle::Full: return "%A, %d %B %Y";
    default: return nullptr;
  }
}

const char* timeFormat(ZMDateFormatterStyle style) {
  switch (style) {
    case ZMDateFormatterStyle::Short: return "%H:%M";
    case ZMDateFormatterStyle::Medium: return "%X";
    case ZMDateFormatterStyle::Long: return "%X %Z";
    case ZMDateFormatterStyle::Full: return "%X %Z (UTC%z)";
    default: return nullptr;
  }
}

std::string formatTime(const std::tm& parts, const std::string& format) {
  // strftime gives 0 both for a full buffer and for empty output; grow a few times, then give up.
  std::vector<char> buffer(128);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &parts);
    if (length > 0) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

}  // namespace

double agoTimeInterval(const ZMObject& date) {
  return date.isDate() ? ZMClock::now() - date.dateValue() : 0.0;
}

std::uint64_t unixTime(const ZMObject& date) {
  // The number's unsigned reading truncates toward zero and saturates at the bounds.
  return date.isDate() ? ZMObject(date.dateValue()).unsignedValue() : 0;
}

std::optional<std::string> unixTimeString(const ZMObject& date) {
  if (!date.isDate()) return std::nullopt;
  return std::to_string(unixTime(date));
}

std::optional<std::string> stringWithDateStyle(const ZMObject& date, ZMDateFormatterStyle dateStyle,
                                               ZMDateFormatterStyle timeStyle) {
  if (!date.isDate()) return std::nullopt;
  const double seconds = std::floor(date.dateValue());
  // Far beyond any calendar year the C library can represent.
  constexpr double kLimit = 1e15;
  if (!(seconds > -kLimit && seconds < kLimit)) return std::nullopt;
  const std::time_t time = static_cast<std::time_t>(seconds);
  tzset();  // follow a change of the TZ variable
  std::tm parts{};
  if (localtime_r(&time, &parts) == nullptr) return std::nullopt;

  std::string format;
  if (const char* datePart = dateFormat(dateStyle)) format = datePart;
  if (const char* timePart = timeFormat(timeStyle)) {
    if (!format.empty()) format += ' ';
    format += timePart;
  }
  if (format.empty()) return std::string();
  return formatTime(parts, format);
}
