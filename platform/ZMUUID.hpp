#pragma once
// Random (version 4) UUIDs and their 36-character text form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ZMUUID {
 public:
  // A new random UUID.
  ZMUUID();
  // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; nothing for any other form.
  static std::optional<ZMUUID> fromString(std::string_view text);

  // 32 upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
  std::string UUIDString() const;
  // The same text held in place, for a caller that writes it straight on (no string made).
  std::array<char, 36> UUIDCharacters() const;
  // The same in lower case (the form of the library's log-site identifiers).
  std::string lowercaseString() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const ZMUUID& a, const ZMUUID& b) = default;

 private:
  explicit ZMUUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::string text(const char* digits) const;
  void writeText(char* out, const char* digits) const;

  std::array<std::uint8_t, 16> bytes_{};
};
