#pragma once
// ZMValidDelegate: what a validated value asks of its owner (the tracker, or a queue's delegate):
// permission to calculate and send, the storage key for a base name, and the registry of values.
// Values hold their delegate weakly; the operations may run under the asking value's lock (the
// permission, asked while a value is formatted or captured, runs without it) and must not block.

#include <memory>

#include "core/ZumbrilValidTypes.hpp"

class ZMValidDelegate {
 public:
  virtual ~ZMValidDelegate() = default;

  // NO forbids running the value's calculation blocks and makes its wire form nil.
  virtual bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) = 0;
  // The storage key for a base name (a value's name, its legacy key, or its name and ".wvvd"); the
  // same base always gives the same key. nil: nothing is stored or read under that base.
  virtual ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) = 0;
  // The live values by name, against which stored records are bound again; nullptr for none.
  virtual ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>& valid) = 0;

 protected:
  ZMValidDelegate() = default;
  ZMValidDelegate(const ZMValidDelegate&) = default;
  ZMValidDelegate& operator=(const ZMValidDelegate&) = default;
};
