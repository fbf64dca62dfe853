/*
 * Creates validated integers with optional whitelist, alias table and bounds, and names the class;
 * reading and checking the number are inherited.
 */
#include "core/ZumbrilIntegerNumberValid.hpp"

std::shared_ptr<ZumbrilIntegerNumberValid> ZumbrilIntegerNumberValid::integerValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
    const ZMObject& defaultValueIntegerNumber, std::optional<ZMSet> whitelistValueSet,
    const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary, const ZMObject& minimumIntegerNumber,
    const ZMObject& maximumIntegerNumber, const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilIntegerNumberValid>(ZumbrilValidAllocator<ZumbrilIntegerNumberValid>());
  // No initialiser is declared in this class, so the call reaches an inherited one. The minimum
  // comes before the maximum, and both are plain ZMObjects, so swapping them would still compile.
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueIntegerNumber,
                            std::move(whitelistValueSet), interfaceInDictionary, minimumIntegerNumber,
                            maximumIntegerNumber, validDelegate);
  return valid;
}

const char* ZumbrilIntegerNumberValid::validClassNameString() const { return "ZumbrilIntegerNumberValid"; }
