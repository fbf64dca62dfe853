/*
 * Creates validated dictionaries and supplies the test that decides what counts as one. The
 * factory constructs an instance and then initialises it; validation passes the inherited kind
 * check a predicate and the problem text for other objects.
 */
#include "core/ZumbrilDictionaryValid.hpp"

namespace {

const ZMObject kNotADictionaryProblem("Object is not an NSDictionary (or cannot be resolved to an NSDictionary)");

bool isDictionary(const ZMObject& object) { return object.isDictionary(); }

}  // namespace

std::shared_ptr<ZumbrilDictionaryValid> ZumbrilDictionaryValid::dictionaryValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueDictionary,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilDictionaryValid>(ZumbrilValidAllocator<ZumbrilDictionaryValid>());
  // The two nullopt arguments leave out the whitelist and the alias table, neither of which this
  // factory takes as a parameter.
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueDictionary, std::nullopt,
                            std::nullopt, validDelegate);
  return valid;
}

ZMObject ZumbrilDictionaryValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                            const ZMObject& reportingContextNameString) {
  return kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotADictionaryProblem,
                                         nullptr, isDictionary);
}

const char* ZumbrilDictionaryValid::validClassNameString() const { return "ZumbrilDictionaryValid"; }
