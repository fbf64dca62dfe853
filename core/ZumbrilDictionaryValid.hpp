/*
 * Declares a dictionary-valued form of the validated value: its typed accessors forward to the
 * inherited value and default value, and it overrides the validation step and the class name.
 */
#pragma once
// ZumbrilDictionaryValid: a validated dictionary; nothing is converted.

#include "core/ZumbrilValid.hpp"

class ZumbrilDictionaryValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilDictionaryValid> dictionaryValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
      const ZMObject& defaultValueDictionary, const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject valueDictionary() { return valueObject(); }
  void setValueDictionary(const ZMObject& valueDictionary) { setValueObject(valueDictionary); }
  ZMObject defaultValueDictionary() { return defaultValueObject(); }
  void setDefaultValueDictionary(const ZMObject& defaultValueDictionary) {
    setDefaultValueObject(defaultValueDictionary);
  }

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;

 protected:
  // Construction alone does not run initWithNameString; the factory does both, so outside code
  // cannot get a half-made object from here.
  ZumbrilDictionaryValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
