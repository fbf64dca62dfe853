// ZumbrilValid: the lookup, the asynchronous calculation and the set path.
#include <limits>
#include <mutex>
#include <optional>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidLog.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMUserDefaults.hpp"

namespace {

using Guard = std::lock_guard<ZMRecursiveLock>;

// Log sites of the asynchronous calculation.
constexpr const char* kStartSiteUUID = "5da49f1d-680e-4f07-b8f8-c64334309956";
constexpr const char* kCompletionSiteUUID = "e21be058-ed30-41d6-81a1-a92def98d7a1";
constexpr const char* kFinishSiteUUID = "f95ce58e-c64f-4b04-bea9-7178e0a555bb";
constexpr const char* kHandlerSiteUUID = "fdd12821-b462-4913-92a7-ede981c177b9";

const ZMObject kValueObjectProperty("valueObject");
const ZMObject kSetAction("set");
const ZMObject kIgnoreResolution("Will ignore");
const ZMObject kSetValueObjectContext("setValueObject");

ZMObject now() { return ZMObject::date(ZMClock::now()); }

// The kinds a value accepts: nil and the storable kinds, containers holding storable kinds only.
bool isAcceptableValueObject(const ZMObject& object) {
  switch (object.kind()) {
    case ZMObject::Kind::Nil:
    case ZMObject::Kind::Bool:
    case ZMObject::Kind::Integer:
    case ZMObject::Kind::Unsigned:
    case ZMObject::Kind::Real:
    case ZMObject::Kind::String:
    case ZMObject::Kind::Date:
    case ZMObject::Kind::Data:
      return true;
    case ZMObject::Kind::Array:
    case ZMObject::Kind::Dictionary:
      return object.isStorable();
    case ZMObject::Kind::Null:
    case ZMObject::Kind::Opaque:
      return false;
  }
  return false;
}

}  // namespace

// One run of the asynchronous block. The first answer wins: a second call of the completion, or a
// completion after the block threw and the waiting handlers were answered, is ignored.
struct ZumbrilValid::AsynchronousCalculation {
  bool answeredBool = false;  // guarded by the value's lock
};

// --- Lookup

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::validValueWithCompletionHandlerBlock(
    const ZumbrilValidGetValidValueCompletionHandlerBlock& handler) {
  return lookUp(&handler, false);
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::validValueAtOnce() { return lookUp(nullptr, true); }

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::permittedValidValueAtOnce(const std::shared_ptr<ZumbrilValid>& self,
                                                                         std::shared_ptr<ZMValidDelegate>& heldDelegate,
                                                                         bool& permittedBool) {
  // The permission is asked without this value's lock held: the captures running at one moment
  // share many values, and would otherwise wait behind each other's answers.
  permittedBool = permittedWithHeldDelegate(self, heldDelegate);
  if (!permittedBool) return nullptr;
  return lookUp(nullptr, true, &self);
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::lookUp(const ZumbrilValidGetValidValueCompletionHandlerBlock* handler,
                                                        bool atOnceOnlyBool, const std::shared_ptr<ZumbrilValid>* heldSelf) {
  // A record that cannot expire, or is fresh still, is the one answered below: the values every
  // request reads (settings, lists, device readings) are read by many threads at once, without
  // the lock when no handler waits.
  if (!handler || !*handler) {
    std::shared_ptr<ZumbrilValidValue> lasting;
    double freshUntil = 0;
    {
      std::lock_guard<ZMSpinLock> lastingGuard(lastingValidValueLock_);
      lasting = lastingValidValue_;
      freshUntil = lastingValidValueFreshUntil_;
    }
    // The clock is read only for a record that can expire, and compared as the record would.
    if (lasting && (freshUntil == std::numeric_limits<double>::infinity() || ZMClock::now() < freshUntil)) {
      return lasting;
    }
  }
  Guard guard(lock_);
  // A fresh record is answered without a reference to this value made: most captures end here.
  // A record made for this value is dated by this value's own staleness, read here under the lock
  // rather than through the record's link.
  std::shared_ptr<ZumbrilValidValue> cached = cachedValidValue_;
  if (cached && !(cached->madeForValidBool(*this) ? cached->expiredBoolWithStaleness(maximumStalenessTimeIntervalNumber_)
                                                  : cached->expiredBool())) {
    if (handler && *handler) (*handler)(shared_from_this(), cached, true);
    return cached;
  }
  // A reference the caller holds is taken as it stands: each one made counts on the block that
  // every thread reading this value counts on too.
  std::shared_ptr<ZumbrilValid> madeSelf;
  const std::shared_ptr<ZumbrilValid>& self = heldSelf ? *heldSelf : (madeSelf = shared_from_this());
  std::optional<bool> permission;
  if (atOnceOnlyBool) {
    permission = permittedToCalculateOrSendBool();
    // The answer would come later: nothing is looked up, nothing started.
    if (*permission && asynchronousCalculatedRawValueObjectBlock_) return nullptr;
  }
  // Every capture passes here for each value whose record has expired: the trace's dictionary is
  // made only for a trace someone would see.
  if (cached && stalenessIsSetAndNotZeroLocked() && ZumbrilValidLog::isTraceSeen()) {
    ZumbrilValidLog::printTrace("preExistingCachedValidValue not usable",
                                ZMObject(ZMDictionary{{"nameString", nameString_}}));
  }
  const bool permitted = permission ? *permission : permittedToCalculateOrSendBool();
  const bool calculatesLaterBool = permitted && asynchronousCalculatedRawValueObjectBlock_;
  std::shared_ptr<ZumbrilValidValue> result = replacementValidValue(self, cached, permitted);
  setValidValue(result);

  if (calculatesLaterBool) {
    // The handler waits for the calculation; the caller gets the interim record now.
    ZumbrilValidGetValidValueCompletionHandlerBlock waiting = handler ? *handler : nullptr;
    serialQueue().async([self, waiting = std::move(waiting), result] { self->startAsynchronousCalculation(waiting, result); });
  } else if (handler && *handler) {
    (*handler)(self, result, true);
  }
  return result;
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::replacementValidValue(const std::shared_ptr<ZumbrilValid>& self,
                                                                     const std::shared_ptr<ZumbrilValidValue>& cached,
                                                                     bool permitted) {
  if (permitted && synchronousCalculatedRawValueObjectBlock_) {
    // A stored record is not read on this road.
    ZMObject rawValueObject = synchronousCalculatedRawValueObjectBlock_(self);
    return ZumbrilValidValue::validValueWithValid(self, std::move(rawValueObject), ZMObject(), now());
  }
  if (persistBool()) {
    if (std::shared_ptr<ZumbrilValidValue> stored = storedValidValue(self)) return stored;
  }
  if (permitted && cached && asynchronousCalculatedRawValueObjectBlock_) return cached;
  return ZumbrilValidValue::validValueWithValid(self, ZMObject(), ZMObject(), now());
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::storedValidValue(const std::shared_ptr<ZumbrilValid>& self) {
  const ZMObject storedDictionary = storedDictionaryForKey(validValueUserDefaultDictionaryKeyNameString());
  if (!storedDictionary.isNil()) {
    std::shared_ptr<ZMValidDelegate> delegate = validDelegate_.lock();
    ZumbrilValidArrayDictionaryPointer registry = delegate ? delegate->valid_validArrayDictionary(self) : nullptr;
    std::shared_ptr<ZumbrilValidValue> rebuilt =
        ZumbrilValidValue::validValueWithPersistedDictionary(storedDictionary, registry);
    if (!rebuilt->expiredBool()) return rebuilt;
    if (stalenessIsSetAndNotZero()) {
      ZumbrilValidLog::printTrace("preExistingPersistedValidValue not usable", rebuilt->persistedDictionary());
    }
    // An expired stored record does not fall back to the legacy entry.
    return nullptr;
  }
  const ZMObject legacyKey = valueObjectLegacyUserDefaultKeyNameString();
  if (!legacyKey.isString()) return nullptr;
  ZMObject legacyObject = ZMUserDefaults::standardUserDefaults()->objectForKey(legacyKey.stringValue());
  if (legacyObject.isNil()) return nullptr;
  ZumbrilValidLog::printTrace("valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString",
                              ZMObject(ZMDictionary{{"nameString", nameString_},
                                                    {"valueObjectLegacyUserDefaultKeyNameString", legacyKey},
                                                    {"rawValueObject", legacyObject}}));
  // setValidValue writes it under the value key and removes the legacy entry.
  return ZumbrilValidValue::validValueWithValid(self, legacyObject, ZMObject(), now());
}

bool ZumbrilValid::stalenessIsSetAndNotZero() const {
  Guard guard(lock_);
  return stalenessIsSetAndNotZeroLocked();
}

bool ZumbrilValid::stalenessIsSetAndNotZeroLocked() const {
  return !maximumStalenessTimeIntervalNumber_.isNil() && maximumStalenessTimeIntervalNumber_.doubleValue() != 0.0;
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::validValue() { return validValueWithCompletionHandlerBlock({}); }

void ZumbrilValid::lastingValidValue_update() {
  // A staleness of 0 or below makes a record that is (almost) always expired: it is not kept here,
  // where each lookup would only find it so.
  const bool lastingBool = cachedValidValue_ &&
                           (maximumStalenessTimeIntervalNumber_.isNil() ||
                            maximumStalenessTimeIntervalNumber_.doubleValue() > 0) &&
                           cachedValidValue_->madeForValidBool(*this);
  // Written only under the value's lock, which is held here: read without the copy's lock. A value
  // recalculated at every lookup (a staleness of 0) never has a lasting record to change.
  if (!lastingBool && !lastingValidValue_) return;
  std::shared_ptr<ZumbrilValidValue> lasting = lastingBool ? cachedValidValue_ : nullptr;
  const double freshUntil = lastingBool ? lasting->freshUntilWithStaleness(maximumStalenessTimeIntervalNumber_) : 0;
  // The one replaced is let go after the copy's lock.
  std::lock_guard<ZMSpinLock> guard(lastingValidValueLock_);
  lastingValidValue_.swap(lasting);
  lastingValidValueFreshUntil_ = freshUntil;
}

ZMObject ZumbrilValid::valueObject() { return validValue()->valueObject(); }

ZMObject ZumbrilValid::rawValueObject() { return validValue()->rawValueObject(); }

// --- Asynchronous calculation

ZMQueue& ZumbrilValid::serialQueue() {
  Guard guard(lock_);
  if (!serialQueue_) {
    serialQueue_ = ZMQueue::serial(nameString_.isString() ? nameString_.stringValue() : std::string(),
                                   ZMQualityOfService::Default);
  }
  return serialQueue_;
}

void ZumbrilValid::startAsynchronousCalculation(ZumbrilValidGetValidValueCompletionHandlerBlock handler,
                                                std::shared_ptr<ZumbrilValidValue> interimValidValue) {
  Guard guard(lock_);
  std::shared_ptr<AsynchronousCalculation> calculation;
  try {
    if (handler) getValidValueCompletionHandlerBlockArray_.push_back(std::move(handler));
    if (asynchronousCalculationInProgressBool_) return;  // this lookup only waits for the running one
    asynchronousCalculationInProgressBool_ = true;
    calculation = std::make_shared<AsynchronousCalculation>();
    asynchronousCalculatedRawValueObjectBlock_(shared_from_this(), rawValueObjectCompletionBlock(calculation));
  } catch (...) {
    ZumbrilValidLog::printCaughtException(kStartSiteUUID, std::current_exception());
    if (calculation && !calculation->answeredBool) {
      // The block failed before answering: the waiting handlers get the interim record, which is
      // cached already, and the next lookup calculates again.
      calculation->answeredBool = true;
      deliverToPendingHandlers(interimValidValue, false);
    }
  }
}

ZumbrilValidRawValueObjectCompletionBlock ZumbrilValid::rawValueObjectCompletionBlock(
    std::shared_ptr<AsynchronousCalculation> calculation) {
  std::shared_ptr<ZumbrilValid> self = shared_from_this();
  return [self, calculation](const std::shared_ptr<ZumbrilValid>&, ZMObject rawValueObject, bool synchronousBool) {
    try {
      Guard guard(self->lock_);
      if (calculation->answeredBool) return;
      calculation->answeredBool = true;
      // Queued even when called inside the block, so the finish runs after the start has returned.
      self->serialQueue().async([self, rawValueObject = std::move(rawValueObject), synchronousBool] {
        self->finishAsynchronousCalculation(rawValueObject, synchronousBool);
      });
    } catch (...) {
      ZumbrilValidLog::printCaughtException(kCompletionSiteUUID, std::current_exception());
    }
  };
}

void ZumbrilValid::finishAsynchronousCalculation(const ZMObject& rawValueObject, bool synchronousBool) {
  Guard guard(lock_);
  std::shared_ptr<ZumbrilValidValue> record;
  try {
    record = ZumbrilValidValue::validValueWithValid(shared_from_this(), rawValueObject, ZMObject(), now());
    setValidValue(record);
  } catch (...) {
    ZumbrilValidLog::printCaughtException(kFinishSiteUUID, std::current_exception());
    record = cachedValidValue_;
  }
  deliverToPendingHandlers(record, synchronousBool);
}

void ZumbrilValid::deliverToPendingHandlers(const std::shared_ptr<ZumbrilValidValue>& validValue,
                                            bool synchronousBool) {
  Guard guard(lock_);
  std::vector<ZumbrilValidGetValidValueCompletionHandlerBlock> handlers;
  handlers.swap(getValidValueCompletionHandlerBlockArray_);
  asynchronousCalculationInProgressBool_ = false;
  const std::shared_ptr<ZumbrilValid> self = shared_from_this();
  for (const ZumbrilValidGetValidValueCompletionHandlerBlock& handler : handlers) {
    // One failing handler neither keeps the others waiting nor leaves the value stuck.
    try {
      handler(self, validValue, synchronousBool);
    } catch (...) {
      ZumbrilValidLog::printCaughtException(kHandlerSiteUUID, std::current_exception());
    }
  }
}

// --- Set path

void ZumbrilValid::setValueObject(const ZMObject& valueObject) {
  if (!isAcceptableValueObject(valueObject)) {
    printWarningWithPropertyNameString(kValueObjectProperty, kSetAction,
                                       ZMObject(ZMFormat("Value %@ is not a persistable class", valueObject)),
                                       kIgnoreResolution, kSetValueObjectContext);
    return;
  }
  setRawValueObject(valueObject);
}

void ZumbrilValid::setRawValueObject(const ZMObject& rawValueObject) {
  Guard guard(lock_);
  // A value with no record yet, nothing to calculate or read from the store, no default and no
  // observer (a request's own value, just made): its lookup could only cache an empty record, with
  // no raw value, nothing validated, logged or announced, which this set replaces at once. The
  // set goes straight on. Whether anyone observes it is asked once, here, and the answer serves
  // the announcement too.
  std::optional<bool> observedBool;
  const bool onlyAnEmptyRecordBool =
      !cachedValidValue_ && !rawValueObject.isNil() && !synchronousCalculatedRawValueObjectBlock_ &&
      !asynchronousCalculatedRawValueObjectBlock_ && legacyUserDefaultKeyNameString_.isNil() &&
      defaultValueObject_.isNil() && !*(observedBool = hasValueDidMutateObserversBool());
  // Identity, not equality: an equal but distinct object is a change.
  if (!onlyAnEmptyRecordBool && ZMObject::identical(this->rawValueObject(), rawValueObject)) return;
  setValidValue(ZumbrilValidValue::validValueWithValid(shared_from_this(), rawValueObject, ZMObject(), now()),
                observedBool);
}

void ZumbrilValid::setValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue) {
  setValidValue(validValue, std::nullopt);
}

void ZumbrilValid::setValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue,
                                 std::optional<bool> observedBool) {
  Guard guard(lock_);
  if (validValue == cachedValidValue_) return;
  persistValidValue(validValue);
  cachedValidValue_ = validValue;
  lastingValidValue_update();
  if (permissionInputBool_) permissionInputsDidChange();
  postValueDidMutateNotification(observedBool);
}
