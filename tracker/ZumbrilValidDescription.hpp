#pragma once
// A validated value described as data - its kind, name, stored key, default, whitelist, alias table
// and bounds - and the one maker that builds it with the kind's factory. The tracker's settings,
// state values and device values are tables of these.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/ZumbrilInterfaceInDictionary.hpp"
#include "platform/ZMObject.hpp"

class ZMValidDelegate;
class ZumbrilValid;

enum class ZumbrilValidKind : std::uint8_t {
  Array,
  Bool,
  Data,
  Date,
  Dictionary,
  Enum,
  Integer,
  Number,
  String,
  TimeInterval,
};

struct ZumbrilValidDescription {
  ZumbrilValidKind kind = ZumbrilValidKind::String;
  ZMObject nameString;
  // The base name an older version stored the value under; nil keeps the value in memory only.
  ZMObject legacyUserDefaultKeyNameString;
  ZMObject defaultValueObject;
  std::optional<ZMSet> whitelistValueSet;
  std::optional<ZumbrilInterfaceInDictionary> interfaceInDictionary;
  // Bounds of the number, integer, seconds and date kinds; nil for none.
  ZMObject minimumObject;
  ZMObject maximumObject;
};

// The value the description describes, made with its kind's factory and the delegate (which may be
// nullptr).
std::shared_ptr<ZumbrilValid> makeValid(const ZumbrilValidDescription& description,
                                        const std::shared_ptr<ZMValidDelegate>& validDelegate);
