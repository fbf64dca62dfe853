/*
 * Builds validated integers that carry no bounds. The factory constructs the object and calls this
 * class's own initialiser, which passes everything on to the integer initialiser with nil for both
 * bounds.
 */
#include "core/ZumbrilEnumNumberValid.hpp"

std::shared_ptr<ZumbrilEnumNumberValid> ZumbrilEnumNumberValid::enumValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueEnumNumber,
    std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilEnumNumberValid>(ZumbrilValidAllocator<ZumbrilEnumNumberValid>());
  // The whitelist is moved at both hand-overs, so the set is not copied on the way down; the
  // parameter must not be read after this call.
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueEnumNumber,
                            std::move(whitelistValueSet), interfaceInDictionary, validDelegate);
  return valid;
}

void ZumbrilEnumNumberValid::initWithNameString(const ZMObject& nameString,
                                                const ZMObject& legacyUserDefaultKeyNameString,
                                                const ZMObject& defaultValueEnumNumber,
                                                std::optional<ZMSet> whitelistValueSet,
                                                const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                                                const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  // The qualified name is needed: the six-parameter initialiser declared in this class hides the
  // inherited one. The two nil objects stand in the places of the minimum and maximum.
  ZumbrilIntegerNumberValid::initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueEnumNumber,
                                                std::move(whitelistValueSet), interfaceInDictionary, ZMObject(),
                                                ZMObject(), validDelegate);
}

const char* ZumbrilEnumNumberValid::validClassNameString() const { return "ZumbrilEnumNumberValid"; }
