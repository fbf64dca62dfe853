#pragma once
// ZumbrilTimeIntervalValid: a validated number of seconds; its wire form is rounded to 4 decimal
// places.

#include "core/ZumbrilNumberValid.hpp"

class ZumbrilTimeIntervalValid : public ZumbrilNumberValid {
 public:
  static std::shared_ptr<ZumbrilTimeIntervalValid> timeIntervalValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
      const ZMObject& defaultValueTimeIntervalNumber, std::optional<ZMSet> whitelistValueSet,
      const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
      const ZMObject& minimumTimeIntervalNumber, const ZMObject& maximumTimeIntervalNumber,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  // Use this to tell a missing value from a stored 0, as valueTimeInterval() answers 0.0 for both.
  ZMObject valueTimeIntervalNumber() { return valueNumber(); }
  void setValueTimeIntervalNumber(const ZMObject& valueTimeIntervalNumber) { setValueNumber(valueTimeIntervalNumber); }
  ZMObject defaultValueTimeIntervalNumber() { return defaultValueNumber(); }
  void setDefaultValueTimeIntervalNumber(const ZMObject& defaultValueTimeIntervalNumber) {
    setDefaultValueNumber(defaultValueTimeIntervalNumber);
  }

  // The seconds as a double; 0.0 when there are none.
  double valueTimeInterval() { return valueTimeIntervalNumber().doubleValue(); }
  void setValueTimeInterval(double valueTimeInterval) { setValueTimeIntervalNumber(ZMObject(valueTimeInterval)); }

  const ZumbrilValidServerFormattedValueObjectBlock& serverFormattedValueObjectBlock_default() const override;

 protected:
  // Not public, so that outside code goes through the factory, which also runs the initialiser.
  // The allocator is a friend because it calls this constructor itself.
  ZumbrilTimeIntervalValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
