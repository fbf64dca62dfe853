// How a tracker comes into being and ends: the shared tracker, the initialisers, the host's
// configuration, the guard of the host's calls, invalidate and the tracker's end.
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "platform/ZMTimer.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"
#include "tracker/ZumbrilWaitingEvents.hpp"

namespace {

// Each of these marks one place that reports a caught exception or a refused dictionary, so that a
// log entry leads back to it. A new reporting place needs its own value.
constexpr const char* kInitSiteUUID = "523ab8e9-1d2b-49b7-a00b-48a97c23edbe";
constexpr const char* kInitWithParametersSiteUUID = "345c942a-409f-4d1c-a845-30920713c753";
constexpr const char* kConfigureSiteUUID = "1ac16880-37b7-4c34-804d-2e55443cb09e";
constexpr const char* kXamarinSiteUUID = "7676e246-2ad4-4ad8-b27b-ab57d24cb99c";
constexpr const char* kMayProceedSiteUUID = "42b665bf-d2e9-4883-ad4d-9df6526b3ba4";

constexpr const char* kNoParametersDictionaryErrorString =
    "The initialization of the tracker failed because you MUST provide a parametersDictionary";
constexpr const char* kNoAppIdOrPartnerNameErrorString =
    "The initialization of the tracker failed because you MUST provide an app id OR a partner name";
// The shared tracker's slot; never destroyed, so that work still running at exit may reach it.
struct SharedSlot {
  // Guards the pointer below in shared, invalidate and sharedInstanceBool. It is not recursive, so
  // code that runs while it is held must not call any of these.
  std::mutex mutex;
  // A strong reference: the shared tracker lives on without the host holding it, until invalidate
  // empties the slot.
  std::shared_ptr<ZumbrilTracker> tracker;
};

SharedSlot& sharedSlot() {
  static SharedSlot* const slot = new SharedSlot();
  return *slot;
}

}  // namespace

ZumbrilTracker::ZumbrilTracker(Private)
    : serial_dispatch_queue_t_(ZMQueue::serial("Tracker.serial_dispatch_queue_t", ZMQualityOfService::Utility)),
      waitingEvents_(std::make_shared<ZumbrilWaitingEvents>(ZMQueue::global(), [] { return processExitingBool(); })) {}

// The lock is held while the tracker is made, so that two first callers get the same one. If init
// fails, the slot stays empty and the next call tries again; after the shared tracker's
// invalidate, the next call makes a new one. The host still has to configure what it gets.
std::shared_ptr<ZumbrilTracker> ZumbrilTracker::shared() {
  SharedSlot& slot = sharedSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.tracker) slot.tracker = init();
  return slot.tracker;
}

std::shared_ptr<ZumbrilTracker> ZumbrilTracker::init() {
  try {
    return std::make_shared<ZumbrilTracker>(Private{});
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kInitSiteUUID);
    return nullptr;
  }
}

// Returns either a configured tracker or null, and lets no exception out to the host.
std::shared_ptr<ZumbrilTracker> ZumbrilTracker::initWithParametersDictionary(const ZMObject& parametersDictionary,
                                                                             const Delegate& delegate) {
  try {
    // Checked before the tracker exists: a refused dictionary makes no tracker at all.
    if (!mayProceedBoolWithParametersDictionary(parametersDictionary, kZumbrilTrackerConfigurationSourceHost)) {
      return nullptr;
    }
    std::shared_ptr<ZumbrilTracker> tracker = init();
    if (!tracker) return nullptr;
    // Calls the three-argument form directly, because the dictionary has already been checked
    // above and the two-argument form would check it again.
    tracker->configureWithParametersDictionary(parametersDictionary, delegate, kZumbrilTrackerConfigurationSourceHost);
    // A configuration refused on the way (its storage id in use) leaves nothing to return.
    return tracker->configuredBool() ? tracker : nullptr;
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kInitWithParametersSiteUUID);
    return nullptr;
  }
}

std::shared_ptr<ZumbrilTracker> ZumbrilTracker::initXamarinWithParametersDictionary(
    const ZMObject& parametersDictionary, const Delegate& delegate) {
  try {
    // Passed on as it is, so that the refusal and its error message come from the one common
    // check.
    if (!parametersDictionary.isDictionary()) return initWithParametersDictionary(parametersDictionary, delegate);
    ZMDictionary parameters = parametersDictionary.dictionaryValue();
    // The extension is added before the common path, so the configuration reads it like any other
    // parameter.
    parameters.setObject(ZMObject(" (Xamarin)"), "versionExtension");
    return initWithParametersDictionary(ZMObject(std::move(parameters)), delegate);
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kXamarinSiteUUID);
    return nullptr;
  }
}

std::shared_ptr<ZumbrilTracker> ZumbrilTracker::initZumbrilWithParams(const ZMObject& parametersDictionary) {
  return initWithParametersDictionary(parametersDictionary, nullptr);
}

// Configures a tracker that already exists, such as the one from shared. It returns nothing, so a
// refusal or a caught exception shows only in the log.
void ZumbrilTracker::configureWithParametersDictionary(const ZMObject& parametersDictionary,
                                                       const Delegate& delegate) {
  try {
    if (!configureMayProceedBoolWithParametersDictionary(parametersDictionary,
                                                         kZumbrilTrackerConfigurationSourceHost)) {
      return;
    }
    configureWithParametersDictionary(parametersDictionary, delegate, kZumbrilTrackerConfigurationSourceHost);
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kConfigureSiteUUID);
  }
}

bool ZumbrilTracker::configureMayProceedBoolWithParametersDictionary(
    const ZMObject& parametersDictionary, ZumbrilTrackerConfigurationSource configurationSourceEnum) {
  return mayProceedBoolWithParametersDictionary(parametersDictionary, configurationSourceEnum);
}

// Checks without changing the tracker. A server answer only has to be a dictionary; a host's
// parameters must also name an app id or a partner.
bool ZumbrilTracker::mayProceedBoolWithParametersDictionary(const ZMObject& parametersDictionary,
                                                            ZumbrilTrackerConfigurationSource configurationSourceEnum) {
  if (!parametersDictionary.isDictionary()) {
    if (configurationSourceEnum == kZumbrilTrackerConfigurationSourceHost) {
      // A host's mistake is an error that says what to provide, while an unusable server answer
      // gives just a warning with its site's id.
      ZumbrilTrackerLog::printError(kNoParametersDictionaryErrorString);
    } else {
      ZumbrilTrackerLog::printSiteWarning(kMayProceedSiteUUID);
    }
    return false;
  }
  if (configurationSourceEnum != kZumbrilTrackerConfigurationSourceHost) return true;

  // Read through throw-away values, so that a value of the wrong kind counts as absent. They are
  // neither stored nor identified, so they need no delegate.
  const auto readText = [&](const char* nameString, const char* key, const char* fallbackKey) {
    auto valid = ZumbrilStringValid::stringValidWithNameString(ZMObject(nameString), ZMObject(), ZMObject(),
                                                               std::nullopt, std::nullopt, nullptr);
    valid->setValueObject(parametersDictionary.objectForKey(key));
    // The second key is tried only when the first gives nil after the string check, so a current
    // key of the wrong kind does not hide the deprecated one.
    if (fallbackKey && valid->valueString().isNil()) valid->setValueObject(parametersDictionary.objectForKey(fallbackKey));
    return valid->valueString();
  };
  // With only "zumbrilAppId" set to "abc", the first reading is nil, the second gives "abc", and
  // the check passes without looking at the partner name. The test relies on a nil reading having
  // an empty stringValue.
  if (!readText("Tracker.appGUIDStringValid", kZMBParamAppGUIDStringKey, "zumbrilAppId").stringValue().empty()) {
    return true;
  }
  if (!readText("Tracker.partnerNameStringValid", kZMBParamPartnerNameStringKey, nullptr).stringValue().empty()) {
    return true;
  }
  ZumbrilTrackerLog::printError(kNoAppIdOrPartnerNameErrorString);
  return false;
}

bool ZumbrilTracker::configurationGuardCheckSuccessfulBool() const {
  // The acquire load pairs with the release store near the end of a host configuration: a thread
  // that sees true here also sees the queues and settings made before it.
  if (hostConfiguredBool_.load(std::memory_order_acquire)) return true;
  ZumbrilTrackerLog::printGuardWarning();
  return false;
}

// Raises the flag first, then cuts off the delegate and the wait timer, and gives up the shared
// slot last. If the slot held the last reference, the tracker is destroyed as this method returns,
// so no member may be used after the slot is emptied.
void ZumbrilTracker::invalidate() {
  invalidatedBool_.store(true, std::memory_order_release);
  setTrackerDelegate(nullptr);
  getAttributionWaitTimer_invalidate();
  // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
  // unlocked first, and only then can the tracker's destructor run.
  std::shared_ptr<ZumbrilTracker> released;  // let go outside the slot's lock
  SharedSlot& slot = sharedSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Only the shared tracker empties the slot; invalidating another one leaves the shared one in
  // place.
  if (slot.tracker.get() == this) released = std::move(slot.tracker);
}

bool ZumbrilTracker::sharedInstanceBool() const {
  SharedSlot& slot = sharedSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.tracker.get() == this;
}

// The weak reference is copied under the lock and then promoted, giving null once the host has let
// its delegate go. The returned pointer keeps the delegate alive while the caller uses it.
ZumbrilTracker::Delegate ZumbrilTracker::trackerDelegate() const { return lockedCopy(trackerDelegate_).lock(); }

void ZumbrilTracker::setTrackerDelegate(const Delegate& trackerDelegate) {
  std::lock_guard<std::mutex> lock(membersMutex_);
  trackerDelegate_ = trackerDelegate;
  trackerDelegateGivenBool_ = trackerDelegate != nullptr;
}

ZumbrilTracker::Delegate ZumbrilTracker::trackerDelegate_forCall() {
  bool givenBool;
  Delegate delegate;
  {
    std::lock_guard<std::mutex> lock(membersMutex_);
    givenBool = trackerDelegateGivenBool_;
    delegate = trackerDelegate_.lock();
  }
  if (delegate || !givenBool || invalidatedBool()) return delegate;
  if (!trackerDelegateGoneWarnedBool_.exchange(true)) {
    ZumbrilTrackerLog::printWarning(
        "The tracker's delegate has been released, so the tracker cannot call it.  The tracker holds its delegate "
        "weakly: keep a strong reference to the delegate for as long as it should be called.");
  }
  return nullptr;
}

ZMObject ZumbrilTracker::configuredDate() const { return lockedCopy(configuredDate_); }

// Gives the storage id, which the "INITIALIZED" entry uses to tell trackers apart, or nil before
// that setting exists.
ZMObject ZumbrilTracker::description() const {
  const auto storageId = storageIdStringValid();
  if (!storageId) return ZMObject();
  return storageId->valueString();
}

ZumbrilTracker::~ZumbrilTracker() {
  // A destructor must not let an exception out, as that would end the process, so anything thrown
  // while cleaning up or logging is dropped.
  try {
    // The observers go first, so that no later notification is delivered to a tracker that is
    // being destroyed.
    appDidFinishLaunchingNotificationObserver_remove();
    appDidBecomeActiveNotificationObserver_remove();
    appWillResignActiveNotificationObserver_remove();
    ZumbrilTrackerLog::printLine(
        3, "WARNING - WILL DEALLOC",
        ZMObject(ZMDictionary{{"discussionString",
                               ZMObject("If you did not intend for the tracker to dealloc, make sure that you maintain "
                                        "a strong reference.  Alternately you may consider using the provided shared, "
                                        "which is recommended when only one tracker is needed.")}}));
  } catch (...) {
  }
}
