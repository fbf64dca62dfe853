#pragma once
// The tracker's exported constants: the keys a host names its parameters with, the keys of the
// server's init answer, and the library's version.

#include "tracker/ZumbrilTrackeriOSVersion.hpp"

// Keys of the host's parameters dictionary (top level).
inline constexpr const char* kZMBParamAppGUIDStringKey = "appGUIDString";
inline constexpr const char* kZMBParamAppLimitAdTrackingBoolKey = "limitAdTracking";
inline constexpr const char* kZMBParamCustomIdStringKey = "customIdString";
inline constexpr const char* kZMBParamIdentityLinkDictionaryKey = "identityLink";
inline constexpr const char* kZMBParamLogLevelEnumKey = "logLevelEnum";
inline constexpr const char* kZMBParamLogMultiLineBoolKey = "logMultiLineBool";
inline constexpr const char* kZMBParamPartnerNameStringKey = "partnerNameString";
inline constexpr const char* kZMBParamRetrieveAttributionBoolKey = "retrieveAttribution";

// Keys of the server's init answer: under its "flags", except the two lists, which are top-level
// keys, and "location", an item of the top-level "whitelist" array.
inline constexpr const char* kZMParamAttributionWaitTimeIntervalKey = "getattribution_wait";
inline constexpr const char* kZMParamBatchFlushTimeIntervalKey = "zmtracker_wait";
inline constexpr const char* kZMParamBlacklistedDeviceIdentifierStringArrayKey = "blacklist";
inline constexpr const char* kZMParamBlacklistedEventNameStringArrayKey = "eventname_blacklist";
inline constexpr const char* kZMParamSendInitialBoolKey = "resend_initial";
inline constexpr const char* kZMParamLocationAccuracyMetersKey = "location_accuracy";
inline constexpr const char* kZMParamLocationStalenessMinutesKey = "location_staleness";
inline constexpr const char* kZMParamLocationTimeoutTimeIntervalKey = "location_timeout";
inline constexpr const char* kZMParamSearchAdsAttributionAttemptsIntegerKey = "iad_attribution_attempts";
inline constexpr const char* kZMParamSearchAdsAttributionRetryWaitTimeIntervalKey = "iad_retry_wait";
inline constexpr const char* kZMParamSearchAdsAttributionTimeoutTimeIntervalKey = "iad_attribution_wait";
inline constexpr const char* kZMParamSessionTrackingEnumKey = "session_tracking";
inline constexpr const char* kZMParamTrackerInitWaitTimeIntervalKey = "zminit_wait";
inline constexpr const char* kZMParamUpdateEventsIncludeIDFABoolKey = "send_id_updates";
inline constexpr const char* kZMParamWhitelistLocationKey = "location";

// The SDK version the library reports to the server ("sdk_version") and in its user agent: the
// project's version.
inline constexpr const char* kZumbrilTrackerSDKVersionNumberString = ZUMBRILTRACKERIOS_VERSION_STRING;

// The library's version number and its version banner (made by the build).
extern const double ZumbrilTrackeriOSVersionNumber;
extern const char* const ZumbrilTrackeriOSVersionString;

namespace ZumbrilTrackerBuildSettings {
// The reverse-DNS prefix of every key the tracker stores.
const char* reverseDNSPrefixString();
// The measurement server's host name, until the host or the server names another.
const char* defaultServerHostnameString();
}  // namespace ZumbrilTrackerBuildSettings
