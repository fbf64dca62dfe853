// The tracker's small public getters and setters: the device id, the stored attribution and the
// server host name.
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

constexpr const char* kDeviceIdSiteUUID = "dbe97ea0-768e-458f-a457-7817f2ce1269";
constexpr const char* kAttributionSiteUUID = "e3d362a3-e75f-4bfc-bc7d-696761b65bd0";
constexpr const char* kHostnameSiteUUID = "1bf06c4d-6d88-4f1e-938a-fc7fc4fa632f";

}  // namespace

ZMObject ZumbrilTracker::deviceIdString() {
  try {
    if (!configurationGuardCheckSuccessfulBool()) return ZMObject();
    return deviceIdStringValid_guaranteedNonNilValueString();
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kDeviceIdSiteUUID);
    return ZMObject();
  }
}

ZMObject ZumbrilTracker::attributionDictionary() {
  try {
    if (!configurationGuardCheckSuccessfulBool()) return ZMObject();
    return attributionDictionaryValid()->valueDictionary();
  } catch (...) {
    ZumbrilTrackerLog::printCaughtException(kAttributionSiteUUID);
    return ZMObject();
  }
}

void ZumbrilTracker::setServerHostnameString(const ZMObject& serverHostnameString) {
  std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
  ZMQueue::main().async([weak, serverHostnameString] {
    ZumbrilTrackerLog::runGuarded(kHostnameSiteUUID, [&] {
      const auto tracker = weak.lock();
      if (!tracker) return;
      if (!tracker->serverHostnameStringValid()) {
        // The setting comes into being with the configuration, which applies the host's parameter.
        ZumbrilTrackerLog::printWarning("setServerHostnameString called before the tracker was configured: ignored");
        return;
      }
      // nil goes back to the default host; any other value passes the host-name check of either source.
      if (serverHostnameString.isNil()) {
        tracker->serverHostnameStringValid()->setValueObject(ZMObject());
        return;
      }
      tracker->setting_configureWithValueObject(ZumbrilTrackerSetting::ServerHostnameString, serverHostnameString,
                                                kZumbrilTrackerConfigurationSourceHost);
    });
  });
}

// The older names.
ZMObject ZumbrilTracker::getZumbrilDeviceId() { return deviceIdString(); }
ZMObject ZumbrilTracker::getDeviceId() { return deviceIdString(); }
ZMObject ZumbrilTracker::retrieveAttribution() { return attributionDictionary(); }
