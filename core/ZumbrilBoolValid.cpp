/*
 * Builds validated booleans on top of the enumerated number kind. The values share one whitelist
 * and one alias table, made on first use, instead of carrying copies. The factory initialises the
 * value without tables and then attaches the shared ones.
 */
#include "core/ZumbrilBoolValid.hpp"

std::shared_ptr<ZumbrilBoolValid> ZumbrilBoolValid::boolValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueBoolNumber,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  // The class-wide tables, held without a count: they live as long as the process.
  static const std::shared_ptr<const ZMSet> whitelist(std::shared_ptr<const void>(), &boolWhitelistValueSet());
  // This copy must be static as well, because the pointer below refers to it without owning it.
  static const ZumbrilInterfaceInDictionary lowercaseKeyedAliases = boolInterfaceInDictionary().lowercaseKeyedCopy();
  static const std::shared_ptr<const ZumbrilInterfaceInDictionary> aliases(std::shared_ptr<const void>(),
                                                                           &lowercaseKeyedAliases);
  auto valid = std::allocate_shared<ZumbrilBoolValid>(ZumbrilValidAllocator<ZumbrilBoolValid>());
  // The two nullopt arguments stand for the whitelist and the aliases, which follow in
  // initWithSharedTables.
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueBoolNumber, std::nullopt,
                            std::nullopt, validDelegate);
  valid->initWithSharedTables(whitelist, aliases);
  return valid;
}

const ZMSet& ZumbrilBoolValid::boolWhitelistValueSet() {
  static const ZMSet whitelist{ZMObject(false), ZMObject(true)};
  return whitelist;
}

const ZumbrilInterfaceInDictionary& ZumbrilBoolValid::boolInterfaceInDictionary() {
  // The texts "0" and "1" and the numbers 0 and 1 are separate keys, so each form needs its own
  // entry.
  static const ZumbrilInterfaceInDictionary aliases{
      {"false", false}, {"no", false}, {"0", false}, {0, false},
      {"true", true},   {"yes", true}, {"1", true},  {1, true},
  };
  return aliases;
}

const char* ZumbrilBoolValid::validClassNameString() const { return "ZumbrilBoolValid"; }
