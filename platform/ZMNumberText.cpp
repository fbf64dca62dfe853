/*
 * Turns text into the narrowest number that holds it. The sign is peeled off, the rest is split at
 * the first point, and both parts are checked by hand before std::from_chars sees them. A text
 * without a point is tried as signed, then unsigned, then real; one with a point is read as a
 * real.
 */
#include "platform/ZMNumberText.hpp"

#include <charconv>
#include <string>

namespace ZMNumberText {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the integral part (digits, optionally grouped by "," in threes) and appends its digits.
bool readIntegralPart(std::string_view part, std::string& digits) {
  // An empty part passes here and adds nothing; parse decides whether that is allowed.
  if (part.find(',') == std::string_view::npos) {
    for (char c : part) {
      if (!isDigit(c)) return false;
    }
    digits.append(part);
    return true;
  }
  std::size_t groupLength = 0;
  bool firstGroup = true;
  for (char c : part) {
    if (c == ',') {
      // The first group has one to three digits and later ones exactly three: "1,234" passes,
      // while ",123", "1234,567" and "1,23,456" fail.
      if (groupLength == 0 || (firstGroup && groupLength > 3) || (!firstGroup && groupLength != 3)) return false;
      firstGroup = false;
      groupLength = 0;
      continue;
    }
    if (!isDigit(c)) return false;
    digits.push_back(c);
    ++groupLength;
  }
  // Reached only after a comma, so the last group must be full; "1," fails.
  return groupLength == 3;
}

}  // namespace

ZMObject parse(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::size_t point = rest.find('.');
  std::string_view integralPart = rest.substr(0, point);
  std::string_view fractionPart = point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);

  // A leading "+" is dropped because std::from_chars does not accept it.
  std::string digits = negative ? "-" : "";
  if (integralPart.empty()) digits.push_back('0');  // ".5" reads as "0.5"
  if (!readIntegralPart(integralPart, digits)) return ZMObject();
  for (char c : fractionPart) {
    if (!isDigit(c)) return ZMObject();  // a second "." lands here too
  }
  // Rejects "", "-" and ".", for which a "0" was already put in.
  if (integralPart.empty() && fractionPart.empty()) return ZMObject();

  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  if (point == std::string_view::npos) {
    std::int64_t integer = 0;
    auto result = std::from_chars(begin, end, integer);
    if (result.ec == std::errc() && result.ptr == end) return ZMObject(integer);
    // 9223372036854775808 is one too large for the signed type and lands here;
    // 18446744073709551616 does not fit either and becomes a real.
    if (!negative) {
      std::uint64_t large = 0;
      result = std::from_chars(begin, end, large);
      if (result.ec == std::errc() && result.ptr == end) return ZMObject(large);
    }
  } else {
    digits.push_back('.');
    digits.append(fractionPart);
    begin = digits.data();
    end = digits.data() + digits.size();
  }
  double real = 0.0;
  auto result = std::from_chars(begin, end, real, std::chars_format::fixed);
  if (result.ptr != end) return ZMObject();
  // Out of range: from_chars leaves the value unset; the number is too large for a double.
  if (result.ec == std::errc::result_out_of_range) return ZMObject();
  return ZMObject(real);
}

}  // namespace ZMNumberText
