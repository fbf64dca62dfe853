#include "tracker/ZumbrilLocationController.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMQueue.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Log sites.
constexpr const char* kConfigureSiteUUID = "b28c89b4-6ef1-4b97-98b2-d3b067d42088";
constexpr const char* kTimerSiteUUID = "e97858fa-8840-437b-8506-a698415ef3a9";
constexpr const char* kUpdateSiteUUID = "ad2e9c4e-5637-449d-ae81-aebdc3a132af";
constexpr const char* kFailureSiteUUID = "ef1d98e3-da0e-467a-b6d6-d81db6e2ae98";
constexpr const char* kResultBlockSiteUUID = "9c96fd74-165f-49f6-a5df-51ca4c3bcf05";
constexpr const char* kReleaseSiteUUID = "36816fcf-bcb7-4a96-baf1-581888cb30f2";

const ZMObject& classNameString() {
  static const ZMObject name("LocationController");
  return name;
}

void printTrace(std::string_view message, ZMObject dictionary = nullptr) {
  // The messages hold no directive: each is its own format.
  ZumbrilLogController::shared().printWithLogLevelEnum(6, classNameString(), dictionary, message);
}

void reportCaughtException(const char* uuidString) {
  ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), uuidString,
                                                                 std::current_exception());
}

// A fix that can be compared at all: a negative accuracy marks an invalid fix, and NaN compares
// with nothing.
bool isValidFix(const ZumbrilLocation& location) { return location.horizontalAccuracy >= 0; }

}  // namespace

// Start

std::shared_ptr<ZumbrilLocationController> ZumbrilLocationController::initLocationServicesWithDidDetermineDeviceLocationBlock(
    DidDetermineDeviceLocationBlock didDetermineDeviceLocationBlock, double locationAccuracy,
    double locationTimeoutTimeInterval, std::shared_ptr<ZumbrilLocationService> locationService) {
  printTrace("Initialize", ZMDictionary{{"locationAccuracy", locationAccuracy},
                                        {"locationTimeoutTimeInterval", locationTimeoutTimeInterval}});
  if (!locationService) locationService = ZumbrilPlatformAdapters::shared()->locationService;
  auto controller = std::make_shared<ZumbrilLocationController>(Private{}, std::move(didDetermineDeviceLocationBlock),
                                                                locationAccuracy, locationTimeoutTimeInterval,
                                                                std::move(locationService));
  // Both on the main queue, in this order: the manager exists before the timer can fire. A
  // controller that its requester drops before then starts nothing.
  const std::weak_ptr<ZumbrilLocationController> weakController = controller;
  ZMQueue::main().async([weakController] {
    if (auto strong = weakController.lock()) strong->locationManager_configure();
  });
  ZMQueue::main().async([weakController] {
    if (auto strong = weakController.lock()) strong->locationTimer_start();
  });
  return controller;
}

ZumbrilLocationController::ZumbrilLocationController(Private, DidDetermineDeviceLocationBlock block,
                                                     double locationAccuracy, double locationTimeoutTimeInterval,
                                                     std::shared_ptr<ZumbrilLocationService> locationService)
    : locationAccuracy_(locationAccuracy),
      locationTimeoutTimeInterval_(locationTimeoutTimeInterval),
      locationService_(std::move(locationService)),
      didDetermineDeviceLocationBlock_(std::move(block)) {}

void ZumbrilLocationController::locationManager_configure() {
  try {
    std::shared_ptr<ZumbrilLocationManager> manager = locationService_ ? locationService_->makeLocationManager() : nullptr;
    // Without a manager no update comes, and the request ends at its time-out.
    if (!manager) return;
    {
      Guard guard(mutex_);
      if (finishedBool_) return;
      locationManager_ = manager;
      updatingBool_ = true;
    }
    manager->setDelegate(weak_from_this());
    manager->setDesiredAccuracy(kZumbrilLocationAccuracyNearestTenMeters);
    manager->setActivityType(kZumbrilLocationActivityTypeOther);
    manager->startUpdatingLocation();
  } catch (...) {
    reportCaughtException(kConfigureSiteUUID);
  }
}

void ZumbrilLocationController::locationTimer_start() {
  Guard guard(mutex_);
  // A manager that answered inside its start may have ended the request already.
  if (!locationTimer_.expired() || finishedBool_) return;
  auto self = shared_from_this();
  // The pending timer holds the controller until it fires or is invalidated.
  locationTimer_ = ZMTimer::scheduledTimerWithTimeInterval(
      locationTimeoutTimeInterval_, [self](const std::shared_ptr<ZMTimer>& timer) { self->locationTimer_didFire(timer); });
}

void ZumbrilLocationController::locationTimer_invalidate() {
  std::shared_ptr<ZMTimer> timer;
  {
    Guard guard(mutex_);
    timer = std::exchange(locationTimer_, {}).lock();
  }
  // Released outside the lock: the timer's block holds this controller.
  if (timer) timer->invalidate();
}

// Callbacks

void ZumbrilLocationController::locationManager_didUpdateLocations(const std::vector<ZumbrilLocation>& locations) {
  try {
    const ZumbrilLocation* latest = locations.empty() ? nullptr : &locations.back();
    const ZMObject description = latest ? ZMObject(ZMFormat("%f / %f (acc: %f)", latest->latitude, latest->longitude,
                                                            latest->horizontalAccuracy))
                                        : ZMObject("(none)");
    printTrace("didUpdateLocations", ZMDictionary{{"mostRecentLocationDescriptionString", description}});
    if (latest == nullptr || !isValidFix(*latest)) return;
    {
      Guard guard(mutex_);
      if (finishedBool_) return;
      // An equal accuracy keeps the earlier best.
      if (!bestLocation_ || bestLocation_->horizontalAccuracy > latest->horizontalAccuracy) bestLocation_ = *latest;
    }
    // The goal is compared in single precision.
    const double goal = static_cast<double>(static_cast<float>(locationAccuracy_));
    if (goal >= latest->horizontalAccuracy) finishWithMessage("accuracy obtained");
  } catch (...) {
    reportCaughtException(kUpdateSiteUUID);
  }
}

void ZumbrilLocationController::locationManager_didFailWithError(const std::string& errorDescriptionString) {
  try {
    // Only logged: updates go on, and the request ends by accuracy or by time-out.
    printTrace("didFailWithError", ZMDictionary{{"error", dictionaryValueWithObject(ZMObject(errorDescriptionString))}});
  } catch (...) {
    reportCaughtException(kFailureSiteUUID);
  }
}

void ZumbrilLocationController::locationTimer_didFire(const std::shared_ptr<ZMTimer>& timer) {
  try {
    bool heldBool;
    {
      Guard guard(mutex_);
      // A timer that an ending replaced while it was due does nothing.
      if (locationTimer_.lock() != timer || finishedBool_) return;
      heldBool = bestLocation_.has_value();
    }
    finishWithMessage(heldBool ? "timeout encountered / returning most accurate obtained"
                               : "timeout encountered / no location obtained");
  } catch (...) {
    reportCaughtException(kTimerSiteUUID);
  }
}

void ZumbrilLocationController::finishWithMessage(const char* message) {
  // Kept alive until the result block has returned, whoever drops it meanwhile.
  const auto self = shared_from_this();
  DidDetermineDeviceLocationBlock block;
  std::shared_ptr<ZumbrilLocationManager> manager;
  std::optional<ZumbrilLocation> result;
  {
    Guard guard(mutex_);
    if (finishedBool_) return;
    finishedBool_ = true;
    block = std::exchange(didDetermineDeviceLocationBlock_, nullptr);
    if (std::exchange(updatingBool_, false)) manager = locationManager_;
    result = bestLocation_;
  }
  locationTimer_invalidate();
  if (manager) manager->stopUpdatingLocation();
  printTrace(message);
  if (!block) return;
  try {
    block(self, result);
  } catch (...) {
    reportCaughtException(kResultBlockSiteUUID);
  }
}

// Accessors

std::optional<ZumbrilLocation> ZumbrilLocationController::bestLocation() const {
  Guard guard(mutex_);
  return bestLocation_;
}

bool ZumbrilLocationController::finishedBool() const {
  Guard guard(mutex_);
  return finishedBool_;
}

// Release

ZumbrilLocationController::~ZumbrilLocationController() {
  // A pending timer holds the controller, so any timer left here is one that will never fire.
  if (std::shared_ptr<ZMTimer> timer = locationTimer_.lock()) timer->invalidate();
  if (std::shared_ptr<ZumbrilLocationManager> manager = std::move(locationManager_)) {
    // The manager is used on the main queue only; updates still running when the requester lets
    // the controller go are stopped there.
    auto release = [manager, stopBool = updatingBool_] {
      try {
        manager->setDelegate({});
        if (stopBool) manager->stopUpdatingLocation();
      } catch (...) {
        reportCaughtException(kReleaseSiteUUID);
      }
    };
    if (ZMQueue::main().isCurrent()) {
      release();
    } else {
      ZMQueue::main().async(std::move(release));
    }
  }
  try {
    printTrace("will dealloc");
  } catch (...) {
    // Nothing may leave a destructor; a line that cannot be written is dropped.
  }
}
