/*
 * Builds complete sets of platform providers and keeps one of them for the whole process.
 * withDefaults copies a set and fills its empty fields. setShared runs it before storing, and the
 * slot's own factory runs it on an empty set, so code that takes its set from shared can follow
 * each field without a null test. Sets are handed out as shared pointers to const, so a reader
 * holding an old set keeps it alive and unchanged after a replacement.
 */
#include "tracker/ZumbrilPlatformAdapters.hpp"

#include "platform/ZMProcessDefault.hpp"
#include "tracker/ZumbrilLinuxReadings.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"
#include "tracker/ZumbrilUserAgent.hpp"

namespace {

// The defaults for what the host alone can tell: each has nothing, and says so at once.

class NoAdvertisingIdentifierProvider final : public ZumbrilAdvertisingIdentifierProvider {
 public:
  std::optional<ZMUUID> advertisingIdentifier() override { return std::nullopt; }
  std::optional<bool> isAdvertisingTrackingEnabled() override { return std::nullopt; }
};

class NoPasteboardProvider final : public ZumbrilPasteboardProvider {
 public:
  ZMObject stringForPasteboardWithName(std::string_view) override { return nullptr; }
};

class NoApplicationReadingsProvider final : public ZumbrilApplicationReadingsProvider {
 public:
  std::optional<std::int64_t> statusBarOrientation() override { return std::nullopt; }
};

class NoAudioSessionProvider final : public ZumbrilAudioSessionProvider {
 public:
  std::optional<float> outputVolume() override { return std::nullopt; }
};

// Location services off: the tracker then never makes a location request.
class NoLocationService final : public ZumbrilLocationService {
 public:
  bool locationServicesEnabled() override { return false; }
  std::int64_t authorizationStatus() override { return 0; }
  std::shared_ptr<ZumbrilLocationManager> makeLocationManager() override { return nullptr; }
};

// Neither way of asking: every attempt succeeds at once with no attribution.
class NoSearchAdsClient final : public ZumbrilSearchAdsClient {
 public:
  bool offersRequestAttributionDetailsBool() override { return false; }
  bool offersLookupAdConversionDetailsBool() override { return false; }
  // Both request methods drop their block without calling it, so a caller has to look at the two
  // offers methods first; waiting for either block would not end.
  void requestAttributionDetailsWithBlock(AttributionDetailsBlock) override {}
  void lookupAdConversionDetails(AdConversionDetailsBlock) override {}
};

// Answers at once with the library's product token.
class ProductTokenUserAgentProvider final : public ZumbrilUserAgentProvider {
 public:
  // The completion runs before this method returns, so the caller has no stop block yet when the
  // answer arrives. The returned function is empty and must be tested before it is called.
  StopBlock retrieveUserAgentWithCompletionBlock(CompletionBlock completion) override {
    completion(ZumbrilUserAgent::defaultUserAgentString());
    return nullptr;
  }
};

// Takes a factory, not a finished object, so a default is built only when its field is empty. The
// factory may return a pointer to a derived class, which converts on assignment.
template <class Provider, class Default>
void fill(std::shared_ptr<Provider>& field, Default make) {
  if (!field) field = make();
}

ZMProcessDefault<const ZumbrilPlatformAdapters>& sharedSlot() {
  // Never destroyed: readings may still run while the process exits.
  static auto* slot = new ZMProcessDefault<const ZumbrilPlatformAdapters>(
      [] { return std::shared_ptr<const ZumbrilPlatformAdapters>(
               std::make_shared<ZumbrilPlatformAdapters>(ZumbrilPlatformAdapters().withDefaults())); });
  return *slot;
}

}  // namespace

ZumbrilPlatformAdapters ZumbrilPlatformAdapters::withDefaults() const {
  ZumbrilPlatformAdapters filled = *this;
  // One system description serves all five Linux readers. The factories can capture it by
  // reference because fill runs them before it returns.
  const ZumbrilLinuxSystem system = ZumbrilLinuxSystem::current();
  fill(filled.device, [&] { return std::make_shared<ZumbrilLinuxDeviceProvider>(system); });
  fill(filled.screen, [&] { return std::make_shared<ZumbrilLinuxScreenProvider>(system); });
  fill(filled.bundle, [] { return std::make_shared<ZumbrilFixedBundleProvider>(); });
  fill(filled.locale, [&] { return std::make_shared<ZumbrilLinuxLocaleProvider>(system); });
  fill(filled.advertisingIdentifier, [] { return std::make_shared<NoAdvertisingIdentifierProvider>(); });
  fill(filled.machineModel, [&] { return std::make_shared<ZumbrilLinuxMachineModelProvider>(system); });
  fill(filled.networkReachability, [&] { return std::make_shared<ZumbrilLinuxNetworkReachabilityProvider>(system); });
  fill(filled.pasteboard, [] { return std::make_shared<NoPasteboardProvider>(); });
  fill(filled.applicationReadings, [] { return std::make_shared<NoApplicationReadingsProvider>(); });
  fill(filled.audioSession, [] { return std::make_shared<NoAudioSessionProvider>(); });
  fill(filled.userAgent, [] { return std::make_shared<ProductTokenUserAgentProvider>(); });
  fill(filled.locationService, [] { return std::make_shared<NoLocationService>(); });
  fill(filled.searchAdsClient, [] { return std::make_shared<NoSearchAdsClient>(); });
  return filled;
}

// Code that needs several providers from the same set should keep this pointer, since a second
// call may return a newer set.
std::shared_ptr<const ZumbrilPlatformAdapters> ZumbrilPlatformAdapters::shared() { return sharedSlot().get(); }

void ZumbrilPlatformAdapters::setShared(const ZumbrilPlatformAdapters& adapters) {
  // Stores a completed copy, so later changes to the caller's fields have no effect here. The
  // provider objects themselves stay shared with the caller.
  sharedSlot().set(std::make_shared<const ZumbrilPlatformAdapters>(adapters.withDefaults()));
}

// Null means that no set was chosen by the host.
void ZumbrilPlatformAdapters::resetShared() { sharedSlot().set(nullptr); }
