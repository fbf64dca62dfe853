// ZumbrilValid: what touches the standard user-defaults store or tells others about a change - the
// store side of setValidValue, the legacy entry's conversion, the watch value, the change
// notification and ensurePersisted. Keys always come from the delegate; without one nothing is read
// or written.
#include <mutex>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidLog.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMUserDefaults.hpp"

namespace {

using Guard = std::lock_guard<ZMRecursiveLock>;

constexpr const char* kPersistSiteUUID = "b5efbe67-90c9-4d43-bd22-4f26cfae5522";
constexpr const char* kWatchSiteUUID = "200e0f62-17b7-4b20-b5d9-43c4be8167ad";
constexpr const char* kNotificationDispatchSiteUUID = "fc5823bf-91a8-4802-804c-135534aa73d9";
constexpr const char* kNotificationPostSiteUUID = "e3a0bc81-6046-4695-af11-b02ffa72ba0d";

// Appended to the value's name before the delegate turns it into a key, so the watch record sits
// beside the value's own record and not over it. A changed suffix would no longer find watch
// records already stored.
constexpr const char* kWatchKeySuffix = ".wvvd";

std::shared_ptr<ZMUserDefaults> store() { return ZMUserDefaults::standardUserDefaults(); }

}  // namespace

// --- Keys

ZMObject ZumbrilValid::userDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) const {
  std::shared_ptr<ZMValidDelegate> delegate = validDelegate();
  if (!delegate) return ZMObject();
  ZMObject key = delegate->valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(baseKeyNameString);
  // An answer that is not a string becomes nil, so callers may test the key with isNil or isString
  // alike.
  return key.isString() ? key : ZMObject();
}

ZMObject ZumbrilValid::validValueUserDefaultDictionaryKeyNameString() const {
  Guard guard(lock_);
  // The legacy key also switches persistence on: while it is nil the value has no store key, and
  // persistValidValue returns at once. The key itself is built from nameString_.
  if (legacyUserDefaultKeyNameString_.isNil()) return ZMObject();
  return userDefaultKeyNameStringWithBaseKeyNameString(nameString_);
}

ZMObject ZumbrilValid::valueObjectLegacyUserDefaultKeyNameString() const {
  Guard guard(lock_);
  if (legacyUserDefaultKeyNameString_.isNil()) return ZMObject();
  return userDefaultKeyNameStringWithBaseKeyNameString(legacyUserDefaultKeyNameString_);
}

ZMObject ZumbrilValid::watchValidValueUserDefaultDictionaryKeyNameString() const {
  Guard guard(lock_);
  // This depends on watchBool_ and not on the legacy key, so a value that is not persisted can
  // still have a watch record. A name "limit" asks the delegate for a key based on "limit.wvvd".
  if (!watchBool_ || !nameString_.isString()) return ZMObject();
  return userDefaultKeyNameStringWithBaseKeyNameString(ZMObject(nameString_.stringValue() + kWatchKeySuffix));
}

ZMObject ZumbrilValid::storedDictionaryForKey(const ZMObject& key) {
  if (!key.isString()) return ZMObject();
  ZMObject stored = store()->objectForKey(key.stringValue());
  // Only records are stored under these keys; anything else counts as nothing stored.
  return stored.isDictionary() ? stored : ZMObject();
}

// --- Store side of setValidValue

void ZumbrilValid::persistValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue) {
  try {
    if (legacyUserDefaultKeyNameString_.isNil()) return;
    std::shared_ptr<ZMUserDefaults> userDefaults = store();
    const ZMObject key = validValueUserDefaultDictionaryKeyNameString();
    if (key.isString()) {
      if (validValue) {
        const ZMObject persistedDictionary = validValue->persistedDictionary();
        // A record just read back from the store is written again only when this value's rules
        // made something else of it: a relaunch reads every stored value, the queues' long lists
        // among them, and writing each back unchanged would rewrite the whole store.
        if (!validValue->restoredBool() ||
            !ZMObject::sameContent(persistedDictionary, userDefaults->objectForKey(key.stringValue()))) {
          userDefaults->setObject(persistedDictionary, key.stringValue());
        }
      } else if (!userDefaults->objectForKey(key.stringValue()).isNil()) {
        userDefaults->removeObjectForKey(key.stringValue());
      }
    }
    const ZMObject legacyKey = valueObjectLegacyUserDefaultKeyNameString();
    if (legacyKey.isString() && !userDefaults->objectForKey(legacyKey.stringValue()).isNil()) {
      userDefaults->removeObjectForKey(legacyKey.stringValue());
      ZumbrilValidLog::printTrace(
          "valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString now converted and removed",
          validValue ? validValue->persistedDictionary() : ZMObject());
    }
  } catch (...) {
    // The record is cached and announced all the same.
    ZumbrilValidLog::printCaughtException(kPersistSiteUUID, std::current_exception());
  }
}

bool ZumbrilValid::hasValueDidMutateObserversBool() const {
  // Asked at every change of every value.
  static const ZMNotificationCenter::Name name(kZumbrilValidValueDidMutateNotificationName);
  return ZMNotificationCenter::defaultCenter().hasObserversForName(name, static_cast<const void*>(this));
}

void ZumbrilValid::postValueDidMutateNotification(std::optional<bool> observedBool) {
  try {
    // Most values have no observer: skip the hop to the global queue for a post nobody would get.
    if (!(observedBool ? *observedBool : hasValueDidMutateObserversBool())) return;
    std::shared_ptr<void> object = shared_from_this();
    // Never inside setValidValue: observers run on the global queue.
    ZMQueue::global(ZMQualityOfService::Utility).async([object = std::move(object)] {
      try {
        ZMNotificationCenter::defaultCenter().postNotificationName(kZumbrilValidValueDidMutateNotificationName,
                                                                   object);
      } catch (...) {
        ZumbrilValidLog::printCaughtException(kNotificationPostSiteUUID, std::current_exception());
      }
    });
  } catch (...) {
    ZumbrilValidLog::printCaughtException(kNotificationDispatchSiteUUID, std::current_exception());
  }
}

ZMObserverToken ZumbrilValid::valueDidMutateNotificationNameString_addObserverUsingBlock(ZMNotificationBlock block) {
  return ZMNotificationCenter::defaultCenter().addObserverForName(kZumbrilValidValueDidMutateNotificationName,
                                                                  static_cast<const void*>(this), std::move(block));
}

void ZumbrilValid::ensurePersisted() { store()->synchronize(); }

// --- Watch value

std::shared_ptr<ZumbrilValidValue> ZumbrilValid::watchValidValue() {
  // Held from the read to the write, so two threads cannot both find the entry missing and create
  // it. The calls below take the same recursive lock again.
  Guard guard(lock_);
  const ZMObject key = watchValidValueUserDefaultDictionaryKeyNameString();
  if (key.isNil()) return nullptr;
  const ZMObject storedDictionary = storedDictionaryForKey(key);
  if (!storedDictionary.isNil()) {
    std::shared_ptr<ZMValidDelegate> delegate = validDelegate_.lock();
    ZumbrilValidArrayDictionaryPointer registry =
        delegate ? delegate->valid_validArrayDictionary(shared_from_this()) : nullptr;
    // Returned without an expiry test, unlike in storedValidValue: a watch record stays the point
    // of comparison however old it is.
    return ZumbrilValidValue::validValueWithPersistedDictionary(storedDictionary, registry);
  }
  // With an asynchronous calculation this may be the interim record, which then becomes the watch
  // record; the result that arrives later can count as a change.
  std::shared_ptr<ZumbrilValidValue> current = validValue();
  ZumbrilValidLog::printTrace(
      "watchValidValue set to validValue automatically (synchronously obtained value) in response to being found to "
      "not exist",
      current->persistedDictionary());
  setWatchValidValue(current);
  return current;
}

// Passing the current record makes it the new point of comparison. Passing null removes the entry,
// and the next watchValidValue call records the then current value. A failing store is only
// logged.
void ZumbrilValid::setWatchValidValue(const std::shared_ptr<const ZumbrilValidValue>& watchValidValue) {
  Guard guard(lock_);
  const ZMObject key = watchValidValueUserDefaultDictionaryKeyNameString();
  if (!key.isString()) return;
  try {
    if (watchValidValue) {
      store()->setObject(watchValidValue->persistedDictionary(), key.stringValue());
    } else {
      store()->removeObjectForKey(key.stringValue());
    }
  } catch (...) {
    ZumbrilValidLog::printCaughtException(kWatchSiteUUID, std::current_exception());
  }
}

bool ZumbrilValid::watchValidValueIndicatesValidValueChangedBool() {
  Guard guard(lock_);
  if (!watchBool_) return false;
  // The current value first: a value without a watch entry records it now and answers NO.
  const ZMObject current = valueObject();
  std::shared_ptr<ZumbrilValidValue> watch = watchValidValue();
  const ZMObject watched = watch ? watch->valueObject() : ZMObject();
  // Nil against nil is unchanged; nil against 5, either way round, is a change.
  if (current.isNil() || watched.isNil()) return current.isNil() != watched.isNil();
  // Equality and not identity, as setRawValueObject uses: the watched object is usually rebuilt
  // from the store, so an unchanged 5 would be a different object.
  return !(current == watched);
}
