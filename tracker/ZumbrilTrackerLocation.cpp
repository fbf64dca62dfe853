// The device location value: the one value calculated asynchronously. It decides on its own
// serial queue (authorisation, the held fix's age, whether a request runs); the location
// controller does its work on the main queue and hands the result back.
#include "core/ZMDateAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilPlatformReadings.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

constexpr const char* kLocationResultSiteUUID = "b461ec97-14de-4737-9912-3bcca2602178";

ZMObject serverDictionary(const std::optional<ZumbrilLocation>& location) {
  if (!location) return ZMObject();
  return ZMObject(ZMDictionary{
      {"latitude", ZMObject(location->latitude)},
      {"longitude", ZMObject(location->longitude)},
      {"accuracy", ZMObject(location->horizontalAccuracy)},
      {"time", ZMObject(unixTime(location->timestamp))},
  });
}

}  // namespace

std::optional<ZumbrilLocation> ZumbrilTracker::deviceLocation() const {
  std::lock_guard<std::mutex> lock(locationMutex_);
  return deviceLocation_;
}

void ZumbrilTracker::setDeviceLocation(std::optional<ZumbrilLocation> deviceLocation) {
  std::lock_guard<std::mutex> lock(locationMutex_);
  deviceLocation_ = std::move(deviceLocation);
}

std::shared_ptr<ZumbrilLocationController> ZumbrilTracker::locationController() const {
  std::lock_guard<std::mutex> lock(locationMutex_);
  return locationController_;
}

ZMObject ZumbrilTracker::deviceLocation_serverDictionary() const { return serverDictionary(deviceLocation()); }

ZumbrilValidAsynchronousCalculatedRawValueObjectBlock ZumbrilTracker::deviceLocationDictionaryValid_calculationBlock() {
  std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
  return [weak](const std::shared_ptr<ZumbrilValid>& valid, ZumbrilValidRawValueObjectCompletionBlock completion) {
    const auto tracker = weak.lock();
    if (!tracker) {
      completion(valid, ZMObject(), true);
      return;
    }
    // The tracker never asks for permission: without it, the fix held from earlier goes as it is.
    if (!ZumbrilLocationServices::locationServicesAuthorizedBool()) {
      completion(valid, tracker->deviceLocation_serverDictionary(), true);
      return;
    }
    tracker->deviceLocation_lookUp(valid, std::move(completion));
  };
}

void ZumbrilTracker::deviceLocation_lookUp(const std::shared_ptr<ZumbrilValid>& valid,
                                           ZumbrilValidRawValueObjectCompletionBlock completion) {
  const double staleness = deviceLocationStalenessTimeIntervalValid()->valueTimeInterval();
  ZumbrilLogController::shared().printWithLogLevelEnum(6, ZumbrilTrackerLog::classNameString(), ZMObject(),
                                                       "locationStalenessTimeInterval evaluated to be %f", staleness);
  std::unique_lock<std::mutex> lock(locationMutex_);
  const std::optional<ZumbrilLocation> held = deviceLocation_;
  const bool usable = held && held->timestamp.isDate() && agoTimeInterval(held->timestamp) <= staleness;
  // A usable fix, or a request already under way (then the older fix, or none), answers at once;
  // so does every lookup once the process is ending.
  if (usable || locationRequestRunningBool_ || processExitingBool()) {
    lock.unlock();
    completion(valid, serverDictionary(held), true);
    return;
  }
  // Marked running with the check, so that a lookup meanwhile does not start a second request.
  locationRequestRunningBool_ = true;
  pendingLocationValid_ = valid;
  pendingLocationCompletion_ = completion;
  lock.unlock();
  std::shared_ptr<ZumbrilLocationController> controller;
  auto request = std::make_shared<std::atomic<bool>>(false);
  try {
    if (held) {
      ZumbrilTrackerLog::printLine(6, "Pre-existing deviceLocation not usable", serverDictionary(held));
    }
    const double accuracy = deviceLocationAccuracyMetersNumberValid()->valueNumber().doubleValue();
    const double timeout = deviceLocationTimeoutTimeIntervalValid()->valueTimeInterval();
    std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
    // The result comes on the main queue. It may come before the controller is stored below (the
    // controller's work is queued there at once), so it and the store meet under the lock: whichever
    // comes second finds the other's mark.
    controller = ZumbrilLocationController::initLocationServicesWithDidDetermineDeviceLocationBlock(
        [weak, valid, completion, request](const std::shared_ptr<ZumbrilLocationController>& finished,
                                           const std::optional<ZumbrilLocation>& location) {
          ZumbrilTrackerLog::runGuarded(kLocationResultSiteUUID, [&] {
            const auto tracker = weak.lock();
            if (!tracker) {
              completion(valid, ZMObject(), false);
              return;
            }
            {
              std::lock_guard<std::mutex> resultLock(tracker->locationMutex_);
              tracker->deviceLocation_ = location;
              tracker->locationRequestRunningBool_ = false;
              tracker->pendingLocationValid_.reset();
              tracker->pendingLocationCompletion_ = nullptr;
              if (tracker->locationController_ == finished) tracker->locationController_.reset();
              request->store(true);
            }
            completion(valid, tracker->deviceLocation_serverDictionary(), false);
          });
        },
        accuracy, timeout);
  } catch (...) {
    // No request was started: the next lookup may start one.
    std::lock_guard<std::mutex> failLock(locationMutex_);
    locationRequestRunningBool_ = false;
    pendingLocationValid_.reset();
    pendingLocationCompletion_ = nullptr;
    throw;
  }
  std::lock_guard<std::mutex> storeLock(locationMutex_);
  if (!request->load()) locationController_ = controller;
}

void ZumbrilTracker::deviceLocation_answerPendingLookUp() {
  std::shared_ptr<ZumbrilValid> valid;
  ZumbrilValidRawValueObjectCompletionBlock completion;
  std::optional<ZumbrilLocation> held;
  {
    std::lock_guard<std::mutex> lock(locationMutex_);
    valid = std::move(pendingLocationValid_);
    completion = std::exchange(pendingLocationCompletion_, nullptr);
    held = deviceLocation_;
  }
  // The value takes the first answer: the request's own result, should it still come, is ignored.
  if (completion) completion(valid, serverDictionary(held), false);
}
