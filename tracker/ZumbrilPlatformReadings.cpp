/*
 * Turns provider answers into the values the tracker uses and keeps provider failures from
 * reaching the caller. A reading takes the current shared set, asks one provider inside asked,
 * which turns a throw into a logged warning and an absent value, and then, where needed, drops
 * answers of the wrong kind or range. Nothing is cached here, so two readings in a row may see
 * different providers or different answers. Some readings build on others: the vendor identifier
 * needs the bundle identifier, and the Wi-Fi answer is derived from the cellular and connected
 * ones.
 */
#include "tracker/ZumbrilPlatformReadings.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "core/ZumbrilLogController.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"

namespace {

// Log sites, one per reading that asks a provider.
constexpr const char* kSystemNameSiteUUID = "da3a6b4c-f080-4f2f-ad0d-b2775e42a5c0";
constexpr const char* kSystemVersionSiteUUID = "89e6e497-1dd6-4e40-8f5e-ed42fee64e6e";
constexpr const char* kVendorIdentifierSiteUUID = "24ecccc5-2be9-48e8-a4fb-175ec5184a31";
constexpr const char* kBatteryMonitoringSiteUUID = "c457908b-4e2b-4adf-ac57-ba4bba946942";
constexpr const char* kBatteryLevelSiteUUID = "c2f37583-a711-4ad0-9466-1e5acbcfd423";
constexpr const char* kNativeBoundsSiteUUID = "438dc033-fcaf-45d5-b75e-56c490467e12";
constexpr const char* kBrightnessSiteUUID = "6e1618ac-ece3-416e-a08d-b1a64ec7cd81";
constexpr const char* kInfoDictionarySiteUUID = "fdbc17d7-dc9f-4f12-9b67-5084aaa054be";
constexpr const char* kReceiptPathSiteUUID = "0d26ac90-d463-4b43-b238-429422527c36";
constexpr const char* kPreferredLanguagesSiteUUID = "acb107f6-fcdf-430a-9576-8b4bfef5db4a";
constexpr const char* kAdvertisingIdentifierSiteUUID = "1647aae3-ed98-4674-997a-03ea2a5333c8";
constexpr const char* kAdvertisingTrackingSiteUUID = "346025b9-a34b-4e69-991a-01e246339870";
constexpr const char* kLocationAuthorizationSiteUUID = "f8cad701-af53-4d73-82b7-67d8a040f9b7";
constexpr const char* kMachineModelSiteUUID = "925160bd-8094-4e60-b32e-8c657ceb5858";
constexpr const char* kReachabilitySiteUUID = "bbf61883-c906-4112-a742-20fc05a3bb03";
constexpr const char* kPasteboardSiteUUID = "096bee86-7dbb-4d67-b7a9-a73e42442209";
constexpr const char* kOrientationSiteUUID = "97bd4b1b-387c-4bb2-9c2c-f01c5ecb24c4";
constexpr const char* kOutputVolumeSiteUUID = "8e0f1a53-2c4b-4d6e-9f71-3a5b6c7d8e90";

// The temporary pointer lives until the end of the expression that uses it, so the set and its
// provider outlast the call even if another thread replaces the shared set meanwhile.
std::shared_ptr<const ZumbrilPlatformAdapters> adapters() { return ZumbrilPlatformAdapters::shared(); }

// The provider's answer, or `absent` when it throws (reported with the reading's class name).
template <class Result, class Ask>
Result asked(const char* classNameString, const char* siteUUIDString, Result absent, Ask ask) {
  // The lambdas look up the shared set inside this block too, so a throw from that lookup is
  // handled like one from the provider. Result is deduced from the absent value, which is why
  // callers spell out a typed empty optional instead of passing nullopt.
  try {
    return ask();
  } catch (...) {
    // The exception has to be fetched inside the handler, while it is still the current one.
    ZumbrilLogController::shared().printWarningWithClassNameString(ZMObject(classNameString), siteUUIDString,
                                                                   std::current_exception());
    return absent;
  }
}

// Does not convert: a number becomes nil, not its digits.
ZMObject textOnly(const ZMObject& object) { return object.isString() ? object : ZMObject(); }

std::optional<double> finiteOnly(std::optional<double> number) {
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

ZMObject textOrFallback(ZMObject text, const char* fallback) {
  return text.isString() ? std::move(text) : ZMObject(fallback);
}

// Asks for the whole dictionary on each call. An entry that is not text gives nil, so a
// CFBundleVersion stored as the number 42 is absent, not "42".
ZMObject infoDictionaryText(const char* key) {
  const ZMObject dictionary =
      asked("Bundle", kInfoDictionarySiteUUID, ZMObject(), [] { return adapters()->bundle->infoDictionary(); });
  return textOnly(dictionary.objectForKey(key));
}

std::optional<ZumbrilScreenNativeBounds> nativeBounds() {
  std::optional<ZumbrilScreenNativeBounds> bounds = asked(
      "Screen", kNativeBoundsSiteUUID, std::optional<ZumbrilScreenNativeBounds>(), [] { return adapters()->screen->nativeBounds(); });
  // The two sides stand or fall together: a width of 1242 with an infinite height makes the width
  // absent as well.
  if (bounds && (!std::isfinite(bounds->width) || !std::isfinite(bounds->height))) return std::nullopt;
  return bounds;
}

// Cut toward zero; a value beyond the 64-bit range is no size.
std::optional<std::int64_t> truncated(std::optional<double> value) {
  // The limit lies just under 2^63 (about 9.223e18), because casting a double outside the
  // integer's range is undefined behaviour. The comparison is negated so that NaN, which fails
  // every comparison, is refused too.
  if (!value || !(std::fabs(*value) < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Flags that cannot be read stay distinct from flags that are zero; the callers below turn both
// into false.
std::optional<std::uint32_t> reachabilityFlags() {
  return asked("NetworkController", kReachabilitySiteUUID, std::optional<std::uint32_t>(), [] {
    return adapters()->networkReachability->reachabilityFlagsForHostName(kZumbrilReachabilityProbeHostNameString);
  });
}

}  // namespace

// Device

ZMObject ZumbrilDevice::operatingSystemNamePartString() {
  // The fallback covers a throw, nil and an answer that is not text, so the result is always text.
  // The combined name and version string relies on this when it calls stringValue on both parts.
  return textOrFallback(
      asked("Device", kSystemNameSiteUUID, ZMObject(), [] { return adapters()->device->systemNameString(); }),
      "(undefined os)");
}

ZMObject ZumbrilDevice::operatingSystemVersionPartString() {
  return textOrFallback(
      asked("Device", kSystemVersionSiteUUID, ZMObject(), [] { return adapters()->device->systemVersionString(); }),
      "(undefined version)");
}

ZMObject ZumbrilDevice::operatingSystemNameAndVersionString() {
  // With a name of "Debian GNU/Linux" and an unknown version this gives "Debian GNU/Linux
  // (undefined version)".
  return ZMObject(operatingSystemNamePartString().stringValue() + " " + operatingSystemVersionPartString().stringValue());
}

ZMObject ZumbrilDevice::identifierForVendorUUIDString() {
  // Read before the vendor question, so a failing bundle provider is reported under its own site.
  // The device provider is then still asked, with nil as the bundle identifier.
  const ZMObject bundleIdentifier = ZumbrilBundle::appMainBundleIdentifierString();
  const ZMObject text = asked("Device", kVendorIdentifierSiteUUID, ZMObject(), [&] {
    return adapters()->device->identifierForVendorUUIDString(bundleIdentifier);
  });
  if (!text.isString()) return nullptr;
  // Parsing and printing again brings the text to one form, whatever letter case the provider
  // used, and turns text that is not a UUID into nil.
  const std::optional<ZMUUID> uuid = ZMUUID::fromString(text.stringValue());
  return uuid ? ZMObject(uuid->UUIDString()) : ZMObject();
}

void ZumbrilDevice::setBatteryMonitoringEnabled(bool enabledBool) {
  // The zeros are placeholders: asked must have a value to return, and this call has none.
  asked("Device", kBatteryMonitoringSiteUUID, 0, [enabledBool] {
    adapters()->device->setBatteryMonitoringEnabled(enabledBool);
    return 0;
  });
}

float ZumbrilDevice::batteryLevel() {
  // A charge given as 85 instead of 0.85 becomes -1. NaN fails both comparisons below and becomes
  // -1 too.
  const float level = asked("Device", kBatteryLevelSiteUUID, -1.0f, [] { return adapters()->device->batteryLevel(); });
  // Anything but a fraction is "not known".
  return level >= 0.0f && level <= 1.0f ? level : -1.0f;
}

// Screen

std::optional<double> ZumbrilScreen::nativeBoundsWidthPixelFloat() {
  // Width and height are separate questions to the provider, so the two readings need not come
  // from the same moment.
  const std::optional<ZumbrilScreenNativeBounds> bounds = nativeBounds();
  return bounds ? std::optional<double>(bounds->width) : std::nullopt;
}

std::optional<double> ZumbrilScreen::nativeBoundsHeightPixelFloat() {
  const std::optional<ZumbrilScreenNativeBounds> bounds = nativeBounds();
  return bounds ? std::optional<double>(bounds->height) : std::nullopt;
}

std::optional<std::int64_t> ZumbrilScreen::nativeBoundsWidthPixelInt() { return truncated(nativeBoundsWidthPixelFloat()); }

std::optional<std::int64_t> ZumbrilScreen::nativeBoundsHeightPixelInt() {
  return truncated(nativeBoundsHeightPixelFloat());
}

std::optional<double> ZumbrilScreen::brightness() {
  return finiteOnly(
      asked("Screen", kBrightnessSiteUUID, std::optional<double>(), [] { return adapters()->screen->brightness(); }));
}

// Bundle

ZMObject ZumbrilBundle::appMainBundleVersionString() { return infoDictionaryText("CFBundleVersion"); }

ZMObject ZumbrilBundle::appMainBundleShortVersionString() { return infoDictionaryText("CFBundleShortVersionString"); }

ZMObject ZumbrilBundle::appMainBundleIdentifierString() { return infoDictionaryText("CFBundleIdentifier"); }

std::optional<std::string> ZumbrilBundle::appStoreReceiptPath() {
  return asked("Bundle", kReceiptPathSiteUUID, std::optional<std::string>(),
               [] { return adapters()->bundle->appStoreReceiptPath(); });
}

// Locale

ZMObject ZumbrilLocale::firstPreferredLanguageString() {
  const std::vector<std::string> languages = asked("Locale", kPreferredLanguagesSiteUUID, std::vector<std::string>(),
                                                   [] { return adapters()->locale->preferredLanguages(); });
  // The emptiness test must come first, since front on an empty vector is undefined. An empty
  // first tag gives nil even if another follows: {"", "de"} does not fall back to "de".
  if (languages.empty() || languages.front().empty()) return nullptr;
  return ZMObject(languages.front());
}

// Advertising identifier

ZMObject ZumbrilAdvertisingIdentifier::idfaString() {
  const std::optional<ZMUUID> identifier = asked("AdvertisingIdentifier", kAdvertisingIdentifierSiteUUID,
                                                 std::optional<ZMUUID>(),
                                                 [] { return adapters()->advertisingIdentifier->advertisingIdentifier(); });
  return identifier ? ZMObject(identifier->UUIDString()) : ZMObject();
}

std::optional<bool> ZumbrilAdvertisingIdentifier::isAdvertisingTrackingEnabled() {
  // Three answers are possible: nothing means the setting is unknown, which callers should keep
  // apart from false.
  return asked("AdvertisingIdentifier", kAdvertisingTrackingSiteUUID, std::optional<bool>(),
               [] { return adapters()->advertisingIdentifier->isAdvertisingTrackingEnabled(); });
}

// Location authorisation

bool ZumbrilLocationServices::locationServicesAuthorizedBool() {
  return asked("LocationServices", kLocationAuthorizationSiteUUID, false, [] {
    // Holding one service for both questions keeps the enabled state and the status from the same
    // provider, even if the shared set is replaced in between. A throw from either question counts
    // as not authorised.
    const std::shared_ptr<ZumbrilLocationService> service = adapters()->locationService;
    if (!service->locationServicesEnabled()) return false;
    const std::int64_t status = service->authorizationStatus();
    return status == 3 || status == 4;
  });
}

// Machine model

ZMObject ZumbrilSystemController::hardwareMachineModelIdString() {
  return textOnly(asked("SystemController", kMachineModelSiteUUID, ZMObject(),
                        [] { return adapters()->machineModel->hardwareMachineModelIdString(); }));
}

// Network

bool ZumbrilNetworkController::networkConnectedBool() {
  const std::optional<std::uint32_t> flags = reachabilityFlags();
  // Any set bit counts, not just the reachable one: flags of 1 give true.
  return flags && *flags != 0;
}

bool ZumbrilNetworkController::cellularConnectedBool() {
  const std::optional<std::uint32_t> flags = reachabilityFlags();
  return flags && (*flags & kZumbrilReachabilityFlagCellularPath) != 0;
}

// Flags of 2 give true, while 262146 (bits 18 and 1) gives false. The provider is asked a second
// time only when the first answer is not cellular, so the two halves may see different flags.
bool ZumbrilNetworkController::wifiConnectedBool() { return !cellularConnectedBool() && networkConnectedBool(); }

// Pasteboard, orientation, volume

ZMObject ZumbrilPasteboard::stringForPasteboardWithName(std::string_view name) {
  // The lambda copies the view, not the characters. That is enough because asked runs it before
  // returning, while the caller's text still exists.
  return textOnly(asked("Pasteboard", kPasteboardSiteUUID, ZMObject(),
                        [name] { return adapters()->pasteboard->stringForPasteboardWithName(name); }));
}

std::optional<std::int64_t> ZumbrilApplicationReadings::statusBarOrientation() {
  return asked("Application", kOrientationSiteUUID, std::optional<std::int64_t>(),
               [] { return adapters()->applicationReadings->statusBarOrientation(); });
}

std::optional<float> ZumbrilAudioSession::outputVolume() {
  const std::optional<float> volume = asked("AudioSession", kOutputVolumeSiteUUID, std::optional<float>(),
                                            [] { return adapters()->audioSession->outputVolume(); });
  // Checked here because finiteOnly returns a double and this reading stays a float.
  if (volume && !std::isfinite(*volume)) return std::nullopt;
  return volume;
}
