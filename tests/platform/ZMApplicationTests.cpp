/*
 * Checks how an application object passes on its host's lifecycle reports and keeps its background
 * tasks. The fixture records the name of each notification as it arrives, so a test makes a report
 * and then compares the recorded names, in order. Fixture tests run on virtual time, which lets a
 * day of waiting pass at once. The last test stands outside the fixture because it installs a
 * threaded scheduler backend of its own and takes it out again at the end.
 */
#include "platform/ZMApplication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

class ApplicationTest : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    for (const char* name : {kZMApplicationDidFinishLaunchingNotification, kZMApplicationDidBecomeActiveNotification,
                             kZMApplicationWillResignActiveNotification}) {
      // The observer captures this fixture, and the default center outlives it, so the token is
      // kept for TearDown to remove.
      tokens_.push_back(ZMNotificationCenter::defaultCenter().addObserverForName(name, nullptr, [this](const ZMNotification& n) {
        EXPECT_TRUE(ZMQueue::main().isCurrent()) << n.name;
        delivered_.push_back(n.name);
      }));
    }
  }
  void TearDown() override {
    for (const auto& token : tokens_) ZMNotificationCenter::defaultCenter().removeObserver(token);
    ZMVirtualTimeTest::TearDown();
  }

  ZMApplication application_;
  std::vector<std::string> delivered_;
  std::vector<ZMObserverToken> tokens_;
};

TEST_F(ApplicationTest, EachReportIsDeliveredOnTheMainQueueBeforeTheCallReturns) {
  application_.didFinishLaunching();
  // Nothing has run the main queue since the report, so a count of 1 shows that the call itself
  // delivered it.
  EXPECT_EQ(delivered_.size(), 1u);
  application_.didBecomeActive();
  application_.willResignActive();
  EXPECT_EQ(delivered_, (std::vector<std::string>{kZMApplicationDidFinishLaunchingNotification,
                                                  kZMApplicationDidBecomeActiveNotification,
                                                  kZMApplicationWillResignActiveNotification}));
}

TEST_F(ApplicationTest, AReportFromTheMainQueueIsDeliveredInline) {
  ZMQueue::main().async([&] {
    application_.willResignActive();
    // Checked inside the block: a report that queued its delivery behind this block and waited
    // would never return.
    EXPECT_EQ(delivered_.size(), 1u);
  });
  runUntilIdle();
  EXPECT_EQ(delivered_.size(), 1u);
}

TEST_F(ApplicationTest, BackgroundTaskPolicies) {
  EXPECT_EQ(application_.backgroundTaskPolicy().kind, ZMBackgroundTaskPolicy::Kind::Grant);
  ZMBackgroundTaskIdentifier granted = application_.beginBackgroundTask("granted", [] { FAIL() << "no budget, no expiry"; });
  EXPECT_NE(granted, kZMBackgroundTaskInvalid);
  // A day passes under the default policy, and the expiry handler, which fails the test, must not
  // run.
  advanceBy(86400);
  EXPECT_EQ(application_.backgroundTaskCount(), 1u);
  application_.endBackgroundTask(granted);
  application_.endBackgroundTask(granted);  // a second end is ignored
  EXPECT_EQ(application_.backgroundTaskCount(), 0u);

  application_.setBackgroundTaskPolicy(ZMBackgroundTaskPolicy::refuse());
  EXPECT_EQ(application_.beginBackgroundTask("refused", nullptr), kZMBackgroundTaskInvalid);
  EXPECT_EQ(application_.backgroundTaskCount(), 0u);

  application_.setBackgroundTaskPolicy(ZMBackgroundTaskPolicy::grantWithBudget(30));
  int expired = 0;
  ZMBackgroundTaskIdentifier budgeted = application_.beginBackgroundTask("budgeted", [&] {
    EXPECT_TRUE(ZMQueue::main().isCurrent());
    ++expired;
  });
  // The handlers add 1 and 100, so the sum tells which of them ran.
  ZMBackgroundTaskIdentifier endedInTime = application_.beginBackgroundTask("in time", [&] { expired += 100; });
  EXPECT_NE(budgeted, endedInTime);
  advanceBy(29);
  application_.endBackgroundTask(endedInTime);
  EXPECT_EQ(expired, 0);
  // Both tasks began with a budget of 30: one was ended at 29, the other expires now, giving 1 and
  // not 101.
  advanceBy(1);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(application_.backgroundTaskCount(), 0u) << "an expired task is ended";
}

TEST_F(ApplicationTest, WaitingForBackgroundTasksHasALimit) {
  ZMBackgroundTaskIdentifier task = application_.beginBackgroundTask("work", nullptr);
  EXPECT_FALSE(application_.waitForBackgroundTasks(5));
  EXPECT_DOUBLE_EQ(scheduler().elapsed(), 5.0);
  // Due at 5 + 3 = 8, well before the second wait's limit at 15, so the wait must return at 8 and
  // not use up its time.
  ZMQueue::main().after(3, [&] { application_.endBackgroundTask(task); });
  EXPECT_TRUE(application_.waitForBackgroundTasks(10));
  EXPECT_DOUBLE_EQ(scheduler().elapsed(), 8.0);
}

TEST(ApplicationThreaded, AReportFromAnotherThreadReturnsAfterDeliveryOnTheMainThread) {
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{2, false, nullptr});
  ZMScheduler::setBackend(scheduler);
  ZMApplication application;
  std::thread::id deliveredOn;
  bool delivered = false;
  auto token = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZMApplicationWillResignActiveNotification, nullptr, [&](const ZMNotification&) {
        deliveredOn = std::this_thread::get_id();
        EXPECT_TRUE(ZMQueue::main().isCurrent());
        delivered = true;
      });
  std::thread host([&] { application.willResignActive(); });
  // The join also orders the observer's writes before the reads below, so the plain variables need
  // no lock.
  host.join();
  EXPECT_TRUE(delivered);
  EXPECT_NE(deliveredOn, std::this_thread::get_id());
  // The observer holds references to locals of this test, so it goes before they do.
  ZMNotificationCenter::defaultCenter().removeObserver(token);
  ZMScheduler::setBackend(nullptr);
}

}  // namespace
