/*
 * Looks fields up by name without regard to ASCII case, and tests names and values byte by byte.
 */
#include "platform/ZMHTTPHeaders.hpp"

#include <algorithm>
#include <cstring>

#include "platform/ZMText.hpp"

namespace ZMHTTPHeader {

std::optional<std::string> value(const ZMHTTPHeaders& headers, std::string_view name) {
  for (const auto& [fieldName, fieldValue] : headers) {
    if (namesEqual(fieldName, name)) return fieldValue;
  }
  return std::nullopt;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // strchr also finds a string's terminator, so NUL must be ruled out first.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

bool isValidValue(std::string_view text) {
  return text.size() <= kMaximumValueBytes && std::none_of(text.begin(), text.end(), [](char c) {
           // Unsigned, so that bytes from 0x80, as in UTF-8 text, pass instead of comparing as
           // negative and below 0x20.
           const auto byte = static_cast<unsigned char>(c);
           return (byte < 0x20 && c != '\t') || byte == 0x7F;
         });
}

bool namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ZMText::asciiLowercase(a) == ZMText::asciiLowercase(b);
}

}  // namespace ZMHTTPHeader
