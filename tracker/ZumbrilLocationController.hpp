#pragma once
// ZumbrilLocationController: one fresh device location, with an accuracy goal and a time-out.
//
// The controller starts the host's location updates on the main queue, keeps the most accurate
// valid fix it receives, and hands a fix to its result block as soon as one meets the goal, or,
// when the time-out fires first, the most accurate fix so far, or nothing. One controller serves
// one request and is never restarted.
//
// The result block runs on the main queue, at most once, whatever arrives after the goal is met,
// the time-out fires or the controller goes; the controller stays alive until the block returns
// (the requester may drop it inside the block). Updates stop when the request ends, and at the
// latest when the controller goes.
//
// A fix whose horizontal accuracy is negative (the mark of an invalid fix) or not a number is
// ignored: it never becomes the best fix nor meets the goal.
//
// Threads: the factory runs on the requester's thread and only queues work; the manager, its
// callbacks, the timer and the result block run on the main queue. bestLocation() may be read
// from any thread. Every log line is a trace line (level 6) of class "LocationController".

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ZMObject.hpp"
#include "platform/ZMTimer.hpp"

struct ZumbrilLocation {
  double latitude = 0;
  double longitude = 0;
  // Metres: the radius of uncertainty. Negative marks an invalid fix.
  double horizontalAccuracy = 0;
  // A date (ZMObject::date), or nil.
  ZMObject timestamp;
};

// What the host's location manager reports; it holds its delegate weakly and calls it on the
// main queue.
class ZumbrilLocationManagerDelegate {
 public:
  virtual ~ZumbrilLocationManagerDelegate() = default;
  // New fixes, oldest first.
  virtual void locationManager_didUpdateLocations(const std::vector<ZumbrilLocation>& locations) = 0;
  virtual void locationManager_didFailWithError(const std::string& errorDescriptionString) = 0;
};

// One location manager of the host, used on the main queue only.
class ZumbrilLocationManager {
 public:
  virtual ~ZumbrilLocationManager() = default;
  virtual void setDelegate(std::weak_ptr<ZumbrilLocationManagerDelegate> delegate) = 0;
  virtual void setDesiredAccuracy(double metres) = 0;
  virtual void setActivityType(std::int64_t activityType) = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
};

// The host's location service. The library never asks the user for permission.
class ZumbrilLocationService {
 public:
  virtual ~ZumbrilLocationService() = default;
  virtual bool locationServicesEnabled() = 0;
  // 0 not determined, 1 restricted, 2 denied, 3 authorised always, 4 authorised when in use.
  virtual std::int64_t authorizationStatus() = 0;
  // A new manager, on the main queue; nullptr when the service has none.
  virtual std::shared_ptr<ZumbrilLocationManager> makeLocationManager() = 0;
};

// The desired accuracy asked of the manager ("nearest ten metres") and the activity type 1 (other).
inline constexpr double kZumbrilLocationAccuracyNearestTenMeters = 10.0;
inline constexpr std::int64_t kZumbrilLocationActivityTypeOther = 1;

class ZumbrilLocationController final : public ZumbrilLocationManagerDelegate,
                                        public std::enable_shared_from_this<ZumbrilLocationController> {
 public:
  using DidDetermineDeviceLocationBlock = std::function<void(const std::shared_ptr<ZumbrilLocationController>& controller,
                                                             const std::optional<ZumbrilLocation>& location)>;

  // Starts the request at once. The service is the process-wide one when none is given. A nil
  // block is never called; the request still stops its updates and its timer.
  static std::shared_ptr<ZumbrilLocationController> initLocationServicesWithDidDetermineDeviceLocationBlock(
      DidDetermineDeviceLocationBlock didDetermineDeviceLocationBlock, double locationAccuracy,
      double locationTimeoutTimeInterval, std::shared_ptr<ZumbrilLocationService> locationService = nullptr);

  ~ZumbrilLocationController() override;
  ZumbrilLocationController(const ZumbrilLocationController&) = delete;
  ZumbrilLocationController& operator=(const ZumbrilLocationController&) = delete;

  double locationAccuracy() const { return locationAccuracy_; }
  double locationTimeoutTimeInterval() const { return locationTimeoutTimeInterval_; }
  std::optional<ZumbrilLocation> bestLocation() const;
  // True once the result is decided (goal met or time-out).
  bool finishedBool() const;

  // The manager's callbacks, on the main queue.
  void locationManager_didUpdateLocations(const std::vector<ZumbrilLocation>& locations) override;
  void locationManager_didFailWithError(const std::string& errorDescriptionString) override;

 private:
  struct Private {};

 public:
  ZumbrilLocationController(Private, DidDetermineDeviceLocationBlock block, double locationAccuracy,
                            double locationTimeoutTimeInterval, std::shared_ptr<ZumbrilLocationService> locationService);

 private:
  // Main-queue steps.
  void locationManager_configure();
  void locationTimer_start();
  void locationTimer_didFire(const std::shared_ptr<ZMTimer>& timer);
  void locationTimer_invalidate();
  // Ends the request: timer and updates stopped, then the result block, once.
  void finishWithMessage(const char* message);

  const double locationAccuracy_;
  const double locationTimeoutTimeInterval_;
  const std::shared_ptr<ZumbrilLocationService> locationService_;

  mutable std::mutex mutex_;
  DidDetermineDeviceLocationBlock didDetermineDeviceLocationBlock_;
  std::shared_ptr<ZumbrilLocationManager> locationManager_;
  // The pending timer holds the controller; the controller refers to it weakly, so that nothing
  // keeps the two alive once the timer is gone.
  std::weak_ptr<ZMTimer> locationTimer_;
  std::optional<ZumbrilLocation> bestLocation_;
  bool updatingBool_ = false;
  bool finishedBool_ = false;
};
