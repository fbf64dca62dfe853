#pragma once
// ZMValidDelegate: what a validated value asks of its owner (the tracker, or a queue's delegate):
// permission to calculate and send, the storage key for a base name, and the registry of values.
// Values hold their delegate weakly; the operations may run under the asking value's lock (the
// permission, asked while a value is formatted or captured, runs without it) and must not block.
// A delegate whose permission answers follow only the permission inputs says so, and its values
// then keep their answers until one of those changes (see ZumbrilValid::setPermissionInputBool).

#include <memory>

#include "core/ZumbrilValidTypes.hpp"

class ZMValidDelegate {
 public:
  // Ends the permission answers its values kept: without a delegate a value is permitted.
  virtual ~ZMValidDelegate();

  // NO forbids running the value's calculation blocks and makes its wire form nil.
  virtual bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) = 0;
  // YES when the permission answer for a value depends on nothing but the value's two identifiers
  // and the records of the values marked as permission inputs: each value then keeps its answer
  // until one of those, or its delegate, changes. NO: every question reaches the delegate. Asked
  // when a value takes the delegate.
  virtual bool valid_permissionFollowsPermissionInputsBool() const { return false; }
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
