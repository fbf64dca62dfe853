#pragma once
// ZumbrilDataValid: validated bytes; nothing is converted. Its wire form is Base64 text.

#include "core/ZumbrilValid.hpp"

class ZumbrilDataValid : public ZumbrilValid {
 public:
  static std::shared_ptr<ZumbrilDataValid> dataValidWithNameString(
      const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueData,
      const std::shared_ptr<ZMValidDelegate>& validDelegate);

  ZMObject valueData() { return valueObject(); }
  // The kind is not checked here; the object goes on to setValueObject as given.
  void setValueData(const ZMObject& valueData) { setValueObject(valueData); }
  ZMObject defaultValueData() { return defaultValueObject(); }
  void setDefaultValueData(const ZMObject& defaultValueData) { setDefaultValueObject(defaultValueData); }

  ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString) override;
  const ZumbrilValidServerFormattedValueObjectBlock& serverFormattedValueObjectBlock_default() const override;

 protected:
  // Protected, so that outside code goes through the factory, which also runs the initialisation.
  ZumbrilDataValid() = default;
  template <class>
  friend struct ZumbrilValidAllocator;
  const char* validClassNameString() const override;
};
