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
// Version 2 adds one tag, a list reference: LEB128 slot, standing for an array the store keeps one
// row per element (the slot's list); a value holding none is written as version 1. Version 3 is
// the compact form of either, for the rows of the store's file (ZMStoreEncodingCompact.hpp).
// Decoding is total: any bytes give a value, or nil and the reason; never a crash.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "platform/ZMObject.hpp"

namespace ZMStoreEncoding {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kVersionWithLists = 2;
// Deepest nesting of arrays and dictionaries written or read, so hostile rows cannot exhaust the stack.
inline constexpr int kMaximumDepth = ZMJSON::kMaximumDepth;
// Deepest nesting taken in a value from the host: the stored form of a queued request wraps the
// value in a few levels more (a batch's in a few more again), and must stay within kMaximumDepth.
inline constexpr int kMaximumHostValueDepth = 256;

// The encoded bytes; nothing (and the reason) for nil, for a value holding an opaque object
// anywhere, or for one nested deeper than kMaximumDepth.
std::optional<std::string> encode(const ZMObject& value, std::string* problem = nullptr);

// The value the bytes encode; nil (and the reason) for bytes that are not exactly one encoded value
// of version 1, plain or in its compact form (ZMStoreEncodingCompact.hpp).
ZMObject decode(std::string_view bytes, std::string* problem = nullptr);

// The value decode gives, but a large container held in its bytes until it is first read: the
// bytes are checked whole now (what decode refuses, this refuses), and nothing of the value is
// made until then. For the many large values that are read at once and used later, or never.
ZMObject decodeDeferred(std::string_view bytes, std::string* problem = nullptr);
// The same, keeping the bytes themselves rather than a copy where it keeps them (they are left
// unspecified).
ZMObject decodeDeferred(std::string&& bytes, std::string* problem = nullptr);

// The length of the one value at the front of the bytes, in the plain encoding of version 1 without
// its version byte (a value that decode would take), found by walking it, nothing made; nothing
// when the bytes do not start with such a value. spelledAsEncodeSpellsBool, when given, is set to
// whether no number in it is spelt longer than encode spells it (bytes of an older row may be).
std::optional<std::size_t> encodedValueLength(std::string_view bytes, bool* spelledAsEncodeSpellsBool = nullptr);

// Whether encode would take the value, without encoding it: nothing opaque, nothing nested deeper
// than kMaximumDepth. A deferred value is not made: its source answers. depth, when given, is set
// to the value's nesting (0 for no container).
bool check(const ZMObject& value, std::string* problem = nullptr, int* depth = nullptr);

// The bytes encode would give, counted without encoding; a deferred value counts as the list
// reference that takes its place in a row (its elements have rows of their own).
std::size_t encodedSize(const ZMObject& value);

// The encoding with each deferred array whose source `isList` accepts written as a list reference:
// the sources go to `lists`, in slot order (one slot for each distinct source).
std::optional<std::string> encodeWithLists(const ZMObject& value,
                                           const std::function<bool(const ZMDeferredValue&)>& isList,
                                           std::vector<std::shared_ptr<const ZMDeferredValue>>& lists,
                                           std::string* problem = nullptr);
// The value of version 1 or 2 bytes (plain or compact), each list reference replaced by the slot's
// array (nil when the slot has none: the value is then nil too).
ZMObject decodeWithLists(std::string_view bytes, const std::function<ZMObject(std::size_t slot)>& list,
                         std::string* problem = nullptr);
// Whether the bytes are of version 2 (plain or compact): a value that may refer to lists.
bool refersToLists(std::string_view bytes);

}  // namespace ZMStoreEncoding
