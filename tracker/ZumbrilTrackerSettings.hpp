#pragma once
// The tracker's 32 settings as data: one row per setting, in the order the configuration routine
// applies them. Each row describes the validated value ("Tracker." and the property name), where
// the configuration dictionary holds it, which sources it takes, and its marks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/ZumbrilValidDescription.hpp"

enum class ZumbrilTrackerSetting : std::size_t {
  LogLevelEnum,
  LogMultiLineBool,
  StorageIdString,
  AppGUIDPassedParameterString,
  AppLimitAdTrackingBool,
  AttributionRequestedBool,
  CustomIdString,
  InitialIdentityLinkDictionary,
  PartnerNameString,
  ServerHostnameString,
  VersionExtensionString,
  AppGUIDString,
  AttributionWaitTimeInterval,
  BatchFlushTimeInterval,
  BlacklistedDeviceIdentifierStringArray,
  BlacklistedEventNameStringArray,
  DeviceIdString,
  InitialNetTransactionPendingBool,
  DeviceLocationAccuracyMetersNumber,
  DeviceLocationTimeoutTimeInterval,
  DeviceLocationStalenessTimeInterval,
  SearchAdsAttributionAttemptsInteger,
  SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool,
  SearchAdsAttributionSimulatedAttributionDetailsDictionary,
  SearchAdsAttributionSimulatedErrorBool,
  SearchAdsAttributionSimulatedErrorCodeInteger,
  SearchAdsAttributionRetryWaitTimeInterval,
  SearchAdsAttributionTimeoutTimeInterval,
  SessionTrackingEnum,
  TrackerInitWaitTimeInterval,
  UpdateNetTransactionsIncludeIDFABool,
  WhitelistArray,
};
inline constexpr std::size_t kZumbrilTrackerSettingCount =
    static_cast<std::size_t>(ZumbrilTrackerSetting::WhitelistArray) + 1;

// The configuration sources: the host's parameters and the server's init answer.
enum ZumbrilTrackerConfigurationSource : std::uint64_t {
  kZumbrilTrackerConfigurationSourceHost = 1,
  kZumbrilTrackerConfigurationSourceServer = 2,
};

// Where a setting's key lives in a configuration dictionary.
enum class ZumbrilTrackerSettingPlace : std::uint8_t { Top, Flags, SearchAds };

// Which sources a setting takes.
enum class ZumbrilTrackerSettingTakes : std::uint8_t {
  // A value found in either source; an absent key changes nothing.
  EitherIfPresent,
  // As above, but only while the setting holds no dictionary: a stored one is never replaced.
  EitherWhileNoDictionary,
  // A value of the right kind from the server; anything else changes nothing.
  ServerIfPresent,
  // As above, and only while the setting reads NO: the server can re-arm it, never clear it.
  ServerIfPresentWhileNo,
  // Whatever the server gives, an absent key returning the setting to its default; the host's
  // parameters are ignored.
  ServerOnly,
};

struct ZumbrilTrackerSettingRow {
  ZumbrilTrackerSetting setting;
  ZumbrilValidDescription valid;
  ZumbrilTrackerSettingPlace place;
  const char* keyString;
  ZumbrilTrackerSettingTakes takes;
  const char* blacklistDeviceIdentifierString;  // nullptr: none
  bool watchBool;
};

// The 32 rows, in the order of ZumbrilTrackerSetting (which is the order they are applied in).
const std::vector<ZumbrilTrackerSettingRow>& zumbrilTrackerSettingRows();
const ZumbrilTrackerSettingRow& zumbrilTrackerSettingRow(ZumbrilTrackerSetting setting);
