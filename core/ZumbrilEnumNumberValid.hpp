/*
 * Declares an unbounded variant of the validated integer, with accessors under its own names and
 * an initialiser that leaves out the two bound parameters. Validation itself is inherited.
 */
#pragma once
// ZumbrilEnumNumberValid: a validated integer without bounds, as a rule limited by a whitelist and
// named through an alias table.

#include "core/ZumbrilIntegerNumberValid.hpp"

class ZumbrilEnumNumberValid : public ZumbrilIntegerNumberValid {
 public:
  static std::shared_ptr<ZumbrilEnumNumberValid> enumValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
      const ZMObject& defaultValueEnumNumber, std::optional<ZMSet> whitelistValueSet,
      const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  // Forwards through valueIntegerNumber and valueNumber, so the number comes back as held,
  // fraction included; the inherited valueInteger is what cuts 2.7 to 2.
  ZMObject valueEnumNumber() { return valueIntegerNumber(); }
  void setValueEnumNumber(const ZMObject& valueEnumNumber) { setValueIntegerNumber(valueEnumNumber); }
  ZMObject defaultValueEnumNumber() { return defaultValueIntegerNumber(); }
  void setDefaultValueEnumNumber(const ZMObject& defaultValueEnumNumber) {
    setDefaultValueIntegerNumber(defaultValueEnumNumber);
  }

 protected:
  // allocate_shared constructs the object through ZumbrilValidAllocator, which needs the
  // friendship below to reach this protected constructor.
  ZumbrilEnumNumberValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  // The integer initialiser without bounds.
  void initWithNameString(const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
                          const ZMObject& defaultValueEnumNumber, std::optional<ZMSet> whitelistValueSet,
                          const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                          const std::shared_ptr<ZMValidDelegate>& validDelegate);
  const char* validClassNameString() const override;
};
