// The registry of device and app values that request bodies name ("Tracker." names): 37 entries in
// one table, 31 made here with their readings and 6 settings and state values registered as they
// are. Built once, at the first configuration, and then only read.
#include <cmath>
#include <fstream>
#include <iterator>
#include <variant>

#include "core/ZumbrilValidKinds.hpp"
#include "platform/ZMBase64.hpp"
#include "platform/ZMClock.hpp"
#include "tracker/ZumbrilPlatformReadings.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

using Kind = ZumbrilValidKind;
// A reading of the platform only; the value's block does not refer to the tracker.
using PlatformReading = ZMObject (*)();
// A reading of the tracker's state; the value's block refers to the tracker weakly.
using TrackerReading = ZMObject (*)(ZumbrilTracker& tracker);
// The location, calculated asynchronously.
struct LocationReading {};

// Keeps "no reading" apart from a real zero: an empty optional becomes nil, while a reading of 0
// stays the number 0.
template <class Number>
ZMObject numberOrNil(const std::optional<Number>& number) {
  return number ? ZMObject(*number) : ZMObject();
}

// --- Readings of the platform

ZMObject currentDate() { return ZMObject::date(ZMClock::now()); }
ZMObject idfa() { return ZumbrilAdvertisingIdentifier::idfaString(); }
ZMObject idfv() { return ZumbrilDevice::identifierForVendorUUIDString(); }
ZMObject bundleIdentifier() { return ZumbrilBundle::appMainBundleIdentifierString(); }
ZMObject machineModel() { return ZumbrilSystemController::hardwareMachineModelIdString(); }
ZMObject screenHeight() { return numberOrNil(ZumbrilScreen::nativeBoundsHeightPixelInt()); }
ZMObject screenWidth() { return numberOrNil(ZumbrilScreen::nativeBoundsWidthPixelInt()); }
ZMObject screenBrightness() { return numberOrNil(ZumbrilScreen::brightness()); }
// This is the orientation of the interface as the status bar has it, not the physical tilt of the
// device, although the table's entry is named after the device.
ZMObject orientation() { return numberOrNil(ZumbrilApplicationReadings::statusBarOrientation()); }
ZMObject facebookAppAttribution() { return ZumbrilPasteboard::stringForPasteboardWithName("fb_app_attribution"); }
ZMObject bundleVersion() { return ZumbrilBundle::appMainBundleVersionString(); }
ZMObject bundleShortVersion() { return ZumbrilBundle::appMainBundleShortVersionString(); }
ZMObject osVersion() { return ZumbrilDevice::operatingSystemNameAndVersionString(); }
ZMObject language() { return ZumbrilLocale::firstPreferredLanguageString(); }
ZMObject isGenuine() { return ZMObject(ZumbrilDevice::isGenuineBool()); }
ZMObject platformName() { return ZMObject("ios"); }

ZMObject volume() {
  const std::optional<float> outputVolume = ZumbrilAudioSession::outputVolume();
  return outputVolume ? ZMObject(static_cast<double>(*outputVolume)) : ZMObject();
}

ZMObject networkConnectionType() {
  // Cellular is asked first, so a device connected both ways is reported as "cellular"; "none"
  // means that neither check succeeded.
  if (ZumbrilNetworkController::cellularConnectedBool()) return ZMObject("cellular");
  if (ZumbrilNetworkController::wifiConnectedBool()) return ZMObject("wifi");
  return ZMObject("none");
}

ZMObject deviceLimitAdTracking() {
  const std::optional<bool> enabled = ZumbrilAdvertisingIdentifier::isAdvertisingTrackingEnabled();
  // The platform says whether tracking is enabled and the server value says whether it is limited,
  // hence the negation: enabled true gives false. An unknown state stays nil, so that it is not
  // sent as either answer.
  return enabled ? ZMObject(!*enabled) : ZMObject();
}

ZMObject batteryLevelPercentage() {
  // Monitoring has to be on before the level is read, because iOS gives no real battery level
  // without it. It is left on afterwards.
  ZumbrilDevice::setBatteryMonitoringEnabled(true);
  // Rounded, not cut: a level read as 35 % is held in single precision just below 0.35.
  const double percent = std::round(static_cast<double>(ZumbrilDevice::batteryLevel()) * 100.0);
  // Converting a NaN or an infinity to an integer is undefined in C++, so such a level becomes
  // nil. For a normal one, 0.35 in single precision times 100 is about 34.9999994, which rounds to
  // 35 where a plain cast would give 34.
  return std::isfinite(percent) ? ZMObject(static_cast<std::int64_t>(percent)) : ZMObject();
}

// Reads the receipt from disk at each calculation. A bundle without a receipt path and a file that
// cannot be opened both give nil, whereas an empty file gives empty data.
ZMObject appStoreReceiptData() {
  const std::optional<std::string> path = ZumbrilBundle::appStoreReceiptPath();
  if (!path) return ZMObject();
  std::ifstream file(*path, std::ios::binary);
  if (!file) return ZMObject();
  // The extra parentheses around the first iterator are needed: without them C++ reads this line
  // as the declaration of a function. The iterators copy the bytes as they are, without skipping
  // whitespace.
  ZMBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return ZMObject();
  // Encoding makes a second, about one third larger copy of the receipt in memory, so it is done
  // only when somebody will see the entry.
  if (ZumbrilTrackerLog::isSeenAtLogLevel(6)) {
    ZumbrilTrackerLog::printLine(
        6, "adding appStoreReceiptDataBase64EncodedString",
        ZMObject(ZMDictionary{{"appStoreReceiptDataBase64EncodedString", ZMObject(ZMBase64::encode(bytes))}}));
  }
  // The bytes are moved out, so this has to stay after the log entry, which still reads them.
  return ZMObject::data(std::move(bytes));
}

// The device orientation's wire form: the two landscapes, or portrait.
ZMObject orientationServerFormat(const std::shared_ptr<ZumbrilValid>&, const ZMObject& validatedValueObject) {
  if (!validatedValueObject.isNumber()) return ZMObject();
  const std::int64_t orientationValue = validatedValueObject.integerValue();
  // Only 3 and 4 count as landscape. Every other number is sent as "portrait", including 0 and 2,
  // while a value that is not a number was already answered with nil.
  return ZMObject(orientationValue == 3 || orientationValue == 4 ? "landscape" : "portrait");
}

// --- The table

using Source = std::variant<PlatformReading, TrackerReading, LocationReading, ZumbrilTrackerSetting,
                            ZumbrilTrackerStateValue>;

// One registry entry. The alternative held in source decides how validArrayDictionary_configure
// treats the row: settings and state values are registered as existing objects, and the other
// three kinds get a new value with a calculation block. The trailing fields default to null, so
// most rows leave them out.
struct Row {
  const char* nameString;
  Kind kind;
  const char* blacklistId;
  std::optional<double> maximumStaleness;  // nothing: a captured value never expires
  bool watchBool;
  Source source;
  const char* legacyKey = nullptr;
  const char* whitelistId = nullptr;
  ZumbrilValidServerFormattedValueObjectBlock serverFormat = nullptr;
};

// Not the same as 0 in that column: a row with 0 gets a limit of zero seconds, while a row with
// this gets no limit set at all.
constexpr std::optional<double> kNever = std::nullopt;

// Settings and state values keep the marks their own tables give them; only their name is here.
Row registered(const char* name, Source source) { return Row{name, Kind::String, nullptr, kNever, false, source}; }

}  // namespace

// The readings of the tracker's state, and the table that names them: a part of the tracker, so that
// they may read its own steps.
struct ZumbrilTracker::Registry {
  static ZMObject upTime(ZumbrilTracker& tracker) { return ZMObject(tracker.appDidBecomeActiveDateValid_upTimeInterval()); }
  static ZMObject upTimeDelta(ZumbrilTracker& tracker) {
    return ZMObject(tracker.uptimeDeltaLastMeasuredDateValid_uptimeDeltaTimeInterval());
  }
  static ZMObject buildOptions(ZumbrilTracker& tracker) { return tracker.buildOptionNameStringArray(); }
  static ZMObject sdkVersion(ZumbrilTracker& tracker) { return tracker.sdkVersionString(); }
  static ZMObject deviceId(ZumbrilTracker& tracker) {
    const auto setting = tracker.deviceIdStringValid();
    return setting ? setting->valueString() : ZMObject();
  }
  static ZMObject searchAdsPurchaseDate(ZumbrilTracker& tracker) {
    return tracker.searchAdsAttributionDictionary().objectForKey(kBQDSearchAdsPurchaseDate);
  }
  static ZMObject searchAdsImpressionDate(ZumbrilTracker& tracker) {
    return tracker.searchAdsAttributionDictionary().objectForKey(kBQDSearchAdsImpressionDate);
  }
  static ZMObject searchAdsAttribution(ZumbrilTracker& tracker) {
    return tracker.searchAdsAttributionDictionary().objectForKey(kBQDSearchAdsAttributionBoolString);
  }
  static ZMObject searchAdsAttributionDetails(ZumbrilTracker& tracker) {
    return tracker.searchAdsAttributionDictionary().objectForKey(kBQDSearchAdsAttributionDetailsDictionary);
  }

  static const std::vector<Row>& rows();
};

const std::vector<Row>& ZumbrilTracker::Registry::rows() {
  using Setting = ZumbrilTrackerSetting;
  using State = ZumbrilTrackerStateValue;
  // clang-format off
  static const std::vector<Row>* const table = new std::vector<Row>{
      {"Tracker.currentDateValid", Kind::Date, "usertime", 0, false, PlatformReading(currentDate)},
      {"Tracker.upTimeIntervalValid", Kind::TimeInterval, "uptime", 0, false, TrackerReading(upTime)},
      {"Tracker.upTimeDeltaTimeIntervalValid", Kind::TimeInterval, "updelta", 0, false, TrackerReading(upTimeDelta)},
      registered("Tracker.netTransactionLastElapsedTimeIntervalValid", State::NetTransactionLastElapsedTimeInterval),
      {"Tracker.buildOptionNameStringArrayValid", Kind::Array, "sdk_build_options", kNever, false, TrackerReading(buildOptions)},
      {"Tracker.sdkVersionStringValid", Kind::String, "sdk_version", kNever, false, TrackerReading(sdkVersion)},
      registered("Tracker.appGUIDStringValid", Setting::AppGUIDString),
      {"Tracker.deviceIdStringValid", Kind::String, "zumbril_device_id", 0, false, TrackerReading(deviceId)},
      registered("Tracker.customIdStringValid", Setting::CustomIdString),
      {"Tracker.idfaStringValid", Kind::String, "idfa", kNever, true, PlatformReading(idfa), "idfa"},
      {"Tracker.idfvStringValid", Kind::String, "idfv", 0, true, PlatformReading(idfv)},
      {"Tracker.appStoreReceiptDataValid", Kind::Data, "receipt", 0, false, PlatformReading(appStoreReceiptData)},
      {"Tracker.appMainBundleIdentifierStringValid", Kind::String, "package", 0, false, PlatformReading(bundleIdentifier)},
      registered("Tracker.initialIdentityLinkDictionaryValid", Setting::InitialIdentityLinkDictionary),
      {"Tracker.hardwareMachineModelIdStringValid", Kind::String, "device", 0, false, PlatformReading(machineModel)},
      {"Tracker.networkConnectionTypeStringValid", Kind::String, "network_conn_type", 30, false, PlatformReading(networkConnectionType)},
      {"Tracker.mainScreenNativeBoundsHeightIntegerValid", Kind::Integer, "disp_h", 60, false, PlatformReading(screenHeight)},
      {"Tracker.mainScreenNativeBoundsWidthIntegerValid", Kind::Integer, "disp_w", 60, false, PlatformReading(screenWidth)},
      {"Tracker.mainScreenBrightnessNumberValid", Kind::Number, "screen_brightness", 15, false, PlatformReading(screenBrightness)},
      {"Tracker.deviceOrientationEnumValid", Kind::Enum, "device_orientation", 15, false, PlatformReading(orientation),
       nullptr, nullptr, orientationServerFormat},
      {"Tracker.facebookAppAttributionStringValid", Kind::String, "fb_attribution_id", 0, false, PlatformReading(facebookAppAttribution)},
      {"Tracker.searchAdsAppPurchaseDateValid", Kind::Date, "search_ads", 0, false, TrackerReading(searchAdsPurchaseDate)},
      {"Tracker.searchAdsImpressionDateValid", Kind::Date, "search_ads", 0, false, TrackerReading(searchAdsImpressionDate)},
      {"Tracker.searchAdsAttributionStringValid", Kind::String, "search_ads", 0, false, TrackerReading(searchAdsAttribution)},
      {"Tracker.searchAdsAttributionDetailsDictionaryValid", Kind::Dictionary, "search_ads", 0, false,
       TrackerReading(searchAdsAttributionDetails)},
      {"Tracker.appMainBundleVersionStringValid", Kind::String, "app_version", kNever, true, PlatformReading(bundleVersion)},
      {"Tracker.appMainBundleShortVersionStringValid", Kind::String, "app_short_string", kNever, true, PlatformReading(bundleShortVersion)},
      {"Tracker.osVersionStringValid", Kind::String, "os_version", kNever, true, PlatformReading(osVersion)},
      {"Tracker.firstPreferredLanguageStringValid", Kind::String, "language", 60, true, PlatformReading(language)},
      registered("Tracker.appLimitAdTrackingBoolValid", Setting::AppLimitAdTrackingBool),
      {"Tracker.deviceLimitAdTrackingBoolValid", Kind::Bool, "device_limit_tracking", kNever, true, PlatformReading(deviceLimitAdTracking)},
      {"Tracker.isGenuineBoolValid", Kind::Bool, "is_genuine", kNever, true, PlatformReading(isGenuine)},
      registered("Tracker.partnerNameStringValid", Setting::PartnerNameString),
      {"Tracker.platformNameStringValid", Kind::String, "platform_name", kNever, false, PlatformReading(platformName)},
      {"Tracker.outputVolumeNumberValid", Kind::Number, "volume", 10, false, PlatformReading(volume)},
      {"Tracker.batteryLevelPercentageIntegerValid", Kind::Integer, "battery_level", 60, false, PlatformReading(batteryLevelPercentage)},
      {"Tracker.deviceLocationDictionaryValid", Kind::Dictionary, "location", 0, false, LocationReading{}, nullptr, "location"},
  };
  // clang-format on
  return *table;
}

void ZumbrilTracker::validArrayDictionary_configure() {
  if (validArrayDictionary()) return;
  auto registry = std::make_shared<ZumbrilValidArrayDictionary>();
  for (const Row& row : Registry::rows()) {
    if (const auto* setting = std::get_if<ZumbrilTrackerSetting>(&row.source)) {
      validArrayDictionary_addValid(*registry, settingValid(*setting));
      continue;
    }
    if (const auto* stateValue = std::get_if<ZumbrilTrackerStateValue>(&row.source)) {
      validArrayDictionary_addValid(*registry, stateValid(*stateValue));
      continue;
    }
    ZumbrilValidDescription description;
    description.kind = row.kind;
    description.nameString = ZMObject(row.nameString);
    if (row.legacyKey) description.legacyUserDefaultKeyNameString = ZMObject(row.legacyKey);
    std::shared_ptr<ZumbrilValid> valid = makeValid(description, self());
    valid->setBlacklistDeviceIdentifierString(ZMObject(row.blacklistId));
    if (row.whitelistId) valid->setWhitelistDeviceIdentifierString(ZMObject(row.whitelistId));
    valid->setWatchBool(row.watchBool);
    if (const auto* reading = std::get_if<PlatformReading>(&row.source)) {
      valid->setSynchronousCalculatedRawValueObjectBlock(
          [reading = *reading](const std::shared_ptr<ZumbrilValid>&) { return reading(); });
    } else if (const auto* trackerReading = std::get_if<TrackerReading>(&row.source)) {
      std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
      valid->setSynchronousCalculatedRawValueObjectBlock(
          [weak, reading = *trackerReading](const std::shared_ptr<ZumbrilValid>&) {
            const auto tracker = weak.lock();
            return tracker ? reading(*tracker) : ZMObject();
          });
    } else {
      valid->setAsynchronousCalculatedRawValueObjectBlock(deviceLocationDictionaryValid_calculationBlock());
    }
    if (row.serverFormat) valid->setServerFormattedValueObjectBlock(row.serverFormat);
    if (row.maximumStaleness) valid->setMaximumStalenessTimeIntervalNumber(ZMObject(*row.maximumStaleness));
    validArrayDictionary_addValid(*registry, valid);
  }
  lockedAssign(validArrayDictionary_, ZumbrilValidArrayDictionaryPointer(std::move(registry)));
}

void ZumbrilTracker::validArrayDictionary_addValid(ZumbrilValidArrayDictionary& registry,
                                                   const std::shared_ptr<ZumbrilValid>& valid) {
  // Leaves out a value that is missing or has no text as its name, since it could not be found by
  // name; the rest of the registry is still built.
  if (!valid || !valid->nameString().isString()) return;
  registry[valid->nameString().stringValue()] = valid;
}

ZMObject ZumbrilTracker::buildOptionNameStringArray() const {
  // This list is written by hand and not derived from the build, so a change in the supported
  // features has to be entered here. Its row has no staleness limit, so a captured list does not
  // expire.
  return ZMObject(ZMArray{"AVFoundation", "Battery", "DeviceOrientation", "FBAppAttribution", "Location", "Events",
                          "ScreenAttributes", "SearchAds", "WBUserAgent"});
}

// Returns the seconds since the previous measurement and makes this one the new base. With the
// base at 100, a call at 130 returns 30 and moves the base to 130, and a call at 145 then returns
// 15. Becoming active also resets the base, so time before that activation is not counted.
double ZumbrilTracker::uptimeDeltaLastMeasuredDateValid_uptimeDeltaTimeInterval() {
  const auto lastMeasured = uptimeDeltaLastMeasuredDateValid();
  if (!lastMeasured) return 0.0;
  const ZMObject now = ZMObject::date(ZMClock::now());
  // The old date has to be read before the next line overwrites it, or the difference would come
  // out as 0.
  const ZMObject previous = lastMeasured->valueDate();
  lastMeasured->setValueDate(now);
  // Without an earlier date the result is 0, but the base has been set by now, so the next call
  // measures a real interval.
  return previous.isDate() ? now.dateValue() - previous.dateValue() : 0.0;
}
