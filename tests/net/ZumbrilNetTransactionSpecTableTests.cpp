// Golden bodies: every kind the library issues, built through the built-in table text from a
// registry of fixed values, as its transactions would capture and write them.
#include <gtest/gtest.h>

#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilNetTransactionSpecTable.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTestValues.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

// Turns the built-in JSON table into specs and checks the request body each kind produces against
// a body written out by hand. The fixture fills a registry with fixed values; body() picks the
// values a kind's format asks for, from the request's own set or the registry, and lets the format
// write them. expected() builds the other side as JSON text and parses it, so objects are compared
// and not strings. The first test checks the table itself: the kinds, their endpoints, flags and
// numbers of entries.
constexpr const char* kTransactionId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Parsed specs, the delegate that can refuse a value, and a registry made anew for each test.
class BuiltInTable : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    // An in-memory store, put in place before the registry's values are made, so nothing from an
    // earlier run can enter a body.
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    // Parses the text the library itself carries, not a copy kept for the test, so an edit to the
    // table shows up in these tests.
    specs_ = ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(
        ZMObject(std::string(netTransactionSpecArrayJSONString)));
    // The location is not permitted: its key must be left out.
    delegate_->refusedNames = {"Tracker.deviceLocationDictionaryValid"};
    // Some values are chosen to make a conversion visible. The date ends in .75 and goes out as
    // whole seconds, the up time has five decimals and goes out with four, and the receipt is the
    // raw bytes "abc" and goes out as base64.
    registry_ = makeValidArrayDictionary({
        values_.string("Tracker.sdkVersionStringValid", "9.9.9"),
        values_.string("Tracker.appGUIDStringValid", "app-guid"),
        values_.string("Tracker.deviceIdStringValid", "device-id"),
        values_.date("Tracker.currentDateValid", 1767225600.75),
        values_.seconds("Tracker.upTimeIntervalValid", 12.34567),
        values_.seconds("Tracker.upTimeDeltaTimeIntervalValid", 0.5),
        values_.seconds("Tracker.netTransactionLastElapsedTimeIntervalValid", 0.25),
        values_.array("Tracker.buildOptionNameStringArrayValid", ZMArray{"option-a"}),
        values_.string("Tracker.partnerNameStringValid", "partner"),
        values_.string("Tracker.platformNameStringValid", "linux"),
        values_.string("Tracker.appMainBundleIdentifierStringValid", "com.example.app"),
        values_.string("Tracker.osVersionStringValid", "12.0"),
        values_.number("Tracker.mainScreenBrightnessNumberValid", 0.5),
        values_.string("Tracker.deviceOrientationEnumValid", "portrait"),
        values_.string("Tracker.networkConnectionTypeStringValid", "wifi"),
        values_.string("Tracker.hardwareMachineModelIdStringValid", "x86_64"),
        values_.integer("Tracker.mainScreenNativeBoundsHeightIntegerValid", 1080),
        values_.integer("Tracker.mainScreenNativeBoundsWidthIntegerValid", 1920),
        values_.string("Tracker.appMainBundleVersionStringValid", "100"),
        values_.string("Tracker.appMainBundleShortVersionStringValid", "1.0.0"),
        values_.number("Tracker.outputVolumeNumberValid", 0.75),
        values_.integer("Tracker.batteryLevelPercentageIntegerValid", 80),
        values_.dictionary("Tracker.deviceLocationDictionaryValid", ZMDictionary{{"latitude", 1.5}}),
        values_.string("Tracker.customIdStringValid", "custom"),
        values_.string("Tracker.idfvStringValid", "idfv-x"),
        values_.string("Tracker.idfaStringValid", "idfa-x"),
        values_.data("Tracker.appStoreReceiptDataValid", "abc"),
        values_.string("Tracker.facebookAppAttributionStringValid", "fb"),
        values_.dictionary("Tracker.initialIdentityLinkDictionaryValid", ZMDictionary{{"k", "v"}}),
        values_.date("Tracker.searchAdsAppPurchaseDateValid", 1000.5),
        values_.date("Tracker.searchAdsImpressionDateValid", 2000),
        values_.string("Tracker.searchAdsAttributionStringValid", "true"),
        values_.dictionary("Tracker.searchAdsAttributionDetailsDictionaryValid", ZMDictionary{{"campaign", "c"}}),
        values_.string("Tracker.firstPreferredLanguageStringValid", "en"),
        values_.boolean("Tracker.appLimitAdTrackingBoolValid", false),
        values_.boolean("Tracker.deviceLimitAdTrackingBoolValid", false),
        values_.boolean("Tracker.isGenuineBoolValid", true),
    });
  }
  void TearDown() override {
    // Clears the process-wide store before the base fixture is torn down, so the next test does
    // not start with this one's.
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMVirtualTimeTest::TearDown();
  }

  // The body a transaction of the kind would send: "nt_id", then the format's entries written from
  // the values captured for it.
  ZMObject body(const char* specName, const ZumbrilValidArrayDictionaryPointer& local = nullptr) {
    // A name missing from the table throws here. The kind must also have a body format, which
    // rules out "ArrayNetTransaction", whose format is null.
    auto spec = specs_->at(specName);
    const auto& format = *spec->requestBodyDictionaryFormat();
    ZumbrilValidValueArrayDictionary captured;
    for (const auto& entry : *format.dictionaryEntryFormatArray()) {
      // The entry itself decides which of the two sets to look in; a kind without values of its
      // own passes null for the first.
      auto valid = entry->valueValidFromLocalValidArrayDictionary(local.get(), registry_.get());
      // Skips entries for which no valid is found, and values the delegate refuses. Constants such
      // as "action" and "sdk_protocol" are not in the registry and still reach the body, because
      // the format writes them itself.
      if (!valid || !valid->permittedToCalculateOrSendBool()) continue;
      auto record = valid->validValue();
      // Keyed by the value's name, such as "Tracker.appGUIDStringValid", and not by the key it
      // gets in the body.
      captured[record->valid_nameString().stringValue()] = record;
    }
    // The id is in the dictionary from the start because it is no entry of the format; the format
    // adds its keys to it.
    return format.mutableDictionaryWithStartingMutableDictionary(ZMObject(ZMDictionary{{"nt_id", kTransactionId}}),
                                                                 &captured, nullptr);
  }

  // The header's top-level keys with the given action, merged with the kind's own.
  static ZMObject expected(const char* action, const char* rest) {
    // The rest must be complete pairs with no comma at the end, since the closing brace follows
    // directly.
    std::string text = std::string(R"({"nt_id": ")") + kTransactionId + R"(", "action": ")" + action +
                       R"(", "sdk_protocol": "6", "sdk_version": "9.9.9", "zumbril_app_id": "app-guid",
                       "zumbril_device_id": "device-id", )" +
                       rest + "}";
    ZMObject parsed = ZMJSON::read(text);
    // A slip in a hand-written piece is reported here with its text, rather than only as a body
    // that does not match.
    EXPECT_FALSE(parsed.isNil()) << text;
    return parsed;
  }

  // From the registry's values: 1767225600.75 is cut to 1767225600, and 12.34567 is rounded to
  // 12.3457. The other two need no change.
  static constexpr const char* kHeaderData =
      R"("usertime": 1767225600, "uptime": 12.3457, "updelta": 0.5, "last_post_time": 0.25)";
  // The device keys come in two pieces because deep link and session bodies are written out with
  // their own keys in between.
  static constexpr const char* kDeviceSetBefore =
      R"("screen_brightness": 0.5, "device_orientation": "portrait", "network_conn_type": "wifi", "device": "x86_64",
         "disp_h": 1080, "disp_w": 1920, "app_version": "100", "app_short_string": "1.0.0", "os_version": "12.0")";
  static constexpr const char* kDeviceSetAfter = R"("volume": 0.75, "battery_level": 80)";

  // Must stay above the test values, which are built from it: members are initialized in the order
  // they are declared.
  std::shared_ptr<ZMTestValidDelegate> delegate_ = std::make_shared<ZMTestValidDelegate>();
  ZMTestValues values_{delegate_};
  ZumbrilValidArrayDictionaryPointer registry_;
  std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> specs_;
};

TEST_F(BuiltInTable, HoldsThirteenKindsWithTheirEndpointsAndFlags) {
  ASSERT_NE(specs_, nullptr);
  // One row per kind; the last field counts the format's entries, not the keys a body ends up
  // with.
  struct Kind {
    const char* name;
    const char* classWord;
    const char* endpoint;
    bool withoutBatching;
    bool updateWatch;
    std::size_t entries;
  };
  // The entry counts can be checked against the bodies below. The header has nine: five at the top
  // level and four in "data". A session adds eleven for the device, the location and its state,
  // which makes 22; a deep link has two of its own and makes 23, an event four and makes 25.
  const Kind kinds[] = {
      {"ArrayNetTransaction", "ArrayNetTransaction", "https://{HOSTNAME}/track/json", true, false, 0},
      {"BeaconGetNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/zmquery", true, false, 11},
      {"DeepLinkNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", false, false, 23},
      {"EventNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", false, false, 25},
      {"GetAttributionNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/zmquery", true, false, 9},
      {"IdentityLinkNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", true, false, 10},
      {"InitialNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", true, true, 36},
      {"InitNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/zminit", true, false, 14},
      {"RegionStateEventNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/zmquery", false, false,
       14},
      {"RegisterPushTokenNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", true, false, 10},
      {"RemovePushTokenNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", true, false, 9},
      {"SessionNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", false, false, 22},
      {"UpdateNetTransaction", "DictionaryNetTransaction", "https://{HOSTNAME}/track/json", true, true, 18},
  };
  // An equal size, together with finding each listed name, means the table holds these kinds and
  // no others.
  EXPECT_EQ(specs_->size(), std::size(kinds));
  for (const Kind& kind : kinds) {
    // Asserted before the lookup, so a missing kind is reported by name instead of ending the test
    // with an exception.
    ASSERT_EQ(specs_->count(kind.name), 1u) << kind.name;
    const auto& spec = *specs_->at(kind.name);
    EXPECT_EQ(spec.netTransactionClassNameString(), ZMObject(kind.classWord)) << kind.name;
    EXPECT_EQ(spec.endpointString(), ZMObject(kind.endpoint)) << kind.name;
    EXPECT_EQ(spec.shouldBeSentWithoutBatchingBoolNumber_resolvedBool(), kind.withoutBatching) << kind.name;
    EXPECT_EQ(spec.updateWatchPropertiesBoolNumber_resolvedBool(), kind.updateWatch) << kind.name;
    EXPECT_TRUE(spec.requestBodyObjectRequiredBoolNumber_resolvedBool()) << kind.name;
    EXPECT_EQ(spec.responseBodyDictionaryFormat(), nullptr) << kind.name;
    const auto& format = spec.requestBodyDictionaryFormat();
    // A null format and a format without an entry list both count as 0 here.
    EXPECT_EQ(format && format->dictionaryEntryFormatArray() ? format->dictionaryEntryFormatArray()->size() : 0u,
              kind.entries)
        << kind.name;
  }
  // The 0 in the table above could also mean an empty format; for this kind there is none at all.
  EXPECT_EQ(specs_->at("ArrayNetTransaction")->requestBodyDictionaryFormat(), nullptr);
  // Pins the line ending at the end of the text, which parsing would not notice.
  EXPECT_TRUE(netTransactionSpecArrayJSONString.ends_with("\r\n"));
}

TEST_F(BuiltInTable, InitBody) {
  // The build options stand beside "data" at the top level, while the partner, platform, package
  // and system version go inside it.
  EXPECT_EQ(body("InitNetTransaction"),
            expected("init", (std::string(R"("sdk_build_options": ["option-a"], "data": {"partner_name": "partner",
                             "platform": "linux", )") +
                              kHeaderData + R"(, "package": "com.example.app", "os_version": "12.0"})")
                                 .c_str()));
}

TEST_F(BuiltInTable, InitialBody) {
  // The kind has 36 entries and the body 35 of their keys, as the refused location is left out.
  // The purchase date 1000.5 is cut to 1000, and the receipt bytes "abc" become "YWJj".
  EXPECT_EQ(body("InitialNetTransaction"), expected("initial", (std::string(R"("data": {)") + kHeaderData + R"(,
                "custom_id": "custom", "idfv": "idfv-x", "idfa": "idfa-x", "receipt": "YWJj",
                "package": "com.example.app", "fb_attribution_id": "fb", "identity_link": {"k": "v"},
                "device": "x86_64", "device_orientation": "portrait", "disp_h": 1080, "disp_w": 1920,
                "network_conn_type": "wifi", "screen_brightness": 0.5, "app_purchase_date": 1000,
                "iad_impression_date": 2000, "iad_attribution": "true", "iad_attribution_details": {"campaign": "c"},
                "app_version": "100", "app_short_string": "1.0.0", "os_version": "12.0", "language": "en",
                "app_limit_tracking": false, "device_limit_tracking": false, "is_genuine": true,
                "volume": 0.75, "battery_level": 80})")
                                                                   .c_str()));
}

TEST_F(BuiltInTable, UpdateCarriesOnlyTheChangedValueHandedToIt) {
  // The registry holds every watched value; only the request-local one reaches the body.
  auto local = makeValidArrayDictionary({values_.string("Tracker.appMainBundleVersionStringValid", "101")});
  // The version is "101" from the request's own set, not the "100" in the registry. Of the kind's
  // 18 entries, nine are the header and nine are watched values; eight of those find nothing in
  // the local set and are left out, with no fallback to the registry.
  EXPECT_EQ(body("UpdateNetTransaction", local),
            expected("update", (std::string(R"("data": {)") + kHeaderData + R"(, "app_version": "101"})").c_str()));
}

TEST_F(BuiltInTable, EventBody) {
  auto local = makeValidArrayDictionary({
      values_.string("Local.eventNameStringValid", "purchase"),
      values_.string("Local.infoValid", "info"),
      values_.string("Local.appStoreReceiptBase64EncodedStringValid", "cmVj"),
      values_.boolean("Local.standardBoolValid", true),
  });
  // The receipt given here is already base64 text and goes out as it is, unlike the raw bytes in
  // the initial body, which the format encodes.
  const ZMObject actual = body("EventNetTransaction", local);
  EXPECT_EQ(actual, expected("event", (std::string(R"("data": {)") + kHeaderData +
                                       R"(, "event_name": "purchase", "event_data": "info", "receipt": "cmVj",
                                       "event_standard": true, )" +
                                       kDeviceSetBefore + ", " + kDeviceSetAfter + "}")
                                          .c_str()));
  // The protocol goes out as the text "6", not as a number.
  EXPECT_TRUE(actual.objectForKey("sdk_protocol").isString());
  // The registry does hold a location, with a latitude of 1.5; the refusal must remove the key
  // itself.
  EXPECT_TRUE(actual.objectForKey("data").objectForKey("location").isNil());
}

TEST_F(BuiltInTable, DeepLinkBody) {
  auto local = makeValidArrayDictionary({
      values_.string("Local.openURLStringValid", "app://open"),
      values_.string("Local.sourceApplicationStringValid", "com.source"),
  });
  // The keys differ from the names of the values: the opened URL goes out as "uri", the source
  // application as "source_app".
  EXPECT_EQ(body("DeepLinkNetTransaction", local),
            expected("deeplink", (std::string(R"("data": {)") + kHeaderData + ", " + kDeviceSetBefore +
                                  R"(, "uri": "app://open", "source_app": "com.source", )" + kDeviceSetAfter + "}")
                                     .c_str()));
}

TEST_F(BuiltInTable, SessionBody) {
  auto local = makeValidArrayDictionary({values_.string("Local.sessionStateChangeEnumValid", "resume")});
  // The state is the one value local to the request; the rest comes from the registry.
  EXPECT_EQ(body("SessionNetTransaction", local),
            expected("session", (std::string(R"("data": {)") + kHeaderData + ", " + kDeviceSetBefore +
                                 R"(, "state": "resume", )" + kDeviceSetAfter + "}")
                                    .c_str()));
}

TEST_F(BuiltInTable, IdentityLinkPairsAreMergedIntoData) {
  auto local = makeValidArrayDictionary({values_.dictionary(
      "Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}, {"uptime", "from the link"}})});
  // The link's pairs go straight into "data", not under a key of their own, and win where a key is
  // already there. Its "uptime" replaces 12.3457, so four header keys and two pairs make five
  // keys, not six.
  EXPECT_EQ(body("IdentityLinkNetTransaction", local),
            expected("identityLink", R"("data": {"usertime": 1767225600, "uptime": "from the link", "updelta": 0.5,
                                     "last_post_time": 0.25, "email": "a@b.c"})"));
}

TEST_F(BuiltInTable, GetAttributionBodyIsTheHeader) {
  // With no entries beyond the header's nine, this body shows the header alone, so a failure here
  // as well as in the other bodies points to the shared part.
  EXPECT_EQ(body("GetAttributionNetTransaction"),
            expected("get_attribution", (std::string(R"("data": {)") + kHeaderData + "}").c_str()));
}

}  // namespace
