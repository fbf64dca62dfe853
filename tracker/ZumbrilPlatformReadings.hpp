#pragma once
// The device and app readings the tracker asks for, in the shapes its values want.
//
// Classes with static operations only. Each asks the process-wide provider of its family
// (ZumbrilPlatformAdapters) once per call and keeps nothing. A provider's answer that is not of the
// expected kind (a number where text is expected), a number that is not finite, and whatever a
// provider throws (reported as a caught exception) all give "absent": nil or nothing.
// Thread-safe and quick; called from any thread, often under a validated value's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ZMObject.hpp"

class ZumbrilDevice {
 public:
  ZumbrilDevice() = delete;
  static bool isGenuineBool() { return true; }
  // The system's name, or "(undefined os)".
  static ZMObject operatingSystemNamePartString();
  // The system's version, or "(undefined version)".
  static ZMObject operatingSystemVersionPartString();
  // Name part, one blank, version part.
  static ZMObject operatingSystemNameAndVersionString();
  // The app's vendor identifier as upper-case UUID text; nil when there is none.
  static ZMObject identifierForVendorUUIDString();
  static void setBatteryMonitoringEnabled(bool enabledBool);
  // 0 to 1, or -1 when not known.
  static float batteryLevel();
};

class ZumbrilScreen {
 public:
  ZumbrilScreen() = delete;
  // The main screen's size in physical pixels; nothing without a screen.
  static std::optional<double> nativeBoundsWidthPixelFloat();
  static std::optional<double> nativeBoundsHeightPixelFloat();
  // The same cut toward zero to a signed 64-bit integer (1242.7 gives 1242).
  static std::optional<std::int64_t> nativeBoundsWidthPixelInt();
  static std::optional<std::int64_t> nativeBoundsHeightPixelInt();
  // 0 to 1; nothing when not known.
  static std::optional<double> brightness();
};

class ZumbrilBundle {
 public:
  ZumbrilBundle() = delete;
  // The main bundle's "CFBundleVersion", "CFBundleShortVersionString" and "CFBundleIdentifier"
  // when that entry is text; nil otherwise.
  static ZMObject appMainBundleVersionString();
  static ZMObject appMainBundleShortVersionString();
  static ZMObject appMainBundleIdentifierString();
  static std::optional<std::string> appStoreReceiptPath();
};

class ZumbrilLocale {
 public:
  ZumbrilLocale() = delete;
  // The first of the user's preferred languages; nil when there is none.
  static ZMObject firstPreferredLanguageString();
};

class ZumbrilAdvertisingIdentifier {
 public:
  ZumbrilAdvertisingIdentifier() = delete;
  // Upper-case UUID text, whatever the tracking setting; nil when the host gives none.
  static ZMObject idfaString();
  static std::optional<bool> isAdvertisingTrackingEnabled();
};

class ZumbrilLocationServices {
 public:
  ZumbrilLocationServices() = delete;
  // Location services on and the app authorised (status 3 or 4). The status is not read when the
  // services are off; nothing here asks the user.
  static bool locationServicesAuthorizedBool();
};

class ZumbrilSystemController {
 public:
  ZumbrilSystemController() = delete;
  static ZMObject hardwareMachineModelIdString();
};

class ZumbrilNetworkController {
 public:
  ZumbrilNetworkController() = delete;
  // Flags could be read and are not all zero.
  static bool networkConnectedBool();
  // The flags include the cellular-path bit; flags that cannot be read count as none.
  static bool cellularConnectedBool();
  // Not cellular, and connected.
  static bool wifiConnectedBool();
};

class ZumbrilPasteboard {
 public:
  ZumbrilPasteboard() = delete;
  static ZMObject stringForPasteboardWithName(std::string_view name);
};

class ZumbrilApplicationReadings {
 public:
  ZumbrilApplicationReadings() = delete;
  // 0 to 4 as the host gives it; nothing when unknown.
  static std::optional<std::int64_t> statusBarOrientation();
};

class ZumbrilAudioSession {
 public:
  ZumbrilAudioSession() = delete;
  static std::optional<float> outputVolume();
};
