#include "core/ZumbrilBoolValid.hpp"

std::shared_ptr<ZumbrilBoolValid> ZumbrilBoolValid::boolValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueBoolNumber,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilBoolValid>(ZumbrilValidAllocator<ZumbrilBoolValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueBoolNumber,
                            boolWhitelistValueSet(), boolInterfaceInDictionary(), validDelegate);
  return valid;
}

const ZMSet& ZumbrilBoolValid::boolWhitelistValueSet() {
  static const ZMSet whitelist{ZMObject(false), ZMObject(true)};
  return whitelist;
}

const ZumbrilInterfaceInDictionary& ZumbrilBoolValid::boolInterfaceInDictionary() {
  static const ZumbrilInterfaceInDictionary aliases{
      {"false", false}, {"no", false}, {"0", false}, {0, false},
      {"true", true},   {"yes", true}, {"1", true},  {1, true},
  };
  return aliases;
}

const char* ZumbrilBoolValid::validClassNameString() const { return "ZumbrilBoolValid"; }
