#pragma once
// The replaceable providers behind the tracker's device and app readings.
//
// Each reading family has a small interface. ZumbrilPlatformAdapters holds one provider of each;
// the process-wide set is what the static adapters (ZumbrilPlatformReadings.hpp, the user agent,
// the location and Search Ads controllers) ask. A host replaces any one provider alone, before it
// configures the tracker:
//
//   ZumbrilPlatformAdapters adapters = *ZumbrilPlatformAdapters::shared();
//   adapters.advertisingIdentifier = std::make_shared<MyAdvertisingIdentifierProvider>();
//   ZumbrilPlatformAdapters::setShared(adapters);
//
// An empty field stands for the default: the Linux readers (ZumbrilLinuxReadings.hpp) for the
// operating system, vendor identifier, battery, screen, locale, machine model and network, and a
// provider that has nothing for what Linux cannot tell (advertising identifier and its tracking
// flag, bundle information and receipt, location service, Search Ads client, pasteboard,
// orientation and output volume); the default user agent names the library, the OS and the
// machine. resetShared() goes back to the defaults.
//
// Providers are called from any thread, often under a validated value's lock: every call must be
// quick, thread-safe, and must never wait on the network, a resolver or another queue. The static
// adapters catch whatever a provider throws and give "absent" (nil or nothing) instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMObject.hpp"
#include "platform/ZMUUID.hpp"

class ZumbrilLocationService;
class ZumbrilSearchAdsClient;

// Operating system, vendor identifier and battery.
class ZumbrilDeviceProvider {
 public:
  virtual ~ZumbrilDeviceProvider() = default;
  // The operating system's name ("Debian GNU/Linux") and version ("12"); nil when unknown.
  virtual ZMObject systemNameString() = 0;
  virtual ZMObject systemVersionString() = 0;
  // The vendor identifier of the app with this bundle identifier (nil when the host set none), as
  // UUID text; nil when there is none.
  virtual ZMObject identifierForVendorUUIDString(const ZMObject& bundleIdentifierString) = 0;
  virtual void setBatteryMonitoringEnabled(bool enabledBool) = 0;
  // The charge, 0 to 1, or -1 when it is not known.
  virtual float batteryLevel() = 0;
};

// The main screen, in physical pixels.
struct ZumbrilScreenNativeBounds {
  double width = 0;
  double height = 0;
};

class ZumbrilScreenProvider {
 public:
  virtual ~ZumbrilScreenProvider() = default;
  // Nothing without a screen (headless).
  virtual std::optional<ZumbrilScreenNativeBounds> nativeBounds() = 0;
  // 0 to 1; nothing when it cannot be read.
  virtual std::optional<double> brightness() = 0;
};

// The app's main bundle: its information dictionary and its store receipt.
class ZumbrilBundleProvider {
 public:
  virtual ~ZumbrilBundleProvider() = default;
  // A dictionary ("CFBundleIdentifier", "CFBundleVersion", "CFBundleShortVersionString", ...) or nil.
  virtual ZMObject infoDictionary() = 0;
  virtual std::optional<std::string> appStoreReceiptPath() = 0;
};

// Fixed bundle information, as the host sets it once; the default holds nothing.
class ZumbrilFixedBundleProvider final : public ZumbrilBundleProvider {
 public:
  explicit ZumbrilFixedBundleProvider(ZMObject infoDictionary = nullptr,
                                      std::optional<std::string> appStoreReceiptPath = std::nullopt)
      : infoDictionary_(std::move(infoDictionary)), appStoreReceiptPath_(std::move(appStoreReceiptPath)) {}
  ZMObject infoDictionary() override { return infoDictionary_; }
  std::optional<std::string> appStoreReceiptPath() override { return appStoreReceiptPath_; }

 private:
  const ZMObject infoDictionary_;
  const std::optional<std::string> appStoreReceiptPath_;
};

class ZumbrilLocaleProvider {
 public:
  virtual ~ZumbrilLocaleProvider() = default;
  // The user's languages as BCP 47 tags, most preferred first; empty when none is known.
  virtual std::vector<std::string> preferredLanguages() = 0;
};

class ZumbrilAdvertisingIdentifierProvider {
 public:
  virtual ~ZumbrilAdvertisingIdentifierProvider() = default;
  // Nothing when the host has no advertising identifier, or no tracking setting.
  virtual std::optional<ZMUUID> advertisingIdentifier() = 0;
  virtual std::optional<bool> isAdvertisingTrackingEnabled() = 0;
};

class ZumbrilMachineModelProvider {
 public:
  virtual ~ZumbrilMachineModelProvider() = default;
  // The hardware machine model ("x86_64", "aarch64") as text; nil when unknown.
  virtual ZMObject hardwareMachineModelIdString() = 0;
};

// The reachability flags word: reachable is bit 1, a path over a cellular (wireless WAN) link is
// bit 18. Other bits are the provider's own and only count as "not zero".
inline constexpr std::uint32_t kZumbrilReachabilityFlagReachable = 1u << 1;
inline constexpr std::uint32_t kZumbrilReachabilityFlagCellularPath = 1u << 18;

// The host name whose reachability the network readings ask about.
inline constexpr const char* kZumbrilReachabilityProbeHostNameString = "example.com";

class ZumbrilNetworkReachabilityProvider {
 public:
  virtual ~ZumbrilNetworkReachabilityProvider() = default;
  // The flags of the path to the host; nothing when they cannot be read. Must not resolve the name.
  virtual std::optional<std::uint32_t> reachabilityFlagsForHostName(std::string_view hostName) = 0;
};

class ZumbrilPasteboardProvider {
 public:
  virtual ~ZumbrilPasteboardProvider() = default;
  // The text of the named pasteboard; nil when it does not exist or holds no text. Never creates it.
  virtual ZMObject stringForPasteboardWithName(std::string_view name) = 0;
};

class ZumbrilApplicationReadingsProvider {
 public:
  virtual ~ZumbrilApplicationReadingsProvider() = default;
  // 0 undetermined, 1 portrait, 2 portrait upside down, 3 and 4 the two landscapes; nothing when unknown.
  virtual std::optional<std::int64_t> statusBarOrientation() = 0;
};

class ZumbrilAudioSessionProvider {
 public:
  virtual ~ZumbrilAudioSessionProvider() = default;
  // 0 to 1; nothing when unknown.
  virtual std::optional<float> outputVolume() = 0;
};

class ZumbrilUserAgentProvider {
 public:
  using CompletionBlock = std::function<void(ZMObject userAgentString)>;
  using StopBlock = std::function<void()>;
  virtual ~ZumbrilUserAgentProvider() = default;
  // Starts one retrieval and calls the completion once, on any thread, now or later, with the user
  // agent text or nil. Returns what stops the retrieval early (may be empty).
  virtual StopBlock retrieveUserAgentWithCompletionBlock(CompletionBlock completion) = 0;
};

struct ZumbrilPlatformAdapters {
  std::shared_ptr<ZumbrilDeviceProvider> device;
  std::shared_ptr<ZumbrilScreenProvider> screen;
  std::shared_ptr<ZumbrilBundleProvider> bundle;
  std::shared_ptr<ZumbrilLocaleProvider> locale;
  std::shared_ptr<ZumbrilAdvertisingIdentifierProvider> advertisingIdentifier;
  std::shared_ptr<ZumbrilMachineModelProvider> machineModel;
  std::shared_ptr<ZumbrilNetworkReachabilityProvider> networkReachability;
  std::shared_ptr<ZumbrilPasteboardProvider> pasteboard;
  std::shared_ptr<ZumbrilApplicationReadingsProvider> applicationReadings;
  std::shared_ptr<ZumbrilAudioSessionProvider> audioSession;
  std::shared_ptr<ZumbrilUserAgentProvider> userAgent;
  std::shared_ptr<ZumbrilLocationService> locationService;
  std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient;

  // The process-wide set, every field filled (defaults where none was set). Thread-safe; a set
  // once handed out never changes.
  static std::shared_ptr<const ZumbrilPlatformAdapters> shared();
  // Replaces the process-wide set; its empty fields take the defaults.
  static void setShared(const ZumbrilPlatformAdapters& adapters);
  static void resetShared();

  // The same set with every empty field given its default.
  ZumbrilPlatformAdapters withDefaults() const;
};
