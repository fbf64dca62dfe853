// The configuration routine through which both the host's parameters (source 1) and the server's
// init answer (source 2) pass, and the log settings and "INITIALIZED" entry it ends with.
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilMultipartPrint.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "tracker/ZumbrilPlatformReadings.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

using Setting = ZumbrilTrackerSetting;

constexpr const char* kMultipleConfigureWarningString =
    "The configure method was attempted to be called multiple times from the host app.  You should ensure that you "
    "call the configure method only one time.";
constexpr const char* kDeprecatedAppIdString =
    "WARNING - The deprecated key 'zumbrilAppId' was found passed to the tracker as a parameter and will be used as "
    "the value for kZMBParamAppGUIDStringKey.  The key name 'zumbrilAppId' is scheduled to be permanently removed in "
    "v4.0 of this SDK.  Although this will continue to work in this version, please replace the key 'zumbrilAppId' "
    "with kZMBParamAppGUIDStringKey.";
// Looked up twice with different conditions: step 7 warns whenever the key is present, while
// settingValueObject uses its value only when "appGUIDString" is absent. A dictionary with both
// keys therefore gets the warning and keeps the current key's value.
constexpr const char* kDeprecatedAppIdKey = "zumbrilAppId";

bool isServer(ZumbrilTrackerConfigurationSource source) { return source == kZumbrilTrackerConfigurationSourceServer; }


}  // namespace

void ZumbrilTracker::configureWithParametersDictionary(const ZMObject& parametersDictionary, const Delegate& delegate,
                                                       ZumbrilTrackerConfigurationSource source) {
  std::lock_guard<std::recursive_mutex> configurationLock(configurationMutex_);

  // 1. The host configures once.
  if (source == kZumbrilTrackerConfigurationSourceHost && configuredBool()) {
    ZumbrilTrackerLog::printWarning(kMultipleConfigureWarningString);
    return;
  }
  // 2, 3. The delegate, and the moment from which the tracker counts as configured.
  const Delegate previousDelegate = trackerDelegate();
  if (delegate) setTrackerDelegate(delegate);
  const bool firstConfigurationBool = !configuredBool();
  if (firstConfigurationBool) {
    lockedAssign(configuredDate_, ZMObject::date(ZMClock::now()));
    configuredBool_.store(true, std::memory_order_release);
  }

  const ZMObject noDictionary;
  // 5. The storage id, before any stored value exists: every stored key ends with it. It is
  // claimed before anything process-wide changes (the logger of step 4), so that a refused
  // configuration changes nothing.
  applySettings(Setting::StorageIdString, Setting::StorageIdString, parametersDictionary, noDictionary, noDictionary,
                source);
  if (firstConfigurationBool && !storageIdString_claim()) {
    // Another tracker of this process holds the same stored state: this one stays unconfigured,
    // and keeps nothing of the refused dictionary, so that a later configuration starts afresh.
    lockedAssign(configuredDate_, ZMObject());
    configuredBool_.store(false, std::memory_order_release);
    setTrackerDelegate(previousDelegate);
    lockedAssign(settings_[static_cast<std::size_t>(Setting::StorageIdString)], std::shared_ptr<ZumbrilValid>());
    return;
  }
  // 4. Log settings.
  applySettings(Setting::LogLevelEnum, Setting::LogMultiLineBool, parametersDictionary, noDictionary, noDictionary,
                source);
  logController_configure();
  // 6. The two sub-dictionaries.
  const ZMObject flagsDictionary =
      parametersSubDictionary("Tracker.parametersDictionary.flagsDictionaryValid", parametersDictionary.objectForKey("flags"));
  const ZMObject searchAdsDictionary =
      parametersSubDictionary("Tracker.searchAdsDictionaryValid", parametersDictionary.objectForKey("search_ads"));
  // 7. The deprecated app id.
  if (parametersDictionary.dictionaryValue().contains(kDeprecatedAppIdKey)) {
    ZumbrilTrackerLog::printLine(3, kDeprecatedAppIdString);
  }
  // 8. The other settings, in their table's order.
  applySettings(Setting::AppGUIDPassedParameterString, Setting::WhitelistArray, parametersDictionary, flagsDictionary,
                searchAdsDictionary, source);
  // 9 to 13. State, registry, spec table, controller, queues and the Search Ads controller.
  stateValues_configure();
  validArrayDictionary_configure();
  netTransactionSpecArrayDictionary_configure();
  ZumbrilNetTransactionController::shared()->configure();
  batchNetTransactionQueue_configure();
  sendNetTransactionQueue_configure();
  searchAdsController_configure();
  // 14, 15. The start-up tasks and the lifecycle observers.
  tasks_configure();
  NSNotificationCenter_configure();
  // From here on the host's calls find everything they use.
  if (source == kZumbrilTrackerConfigurationSourceHost) hostConfiguredBool_.store(true, std::memory_order_release);

  // 16, 17.
  if (isServer(source)) trackerInitNetTransactionFirstCompletedBoolValid()->setValueBool(true);
  ZumbrilValid::ensurePersisted();
  lockedAssign(predecessor_, std::shared_ptr<ZumbrilTracker>());
  // 18.
  if (source == kZumbrilTrackerConfigurationSourceHost) {
    logController_printTrackerInitialized();
    printStandardUserDefaults();
    taskArray_evaluate();
    processExitHook_register();
  }
}

// Applies the table rows from first to last, both included; naming the same setting twice, as for
// the storage id, applies just that row. The enum's number is used as the row index, so enum and
// table must keep the same order, and moving an entry past a range's bound changes the step that
// applies it. The ranges before step 6 get nil sub-dictionaries, so their rows must take their
// values from the top level.
void ZumbrilTracker::applySettings(ZumbrilTrackerSetting first, ZumbrilTrackerSetting last,
                                   const ZMObject& parametersDictionary, const ZMObject& flagsDictionary,
                                   const ZMObject& searchAdsDictionary, ZumbrilTrackerConfigurationSource source) {
  for (auto index = static_cast<std::size_t>(first); index <= static_cast<std::size_t>(last); ++index) {
    const ZumbrilTrackerSettingRow& row = zumbrilTrackerSettingRows()[index];
    setting_configureWithValueObject(
        row.setting, settingValueObject(row, parametersDictionary, flagsDictionary, searchAdsDictionary), source);
  }
}

ZMObject ZumbrilTracker::parametersSubDictionary(const char* validNameString, const ZMObject& object) {
  // An absent sub-dictionary is normal, so it returns before the check and causes no warning.
  if (object.isNil()) return ZMObject();
  // A throw-away value, for the dictionary kind's check and its warning.
  auto valid = ZumbrilDictionaryValid::dictionaryValidWithNameString(ZMObject(validNameString), ZMObject(),
                                                                     ZMObject(), self());
  // The object is written and then read back, so the caller gets what the dictionary value
  // accepted and not the raw input.
  valid->setValueObject(object);
  return valid->valueDictionary();
}

// Picks the dictionary by the row's place and returns the object found there as it is. Two
// settings are special: the location staleness changes its unit, and the app id has a second key.
ZMObject ZumbrilTracker::settingValueObject(const ZumbrilTrackerSettingRow& row, const ZMObject& parametersDictionary,
                                            const ZMObject& flagsDictionary, const ZMObject& searchAdsDictionary) {
  switch (row.place) {
    case ZumbrilTrackerSettingPlace::Top:
      break;
    case ZumbrilTrackerSettingPlace::Flags:
      if (row.setting == Setting::DeviceLocationStalenessTimeInterval) {
        // The server gives minutes: read as a number, then handed over in seconds.
        auto minutes = ZumbrilNumberValid::numberValidWithNameString(
            ZMObject("Tracker.deviceLocationStalenessMinutesQuantityValid"), ZMObject(), ZMObject(), std::nullopt,
            std::nullopt, ZMObject(), ZMObject(), self());
        minutes->setValueObject(flagsDictionary.objectForKey(row.keyString));
        const ZMObject number = minutes->valueNumber();
        // An answer of 10 minutes becomes 600.0 seconds. Something that is not a number gives nil
        // and not 0.0, so that it counts as no value instead of a staleness of zero.
        return number.isNumber() ? ZMObject(number.doubleValue() * 60.0) : ZMObject();
      }
      return flagsDictionary.objectForKey(row.keyString);
    case ZumbrilTrackerSettingPlace::SearchAds:
      return searchAdsDictionary.objectForKey(row.keyString);
  }
  ZMObject value = parametersDictionary.objectForKey(row.keyString);
  // The deprecated app id stands in for an absent "appGUIDString".
  if (value.isNil() && row.setting == Setting::AppGUIDPassedParameterString) {
    // Reached only for a nil value: an empty "appGUIDString" is not nil and is kept.
    value = parametersDictionary.objectForKey(kDeprecatedAppIdKey);
  }
  return value;
}

void ZumbrilTracker::logController_configure() {
  const auto logLevel = logLevelEnumValid();
  const auto logMultiLine = logMultiLineBoolValid();
  // The controller takes level and line style in one call, so nothing is passed on until both
  // settings exist.
  if (!logLevel || !logMultiLine) return;
  ZumbrilLogController::shared().configureWithLogLevelEnum(
      ZumbrilLogController::logLevelEnumFromLogLevelEnumInteger(logLevel->valueInteger()), logMultiLine->valueBool());
}

// Builds one level 4 entry whose sections grow with the log level: level 5 adds the ids and the
// advice, level 6 the advertising and vendor identifiers. It reads several settings without a null
// check, so it may run only after steps 4 to 8 have made them.
void ZumbrilTracker::logController_printTrackerInitialized() {
  ZumbrilLogController& logger = ZumbrilLogController::shared();
  const bool info = logger.shouldLogBoolForLogLevelEnum(4);
  const bool debug = logger.shouldLogBoolForLogLevelEnum(5);
  const bool trace = logger.shouldLogBoolForLogLevelEnum(6);
  const ZMObject storageId = description();
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(
      4, ZMObject("INITIALIZED"), ZMObject("ZumbrilTracker"),
      storageId.isString() && !storageId.stringValue().empty() ? storageId : ZMObject());
  // A nil detail leaves its section out. The details are worked out before the call at every log
  // level; the first argument decides only whether they are appended.
  const auto section = [&](bool shown, const char* name, const ZMObject& detail) {
    if (shown && !detail.isNil()) entry->appendWithSectionNameString(name, detail);
  };
  section(debug, "isSharedInstanceBool", ZMObject(sharedInstanceBool()));
  section(true, "versionString", sdkVersionString());
  section(info, "logLevelEnumNameString",
          ZMObject(ZumbrilLogController::logLevelEnumNameStringForLogLevelEnumInteger(logLevelEnumValid()->valueInteger())));
  const ZMObject requestedAppGUID = appGUIDPassedParameterStringValid()->valueString();
  const ZMObject appGUID = appGUIDStringValid()->valueString();
  // With "app-1" requested and "app-1" in use, only the used id is shown; with "app-2" in use,
  // both are. An id in use that is not a string counts as different.
  const bool appGUIDDiffers = !appGUID.isString() || appGUID.stringValue() != requestedAppGUID.stringValue();
  section(debug && appGUIDDiffers, "requestedAppGUIDString", requestedAppGUID);
  section(debug, "appGUIDString", appGUID);
  section(debug, "deviceIdString", deviceIdStringValid()->valueString());
  section(trace, "idfaString", ZumbrilAdvertisingIdentifier::idfaString());
  section(trace, "idfvString", ZumbrilDevice::identifierForVendorUUIDString());
  if (debug) {
    entry->appendWithPlainString(
        ZMObject("Please be advised that your log level is set higher than is recommended for a released app."));
  }
  entry->finish();
}

void ZumbrilTracker::printStandardUserDefaults() {
  if (!ZumbrilTrackerLog::isSeenAtLogLevel(6)) return;  // nobody would see the whole store: skip copying it
  ZumbrilTrackerLog::printLine(
      6, "STARTING STANDARD USER DEFAULTS",
      ZMObject(ZMDictionary{{"standardUserDefaultsDictionary",
                             ZMObject(ZMUserDefaults::standardUserDefaults()->dictionaryRepresentation())}}));
}
