// The tracker's registry of device and app values: its 37 entries, the bodies the built-in table
// builds from them on fixed readings and the virtual clock, and the readings whose wire values
// the tracker derives itself (up time, battery, orientation).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/ZumbrilValidKinds.hpp"
#include "net/ZumbrilDictionaryEntryFormat.hpp"
#include "net/ZumbrilDictionaryFormat.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilNetTransactionSpecTable.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMClock.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilObjectExpectations.hpp"
#include "tests/tracker/ZumbrilScriptedLocationService.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

using ::testing::ElementsAre;

// The sentinel sits outside the range of real stalenesses, which are zero or more. It is compared
// exactly when the table is checked and turned into a nil object there, so a row with kNever
// expects no maximum at all, while a row with 0 expects the number 0.
constexpr double kNever = -1;  // a captured value that never expires (no maximum staleness)

// One entry as the registry must hold it. A setting or state value is the tracker's own object
// (`owner`), with the marks its own table gives it.
struct RegistryRow {
  // The name serves twice: as the key under which the registry is searched and as the text the
  // found value must report as its own nameString.
  const char* name;
  std::type_index type;
  // This may differ from the blacklist identifier: the platform name travels under "platform" but
  // is blocked as "platform_name", and the four Search Ads values have four keys and one shared
  // identifier, "search_ads".
  const char* key;  // the body key that every body format uses for it
  double staleness;
  bool watch;
  const char* blacklistId;
  const char* whitelistId = nullptr;
  const char* legacyKey = nullptr;
  // Left null, the row expects an object whose validDelegate is the tracker. When set, it fetches
  // the tracker's own object, and the registry must hold that very pointer, not an equal copy. The
  // tracker is passed in as an argument, so the table itself holds on to no tracker.
  std::function<std::shared_ptr<ZumbrilValid>(const ZumbrilTracker&)> owner = nullptr;
};

// A type_info can be neither copied nor stored by value; wrapping it in a type_index lets a row
// keep it and lets the test compare it with ==.
std::type_index kind(const std::type_info& info) { return std::type_index(info); }

// The table is built once, on the first call, and shared afterwards. Rows are filled by position,
// so a row that needs a legacy key or an owner but no whitelist identifier must write nullptr in
// the places between; leaving one out would shift the later marks into the wrong fields. The
// location row alone has a whitelist identifier, and the partner name alone has no blacklist
// identifier.
const std::vector<RegistryRow>& registryRows() {
  using T = ZumbrilTracker;
  // clang-format off
  static const std::vector<RegistryRow> rows = {
      {"Tracker.currentDateValid", kind(typeid(ZumbrilDateValid)), "usertime", 0, false, "usertime"},
      {"Tracker.upTimeIntervalValid", kind(typeid(ZumbrilTimeIntervalValid)), "uptime", 0, false, "uptime"},
      {"Tracker.upTimeDeltaTimeIntervalValid", kind(typeid(ZumbrilTimeIntervalValid)), "updelta", 0, false, "updelta"},
      // Set, never calculated: it keeps the elapsed time last recorded (see the bodies' test).
      {"Tracker.netTransactionLastElapsedTimeIntervalValid", kind(typeid(ZumbrilTimeIntervalValid)), "last_post_time", kNever,
       false, "last_post_time", nullptr, "lastPostTime", [](const T& t) { return internals(t).stateValid(ZumbrilTrackerStateValue::NetTransactionLastElapsedTimeInterval); }},
      {"Tracker.buildOptionNameStringArrayValid", kind(typeid(ZumbrilArrayValid)), "sdk_build_options", kNever, false, "sdk_build_options"},
      {"Tracker.sdkVersionStringValid", kind(typeid(ZumbrilStringValid)), "sdk_version", kNever, false, "sdk_version"},
      {"Tracker.appGUIDStringValid", kind(typeid(ZumbrilStringValid)), "zumbril_app_id", kNever, false, "zumbril_app_id",
       nullptr, "appId", [](const T& t) { return internals(t).appGUIDStringValid(); }},
      {"Tracker.deviceIdStringValid", kind(typeid(ZumbrilStringValid)), "zumbril_device_id", 0, false, "zumbril_device_id"},
      {"Tracker.customIdStringValid", kind(typeid(ZumbrilStringValid)), "custom_id", kNever, false, "custom_id",
       nullptr, nullptr, [](const T& t) { return internals(t).customIdStringValid(); }},
      {"Tracker.idfaStringValid", kind(typeid(ZumbrilStringValid)), "idfa", kNever, true, "idfa", nullptr, "idfa"},
      {"Tracker.idfvStringValid", kind(typeid(ZumbrilStringValid)), "idfv", 0, true, "idfv"},
      {"Tracker.appStoreReceiptDataValid", kind(typeid(ZumbrilDataValid)), "receipt", 0, false, "receipt"},
      {"Tracker.appMainBundleIdentifierStringValid", kind(typeid(ZumbrilStringValid)), "package", 0, false, "package"},
      {"Tracker.initialIdentityLinkDictionaryValid", kind(typeid(ZumbrilDictionaryValid)), "identity_link", kNever, false,
       "identity_link", nullptr, "initialIdentityLink", [](const T& t) { return internals(t).initialIdentityLinkDictionaryValid(); }},
      {"Tracker.hardwareMachineModelIdStringValid", kind(typeid(ZumbrilStringValid)), "device", 0, false, "device"},
      {"Tracker.networkConnectionTypeStringValid", kind(typeid(ZumbrilStringValid)), "network_conn_type", 30, false, "network_conn_type"},
      {"Tracker.mainScreenNativeBoundsHeightIntegerValid", kind(typeid(ZumbrilIntegerNumberValid)), "disp_h", 60, false, "disp_h"},
      {"Tracker.mainScreenNativeBoundsWidthIntegerValid", kind(typeid(ZumbrilIntegerNumberValid)), "disp_w", 60, false, "disp_w"},
      {"Tracker.mainScreenBrightnessNumberValid", kind(typeid(ZumbrilNumberValid)), "screen_brightness", 15, false, "screen_brightness"},
      {"Tracker.deviceOrientationEnumValid", kind(typeid(ZumbrilEnumNumberValid)), "device_orientation", 15, false, "device_orientation"},
      {"Tracker.facebookAppAttributionStringValid", kind(typeid(ZumbrilStringValid)), "fb_attribution_id", 0, false, "fb_attribution_id"},
      {"Tracker.searchAdsAppPurchaseDateValid", kind(typeid(ZumbrilDateValid)), "app_purchase_date", 0, false, "search_ads"},
      {"Tracker.searchAdsImpressionDateValid", kind(typeid(ZumbrilDateValid)), "iad_impression_date", 0, false, "search_ads"},
      {"Tracker.searchAdsAttributionStringValid", kind(typeid(ZumbrilStringValid)), "iad_attribution", 0, false, "search_ads"},
      {"Tracker.searchAdsAttributionDetailsDictionaryValid", kind(typeid(ZumbrilDictionaryValid)), "iad_attribution_details", 0, false, "search_ads"},
      {"Tracker.appMainBundleVersionStringValid", kind(typeid(ZumbrilStringValid)), "app_version", kNever, true, "app_version"},
      {"Tracker.appMainBundleShortVersionStringValid", kind(typeid(ZumbrilStringValid)), "app_short_string", kNever, true, "app_short_string"},
      {"Tracker.osVersionStringValid", kind(typeid(ZumbrilStringValid)), "os_version", kNever, true, "os_version"},
      {"Tracker.firstPreferredLanguageStringValid", kind(typeid(ZumbrilStringValid)), "language", 60, true, "language"},
      {"Tracker.appLimitAdTrackingBoolValid", kind(typeid(ZumbrilBoolValid)), "app_limit_tracking", kNever, true,
       "app_limit_tracking", nullptr, "app_limit_tracking", [](const T& t) { return internals(t).appLimitAdTrackingBoolValid(); }},
      {"Tracker.deviceLimitAdTrackingBoolValid", kind(typeid(ZumbrilBoolValid)), "device_limit_tracking", kNever, true, "device_limit_tracking"},
      {"Tracker.isGenuineBoolValid", kind(typeid(ZumbrilBoolValid)), "is_genuine", kNever, true, "is_genuine"},
      {"Tracker.partnerNameStringValid", kind(typeid(ZumbrilStringValid)), "partner_name", kNever, false, nullptr,
       nullptr, nullptr, [](const T& t) { return internals(t).partnerNameStringValid(); }},
      {"Tracker.platformNameStringValid", kind(typeid(ZumbrilStringValid)), "platform", kNever, false, "platform_name"},
      {"Tracker.outputVolumeNumberValid", kind(typeid(ZumbrilNumberValid)), "volume", 10, false, "volume"},
      {"Tracker.batteryLevelPercentageIntegerValid", kind(typeid(ZumbrilIntegerNumberValid)), "battery_level", 60, false, "battery_level"},
      {"Tracker.deviceLocationDictionaryValid", kind(typeid(ZumbrilDictionaryValid)), "location", 0, false, "location", "location"},
  };
  // clang-format on
  return rows;
}

// A null pointer in a row means that the mark is absent, which the value reports as a nil object.
// That is different from an empty text, so the two must not be merged here.
ZMObject text(const char* maybe) { return maybe ? ZMObject(maybe) : ZMObject(); }

// Every body key under which the built-in table carries each named value.
std::map<std::string, std::set<std::string>> bodyKeysByValueName() {
  // A set per name merges the same key used by several bodies into one element. If two bodies used
  // different keys for one value, the set would hold both and the table test, which expects a
  // single key, would fail.
  std::map<std::string, std::set<std::string>> keys;
  // The expectation comes from the built-in table's own JSON, parsed by the code that reads specs,
  // so a key changed there shows up against the rows of this file.
  const auto specs = ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(
      ZMObject(std::string(netTransactionSpecArrayJSONString)));
  for (const auto& [name, spec] : *specs) {
    // A spec without a body format has no entries to walk, and the pointer is dereferenced on the
    // next line.
    if (!spec->requestBodyDictionaryFormat()) continue;
    for (const auto& entry : *spec->requestBodyDictionaryFormat()->dictionaryEntryFormatArray()) {
      // Entries that name no value carry nothing from the registry, so they have no place in the
      // map.
      if (entry->valueValidNameString().isString()) {
        keys[entry->valueValidNameString().stringValue()].insert(entry->keyString().stringValue());
      }
    }
  }
  return keys;
}

// The fixture gives the tests two views of a value: postedBody reads what went out through the
// transport, while wireValue asks the registry's object directly and formats its record, with no
// request involved.
class TrackerRegistryTest : public TrackerTest {
 protected:
  // The body of the one request of this action that the tracker posted.
  ZMObject postedBody(std::string_view action) const {
    // Matches are gathered instead of returning the first, so that a request posted twice is
    // noticed as well as one never posted.
    std::vector<ZMObject> found;
    for (const auto& request : transport_->requests()) {
      const ZMObject body = ZMJSON::read(request.bodyText());
      if (body.objectForKey("action") == ZMObject(action)) found.push_back(body);
    }
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one. The test therefore goes on after a wrong count.
    EXPECT_EQ(found.size(), 1u) << action;
    // With no match, front() on the empty vector would be undefined, so a nil object is returned
    // and the caller's comparison fails in the ordinary way.
    return found.empty() ? ZMObject() : found.front();
  }
  std::shared_ptr<ZumbrilValid> registryValue(const ZumbrilTracker& tracker, const char* name) const {
    const auto registry = internals(tracker).validArrayDictionary();
    const auto found = registry->find(name);
    // An unknown name gives a null pointer instead of an exception, which lets the table test
    // report the missing row by its name.
    return found == registry->end() ? nullptr : found->second;
  }
  // The wire form of the value's current record, as a body would carry it.
  ZMObject wireValue(const ZumbrilTracker& tracker, const char* name) const {
    // The name must be one the registry holds, because the pointer is used unchecked. Asking is
    // not neutral: validValue may take a new reading, and for the up time delta that restarts the
    // measurement.
    return registryValue(tracker, name)->validValue()->valid_serverFormattedValueObject();
  }
};

// --- The table

TEST_F(TrackerRegistryTest, TheRegistryHoldsTheThirtySevenEntriesWithTheirMarks) {
  auto tracker = configuredTracker(parameters({{kZMBParamPartnerNameStringKey, ZMObject("partner-x")}}));
  ASSERT_TRUE(tracker);
  const auto registry = internals(tracker).validArrayDictionary();
  ASSERT_TRUE(registry);
  // Worked out once before the loop, since it parses the whole built-in table and does not depend
  // on the row.
  const auto bodyKeys = bodyKeysByValueName();

  std::set<std::string> expectedNames;
  for (const RegistryRow& row : registryRows()) {
    SCOPED_TRACE(row.name);
    // Collected on the way so that the registry can be compared in the other direction after the
    // loop: the loop proves that no expected entry is missing, the later comparison that there is
    // none beyond them.
    expectedNames.insert(row.name);
    const auto valid = registryValue(*tracker, row.name);
    // A missing entry ends the test here, because the checks below dereference the pointer; rows
    // after it are then not examined.
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->nameString(), ZMObject(row.name));
    const ZumbrilValid& value = *valid;  // typeid of a plain reference: no call inside it
    // Through a reference to a polymorphic type, typeid gives the type of the object itself. The
    // match is exact: a class derived from the expected one fails.
    EXPECT_EQ(std::type_index(typeid(value)), row.type);
    // Two different expectations meet here: kNever becomes nil, whereas 0, as for
    // "Tracker.idfvStringValid", stays a number and must be present as such.
    EXPECT_EQ(valid->maximumStalenessTimeIntervalNumber(), row.staleness == kNever ? ZMObject() : ZMObject(row.staleness));
    EXPECT_EQ(valid->watchBool(), row.watch);
    EXPECT_EQ(valid->blacklistDeviceIdentifierString(), text(row.blacklistId));
    EXPECT_EQ(valid->whitelistDeviceIdentifierString(), text(row.whitelistId));
    EXPECT_EQ(valid->legacyUserDefaultKeyNameString(), text(row.legacyKey));
    if (row.owner) {
      // Shared pointers compare by address, so this proves identity. A copy with the same marks
      // would not follow later changes to the tracker's setting.
      EXPECT_EQ(valid, row.owner(*tracker));
    } else {
      EXPECT_EQ(valid->validDelegate(), tracker);
    }
    // The name is counted first because at() throws for a value that no body carries; the empty
    // set used instead fails the matcher with a readable message. ElementsAre with one argument
    // also refuses a second key.
    EXPECT_THAT(bodyKeys.count(row.name) ? bodyKeys.at(row.name) : std::set<std::string>{},
                ElementsAre(std::string(row.key)));
  }
  std::set<std::string> names;
  for (const auto& [name, valid] : *registry) names.insert(name);
  EXPECT_EQ(names, expectedNames);
  // The literal count catches a change made to the registry and to the rows together, which the
  // comparison of names would let through. Adding or removing an entry means changing this number
  // too.
  EXPECT_EQ(registry->size(), 37u);
  // The wire device id reads the stored setting; the setting itself is not registered.
  EXPECT_NE(registryValue(*tracker, "Tracker.deviceIdStringValid"), internals(tracker).deviceIdStringValid());

  // The server's configuration finds the registry and leaves the same objects in it.
  const std::map<std::string, std::shared_ptr<ZumbrilValid>> before(registry->begin(), registry->end());
  // The answer permits the location, so this configuration does change what may be sent, yet it
  // must leave the set of registered objects untouched.
  internals(tracker).configureWithParametersDictionary(ZMJSON::read(R"({"success": true, "whitelist": ["location"]})"), nullptr,
                                             kZumbrilTrackerConfigurationSourceServer);
  const auto after = internals(tracker).validArrayDictionary();
  // First the container: the tracker must hand out the same registry object as before, not a
  // rebuilt one.
  EXPECT_EQ(after, registry);
  using Entries = std::map<std::string, std::shared_ptr<ZumbrilValid>>;
  // Then the contents: both sides are copied into ordered maps, so the registry's own order plays
  // no part, and the mapped pointers compare by address.
  EXPECT_EQ(Entries(after->begin(), after->end()), before);
}

// --- The bodies

// One launch with every reading present makes the Init and the Initial; a second launch on the
// same store, after an app update, makes the Update of what changed.
TEST_F(TrackerRegistryTest, TheInitInitialAndUpdateBodiesCarryEveryValueInItsWireForm) {
  const ZMTemporaryDirectory folder;
  const std::string receiptPath = folder.file("receipt");
  {
    // The stream lives in its own block because its destructor flushes and closes the file, which
    // must happen before the tracker reads it. Binary mode keeps byte 10, a line feed, from being
    // translated on platforms that do so.
    std::ofstream receipt(receiptPath, std::ios::binary);
    // The 96 bytes are a multiple of three, so the Base64 text is 96 / 3 * 4 = 128 characters with
    // no padding. They include the zero byte, at which a reader that treats the receipt as C text
    // would stop.
    for (int byte = 0; byte < 96; ++byte) receipt.put(static_cast<char>(byte));
  }
  // 128 characters: with line breaks a writer would have broken it at 64 or 76.
  const ZMObject receiptBase64(
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f");

  auto location = std::make_shared<ScriptedLocationService>();
  // The fix is made inside the callback, when the request starts, so its age of 1.5 s counts from
  // that moment and not from this line.
  location->setFixOnStart([] { return std::optional<ZumbrilLocation>(locationFix(1.5)); });
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(location, searchAds);
  // The readings have to be in place before the tracker is created, since its start-up already
  // captures some of them.
  adapters_->set([&](ZumbrilFixedReadings& readings) {
    readings.batteryLevel = 0.35f;
    readings.statusBarOrientation = 3;
    readings.appStoreReceiptPath = receiptPath;
    readings.facebookAppAttribution = "fb-attr";
    // Holding the user agent back delays the init, which gives its up time a value other than zero
    // to check.
    readings.userAgentAnswers = false;
  });
  // The delay of 0.25 s stays in force for both launches. It is what the Initial and later the
  // Update report as last_post_time, while the first init, with no request before it, reports 0.
  transport_->setAnswer("/track/zminit",
                        ZMFakeAnswer::json(200, R"({"success": true, "whitelist": ["location"],
                                                    "flags": {"send_id_updates": true}})")
                            .after(0.25));
  // Both launches get the same host parameters, so the settings among them do not count as changed
  // in the Update.
  const ZMObject hostParameters = parameters({{kZMBParamPartnerNameStringKey, ZMObject("partner-x")},
                                              {kZMBParamCustomIdStringKey, ZMObject("custom-1")},
                                              {kZMBParamIdentityLinkDictionaryKey, ZMDictionary{{"k", "v"}}}});
  const ZMObject buildOptions(ZMArray{"AVFoundation", "Battery", "DeviceOrientation", "FBAppAttribution", "Location",
                                      "Events", "ScreenAttributes", "SearchAds", "WBUserAgent"});
  // The virtual clock moves only when the test advances it, so this is the exact moment of the
  // configuration and the expected times below can be computed from it.
  const double launched = ZMClock::now();

  auto tracker = ZumbrilTracker::initWithParametersDictionary(hostParameters, nullptr);
  ASSERT_TRUE(tracker);
  // The id is read once and expected in the three bodies. The Update comes from the second
  // tracker, so its body also shows that the id was kept in the store.
  const ZMObject deviceId = tracker->deviceIdString();
  // The init waits for the user agent; it comes 12.34567 s after the configuration.
  advanceBy(12.34567);
  // The answer releases the init, whose capture happens at this instant: 12.34567 s is rounded to
  // 12.3457 for both up times.
  adapters_->answerUserAgent(ZMObject("TestAgent/1.0"));
  advanceBy(0.25);  // the init's answer
  // Search Ads answers 2.5 s later, through the controller, with every entry of its result.
  advanceBy(2.5);
  // The result is given as text, as its dates show: "1767000000" has to become a whole number, and
  // "1766990000.75" is cut to 1766990000, not rounded up. The campaign id inside the details is
  // passed through and stays text.
  internals(tracker).searchAdsController()->didFinishWithAttributionDictionary(
      ZMJSON::read(R"({"iAdAttribution": "true", "appPurchaseDate": "1767000000",
                       "iAdImpressionDate": "1766990000.75",
                       "attributionDetails": {"Version3.1": {"iad-campaign-id": "1234"}}})"),
      nullptr, std::nullopt);
  runUntilIdle();

  // Both launches post an init, so this has to be read before the second one; afterwards
  // postedBody would find two and fail.
  const ZMObject init = postedBody("init");
  // The nt_id is not predictable, so the expected body borrows it from the one being checked. The
  // rest is written out, including partner_name, platform and the build options, which the Initial
  // does not repeat.
  expectEqualObjects(init, ZMObject(ZMDictionary{
                      {"nt_id", init.objectForKey("nt_id")},
                      {"action", "init"},
                      {"sdk_build_options", buildOptions},
                      {"sdk_protocol", "6"},
                      {"sdk_version", "libZumbrilTrackeriOS 3.1.4"},
                      {"zumbril_app_id", "app-guid"},
                      {"zumbril_device_id", deviceId},
                      {"data", ZMDictionary{{"partner_name", "partner-x"},
                                            {"platform", "ios"},
                                            {"usertime", static_cast<std::int64_t>(launched) + 12},
                                            {"uptime", 12.3457},
                                            {"updelta", 12.3457},
                                            {"last_post_time", 0},
                                            {"package", "com.example.app"},
                                            {"os_version", "TestOS 1.0"}}},
                  }));
  // Because the comparison above takes nt_id from the body itself, it cannot judge it; this line
  // at least settles that it is there and is text.
  EXPECT_TRUE(init.objectForKey("nt_id").isString());

  const ZMObject initial = postedBody("initial");
  // The location request starts when the Initial is captured, 12.34567 + 0.25 + 2.5 = 15.09567 s
  // after the launch. A fix 1.5 s old was therefore taken at 13.59567 s, and the cast cuts the sum
  // to whole seconds.
  const ZMObject fixTime(static_cast<std::int64_t>(launched + 15.09567 - 1.5));
  // The up time counts from the launch and gives 15.0957, but the delta counts from the init's
  // capture, so it is 0.25 + 2.5 = 2.75. The orientation 3 appears as "landscape" and the battery
  // level 0.35f as 35.
  expectEqualObjects(initial, ZMObject(ZMDictionary{
                         {"nt_id", initial.objectForKey("nt_id")},
                         {"action", "initial"},
                         {"sdk_protocol", "6"},
                         {"sdk_version", "libZumbrilTrackeriOS 3.1.4"},
                         {"zumbril_app_id", "app-guid"},
                         {"zumbril_device_id", deviceId},
                         {"data", ZMDictionary{
                                      {"usertime", static_cast<std::int64_t>(launched) + 15},
                                      {"uptime", 15.0957},
                                      {"updelta", 2.75},
                                      {"last_post_time", 0.25},
                                      {"custom_id", "custom-1"},
                                      {"idfv", "0A1B2C3D-0000-4000-8000-00000000000A"},
                                      {"idfa", "11111111-2222-4333-8444-555555555555"},
                                      {"receipt", receiptBase64},
                                      {"package", "com.example.app"},
                                      {"fb_attribution_id", "fb-attr"},
                                      {"identity_link", ZMDictionary{{"k", "v"}}},
                                      {"device", "x86_64"},
                                      {"device_orientation", "landscape"},
                                      {"disp_h", 2688},
                                      {"disp_w", 1242},
                                      {"network_conn_type", "wifi"},
                                      {"screen_brightness", 0.75},
                                      {"app_purchase_date", 1767000000},
                                      {"iad_impression_date", 1766990000},
                                      {"iad_attribution", "true"},
                                      {"iad_attribution_details", ZMJSON::read(R"({"Version3.1": {"iad-campaign-id": "1234"}})")},
                                      {"app_version", "42"},
                                      {"app_short_string", "4.2"},
                                      {"os_version", "TestOS 1.0"},
                                      {"language", "en-US"},
                                      {"app_limit_tracking", false},
                                      {"device_limit_tracking", false},
                                      {"is_genuine", true},
                                      {"volume", 0.25},
                                      {"battery_level", 35},
                                      {"location", ZMDictionary{{"latitude", 52.52},
                                                                {"longitude", 13.405},
                                                                {"accuracy", 5.0},
                                                                {"time", fixTime}}},
                                  }},
                     }));
  // Numbers compare by value; the wire kinds matter too: whole seconds, booleans, text.
  const ZMObject data = initial.objectForKey("data");
  // Comparing by value would accept 1767000000.0 as well, so the kind is tested separately. The
  // second condition keeps a boolean from passing as a whole number.
  for (const char* wholeSeconds : {"usertime", "app_purchase_date", "iad_impression_date"}) {
    EXPECT_TRUE(data.objectForKey(wholeSeconds).isIntegral() && !data.objectForKey(wholeSeconds).isBool()) << wholeSeconds;
  }
  EXPECT_TRUE(data.objectForKey("location").objectForKey("time").isIntegral());
  // A flag sent as 0 or 1 could equal false or true by value; the body must hold real booleans.
  for (const char* flag : {"app_limit_tracking", "device_limit_tracking", "is_genuine"}) {
    EXPECT_TRUE(data.objectForKey(flag).isBool()) << flag;
  }
  EXPECT_TRUE(initial.objectForKey("sdk_protocol").isString());
  // The receipt's reading writes its trace line with the same text.
  const auto receiptLines = entries("adding appStoreReceiptDataBase64EncodedString");
  // This must be an ASSERT, since back() on an empty list is undefined.
  ASSERT_FALSE(receiptLines.empty());
  // The last line is taken because the receipt has a staleness of 0 and may be read more than
  // once; the latest reading is the one to compare.
  EXPECT_EQ(receiptLines.back().objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"appStoreReceiptDataBase64EncodedString", receiptBase64}}));

  // The next launch, after the app and the system were updated and the user changed settings.
  tracker->invalidate();
  // A weak pointer watches the first tracker without keeping it alive, which a second shared
  // pointer would do.
  std::weak_ptr<ZumbrilTracker> firstLaunch = tracker;
  tracker.reset();
  // Work still queued may hold a reference to the tracker, so the queues have to run dry before
  // its end can be expected.
  runUntilIdle();
  // If the first tracker were still alive, two of them would work on the same store and transport,
  // and the requests checked below could come from either.
  ASSERT_TRUE(firstLaunch.expired());
  adapters_->set([](ZumbrilFixedReadings& readings) {
    readings.systemVersion = "2.0";
    readings.vendorIdentifier = "0A1B2C3D-0000-4000-8000-00000000000B";
    // The whole dictionary is replaced, so the unchanged bundle identifier has to be repeated;
    // without it the reading would be absent instead of the same.
    readings.infoDictionary = ZMDictionary{{"CFBundleIdentifier", "com.example.app"},
                                           {"CFBundleVersion", "43"},
                                           {"CFBundleShortVersionString", "4.3"}};
    readings.preferredLanguages = {"de-DE"};
    readings.advertisingIdentifier = ZMUUID::fromString("99999999-8888-4777-8666-555555555555");
    // The wire value is the opposite of this reading: tracking no longer enabled becomes
    // device_limit_tracking true.
    readings.advertisingTrackingEnabled = false;
    // The user agent now answers at once, so the second init goes out at the moment of the
    // relaunch.
    readings.userAgentAnswers = true;
  });
  const double relaunched = ZMClock::now();
  auto relaunchedTracker = configuredTracker(hostParameters);
  ASSERT_TRUE(relaunchedTracker);
  advanceBy(0.25);  // the init's answer; the update follows it
  runUntilIdle();

  // Only the watched values that changed; the local-only entries of the other six are left out.
  const ZMObject update = postedBody("update");
  // Of the nine watched entries seven changed; app_limit_tracking and is_genuine kept their values
  // and are missing here. The times belong to the new tracker: its init was captured at 0 s and
  // this body a quarter of a second later, hence 0.25 for both the up time and the delta.
  expectEqualObjects(update, ZMObject(ZMDictionary{
                        {"nt_id", update.objectForKey("nt_id")},
                        {"action", "update"},
                        {"sdk_protocol", "6"},
                        {"sdk_version", "libZumbrilTrackeriOS 3.1.4"},
                        {"zumbril_app_id", "app-guid"},
                        {"zumbril_device_id", deviceId},
                        {"data", ZMDictionary{{"usertime", static_cast<std::int64_t>(relaunched + 0.25)},
                                              {"uptime", 0.25},
                                              {"updelta", 0.25},
                                              {"last_post_time", 0.25},
                                              {"idfa", "99999999-8888-4777-8666-555555555555"},
                                              {"idfv", "0A1B2C3D-0000-4000-8000-00000000000B"},
                                              {"app_version", "43"},
                                              {"app_short_string", "4.3"},
                                              {"os_version", "TestOS 2.0"},
                                              {"device_limit_tracking", true},
                                              {"language", "de-DE"}}},
                    }));
}

// Readings the platform does not give leave their keys out; the values that never lack a reading
// (the network type, the system text, the battery, the genuineness) and the settings stay.
TEST_F(TrackerRegistryTest, AbsentReadingsLeaveTheirKeysOutOfTheInitial) {
  // Set before the tracker is configured, because the requests are captured during its start-up.
  // The kinds of absence differ on purpose: nil objects, empty optionals, an empty list and, for
  // the battery, a negative level.
  adapters_->set([](ZumbrilFixedReadings& readings) {
    readings.systemName = nullptr;
    readings.systemVersion = nullptr;
    readings.vendorIdentifier = nullptr;
    // The battery has no absent form on the wire: -1 is multiplied like any other level and
    // arrives as -100.
    readings.batteryLevel = -1.0f;
    readings.nativeBounds = std::nullopt;
    readings.brightness = std::nullopt;
    // One missing dictionary takes three keys out of the Initial: package, app_version and
    // app_short_string.
    readings.infoDictionary = nullptr;
    readings.preferredLanguages = {};
    readings.advertisingIdentifier = std::nullopt;
    // An unknown permission leaves device_limit_tracking out instead of sending true or false;
    // app_limit_tracking remains because it is the tracker's own setting.
    readings.advertisingTrackingEnabled = std::nullopt;
    readings.machineModel = nullptr;
    // Without flags the connection type is still sent, as "none".
    readings.reachabilityFlags = std::nullopt;
    readings.statusBarOrientation = std::nullopt;
    readings.outputVolume = std::nullopt;
  });
  // The clock is not advanced in this test, so the up time, the delta and the last post time are
  // expected to be 0.
  const double launched = ZMClock::now();
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  runUntilIdle();

  // No Search Ads service gives {"iAdAttribution": "0"}; location services are not authorised.
  expectEqualObjects(postedBody("initial").objectForKey("data"),
                     ZMObject(ZMDictionary{{"usertime", static_cast<std::int64_t>(launched)},
                                  {"uptime", 0},
                                  {"updelta", 0},
                                  {"last_post_time", 0},
                                  {"network_conn_type", "none"},
                                  {"iad_attribution", "0"},
                                  {"os_version", "(undefined os) (undefined version)"},
                                  {"app_limit_tracking", false},
                                  {"is_genuine", true},
                                  {"battery_level", -100}}));
  // The init carries the package too, so the key must be absent there as well; a missing key reads
  // as nil.
  EXPECT_EQ(postedBody("init").objectForKey("data").objectForKey("package"), ZMObject());
}

// --- Readings the tracker turns into wire values

TEST_F(TrackerRegistryTest, UpTimeCountsFromBecomingActiveAndTheDeltaFromItsLastMeasurement) {
  // No user agent: the init, whose capture would measure the delta too, does not start.
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  // This lookup has no side effect on the measurement, so it may stand anywhere among the checks;
  // the delta's lookup below it may not, since the next delta counts from it.
  const auto upTime = [&] { return wireValue(*tracker, "Tracker.upTimeIntervalValid"); };
  const auto delta = [&] { return wireValue(*tracker, "Tracker.upTimeDeltaTimeIntervalValid"); };

  // Until the app becomes active both count from the configuration.
  advanceBy(4.5);
  EXPECT_EQ(upTime(), ZMObject(4.5));
  EXPECT_EQ(delta(), ZMObject(4.5));
  // Each delta restarts the measurement; the up time does not.
  EXPECT_EQ(delta(), ZMObject(0.0));
  // A step with five decimals shows the rounding to four: the delta of 1.23456 becomes 1.2346.
  advanceBy(1.23456);
  EXPECT_EQ(delta(), ZMObject(1.2346));
  // The up time is rounded from its own sum, 4.5 + 1.23456 = 5.73456, and not added up from
  // rounded deltas. The deltas read before it have not shortened it.
  EXPECT_EQ(upTime(), ZMObject(5.7346));

  ZMApplication::sharedApplication().didBecomeActive();
  // The queues are run before anything is read, so that work started by the notice of becoming
  // active has taken effect.
  runUntilIdle();
  EXPECT_EQ(upTime(), ZMObject(0.0));
  advanceBy(2);
  EXPECT_EQ(upTime(), ZMObject(2.0));
  // The last delta was measured at the same virtual instant at which the app became active, so two
  // seconds have passed by either starting point. Reading the up time just before did not use them
  // up.
  EXPECT_EQ(delta(), ZMObject(2.0));
}

TEST_F(TrackerRegistryTest, BatteryAndOrientationReadingsBecomeTheirWireValues) {
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  runUntilIdle();
  const struct {
    float batteryLevel;
    ZMObject battery;
  } batteryCases[] = {
      {-1.0f, -100},  // not known
      {0.35f, 35},    // held just below 0.35 in single precision: rounded, not cut
      {1.0f, 100},
  };
  // The factor of 100 applies to each level alike: -1 gives -100 and 1 gives 100. For 0.35f the
  // product is about 34.9999994, which cutting would turn into 34.
  for (const auto& c : batteryCases) {
    // Changing the reading alone has no effect on a record that is still fresh; the clock has to
    // be moved past its staleness before the lookup.
    adapters_->set([&](ZumbrilFixedReadings& readings) { readings.batteryLevel = c.batteryLevel; });
    advanceBy(61);  // past the value's staleness
    EXPECT_EQ(wireValue(*tracker, "Tracker.batteryLevelPercentageIntegerValid"), c.battery) << c.batteryLevel;
  }

  const struct {
    // An empty optional stands for a platform that gives no orientation, which is not the same as
    // the reading 0, sent as "portrait".
    std::optional<std::int64_t> orientation;
    ZMObject wire;
  } orientationCases[] = {
      {0, "portrait"}, {1, "portrait"}, {2, "portrait"}, {3, "landscape"}, {4, "landscape"}, {std::nullopt, ZMObject()},
  };
  for (const auto& c : orientationCases) {
    adapters_->set([&](ZumbrilFixedReadings& readings) { readings.statusBarOrientation = c.orientation; });
    // One second more than the value's staleness of 15 s; without it the lookup could answer with
    // the previous case's record.
    advanceBy(16);
    // The order of the cases matters for what this proves: going from 2 to 3 changes the text, and
    // the empty reading after 4 must give nil and not the "landscape" held before. The -1 only
    // labels that case in a failure message.
    EXPECT_EQ(wireValue(*tracker, "Tracker.deviceOrientationEnumValid"), c.wire) << c.orientation.value_or(-1);
  }
}

}  // namespace
