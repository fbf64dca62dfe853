#pragma once
// ZumbrilNumberValid: a validated number. A text is read as a decimal number (the same in every
// locale); a non-finite number is not a number here. The outcome is clamped to the bounds, which
// are set after the initialiser ran and so do not apply to the default's check at construction.

#include "core/ZumbrilValid.hpp"

class ZumbrilNumberValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilNumberValid> numberValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueNumber,
      std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
      const ZMObject& minimumNumber, const ZMObject& maximumNumber,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject minimumNumber() const;
  void setMinimumNumber(ZMObject minimumNumber);
  ZMObject maximumNumber() const;
  void setMaximumNumber(ZMObject maximumNumber);

  ZMObject valueNumber() { return valueObject(); }
  void setValueNumber(const ZMObject& valueNumber) { setValueObject(valueNumber); }
  ZMObject defaultValueNumber() { return defaultValueObject(); }
  void setDefaultValueNumber(const ZMObject& defaultValueNumber) { setDefaultValueObject(defaultValueNumber); }

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;

 protected:
  ZumbrilNumberValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  void initWithNameString(const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
                          const ZMObject& defaultValueNumber, std::optional<ZMSet> whitelistValueSet,
                          const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                          const ZMObject& minimumNumber, const ZMObject& maximumNumber,
                          const std::shared_ptr<ZMValidDelegate>& validDelegate);
  const char* validClassNameString() const override;

 private:
  ZMObject minimumNumber_;
  ZMObject maximumNumber_;
};
