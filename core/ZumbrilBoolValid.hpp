#pragma once
// ZumbrilBoolValid: a validated NO or YES. Inputs pass through the boolean alias table ("false",
// "no", "0", 0 give NO; "true", "yes", "1", 1 give YES; texts in any letter case, numbers by value)
// and must then be in {NO, YES}.

#include "core/ZumbrilEnumNumberValid.hpp"

class ZumbrilBoolValid : public ZumbrilEnumNumberValid {
 public:
  static std::shared_ptr<ZumbrilBoolValid> boolValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
      const ZMObject& defaultValueBoolNumber, const std::shared_ptr<ZMValidDelegate>& validDelegate);

  // The class-wide whitelist {NO, YES} and alias table, made once.
  static const ZMSet& boolWhitelistValueSet();
  static const ZumbrilInterfaceInDictionary& boolInterfaceInDictionary();

  ZMObject valueBoolNumber() { return valueEnumNumber(); }
  void setValueBoolNumber(const ZMObject& valueBoolNumber) { setValueEnumNumber(valueBoolNumber); }
  ZMObject defaultValueBoolNumber() { return defaultValueEnumNumber(); }
  void setDefaultValueBoolNumber(const ZMObject& defaultValueBoolNumber) {
    setDefaultValueEnumNumber(defaultValueBoolNumber);
  }

  // YES when valueInteger is not 0.
  bool valueBool() { return valueInteger() != 0; }
  void setValueBool(bool valueBool) { setValueBoolNumber(ZMObject(valueBool)); }

 protected:
  ZumbrilBoolValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
