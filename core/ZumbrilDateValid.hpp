#pragma once
// ZumbrilDateValid: a validated date. A number, or a text read as a decimal number, is that many
// seconds after 1970-01-01 00:00 UTC; a non-finite number or date is not a date here. The outcome is
// clamped to the bounds; its wire form is whole seconds since 1970.

#include "core/ZumbrilValid.hpp"

class ZumbrilDateValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilDateValid> dateValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueDate,
      std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
      const ZMObject& minimumDate, const ZMObject& maximumDate, const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject minimumDate() const;
  void setMinimumDate(ZMObject minimumDate);
  ZMObject maximumDate() const;
  void setMaximumDate(ZMObject maximumDate);

  ZMObject valueDate() { return valueObject(); }
  void setValueDate(const ZMObject& valueDate) { setValueObject(valueDate); }
  ZMObject defaultValueDate() { return defaultValueObject(); }
  void setDefaultValueDate(const ZMObject& defaultValueDate) { setDefaultValueObject(defaultValueDate); }

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;
  const ZumbrilValidServerFormattedValueObjectBlock& serverFormattedValueObjectBlock_default() const override;

 protected:
  ZumbrilDateValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;

 private:
  ZMObject minimumDate_;
  ZMObject maximumDate_;
};
