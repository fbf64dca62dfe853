// The tracker's 32 settings: one table of cases, each setting given by the host and by the server
// (absent, of the right kind, of the wrong kind, out of bounds, through an alias), the value that
// results and the key it is stored under, with and without a storage id; then the rules around the
// table: the storage id and the host name, sub-dictionaries that are not dictionaries, the
// identifiers by which the server's blacklist names a setting, and the stored-key format.
#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

using Setting = ZumbrilTrackerSetting;
using ::testing::IsEmpty;

// The source of a case decides its path through runCase. A host value goes into the dictionary the
// tracker is configured with; a server value goes into an answer that is applied to the tracker
// afterwards.
constexpr ZumbrilTrackerConfigurationSource kHost = kZumbrilTrackerConfigurationSourceHost;
constexpr ZumbrilTrackerConfigurationSource kServer = kZumbrilTrackerConfigurationSourceServer;

// Where place() puts a value: directly in the configuration dictionary, in its "flags"
// sub-dictionary or in its "search_ads" sub-dictionary.
enum class At { Top, Flags, SearchAds };

// What the documentation of each setting says: its value's name, the key it was stored under by
// older releases (none: it lives in memory), and where a configuration dictionary holds it.
struct Facts {
  // The look-up key of factsOf, which returns the first match, so a second entry for the same
  // setting would never be reached.
  Setting setting;
  // Compared with the value's own nameString, and searched for as a substring of the stored keys.
  // No name may therefore be contained in another; the ending "Valid" ensures that for pairs such
  // as ...DetailsDictionaryValid and ...DetailsDictionaryBoolValid.
  const char* name;
  // Its presence also decides what runCase expects of the store. With a legacy key there must be
  // exactly one record, filed under the name and not under this key; with nullptr there must be
  // none.
  const char* legacyKey;
  At at;
  // The key inside the dictionary that `at` selects. The same key serves both sources, so a "from
  // the host" row for a flag puts the value where the server would put it and expects it to have
  // no effect.
  const char* key;
};

// Built on the first call and kept until the program ends, so the references that factsOf hands
// out stay valid for as long as a test holds them.
const std::vector<Facts>& allFacts() {
  static const std::vector<Facts> facts = {
      {Setting::LogLevelEnum, "Tracker.logLevelEnumValid", nullptr, At::Top, "logLevelEnum"},
      {Setting::LogMultiLineBool, "Tracker.logMultiLineBoolValid", nullptr, At::Top, "logMultiLineBool"},
      {Setting::StorageIdString, "Tracker.storageIdStringValid", nullptr, At::Top, "storageIdString"},
      {Setting::AppGUIDPassedParameterString, "Tracker.appGUIDPassedParameterStringValid", nullptr, At::Top,
       "appGUIDString"},
      {Setting::AppLimitAdTrackingBool, "Tracker.appLimitAdTrackingBoolValid", "app_limit_tracking", At::Top,
       "limitAdTracking"},
      {Setting::AttributionRequestedBool, "Tracker.attributionRequestedBoolValid", "requestAttribution", At::Top,
       "retrieveAttribution"},
      {Setting::CustomIdString, "Tracker.customIdStringValid", nullptr, At::Top, "customIdString"},
      {Setting::InitialIdentityLinkDictionary, "Tracker.initialIdentityLinkDictionaryValid", "initialIdentityLink",
       At::Top, "identityLink"},
      {Setting::PartnerNameString, "Tracker.partnerNameStringValid", nullptr, At::Top, "partnerNameString"},
      {Setting::ServerHostnameString, "Tracker.serverHostnameStringValid", nullptr, At::Top, "trackerHostname"},
      {Setting::VersionExtensionString, "Tracker.versionExtensionStringValid", nullptr, At::Top, "versionExtension"},
      {Setting::AppGUIDString, "Tracker.appGUIDStringValid", "appId", At::Flags, "zumbril_app_id"},
      {Setting::AttributionWaitTimeInterval, "Tracker.attributionWaitTimeIntervalValid", "attributionWait", At::Flags,
       "getattribution_wait"},
      {Setting::BatchFlushTimeInterval, "Tracker.batchFlushTimeIntervalValid", "zmtrackerWait", At::Flags,
       "zmtracker_wait"},
      {Setting::BlacklistedDeviceIdentifierStringArray, "Tracker.blacklistedDeviceIdentifierStringArrayValid",
       "blacklistedDeviceIdentifiers", At::Top, "blacklist"},
      {Setting::BlacklistedEventNameStringArray, "Tracker.blacklistedEventNameStringArrayValid",
       "blacklistedEventNames", At::Top, "eventname_blacklist"},
      {Setting::DeviceIdString, "Tracker.deviceIdStringValid", "deviceId", At::Flags, "zumbril_device_id"},
      {Setting::InitialNetTransactionPendingBool, "Tracker.initialNetTransactionPendingBoolValid", "sendInitial",
       At::Flags, "resend_initial"},
      {Setting::DeviceLocationAccuracyMetersNumber, "Tracker.deviceLocationAccuracyMetersNumberValid", nullptr,
       At::Flags, "location_accuracy"},
      {Setting::DeviceLocationTimeoutTimeInterval, "Tracker.deviceLocationTimeoutTimeIntervalValid", nullptr,
       At::Flags, "location_timeout"},
      {Setting::DeviceLocationStalenessTimeInterval, "Tracker.deviceLocationStalenessTimeIntervalValid", nullptr,
       At::Flags, "location_staleness"},
      {Setting::SearchAdsAttributionAttemptsInteger, "Tracker.searchAdsAttributionAttemptsIntegerValid",
       "iAdAttributionAttempts", At::Flags, "iad_attribution_attempts"},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool,
       "Tracker.searchAdsAttributionSimulatedAttributionDetailsDictionaryBoolValid", nullptr, At::SearchAds,
       "simulatedAttributionDetailsDictionaryBool"},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary,
       "Tracker.searchAdsAttributionSimulatedAttributionDetailsDictionaryValid", nullptr, At::SearchAds,
       "simulatedAttributionDetailsDictionary"},
      {Setting::SearchAdsAttributionSimulatedErrorBool, "Tracker.searchAdsAttributionSimulatedErrorBoolValid", nullptr,
       At::SearchAds, "simulatedErrorBool"},
      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger,
       "Tracker.searchAdsAttributionSimulatedErrorCodeIntegerValid", nullptr, At::SearchAds,
       "simulatedErrorCodeInteger"},
      {Setting::SearchAdsAttributionRetryWaitTimeInterval, "Tracker.searchAdsAttributionRetryWaitTimeIntervalValid",
       "iAdRetryWait", At::Flags, "iad_retry_wait"},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, "Tracker.searchAdsAttributionTimeoutTimeIntervalValid",
       "iAdAttributionWait", At::Flags, "iad_attribution_wait"},
      {Setting::SessionTrackingEnum, "Tracker.sessionTrackingEnumValid", "sessionTracking", At::Flags,
       "session_tracking"},
      {Setting::TrackerInitWaitTimeInterval, "Tracker.trackerInitWaitTimeIntervalValid", "zminitWait", At::Flags,
       "zminit_wait"},
      {Setting::UpdateNetTransactionsIncludeIDFABool, "Tracker.updateNetTransactionsIncludeIDFABoolValid",
       "sendIdUpdates", At::Flags, "send_id_updates"},
      {Setting::WhitelistArray, "Tracker.whitelistArrayValid", nullptr, At::Top, "whitelist"},
  };
  return facts;
}

// A linear search is enough for a table of this size. A row of settingCases whose setting has no
// entry here ends in the exception, which fails the test instead of letting the row be skipped.
const Facts& factsOf(Setting setting) {
  for (const Facts& facts : allFacts()) {
    if (facts.setting == setting) return facts;
  }
  throw std::logic_error("a setting without facts");
}

// Stands for a device id the tracker has just generated: "ZI" and 32 hexadecimal digits, new.
const ZMObject kGenerated("<a newly generated device id>");

// Taken from the build settings, so the rows that fall back to the default host follow a change of
// that setting. The case table copies it when it is first built, which happens inside a test and
// so after this object exists.
const ZMObject kDefaultHostname(ZumbrilTrackerBuildSettings::defaultServerHostnameString());

// Rows are written as aggregates, so the order of the fields matters. The two optional ones come
// last and most rows leave them out; a row that needs `key` must fill `before` as well, as the
// deprecated app id row does by passing `absent`.
struct SettingCase {
  Setting setting;
  ZumbrilTrackerConfigurationSource source;
  // Used only in the trace message that identifies a failing row, together with the setting's
  // name, the source and the storage id.
  const char* what;
  // A nil value is left out of the dictionary, which is a different case from an explicit null:
  // the rows named "null" test a key that is there but holds nothing usable.
  ZMObject given;     // nil: the key is absent
  // Nil here means that the setting must end up without a value. The marker kGenerated stands for
  // a value that cannot be known beforehand and is checked by its form instead of by equality.
  ZMObject expected;  // the setting's value afterwards
  // For the server's cases: what the setting holds when the answer comes (nil: what the host's
  // configuration left).
  ZMObject before = ZMObject();
  // Another key for the given value, in place of the setting's own (the deprecated app id).
  const char* key = nullptr;
};

// These two helpers only shorten the rows: they wrap a braced list in a dictionary or an array and
// return it as a ZMObject, which is the type of the fields `given`, `expected` and `before`.
ZMObject dictionary(std::initializer_list<ZMDictionary::Entry> entries) { return ZMObject(ZMDictionary(entries)); }
ZMObject array(std::initializer_list<ZMObject> elements) { return ZMObject(ZMArray(elements)); }

// Every case, grouped by setting in the order they are applied. The host's parameters always carry
// the app GUID "app-guid" and the partner name "partner", unless a case takes its key away.
const std::vector<SettingCase>& settingCases() {
  const ZMObject yes(true);
  const ZMObject no(false);
  const ZMObject null = ZMObject::null();
  // A default-constructed ZMObject is nil. In the `given` column it means that the key is missing,
  // in the `expected` column that no value is held, and in the `before` column that nothing is set
  // in advance.
  const ZMObject absent;
  // When an answer lacks the key, rows differ by setting. getattribution_wait held at 20 returns
  // to its default 7, while a device id "dev-0" stays. A bad value need not act like a missing
  // one: logLevelEnum held at 2 keeps 2 when the key is absent, but held at 5 and sent 0 it falls
  // to the default 4. A new row must state which of these rules its setting follows, and needs a
  // `before` that differs from the default, or keeping and resetting look the same.
  static const std::vector<SettingCase> cases = {
      // Either source, if present.
      {Setting::LogLevelEnum, kHost, "absent", absent, 4},
      {Setting::LogLevelEnum, kHost, "right kind", 5, 5},
      {Setting::LogLevelEnum, kHost, "alias in capitals", "TRACE", 6},
      {Setting::LogLevelEnum, kHost, "outside the whitelist", 9, 4},
      {Setting::LogLevelEnum, kHost, "a number's text is no alias", "5", 4},
      {Setting::LogLevelEnum, kHost, "wrong kind", array({5}), 4},
      {Setting::LogLevelEnum, kServer, "absent", absent, 2, 2},
      {Setting::LogLevelEnum, kServer, "alias", "debug", 5},
      {Setting::LogLevelEnum, kServer, "outside the whitelist", 0, 4, 5},

      {Setting::LogMultiLineBool, kHost, "absent", absent, yes},
      {Setting::LogMultiLineBool, kHost, "right kind", no, no},
      {Setting::LogMultiLineBool, kHost, "alias", "No", no},
      {Setting::LogMultiLineBool, kHost, "wrong kind", "maybe", yes},
      {Setting::LogMultiLineBool, kServer, "absent", absent, no, no},
      {Setting::LogMultiLineBool, kServer, "number", 0, no},

      // The storage id from the server: see AStorageIdFromTheServerIsIgnoredWithAWarning.
      {Setting::StorageIdString, kHost, "right kind", "abc", "abc"},
      {Setting::StorageIdString, kHost, "absent", absent, absent},
      {Setting::StorageIdString, kHost, "a number, as its text", 42, "42"},
      {Setting::StorageIdString, kHost, "wrong kind", array({"abc"}), absent},

      {Setting::AppGUIDPassedParameterString, kHost, "right kind", "guid-2", "guid-2"},
      {Setting::AppGUIDPassedParameterString, kHost, "absent", absent, ""},
      {Setting::AppGUIDPassedParameterString, kHost, "the deprecated key", "old-guid", "old-guid", absent,
       "zumbrilAppId"},
      {Setting::AppGUIDPassedParameterString, kHost, "wrong kind", dictionary({{"a", 1}}), ""},
      {Setting::AppGUIDPassedParameterString, kServer, "right kind", "guid-3", "guid-3"},
      {Setting::AppGUIDPassedParameterString, kServer, "absent", absent, "app-guid"},

      {Setting::AppLimitAdTrackingBool, kHost, "absent", absent, no},
      {Setting::AppLimitAdTrackingBool, kHost, "right kind", yes, yes},
      {Setting::AppLimitAdTrackingBool, kHost, "alias", "Yes", yes},
      {Setting::AppLimitAdTrackingBool, kHost, "outside the whitelist", 2, no},
      {Setting::AppLimitAdTrackingBool, kHost, "wrong kind", array({}), no},
      {Setting::AppLimitAdTrackingBool, kServer, "absent", absent, yes, yes},
      {Setting::AppLimitAdTrackingBool, kServer, "right kind", no, no, yes},

      {Setting::AttributionRequestedBool, kHost, "right kind", yes, yes},
      {Setting::AttributionRequestedBool, kHost, "absent", absent, no},
      {Setting::AttributionRequestedBool, kHost, "alias", "1", yes},
      {Setting::AttributionRequestedBool, kHost, "wrong kind", dictionary({}), no},
      {Setting::AttributionRequestedBool, kServer, "absent", absent, yes, yes},
      {Setting::AttributionRequestedBool, kServer, "alias", "no", no, yes},

      {Setting::CustomIdString, kHost, "right kind", "c-1", "c-1"},
      {Setting::CustomIdString, kHost, "absent", absent, absent},
      {Setting::CustomIdString, kHost, "a number, as its text", 7, "7"},
      {Setting::CustomIdString, kHost, "wrong kind", array({1}), absent},
      {Setting::CustomIdString, kServer, "right kind", "c-2", "c-2", "c-1"},
      {Setting::CustomIdString, kServer, "absent", absent, "c-1", "c-1"},

      // Taken only while the setting holds no dictionary.
      {Setting::InitialIdentityLinkDictionary, kHost, "right kind", dictionary({{"email", "a@example.com"}}),
       dictionary({{"email", "a@example.com"}})},
      {Setting::InitialIdentityLinkDictionary, kHost, "absent", absent, absent},
      {Setting::InitialIdentityLinkDictionary, kHost, "wrong kind", "a@example.com", absent},
      {Setting::InitialIdentityLinkDictionary, kServer, "while none is held", dictionary({{"b", 2}}),
       dictionary({{"b", 2}})},
      {Setting::InitialIdentityLinkDictionary, kServer, "while one is held", dictionary({{"b", 2}}),
       dictionary({{"a", 1}}), dictionary({{"a", 1}})},
      {Setting::InitialIdentityLinkDictionary, kServer, "absent", absent, dictionary({{"a", 1}}),
       dictionary({{"a", 1}})},

      {Setting::PartnerNameString, kHost, "right kind", "p-2", "p-2"},
      {Setting::PartnerNameString, kHost, "absent", absent, absent},
      {Setting::PartnerNameString, kHost, "wrong kind", array({"p"}), absent},
      {Setting::PartnerNameString, kServer, "right kind", "p-3", "p-3"},
      {Setting::PartnerNameString, kServer, "absent", absent, "partner"},

      // Taken only when it names a host and nothing more.
      {Setting::ServerHostnameString, kHost, "absent", absent, kDefaultHostname},
      {Setting::ServerHostnameString, kHost, "right kind", "collector.example.com", "collector.example.com"},
      {Setting::ServerHostnameString, kHost, "an address and port", "127.0.0.1:8443", "127.0.0.1:8443"},
      {Setting::ServerHostnameString, kHost, "with a path and query", "evil.example.com/x?", kDefaultHostname},
      {Setting::ServerHostnameString, kHost, "with a user part", "user@evil.example.com", kDefaultHostname},
      {Setting::ServerHostnameString, kHost, "empty", "", kDefaultHostname},
      {Setting::ServerHostnameString, kHost, "a number", 123, kDefaultHostname},
      {Setting::ServerHostnameString, kServer, "right kind", "other.example.com", "other.example.com",
       "collector.example.com"},
      {Setting::ServerHostnameString, kServer, "with a blank", "bad host", "collector.example.com",
       "collector.example.com"},
      {Setting::ServerHostnameString, kServer, "absent", absent, "collector.example.com", "collector.example.com"},

      {Setting::VersionExtensionString, kHost, "right kind", " (Unity)", " (Unity)"},
      {Setting::VersionExtensionString, kHost, "absent", absent, ""},
      {Setting::VersionExtensionString, kHost, "wrong kind", array({}), ""},
      {Setting::VersionExtensionString, kServer, "right kind", " (S)", " (S)"},

      // The server's, if present and text; without one, what the host passed.
      {Setting::AppGUIDString, kHost, "from the host", "host-guid", "app-guid"},
      {Setting::AppGUIDString, kServer, "right kind", "server-guid", "server-guid"},
      {Setting::AppGUIDString, kServer, "absent", absent, "server-guid", "server-guid"},
      {Setting::AppGUIDString, kServer, "absent, none held", absent, "app-guid"},
      {Setting::AppGUIDString, kServer, "a number", 123, "server-guid", "server-guid"},
      {Setting::AppGUIDString, kServer, "null", null, "server-guid", "server-guid"},
      {Setting::AppGUIDString, kServer, "empty text is a value", "", ""},

      // The server's only; an absent key returns the default.
      {Setting::AttributionWaitTimeInterval, kHost, "from the host", 20, 7},
      {Setting::AttributionWaitTimeInterval, kServer, "right kind", 20, 20},
      {Setting::AttributionWaitTimeInterval, kServer, "a number's text", "12.5", 12.5},
      {Setting::AttributionWaitTimeInterval, kServer, "absent", absent, 7, 20},
      {Setting::AttributionWaitTimeInterval, kServer, "below", 0.01, 0.1},
      {Setting::AttributionWaitTimeInterval, kServer, "above", 31, 30},
      {Setting::AttributionWaitTimeInterval, kServer, "wrong kind", array({1}), 7, 20},

      {Setting::BatchFlushTimeInterval, kHost, "from the host", 30, 60},
      {Setting::BatchFlushTimeInterval, kServer, "right kind", 30, 30},
      {Setting::BatchFlushTimeInterval, kServer, "absent", absent, 60, 30},
      {Setting::BatchFlushTimeInterval, kServer, "below", 5, 15},
      {Setting::BatchFlushTimeInterval, kServer, "above", 100000, 86400},
      {Setting::BatchFlushTimeInterval, kServer, "text that is no number", "soon", 60, 30},

      {Setting::BlacklistedDeviceIdentifierStringArray, kHost, "from the host", array({"custom_id"}), absent},
      {Setting::BlacklistedDeviceIdentifierStringArray, kServer, "right kind", array({"custom_id"}),
       array({"custom_id"})},
      {Setting::BlacklistedDeviceIdentifierStringArray, kServer, "absent", absent, absent, array({"x"})},
      {Setting::BlacklistedDeviceIdentifierStringArray, kServer, "wrong kind", "custom_id", absent, array({"x"})},

      {Setting::BlacklistedEventNameStringArray, kHost, "from the host", array({"purchase"}), absent},
      {Setting::BlacklistedEventNameStringArray, kServer, "right kind", array({"purchase"}), array({"purchase"})},
      {Setting::BlacklistedEventNameStringArray, kServer, "absent", absent, absent, array({"purchase"})},
      {Setting::BlacklistedEventNameStringArray, kServer, "wrong kind", dictionary({}), absent, array({"purchase"})},

      // The server's, if present and text; an empty text leads to a new one.
      {Setting::DeviceIdString, kHost, "from the host", "dev-h", kGenerated},
      {Setting::DeviceIdString, kServer, "right kind", "dev-1", "dev-1", "dev-0"},
      {Setting::DeviceIdString, kServer, "absent", absent, "dev-0", "dev-0"},
      {Setting::DeviceIdString, kServer, "a number", 123, "dev-0", "dev-0"},
      {Setting::DeviceIdString, kServer, "null", null, "dev-0", "dev-0"},
      {Setting::DeviceIdString, kServer, "wrong kind", array({"dev-1"}), "dev-0", "dev-0"},
      {Setting::DeviceIdString, kServer, "empty text", "", kGenerated, "dev-0"},

      // The server's, if present and accepted, and only while no initial is owed.
      {Setting::InitialNetTransactionPendingBool, kHost, "from the host", no, yes},
      {Setting::InitialNetTransactionPendingBool, kServer, "absent", absent, no, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "right kind", yes, yes, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "a number", 1, yes, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "alias", "yes", yes, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "wrong kind", "x", no, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "null", null, no, no},
      {Setting::InitialNetTransactionPendingBool, kServer, "never cleared", no, yes, yes},

      {Setting::DeviceLocationAccuracyMetersNumber, kHost, "from the host", 100, 50},
      {Setting::DeviceLocationAccuracyMetersNumber, kServer, "right kind", 100, 100},
      {Setting::DeviceLocationAccuracyMetersNumber, kServer, "absent", absent, 50, 100},
      {Setting::DeviceLocationAccuracyMetersNumber, kServer, "below", 1, 10},
      {Setting::DeviceLocationAccuracyMetersNumber, kServer, "above", 9000, 5000},
      {Setting::DeviceLocationAccuracyMetersNumber, kServer, "wrong kind", array({100}), 50, 100},

      {Setting::DeviceLocationTimeoutTimeInterval, kHost, "from the host", 30, 15},
      {Setting::DeviceLocationTimeoutTimeInterval, kServer, "right kind", 30, 30},
      {Setting::DeviceLocationTimeoutTimeInterval, kServer, "absent", absent, 15, 30},
      {Setting::DeviceLocationTimeoutTimeInterval, kServer, "below", 1, 3},
      {Setting::DeviceLocationTimeoutTimeInterval, kServer, "above", 61, 60},

      // Minutes from the server, seconds in the setting.
      {Setting::DeviceLocationStalenessTimeInterval, kHost, "from the host", 2, 900},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "right kind", 2, 120},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "a number's text", "3", 180},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "absent", absent, 900, 120},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "below", 0.5, 60},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "above", 20000, 604800},
      {Setting::DeviceLocationStalenessTimeInterval, kServer, "wrong kind", array({2}), 900, 120},

      {Setting::SearchAdsAttributionAttemptsInteger, kHost, "from the host", 4, 3},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "right kind", 4, 4},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "a fraction passes", 2.7, 2.7},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "absent", absent, 3, 4},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "below", 0, 1},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "above", 9, 5},
      {Setting::SearchAdsAttributionAttemptsInteger, kServer, "wrong kind", dictionary({}), 3, 4},

      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, kHost, "from the host", yes, no},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, kServer, "right kind", yes, yes},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, kServer, "alias", "TRUE", yes},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, kServer, "absent", absent, no, yes},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool, kServer, "wrong kind", "x", no, yes},

      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary, kHost, "from the host",
       dictionary({{"iad-attribution", "true"}}), absent},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary, kServer, "right kind",
       dictionary({{"iad-attribution", "true"}}), dictionary({{"iad-attribution", "true"}})},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary, kServer, "absent", absent, absent,
       dictionary({{"iad-attribution", "true"}})},
      {Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary, kServer, "wrong kind", "x", absent},

      {Setting::SearchAdsAttributionSimulatedErrorBool, kHost, "from the host", yes, no},
      {Setting::SearchAdsAttributionSimulatedErrorBool, kServer, "right kind", yes, yes},
      {Setting::SearchAdsAttributionSimulatedErrorBool, kServer, "absent", absent, no, yes},
      {Setting::SearchAdsAttributionSimulatedErrorBool, kServer, "outside the whitelist", 2, no},

      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger, kHost, "from the host", 7, absent},
      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger, kServer, "right kind", 7, 7},
      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger, kServer, "a number's text", "12", 12},
      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger, kServer, "absent", absent, absent, 7},
      {Setting::SearchAdsAttributionSimulatedErrorCodeInteger, kServer, "wrong kind", array({7}), absent, 7},

      {Setting::SearchAdsAttributionRetryWaitTimeInterval, kHost, "from the host", 5, 1},
      {Setting::SearchAdsAttributionRetryWaitTimeInterval, kServer, "right kind", 5, 5},
      {Setting::SearchAdsAttributionRetryWaitTimeInterval, kServer, "absent", absent, 1, 5},
      {Setting::SearchAdsAttributionRetryWaitTimeInterval, kServer, "below", 0, 0.1},
      {Setting::SearchAdsAttributionRetryWaitTimeInterval, kServer, "above", 61, 60},

      {Setting::SearchAdsAttributionTimeoutTimeInterval, kHost, "from the host", 30, 20},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, kServer, "right kind", 30, 30},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, kServer, "absent", absent, 20, 30},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, kServer, "below", 0.5, 1},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, kServer, "above", 121, 120},
      {Setting::SearchAdsAttributionTimeoutTimeInterval, kServer, "wrong kind", array({30}), 20, 30},

      {Setting::SessionTrackingEnum, kHost, "from the host", "none", 1},
      {Setting::SessionTrackingEnum, kServer, "alias", "none", 2},
      {Setting::SessionTrackingEnum, kServer, "alias in capitals", "FULL", 1, 2},
      {Setting::SessionTrackingEnum, kServer, "right kind", 2, 2},
      {Setting::SessionTrackingEnum, kServer, "outside the whitelist", 3, 1, 2},
      {Setting::SessionTrackingEnum, kServer, "absent", absent, 1, 2},
      {Setting::SessionTrackingEnum, kServer, "wrong kind", array({2}), 1, 2},

      {Setting::TrackerInitWaitTimeInterval, kHost, "from the host", 120, 60},
      {Setting::TrackerInitWaitTimeInterval, kServer, "right kind", 120, 120},
      {Setting::TrackerInitWaitTimeInterval, kServer, "absent", absent, 60, 120},
      {Setting::TrackerInitWaitTimeInterval, kServer, "below", 1, 15},
      {Setting::TrackerInitWaitTimeInterval, kServer, "above", 700000, 604800},

      // The server's, if present and accepted.
      {Setting::UpdateNetTransactionsIncludeIDFABool, kHost, "from the host", yes, no},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "right kind", yes, yes},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "alias", "yes", yes},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "absent", absent, yes, yes},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "wrong kind", "x", yes, yes},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "null", null, yes, yes},
      {Setting::UpdateNetTransactionsIncludeIDFABool, kServer, "cleared", no, no, yes},

      {Setting::WhitelistArray, kHost, "from the host", array({"location"}), absent},
      {Setting::WhitelistArray, kServer, "right kind", array({"location"}), array({"location"})},
      {Setting::WhitelistArray, kServer, "absent", absent, absent, array({"location"})},
      {Setting::WhitelistArray, kServer, "wrong kind", "location", absent, array({"location"})},
  };
  return cases;
}

// Puts the value at the setting's place in a configuration dictionary (nil: takes it away).
void place(ZMDictionary& dictionary, const Facts& facts, const char* key, const ZMObject& value) {
  // Null for the top level, which selects the first branch below; otherwise the name of the
  // sub-dictionary to build.
  const char* sub = facts.at == At::Flags ? "flags" : facts.at == At::SearchAds ? "search_ads" : nullptr;
  if (!sub) {
    // The setting's own key goes first, whatever follows. runCase has already filled in an app
    // GUID and a partner name, so a nil value must take them away. With the deprecated key,
    // "app-guid" is removed from appGUIDString and "old-guid" is set under zumbrilAppId, so the
    // result can only come from the deprecated key.
    dictionary.removeObjectForKey(facts.key);
    if (!value.isNil()) dictionary.setObject(value, key ? key : facts.key);
    return;
  }
  // A new sub-dictionary replaces one that may already be there, and it is added even when the
  // value is nil. An absent flag is thus tested as an empty "flags" dictionary, not as a missing
  // one. The `key` argument has no effect on this branch; the one row that uses it belongs to the
  // top level.
  ZMDictionary inner;
  if (!value.isNil()) inner.setObject(value, facts.key);
  dictionary.setObject(ZMObject(std::move(inner)), sub);
}

bool isGeneratedDeviceId(const ZMObject& value) {
  const std::string& text = value.stringValue();
  return value.isString() && text.size() == 34 && text.starts_with("ZI") &&
         text.find_first_not_of("0123456789ABCDEFabcdef", 2) == std::string::npos;
}

// Adds to the common tracker fixture the one routine that turns a row of the table into a
// configured tracker, an optional server answer and the checks of value and store.
class TrackerSettingsTest : public TrackerTest {
 protected:
  // The order is fixed: a store, the host's configuration, the starting value, the server's
  // answer, then the checks. An ASSERT that fails in here leaves this function only, so the
  // calling loop goes on with the next row and one run can report several failing rows.
  void runCase(const SettingCase& settingCase, const std::string& storageId) {
    const Facts& facts = factsOf(settingCase.setting);
    // Comes before the tracker is configured. The check at the end scans the whole store, so a
    // record left by an earlier row, for instance one with the suffix "abc" during a run without a
    // storage id, would be counted as a second key.
    useStore();
    // Server rows rely on these two values. An answer without appGUIDString still expects
    // "app-guid", and one without partnerNameString still expects "partner".
    ZMDictionary host{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")},
                      {kZMBParamPartnerNameStringKey, ZMObject("partner")}};
    // Must stand before place(), because the rows of the storage id setting write the same key. In
    // the run with "abc", the row that gives 42 replaces it and the row "absent" removes it again.
    if (!storageId.empty()) host.setObject(ZMObject(storageId), "storageIdString");
    // A server row leaves the host's dictionary as it is, so the tracker starts from an ordinary
    // configuration and only the answer carries the value under test.
    if (settingCase.source == kHost) place(host, facts, settingCase.key, settingCase.given);
    auto tracker = configuredTracker(ZMObject(std::move(host)));
    ASSERT_TRUE(tracker);
    // Fetched once and read again after the server's answer, so the checks rely on the tracker
    // changing this object in place and not putting another in its stead.
    const std::shared_ptr<ZumbrilValid> valid = internals(tracker).settingValid(settingCase.setting);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->nameString(), ZMObject(facts.name));

    ZMObject before = valid->valueObject();
    if (settingCase.source == kServer) {
      // Without a starting value, the setting keeps what the host's configuration left. The row
      // "absent, none held" of the app GUID needs exactly that: it expects "app-guid", the value
      // passed by the host.
      if (!settingCase.before.isNil()) {
        valid->setValueObject(settingCase.before);
        before = valid->valueObject();
        // The value is read back because the row would prove nothing if it had not been accepted.
        // If 20 were not held by the attribution wait, for example, a result of 7 would not show
        // that an absent key resets the setting.
        ASSERT_EQ(before, settingCase.before) << "the test's starting value";
      }
      // The answer holds nothing but this one setting, so every other setting sees its key as
      // absent while the row is applied.
      ZMDictionary answer;
      place(answer, facts, settingCase.key, settingCase.given);
      serverConfigure(tracker, ZMObject(std::move(answer)));
    }

    // Read after both sources have had their turn. The store is compared with this actual value
    // further down, so a row with a generated device id can check its record too.
    const ZMObject value = valid->valueObject();
    // The marker is recognised by comparison with the expected value. It applies to a host that
    // offers a device id, which is ignored, and to a server that sends an empty one, which
    // discards "dev-0".
    if (settingCase.expected == kGenerated) {
      EXPECT_TRUE(isGeneratedDeviceId(value)) << value.description();
      if (settingCase.source == kServer) {
        EXPECT_NE(value, before) << "a new one";
      }
    } else {
      // Numbers beyond a limit end at that limit and not at the default: an attribution wait of 31
      // gives 30, and 0.01 gives 0.1. The location staleness also changes its unit: 2 minutes give
      // 120 seconds, 0.5 would be 30 seconds and is raised to 60, and 20000 would be 1200000
      // seconds and is cut to 604800.
      EXPECT_EQ(value, settingCase.expected);
    }

    // Stored under the key of its name, and the storage id's suffix, exactly when it has a legacy
    // key; nothing else in the store bears its name or legacy key.
    const std::string suffix = internals(tracker).storageIdStringValid()->valueString().stringValue();
    // A set of the keys that belong to this setting, so that one comparison shows a missing
    // record, a superfluous one and one with the wrong suffix. The suffix is read from the tracker
    // and not from the parameter, because the storage id's own rows change it to "42" or to
    // nothing.
    std::set<std::string> keys;
    for (const auto& [key, stored] : store_->dictionaryRepresentation()) {
      // A substring search, so a record under the right name with an unexpected suffix is caught
      // as well.
      if (key.find(facts.name) != std::string::npos) keys.insert(key);
      // The leading ".ZumbrilTracker." ties the match to the place where a legacy key would stand.
      // For "deviceId" it finds a key that goes on directly with deviceId, but not the current
      // one, in which "Tracker." comes in between.
      if (facts.legacyKey && key.find(std::string(".ZumbrilTracker.") + facts.legacyKey) != std::string::npos) {
        keys.insert(key);
      }
    }
    if (facts.legacyKey) {
      const std::string key = storedKey(facts.name, suffix);
      // With the storage id "abc", the batch flush interval must be stored only under the key that
      // ends in Tracker.batchFlushTimeIntervalValid.abc. A second record with another suffix or
      // under zmtrackerWait would make the set differ.
      EXPECT_EQ(keys, std::set<std::string>{key});
      // The record must exist even when the setting holds nothing. The blacklist rows that end in
      // nil still expect their key in the store, with a valueObject that equals nil.
      EXPECT_EQ(store_->objectForKey(key).objectForKey("valueObject"), value) << key;
    } else {
      // A setting that lives in memory must leave no trace, even if the server has just given it a
      // value.
      EXPECT_THAT(keys, IsEmpty());
    }
    // The tracker goes before the next row calls useStore, the same order that TheStoredKeyFormat
    // keeps between its rounds.
    releaseTrackers();
  }
};

// Runs the whole table twice, since the storage id changes the stored keys but must not change the
// value a row results in, apart from the rows of the storage id itself.
TEST_F(TrackerSettingsTest, EachSettingFromEitherSourceWithAndWithoutAStorageId) {
  std::set<Setting> covered;
  for (const std::string storageId : {"", "abc"}) {
    for (const SettingCase& settingCase : settingCases()) {
      // All rows fail on the same lines of runCase, so this trace is what tells them apart.
      SCOPED_TRACE(std::string(factsOf(settingCase.setting).name) +
                   (settingCase.source == kHost ? ", from the host: " : ", from the server: ") + settingCase.what +
                   (storageId.empty() ? ", no storage id" : ", storage id " + storageId));
      runCase(settingCase, storageId);
      covered.insert(settingCase.setting);
    }
  }
  // The two counts work together. The set shows that each setting has at least one row, and
  // factsOf has found an entry for each of them; a facts table of exactly the same size then has
  // no room for duplicates. Adding a setting therefore requires both a row and a facts entry.
  // Which sources the rows cover is not counted.
  EXPECT_EQ(covered.size(), kZumbrilTrackerSettingCount);
  EXPECT_EQ(allFacts().size(), kZumbrilTrackerSettingCount);
}

TEST_F(TrackerSettingsTest, AStorageIdFromTheServerIsIgnoredWithAWarning) {
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  // Drops the messages of the configuration, so that the count below covers the server's answer
  // alone.
  log_.clear();
  // The flag travels in the same answer to show that only the storage id is dropped and the rest
  // is still applied.
  serverConfigure(tracker, ZMObject(ZMDictionary{{"storageIdString", ZMObject("xyz")},
                                                 {"flags", ZMObject(ZMDictionary{{"zmtracker_wait", ZMObject(30)}})}}));
  EXPECT_EQ(internals(tracker).storageIdStringValid()->valueString(), ZMObject("abc"));
  EXPECT_EQ(count("WARNING - storageIdString from the server ignored"), 1u);
  // What the same answer set is stored under the host's storage id.
  EXPECT_EQ(storedRecord("Tracker.batchFlushTimeIntervalValid", "abc").objectForKey("valueObject"), ZMObject(30));
  // Had the server's id been taken over, even for a moment while the answer was applied, the flush
  // interval could have been written under it.
  EXPECT_TRUE(storedRecord("Tracker.batchFlushTimeIntervalValid", "xyz").isNil());
  // An answer without one warns about nothing.
  log_.clear();
  // The pattern below is shorter than the one above, so a warning about the storage id with any
  // other ending would be counted too.
  serverConfigure(tracker, ZMObject(ZMDictionary{}));
  EXPECT_EQ(count("WARNING - storageIdString"), 0u);
}

TEST_F(TrackerSettingsTest, AHostNameThatIsNotOnlyAHostIsRefusedWithAnErrorFromEitherSource) {
  // Gives the tracker a host that differs from the default, so that keeping the current name and
  // falling back to the default can be told apart.
  auto tracker = configuredTracker(parameters({{"trackerHostname", ZMObject("collector.example.com")}}));
  ASSERT_TRUE(tracker);
  // Beyond the DNS limits too: a label over 63 bytes, a name over 253.
  const std::vector<ZMObject> refused = {ZMObject("evil.example.com/track?x="), ZMObject("user@evil.example.com"),
                                         ZMObject("evil.example.com#"), ZMObject(""), ZMObject(8443),
                                         ZMObject::null(), ZMObject(std::string(64, 'a') + ".example.com"),
                                         ZMObject(std::string(300, 'a')), ZMObject(std::string(1 << 20, 'a')),
                                         ZMObject(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                  std::string(63, 'c') + "." + std::string(63, 'd') +
                                                  ".example.com:443")};
  // The long names probe two limits separately. A label of 64 bytes breaks the limit of 63. The
  // last entry has four labels of exactly 63, which with their three dots make 255 and with
  // ".example.com" 267, so it fails on the total of 253 alone, its port aside.
  for (const ZMObject& hostname : refused) {
    // One of the names is 1048576 bytes long, so the trace shows just the first 300 characters.
    SCOPED_TRACE(hostname.description().substr(0, 300));
    // Cleared in each round, because the message is the same every time and exactly one is
    // expected per answer.
    log_.clear();
    serverConfigure(tracker, ZMObject(ZMDictionary{{"trackerHostname", hostname}}));
    EXPECT_EQ(internals(tracker).netTransaction_hostnameString(nullptr), ZMObject("collector.example.com"));
    // An explicit null and an empty text count as refused names and not as absent ones, so each
    // must produce this error. The message names the host that stays in use, not the default.
    EXPECT_EQ(count("ERROR - trackerHostname refused: not a host name; requests go to collector.example.com"), 1u);
  }
  log_.clear();
  // The same rule at configuration time. No earlier name exists here, so the tracker falls back to
  // the default. It has its own storage id because the first tracker of this test is still held.
  auto refusedByHost = configuredTracker(
      parameters({{"storageIdString", ZMObject("other")}, {"trackerHostname", ZMObject("a.example.com/b")}}));
  ASSERT_TRUE(refusedByHost);
  EXPECT_EQ(internals(refusedByHost).netTransaction_hostnameString(nullptr), kDefaultHostname);
  EXPECT_EQ(count("ERROR - trackerHostname refused"), 1u);
  log_.clear();
  // Here 300 letters and ".example.com" make 312 bytes, beyond both the label limit and the total.
  auto tooLongForTheHost = configuredTracker(parameters(
      {{"storageIdString", ZMObject("long")}, {"trackerHostname", ZMObject(std::string(300, 'a') + ".example.com")}}));
  ASSERT_TRUE(tooLongForTheHost);
  EXPECT_EQ(internals(tooLongForTheHost).netTransaction_hostnameString(nullptr), kDefaultHostname);
  EXPECT_EQ(count("ERROR - trackerHostname refused"), 1u);
}

// A host testing against its own server must see that its name was refused: the configuration
// goes on, and at the default level one error line names the refused value and the host in use.
TEST_F(TrackerSettingsTest, ARefusedHostNameIsAnErrorWrittenAtTheDefaultLevelNamingTheHostInUse) {
  // No log level given: the tracker's default.
  const auto tracker = configuredTracker(parameters({{"trackerHostname", ZMObject("my-server.test:8443/track")}}));
  ASSERT_TRUE(tracker);
  // A refused name does not make the configuration fail; the tracker is ready and uses the default
  // host.
  EXPECT_TRUE(tracker->configuredBool());
  const std::string line = "ZUMBRIL TRACKER - ERROR - trackerHostname refused: not a host name; requests go to " +
                           kDefaultHostname.stringValue();
  // Filled in step with `lines`, so that the level at an index belongs to the line at the same
  // index.
  std::vector<std::uint64_t> levels;
  std::vector<std::string> lines;
  const std::vector<std::string> records = log_.records();
  // Goes by index because the fixture's log keeps texts and levels in two lists, which must have
  // the same length and order for levels and texts to match.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Keeps whatever mentions the setting, not only errors, so the size of one below also excludes
    // a second message in other words or at another level.
    if (records[i].find("trackerHostname") == std::string::npos) continue;
    levels.push_back(log_.recordLevels()[i]);
    lines.push_back(records[i]);
  }
  // An ASSERT and not an EXPECT, because the lines below read the first element, which would not
  // exist in an empty list.
  ASSERT_EQ(lines.size(), 1u);
  // The error is recorded at level 2, while the tracker's own log level is 4 when none is given,
  // as the first row of the case table states.
  EXPECT_EQ(levels, std::vector<std::uint64_t>{2});
  EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
  // The same record must also carry the refused value as it was given, with its port and path, so
  // that the host can see which of its parameters was turned down.
  EXPECT_NE(lines[0].find(R"("trackerHostname": "my-server.test:8443/track")"), std::string::npos) << lines[0];
}

TEST_F(TrackerSettingsTest, SubDictionariesThatAreNoDictionariesCountAsAbsent) {
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  // Moves three settings away from their defaults first. Otherwise the second answer could not
  // show which of them it resets and which it leaves alone.
  serverConfigure(tracker, ZMObject(ZMDictionary{
                               {"flags", ZMObject(ZMDictionary{{"zmtracker_wait", ZMObject(30)},
                                                               {"zumbril_device_id", ZMObject("dev-1")}})},
                               {"search_ads", ZMObject(ZMDictionary{{"simulatedErrorBool", ZMObject(true)}})}}));
  ASSERT_EQ(internals(tracker).batchFlushTimeIntervalValid()->valueTimeInterval(), 30);
  log_.clear();
  // The text looks like a flag setting but must not be read as one, and the array holds a true
  // that must not count as the error switch.
  serverConfigure(tracker, ZMObject(ZMDictionary{{"flags", ZMObject("zmtracker_wait=30")},
                                                 {"search_ads", ZMObject(ZMArray{ZMObject(true)})}}));
  // The results are those of absent keys: the flush interval goes from 30 back to 60 and the
  // simulated error back to false, while the device id, which an absent key leaves alone, stays
  // "dev-1".
  EXPECT_EQ(internals(tracker).batchFlushTimeIntervalValid()->valueTimeInterval(), 60);
  EXPECT_FALSE(internals(tracker).searchAdsAttributionSimulatedErrorBoolValid()->valueBool());
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString(), ZMObject("dev-1"));
  // Each is warned about, by the value that reads it, as a value of the wrong kind.
  std::set<std::string> warned;
  // Collected by name in a set and tested with contains, so neither repeated warnings nor warnings
  // about other values disturb the check.
  for (const ZMObject& entry : entries("WARNING")) {
    warned.insert(entry.objectForKey("dictionary").objectForKey("nameString").stringValue());
  }
  EXPECT_TRUE(warned.contains("Tracker.parametersDictionary.flagsDictionaryValid"));
  EXPECT_TRUE(warned.contains("Tracker.searchAdsDictionaryValid"));
}

// The name under which the server's device-identifier blacklist forbids a setting.
TEST_F(TrackerSettingsTest, TheBlacklistNamesEachMarkedSettingByItsOwnIdentifier) {
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  // The identifier need not be the key that carries the setting. The custom id arrives as
  // customIdString and is forbidden as custom_id, whereas zumbril_app_id is both the flag's key
  // and the identifier.
  const std::vector<std::pair<std::shared_ptr<ZumbrilValid>, const char*>> marked = {
      {internals(tracker).customIdStringValid(), "custom_id"},
      {internals(tracker).initialIdentityLinkDictionaryValid(), "identity_link"},
      {internals(tracker).appLimitAdTrackingBoolValid(), "app_limit_tracking"},
      {internals(tracker).appGUIDStringValid(), "zumbril_app_id"},
  };
  for (const auto& [forbidden, identifier] : marked) {
    SCOPED_TRACE(identifier);
    // Each answer brings a list of one, which replaces the list of the round before. The setting
    // forbidden last must therefore be permitted again, and the inner loop checks that along with
    // the others.
    serverConfigure(tracker, ZMObject(ZMDictionary{{"blacklist", ZMObject(ZMArray{ZMObject(identifier)})}}));
    EXPECT_TRUE(internals(tracker).blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(identifier));
    for (const auto& [valid, other] : marked) {
      // Four rounds of four settings, with a single refusal in each round. The comparison is
      // between shared pointers, so the accessors above must return the tracker's own objects.
      EXPECT_EQ(internals(tracker).valid_permittedToCalculateOrSendBool(valid), valid != forbidden) << other;
    }
  }
  // Being named by the blacklist does not imply being watched: both settings are marked above, yet
  // only the ad tracking limit has the watch flag.
  EXPECT_TRUE(internals(tracker).appLimitAdTrackingBoolValid()->watchBool());
  EXPECT_FALSE(internals(tracker).customIdStringValid()->watchBool());
  // A nil identifier matches nothing, although the blacklist still holds zumbril_app_id from the
  // last round.
  EXPECT_FALSE(internals(tracker).blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(ZMObject()));
}

TEST_F(TrackerSettingsTest, TheStoredKeyFormat) {
  // The expected keys are spelled out from here on instead of being built with storedKey, so the
  // format is checked against literal text. The keys lead to data that is already stored, and a
  // changed format would no longer find it.
  const std::string prefix = ZumbrilTrackerBuildSettings::reverseDNSPrefixString();
  const std::pair<const char*, std::string> cases[] = {
      {"abc", prefix + ".ZumbrilTracker.Tracker.deviceIdStringValid.abc"},
      {"", prefix + ".ZumbrilTracker.Tracker.deviceIdStringValid"},
  };
  for (const auto& [storageId, expected] : cases) {
    SCOPED_TRACE(storageId);
    // The second round passes an empty text and not an absent key. It must give a key without a
    // suffix and also without a trailing dot.
    auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject(storageId)}}));
    ASSERT_TRUE(tracker);
    EXPECT_EQ(internals(tracker).storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(
                  ZMObject("Tracker.deviceIdStringValid")),
              ZMObject(expected));
    // The second way to ask for a key must agree with the first, for the same name and the same
    // storage id.
    EXPECT_EQ(internals(tracker).valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(
                  ZMObject("Tracker.deviceIdStringValid")),
              ZMObject(expected));
    EXPECT_TRUE(store_->objectForKey(expected).isDictionary()) << "the generated device id is stored there";
    // The second round starts with no tracker and with a store of its own, so the record it finds
    // cannot come from the first.
    releaseTrackers();
    useStore();
  }
  // Without an identifier: a warning of its log site, and a key all the same.
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  log_.clear();
  // A nil identifier is replaced by a fixed word in the place of the name. The prefix and the
  // storage id's suffix stay as usual, so the result still has the form of a stored key.
  EXPECT_EQ(internals(tracker).storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(ZMObject()),
            ZMObject(prefix + ".ZumbrilTracker.ErrorIdentifierStringNil.abc"));
  EXPECT_EQ(count("WARNING 267c1d3d-7157-478d-a97b-042685565bae"), 1u);

  // A key asked again after the storage id changed is the new id's, each time.
  const ZMObject name("Tracker.deviceIdStringValid");
  // Goes through another id and an empty one and then returns to "abc", so a key kept from the
  // first visit must be right again and one kept from the step before must not be used.
  for (const std::string storageId : {"abc", "xyz", "", "abc"}) {
    SCOPED_TRACE(storageId);
    // Sets the value directly, without a new configuration, so the key must follow the storage
    // id's current value and not the one the tracker was configured with.
    internals(tracker).storageIdStringValid()->setValueObject(ZMObject(storageId));
    const std::string expected = prefix + ".ZumbrilTracker.Tracker.deviceIdStringValid" + (storageId.empty() ? "" : "." + storageId);
    // The first request follows a change and the second does not. Both must give the same key,
    // whether it is put together anew or remembered.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(internals(tracker).storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(name), ZMObject(expected));
    }
  }
}

}  // namespace
