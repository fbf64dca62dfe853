/*
 * Turns an arbitrary object into a text. The factory constructs and then initialises the object,
 * and validation hands this file's conversion and test functions to the base class's shared
 * routine, whose result is returned unchanged.
 */
#include "core/ZumbrilStringValid.hpp"

namespace {

const ZMObject kNotAStringProblem("Object is not an NSString (or cannot be resolved to an NSString)");

bool isString(const ZMObject& object) { return object.isString(); }

// A text passes through untouched, even when empty, and the number 42 becomes "42". Other kinds
// give nullopt, which tells the shared routine that no conversion exists.
std::optional<ZMObject> stringCandidate(const ZMObject& resolved) {
  if (resolved.isString()) return resolved;
  if (resolved.isNumber()) return ZMObject(resolved.description());
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ZumbrilStringValid> ZumbrilStringValid::stringValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueString,
    std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  // Construction goes through the befriended allocator because the constructor is protected; the
  // object is not ready for use until the initialiser below has run.
  auto valid = std::allocate_shared<ZumbrilStringValid>(ZumbrilValidAllocator<ZumbrilStringValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueString,
                            std::move(whitelistValueSet), interfaceInDictionary, validDelegate);
  return valid;
}

ZMObject ZumbrilStringValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                        const ZMObject& reportingContextNameString) {
  return kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotAStringProblem, stringCandidate,
                                         isString);
}

const char* ZumbrilStringValid::validClassNameString() const { return "ZumbrilStringValid"; }
