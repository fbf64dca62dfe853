#include "core/ZumbrilTimeIntervalValid.hpp"

#include "core/ZumbrilServerFormattedValueObjectBlocks.hpp"

std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
    const ZMObject& defaultValueTimeIntervalNumber, std::optional<ZMSet> whitelistValueSet,
    const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
    const ZMObject& minimumTimeIntervalNumber, const ZMObject& maximumTimeIntervalNumber,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilTimeIntervalValid>(ZumbrilValidAllocator<ZumbrilTimeIntervalValid>());
  // Run on the finished object, because a virtual call made from a base constructor would not
  // reach the kind's own check of the default.
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueTimeIntervalNumber,
                            std::move(whitelistValueSet), interfaceInDictionary, minimumTimeIntervalNumber,
                            maximumTimeIntervalNumber, validDelegate);
  return valid;
}

const ZumbrilValidServerFormattedValueObjectBlock& ZumbrilTimeIntervalValid::serverFormattedValueObjectBlock_default() const {
  return kZMBTimeIntervalServerFormattedValueObjectBlock;
}

const char* ZumbrilTimeIntervalValid::validClassNameString() const { return "ZumbrilTimeIntervalValid"; }
