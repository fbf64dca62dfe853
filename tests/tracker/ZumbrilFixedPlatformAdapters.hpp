/*
 * One object answers eleven platform provider interfaces from a single struct of readings guarded
 * by a mutex. A test calls install, keeps the returned pointer and changes what the tracker sees
 * with set; the getters copy the struct under the lock and pick one field from the copy. The user
 * agent takes a second path: a retrieval either runs its completion before it returns or parks it
 * until answerUserAgent. Completions run with the lock released, so they may call back into the
 * object.
 */
#pragma once
// Platform providers with fixed readings for the tracker's tests: every reading the tracker takes
// has a value a test may change, and the asynchronous providers (user agent, location, Search Ads)
// answer as the test scripts them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ZMObject.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"

struct ZumbrilFixedReadings {
  ZMObject systemName = "TestOS";
  ZMObject systemVersion = "1.0";
  ZMObject vendorIdentifier = "0A1B2C3D-0000-4000-8000-00000000000A";
  float batteryLevel = 0.5f;
  // Like the other optional fields, emptying this one in set makes the getter report that the
  // reading is absent.
  std::optional<ZumbrilScreenNativeBounds> nativeBounds = ZumbrilScreenNativeBounds{1242.0, 2688.0};
  std::optional<double> brightness = 0.75;
  ZMObject infoDictionary = ZMDictionary{{"CFBundleIdentifier", "com.example.app"},
                                         {"CFBundleVersion", "42"},
                                         {"CFBundleShortVersionString", "4.2"}};
  std::optional<std::string> appStoreReceiptPath;
  std::vector<std::string> preferredLanguages = {"en-US"};
  std::optional<ZMUUID> advertisingIdentifier = ZMUUID::fromString("11111111-2222-4333-8444-555555555555");
  std::optional<bool> advertisingTrackingEnabled = true;
  ZMObject machineModel = "x86_64";
  std::optional<std::uint32_t> reachabilityFlags = kZumbrilReachabilityFlagReachable;
  ZMObject facebookAppAttribution;
  std::optional<std::int64_t> statusBarOrientation = 1;
  std::optional<float> outputVolume = 0.25f;
  // nil: the user agent provider keeps the completion until the test answers it.
  ZMObject userAgent = "TestAgent/1.0";
  // Decides alone whether a retrieval is answered at once. While it is true, userAgent is passed
  // on as it stands, nil included; while it is false, the completion is parked.
  bool userAgentAnswers = true;
};

class ZumbrilFixedPlatformAdapters final : public ZumbrilDeviceProvider,
                                           public ZumbrilScreenProvider,
                                           public ZumbrilBundleProvider,
                                           public ZumbrilLocaleProvider,
                                           public ZumbrilAdvertisingIdentifierProvider,
                                           public ZumbrilMachineModelProvider,
                                           public ZumbrilNetworkReachabilityProvider,
                                           public ZumbrilPasteboardProvider,
                                           public ZumbrilApplicationReadingsProvider,
                                           public ZumbrilAudioSessionProvider,
                                           public ZumbrilUserAgentProvider,
                                           public std::enable_shared_from_this<ZumbrilFixedPlatformAdapters> {
 public:
  // Installs a new set process-wide, with the given location service and Search Ads client (or
  // none: location not authorised, no Search Ads service).
  static std::shared_ptr<ZumbrilFixedPlatformAdapters> install(
      std::shared_ptr<ZumbrilLocationService> locationService = nullptr,
      std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient = nullptr) {
    // A new object starts again from the default readings, no parked completions and a retrieval
    // count of zero, so nothing carries over from an earlier install.
    auto fixed = std::make_shared<ZumbrilFixedPlatformAdapters>();
    ZumbrilPlatformAdapters adapters;
    adapters.device = fixed;
    adapters.screen = fixed;
    adapters.bundle = fixed;
    adapters.locale = fixed;
    adapters.advertisingIdentifier = fixed;
    adapters.machineModel = fixed;
    adapters.networkReachability = fixed;
    adapters.pasteboard = fixed;
    adapters.applicationReadings = fixed;
    adapters.audioSession = fixed;
    adapters.userAgent = fixed;
    adapters.locationService = std::move(locationService);
    adapters.searchAdsClient = std::move(searchAdsClient);
    // Comes last, after the slots are filled, because from here on other code can pick up the set.
    ZumbrilPlatformAdapters::setShared(adapters);
    return fixed;
  }

  // The readings; change them under the lock (with set) while other threads may read.
  ZumbrilFixedReadings readings() const {
    // Returns a copy, so the caller can go on using it after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
  }
  void set(const std::function<void(ZumbrilFixedReadings&)>& change) {
    // The change runs with the mutex held, and the mutex is not recursive: a change that calls
    // readings() or one of the getters would lock it twice. It should touch just the struct it is
    // given.
    std::lock_guard<std::mutex> lock(mutex_);
    change(readings_);
  }
  // Answers the user agent retrievals kept so far.
  void answerUserAgent(const ZMObject& userAgent) {
    std::vector<CompletionBlock> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping empties the list in one step under the lock, so no completion is answered twice.
      // A retrieval started by one of these completions is parked in the emptied list and waits
      // for the next answer.
      pending.swap(pendingUserAgents_);
    }
    // Runs in the order of the retrievals and passes the argument, not the userAgent reading.
    for (const auto& completion : pending) completion(userAgent);
  }
  int userAgentRetrievalCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgentRetrievals_;
  }

  ZMObject systemNameString() override { return readings().systemName; }
  ZMObject systemVersionString() override { return readings().systemVersion; }
  ZMObject identifierForVendorUUIDString(const ZMObject&) override { return readings().vendorIdentifier; }
  // Does nothing, so the battery level reads the same whether or not monitoring was switched on.
  void setBatteryMonitoringEnabled(bool) override {}
  float batteryLevel() override { return readings().batteryLevel; }
  std::optional<ZumbrilScreenNativeBounds> nativeBounds() override { return readings().nativeBounds; }
  std::optional<double> brightness() override { return readings().brightness; }
  ZMObject infoDictionary() override { return readings().infoDictionary; }
  std::optional<std::string> appStoreReceiptPath() override { return readings().appStoreReceiptPath; }
  std::vector<std::string> preferredLanguages() override { return readings().preferredLanguages; }
  std::optional<ZMUUID> advertisingIdentifier() override { return readings().advertisingIdentifier; }
  std::optional<bool> isAdvertisingTrackingEnabled() override { return readings().advertisingTrackingEnabled; }
  ZMObject hardwareMachineModelIdString() override { return readings().machineModel; }
  std::optional<std::uint32_t> reachabilityFlagsForHostName(std::string_view) override {
    return readings().reachabilityFlags;
  }
  ZMObject stringForPasteboardWithName(std::string_view name) override {
    // A single pasteboard name has content; other names give nil.
    return name == "fb_app_attribution" ? readings().facebookAppAttribution : ZMObject();
  }
  std::optional<std::int64_t> statusBarOrientation() override { return readings().statusBarOrientation; }
  std::optional<float> outputVolume() override { return readings().outputVolume; }
  StopBlock retrieveUserAgentWithCompletionBlock(CompletionBlock completion) override {
    // Taken before the block below, since readings() locks the same mutex. The one copy also
    // serves both checks of userAgentAnswers, so a set in between cannot make a completion both
    // parked and run, or neither.
    const ZumbrilFixedReadings now = readings();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts parked and answered retrievals alike.
      ++userAgentRetrievals_;
      if (!now.userAgentAnswers) pendingUserAgents_.push_back(completion);
    }
    if (now.userAgentAnswers) completion(now.userAgent);
    // There is no stop block to hand out: a parked completion stays until answerUserAgent runs it.
    return nullptr;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  ZumbrilFixedReadings readings_;
  std::vector<CompletionBlock> pendingUserAgents_;
  int userAgentRetrievals_ = 0;
};
