#pragma once
// ZMLogCapture: records what the library logs while it lives, for tests.
//
// It takes over the console (every record, whole, with its level) and observes "LogController.didPrint" (every
// print's user info), and puts back the console and the logger's level and layout when it goes.
// Records and notifications may arrive from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ZumbrilLogController.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMNotificationCenter.hpp"

class ZMLogCapture {
 public:
  ZMLogCapture()
      : savedLogLevelEnum_(ZumbrilLogController::shared().logLevelEnum()),
        savedLogMultiLineBool_(ZumbrilLogController::shared().logMultiLineBool()) {
    ZMConsole::setSink([this](std::uint64_t logLevelEnum, std::string_view record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.emplace_back(record);
      recordLevels_.push_back(logLevelEnum);
    });
    observer_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr, [this](const ZMNotification& notification) {
          std::lock_guard<std::mutex> lock(mutex_);
          userInfos_.push_back(notification.userInfo);
        });
  }

  ~ZMLogCapture() {
    ZMNotificationCenter::defaultCenter().removeObserver(observer_);
    ZMConsole::setSink(nullptr);
    ZumbrilLogController::shared().configureWithLogLevelEnum(savedLogLevelEnum_, savedLogMultiLineBool_);
  }

  ZMLogCapture(const ZMLogCapture&) = delete;
  ZMLogCapture& operator=(const ZMLogCapture&) = delete;

  // Console records in the order they were written.
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The level the console was given with each record, in the same order.
  std::vector<std::uint64_t> recordLevels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recordLevels_;
  }
  // The user info of every "LogController.didPrint", in order.
  std::vector<ZMObject> userInfos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userInfos_;
  }
  // The user info of every print whose message begins with the text, in order.
  std::vector<ZMObject> userInfosBeginningWith(std::string_view beginning) const {
    std::vector<ZMObject> found;
    for (const ZMObject& userInfo : userInfos()) {
      if (userInfo.objectForKey("formattedString").stringValue().starts_with(beginning)) found.push_back(userInfo);
    }
    return found;
  }
  std::size_t countBeginningWith(std::string_view beginning) const { return userInfosBeginningWith(beginning).size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    recordLevels_.clear();
    userInfos_.clear();
  }

 private:
  const std::uint64_t savedLogLevelEnum_;
  const bool savedLogMultiLineBool_;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
  std::vector<std::uint64_t> recordLevels_;
  std::vector<ZMObject> userInfos_;
  ZMObserverToken observer_;
};
