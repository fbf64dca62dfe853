#pragma once
// The store's encoding of a value: a versioned, lossless binary form of every storable ZMObject.
//
// Layout: one version byte, then the value. A value is a tag byte and its content:
//   null, false, true   nothing more
//   integer             zig-zag LEB128
//   unsigned            LEB128
//   real, date          the 8 bytes of the IEEE 754 double, little-endian (NaN payloads and -0 kept)
//   string, data        LEB128 length, then the bytes
//   array               LEB128 count, then the elements
//   dictionary          LEB128 count, then per entry, in order: LEB128 key length, key, value
// Decoding is total: any bytes give a value, or nil and the reason; never a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ZMJSON.hpp"
#include "platform/ZMObject.hpp"

namespace ZMStoreEncoding {

inline constexpr std::uint8_t kVersion = 1;
// Deepest nesting of arrays and dictionaries written or read, so hostile rows cannot exhaust the stack.
inline constexpr int kMaximumDepth = ZMJSON::kMaximumDepth;

// The encoded bytes; nothing (and the reason) for nil, for a value holding an opaque object
// anywhere, or for one nested deeper than kMaximumDepth.
std::optional<std::string> encode(const ZMObject& value, std::string* problem = nullptr);

// The value the bytes encode; nil (and the reason) for bytes that are not exactly one encoded value
// of a known version.
ZMObject decode(std::string_view bytes, std::string* problem = nullptr);

}  // namespace ZMStoreEncoding
