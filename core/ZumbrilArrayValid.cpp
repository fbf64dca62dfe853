/*
 * Builds validated arrays and accepts only objects of the array kind. The factory allocates first
 * and initialises second, so a value is ready only once both steps are done. Appending reads the
 * current array, extends it and stores it through the ordinary setter.
 */
#include "core/ZumbrilArrayValid.hpp"

#include <mutex>

namespace {

const ZMObject kNotAnArrayProblem("Object is not an NSArray (or cannot be resolved to an NSArray)");

bool isArray(const ZMObject& object) { return object.isArray(); }

}  // namespace

std::shared_ptr<ZumbrilArrayValid> ZumbrilArrayValid::arrayValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueArray,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilArrayValid>(ZumbrilValidAllocator<ZumbrilArrayValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueArray, std::nullopt, std::nullopt,
                            validDelegate);
  return valid;
}

void ZumbrilArrayValid::appendObject(const ZMObject& object) {
  if (object.isNil()) return;
  // Held from the read to the store: otherwise two appends could start from the same array and the
  // later store would drop the other's object.
  std::lock_guard<ZMRecursiveLock> guard(lock());
  ZMArray array = valueArray().arrayValue();
  array.push_back(object);
  setValueArray(ZMObject(std::move(array)));
}

ZMObject ZumbrilArrayValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                       const ZMObject& reportingContextNameString) {
  // The null argument is the place where the date kind passes its conversion function.
  return kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotAnArrayProblem, nullptr,
                                         isArray);
}

const char* ZumbrilArrayValid::validClassNameString() const { return "ZumbrilArrayValid"; }
