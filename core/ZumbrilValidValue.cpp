#include "core/ZumbrilValidValue.hpp"

#include <limits>
#include <string>
#include <unordered_map>

#include "core/ZumbrilValid.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMStoreEncoding.hpp"

namespace {

const ZMObject kValidValueWithValidContext("ZMValidValue.validValueWithValid");

// These keys are both written and read here. Renaming one would make records already stored come
// back with nil for that field.
constexpr const char* kValidNameStringKey = "validNameString";
constexpr const char* kValidServerFormattedValueObjectKey = "validServerFormattedValueObject";
constexpr const char* kRawValueObjectKey = "rawValueObject";
constexpr const char* kValueObjectKey = "valueObject";
constexpr const char* kValueDateKey = "valueDate";

// Stored forms up to this size are looked for among those restored in a sharing scope.
constexpr std::size_t kLargestSharedRecordBytes = 512;

}  // namespace

// The registry is part of the key because the same bytes restored against another registry may
// link to a different value and validate differently.
struct ZumbrilValidValue::RestoreSharingScope::Records {
  // By registry and the stored form's encoding.
  std::unordered_map<const void*, std::unordered_map<std::string, std::shared_ptr<ZumbrilValidValue>>> byRegistry;
};

namespace {

// Each thread has its own pointer, so the table needs no lock; null means no scope is open and
// restored records are not shared.
thread_local ZumbrilValidValue::RestoreSharingScope::Records* tRestoreSharing = nullptr;

}  // namespace

// The enclosing scope's table is remembered before this one replaces it. A nested scope starts
// empty and does not look into the outer one.
ZumbrilValidValue::RestoreSharingScope::RestoreSharingScope()
    : records_(std::make_unique<Records>()), previous_(tRestoreSharing) {
  tRestoreSharing = records_.get();
}

// Runs before records_ is freed, so the pointer does not dangle. Scopes must end on the thread
// that opened them, innermost first.
ZumbrilValidValue::RestoreSharingScope::~RestoreSharingScope() { tRestoreSharing = previous_; }

// Public only so that allocate_shared can reach it; the private tag keeps callers on the
// factories. Name and identity number are copied now, so they can be answered later without
// locking the weak link.
ZumbrilValidValue::ZumbrilValidValue(PrivateTag, const std::shared_ptr<ZumbrilValid>& valid, ZMObject rawValueObject,
                                     ZMObject valueObject, ZMObject valueDate)
    : valid_(valid),
      linkedNameString_(valid ? valid->nameString() : ZMObject()),
      linkedValidIdentityNumber_(valid ? valid->identityNumber() : 0),
      rawValueObject_(std::move(rawValueObject)),
      valueObject_(std::move(valueObject)),
      valueDate_(std::move(valueDate)) {}

ZumbrilValidValue::ZumbrilValidValue(PrivateTag, const Link& link, ZMObject rawValueObject, ZMObject valueObject,
                                     ZMObject valueDate)
    : valid_(link.valid),
      linkedNameString_(link.linkedNameString),
      linkedValidIdentityNumber_(link.linkedValidIdentityNumber),
      rawValueObject_(std::move(rawValueObject)),
      valueObject_(std::move(valueObject)),
      valueDate_(std::move(valueDate)),
      validNameString_(link.validNameString),
      validServerFormattedValueObject_(link.validServerFormattedValueObject),
      restoredBool_(link.restoredBool) {}

ZumbrilValidValue::Link ZumbrilValidValue::link() const {
  return Link{valid_, linkedNameString_, linkedValidIdentityNumber_, validNameString_, validServerFormattedValueObject_,
              restoredBool_};
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValidValue::validValueWithLink(const Link& link, ZMObject rawValueObject,
                                                                         ZMObject valueObject, ZMObject valueDate) {
  return std::allocate_shared<ZumbrilValidValue>(ZMPoolAllocator<ZumbrilValidValue>(), PrivateTag{}, link,
                                                 std::move(rawValueObject), std::move(valueObject),
                                                 std::move(valueDate));
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValidValue::validValueWithValid(const std::shared_ptr<ZumbrilValid>& valid,
                                                                          ZMObject rawValueObject, ZMObject valueObject,
                                                                          ZMObject valueDate) {
  // Records are made with a request, mostly on the host's thread, and let go on another.
  const ZMPoolAllocator<ZumbrilValidValue> pool;
  if (!valid) {
    return std::allocate_shared<ZumbrilValidValue>(pool, PrivateTag{}, nullptr, std::move(rawValueObject),
                                                   std::move(valueObject), std::move(valueDate));
  }
  ZMObject validated = valid->validatedObjectForAnyObject(rawValueObject, kValidValueWithValidContext);
  return std::allocate_shared<ZumbrilValidValue>(pool, PrivateTag{}, valid, std::move(rawValueObject),
                                                 std::move(validated), std::move(valueDate));
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValidValue::validValueWithPersistedDictionary(
    const ZMObject& persistedDictionary, const ZumbrilValidArrayDictionaryPointer& globalValidArrayDictionary) {
  if (!persistedDictionary.isDictionary()) return nullptr;
  std::string sharingKey;
  std::shared_ptr<ZumbrilValidValue>* shared = nullptr;
  // Only small records are looked for: those captured alike (device and app values); a large one
  // (a request's own data) is its own anyway.
  if (tRestoreSharing && ZMStoreEncoding::encodedSize(persistedDictionary) <= kLargestSharedRecordBytes) {
    if (auto encoded = ZMStoreEncoding::encode(persistedDictionary)) {
      sharingKey = std::move(*encoded);
      shared = &tRestoreSharing->byRegistry[globalValidArrayDictionary.get()][sharingKey];
      if (*shared) return *shared;
    }
  }
  const ZMDictionary& stored = persistedDictionary.dictionaryValue();
  ZMObject nameString = stored.objectForKey(kValidNameStringKey);
  std::shared_ptr<ZumbrilValid> valid;
  if (globalValidArrayDictionary && nameString.isString()) {
    auto found = globalValidArrayDictionary->find(nameString.stringValue());
    if (found != globalValidArrayDictionary->end()) valid = found->second;
  }
  std::shared_ptr<ZumbrilValidValue> record =
      restoredValidValue(valid, std::move(nameString), stored.objectForKey(kValidServerFormattedValueObjectKey),
                         stored.objectForKey(kRawValueObjectKey), stored.objectForKey(kValueObjectKey),
                         stored.objectForKey(kValueDateKey));
  if (shared) *shared = record;
  return record;
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValidValue::restoredValidValue(const std::shared_ptr<ZumbrilValid>& valid,
                                                                         ZMObject nameString,
                                                                         ZMObject serverFormattedValueObject,
                                                                         const ZMObject& rawValueObject,
                                                                         ZMObject valueObject, ZMObject valueDate) {
  if (!valueDate.isDate()) valueDate = ZMObject();
  // A validated value or wire form that is the raw value again is held once.
  if (ZMObject::sameContent(valueObject, rawValueObject)) valueObject = rawValueObject;
  std::shared_ptr<ZumbrilValidValue> record = validValueWithValid(valid, rawValueObject, valueObject, valueDate);
  record->validNameString_ = std::move(nameString);
  if (ZMObject::sameContent(serverFormattedValueObject, record->valueObject_)) {
    serverFormattedValueObject = record->valueObject_;
  }
  record->validServerFormattedValueObject_ = std::move(serverFormattedValueObject);
  record->restoredBool_ = true;
  return record;
}

std::shared_ptr<ZumbrilValidValue> ZumbrilValidValue::unlinkedValidValueWithValidParts(
    const ZMObject& nameString, const ZMObject& serverFormattedValueObject) const {
  return restoredValidValue(nullptr, nameString, serverFormattedValueObject, rawValueObject_, valueObject_, valueDate_);
}

// Checks expiry without taking a reference to the value. The returned reference is good as long as
// the record is.
const ZMObject& ZumbrilValidValue::valid_nameString() const {
  if (!valid_.expired()) return linkedNameString_;
  return validNameString_;
}

ZMObject ZumbrilValidValue::valid_maximumStalenessTimeIntervalNumber() const {
  if (auto valid = valid_.lock()) return valid->maximumStalenessTimeIntervalNumber();
  return ZMObject();
}

// The lock keeps the value alive for the length of the call.
ZMObject ZumbrilValidValue::valid_serverFormattedValueObject(std::shared_ptr<ZMValidDelegate>& heldDelegate) const {
  if (auto valid = valid_.lock()) {
    return valid->serverFormattedValueObjectWithNativeValueObject(valueObject_, valid, heldDelegate);
  }
  return validServerFormattedValueObject_;
}

ZMObject ZumbrilValidValue::valid_serverFormattedValueObjectWithLiveValid(
    const std::shared_ptr<ZumbrilValid>& liveValid, std::shared_ptr<ZMValidDelegate>& heldDelegate) const {
  return liveValid->serverFormattedValueObjectWithNativeValueObject(valueObject_, liveValid, heldDelegate);
}

ZMObject ZumbrilValidValue::valid_serverFormattedValueObject() const {
  std::shared_ptr<ZMValidDelegate> delegate;
  return valid_serverFormattedValueObject(delegate);
}

// shared_from_this needs the record to be owned by a shared_ptr, which both factories see to.
void ZumbrilValidValue::valid_setAsWatchValidValue() const {
  auto valid = valid_.lock();
  if (!valid) return;
  valid->setWatchValidValue(shared_from_this());
}

bool ZumbrilValidValue::madeForValidBool(const ZumbrilValid& valid) const noexcept {
  return linkedValidIdentityNumber_ == valid.identityNumber();
}

ZumbrilValidValue::Expiration ZumbrilValidValue::expiration() const {
  return expirationWithStaleness(valid_maximumStalenessTimeIntervalNumber());
}

// With a date of 1000, a staleness of 60 gives 1060 and one of 0 gives 1000. Without a date, 60
// gives no expiration and 0 gives the present.
ZumbrilValidValue::Expiration ZumbrilValidValue::expirationWithStaleness(const ZMObject& staleness) const {
  if (staleness.isNil()) return {};
  const double seconds = staleness.doubleValue();
  if (seconds != 0.0) return valueDate_.isNil() ? Expiration{} : Expiration{true, false, valueDate_.dateValue() + seconds};
  return valueDate_.isNil() ? Expiration{true, true, 0} : Expiration{true, false, valueDate_.dateValue()};
}

ZMObject ZumbrilValidValue::expirationDate() const {
  const Expiration expiration = this->expiration();
  if (!expiration.existsBool) return ZMObject();
  return ZMObject::date(expiration.nowBool ? ZMClock::now() : expiration.timeInterval);
}

bool ZumbrilValidValue::expiredBool() const {
  return expiredBoolWithStaleness(valid_maximumStalenessTimeIntervalNumber());
}

// The boundary counts as expired: with an expiration of 1060, the record is expired at 1060 but
// not at 1059.9. Without a staleness it does not expire.
bool ZumbrilValidValue::expiredBoolWithStaleness(const ZMObject& maximumStalenessTimeIntervalNumber) const {
  // Asked for every capture: compared as a number, with no date object made, and the clock read
  // only when there is an expiration to compare with.
  const Expiration expiration = expirationWithStaleness(maximumStalenessTimeIntervalNumber);
  if (!expiration.existsBool) return false;
  return expiration.nowBool || !(ZMClock::now() < expiration.timeInterval);
}

double ZumbrilValidValue::freshUntilWithStaleness(const ZMObject& maximumStalenessTimeIntervalNumber) const {
  const Expiration expiration = expirationWithStaleness(maximumStalenessTimeIntervalNumber);
  if (!expiration.existsBool) return std::numeric_limits<double>::infinity();
  return expiration.nowBool ? -std::numeric_limits<double>::infinity() : expiration.timeInterval;
}

ZMObject ZumbrilValidValue::persistedDictionary() const {
  return persistedDictionaryWithValidParts(valid_nameString(), valid_serverFormattedValueObject());
}

ZMObject ZumbrilValidValue::persistedDictionaryWithValidParts(const ZMObject& nameString,
                                                              const ZMObject& serverFormattedValueObject) const {
  ZMDictionary stored;
  stored.reserve(5);
  // Five distinct keys into an empty dictionary: none is looked for (a nil value adds nothing).
  stored.appendObjectForNewKey(nameString, kValidNameStringKey);
  stored.appendObjectForNewKey(serverFormattedValueObject, kValidServerFormattedValueObjectKey);
  stored.appendObjectForNewKey(rawValueObject_, kRawValueObjectKey);
  stored.appendObjectForNewKey(valueObject_, kValueObjectKey);
  stored.appendObjectForNewKey(valueDate_, kValueDateKey);
  return ZMObject(std::move(stored));
}
