/*
 * Gives callers outside the tracker a thin forwarding object with which to call its members by
 * name. An internals() overload wraps a tracker in this object, which keeps a reference, and a
 * call on the wrapper goes straight to the tracker's member with the same arguments and hands back
 * its result. The wrapper has no state of its own and adds no lock or change of thread, so a step
 * runs at once on the calling thread. Two macros generate the forwarding methods inside the class
 * and are undefined after it, so including files don't see them.
 */
#pragma once
// The tests' view of a tracker's private part: its own steps and its answers to the layers below,
// by their own names, for the tests, the benchmarks and the test helpers (never installed).
//
//   internals(tracker).customIdStringValid()       (a const tracker gives its const members only)
//   ZumbrilTrackerTestAccess<>::serverJSONObjectWithSessionStateChangeEnum(1)

#include <memory>
#include <utility>

#include "tracker/ZumbrilTracker.hpp"

// Forwards the call, arguments and result as they are, to the tracker's member of that name.
#define ZM_TRACKER_STEP(name)                                    \
  template <class... Arguments>                                  \
  decltype(auto) name(Arguments&&... arguments) const {          \
    return tracker_.name(std::forward<Arguments>(arguments)...); \
  }
// The variant for static members: it names ZumbrilTracker itself rather than tracker_, so it needs
// no tracker object and makes the same call whether Tracker is const or not. In both macros
// decltype(auto) keeps a returned reference a reference, where plain auto would copy the object.
// Deduced arguments can't be braced lists, so a caller has to name the type, as in ZMObject(...)
// instead of {...}.
#define ZM_TRACKER_STATIC_STEP(name)                                    \
  template <class... Arguments>                                         \
  static decltype(auto) name(Arguments&&... arguments) {                \
    return ZumbrilTracker::name(std::forward<Arguments>(arguments)...); \
  }

// Tracker is either ZumbrilTracker or const ZumbrilTracker, and the default lets static steps be
// written with empty angle brackets. The forwarding methods are templates, so a body is compiled
// only when it is called: with a const tracker the class still compiles as a whole, and only a
// call to a non-const member such as a setter is rejected. Private members can be reached only
// while the tracker has this template as a friend, so forwarding has to stay in the class's own
// methods.
template <class Tracker = ZumbrilTracker>
class ZumbrilTrackerTestAccess {
 public:
  // Takes an lvalue and copies nothing, so the tracker must outlive the wrapper.
  explicit ZumbrilTrackerTestAccess(Tracker& tracker) : tracker_(tracker) {}

  // Configuration
  ZM_TRACKER_STEP(configureWithParametersDictionary)
  ZM_TRACKER_STEP(configurationGuardCheckSuccessfulBool)
  ZM_TRACKER_STEP(configuredDate)

  // Settings
  ZM_TRACKER_STEP(settingValid)
  ZM_TRACKER_STEP(logLevelEnumValid)
  ZM_TRACKER_STEP(logMultiLineBoolValid)
  ZM_TRACKER_STEP(storageIdStringValid)
  ZM_TRACKER_STEP(appGUIDPassedParameterStringValid)
  ZM_TRACKER_STEP(appLimitAdTrackingBoolValid)
  ZM_TRACKER_STEP(attributionRequestedBoolValid)
  ZM_TRACKER_STEP(customIdStringValid)
  ZM_TRACKER_STEP(initialIdentityLinkDictionaryValid)
  ZM_TRACKER_STEP(partnerNameStringValid)
  ZM_TRACKER_STEP(versionExtensionStringValid)
  ZM_TRACKER_STEP(appGUIDStringValid)
  ZM_TRACKER_STEP(attributionWaitTimeIntervalValid)
  ZM_TRACKER_STEP(batchFlushTimeIntervalValid)
  ZM_TRACKER_STEP(blacklistedDeviceIdentifierStringArrayValid)
  ZM_TRACKER_STEP(blacklistedEventNameStringArrayValid)
  ZM_TRACKER_STEP(deviceIdStringValid)
  ZM_TRACKER_STEP(initialNetTransactionPendingBoolValid)
  ZM_TRACKER_STEP(deviceLocationAccuracyMetersNumberValid)
  ZM_TRACKER_STEP(searchAdsAttributionSimulatedErrorBoolValid)
  ZM_TRACKER_STEP(sessionTrackingEnumValid)
  ZM_TRACKER_STEP(trackerInitWaitTimeIntervalValid)
  ZM_TRACKER_STEP(updateNetTransactionsIncludeIDFABoolValid)
  ZM_TRACKER_STEP(whitelistArrayValid)
  ZM_TRACKER_STEP(storageIdStringValid_userDefaultKeyNameStringWithIdentiferString)
  ZM_TRACKER_STEP(blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString)
  ZM_TRACKER_STEP(deviceIdStringValid_guaranteedNonNilValueString)

  // State
  ZM_TRACKER_STEP(stateValid)
  ZM_TRACKER_STEP(appDidBecomeActiveDateValid)
  ZM_TRACKER_STEP(attributionDictionaryValid)
  ZM_TRACKER_STEP(netTransactionLastElapsedTimeIntervalValid)
  ZM_TRACKER_STEP(pairedAppleWatchStringArrayValid)
  ZM_TRACKER_STEP(trackerInitNetTransactionFirstCompletedBoolValid)
  ZM_TRACKER_STEP(trackerInitNetTransactionLastCompletedDateValid)
  ZM_TRACKER_STEP(trackerInitNetTransactionThisLoadCompletedBoolValid)
  ZM_TRACKER_STEP(uptimeDeltaLastMeasuredDateValid)
  ZM_TRACKER_STEP(userAgentStringValid)
  ZM_TRACKER_STEP(initialNetTransactionFirstCompletedBoolValid)
  ZM_TRACKER_STEP(trackerInitNetTransactionResonanceCascadeTimeIntervalResonance)
  ZM_TRACKER_STEP(trackerInitNetTransactionLastCompletedDateValid_setToNow)
  ZM_TRACKER_STATIC_STEP(serverJSONObjectWithSessionStateChangeEnum)
  ZM_TRACKER_STATIC_STEP(sessionStateChangeEnumWithSessionStateChangeEnumNumber)

  // Device values
  ZM_TRACKER_STEP(deviceLocation)
  ZM_TRACKER_STEP(setDeviceLocation)
  ZM_TRACKER_STEP(locationController)
  ZM_TRACKER_STEP(deviceLocation_serverDictionary)
  ZM_TRACKER_STEP(searchAdsAttributionDictionary)
  ZM_TRACKER_STEP(setSearchAdsAttributionDictionary)

  // Collaborators
  ZM_TRACKER_STEP(taskArray_evaluate)
  ZM_TRACKER_STEP(batchNetTransactionQueue)
  ZM_TRACKER_STEP(sendNetTransactionQueue)
  ZM_TRACKER_STEP(searchAdsController)
  ZM_TRACKER_STEP(userAgentRetrievalTask)
  ZM_TRACKER_STEP(trackerInitNetTransactionTask)
  ZM_TRACKER_STEP(searchAdsAttributionTask)
  ZM_TRACKER_STEP(initialNetTransactionTask)
  ZM_TRACKER_STEP(updateNetTransactionTask)
  ZM_TRACKER_STEP(getAttributionTask)
  ZM_TRACKER_STEP(basicInitializationSequenceFinishTask)
  ZM_TRACKER_STEP(taskArray)

  // Lifecycle
  ZM_TRACKER_STEP(didFinishLaunchingButDidNotBecomeActiveBool)
  ZM_TRACKER_STEP(setSearchAdsAttributionTask)
  ZM_TRACKER_STEP(setTrackerInitNetTransactionTask)
  ZM_TRACKER_STEP(setInitialNetTransactionTask)
  ZM_TRACKER_STEP(setUpdateNetTransactionTask)
  ZM_TRACKER_STEP(setGetAttributionTask)
  ZM_TRACKER_STEP(trackerInitNetTransactionTaskDictionaryNetTransaction)
  ZM_TRACKER_STEP(initialNetTransactionTaskDictionaryNetTransaction)
  ZM_TRACKER_STEP(setTrackerInitNetTransactionTaskDictionaryNetTransaction)
  ZM_TRACKER_STEP(setInitialNetTransactionTaskDictionaryNetTransaction)
  ZM_TRACKER_STEP(setGetAttributionTaskDictionaryNetTransaction)

  // Requests and answers
  ZM_TRACKER_STEP(sendSessionNetTransactionWithSessionStateChangeEnum)
  ZM_TRACKER_STEP(sendUpdateNetTransaction)
  ZM_TRACKER_STEP(sendEvent_run)
  ZM_TRACKER_STEP(dictionaryNetTransactionWithSpecNameString)
  ZM_TRACKER_STEP(netTransactionSpecArrayDictionary_netTransactionSpecWithNameString)
  ZM_TRACKER_STEP(getAttributionNetTransaction_didCompleteSuccessfully)
  ZM_TRACKER_STEP(validArrayDictionary)
  ZM_TRACKER_STEP(serial_dispatch_queue_t)

  // ZMValidDelegate
  ZM_TRACKER_STEP(valid_permittedToCalculateOrSendBool)
  ZM_TRACKER_STEP(valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString)

  // ZumbrilNetTransactionDelegate
  ZM_TRACKER_STEP(netTransaction_configurationGuardCheckSuccessfulBool)
  ZM_TRACKER_STEP(netTransaction_mayStartBool)
  ZM_TRACKER_STEP(netTransaction_isBlacklistedBool)
  ZM_TRACKER_STEP(netTransaction_hostnameString)

  // The queue delegates
  ZM_TRACKER_STEP(netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock)

  // ZumbrilSearchAdsControllerDelegate
  ZM_TRACKER_STEP(searchAdsController_simulatedError)
  ZM_TRACKER_STEP(searchAdsController_simulatedAttributionDetailsDictionaryBool)
  ZM_TRACKER_STEP(searchAdsController_simulatedAttributionDetailsDictionary)
  ZM_TRACKER_STEP(searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary)
  ZM_TRACKER_STEP(searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking)
  ZM_TRACKER_STEP(searchAdsController_didFinishUnsuccessfullyAndReturnError)

 private:
  // A reference member does not take on the constness of the wrapper. That is why the const
  // forwarding methods can still call setters when Tracker is ZumbrilTracker; only the template
  // argument decides what is allowed.
  Tracker& tracker_;
};

#undef ZM_TRACKER_STEP
#undef ZM_TRACKER_STATIC_STEP

// Chosen for a tracker the caller may modify. The wrapper is returned by value and is cheap to
// make anew for a single call.
inline ZumbrilTrackerTestAccess<ZumbrilTracker> internals(ZumbrilTracker& tracker) {
  return ZumbrilTrackerTestAccess<ZumbrilTracker>(tracker);
}
// Chosen for a const tracker, so constness carries through to the forwarded calls.
inline ZumbrilTrackerTestAccess<const ZumbrilTracker> internals(const ZumbrilTracker& tracker) {
  return ZumbrilTrackerTestAccess<const ZumbrilTracker>(tracker);
}
// The pointer must not be null, since it is dereferenced here. The wrapper does not share
// ownership: with a temporary pointer that is the last owner, a call chained in the same statement
// works, but a stored wrapper would refer to a destroyed tracker.
inline ZumbrilTrackerTestAccess<ZumbrilTracker> internals(const std::shared_ptr<ZumbrilTracker>& tracker) {
  // Dereferencing a const shared_ptr still yields a non-const ZumbrilTracker, so this picks the
  // modifiable overload.
  return internals(*tracker);
}
