#pragma once
// ZumbrilArrayValid: a validated array; nothing is converted. appendObject adds to it atomically.

#include "core/ZumbrilValid.hpp"

class ZumbrilArrayValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilArrayValid> arrayValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueArray,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject valueArray() { return valueObject(); }
  void setValueArray(const ZMObject& valueArray) { setValueObject(valueArray); }
  ZMObject defaultValueArray() { return defaultValueObject(); }
  void setDefaultValueArray(const ZMObject& defaultValueArray) { setDefaultValueObject(defaultValueArray); }

  // The current array (empty when there is none) with the object appended becomes the new value;
  // nil is ignored. Under the value's lock throughout, so concurrent appends all take effect.
  void appendObject(const ZMObject& object);

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;

 protected:
  ZumbrilArrayValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
