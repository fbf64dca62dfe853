// The device location value on real threads: the held fix and the running request are read on the
// value's queue and by other threads while the location controller's results write them on the
// main thread. The tests wait for the states they check, with a bound.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilFixedPlatformAdapters.hpp"
#include "tests/tracker/ZumbrilScriptedLocationService.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

class TrackerLocationThreadedTest : public ZMThreadedTest {
 protected:
  void SetUp() override {
    ZMThreadedTest::SetUp();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    transport_ = ZMFakeTransport::make();
    ZMURLTransport::setDefaultTransport(transport_);
    adapters_ = ZumbrilFixedPlatformAdapters::install(service_);
    // The start-up waits for a user agent that does not come: only the tests look the location up.
    adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
    tracker_ = ZumbrilTracker::initWithParametersDictionary(
        ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")}}), nullptr);
    ASSERT_TRUE(tracker_);
    internals(tracker_).configureWithParametersDictionary(ZMJSON::read(R"({"whitelist": ["location"]})"), nullptr,
                                                kZumbrilTrackerConfigurationSourceServer);
  }
  void TearDown() override {
    if (tracker_) tracker_->invalidate();
    tracker_.reset();
    ZMThreadedTest::TearDown();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZumbrilPlatformAdapters::resetShared();
  }
  std::shared_ptr<ZumbrilValid> locationValue() const {
    return internals(tracker_).validArrayDictionary()->at("Tracker.deviceLocationDictionaryValid");
  }

  ZMLogCapture log_;
  std::shared_ptr<ZMFakeTransport> transport_;
  std::shared_ptr<ScriptedLocationService> service_ = std::make_shared<ScriptedLocationService>();
  std::shared_ptr<ZumbrilFixedPlatformAdapters> adapters_;
  std::shared_ptr<ZumbrilTracker> tracker_;
};

// Calculations that come at once from several threads, with nothing held, start one request: the
// others find it running and answer at once with nothing.
TEST_F(TrackerLocationThreadedTest, CalculationsFromSeveralThreadsAtOnceStartOneRequest) {
  constexpr int kThreads = 8;
  const auto valid = locationValue();
  const auto calculate = valid->asynchronousCalculatedRawValueObjectBlock();
  std::mutex mutex;
  std::vector<std::pair<ZMObject, bool>> answers;
  const ZumbrilValidRawValueObjectCompletionBlock record = [&](const std::shared_ptr<ZumbrilValid>&, ZMObject dictionary,
                                                               bool synchronousBool) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.emplace_back(std::move(dictionary), synchronousBool);
    }
    notify();
  };
  const auto answerCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  };

  // The manager starts on the main thread; its start holds the request open and wakes the test.
  std::atomic<int> started{0};
  service_->setFixOnStart([&] {
    started.fetch_add(1);
    notify();
    return std::optional<ZumbrilLocation>();
  });

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      calculate(valid, record);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(waitFor([&] { return answerCount() >= kThreads - 1 && started.load() >= 1; }));

  const ZumbrilLocation fix = locationFix(0);
  service_->lastManager()->deliver(fix);
  ASSERT_TRUE(waitFor([&] { return answerCount() == kThreads; }));
  EXPECT_EQ(service_->managerCount(), 1u);
  EXPECT_EQ(started.load(), 1);
  std::lock_guard<std::mutex> lock(mutex);
  int measured = 0;
  for (const auto& [dictionary, synchronousBool] : answers) {
    if (synchronousBool) {
      EXPECT_EQ(dictionary, ZMObject());
    } else {
      ++measured;
      EXPECT_EQ(dictionary.objectForKey("latitude"), ZMObject(fix.latitude));
    }
  }
  EXPECT_EQ(measured, 1);
}

// Lookups of the value from two threads, each answered by a request whose fix is already stale
// (so the next lookup asks again), while a third thread reads the held fix and the running
// request. Every lookup gets a fix; ThreadSanitizer watches the shared state.
TEST_F(TrackerLocationThreadedTest, LookupsResultsAndReadersOnTheirOwnThreadsShareTheHeldFix) {
  constexpr int kLookupsPerThread = 40;
  service_->setFixOnStart([] { return std::optional<ZumbrilLocation>(locationFix(1000)); });
  const auto valid = locationValue();

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      (void)internals(tracker_).deviceLocation_serverDictionary();
      (void)internals(tracker_).locationController();
      std::this_thread::yield();
    }
  });
  std::atomic<int> withFix{0};
  const auto lookUp = [&] {
    for (int i = 0; i < kLookupsPerThread; ++i) {
      auto answered = std::make_shared<std::atomic<bool>>(false);
      valid->validValueWithCompletionHandlerBlock(
          [this, answered, &withFix](const std::shared_ptr<ZumbrilValid>&,
                                     const std::shared_ptr<ZumbrilValidValue>& value, bool) {
            if (value->valueObject().isDictionary()) withFix.fetch_add(1);
            answered->store(true);
            notify();
          });
      if (!waitFor([&] { return answered->load(); })) return;
    }
  };
  std::thread first(lookUp);
  std::thread second(lookUp);
  first.join();
  second.join();
  reading.store(false);
  reader.join();

  EXPECT_EQ(withFix.load(), 2 * kLookupsPerThread);
  EXPECT_GE(service_->managerCount(), 1u);
  EXPECT_LE(service_->managerCount(), static_cast<std::size_t>(2 * kLookupsPerThread));
  EXPECT_TRUE(waitFor([&] { return !internals(tracker_).locationController(); }));
}

}  // namespace
