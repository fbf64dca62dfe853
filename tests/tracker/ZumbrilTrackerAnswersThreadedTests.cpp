// The tracker on real threads: the server's answers end the start-up tasks however quickly they
// arrive, and host threads that race with the same watch or the same new flag pair each watch once
// and send one update per change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilFixedPlatformAdapters.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

class TrackerThreadedTest : public ZMThreadedTest {
 protected:
  void SetUp() override {
    ZMThreadedTest::SetUp();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    ZMURLTransport::setDefaultTransport(transport_);
    ZumbrilFixedPlatformAdapters::install();
    finishedObserver_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr, [this](const ZMNotification&) {
          finished_.store(true);
          notify();
        });
    // Watch values move just before this is posted.
    completedObserver_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName, nullptr, [this](const ZMNotification&) { notify(); });
  }
  void TearDown() override {
    if (tracker_) {
      tracker_->invalidate();
      drainSerialQueue();
      tracker_.reset();
    }
    ZMNotificationCenter::defaultCenter().removeObserver(finishedObserver_);
    ZMNotificationCenter::defaultCenter().removeObserver(completedObserver_);
    // The tracker's queues still work (a batch waits for its timer): the scheduler's threads are
    // joined before the fixture takes the scheduler out, so none of them reads it meanwhile.
    scheduler().shutdown();
    ZMThreadedTest::TearDown();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZumbrilPlatformAdapters::resetShared();
  }

  // A tracker of its own storage id, configured by the host.
  std::shared_ptr<ZumbrilTracker> configuredTracker(const std::string& storageId) {
    return ZumbrilTracker::initWithParametersDictionary(
        ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, "app-guid"}, {"storageIdString", ZMObject(storageId)}}),
        nullptr);
  }

  // Waits until every block queued on the tracker's serial queue so far has run.
  bool drainSerialQueue() {
    auto drained = std::make_shared<std::atomic<bool>>(false);
    internals(tracker_).serial_dispatch_queue_t().async([this, drained] {
      drained->store(true);
      notify();
    });
    return waitFor([&] { return drained->load(); });
  }

  std::size_t count(std::string_view message) const {
    std::size_t found = 0;
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("formattedString") == ZMObject(message)) ++found;
    }
    return found;
  }

  ZMLogCapture log_;
  std::shared_ptr<ZMFakeTransport> transport_;
  std::shared_ptr<ZumbrilTracker> tracker_;
  std::atomic<bool> finished_{false};
  ZMObserverToken finishedObserver_;
  ZMObserverToken completedObserver_;
};

TEST_F(TrackerThreadedTest, EveryLaunchEndsItsStartUpSequenceHoweverSoonItsAnswersArrive) {
  // The server answers at once, on the thread that posts: an answer may reach its handler while the
  // task that sent the request is still on its way out of its start action. It must still end
  // that task.
  ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
  constexpr int kLaunches = 120;
  for (int launch = 0; launch < kLaunches; ++launch) {
    finished_.store(false);
    tracker_ = configuredTracker("launch-" + std::to_string(launch));
    ASSERT_TRUE(tracker_);
    ASSERT_TRUE(waitFor([&] { return finished_.load(); })) << "launch " << launch;
    EXPECT_TRUE(internals(tracker_).trackerInitNetTransactionTask()->doneBool());
    EXPECT_TRUE(internals(tracker_).initialNetTransactionTask()->doneBool());
    tracker_->invalidate();
    ASSERT_TRUE(drainSerialQueue());
    tracker_.reset();
  }
}

TEST_F(TrackerThreadedTest, RacingPairingsAndLimitAdTrackingChangesPairEachWatchOnceAndSendOneUpdatePerChange) {
  tracker_ = configuredTracker("racing");
  ASSERT_TRUE(tracker_);
  // The Initial has acknowledged the watched values: a change of the flag is what an update sends.
  ASSERT_TRUE(waitFor([&] { return finished_.load(); }));
  ASSERT_TRUE(internals(tracker_).initialNetTransactionFirstCompletedBoolValid()->valueBool());
  const auto limitAdTracking = internals(tracker_).appLimitAdTrackingBoolValid();

  // Each round, every host thread reports the round's watch and sets the round's flag at once.
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  std::vector<std::string> watchIds;
  for (int round = 0; round < kRounds; ++round) {
    const std::string watchId = "watch-" + std::to_string(round);
    const bool flag = round % 2 == 0;
    watchIds.push_back(watchId);
    std::latch start(kThreads);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kThreads; ++i) {
      hosts.emplace_back([this, &start, &watchId, flag] {
        start.arrive_and_wait();
        tracker_->handleWatchEventsWithWatchIdString(ZMObject(watchId));
        tracker_->setAppLimitAdTrackingBool(flag);
      });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(limitAdTracking->valueBool(), flag);
    // What the calls queued has run, and the server has acknowledged the round's change, before the
    // next round changes the flag back.
    ASSERT_TRUE(drainSerialQueue());
    ASSERT_TRUE(waitFor([&] { return !limitAdTracking->watchValidValueIndicatesValidValueChangedBool(); }))
        << "round " << round;
  }

  std::vector<std::string> paired;
  for (const ZMObject& id : internals(tracker_).pairedAppleWatchStringArrayValid()->valueArray().arrayValue()) {
    paired.push_back(id.stringValue());
  }
  std::sort(paired.begin(), paired.end());
  std::sort(watchIds.begin(), watchIds.end());
  EXPECT_EQ(paired, watchIds);
  // One "Watch Install" event per watch, one update per change.
  EXPECT_EQ(count("sendEvent"), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(count("sendUpdateNetTransaction with localValidArrayDictionary"), static_cast<std::size_t>(kRounds));
}

}  // namespace
