/*
 * Formats doubles and timestamps as text, maps ASCII case and checks UTF-8. Number formatting goes
 * through std::to_chars, which ignores the locale, after non-finite values have been spelled out
 * by hand. shortestDouble is also the fallback of the other two formatters for values they cannot
 * show in their own form. The case and UTF-8 functions work byte by byte over the given length, so
 * an embedded zero byte is ordinary input.
 */
#include "platform/ZMText.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>

namespace ZMText {

std::string shortestDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string fixedDouble(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // A negative precision means six decimals, so 1.5 with -1 gives "1.500000".
  if (precision < 0) precision = 6;
  // Fixed notation of a large double needs up to 309 integral digits plus the decimals.
  std::string buffer(static_cast<std::size_t>(precision) + 330, '\0');
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, precision);
  if (result.ec != std::errc()) return shortestDouble(value);
  buffer.resize(static_cast<std::size_t>(result.ptr - buffer.data()));
  return buffer;
}

std::string utcDateDescription(double secondsSince1970) {
  // Far beyond any year the C library represents, and beyond a time_t: the number itself.
  constexpr double kLimit = 1e15;
  // The negated range test also catches NaN, which fails both comparisons; converting it to an
  // integer below would be undefined.
  if (!(secondsSince1970 > -kLimit && secondsSince1970 < kLimit)) return shortestDouble(secondsSince1970);
  // Floor rather than truncation keeps times before 1970 in their own second: -0.5 becomes -1,
  // shown as 1969-12-31 23:59:59.
  std::time_t seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return shortestDouble(secondsSince1970);
  char buffer[64];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return std::string(buffer, length);
}

std::string asciiUppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test below
    // without this cast.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t codePoint;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80; ED A0 80 gives the surrogate 0xD800; F4
    // 90 80 80 gives 0x110000.
    if (codePoint < minimum[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace ZMText
