// The controller's background task in virtual time: begun on resigning active, ended by the 0.5 s
// look, the last release, the 18 s cap, the expiry or becoming active, each end only for the task it
// was meant for; and the batch flush 0.5 s after the last announced arrival while resigning.
#include <gtest/gtest.h>

#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMTimer.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"

namespace {

class NetTransactionController : public NetTransactionTest {
 protected:
  void SetUp() override {
    NetTransactionTest::SetUp();
    // The controller is shared by the whole process, so a transaction left over from another test
    // would keep the background task held and shift the times expected here.
    ASSERT_EQ(controller()->netTransactionCountInt(), 0) << "a transaction of an earlier test is still alive";
    ASSERT_EQ(application().backgroundTaskCount(), 0u);
    // The time of an ending is read from the log: the message is printed when the task ends, and
    // the virtual clock is noted at that moment. The block holds `this`, so TearDown has to remove
    // the observer.
    endings_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr, [this](const ZMNotification& notification) {
          if (notification.userInfo.objectForKey("formattedString") == ZMObject("Background task ending")) {
            endedAt_.push_back(scheduler().elapsed());
          }
        });
  }
  void TearDown() override {
    // Removed first, because becoming active may end a task that is still held and print the
    // message once more. The activation and the granting policy then put the shared state back for
    // the next test.
    ZMNotificationCenter::defaultCenter().removeObserver(endings_);
    application().didBecomeActive();
    application().setBackgroundTaskPolicy(ZMBackgroundTaskPolicy::grant());
    NetTransactionTest::TearDown();
  }

  static const std::shared_ptr<ZumbrilNetTransactionController>& controller() {
    return ZumbrilNetTransactionController::shared();
  }
  static ZMApplication& application() { return ZMApplication::sharedApplication(); }
  // The controller's identifier and the application's count have to agree. A count of 2 would mean
  // that an earlier task was begun and not ended.
  bool holdsBackgroundTask() const {
    return controller()->backgroundTaskIdentifier() != kZMBackgroundTaskInvalid && application().backgroundTaskCount() == 1;
  }
  // A transaction that stays alive while the test holds it.
  std::shared_ptr<ZumbrilNetTransaction> living() {
    // Running until idle completes the work queued by the making without moving the clock, so the
    // times in the tests still count from 0.
    auto made = makeIdentityLink(false);
    runUntilIdle();
    return made;
  }
  // The controller's messages, in order.
  std::vector<std::string> messages() const {
    // Filtered by class name, since transactions and other classes print to the same log.
    std::vector<std::string> found;
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("classNameString") == ZMObject("NetTransactionController")) {
        found.push_back(userInfo.objectForKey("formattedString").stringValue());
      }
    }
    return found;
  }

  // Virtual seconds since the scheduler began, one element per ending, so comparing the whole
  // vector also rules out a second ending.
  std::vector<double> endedAt_;
  ZMObserverToken endings_;
};

TEST_F(NetTransactionController, WithNothingAliveTheFirstLookEndsTheTaskAfterHalfASecond) {
  application().willResignActive();
  EXPECT_TRUE(controller()->willResignActiveInProgressBool());
  EXPECT_TRUE(holdsBackgroundTask());
  advanceBy(0.5);
  EXPECT_FALSE(holdsBackgroundTask());
  EXPECT_EQ(endedAt_, std::vector<double>{0.5});
  EXPECT_EQ(messages(), (std::vector<std::string>{"did observe applicationWillResignActiveNotification",
                                                  "Background task beginning",
                                                  "No living network transaction after minimum wait time.",
                                                  "Background task ending"}));
  // Levels in the same order as the four messages above: 5 for the observed notification, 6 for
  // the three that follow.
  const auto levels = [&] {
    std::vector<std::uint64_t> found;
    for (const ZMObject& entry : entries("")) {
      if (entry.objectForKey("classNameString") == ZMObject("NetTransactionController")) {
        found.push_back(entry.objectForKey("logLevelEnum").unsignedValue());
      }
    }
    return found;
  }();
  EXPECT_EQ(levels, (std::vector<std::uint64_t>{5, 6, 6, 6}));
  // The cap's timer goes with the task; left behind, it would still fire at 18 s.
  EXPECT_EQ(controller()->backgroundTaskTimeoutTimer(), nullptr);
}

TEST_F(NetTransactionController, TheTaskEndsAtTheReleaseOfTheLastLivingTransaction) {
  auto held = living();
  application().willResignActive();
  // Goes past the look at 0.5 s, which finds a living transaction and leaves the task alone.
  advanceBy(3);
  EXPECT_TRUE(holdsBackgroundTask());
  held.reset();
  // Dropping the last reference does not end the task on the spot; the ending is queued and has to
  // be run. The clock stays at 3 meanwhile.
  runUntilIdle();
  EXPECT_FALSE(holdsBackgroundTask());
  EXPECT_EQ(endedAt_, std::vector<double>{3});
  EXPECT_EQ(count("No living network transaction after minimum wait time."), 0u);
}

TEST_F(NetTransactionController, TheCapEndsTheTaskAfter18Seconds) {
  const auto held = living();
  application().willResignActive();
  advanceBy(17.9);
  EXPECT_TRUE(holdsBackgroundTask());
  advanceBy(0.1);
  EXPECT_FALSE(holdsBackgroundTask());
  EXPECT_EQ(endedAt_, std::vector<double>{18});
  EXPECT_EQ(count("backgroundTaskTimeoutTimer_didFire"), 1u);
}

TEST_F(NetTransactionController, TheExpiryEndsTheTaskAndItsCapNeverFires) {
  application().setBackgroundTaskPolicy(ZMBackgroundTaskPolicy::grantWithBudget(5));
  const auto held = living();
  application().willResignActive();
  // Far enough past 18 s that a cap left running after the expiry at 5 s would show itself in the
  // counts below.
  advanceBy(30);
  EXPECT_EQ(endedAt_, std::vector<double>{5});
  EXPECT_EQ(count("backgroundTaskIdentifier expirationHandler called unexpectedly"), 1u);
  EXPECT_EQ(count("backgroundTaskTimeoutTimer_didFire"), 0u);
}

TEST_F(NetTransactionController, BecomingActiveEndsTheTaskAtOnceAndTheLookFindsNoneHeld) {
  application().willResignActive();
  advanceBy(0.2);
  application().didBecomeActive();
  EXPECT_FALSE(controller()->willResignActiveInProgressBool());
  EXPECT_FALSE(holdsBackgroundTask());
  // Reaches 0.5 s, when the look still runs and prints its message, but there is no task left to
  // end, so the ending at 0.2 remains the single one.
  advanceBy(0.3);
  EXPECT_EQ(endedAt_, std::vector<double>{0.2});
  EXPECT_EQ(count("No living network transaction after minimum wait time."), 1u);
}

TEST_F(NetTransactionController, ASecondResignEndsTheHeldTaskBeforeBeginningItsOwn) {
  const auto held = living();
  application().willResignActive();
  const ZMBackgroundTaskIdentifier first = controller()->backgroundTaskIdentifier();
  advanceBy(1);
  // Leaves just the messages of the second resign for the order check: the held task must end
  // before the new one begins.
  log_.clear();
  application().willResignActive();
  EXPECT_NE(controller()->backgroundTaskIdentifier(), first);
  EXPECT_TRUE(holdsBackgroundTask());
  EXPECT_EQ(messages(), (std::vector<std::string>{"did observe applicationWillResignActiveNotification",
                                                  "Background task ending", "Background task beginning"}));
  // The first task's cap went with it: the second one's fires 18 s after it began.
  advanceBy(18);
  // The second ending is at 1 + 18 = 19. Had the first task's cap survived, an ending would appear
  // at 18.
  EXPECT_EQ(endedAt_, (std::vector<double>{1, 19}));
}

TEST_F(NetTransactionController, TheLookOfAnEarlierTaskDoesNotEndALaterOne) {
  application().willResignActive();
  advanceBy(0.3);
  application().willResignActive();  // ends the first, begins the second
  advanceBy(0.2);                    // the first task's look: nothing alive, yet not its task
  // The message proves that the first look did run at 0.5 s and found nothing alive; the task is
  // still held because it belongs to the second resign.
  EXPECT_EQ(count("No living network transaction after minimum wait time."), 1u);
  EXPECT_TRUE(holdsBackgroundTask());
  advanceBy(0.3);  // the second task's own look
  EXPECT_FALSE(holdsBackgroundTask());
  EXPECT_EQ(endedAt_, (std::vector<double>{0.3, 0.8}));
}

TEST_F(NetTransactionController, ALastReleaseMeantForAnEarlierTaskDoesNotEndALaterOne) {
  auto held = living();
  application().willResignActive();
  // Both steps share one block on the main queue, so the ending caused by the release cannot run
  // between them. That fixes the order this test needs.
  ZMQueue::main().async([&] {
    held.reset();                       // the end it causes waits for the main queue...
    application().willResignActive();  // ...where a newer task begins first
  });
  runUntilIdle();
  EXPECT_TRUE(holdsBackgroundTask());
  EXPECT_EQ(endedAt_, std::vector<double>{0});  // the first task, by the second resign
}

// A value whose lookup answers only after `seconds`: a transaction that captures it is announced
// at once and arrives in the batch queue then.
std::shared_ptr<ZumbrilValid> lateValue(double seconds) {
  // Bears a name that the event transactions capture, so putting it in the registry is enough to
  // delay their arrival.
  auto late = ZumbrilStringValid::stringValidWithNameString("Tracker.sdkVersionStringValid", nullptr, nullptr,
                                                            std::nullopt, std::nullopt, nullptr);
  late->setAsynchronousCalculatedRawValueObjectBlock(
      [seconds](const std::shared_ptr<ZumbrilValid>& valid, ZumbrilValidRawValueObjectCompletionBlock completion) {
        // The inner block copies the value and the completion, since both are used after the outer
        // block has returned.
        ZMQueue::main().after(seconds, [valid, completion] { completion(valid, ZMObject("9.9.9"), false); });
      });
  return late;
}

TEST_F(NetTransactionController, WhileResigningTheBatchQueueIsFlushedHalfASecondAfterTheLastAnnouncedArrival) {
  application().willResignActive();
  const auto soon = makeEvent("soon", true);
  // Swapped in for the second event alone and put back afterwards: "soon" captures from the usual
  // registry, "later" has to wait 1 s for its value.
  delegate_->registry = makeValidArrayDictionary({lateValue(1)});
  const auto later = makeEvent("later", true);
  delegate_->registry = registry_;
  EXPECT_EQ(controller()->willBatchNetTransactionCountInt(), 2);
  // The flush is due at 1 + 0.5 = 1.5 s. At 0.5 s, half a second after the first arrival, there
  // was none, because one announcement was still open.
  advanceBy(1.4);  // the first arrived at 0, the second at 1
  EXPECT_EQ(batchQueue_->appended().size(), 2u);
  EXPECT_EQ(batchQueue_->flushCount, 0);
  advanceBy(0.1);
  EXPECT_EQ(batchQueue_->flushCount, 1);
  EXPECT_EQ(controller()->willBatchNetTransactionCountInt(), 0);
}

TEST_F(NetTransactionController, AnnouncedArrivalsWhileActiveOnlyCount) {
  const auto event = makeEvent("active", true);
  // Twice the half second of the flush delay, so a flush wrongly scheduled while active would have
  // happened by now.
  advanceBy(1);
  EXPECT_EQ(batchQueue_->appended().size(), 1u);
  EXPECT_EQ(controller()->willBatchNetTransactionCountInt(), 0);
  EXPECT_EQ(batchQueue_->flushCount, 0);
}

TEST_F(NetTransactionController, AWithdrawalThatSettlesTheLastAnnouncementAlsoFlushes) {
  const auto arriving = makeEvent("arriving");
  // Gets a complete transaction by way of storage: another event's persisted dictionary is marked
  // complete and a transaction is made from it.
  ZMDictionary completeStored = makeEvent("complete")->persistedDictionary().dictionaryValue();
  completeStored.setObject(ZMObject(true), "completeBoolNumber");
  const auto complete = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(completeStored), delegate_, false);
  runUntilIdle();
  application().willResignActive();
  // Started after resigning, so both announcements are made while the controller is flushing. They
  // count as 2 until the queued work runs.
  arriving->startBool_set();
  complete->startBool_set();  // complete already: it never arrives, and withdraws its announcement
  EXPECT_EQ(controller()->willBatchNetTransactionCountInt(), 2);
  advanceBy(0.5);
  EXPECT_EQ(controller()->willBatchNetTransactionCountInt(), 0);
  // One arrival and one withdrawal bring the count to 0, and the pair leads to a single flush.
  EXPECT_EQ(batchQueue_->appended().size(), 1u);
  EXPECT_EQ(batchQueue_->flushCount, 1);
}

}  // namespace
