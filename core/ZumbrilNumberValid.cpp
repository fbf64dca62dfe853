/*
 * Turns an arbitrary object into a finite number within optional bounds. The factory makes the
 * object and then initialises it, handing name, default and whitelist to the base class before
 * storing the bounds. Validation runs in two stages under one lock: the shared kind check, fed
 * with this file's conversion and test functions, yields a number or nil, and a number then passes
 * through the bounds step with the message texts defined here.
 */
#include "core/ZumbrilNumberValid.hpp"

#include <cmath>
#include <mutex>

#include "core/ZumbrilValidBounds.hpp"
#include "platform/ZMNumberText.hpp"

namespace {

const ZMObject kNotANumberProblem("Object is not an NSNumber (or cannot be resolved to an NSNumber)");

const ZumbrilValidBoundTexts kNumberBoundTexts{
    "number",
    "Number %f is below the minimumNumber of %f",
    "Will use minimumNumber %f",
    "Number %f is above the maximumNumber of %f",
    "Will use maximumNumber %f",
};

// The kind is tested first, so doubleValue is asked of numbers alone. NaN and both infinities
// fail.
bool isFiniteNumber(const ZMObject& object) { return object.isNumber() && std::isfinite(object.doubleValue()); }

// Has three results: the number itself or the one read from a text, an engaged nil for an
// unreadable text, and nullopt for other kinds. The text "12.5" gives 12.5 and "abc" gives nil,
// while a NaN number object falls through both tests to nullopt.
std::optional<ZMObject> numberCandidate(const ZMObject& resolved) {
  if (isFiniteNumber(resolved)) return resolved;
  // A text that does not read as a number gives no candidate, silently.
  if (resolved.isString()) {
    ZMObject parsed = ZMNumberText::parse(resolved.stringValue());
    return isFiniteNumber(parsed) ? parsed : ZMObject();
  }
  return std::nullopt;
}

double numberReading(const ZMObject& number) { return number.doubleValue(); }

}  // namespace

std::shared_ptr<ZumbrilNumberValid> ZumbrilNumberValid::numberValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueNumber,
    std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
    const ZMObject& minimumNumber, const ZMObject& maximumNumber,
    const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  // The constructor is protected, so the allocator, a friend of the class, does the construction.
  // Initialising is a separate step because virtual calls reach this class's overrides once
  // construction is over.
  auto valid = std::allocate_shared<ZumbrilNumberValid>(ZumbrilValidAllocator<ZumbrilNumberValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueNumber,
                            std::move(whitelistValueSet), interfaceInDictionary, minimumNumber, maximumNumber,
                            validDelegate);
  return valid;
}

void ZumbrilNumberValid::initWithNameString(const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
                                            const ZMObject& defaultValueNumber, std::optional<ZMSet> whitelistValueSet,
                                            const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                                            const ZMObject& minimumNumber, const ZMObject& maximumNumber,
                                            const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  ZumbrilValid::initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueNumber,
                                   std::move(whitelistValueSet), interfaceInDictionary, validDelegate);
  // Until these two calls both bounds are nil, so a default of 5 with a minimum of 10 is not
  // raised to 10 while the base initialiser runs.
  setMinimumNumber(minimumNumber);
  setMaximumNumber(maximumNumber);
}

ZMObject ZumbrilNumberValid::minimumNumber() const { return lockedField(minimumNumber_); }

void ZumbrilNumberValid::setMinimumNumber(ZMObject minimumNumber) { setLockedField(minimumNumber_, std::move(minimumNumber)); }

ZMObject ZumbrilNumberValid::maximumNumber() const { return lockedField(maximumNumber_); }

void ZumbrilNumberValid::setMaximumNumber(ZMObject maximumNumber) { setLockedField(maximumNumber_, std::move(maximumNumber)); }

ZMObject ZumbrilNumberValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                        const ZMObject& reportingContextNameString) {
  // Held across both stages, so a setter on another thread cannot change a bound between them. It
  // also allows the direct reads of the two fields below.
  std::lock_guard<ZMRecursiveLock> guard(lock());
  ZMObject outcome = kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotANumberProblem,
                                                     numberCandidate, isFiniteNumber);
  // Nil means there is no number to compare, so the bounds step is skipped.
  if (outcome.isNil()) return outcome;
  return ZumbrilValidBoundedObject(*this, outcome, minimumNumber_, maximumNumber_, kNumberBoundTexts,
                                   reportingContextNameString, numberReading, numberReading);
}

const char* ZumbrilNumberValid::validClassNameString() const { return "ZumbrilNumberValid"; }
