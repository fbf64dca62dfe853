#pragma once
// ZumbrilTracker: the library's public face. The host configures one tracker and reports events,
// deep links, identity links and the app's lifecycle; the tracker turns them into requests to the
// measurement server, keeps its state across launches and hands the server's attribution to the
// host's delegate.
//
//   #include "tracker/ZumbrilTrackeriOS.hpp"
//
//   auto tracker = ZumbrilTracker::shared();
//   tracker->configureWithParametersDictionary(
//       ZMDictionary{{kZMBParamAppGUIDStringKey, "your-app-guid"},
//                    {kZMBParamRetrieveAttributionBoolKey, true},
//                    {kZMBParamLogLevelEnumKey, kZMBLogLevelEnumInfo}},
//       myDelegate);  // a std::shared_ptr<ZumbrilTrackerDelegate>, held weakly
//   ZMApplication::sharedApplication().didFinishLaunching();
//   ZMApplication::sharedApplication().didBecomeActive();
//
// Configure exactly once; until then every other operation (but the delegate, the host-name setter,
// the version and invalidate) is dropped with a warning. Nothing here throws into the host.
//
// The class opens with everything a host calls. Below the marked line and in its private part are
// the tracker's answers to the layers below it (it is the delegate of its validated values, its
// transactions, its two queues and its Search Ads controller) and its own steps; a host has no use
// for them.
//
// Threads: every operation may be called from any thread. The host's configuration runs on the
// caller's thread, one configuration at a time; the send operations queue their work on the
// tracker's serial queue. Members that several threads touch are guarded by the tracker's lock (a
// leaf lock, never held while calling out) or are atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValidTypes.hpp"
#include "net/ZumbrilNetTransactionDelegate.hpp"
#include "net/ZumbrilNetTransactionQueueDelegate.hpp"
#include "net/ZumbrilNetTypes.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"
#include "tracker/ZumbrilTrackerConstants.hpp"
#include "tracker/ZumbrilTrackerDelegate.hpp"
#include "tracker/ZumbrilTrackerSettings.hpp"
#include "tracker/ZumbrilTrackerState.hpp"

class ZumbrilArrayValid;
class ZumbrilBatchNetTransactionQueue;
class ZumbrilBoolValid;
class ZumbrilDictionaryNetTransaction;
class ZumbrilDateValid;
class ZumbrilDictionaryValid;
class ZumbrilEnumNumberValid;
class ZumbrilEvent;
class ZumbrilIntegerNumberValid;
class ZumbrilNumberValid;
class ZumbrilSendNetTransactionQueue;
class ZumbrilStringValid;
class ZumbrilTimeIntervalResonance;
class ZumbrilTask;
class ZumbrilTimeIntervalValid;
class ZumbrilValid;
class ZumbrilWaitingEvent;
struct ZumbrilEventRequestValues;
class ZumbrilWaitingEvents;

// Posted on the default notification centre when the start-up sequence has ended; the object is the
// tracker.
inline constexpr const char* kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName =
    "Tracker.basicInitializationSequenceDidFinish";

class ZumbrilUserAgentRetrieval;
class ZMTimer;

class ZumbrilTracker final : public ZumbrilSearchAdsControllerDelegate,
                             public ZMDictionaryNetTransactionDelegate,
                             public ZumbrilBatchNetTransactionQueueDelegate,
                             public ZumbrilSendNetTransactionQueueDelegate,
                             public std::enable_shared_from_this<ZumbrilTracker> {
 public:
  using Delegate = std::shared_ptr<ZumbrilTrackerDelegate>;

  // ======================================================================== Host-facing
  // None throws into the host or waits on the network. Where an argument is a ZMObject, a value of
  // a kind the operation does not take counts as nil.

  // --- Making, configuring and ending a tracker: on the caller's thread, to the end.
  // The shared tracker, made unconfigured on the first call (and again after its invalidate).
  static std::shared_ptr<ZumbrilTracker> shared();
  // A new unconfigured tracker of the host's own.
  static std::shared_ptr<ZumbrilTracker> init();
  // A new configured tracker; nullptr when the parameters are refused (see configure).
  static std::shared_ptr<ZumbrilTracker> initWithParametersDictionary(const ZMObject& parametersDictionary,
                                                                      const Delegate& delegate);
  // The same with the version extension " (Xamarin)".
  static std::shared_ptr<ZumbrilTracker> initXamarinWithParametersDictionary(const ZMObject& parametersDictionary,
                                                                             const Delegate& delegate);
  // Configures a tracker made by shared() or init(); once only (a second call: a warning, no change).
  // Refused with an error line, the tracker left unconfigured: no dictionary, neither an app GUID nor
  // a partner name, a storage id that another live tracker holds. A setting of the wrong kind or
  // out of range takes its default (a number its bound), with a warning; a nil delegate is no change.
  void configureWithParametersDictionary(const ZMObject& parametersDictionary, const Delegate& delegate);
  // Stops the tracker's own reactions (the start-up sequence, the lifecycle), drops its delegate and,
  // for the shared tracker, lets shared() make a new one. Queued sends and queued requests go on.
  void invalidate();

  // The host's delegate, held weakly and called on the main queue; nil clears it. Any thread.
  Delegate trackerDelegate() const;
  void setTrackerDelegate(const Delegate& trackerDelegate);

  // --- Sends, from any thread. Each returns at once; its request is made on the tracker's serial
  // queue, in the order of the calls. Before configuration a send is dropped with a warning.

  // The event as it is now (a copy is taken; the host may change or reuse its event); nil: a warning.
  void sendEvent(const std::shared_ptr<const ZumbrilEvent>& event);
  // A custom event of that name (no text: "Custom", with a warning); the info is a text or a
  // dictionary (anything else: none).
  void sendEventWithNameString(const ZMObject& nameString, const ZMObject& infoObject);
  void sendEventWithNameString(const ZMObject& nameString, const ZMObject& infoObject,
                               const ZMObject& appStoreReceiptBase64EncodedString);
  // Not a dictionary, or nested too deep: refused with a warning.
  void sendIdentityLinkWithDictionary(const ZMObject& identityLinkDictionary);
  // The opened URL's absolute text and the application that opened it (either may be nil).
  void sendDeepLinkWithOpenURL(const ZMObject& openURLString, const ZMObject& sourceApplicationString);
  // A watch event, sent as the custom event above; the first one on a device without a recorded
  // pairing reports the pairing first.
  void sendWatchEventWithNameString(const ZMObject& nameString, const ZMObject& infoString);
  // Reports a paired watch (nil: one without an id) once per id.
  void handleWatchEventsWithWatchIdString(const ZMObject& watchIdString);
  void handleWatchEvents();
  // The app's own limit-ad-tracking choice; a change is reported by an update.
  void setAppLimitAdTrackingBool(bool appLimitAdTrackingBool);

  // --- Getters and the host name, from any thread.
  // The tracker's device id; nil (after a warning) before configuration, else never nil.
  ZMObject deviceIdString();
  // The attribution the server returned (a dictionary); nil before configuration or before any.
  ZMObject attributionDictionary();
  // Sets the server host name on the main queue, a moment later; a text that is not a host name is
  // refused with an error line naming the host in use, and a call before configuration with a
  // warning. nil goes back to the default.
  void setServerHostnameString(const ZMObject& serverHostnameString);

  // YES once the tracker has been configured.
  bool configuredBool() const { return configuredBool_.load(std::memory_order_acquire); }
  bool invalidatedBool() const { return invalidatedBool_.load(std::memory_order_acquire); }
  // The storage id's text, or nil.
  ZMObject description() const;
  // "libZumbrilTrackeriOS 3.1.4" and the version extension.
  ZMObject sdkVersionString() const;

  // The older names of the operations above.
  static std::shared_ptr<ZumbrilTracker> initZumbrilWithParams(const ZMObject& parametersDictionary);
  void trackEvent(const ZMObject& nameString, const ZMObject& valueString);
  void trackEvent(const ZMObject& nameString, const ZMObject& valueString,
                  const ZMObject& appStoreReceiptBase64EncodedString);
  void trackWatchEvent(const ZMObject& nameString, const ZMObject& valueString);
  void sendDeepLink(const ZMObject& openURLString, const ZMObject& sourceApplicationString);
  void identityLinkEvent(const ZMObject& identityLinkDictionary);
  void setLimitAdTracking(bool limitAdTrackingBool);
  void handleWatchEvents(const ZMObject& watchIdString);
  void sendEventWithEventStandardParameters(const std::shared_ptr<const ZumbrilEvent>& event);
  ZMObject getZumbrilDeviceId();
  ZMObject getDeviceId();
  ZMObject retrieveAttribution();

  // ======================================================================== The library's own
  // A host does not call these: the tracker is made by shared() and the initialisers only (the
  // argument's type is private), and ends with its last holder.

 private:
  struct Private {};
  template <class Tracker>
  friend class ZumbrilTrackerTestAccess;  // the tests' view of the private part (not installed)

 public:
  explicit ZumbrilTracker(Private);
  ~ZumbrilTracker() override;
  ZumbrilTracker(const ZumbrilTracker&) = delete;
  ZumbrilTracker& operator=(const ZumbrilTracker&) = delete;

 private:
  // ======================================================================== Configuration

  // Whether the dictionary may configure the tracker (source 1: an app GUID or a partner name).
  bool configureMayProceedBoolWithParametersDictionary(const ZMObject& parametersDictionary,
                                                       ZumbrilTrackerConfigurationSource configurationSourceEnum);
  // The configuration routine, for the host's parameters (source 1) and the server's init answer
  // (source 2). Runs to its end on the caller's thread, one run at a time; catches nothing.
  void configureWithParametersDictionary(const ZMObject& parametersDictionary, const Delegate& delegate,
                                         ZumbrilTrackerConfigurationSource configurationSourceEnum);
  // The host-facing guard: YES once the host's configuration has made everything the host's calls
  // use, else NO after the warning "A public method was called before ...".
  bool configurationGuardCheckSuccessfulBool() const;
  void logController_configure();
  void logController_printTrackerInitialized();
  ZMObject configuredDate() const;

  // ======================================================================== Settings

  std::shared_ptr<ZumbrilValid> settingValid(ZumbrilTrackerSetting setting) const;
  // Creates the setting when absent, then applies the value by the setting's rule for the source.
  void setting_configureWithValueObject(ZumbrilTrackerSetting setting, const ZMObject& valueObject,
                                        ZumbrilTrackerConfigurationSource configurationSourceEnum);

  std::shared_ptr<ZumbrilEnumNumberValid> logLevelEnumValid() const;
  std::shared_ptr<ZumbrilBoolValid> logMultiLineBoolValid() const;
  std::shared_ptr<ZumbrilStringValid> storageIdStringValid() const;
  std::shared_ptr<ZumbrilStringValid> appGUIDPassedParameterStringValid() const;
  std::shared_ptr<ZumbrilBoolValid> appLimitAdTrackingBoolValid() const;
  std::shared_ptr<ZumbrilBoolValid> attributionRequestedBoolValid() const;
  std::shared_ptr<ZumbrilStringValid> customIdStringValid() const;
  std::shared_ptr<ZumbrilDictionaryValid> initialIdentityLinkDictionaryValid() const;
  std::shared_ptr<ZumbrilStringValid> partnerNameStringValid() const;
  std::shared_ptr<ZumbrilStringValid> serverHostnameStringValid() const;
  std::shared_ptr<ZumbrilStringValid> versionExtensionStringValid() const;
  std::shared_ptr<ZumbrilStringValid> appGUIDStringValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> attributionWaitTimeIntervalValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> batchFlushTimeIntervalValid() const;
  std::shared_ptr<ZumbrilArrayValid> blacklistedDeviceIdentifierStringArrayValid() const;
  std::shared_ptr<ZumbrilArrayValid> blacklistedEventNameStringArrayValid() const;
  std::shared_ptr<ZumbrilStringValid> deviceIdStringValid() const;
  std::shared_ptr<ZumbrilBoolValid> initialNetTransactionPendingBoolValid() const;
  std::shared_ptr<ZumbrilNumberValid> deviceLocationAccuracyMetersNumberValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> deviceLocationTimeoutTimeIntervalValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> deviceLocationStalenessTimeIntervalValid() const;
  std::shared_ptr<ZumbrilIntegerNumberValid> searchAdsAttributionAttemptsIntegerValid() const;
  std::shared_ptr<ZumbrilBoolValid> searchAdsAttributionSimulatedAttributionDetailsDictionaryBoolValid() const;
  std::shared_ptr<ZumbrilDictionaryValid> searchAdsAttributionSimulatedAttributionDetailsDictionaryValid() const;
  std::shared_ptr<ZumbrilBoolValid> searchAdsAttributionSimulatedErrorBoolValid() const;
  std::shared_ptr<ZumbrilIntegerNumberValid> searchAdsAttributionSimulatedErrorCodeIntegerValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> searchAdsAttributionRetryWaitTimeIntervalValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> searchAdsAttributionTimeoutTimeIntervalValid() const;
  std::shared_ptr<ZumbrilEnumNumberValid> sessionTrackingEnumValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> trackerInitWaitTimeIntervalValid() const;
  std::shared_ptr<ZumbrilBoolValid> updateNetTransactionsIncludeIDFABoolValid() const;
  std::shared_ptr<ZumbrilArrayValid> whitelistArrayValid() const;

  // The stored key of an identifier: the reverse-DNS prefix, ".ZumbrilTracker.", the identifier and,
  // with a non-empty storage id, "." and the storage id.
  ZMObject storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(const ZMObject& identiferString) const;
  // NO for nil; else whether the server's device-identifier blacklist holds an equal text.
  bool blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(const ZMObject& identifierString) const;
  // NO without a whitelist; else whether it holds an equal text.
  bool whitelistArrayValid_containsString(const ZMObject& string) const;
  bool whitelistArrayValid_containsLocation() const;
  // NO for a non-text; else whether the server's event-name blacklist holds an equal text.
  bool blacklistedEventNameStringArrayValid_containsEventNameString(const ZMObject& eventNameString) const;
  // YES when the list holds no text (or there is no list): it blacklists no event.
  bool blacklistedEventNameStringArrayValid_emptyBool() const;
  // 1 or 2, 0 for any other value.
  std::uint64_t sessionTrackingEnum() const;
  // The device id's text, or "" when it is empty or absent.
  ZMObject deviceIdStringValid_guaranteedNonNilValueString() const;

  // ======================================================================== State

  std::shared_ptr<ZumbrilValid> stateValid(ZumbrilTrackerStateValue stateValue) const;
  // Creates the state values that are absent, in their order, with their first touches and the
  // grandfathering of the first-initial flag.
  void stateValues_configure();

  std::shared_ptr<ZumbrilDateValid> appDidBecomeActiveDateValid() const;
  std::shared_ptr<ZumbrilDictionaryValid> attributionDictionaryValid() const;
  std::shared_ptr<ZumbrilTimeIntervalValid> netTransactionLastElapsedTimeIntervalValid() const;
  std::shared_ptr<ZumbrilArrayValid> pairedAppleWatchStringArrayValid() const;
  std::shared_ptr<ZumbrilBoolValid> trackerInitNetTransactionFirstCompletedBoolValid() const;
  std::shared_ptr<ZumbrilDateValid> trackerInitNetTransactionLastCompletedDateValid() const;
  std::shared_ptr<ZumbrilBoolValid> trackerInitNetTransactionThisLoadCompletedBoolValid() const;
  std::shared_ptr<ZumbrilDateValid> uptimeDeltaLastMeasuredDateValid() const;
  std::shared_ptr<ZumbrilStringValid> userAgentStringValid() const;
  std::shared_ptr<ZumbrilBoolValid> initialNetTransactionFirstCompletedBoolValid() const;
  // The init's back-off schedule: 10, 20, 30 and then every 60 s, made once per tracker.
  std::shared_ptr<ZumbrilTimeIntervalResonance> trackerInitNetTransactionResonanceCascadeTimeIntervalResonance() const;

  void trackerInitNetTransactionLastCompletedDateValid_setToNow();
  static ZMObject serverJSONObjectWithSessionStateChangeEnum(std::uint64_t sessionStateChangeEnum);
  static std::uint64_t sessionStateChangeEnumWithSessionStateChangeEnumNumber(const ZMObject& sessionStateChangeEnumNumber);

  // The nine build option names, sent with the init.
  ZMObject buildOptionNameStringArray() const;
  // Seconds since the app last became active (since the configuration until then); 0 without a date.
  double appDidBecomeActiveDateValid_upTimeInterval() const;
  // Seconds since the previous measurement, 0 for the first; starts a new measurement.
  double uptimeDeltaLastMeasuredDateValid_uptimeDeltaTimeInterval();

  // ======================================================================== Device values

  // The last location fix kept, and the one-shot requester while a request runs.
  std::optional<ZumbrilLocation> deviceLocation() const;
  void setDeviceLocation(std::optional<ZumbrilLocation> deviceLocation);
  std::shared_ptr<ZumbrilLocationController> locationController() const;
  // {"latitude", "longitude", "accuracy", "time"} of the kept fix; nil without one.
  ZMObject deviceLocation_serverDictionary() const;
  // The Search Ads result waiting to go out with the Initial.
  ZMObject searchAdsAttributionDictionary() const;
  void setSearchAdsAttributionDictionary(const ZMObject& searchAdsAttributionDictionary);

  // ======================================================================== Collaborators

  void netTransactionSpecArrayDictionary_configure();
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(
      const ZMObject& nameString) const;
  void batchNetTransactionQueue_configure();
  void sendNetTransactionQueue_configure();
  // Once, as the send queue is made: of the init, Initial, update and attribution query requests it
  // restored, one of each kind is kept and the others are dropped; the kept init, Initial and
  // query become their tasks' current transactions, so that each task goes on with it.
  void sendNetTransactionQueue_adoptRestoredNetTransactions();
  // The send queue holds a request of that spec that has not completed.
  bool sendNetTransactionQueue_holdsIncompleteNetTransaction(std::string_view specNameString) const;
  void searchAdsController_configure();
  // Builds the registry of device and app values once.
  void validArrayDictionary_configure();
  // Creates the start-up tasks that are absent, in their order.
  void tasks_configure();
  // Evaluates the start-up tasks in their order; nothing once invalidated.
  void taskArray_evaluate();
  // Registers the three lifecycle observers that are absent.
  void NSNotificationCenter_configure();
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> batchNetTransactionQueue() const;
  std::shared_ptr<ZumbrilSendNetTransactionQueue> sendNetTransactionQueue() const;
  std::shared_ptr<ZumbrilSearchAdsController> searchAdsController() const;

  // The start-up tasks (nullptr until made) and the current transactions of three of them.
  std::shared_ptr<ZumbrilTask> userAgentRetrievalTask() const { return lockedCopy(userAgentRetrievalTask_); }
  std::shared_ptr<ZumbrilTask> trackerInitNetTransactionTask() const { return lockedCopy(trackerInitNetTransactionTask_); }
  std::shared_ptr<ZumbrilTask> searchAdsAttributionTask() const { return lockedCopy(searchAdsAttributionTask_); }
  std::shared_ptr<ZumbrilTask> initialNetTransactionTask() const { return lockedCopy(initialNetTransactionTask_); }
  std::shared_ptr<ZumbrilTask> updateNetTransactionTask() const { return lockedCopy(updateNetTransactionTask_); }
  std::shared_ptr<ZumbrilTask> getAttributionWaitTask() const { return lockedCopy(getAttributionWaitTask_); }
  std::shared_ptr<ZumbrilTask> getAttributionTask() const { return lockedCopy(getAttributionTask_); }
  std::shared_ptr<ZumbrilTask> basicInitializationSequenceFinishTask() const {
    return lockedCopy(basicInitializationSequenceFinishTask_);
  }
  // The eight tasks that exist, in their order.
  std::vector<std::shared_ptr<ZumbrilTask>> taskArray() const;
  void userAgentRetrievalTask_configure();
  void trackerInitNetTransactionTask_configure();
  // Also gives an existing task the Search Ads settings of the latest configuration.
  void searchAdsAttributionTask_configure();
  void initialNetTransactionTask_configure();
  void updateNetTransactionTask_configure();
  void getAttributionWaitTask_configure();
  void getAttributionTask_configure();
  void basicInitializationSequenceFinishTask_configure();
  bool userAgentRetrievalTask_shouldAttemptBool();
  void userAgentRetrievalTask_startAttempt();
  void userAgentRetrievalTask_didBecomeLifecycleCompleteBlock();
  bool trackerInitNetTransactionTask_shouldAttemptBool();
  // YES when the last init answer is less than the init wait older than the configuration.
  bool trackerInitNetTransactionTask_shouldSkipBecauseReinitializedTooSoonBool();
  void trackerInitNetTransactionTask_startAttempt();
  void trackerInitNetTransactionTask_didBecomeLifecycleCompleteBlock();
  // The Search Ads attempts' schedule: attempts - 1 waits of the retry wait, or none.
  std::shared_ptr<ZumbrilTimeIntervalResonance> searchAdsAttributionTask_defaultRetryTimeIntervalResonance();
  bool searchAdsAttributionTask_shouldAttemptBool();
  void searchAdsAttributionTask_startAttempt();
  bool initialNetTransactionTask_shouldAttemptBool();
  void initialNetTransactionTask_startAttempt();
  void initialNetTransactionTask_didBecomeLifecycleCompleteBlock();
  bool updateNetTransactionTask_shouldAttemptBool();
  void updateNetTransactionTask_startAttempt();
  bool getAttributionWaitTask_shouldAttemptBool();
  void getAttributionWaitTask_startAttempt();
  // Lets the attribution wait's delayed step go, if one is armed: it would start nothing for an
  // invalidated tracker, and it holds the tracker.
  void getAttributionWaitTimer_invalidate();
  bool getAttributionTask_shouldAttemptBool();
  void getAttributionTask_startAttempt();
  void getAttributionTask_didBecomeLifecycleCompleteBlock();
  void basicInitializationSequenceFinishTask_startAttempt();

  // ======================================================================== Lifecycle

  void appDidFinishLaunchingNotificationObserver_configure();
  void appDidBecomeActiveNotificationObserver_configure();
  void appWillResignActiveNotificationObserver_configure();
  void appDidFinishLaunchingNotificationObserver_remove();
  void appDidBecomeActiveNotificationObserver_remove();
  void appWillResignActiveNotificationObserver_remove();
  void appDidFinishLaunchingNotificationObserver_didObserveNotification(const ZMNotification& notification);
  void appDidBecomeActiveNotificationObserver_didObserveNotification(const ZMNotification& notification);
  void appWillResignActiveNotificationObserver_didObserveNotification(const ZMNotification& notification);
  bool didFinishLaunchingButDidNotBecomeActiveBool() const { return didFinishLaunchingButDidNotBecomeActiveBool_.load(); }

  void setSearchAdsAttributionTask(std::shared_ptr<ZumbrilTask> task) { lockedAssign(searchAdsAttributionTask_, std::move(task)); }
  void setTrackerInitNetTransactionTask(std::shared_ptr<ZumbrilTask> task) {
    lockedAssign(trackerInitNetTransactionTask_, std::move(task));
  }
  void setInitialNetTransactionTask(std::shared_ptr<ZumbrilTask> task) {
    lockedAssign(initialNetTransactionTask_, std::move(task));
  }
  void setUpdateNetTransactionTask(std::shared_ptr<ZumbrilTask> task) { lockedAssign(updateNetTransactionTask_, std::move(task)); }
  void setGetAttributionTask(std::shared_ptr<ZumbrilTask> task) { lockedAssign(getAttributionTask_, std::move(task)); }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> trackerInitNetTransactionTaskDictionaryNetTransaction() const {
    return lockedCopy(trackerInitNetTransactionTaskDictionaryNetTransaction_);
  }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> initialNetTransactionTaskDictionaryNetTransaction() const {
    return lockedCopy(initialNetTransactionTaskDictionaryNetTransaction_);
  }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> getAttributionTaskDictionaryNetTransaction() const {
    return lockedCopy(getAttributionTaskDictionaryNetTransaction_);
  }
  void setTrackerInitNetTransactionTaskDictionaryNetTransaction(std::shared_ptr<ZumbrilDictionaryNetTransaction> netTransaction) {
    lockedAssign(trackerInitNetTransactionTaskDictionaryNetTransaction_, std::move(netTransaction));
  }
  void setInitialNetTransactionTaskDictionaryNetTransaction(std::shared_ptr<ZumbrilDictionaryNetTransaction> netTransaction) {
    lockedAssign(initialNetTransactionTaskDictionaryNetTransaction_, std::move(netTransaction));
  }
  void setGetAttributionTaskDictionaryNetTransaction(std::shared_ptr<ZumbrilDictionaryNetTransaction> netTransaction) {
    lockedAssign(getAttributionTaskDictionaryNetTransaction_, std::move(netTransaction));
  }

  // ======================================================================== Requests and answers

  // The tracker's own sends: a session resume (1), pause (2) or other (3: "none"), and an update of
  // the watched values that changed (with nothing to send, the update task is completed).
  void sendSessionNetTransactionWithSessionStateChangeEnum(std::uint64_t sessionStateChangeEnum);
  void sendUpdateNetTransaction();
  // The watch pairing itself, without a guard of its own.
  void handleWatchEventsWithWatchIdString(const ZMObject& watchIdString, bool calledByEventBool);

  // A new dictionary transaction of the named spec with the request-local values, the tracker as
  // its delegate; nullptr when refused.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> dictionaryNetTransactionWithSpecNameString(
      const ZMObject& specNameString, ZumbrilValidArrayDictionaryPointer localValidArrayDictionary, bool startBool);
  // The handlers set on the table's four specs.
  void initNetTransaction_didCompleteSuccessfully(const NetTransaction& netTransaction,
                                                  const ZMObject& responseDictionary);
  void initNetTransaction_didCompleteUnsuccessfully(const NetTransaction& netTransaction,
                                                    const ZMObject& responseDictionary);
  void initialNetTransaction_didCompleteSuccessfully(const NetTransaction& netTransaction,
                                                     const ZMObject& responseDictionary);
  void initialNetTransaction_didCompleteUnsuccessfully(const NetTransaction& netTransaction,
                                                       const ZMObject& responseDictionary);
  void updateNetTransaction_didCompleteSuccessfully(const NetTransaction& netTransaction,
                                                    const ZMObject& responseDictionary);
  void updateNetTransaction_didCompleteUnsuccessfully(const NetTransaction& netTransaction,
                                                      const ZMObject& responseDictionary);
  void getAttributionNetTransaction_didCompleteSuccessfully(const NetTransaction& netTransaction,
                                                            const ZMObject& responseDictionary);
  void getAttributionNetTransaction_didCompleteUnsuccessfully(const NetTransaction& netTransaction,
                                                              const ZMObject& responseDictionary);
  ZumbrilValidArrayDictionaryPointer validArrayDictionary() const;
  const ZMQueue& serial_dispatch_queue_t() const { return serial_dispatch_queue_t_; }

  // ======================================================================== Rules and answers

  // "ZI" and a new UUID's text without its hyphens: 34 characters.
  static ZMObject randomGeneratedTrackingDeviceIdString();
  ZMObject userDefaultKeyNameStringWithIdentiferString(const ZMObject& identiferString) override;

  // ZMValidDelegate
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) override;
  bool valid_permissionFollowsPermissionInputsBool() const override;
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) override;
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>& valid) override;

  // ZumbrilNetTransactionDelegate
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransaction_netTransactionSpecWithNameString(
      const NetTransaction& netTransaction, const ZMObject& nameString) override;
  bool netTransaction_configurationGuardCheckSuccessfulBool(const NetTransaction& netTransaction) override;
  bool netTransaction_mayStartBool(const NetTransaction& netTransaction) override;
  bool netTransaction_isBlacklistedBool(const NetTransaction& netTransaction) override;
  ZMObject netTransaction_userAgentString(const NetTransaction& netTransaction) override;
  ZMObject netTransaction_hostnameString(const NetTransaction& netTransaction) override;
  std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> netTransaction_batchNetTransactionQueue(
      const NetTransaction& netTransaction) override;
  std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> netTransaction_sendNetTransactionQueue(
      const NetTransaction& netTransaction) override;
  void netTransaction_didDetermineElapsedTimeInterval(const NetTransaction& netTransaction,
                                                      double elapsedTimeInterval) override;
  ZumbrilValidArrayDictionaryPointer netTransaction_validArrayDictionary(const NetTransaction& netTransaction) override;

  // The queue delegates
  ZMObserverToken netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
      const std::shared_ptr<ZumbrilNetTransactionQueue>& netTransactionQueue, std::function<void()> block) override;
  double batchNetTransactionQueue_batchFlushTimeInterval(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) override;
  std::int64_t batchNetTransactionQueue_flushAfterItemsCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) override;
  std::int64_t batchNetTransactionQueue_arrayItemsMaximumCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) override;
  // The start-up requests: the tasks go on with those restored before their first evaluation.
  bool sendNetTransactionQueue_restoresAtSetUpBool(const ZMObject& specNameString) override;

  // ZumbrilSearchAdsControllerDelegate
  bool searchAdsController_simulatedErrorBool(const Controller& controller) override;
  std::optional<ZumbrilSearchAdsError> searchAdsController_simulatedError(const Controller& controller) override;
  bool searchAdsController_simulatedAttributionDetailsDictionaryBool(const Controller& controller) override;
  ZMObject searchAdsController_simulatedAttributionDetailsDictionary(const Controller& controller) override;
  void searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(
      const Controller& controller, const ZMObject& searchAdsAttributionDictionary) override;
  void searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(const Controller& controller) override;
  void searchAdsController_didFinishUnsuccessfullyAndReturnError(const Controller& controller,
                                                                 const ZumbrilSearchAdsError& error,
                                                                 bool shouldRetryBool) override;

  // The may-start rule and its two questions.
  bool toStartRequiresCurrentLoadInitCompleteBoolForNetTransaction(const NetTransaction& netTransaction) const;
  bool toStartRequiresFirstInitialCompleteBoolForNetTransaction(const NetTransaction& netTransaction) const;
  std::shared_ptr<ZumbrilTracker> self() { return shared_from_this(); }
  static bool mayProceedBoolWithParametersDictionary(const ZMObject& parametersDictionary,
                                                     ZumbrilTrackerConfigurationSource configurationSourceEnum);
  template <class Slot>
  Slot lockedCopy(const Slot& slot) const {
    std::lock_guard<std::mutex> lock(membersMutex_);
    return slot;
  }
  template <class Slot>
  Slot lockedTake(Slot& slot) {
    std::lock_guard<std::mutex> lock(membersMutex_);
    return std::exchange(slot, Slot());
  }
  template <class Slot>
  void lockedAssign(Slot& slot, Slot value) {
    std::lock_guard<std::mutex> lock(membersMutex_);
    slot = std::move(value);
  }
  template <class Valid>
  std::shared_ptr<Valid> setting(ZumbrilTrackerSetting which) const {
    return std::static_pointer_cast<Valid>(settingValid(which));
  }
  template <class Valid>
  std::shared_ptr<Valid> state(ZumbrilTrackerStateValue which) const {
    return std::static_pointer_cast<Valid>(stateValid(which));
  }

  // Configuration steps (ZumbrilTrackerConfiguration.cpp)
  void applySettings(ZumbrilTrackerSetting first, ZumbrilTrackerSetting last, const ZMObject& parametersDictionary,
                     const ZMObject& flagsDictionary, const ZMObject& searchAdsDictionary,
                     ZumbrilTrackerConfigurationSource configurationSourceEnum);
  ZMObject parametersSubDictionary(const char* validNameString, const ZMObject& object);
  // The value a setting reads from the configuration dictionaries.
  ZMObject settingValueObject(const ZumbrilTrackerSettingRow& row, const ZMObject& parametersDictionary,
                              const ZMObject& flagsDictionary, const ZMObject& searchAdsDictionary);
  void printStandardUserDefaults();
  bool sharedInstanceBool() const;

  // Settings (ZumbrilTrackerSettingsApply.cpp)
  std::shared_ptr<ZumbrilValid> setting_configure(const ZumbrilTrackerSettingRow& row);
  // The value a right-kind input validates to, for the rules that take only what the setting
  // accepts; nil when the setting's own validation refuses it.
  ZMObject settingAcceptedValueObject(const ZumbrilTrackerSettingRow& row, const ZMObject& valueObject) const;
  void appGUIDStringValid_applyFallback();
  void initialNetTransactionFirstCompletedBoolValid_grandfather();
  void deviceIdStringValid_applyGeneration();

  // Queues the block on the serial queue, behind the configuration guard, catching what it throws.
  void serialQueue_asyncGuarded(const char* siteUUIDString, std::function<void(ZumbrilTracker&)> block);
  void sendEvent_enqueue(const ZumbrilEvent* event);
  void sendEvent_run(const ZumbrilEvent* event);
  // The request of an event taken from the waiting events.
  void sendEvent_runWaiting(ZumbrilWaitingEvent& event);
  void sendEvent_request(const ZumbrilEventRequestValues& values);
  void sendUpdateNetTransaction_run();

  // The tasks (ZumbrilTrackerTasks.cpp) and the lifecycle observers (ZumbrilTrackerLifecycle.cpp).
  std::shared_ptr<ZumbrilTask> makeTask(const char* nameString, std::vector<std::shared_ptr<ZumbrilTask>> prerequisites,
                                        double attemptTimeoutTimeInterval,
                                        std::shared_ptr<ZumbrilTimeIntervalResonance> schedule,
                                        std::function<bool(const std::shared_ptr<ZumbrilTask>&)> shouldAttemptBlock,
                                        void (ZumbrilTracker::*start)(), void (ZumbrilTracker::*lifecycleComplete)());
  void task_configureIfAbsent(std::shared_ptr<ZumbrilTask>& slot,
                              const std::function<std::shared_ptr<ZumbrilTask>()>& make);
  // Makes a request of the spec the task's current transaction, then starts it; goes on with a
  // current one that has not completed instead. Makes none once the task has ended, nor, when its
  // success ends the task, beside a current one that succeeded.
  void startAsCurrentNetTransaction(const std::shared_ptr<ZumbrilTask>& task, const char* specNameString,
                                    std::shared_ptr<ZumbrilDictionaryNetTransaction> (ZumbrilTracker::*current)() const,
                                    void (ZumbrilTracker::*setCurrent)(std::shared_ptr<ZumbrilDictionaryNetTransaction>),
                                    bool successEndsTaskBool);
  void userAgentRetrievalTask_didRetrieve(const ZMObject& userAgentString);
  void lifecycleObserver_configure(ZMObserverToken& token, const char* notificationName,
                                   void (ZumbrilTracker::*handler)(const ZMNotification&));
  void lifecycleObserver_remove(ZMObserverToken& token);

  // Hands the stored attribution to the host's delegate, on the main queue.
  void trackerDelegate_tellAttribution();
  // The delegate for a call into the host, nullptr without one. A delegate that was given and has
  // gone since is warned about, once per tracker, and never after invalidate.
  Delegate trackerDelegate_forCall();

  // The registry and the location value (ZumbrilTrackerRegistry.cpp, ZumbrilTrackerLocation.cpp).
  struct Registry;  // the registry's table and its readings of the tracker
  static void validArrayDictionary_addValid(ZumbrilValidArrayDictionary& registry,
                                            const std::shared_ptr<ZumbrilValid>& valid);
  ZumbrilValidAsynchronousCalculatedRawValueObjectBlock deviceLocationDictionaryValid_calculationBlock();
  void deviceLocation_lookUp(const std::shared_ptr<ZumbrilValid>& valid,
                             ZumbrilValidRawValueObjectCompletionBlock completion);

  // Ownership of a storage id among the trackers of this process (ZumbrilTrackerStorageOwner.cpp):
  // false when a live tracker that is not invalidated holds it; an invalidated one that still
  // lives becomes predecessor_; the storage id's queues, while any lives, are the ones this one
  // takes over, whether or not the tracker that made them lives.
  bool storageIdString_claim();
  // Records the tracker's queues as the ones that go on for its storage id.
  void storageIdString_holdQueues();
  // Every tracker that holds a storage id and still lives.
  static std::vector<std::shared_ptr<ZumbrilTracker>> liveTrackers();

  // The process's exit (ZumbrilTrackerProcessExit.cpp): the hook, registered at the end of each host
  // configuration, stores what the trackers were handed before the library's threads stop.
  static void processExitHook_register();
  static void processWillExit();
  static bool processExitingBool();
  // At exit, a location lookup waiting for a fix is answered with the fix held, if any.
  void deviceLocation_answerPendingLookUp();

  const ZMQueue serial_dispatch_queue_t_;
  // The host events waiting for the serial queue, made ahead on the pool.
  const std::shared_ptr<ZumbrilWaitingEvents> waitingEvents_;

  mutable std::mutex membersMutex_;  // guards the slots below
  std::recursive_mutex configurationMutex_;  // one configuration routine at a time

  std::weak_ptr<ZumbrilTrackerDelegate> trackerDelegate_;
  bool trackerDelegateGivenBool_ = false;  // the slot was last given a delegate, not cleared
  std::atomic<bool> trackerDelegateGoneWarnedBool_{false};
  ZMObject configuredDate_;
  std::atomic<bool> configuredBool_{false};
  // The host-facing guard's answer: published once the host's configuration has made everything.
  std::atomic<bool> hostConfiguredBool_{false};
  std::atomic<bool> invalidatedBool_{false};
  std::atomic<bool> didFinishLaunchingButDidNotBecomeActiveBool_{false};

  std::array<std::shared_ptr<ZumbrilValid>, kZumbrilTrackerSettingCount> settings_;
  std::array<std::shared_ptr<ZumbrilValid>, kZumbrilTrackerStateValueCount> stateValues_;
  std::shared_ptr<ZumbrilTimeIntervalResonance> trackerInitNetTransactionResonanceCascadeTimeIntervalResonance_;
  ZumbrilValidArrayDictionaryPointer validArrayDictionary_;
  std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> netTransactionSpecArrayDictionary_;
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> batchNetTransactionQueue_;
  std::shared_ptr<ZumbrilSendNetTransactionQueue> sendNetTransactionQueue_;
  std::shared_ptr<ZumbrilSearchAdsController> searchAdsController_;
  // The invalidated tracker that claimed the storage id before this one; let go at the end of the
  // host configuration.
  std::shared_ptr<ZumbrilTracker> predecessor_;
  // The storage id's queues the host configuration takes over; taken when it configures its queues.
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> predecessorBatchNetTransactionQueue_;
  std::shared_ptr<ZumbrilSendNetTransactionQueue> predecessorSendNetTransactionQueue_;
  ZMObject searchAdsAttributionDictionary_;

  std::shared_ptr<ZumbrilTask> userAgentRetrievalTask_;
  std::shared_ptr<ZumbrilTask> trackerInitNetTransactionTask_;
  std::shared_ptr<ZumbrilTask> searchAdsAttributionTask_;
  std::shared_ptr<ZumbrilTask> initialNetTransactionTask_;
  std::shared_ptr<ZumbrilTask> updateNetTransactionTask_;
  std::shared_ptr<ZumbrilTask> getAttributionWaitTask_;
  std::shared_ptr<ZumbrilTask> getAttributionTask_;
  std::shared_ptr<ZumbrilTask> basicInitializationSequenceFinishTask_;
  std::shared_ptr<ZumbrilDictionaryNetTransaction> trackerInitNetTransactionTaskDictionaryNetTransaction_;
  std::shared_ptr<ZumbrilDictionaryNetTransaction> initialNetTransactionTaskDictionaryNetTransaction_;
  std::shared_ptr<ZumbrilDictionaryNetTransaction> getAttributionTaskDictionaryNetTransaction_;
  std::shared_ptr<ZumbrilUserAgentRetrieval> userAgentRetrievalWebView_;
  std::shared_ptr<ZMTimer> getAttributionWaitTimer_;
  ZMObserverToken appDidFinishLaunchingNotificationObserver_;
  ZMObserverToken appDidBecomeActiveNotificationObserver_;
  ZMObserverToken appWillResignActiveNotificationObserver_;

  std::mutex pairedAppleWatchMutex_;  // the paired-watch look-up and append, as one step
  // The stored keys made so far, by identifier, with the storage id each was made for: values ask
  // for their keys each time they are stored, and the key changes only with the storage id.
  struct UserDefaultKeyMade {
    std::string storageIdText;
    ZMObject key;
  };
  mutable std::mutex userDefaultKeysMutex_;
  mutable std::unordered_map<std::string, UserDefaultKeyMade> userDefaultKeys_;
  std::mutex appLimitAdTrackingMutex_;  // the limit-ad-tracking change test and change, as one step

  // Written on the main queue (the location controller's result) and read on the location value's
  // queue; the check for a running request and its start are one step under this lock.
  mutable std::mutex locationMutex_;
  std::optional<ZumbrilLocation> deviceLocation_;
  std::shared_ptr<ZumbrilLocationController> locationController_;
  // Set with the check that found no request running, cleared by that request's result: a request
  // counts as running before its controller is stored.
  bool locationRequestRunningBool_ = false;
  // The lookup that waits for that request's result, answered early at exit.
  std::shared_ptr<ZumbrilValid> pendingLocationValid_;
  ZumbrilValidRawValueObjectCompletionBlock pendingLocationCompletion_;
};
