/*
 * Builds the table of tracker settings on first use and hands out its rows by reference. In
 * makeRows, row fills the fields that all settings share, and bounded or enumerated wraps that
 * call where a setting needs a range or a fixed set of values. Callers can walk the whole table in
 * order or fetch one row by its enumerator, which serves directly as the index. The position of
 * each entry in makeRows must therefore match its enumerator. Nothing here changes the table once
 * it is made.
 */
#include "tracker/ZumbrilTrackerSettings.hpp"

#include "tracker/ZumbrilTrackerConstants.hpp"

namespace {

using Kind = ZumbrilValidKind;
using Place = ZumbrilTrackerSettingPlace;
using Setting = ZumbrilTrackerSetting;
using Takes = ZumbrilTrackerSettingTakes;

// Makes a row with no limits, whitelist or aliases of its own; bounded and enumerated add those
// afterwards. The last two arguments are optional marks: four settings name a blacklist
// identifier, and only AppLimitAdTrackingBool sets the watch mark.
ZumbrilTrackerSettingRow row(Setting setting, Kind kind, const char* propertyName, const char* storedKey,
                             ZMObject defaultValue, Place place, const char* key, Takes takes,
                             const char* blacklistId = nullptr, bool watch = false) {
  ZumbrilValidDescription valid;
  valid.kind = kind;
  // The prefix makes the full name by which the value is known elsewhere: "idfaStringValid" would
  // become "Tracker.idfaStringValid", the form the update code compares with. Changing the prefix
  // or a property name breaks such comparisons.
  valid.nameString = ZMObject(std::string("Tracker.") + propertyName);
  // A null stored key becomes a nil object, which marks a setting without an older stored name.
  // Most such keys differ from the property name, as "zmtrackerWait" does for
  // batchFlushTimeIntervalValid, so they cannot be derived from it.
  valid.legacyUserDefaultKeyNameString = storedKey ? ZMObject(storedKey) : ZMObject();
  // May be nil, which leaves the setting without a default, as for CustomIdString.
  valid.defaultValueObject = std::move(defaultValue);
  // The configuration key and the blacklist identifier are kept as bare pointers, not copied. They
  // must stay valid as long as the table does, which is until the process ends, so pass only
  // literals or constants of static lifetime.
  return ZumbrilTrackerSettingRow{setting, std::move(valid), place, key, takes, blacklistId, watch};
}

// Adds a lower and an upper limit to a finished row. The row is taken by value and returned, so
// the call can wrap row directly inside the list. For example, BatchFlushTimeInterval has the
// default 60 with limits 15 and 86400.
ZumbrilTrackerSettingRow bounded(ZumbrilTrackerSettingRow row, double minimum, double maximum) {
  // Both limits are stored as doubles whatever the row's kind, so the integer limits 1 and 5 of
  // SearchAdsAttributionAttemptsInteger become 1.0 and 5.0.
  row.valid.minimumObject = ZMObject(minimum);
  row.valid.maximumObject = ZMObject(maximum);
  return row;
}

// Adds the permitted numbers and the words that stand for them. SessionTrackingEnum, for example,
// permits 1 and 2, with "full" standing for 1 and "none" for 2. A new enum value needs an entry in
// both, or it has a number without a word or a word for a number that is not permitted.
ZumbrilTrackerSettingRow enumerated(ZumbrilTrackerSettingRow row, ZMSet whitelist,
                                    ZumbrilInterfaceInDictionary aliases) {
  row.valid.whitelistValueSet = std::move(whitelist);
  row.valid.interfaceInDictionary = std::move(aliases);
  return row;
}

// The order of the entries is part of the contract: it is both the order of application and the
// index used for look-up. LogLevelEnum is entry 0, AppGUIDString entry 11 and WhitelistArray entry
// 31. Adding or moving a setting means making the same change in the enum, since a mismatch
// compiles and then returns the wrong row.
std::vector<ZumbrilTrackerSettingRow> makeRows() {
  // Shared default objects for the rows below. A row that passes ZMObject() instead has a nil
  // default, which is not the same as NO.
  const ZMObject no(false);
  const ZMObject yes(true);
  const ZMObject empty("");
  return {
      enumerated(row(Setting::LogLevelEnum, Kind::Enum, "logLevelEnumValid", nullptr, 4, Place::Top,
                     kZMBParamLogLevelEnumKey, Takes::EitherIfPresent),
                 ZMSet{1, 2, 3, 4, 5, 6},
                 {{"none", 1}, {"error", 2}, {"warn", 3}, {"info", 4}, {"debug", 5}, {"trace", 6}}),
      row(Setting::LogMultiLineBool, Kind::Bool, "logMultiLineBoolValid", nullptr, yes, Place::Top,
          kZMBParamLogMultiLineBoolKey, Takes::EitherIfPresent),
      row(Setting::StorageIdString, Kind::String, "storageIdStringValid", nullptr, ZMObject(), Place::Top,
          "storageIdString", Takes::EitherIfPresent),
      row(Setting::AppGUIDPassedParameterString, Kind::String, "appGUIDPassedParameterStringValid", nullptr, empty,
          Place::Top, kZMBParamAppGUIDStringKey, Takes::EitherIfPresent),
      row(Setting::AppLimitAdTrackingBool, Kind::Bool, "appLimitAdTrackingBoolValid", "app_limit_tracking", no,
          Place::Top, kZMBParamAppLimitAdTrackingBoolKey, Takes::EitherIfPresent, "app_limit_tracking", true),
      row(Setting::AttributionRequestedBool, Kind::Bool, "attributionRequestedBoolValid", "requestAttribution", no,
          Place::Top, kZMBParamRetrieveAttributionBoolKey, Takes::EitherIfPresent),
      row(Setting::CustomIdString, Kind::String, "customIdStringValid", nullptr, ZMObject(), Place::Top,
          kZMBParamCustomIdStringKey, Takes::EitherIfPresent, "custom_id"),
      row(Setting::InitialIdentityLinkDictionary, Kind::Dictionary, "initialIdentityLinkDictionaryValid",
          "initialIdentityLink", ZMObject(), Place::Top, kZMBParamIdentityLinkDictionaryKey,
          Takes::EitherWhileNoDictionary, "identity_link"),
      row(Setting::PartnerNameString, Kind::String, "partnerNameStringValid", nullptr, ZMObject(), Place::Top,
          kZMBParamPartnerNameStringKey, Takes::EitherIfPresent),
      row(Setting::ServerHostnameString, Kind::String, "serverHostnameStringValid", nullptr,
          ZMObject(ZumbrilTrackerBuildSettings::defaultServerHostnameString()), Place::Top, "trackerHostname",
          Takes::EitherIfPresent),
      row(Setting::VersionExtensionString, Kind::String, "versionExtensionStringValid", nullptr, empty, Place::Top,
          "versionExtension", Takes::EitherIfPresent),
      row(Setting::AppGUIDString, Kind::String, "appGUIDStringValid", "appId", ZMObject(), Place::Flags,
          "zumbril_app_id", Takes::ServerIfPresent, "zumbril_app_id"),
      bounded(row(Setting::AttributionWaitTimeInterval, Kind::TimeInterval, "attributionWaitTimeIntervalValid",
                  "attributionWait", 7.0, Place::Flags, kZMParamAttributionWaitTimeIntervalKey, Takes::ServerOnly),
              0.1, 30.0),
      bounded(row(Setting::BatchFlushTimeInterval, Kind::TimeInterval, "batchFlushTimeIntervalValid", "zmtrackerWait",
                  60.0, Place::Flags, kZMParamBatchFlushTimeIntervalKey, Takes::ServerOnly),
              15.0, 86400.0),
      row(Setting::BlacklistedDeviceIdentifierStringArray, Kind::Array, "blacklistedDeviceIdentifierStringArrayValid",
          "blacklistedDeviceIdentifiers", ZMObject(), Place::Top, kZMParamBlacklistedDeviceIdentifierStringArrayKey,
          Takes::ServerOnly),
      row(Setting::BlacklistedEventNameStringArray, Kind::Array, "blacklistedEventNameStringArrayValid",
          "blacklistedEventNames", ZMObject(), Place::Top, kZMParamBlacklistedEventNameStringArrayKey,
          Takes::ServerOnly),
      row(Setting::DeviceIdString, Kind::String, "deviceIdStringValid", "deviceId", ZMObject(), Place::Flags,
          "zumbril_device_id", Takes::ServerIfPresent),
      row(Setting::InitialNetTransactionPendingBool, Kind::Bool, "initialNetTransactionPendingBoolValid", "sendInitial",
          yes, Place::Flags, kZMParamSendInitialBoolKey, Takes::ServerIfPresentWhileNo),
      bounded(row(Setting::DeviceLocationAccuracyMetersNumber, Kind::Number, "deviceLocationAccuracyMetersNumberValid",
                  nullptr, 50.0, Place::Flags, kZMParamLocationAccuracyMetersKey, Takes::ServerOnly),
              10.0, 5000.0),
      bounded(row(Setting::DeviceLocationTimeoutTimeInterval, Kind::TimeInterval,
                  "deviceLocationTimeoutTimeIntervalValid", nullptr, 15.0, Place::Flags,
                  kZMParamLocationTimeoutTimeIntervalKey, Takes::ServerOnly),
              3.0, 60.0),
      bounded(row(Setting::DeviceLocationStalenessTimeInterval, Kind::TimeInterval,
                  "deviceLocationStalenessTimeIntervalValid", nullptr, 900.0, Place::Flags,
                  kZMParamLocationStalenessMinutesKey, Takes::ServerOnly),
              60.0, 604800.0),
      bounded(row(Setting::SearchAdsAttributionAttemptsInteger, Kind::Integer,
                  "searchAdsAttributionAttemptsIntegerValid", "iAdAttributionAttempts", 3, Place::Flags,
                  kZMParamSearchAdsAttributionAttemptsIntegerKey, Takes::ServerOnly),
              1, 5),
      row(Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, Kind::Bool,
          "searchAdsAttributionSimulatedAttributionDetailsDictionaryBoolValid", nullptr, no, Place::SearchAds,
          "simulatedAttributionDetailsDictionaryBool", Takes::ServerOnly),
      row(Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary, Kind::Dictionary,
          "searchAdsAttributionSimulatedAttributionDetailsDictionaryValid", nullptr, ZMObject(), Place::SearchAds,
          "simulatedAttributionDetailsDictionary", Takes::ServerOnly),
      row(Setting::SearchAdsAttributionSimulatedErrorBool, Kind::Bool, "searchAdsAttributionSimulatedErrorBoolValid",
          nullptr, no, Place::SearchAds, "simulatedErrorBool", Takes::ServerOnly),
      row(Setting::SearchAdsAttributionSimulatedErrorCodeInteger, Kind::Integer,
          "searchAdsAttributionSimulatedErrorCodeIntegerValid", nullptr, ZMObject(), Place::SearchAds,
          "simulatedErrorCodeInteger", Takes::ServerOnly),
      bounded(row(Setting::SearchAdsAttributionRetryWaitTimeInterval, Kind::TimeInterval,
                  "searchAdsAttributionRetryWaitTimeIntervalValid", "iAdRetryWait", 1.0, Place::Flags,
                  kZMParamSearchAdsAttributionRetryWaitTimeIntervalKey, Takes::ServerOnly),
              0.1, 60.0),
      bounded(row(Setting::SearchAdsAttributionTimeoutTimeInterval, Kind::TimeInterval,
                  "searchAdsAttributionTimeoutTimeIntervalValid", "iAdAttributionWait", 20.0, Place::Flags,
                  kZMParamSearchAdsAttributionTimeoutTimeIntervalKey, Takes::ServerOnly),
              1.0, 120.0),
      enumerated(row(Setting::SessionTrackingEnum, Kind::Enum, "sessionTrackingEnumValid", "sessionTracking", 1,
                     Place::Flags, kZMParamSessionTrackingEnumKey, Takes::ServerOnly),
                 ZMSet{1, 2}, {{"full", 1}, {"none", 2}}),
      bounded(row(Setting::TrackerInitWaitTimeInterval, Kind::TimeInterval, "trackerInitWaitTimeIntervalValid",
                  "zminitWait", 60.0, Place::Flags, kZMParamTrackerInitWaitTimeIntervalKey, Takes::ServerOnly),
              15.0, 604800.0),
      row(Setting::UpdateNetTransactionsIncludeIDFABool, Kind::Bool, "updateNetTransactionsIncludeIDFABoolValid",
          "sendIdUpdates", no, Place::Flags, kZMParamUpdateEventsIncludeIDFABoolKey, Takes::ServerIfPresent),
      row(Setting::WhitelistArray, Kind::Array, "whitelistArrayValid", nullptr, ZMObject(), Place::Top, "whitelist",
          Takes::ServerOnly),
  };
}

}  // namespace

// The first call builds the table, and C++ makes other threads that arrive meanwhile wait for it.
// References to the table or its rows stay valid for the rest of the process, so callers may keep
// them.
const std::vector<ZumbrilTrackerSettingRow>& zumbrilTrackerSettingRows() {
  // Made once and never destroyed: values still being configured at exit may read it.
  static const std::vector<ZumbrilTrackerSettingRow>* const rows = new std::vector<ZumbrilTrackerSettingRow>(makeRows());
  return *rows;
}

const ZumbrilTrackerSettingRow& zumbrilTrackerSettingRow(ZumbrilTrackerSetting setting) {
  // The index is not checked, so the argument must be a declared enumerator; a number cast to the
  // enum from outside 0 to 31 would read past the table. The row's own setting field repeats the
  // enumerator and can be used to confirm that the two orders agree.
  return zumbrilTrackerSettingRows()[static_cast<std::size_t>(setting)];
}
