#pragma once
// The fixture of the tracker's tests: virtual time, an in-memory standard store, the fake transport
// answering {"success": true}, platform providers with fixed readings, the log, and the helpers
// that make and configure trackers. Every tracker a test makes is invalidated when the test ends, and the shared one too.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilFixedPlatformAdapters.hpp"
#include "tracker/ZumbrilTracker.hpp"

// GoogleTest prints a ZMObject by its description.
inline void PrintTo(const ZMObject& object, std::ostream* stream) { *stream << object.description(); }

class TrackerTest : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    store_ = ZMUserDefaults::inMemoryUserDefaults();
    ZMUserDefaults::setStandardUserDefaults(store_);
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    ZMURLTransport::setDefaultTransport(transport_);
    adapters_ = ZumbrilFixedPlatformAdapters::install();
  }
  void TearDown() override {
    releaseTrackers();
    ZumbrilTracker::shared()->invalidate();
    runUntilIdle();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZumbrilPlatformAdapters::resetShared();
    ZMVirtualTimeTest::TearDown();
  }

  // The host's usual parameters, with more entries where given.
  static ZMObject parameters(std::initializer_list<ZMDictionary::Entry> more = {}) {
    ZMDictionary dictionary{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")}};
    for (const auto& [key, value] : more) dictionary.setObject(value, key);
    return ZMObject(std::move(dictionary));
  }
  // A tracker of the test's own, configured by the host's parameters; kept until the test ends.
  std::shared_ptr<ZumbrilTracker> configuredTracker(const ZMObject& parametersDictionary = parameters(),
                                                    const ZumbrilTracker::Delegate& delegate = nullptr) {
    auto tracker = ZumbrilTracker::initWithParametersDictionary(parametersDictionary, delegate);
    if (tracker) trackers_.push_back(tracker);
    return tracker;
  }
  std::shared_ptr<ZumbrilTracker> keep(std::shared_ptr<ZumbrilTracker> tracker) {
    if (tracker) trackers_.push_back(tracker);
    return tracker;
  }
  // Invalidates and lets go of the trackers kept so far, and lets their queued work run: once
  // nothing else holds them they are gone, and their storage ids are free again.
  void releaseTrackers() {
    for (const auto& tracker : trackers_) tracker->invalidate();
    trackers_.clear();
    runUntilIdle();
  }
  // The server's init answer, applied as its success handler applies it.
  static void serverConfigure(const std::shared_ptr<ZumbrilTracker>& tracker, const ZMObject& answer) {
    internals(tracker).configureWithParametersDictionary(answer, nullptr, kZumbrilTrackerConfigurationSourceServer);
  }
  // Puts a new standard store in place (an empty one in memory by default).
  void useStore(std::shared_ptr<ZMUserDefaults> store = ZMUserDefaults::inMemoryUserDefaults()) {
    store_ = std::move(store);
    ZMUserDefaults::setStandardUserDefaults(store_);
  }

  // The stored key of an identifier, as the tracker builds it.
  static std::string storedKey(std::string_view identifier, std::string_view storageId = {}) {
    std::string key = std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker." +
                      std::string(identifier);
    if (!storageId.empty()) key += "." + std::string(storageId);
    return key;
  }
  // The record stored under a value's name (nil when none), and its raw value.
  ZMObject storedRecord(std::string_view name, std::string_view storageId = {}) const {
    return store_->objectForKey(storedKey(name, storageId));
  }
  ZMObject storedRawValue(std::string_view name, std::string_view storageId = {}) const {
    return storedRecord(name, storageId).objectForKey("rawValueObject");
  }

  // The printed entries whose message begins with the text, in order.
  std::vector<ZMObject> entries(std::string_view beginning) const { return log_.userInfosBeginningWith(beginning); }
  std::size_t count(std::string_view beginning) const { return log_.countBeginningWith(beginning); }

  ZMLogCapture log_;
  std::shared_ptr<ZMUserDefaults> store_;
  std::shared_ptr<ZMFakeTransport> transport_;
  std::shared_ptr<ZumbrilFixedPlatformAdapters> adapters_;
  std::vector<std::shared_ptr<ZumbrilTracker>> trackers_;
};
