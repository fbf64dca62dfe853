#pragma once
// ZumbrilIntegerNumberValid: a validated number read as a signed integer. Fractions pass the check
// (there is no integral test); valueInteger cuts them toward zero.

#include <cstdint>

#include "core/ZumbrilNumberValid.hpp"

class ZumbrilIntegerNumberValid : public ZumbrilNumberValid {
 public:
  static std::shared_ptr<ZumbrilIntegerNumberValid> integerValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
      const ZMObject& defaultValueIntegerNumber, std::optional<ZMSet> whitelistValueSet,
      const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary, const ZMObject& minimumIntegerNumber,
      const ZMObject& maximumIntegerNumber, const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject valueIntegerNumber() { return valueNumber(); }
  void setValueIntegerNumber(const ZMObject& valueIntegerNumber) { setValueNumber(valueIntegerNumber); }
  ZMObject defaultValueIntegerNumber() { return defaultValueNumber(); }
  void setDefaultValueIntegerNumber(const ZMObject& defaultValueIntegerNumber) {
    setDefaultValueNumber(defaultValueIntegerNumber);
  }

  // The number's integer value, fractions cut toward zero and saturating at the 64-bit bounds; 0
  // when there is none.
  std::int64_t valueInteger() { return valueIntegerNumber().integerValue(); }
  void setValueInteger(std::int64_t valueInteger) { setValueIntegerNumber(ZMObject(valueInteger)); }

 protected:
  ZumbrilIntegerNumberValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
