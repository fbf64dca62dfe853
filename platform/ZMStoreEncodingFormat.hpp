#pragma once
// The parts of the store's encoding (ZMStoreEncoding) that its plain and compact forms share: the
// tag bytes, and LEB128 numbers.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZMStoreEncoding {

// Tag values are part of the stored format: never renumber them.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInteger = 3,
  kUnsigned = 4,
  kReal = 5,
  kDate = 6,
  kString = 7,
  kData = 8,
  kArray = 9,
  kDictionary = 10,
  kListReference = 11,  // version 2 only
  kRepeatedReal = 12,   // compact form only
  kRepeatedDate = 13,   // compact form only
};

inline std::size_t varintSize(std::uint64_t v) { return v < 0x80 ? 1 : 1 + static_cast<std::size_t>(std::bit_width(v) - 1) / 7; }

inline void appendVarint(std::string& out, std::uint64_t v) {
  // Gathered first and appended at once: one append instead of one per byte.
  char bytes[10];
  std::size_t count = 0;
  while (v >= 0x80) {
    bytes[count++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  bytes[count++] = static_cast<char>(v);
  out.append(bytes, count);
}

// A tag and a real's or date's eight bytes, lowest first, in one append.
inline void appendTaggedNumber(std::string& out, std::uint8_t tag, std::uint64_t bits) {
  char bytes[9];
  bytes[0] = static_cast<char>(tag);
  for (int index = 0; index < 8; ++index) bytes[1 + index] = static_cast<char>((bits >> (8 * index)) & 0xFF);
  out.append(bytes, sizeof bytes);
}

// Reads a LEB128 number off the front of rest; false, and the reason, when it is cut off or does
// not fit 64 bits.
inline bool readVarint(std::string_view& rest, std::uint64_t& out, const char*& reason) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest.empty()) {
      reason = "it ends early";
      return false;
    }
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    // The tenth byte may carry only the top bit of 64.
    if (shift == 63 && b > 1) break;
    out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  reason = "a number overflows 64 bits";
  return false;
}

// Whether the keys from `from` on (those of one dictionary, gathered while it was walked) are
// distinct; they are dropped. A few are compared pairwise, by size first; many are sorted.
inline bool takeDistinctKeys(std::vector<std::string_view>& keys, std::size_t from) {
  const auto mine = keys.begin() + static_cast<std::ptrdiff_t>(from);
  bool distinctBool = true;
  if (keys.size() - from <= 8) {
    for (auto a = mine; distinctBool && a != keys.end(); ++a) {
      for (auto b = a + 1; b != keys.end(); ++b) {
        if (a->size() == b->size() && *a == *b) {
          distinctBool = false;
          break;
        }
      }
    }
  } else {
    std::sort(mine, keys.end());
    distinctBool = std::adjacent_find(mine, keys.end()) == keys.end();
  }
  keys.erase(mine, keys.end());
  return distinctBool;
}

}  // namespace ZMStoreEncoding
