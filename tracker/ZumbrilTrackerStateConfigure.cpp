// The tracker's state values, their first touches and the grandfathering of the first-initial
// flag; the collaborators the configuration makes (spec table, queues, Search Ads controller).
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

using StateValue = ZumbrilTrackerStateValue;

// The number serves both as the slot in stateValues_ and as the position of the value's
// description in the list.
std::size_t index(StateValue stateValue) { return static_cast<std::size_t>(stateValue); }

}  // namespace

// Shares membersMutex_ with the settings and holds it only while the pointer is copied. Null means
// that stateValues_configure has not reached this value yet.
std::shared_ptr<ZumbrilValid> ZumbrilTracker::stateValid(ZumbrilTrackerStateValue stateValue) const {
  std::lock_guard<std::mutex> lock(membersMutex_);
  return stateValues_[index(stateValue)];
}

// Creates the missing state values in the enumeration's order and gives some of them a first
// touch. The settings must be configured before this runs, since the last step reads whether an
// Initial is pending.
void ZumbrilTracker::stateValues_configure() {
  const std::vector<ZumbrilValidDescription> descriptions = zumbrilTrackerStateValueDescriptions(configuredDate());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    // The position alone ties a description to its enumerator. A description added or moved
    // without the same change in the enumeration would put later values in the wrong slots.
    const auto which = static_cast<StateValue>(i);
    // Placed before the test for an existing value and guarded by its own null test, so the
    // resonance is made once, and is there before the flag that follows it is created.
    if (which == StateValue::TrackerInitNetTransactionThisLoadCompletedBool &&
        !trackerInitNetTransactionResonanceCascadeTimeIntervalResonance()) {
      lockedAssign(trackerInitNetTransactionResonanceCascadeTimeIntervalResonance_,
                   ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(
                       ZMObject(ZMArray{10, 20, 30, 60}), true));
    }
    // A value that exists is left alone and its first touch is not repeated. A second
    // configuration therefore does not move the date at which the app became active.
    if (stateValid(which)) continue;
    std::shared_ptr<ZumbrilValid> valid = makeValid(descriptions[i], self());
    // Stored before the switch because the grandfathering fetches the flag through its getter,
    // which would find an empty slot otherwise.
    lockedAssign(stateValues_[i], valid);
    switch (which) {
      // The configured date is already the default, but this value is also stored: a date kept
      // from an earlier launch would go before the default, so it is overwritten here.
      case StateValue::AppDidBecomeActiveDate:
        // Uptime counts from this launch's configuration until the app becomes active.
        valid->setValueObject(configuredDate());
        break;
      case StateValue::NetTransactionLastElapsedTimeInterval:
        // No maximum staleness: the value has no calculation, so a record that expired at once
        // (staleness 0) would give way to the default at every lookup and every body would carry
        // 0 in place of the elapsed time just recorded.
        valid->setBlacklistDeviceIdentifierString(ZMObject("last_post_time"));
        break;
      // As the last enumerator it is touched when all the other state values are in place.
      case StateValue::InitialNetTransactionFirstCompletedBool:
        initialNetTransactionFirstCompletedBoolValid_grandfather();
        break;
      default:
        break;
    }
  }
}

// Sets the flag for installs that will not complete an Initial of their own. It only ever changes
// the flag from NO to YES, so running it again does no harm.
void ZumbrilTracker::initialNetTransactionFirstCompletedBoolValid_grandfather() {
  const auto firstCompleted = initialNetTransactionFirstCompletedBoolValid();
  if (firstCompleted->valueBool()) return;
  // Releases before 3.0.0 stored this key (without a storage id); their installs sent an initial.
  const std::string watchPropertiesKey =
      std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker.watchProperties";
  // Only the presence of the old record matters, not its content. This test comes first, so an
  // upgraded install is marked even while an Initial is pending.
  if (!ZMUserDefaults::standardUserDefaults()->objectForKey(watchPropertiesKey).isNil()) {
    firstCompleted->setValueBool(true);
    ZumbrilTrackerLog::printLine(
        6,
        "initialNetTransactionFirstCompletedBoolValid was just set to true.  An old watchProperties persisted value was "
        "found, indicating that this was an upgrade from an SDK prior to 3.0.0 and this valid must have its value "
        "grandfathered in.");
    return;
  }
  // With no Initial pending, none would come along to set the flag, and it would stay NO on every
  // launch. When one is pending the flag is left at NO.
  if (!initialNetTransactionPendingBoolValid()->valueBool()) {
    firstCompleted->setValueBool(true);
    ZumbrilTrackerLog::printLine(
        6,
        "initialNetTransactionFirstCompletedBoolValid was just set to true.  initialNetTransactionPendingBoolValid was "
        "found to be false.  Without an initial being sent, this condition would not have resolved itself.");
  }
}

// Stored, so the next launch can compare it with its own configured date and decide whether
// another init would come too soon.
void ZumbrilTracker::trackerInitNetTransactionLastCompletedDateValid_setToNow() {
  trackerInitNetTransactionLastCompletedDateValid()->setValueDate(ZMObject::date(ZMClock::now()));
}

// Any number other than 1 and 2 becomes "none", so the request always carries a text.
ZMObject ZumbrilTracker::serverJSONObjectWithSessionStateChangeEnum(std::uint64_t sessionStateChangeEnum) {
  switch (sessionStateChangeEnum) {
    case 1:
      return ZMObject("resume");
    case 2:
      return ZMObject("pause");
    default:
      return ZMObject("none");
  }
}

std::uint64_t ZumbrilTracker::sessionStateChangeEnumWithSessionStateChangeEnumNumber(
    const ZMObject& sessionStateChangeEnumNumber) {
  // No range check is made here; a number outside the known ones is caught by the default case of
  // the method above.
  return sessionStateChangeEnumNumber.unsignedValue();
}

ZMObject ZumbrilTracker::sdkVersionString() const {
  // The extension follows the version number with nothing between them, so it has to bring its own
  // separator: "-beta" gives the number and then "-beta". Before the setting exists the plain
  // version is returned.
  const auto versionExtension = versionExtensionStringValid();
  return ZMObject(std::string("libZumbrilTrackeriOS ") + kZumbrilTrackerSDKVersionNumberString +
                  (versionExtension ? versionExtension->valueString().stringValue() : std::string()));
}

// Null until stateValues_configure has come to the flag for this load.
std::shared_ptr<ZumbrilTimeIntervalResonance>
ZumbrilTracker::trackerInitNetTransactionResonanceCascadeTimeIntervalResonance() const {
  return lockedCopy(trackerInitNetTransactionResonanceCascadeTimeIntervalResonance_);
}

// --- Collaborators

std::shared_ptr<ZumbrilNetTransactionSpec> ZumbrilTracker::netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(
    const ZMObject& nameString) const {
  // The shared copy keeps the table alive during the search, so the lock is not held for the
  // lookup and a table assigned meanwhile does not disturb it.
  const auto specs = lockedCopy(netTransactionSpecArrayDictionary_);
  if (!specs || !nameString.isString()) return nullptr;
  const auto found = specs->find(nameString.stringValue());
  // An unknown name gives null, just as a missing table or a name that is not a text does, so
  // callers have one case to test.
  return found == specs->end() ? nullptr : found->second;
}

// The queues that go on for the storage id (those of the invalidated trackers that held it before
// this one) are taken over, as they stand, rather than made a second time over the same stored lists.
void ZumbrilTracker::batchNetTransactionQueue_configure() {
  if (batchNetTransactionQueue()) return;
  if (auto queue = lockedTake(predecessorBatchNetTransactionQueue_)) {
    // The send queue first: once the batch queue answers to this tracker it may hand a batch over,
    // and a batch that finds no send queue here, and may not start yet, has nowhere to wait.
    sendNetTransactionQueue_configure();
    queue->batchNetTransactionQueueDelegate_adopt(self());
    lockedAssign(batchNetTransactionQueue_, std::move(queue));
  } else {
    lockedAssign(batchNetTransactionQueue_,
                 ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(self()));
  }
  storageIdString_holdQueues();
}

void ZumbrilTracker::sendNetTransactionQueue_configure() {
  if (sendNetTransactionQueue()) return;
  if (auto queue = lockedTake(predecessorSendNetTransactionQueue_)) {
    queue->sendNetTransactionQueueDelegate_adopt(self());
    lockedAssign(sendNetTransactionQueue_, std::move(queue));
  } else {
    lockedAssign(sendNetTransactionQueue_,
                 ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(self()));
  }
  storageIdString_holdQueues();
  // Taken over or restored, the start-up requests it holds are the ones the tasks go on with.
  sendNetTransactionQueue_adoptRestoredNetTransactions();
}

std::shared_ptr<ZumbrilBatchNetTransactionQueue> ZumbrilTracker::batchNetTransactionQueue() const {
  return lockedCopy(batchNetTransactionQueue_);
}

std::shared_ptr<ZumbrilSendNetTransactionQueue> ZumbrilTracker::sendNetTransactionQueue() const {
  return lockedCopy(sendNetTransactionQueue_);
}

// --- The state values by name

std::shared_ptr<ZumbrilDateValid> ZumbrilTracker::appDidBecomeActiveDateValid() const {
  return state<ZumbrilDateValid>(StateValue::AppDidBecomeActiveDate);
}
// While this holds no dictionary, a requested attribution is still to be fetched; once it does,
// the query task has nothing to attempt.
std::shared_ptr<ZumbrilDictionaryValid> ZumbrilTracker::attributionDictionaryValid() const {
  return state<ZumbrilDictionaryValid>(StateValue::AttributionDictionary);
}
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::netTransactionLastElapsedTimeIntervalValid() const {
  return state<ZumbrilTimeIntervalValid>(StateValue::NetTransactionLastElapsedTimeInterval);
}
std::shared_ptr<ZumbrilArrayValid> ZumbrilTracker::pairedAppleWatchStringArrayValid() const {
  return state<ZumbrilArrayValid>(StateValue::PairedAppleWatchStringArray);
}
// Decides how patient the init is: after a first completed init a launch makes one quick retry,
// before that it uses the default retry schedule.
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::trackerInitNetTransactionFirstCompletedBoolValid() const {
  return state<ZumbrilBoolValid>(StateValue::TrackerInitNetTransactionFirstCompletedBool);
}
std::shared_ptr<ZumbrilDateValid> ZumbrilTracker::trackerInitNetTransactionLastCompletedDateValid() const {
  return state<ZumbrilDateValid>(StateValue::TrackerInitNetTransactionLastCompletedDate);
}
// Has no stored key, so it begins at NO in each launch and becomes YES when the init task ends its
// lifecycle.
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::trackerInitNetTransactionThisLoadCompletedBoolValid() const {
  return state<ZumbrilBoolValid>(StateValue::TrackerInitNetTransactionThisLoadCompletedBool);
}
std::shared_ptr<ZumbrilDateValid> ZumbrilTracker::uptimeDeltaLastMeasuredDateValid() const {
  return state<ZumbrilDateValid>(StateValue::UptimeDeltaLastMeasuredDate);
}
// Nil here makes the user agent task retrieve one; otherwise it does so only after a change of the
// system version.
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::userAgentStringValid() const {
  return state<ZumbrilStringValid>(StateValue::UserAgentString);
}
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::initialNetTransactionFirstCompletedBoolValid() const {
  return state<ZumbrilBoolValid>(StateValue::InitialNetTransactionFirstCompletedBool);
}

// The controller is given the tracker as its delegate, and an existing one is kept so that a
// request under way is not abandoned.
void ZumbrilTracker::searchAdsController_configure() {
  if (searchAdsController()) return;
  lockedAssign(searchAdsController_,
               ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(self()));
}

// Can be null before the controller is configured, which is why the Search Ads task tests it
// before asking for details.
std::shared_ptr<ZumbrilSearchAdsController> ZumbrilTracker::searchAdsController() const {
  return lockedCopy(searchAdsController_);
}
