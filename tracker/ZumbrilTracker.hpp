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
// Inside the library the tracker answers every question of the layers below: it is the delegate of
// its validated values, its transactions and its two queues. Those operations are public because
// the lower layers call them through their interfaces; a host has no use for them.
//
// Threads: every operation may be called from any thread. The host's configuration runs on the
// caller's thread, one configuration at a time; the send operations queue their work on the
// tracker's serial queue. Members that several threads touch are guarded by the tracker's lock (a
// leaf lock, never held while calling out) or are atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValidTypes.hpp"
#include "net/ZumbrilNetTransactionDelegate.hpp"
#include "net/ZumbrilNetTransactionQueueDelegate.hpp"
#include "net/ZumbrilNetTypes.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "tracker/ZumbrilTrackerConstants.hpp"
#include "tracker/ZumbrilTrackerDelegate.hpp"
#include "tracker/ZumbrilTrackerSettings.hpp"
#include "tracker/ZumbrilTrackerState.hpp"

class ZumbrilArrayValid;
class ZumbrilBatchNetTransactionQueue;
class ZumbrilBoolValid;
class ZumbrilDateValid;
class ZumbrilDictionaryValid;
class ZumbrilEnumNumberValid;
class ZumbrilIntegerNumberValid;
class ZumbrilNumberValid;
class ZumbrilSendNetTransactionQueue;
class ZumbrilStringValid;
class ZumbrilTimeIntervalResonance;
class ZumbrilTimeIntervalValid;
class ZumbrilValid;

class ZumbrilTracker final : public ZMDictionaryNetTransactionDelegate,
                             public ZumbrilBatchNetTransactionQueueDelegate,
                             public ZumbrilSendNetTransactionQueueDelegate,
                             public std::enable_shared_from_this<ZumbrilTracker> {
 public:
  using Delegate = std::shared_ptr<ZumbrilTrackerDelegate>;

  // ======================================================================== Host-facing

  // The shared tracker, made unconfigured on the first call (and again after its invalidate).
  static std::shared_ptr<ZumbrilTracker> shared();
  // A new unconfigured tracker of the host's own.
  static std::shared_ptr<ZumbrilTracker> init();
  // A new configured tracker; nullptr when the parameters are refused.
  static std::shared_ptr<ZumbrilTracker> initWithParametersDictionary(const ZMObject& parametersDictionary,
                                                                      const Delegate& delegate);
  // The same with the version extension " (Xamarin)".
  static std::shared_ptr<ZumbrilTracker> initXamarinWithParametersDictionary(const ZMObject& parametersDictionary,
                                                                             const Delegate& delegate);
  // Configures a tracker made by shared() or init(); once only.
  void configureWithParametersDictionary(const ZMObject& parametersDictionary, const Delegate& delegate);
  // Stops the tracker's own reactions (the start-up sequence, the lifecycle), drops its delegate and,
  // for the shared tracker, lets shared() make a new one. Queued sends and queued requests go on.
  void invalidate();

  Delegate trackerDelegate() const;
  void setTrackerDelegate(const Delegate& trackerDelegate);

  // YES once the tracker has been configured.
  bool configuredBool() const { return configuredBool_.load(std::memory_order_acquire); }
  bool invalidatedBool() const { return invalidatedBool_.load(std::memory_order_acquire); }
  // The storage id's text, or nil.
  ZMObject description() const;

  // The older names of the operations above.
  static std::shared_ptr<ZumbrilTracker> initZumbrilWithParams(const ZMObject& parametersDictionary);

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

  // "libZumbrilTrackeriOS 3.1.4" and the version extension.
  ZMObject sdkVersionString() const;

  // ======================================================================== Collaborators

  void netTransactionSpecArrayDictionary_configure();
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(
      const ZMObject& nameString) const;
  void batchNetTransactionQueue_configure();
  void sendNetTransactionQueue_configure();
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
  ZumbrilValidArrayDictionaryPointer validArrayDictionary() const;
  const ZMQueue& serial_dispatch_queue_t() const { return serial_dispatch_queue_t_; }

  // ======================================================================== Rules and answers

  // "ZI" and a new UUID's text without its hyphens: 34 characters.
  static ZMObject randomGeneratedTrackingDeviceIdString();
  ZMObject userDefaultKeyNameStringWithIdentiferString(const ZMObject& identiferString) override;

  // ZMValidDelegate
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) override;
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

  // The may-start rule and its two questions.
  bool toStartRequiresCurrentLoadInitCompleteBoolForNetTransaction(const NetTransaction& netTransaction) const;
  bool toStartRequiresFirstInitialCompleteBoolForNetTransaction(const NetTransaction& netTransaction) const;

  // ======================================================================== Life

 private:
  struct Private {};

 public:
  explicit ZumbrilTracker(Private);
  ~ZumbrilTracker() override;
  ZumbrilTracker(const ZumbrilTracker&) = delete;
  ZumbrilTracker& operator=(const ZumbrilTracker&) = delete;

 private:
  std::shared_ptr<ZumbrilTracker> self() { return shared_from_this(); }
  static bool mayProceedBoolWithParametersDictionary(const ZMObject& parametersDictionary,
                                                     ZumbrilTrackerConfigurationSource configurationSourceEnum);
  template <class Slot>
  Slot lockedCopy(const Slot& slot) const {
    std::lock_guard<std::mutex> lock(membersMutex_);
    return slot;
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

  // Ownership of a storage id among the trackers of this process (ZumbrilTrackerStorageOwner.cpp).
  bool storageIdString_claim();

  const ZMQueue serial_dispatch_queue_t_;

  mutable std::mutex membersMutex_;  // guards the slots below
  std::recursive_mutex configurationMutex_;  // one configuration routine at a time

  std::weak_ptr<ZumbrilTrackerDelegate> trackerDelegate_;
  ZMObject configuredDate_;
  std::atomic<bool> configuredBool_{false};
  // The host-facing guard's answer: published once the host's configuration has made everything.
  std::atomic<bool> hostConfiguredBool_{false};
  std::atomic<bool> invalidatedBool_{false};

  std::array<std::shared_ptr<ZumbrilValid>, kZumbrilTrackerSettingCount> settings_;
  std::array<std::shared_ptr<ZumbrilValid>, kZumbrilTrackerStateValueCount> stateValues_;
  std::shared_ptr<ZumbrilTimeIntervalResonance> trackerInitNetTransactionResonanceCascadeTimeIntervalResonance_;
  ZumbrilValidArrayDictionaryPointer validArrayDictionary_;
  std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> netTransactionSpecArrayDictionary_;
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> batchNetTransactionQueue_;
  std::shared_ptr<ZumbrilSendNetTransactionQueue> sendNetTransactionQueue_;
};
