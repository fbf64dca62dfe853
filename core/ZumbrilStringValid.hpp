/*
 * Declares the text flavour of a validated value: the base class keeps the value and the default,
 * while this class supplies the conversion to text and text-named accessors.
 */
#pragma once
// ZumbrilStringValid: a validated text. A number becomes its decimal text.

#include "core/ZumbrilValid.hpp"

class ZumbrilStringValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilStringValid> stringValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueString,
      std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject valueString() { return valueObject(); }
  // Passes the object on without a check or conversion of its own, so a number may be given here
  // too.
  void setValueString(const ZMObject& valueString) { setValueObject(valueString); }
  ZMObject defaultValueString() { return defaultValueObject(); }
  void setDefaultValueString(const ZMObject& defaultValueString) { setDefaultValueObject(defaultValueString); }

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;

 protected:
  ZumbrilStringValid() = default;
  // Lets the allocator reach the protected constructor when the factory makes an instance.
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
