#include "core/ZumbrilDictionaryValid.hpp"

namespace {

const ZMObject kNotADictionaryProblem("Object is not an NSDictionary (or cannot be resolved to an NSDictionary)");

bool isDictionary(const ZMObject& object) { return object.isDictionary(); }

std::optional<ZMObject> dictionaryCandidate(const ZMObject& resolved) {
  return resolved.isDictionary() ? std::optional<ZMObject>(resolved) : std::nullopt;
}

}  // namespace

std::shared_ptr<ZumbrilDictionaryValid> ZumbrilDictionaryValid::dictionaryValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueDictionary,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  std::shared_ptr<ZumbrilDictionaryValid> valid(new ZumbrilDictionaryValid());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueDictionary, std::nullopt,
                            std::nullopt, validDelegate);
  return valid;
}

ZMObject ZumbrilDictionaryValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                            const ZMObject& reportingContextNameString) {
  return kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotADictionaryProblem,
                                         dictionaryCandidate, isDictionary);
}

const char* ZumbrilDictionaryValid::validClassNameString() const { return "ZumbrilDictionaryValid"; }
