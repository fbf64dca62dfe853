#pragma once
// ZumbrilDictionaryEntryFormat: one entry of a request body's format - where one key of the JSON
// body goes (a path of nested objects and a key) and where its value comes from (a fixed value, or
// the wire form of the named validated value captured for the transaction).
//
// Immutable once parsed; read from any thread.

#include <memory>

#include "core/ZumbrilValidTypes.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilDictionaryEntryFormat {
 public:
  // The entry read from its JSON object: the five value keys as they stand, the two source flags as
  // the boolean of a JSON number or boolean (YES otherwise). nullptr only for nil.
  static std::shared_ptr<ZumbrilDictionaryEntryFormat> dictionaryEntryFormatWithJSONDictionary(
      const ZMObject& jsonDictionary);

  ZumbrilDictionaryEntryFormat() = default;

  // Path of nested objects from the body's top level; nil: the top level.
  const ZMObject& subChunkNameStringArray() const { return subChunkNameStringArray_; }
  void setSubChunkNameStringArray(ZMObject value) { subChunkNameStringArray_ = std::move(value); }
  // Key written in the target object; nil: the entry writes nothing.
  const ZMObject& keyString() const { return keyString_; }
  void setKeyString(ZMObject value) { keyString_ = std::move(value); }
  // Fixed value; when set it wins over the named value.
  const ZMObject& valueObject() const { return valueObject_; }
  void setValueObject(ZMObject value) { valueObject_ = std::move(value); }
  // Name of the validated value whose captured wire form is written.
  const ZMObject& valueValidNameString() const { return valueValidNameString_; }
  void setValueValidNameString(ZMObject value) { valueValidNameString_ = std::move(value); }
  // Read from the table when present; nothing consults it.
  const ZMObject& valueValidPropertyNameString() const { return valueValidPropertyNameString_; }
  void setValueValidPropertyNameString(ZMObject value) { valueValidPropertyNameString_ = std::move(value); }
  bool valueValidSourceLocalBool() const { return valueValidSourceLocalBool_; }
  void setValueValidSourceLocalBool(bool value) { valueValidSourceLocalBool_ = value; }
  bool valueValidSourceGlobalBool() const { return valueValidSourceGlobalBool_; }
  void setValueValidSourceGlobalBool(bool value) { valueValidSourceGlobalBool_ = value; }

  // The value to capture for this entry: the request-local one of its name when the local source is
  // allowed and holds it, else the registry's when the global source is allowed; nullptr otherwise.
  std::shared_ptr<ZumbrilValid> valueValidFromLocalValidArrayDictionary(
      const ZumbrilValidArrayDictionary* localValidArrayDictionary,
      const ZumbrilValidArrayDictionary* globalValidArrayDictionary) const;

 private:
  ZMObject subChunkNameStringArray_;
  ZMObject keyString_;
  ZMObject valueObject_;
  ZMObject valueValidNameString_;
  ZMObject valueValidPropertyNameString_;
  bool valueValidSourceLocalBool_ = true;
  bool valueValidSourceGlobalBool_ = true;
};
