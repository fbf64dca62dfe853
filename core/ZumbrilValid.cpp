// ZumbrilValid: properties, construction, the validation pipeline, the warning entry and the wire
// form. The lookup and set path live in ZumbrilValidLookup.cpp, the store side and the watch value
// in ZumbrilValidPersistence.cpp, the permission and its kept answers in ZumbrilValidPermission.cpp.
#include "core/ZumbrilValid.hpp"

#include <atomic>
#include <mutex>

#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilValidLog.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMText.hpp"

namespace {

using Guard = std::lock_guard<ZMRecursiveLock>;

// The first four name the operation that ran a check, so that a warning shows whether a value or a
// default was being looked at.
const ZMObject kDefaultValueObjectContext("defaultValueObject");
const ZMObject kSetDefaultValueObjectContext("setDefaultValueObject");
const ZMObject kValueObjectValidateContext("valueObject_validate");
const ZMObject kDefaultValueObjectValidateContext("defaultValueObject_validate");
const ZMObject kEnumNumberProperty("enumNumber");
const ZMObject kAnyObjectProperty("anyObject");
const ZMObject kValidateAction("validate");
const ZMObject kUseDefaultResolution("Will use defaultValueObject");

// Starts at 1: a record made for no value has 0.
std::atomic<std::uint64_t> nextIdentityNumber{1};

}  // namespace

// fetch_add returns the number before the step, so the first value gets 1 and no two threads get
// the same one. Relaxed order is enough, as only uniqueness matters and no other data is published
// through the counter.
ZumbrilValid::ZumbrilValid() : identityNumber_(nextIdentityNumber.fetch_add(1, std::memory_order_relaxed)) {}
ZumbrilValid::~ZumbrilValid() = default;

void ZumbrilValid::initWithNameString(const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
                                      const ZMObject& defaultValueObject, std::optional<ZMSet> whitelistValueSet,
                                      const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                                      const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  Guard guard(lock_);
  validDelegate_ = validDelegate;
  permissionKeepable_update(validDelegate.get());
  nameString_ = nameString;
  legacyUserDefaultKeyNameString_ = legacyUserDefaultKeyNameString;
  // Validated here, while no whitelist, alias table or bounds exist yet: only the kind is checked.
  setDefaultValueObject(defaultValueObject);
  if (whitelistValueSet) whitelistValueSet_ = std::make_shared<const ZMSet>(std::move(*whitelistValueSet));
  if (interfaceInDictionary) {
    interfaceInDictionary_ =
        std::make_shared<const ZumbrilInterfaceInDictionary>(interfaceInDictionary->lowercaseKeyedCopy());
  }
  lock_.setName(nameString_);
}

// The tables are held by reference and not copied, so nobody may change them afterwards. A null
// pointer means no whitelist or no aliases. A key with an upper-case ASCII letter would not be
// matched by any string input. The default is not checked again here.
void ZumbrilValid::initWithSharedTables(
    std::shared_ptr<const ZMSet> whitelistValueSet,
    std::shared_ptr<const ZumbrilInterfaceInDictionary> lowercaseKeyedInterfaceInDictionary) {
  Guard guard(lock_);
  whitelistValueSet_ = std::move(whitelistValueSet);
  interfaceInDictionary_ = std::move(lowercaseKeyedInterfaceInDictionary);
}

// --- Properties

// Set once, while the value is made and before anyone else can hold it: read without the lock,
// as every capture and every record does.
ZMObject ZumbrilValid::nameString() const { return nameString_; }

ZMObject ZumbrilValid::legacyUserDefaultKeyNameString() const { return lockedField(legacyUserDefaultKeyNameString_); }

// There is no separate flag: a value persists exactly when it has a legacy key.
bool ZumbrilValid::persistBool() const { return !legacyUserDefaultKeyNameString().isNil(); }

std::optional<ZMSet> ZumbrilValid::whitelistValueSet() const {
  Guard guard(lock_);
  if (!whitelistValueSet_) return std::nullopt;
  // Copies the set itself, so that what the caller does with it cannot reach a table shared with
  // other values.
  return *whitelistValueSet_;
}

void ZumbrilValid::setWhitelistValueSet(std::optional<ZMSet> whitelistValueSet) {
  std::shared_ptr<const ZMSet> shared;
  // The new set is built before the lock is taken and then replaces the pointer. The old set is
  // left unaltered, since other values may share it. Passing nothing leaves the pointer null,
  // which lifts the whitelist.
  if (whitelistValueSet) shared = std::make_shared<const ZMSet>(std::move(*whitelistValueSet));
  setLockedField(whitelistValueSet_, std::move(shared));
}

std::optional<ZumbrilInterfaceInDictionary> ZumbrilValid::interfaceInDictionary() const {
  Guard guard(lock_);
  if (!interfaceInDictionary_) return std::nullopt;
  return *interfaceInDictionary_;
}

ZMObject ZumbrilValid::blacklistDeviceIdentifierString() const { return lockedField(blacklistDeviceIdentifierString_); }

void ZumbrilValid::setBlacklistDeviceIdentifierString(ZMObject blacklistDeviceIdentifierString) {
  setLockedField(blacklistDeviceIdentifierString_, std::move(blacklistDeviceIdentifierString));
  permissionInputsDidChange();
}

ZMObject ZumbrilValid::whitelistDeviceIdentifierString() const { return lockedField(whitelistDeviceIdentifierString_); }

void ZumbrilValid::setWhitelistDeviceIdentifierString(ZMObject whitelistDeviceIdentifierString) {
  setLockedField(whitelistDeviceIdentifierString_, std::move(whitelistDeviceIdentifierString));
  permissionInputsDidChange();
}

bool ZumbrilValid::watchBool() const { return lockedField(watchBool_); }

void ZumbrilValid::setWatchBool(bool watchBool) { setLockedField(watchBool_, watchBool); }

ZumbrilValidSynchronousCalculatedRawValueObjectBlock ZumbrilValid::synchronousCalculatedRawValueObjectBlock() const {
  return lockedField(synchronousCalculatedRawValueObjectBlock_);
}

void ZumbrilValid::setSynchronousCalculatedRawValueObjectBlock(
    ZumbrilValidSynchronousCalculatedRawValueObjectBlock block) {
  setLockedField(synchronousCalculatedRawValueObjectBlock_, std::move(block));
}

ZumbrilValidAsynchronousCalculatedRawValueObjectBlock ZumbrilValid::asynchronousCalculatedRawValueObjectBlock() const {
  return lockedField(asynchronousCalculatedRawValueObjectBlock_);
}

void ZumbrilValid::setAsynchronousCalculatedRawValueObjectBlock(
    ZumbrilValidAsynchronousCalculatedRawValueObjectBlock block) {
  setLockedField(asynchronousCalculatedRawValueObjectBlock_, std::move(block));
}

ZumbrilValidServerFormattedValueObjectBlock ZumbrilValid::serverFormattedValueObjectBlock() const {
  return lockedField(serverFormattedValueObjectBlock_);
}

void ZumbrilValid::setServerFormattedValueObjectBlock(ZumbrilValidServerFormattedValueObjectBlock block) {
  Guard guard(lock_);
  ownServerFormattedValueObjectBlockBool_.store(static_cast<bool>(block), std::memory_order_release);
  serverFormattedValueObjectBlock_ = std::move(block);
}

ZMObject ZumbrilValid::maximumStalenessTimeIntervalNumber() const {
  return lockedField(maximumStalenessTimeIntervalNumber_);
}

void ZumbrilValid::setMaximumStalenessTimeIntervalNumber(ZMObject maximumStalenessTimeIntervalNumber) {
  Guard guard(lock_);
  maximumStalenessTimeIntervalNumber_ = std::move(maximumStalenessTimeIntervalNumber);
  lastingValidValue_update();
}

std::shared_ptr<ZMValidDelegate> ZumbrilValid::validDelegate() const {
  // Locked in place: a copy of the weak reference would count on the delegate's block twice more.
  Guard guard(lock_);
  // Gives nullptr both when no delegate was set and when the delegate has since been destroyed.
  return validDelegate_.lock();
}

void ZumbrilValid::setValidDelegate(const std::shared_ptr<ZMValidDelegate>& validDelegate) {
  {
    Guard guard(lock_);
    validDelegate_ = validDelegate;
    permissionKeepable_update(validDelegate.get());
  }
  permissionInputsDidChange();
}

// --- Wire form

ZMObject ZumbrilValid::serverFormattedValueObjectWithNativeValueObject(const ZMObject& nativeValueObject) {
  // Starting with no held delegate makes the overload fetch this value's own. shared_from_this()
  // requires that the value is already owned by a shared_ptr, as the factories see to.
  std::shared_ptr<ZMValidDelegate> delegate;
  return serverFormattedValueObjectWithNativeValueObject(nativeValueObject, shared_from_this(), delegate);
}

ZMObject ZumbrilValid::serverFormattedValueObjectWithNativeValueObject(const ZMObject& nativeValueObject,
                                                                    const std::shared_ptr<ZumbrilValid>& self,
                                                                    std::shared_ptr<ZMValidDelegate>& heldDelegate) {
  ZMObject formed;
  const ZMObject* answer = serverFormattedValueObjectInPlace(nativeValueObject, self, heldDelegate, formed);
  if (answer == nullptr) return ZMObject();
  if (answer == &formed) return formed;
  return *answer;
}

const ZMObject* ZumbrilValid::serverFormattedValueObjectInPlace(const ZMObject& nativeValueObject,
                                                                const std::shared_ptr<ZumbrilValid>& self,
                                                                std::shared_ptr<ZMValidDelegate>& heldDelegate,
                                                                ZMObject& formed) {
  // Asked outside this value's lock: the requests being formatted at one moment share many values,
  // and each would otherwise wait behind the others' permission answers.
  if (!permittedWithHeldDelegate(self, heldDelegate)) return nullptr;
  // Most values have no block of their own: their kind's is read in place, without the lock.
  if (ownServerFormattedValueObjectBlockBool_.load(std::memory_order_acquire)) {
    ZumbrilValidServerFormattedValueObjectBlock block;
    {
      Guard guard(lock_);
      block = serverFormattedValueObjectBlock_;
    }
    if (block) {
      formed = block(self, nativeValueObject);
      return &formed;
    }
  }
  const ZumbrilValidServerFormattedValueObjectBlock& kindBlock = serverFormattedValueObjectBlock_default();
  if (!kindBlock) return &nativeValueObject;
  formed = kindBlock(self, nativeValueObject);
  return &formed;
}

const ZumbrilValidServerFormattedValueObjectBlock& ZumbrilValid::serverFormattedValueObjectBlock_default() const {
  static const ZumbrilValidServerFormattedValueObjectBlock none;
  return none;
}

// --- Validation

ZMObject ZumbrilValid::interfaceInDictionary_resolvedValueObjectForValueObject(const ZMObject& valueObject) const {
  Guard guard(lock_);
  if (!interfaceInDictionary_ || valueObject.isNil()) return valueObject;
  // Only strings are folded, and only their ASCII letters; a number or other object is looked up
  // as it stands. With an alias from "on" to 1, the input "ON" gives 1.
  const ZMObject key =
      valueObject.isString() ? ZMObject(ZMText::asciiLowercase(valueObject.stringValue())) : valueObject;
  ZMObject mapped = interfaceInDictionary_->objectForKey(key);
  // An input without an alias comes back as it was written, not in its lower-cased form. The
  // result of a mapping is not looked up a second time.
  return mapped.isNil() ? valueObject : mapped;
}

ZMObject ZumbrilValid::validatedObjectForAnyObject(const ZMObject& anyObject,
                                                  const ZMObject& reportingContextNameString) {
  Guard guard(lock_);
  // Most values have neither an alias table nor a whitelist: an object given is its own answer,
  // as the steps below would find it, with no copy made on the way.
  if (!interfaceInDictionary_ && !whitelistValueSet_ && !anyObject.isNil()) return anyObject;
  ZMObject finalObject = interfaceInDictionary_resolvedValueObjectForValueObject(anyObject);
  if (!finalObject.isNil() && whitelistValueSet_ && !whitelistValueSet_->containsObject(finalObject)) {
    printWarningWithPropertyNameString(
        kEnumNumberProperty, kValidateAction,
        ZMObject(ZMFormat("Value %@ is not within the whitelistValueSet of %@", finalObject,
                          whitelistValueSet_->description())),
        kUseDefaultResolution, reportingContextNameString);
    finalObject = ZMObject();
  }
  return defaultResolvedObjectWithFinalObject(finalObject, anyObject, reportingContextNameString);
}

ZMObject ZumbrilValid::defaultResolvedObjectWithFinalObject(const ZMObject& finalObject,
                                                           const ZMObject& prohibitedObject,
                                                           const ZMObject& reportingContextNameString) {
  // With whitelist {1, 2} and default 2, the input 7 arrives here as nil, the default is checked
  // and 2 is the answer. With default 9 the second check fails as well, now with the default as
  // the prohibited object, and the answer is nil.
  if (!finalObject.isNil()) return finalObject;
  Guard guard(lock_);
  const ZMObject defaultObject = defaultValueObject_;
  if (defaultObject.isNil()) return ZMObject();
  // Without an input the default is handed back as held, with no alias or whitelist step. The kind
  // test at the end of kindValidatedObjectForAnyObject() still applies to it.
  if (prohibitedObject.isNil()) return defaultObject;
  // The input was the default itself and failed: a failing default is never validated twice.
  if (ZMObject::identical(defaultObject, prohibitedObject)) return ZMObject();
  // A virtual call, so the default passes through the kind's full check and not only the base
  // steps. It goes one level deep, because the default is then the prohibited object and the test
  // above ends it.
  return validatedObjectForAnyObject(defaultObject, reportingContextNameString);
}

ZMObject ZumbrilValid::kindValidatedObjectForAnyObject(const ZMObject& anyObject,
                                                      const ZMObject& reportingContextNameString,
                                                      const ZMObject& problemString, KindConversion conversion,
                                                      KindTest test) {
  Guard guard(lock_);
  const ZMObject resolved = ZumbrilValid::validatedObjectForAnyObject(anyObject, reportingContextNameString);
  // Nothing came through: the base has already tried the default (or there is none), and trying it
  // again could only repeat its warnings.
  if (resolved.isNil()) return ZMObject();
  std::optional<ZMObject> converted =
      conversion ? conversion(resolved) : test(resolved) ? std::optional<ZMObject>(resolved) : std::nullopt;
  // A candidate of the kind is its own outcome, as the default resolution would leave it.
  if (converted && !converted->isNil()) return test(*converted) ? std::move(*converted) : ZMObject();
  ZMObject candidate;
  if (converted) {
    candidate = std::move(*converted);
  } else {
    printWarningWithPropertyNameString(kAnyObjectProperty, kValidateAction, problemString, kUseDefaultResolution,
                                       reportingContextNameString);
  }
  ZMObject outcome = defaultResolvedObjectWithFinalObject(candidate, anyObject, reportingContextNameString);
  return test(outcome) ? outcome : ZMObject();
}

void ZumbrilValid::printWarningWithPropertyNameString(const ZMObject& propertyNameString,
                                                      const ZMObject& actionNameString, const ZMObject& problemString,
                                                      const ZMObject& resolutionString,
                                                      const ZMObject& reportingContextNameString) const {
  ZMObject name;
  ZMObject legacyKey;
  {
    // Held only to copy the two fields, so this method adds no hold of its own while the log runs.
    // A caller in the validation steps still has the lock at that time.
    Guard guard(lock_);
    name = nameString_;
    legacyKey = legacyUserDefaultKeyNameString_;
  }
  const ZMObject dictionary(ZMDictionary{
      {"nameString", dictionaryValueWithObject(name)},
      {"userDefaultKeyNameString", legacyKey.isNil() ? ZMObject("(none)") : legacyKey},
      {"problemString", dictionaryValueWithObject(problemString)},
      {"resolutionString", dictionaryValueWithObject(resolutionString)},
      {"reportingContextNameString", dictionaryValueWithObject(reportingContextNameString)},
      {"propertyNameString", dictionaryValueWithObject(propertyNameString)},
      {"actionNameString", dictionaryValueWithObject(actionNameString)},
  });
  ZumbrilLogController::shared().printWithLogLevelEnum(3, ZumbrilValidLog::classNameString(), dictionary, "WARNING");
}

ZMObject ZumbrilValid::defaultValueObject() {
  Guard guard(lock_);
  // Checked at each read and not just when set, because the whitelist may have changed since. A
  // default that fails therefore logs its warning again on every read.
  return validatedObjectForAnyObject(defaultValueObject_, kDefaultValueObjectContext);
}

void ZumbrilValid::setDefaultValueObject(const ZMObject& defaultValueObject) {
  Guard guard(lock_);
  // No default set where none was (every value made without one): nil validates to nil with no
  // warning, so there is nothing to check and nothing to change.
  if (defaultValueObject.isNil() && defaultValueObject_.isNil()) return;
  validatedObjectForAnyObject(defaultValueObject, kSetDefaultValueObjectContext);
  defaultValueObject_ = defaultValueObject;
}

void ZumbrilValid::validate() {
  Guard guard(lock_);
  // rawValueObject() is a full lookup and not a plain read: it may calculate or load a record and
  // cache it.
  validatedObjectForAnyObject(rawValueObject(), kValueObjectValidateContext);
  validatedObjectForAnyObject(defaultValueObject_, kDefaultValueObjectValidateContext);
}

const char* ZumbrilValid::validClassNameString() const { return "ZumbrilValid"; }

std::string ZumbrilValid::description() const {
  Guard guard(lock_);
  // The class name comes from a virtual call, so the text shows the actual kind, such as
  // ZumbrilTimeIntervalValid.
  return ZMFormat("<%@> { nameString: %@, userDefaultKeyNameString: %@ }", validClassNameString(), nameString_,
                  legacyUserDefaultKeyNameString_);
}
