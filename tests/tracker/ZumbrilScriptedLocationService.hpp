#pragma once
// A location service for the tracker's tests: authorised or not as the test says. Each manager it
// makes answers its start on the main queue with the fix the test scripts, or with nothing (the
// request then ends at its time-out), and may be given more fixes later. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"
#include "tracker/ZumbrilLocationController.hpp"

class ScriptedLocationManager final : public ZumbrilLocationManager {
 public:
  using FixBlock = std::function<std::optional<ZumbrilLocation>()>;
  explicit ScriptedLocationManager(FixBlock fixOnStart) : fixOnStart_(std::move(fixOnStart)) {}

  void setDelegate(std::weak_ptr<ZumbrilLocationManagerDelegate> delegate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
  }
  void setDesiredAccuracy(double) override {}
  void setActivityType(std::int64_t) override {}
  void startUpdatingLocation() override {
    if (!fixOnStart_) return;
    if (const std::optional<ZumbrilLocation> fix = fixOnStart_()) deliver(*fix);
  }
  void stopUpdatingLocation() override {}

  // As a real manager reports: on the main queue, to its delegate if that still exists.
  void deliver(const ZumbrilLocation& fix) {
    std::weak_ptr<ZumbrilLocationManagerDelegate> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = delegate_;
    }
    ZMQueue::main().async([target, fix] {
      if (const auto delegate = target.lock()) delegate->locationManager_didUpdateLocations({fix});
    });
  }

 private:
  const FixBlock fixOnStart_;
  std::mutex mutex_;
  std::weak_ptr<ZumbrilLocationManagerDelegate> delegate_;
};

class ScriptedLocationService final : public ZumbrilLocationService {
 public:
  bool locationServicesEnabled() override { return authorised.load(); }
  std::int64_t authorizationStatus() override { return authorised.load() ? 4 : 2; }
  std::shared_ptr<ZumbrilLocationManager> makeLocationManager() override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto manager = std::make_shared<ScriptedLocationManager>(fixOnStart_);
    managers_.push_back(manager);
    return manager;
  }

  // What each manager made from now on answers when it starts; empty: nothing.
  void setFixOnStart(ScriptedLocationManager::FixBlock fixOnStart) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixOnStart_ = std::move(fixOnStart);
  }
  // Managers made so far: one per location request.
  std::size_t managerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return managers_.size();
  }
  std::shared_ptr<ScriptedLocationManager> lastManager() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return managers_.empty() ? nullptr : managers_.back();
  }

  std::atomic<bool> authorised{true};

 private:
  mutable std::mutex mutex_;
  ScriptedLocationManager::FixBlock fixOnStart_;
  std::vector<std::shared_ptr<ScriptedLocationManager>> managers_;
};

// A fix taken `ageSeconds` ago, accurate to `accuracy` metres.
inline ZumbrilLocation locationFix(double ageSeconds, double accuracy = 5.0, double latitude = 52.52,
                                   double longitude = 13.405) {
  return ZumbrilLocation{latitude, longitude, accuracy, ZMObject::date(ZMClock::now() - ageSeconds)};
}
