#include "core/ZumbrilDateValid.hpp"

#include <cmath>
#include <mutex>

#include "core/ZumbrilServerFormattedValueObjectBlocks.hpp"
#include "core/ZumbrilValidBounds.hpp"
#include "platform/ZMNumberText.hpp"

namespace {

const ZMObject kNotADateProblem("Object is not an NSDate (or cannot be resolved to an NSDate)");

// Filled by position: the kind's name, then problem and remedy for the minimum, then the same pair
// for the maximum.
const ZumbrilValidBoundTexts kDateBoundTexts{
    "date",
    "Date %@ is below the minimumDate of %@",
    "Will use minimumDate %@",
    "Date %@ is above the maximumDate of %@",
    "Will use maximumDate %@",
};

// NaN compares false with every number, so a date holding it could not be ordered against the
// bounds.
bool isFiniteDate(const ZMObject& object) { return object.isDate() && std::isfinite(object.dateValue()); }

bool isFiniteNumber(const ZMObject& object) { return object.isNumber() && std::isfinite(object.doubleValue()); }

// There are three outcomes: a date, a nil object for text without a finite number, and nullopt for
// everything else, infinite numbers and dates included. The number 86400 and the text "86400" both
// give 2 January 1970, 00:00 UTC.
std::optional<ZMObject> dateCandidate(const ZMObject& resolved) {
  if (isFiniteDate(resolved)) return resolved;
  if (isFiniteNumber(resolved)) return ZMObject::date(resolved.doubleValue());
  // A text that does not read as a number gives no candidate, silently.
  if (resolved.isString()) {
    ZMObject parsed = ZMNumberText::parse(resolved.stringValue());
    // A failed parse is nil, which is not a number, so this one test covers it too.
    return isFiniteNumber(parsed) ? ZMObject::date(parsed.doubleValue()) : ZMObject();
  }
  return std::nullopt;
}

// The bounds step works through these two: the first gives the seconds as a plain number, the
// second passes on the date object itself.
double dateReading(const ZMObject& date) { return date.dateValue(); }
const ZMObject& dateArgument(const ZMObject& date) { return date; }

}  // namespace

std::shared_ptr<ZumbrilDateValid> ZumbrilDateValid::dateValidWithNameString(
    const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString, const ZMObject& defaultValueDate,
    std::optional<ZMSet> whitelistValueSet, const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
    const ZMObject& minimumDate, const ZMObject& maximumDate, const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  auto valid = std::allocate_shared<ZumbrilDateValid>(ZumbrilValidAllocator<ZumbrilDateValid>());
  valid->initWithNameString(nameString, legacyUserDefaultKeyNameString, defaultValueDate, std::move(whitelistValueSet),
                            interfaceInDictionary, validDelegate);
  // Both bounds are set before the value is returned, so no caller sees it without them.
  valid->setMinimumDate(minimumDate);
  valid->setMaximumDate(maximumDate);
  return valid;
}

ZMObject ZumbrilDateValid::minimumDate() const { return lockedField(minimumDate_); }

void ZumbrilDateValid::setMinimumDate(ZMObject minimumDate) { setLockedField(minimumDate_, std::move(minimumDate)); }

ZMObject ZumbrilDateValid::maximumDate() const { return lockedField(maximumDate_); }

void ZumbrilDateValid::setMaximumDate(ZMObject maximumDate) { setLockedField(maximumDate_, std::move(maximumDate)); }

ZMObject ZumbrilDateValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                      const ZMObject& reportingContextNameString) {
  // The bounds are read below as plain fields, without lockedField, so this lock has to cover
  // them.
  std::lock_guard<ZMRecursiveLock> guard(lock());
  ZMObject outcome = kindValidatedObjectForAnyObject(anyObject, reportingContextNameString, kNotADateProblem,
                                                     dateCandidate, isFiniteDate);
  // A nil outcome holds no date to compare, so it must not reach the bounds.
  if (outcome.isNil()) return outcome;
  return ZumbrilValidBoundedObject(*this, outcome, minimumDate_, maximumDate_, kDateBoundTexts,
                                   reportingContextNameString, dateReading, dateArgument);
}

const ZumbrilValidServerFormattedValueObjectBlock& ZumbrilDateValid::serverFormattedValueObjectBlock_default() const {
  return kZMBDateServerFormattedValueObjectBlock;
}

const char* ZumbrilDateValid::validClassNameString() const { return "ZumbrilDateValid"; }
