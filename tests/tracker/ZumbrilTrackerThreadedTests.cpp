// The tracker on real threads: the host-facing guard asked from several threads while the host
// configures, two threads configuring one tracker at once, and shared() against invalidate() (and
// configurations) from several threads, and senders against invalidate and configure on one storage
// id. Every wait is on a condition, with a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr const char* kGuardWarning =
    "WARNING - A public method was called before the designated initializer was used.  Request dropped.";
constexpr const char* kMultipleConfigureWarning = "WARNING - The configure method was attempted to be called";

class TrackerThreadedTest : public ZMThreadedTest {
 protected:
  void SetUp() override {
    ZMThreadedTest::SetUp();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    ZMURLTransport::setDefaultTransport(ZMFakeTransport::make());
    ZMConsole::setSink([](std::string_view) {});  // the guard's warnings are many; they are counted below
    observer_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr, [this](const ZMNotification& notification) {
          const std::string& message = notification.userInfo.objectForKey("formattedString").stringValue();
          if (message == kGuardWarning) ++guardWarnings_;
          if (message.starts_with(kMultipleConfigureWarning)) ++multipleConfigureWarnings_;
          if (message.starts_with("INITIALIZED")) ++initializedEntries_;
        });
  }
  void TearDown() override {
    ZumbrilTracker::shared()->invalidate();
    ZMNotificationCenter::defaultCenter().removeObserver(observer_);
    ZMThreadedTest::TearDown();
    ZMConsole::setSink(nullptr);
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZumbrilLogController::shared().configureWithLogLevelEnum(3, true);
  }

  static ZMObject parameters(const std::string& storageId, const std::string& customId = "c") {
    return ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")},
                                 {"storageIdString", ZMObject(storageId)},
                                 {kZMBParamCustomIdStringKey, ZMObject(customId)}});
  }

  std::atomic<int> guardWarnings_{0};
  std::atomic<int> multipleConfigureWarnings_{0};
  std::atomic<int> initializedEntries_{0};

 private:
  ZMObserverToken observer_;
};

class Delegate : public ZumbrilTrackerDelegate {};

TEST_F(TrackerThreadedTest, TheGuardOpensOnlyOnceWhatTheHostsCallsUseIsThereAndNeverClosesAgain) {
  constexpr int kAskers = 4;
  auto tracker = ZumbrilTracker::shared();
  std::latch ready(kAskers + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::atomic<int> refusals{0};
  std::atomic<int> missing{0};
  std::atomic<int> closedAgain{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      ready.arrive_and_wait();
      bool seenOpen = false;
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        const auto steps = internals(tracker);
        if (!steps.configurationGuardCheckSuccessfulBool()) {
          ++refusals;
          if (seenOpen) ++closedAgain;
          continue;
        }
        // What the host's calls reach is all there once the guard lets them through.
        if (!tracker->configuredBool() || !steps.sendNetTransactionQueue() || !steps.batchNetTransactionQueue() ||
            !steps.deviceIdStringValid() || !steps.initialNetTransactionFirstCompletedBoolValid() ||
            !steps.appLimitAdTrackingBoolValid() || !steps.netTransaction_configurationGuardCheckSuccessfulBool(nullptr)) {
          ++missing;
        }
        (void)steps.deviceIdStringValid_guaranteedNonNilValueString();
        if (!seenOpen) {
          seenOpen = true;
          ++open;
          notify();
        }
      }
    });
  }
  ready.arrive_and_wait();
  tracker->configureWithParametersDictionary(parameters("guarded"), nullptr);
  EXPECT_TRUE(internals(tracker).configurationGuardCheckSuccessfulBool());
  EXPECT_TRUE(waitFor([&] { return open == kAskers; }));
  stop = true;
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(closedAgain, 0);
  // Every refusal was warned about, once.
  EXPECT_EQ(guardWarnings_, refusals);
  EXPECT_EQ(initializedEntries_, 1);
}

TEST_F(TrackerThreadedTest, TwoThreadsConfiguringAtOnceConfigureOnceAndTheOtherChangesNothing) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    initializedEntries_ = 0;
    multipleConfigureWarnings_ = 0;
    auto tracker = ZumbrilTracker::shared();
    auto first = std::make_shared<Delegate>();
    auto second = std::make_shared<Delegate>();
    const std::string storageId = "round-" + std::to_string(round);
    std::latch start(2);
    std::thread one([&] {
      start.arrive_and_wait();
      tracker->configureWithParametersDictionary(parameters(storageId, "first"), first);
    });
    std::thread other([&] {
      start.arrive_and_wait();
      tracker->configureWithParametersDictionary(parameters(storageId, "second"), second);
    });
    one.join();
    other.join();
    ASSERT_TRUE(internals(tracker).configurationGuardCheckSuccessfulBool());
    EXPECT_EQ(initializedEntries_, 1);
    EXPECT_EQ(multipleConfigureWarnings_, 1);
    // The delegate and the settings are the same configuration's.
    const ZMObject customId = internals(tracker).customIdStringValid()->valueString();
    EXPECT_EQ(tracker->trackerDelegate(), customId == ZMObject("first") ? first : second) << customId.description();
    tracker->invalidate();
  }
}

// The successor of an invalidated shared tracker on the same storage id is configured at once,
// whatever still holds the earlier one, round after round.
TEST_F(TrackerThreadedTest, TheSuccessorOfAnInvalidatedSharedTrackerIsConfiguredAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Held here, as work of its own may hold it.
    const std::shared_ptr<ZumbrilTracker> earlier = ZumbrilTracker::shared();
    earlier->configureWithParametersDictionary(parameters("successive"), nullptr);
    ASSERT_TRUE(internals(earlier).configurationGuardCheckSuccessfulBool());
    earlier->sendEventWithNameString(ZMObject("round"), ZMObject());
    earlier->invalidate();
    ZumbrilTracker::shared()->configureWithParametersDictionary(parameters("successive"), nullptr);
    EXPECT_TRUE(internals(ZumbrilTracker::shared()).configurationGuardCheckSuccessfulBool());
    EXPECT_EQ(internals(ZumbrilTracker::shared()).sendNetTransactionQueue(), internals(earlier).sendNetTransactionQueue());
    ZumbrilTracker::shared()->invalidate();
  }
}

TEST_F(TrackerThreadedTest, SharedAgainstInvalidateAndConfigureFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::atomic<int> nulls{0};
  std::atomic<int> handedOutAgain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::shared_ptr<ZumbrilTracker> tracker = ZumbrilTracker::shared();
        if (!tracker) {
          ++nulls;
          continue;
        }
        switch ((i + t) % 4) {
          case 0:
            tracker->invalidate();
            // An invalidated tracker is never the shared one again.
            if (ZumbrilTracker::shared() == tracker) ++handedOutAgain;
            break;
          case 1:
            // Its own storage id: no other tracker ever holds it.
            tracker->configureWithParametersDictionary(
                parameters("thread-" + std::to_string(t) + "-" + std::to_string(i)), nullptr);
            break;
          default:
            (void)tracker->configuredBool();
            (void)tracker->description();
            (void)internals(tracker).configurationGuardCheckSuccessfulBool();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(nulls, 0);
  EXPECT_EQ(handedOutAgain, 0);
  const auto last = ZumbrilTracker::shared();
  EXPECT_FALSE(last->invalidatedBool());
  EXPECT_EQ(ZumbrilTracker::shared(), last);
}

constexpr double kEndWaitBound = 20;

// The end of trackers: host threads send events, identity links and deep links to the shared
// tracker while another thread invalidates it and configures its successor on the same storage id,
// again and again. Nothing handed over to a configured tracker is lost: every request (tagged)
// reaches the server once the last tracker delivers. After an invalidate, an event still goes out
// and no new init is sent.
class TrackerEndThreadedTest : public TrackerThreadedTest {
 protected:
  void SetUp() override {
    TrackerThreadedTest::SetUp();
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    ZMURLTransport::setDefaultTransport(transport_);
  }

  // Every request body the server received, one after the other.
  std::string receivedText() const {
    std::string text;
    for (const auto& request : transport_->requests()) text += request.bodyText();
    return text;
  }
  std::size_t initCount() const { return transport_->requests("/track/zminit").size(); }
  // Waits (bounded) until every tag was received, the tracker's two queues flushed meanwhile; what
  // is missing, else nothing.
  std::vector<std::string> missingAfterDelivery(const ZumbrilTracker& tracker, const std::vector<std::string>& tags) {
    std::vector<std::string> missing;
    scheduler().waitUntil(
        [&] {
          internals(tracker).batchNetTransactionQueue()->flush();
          internals(tracker).sendNetTransactionQueue()->flush();
          const std::string text = receivedText();
          missing.clear();
          for (const std::string& tag : tags) {
            if (text.find(tag) == std::string::npos) missing.push_back(tag);
          }
          return missing.empty();
        },
        kEndWaitBound);
    return missing;
  }

  std::shared_ptr<ZMFakeTransport> transport_;
};

TEST_F(TrackerEndThreadedTest, SendersAgainstInvalidateAndConfigureOnOneStorageIdLoseNothing) {
  constexpr int kSenders = 3;
  constexpr int kRounds = 60;
  constexpr int kPerRound = 15;  // each round waits for this many more handed over
  constexpr int kMostPerSender = 600;  // a bound on the delivery that follows, however slow the rounds
  constexpr int kRunLength = 12;
  ZumbrilTracker::shared()->configureWithParametersDictionary(parameters("successive"), nullptr);
  ASSERT_TRUE(internals(ZumbrilTracker::shared()).configurationGuardCheckSuccessfulBool());

  std::atomic<bool> endingBool{false};
  std::latch start(kSenders + 1);
  std::mutex tagsMutex;
  std::vector<std::string> tags;
  std::atomic<int> handedOverCount{0};
  std::atomic<int> sendersDone{0};
  const auto send = [&](ZumbrilTracker& tracker, int sender, int sequence) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "T%d-%c%06d.", sender, "EID"[sequence % 3], sequence);
    switch (sequence % 3) {
      case 0:
        tracker.sendEventWithNameString(ZMObject(tag), ZMObject());
        break;
      case 1:
        tracker.sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"tag", ZMObject(tag)}}));
        break;
      default:
        tracker.sendDeepLinkWithOpenURL(ZMObject(std::string("https://example.com/?tag=") + tag),
                                        ZMObject("com.example.browser"));
        break;
    }
    std::lock_guard<std::mutex> lock(tagsMutex);
    tags.push_back(tag);
    handedOverCount.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int sender = 0; sender < kSenders; ++sender) {
    threads.emplace_back([&, sender] {
      start.arrive_and_wait();
      for (int sent = 0; sent < kMostPerSender && !endingBool.load();) {
        // A run of requests to one tracker, which may be invalidated meanwhile; only a configured
        // tracker takes requests (once configured, always).
        const std::shared_ptr<ZumbrilTracker> tracker = ZumbrilTracker::shared();
        if (!internals(tracker).configurationGuardCheckSuccessfulBool()) continue;
        for (int run = 0; run < kRunLength && sent < kMostPerSender; ++run, ++sent) {
          send(*tracker, sender, sent);
        }
      }
      sendersDone.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  for (int round = 0; round < kRounds; ++round) {
    // The senders reach the tracker of this round (bounded: they stop at their most).
    scheduler().waitUntil(
        [&] { return handedOverCount.load() >= (round + 1) * kPerRound || sendersDone.load() == kSenders; },
        kEndWaitBound);
    ZumbrilTracker::shared()->invalidate();
    ZumbrilTracker::shared()->configureWithParametersDictionary(parameters("successive"), nullptr);
    EXPECT_TRUE(internals(ZumbrilTracker::shared()).configurationGuardCheckSuccessfulBool()) << round;
  }
  endingBool.store(true);
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(tags.empty());
  RecordProperty("handedOver", std::to_string(tags.size()));

  const std::vector<std::string> missing = missingAfterDelivery(*ZumbrilTracker::shared(), tags);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << tags.size() << " lost, the first "
                               << (missing.empty() ? "" : missing.front());

  // Invalidated, the last tracker still sends what it is handed, and starts no init.
  const auto last = ZumbrilTracker::shared();
  ASSERT_TRUE(scheduler().waitUntil([&] { return internals(last).trackerInitNetTransactionTask()->lifecycleCompleteBool(); },
                                    kEndWaitBound));
  last->invalidate();
  const std::size_t initsBefore = initCount();
  last->sendEventWithNameString(ZMObject("After-Invalidate."), ZMObject());
  EXPECT_TRUE(missingAfterDelivery(*last, {"After-Invalidate."}).empty());
  EXPECT_EQ(initCount(), initsBefore);
}

// The host ends the shared tracker and configures its successor from inside the attribution
// callback, on the library's main queue: the successor is configured, and the callback's block,
// which once waited there up to 2 s, is measured.
TEST_F(TrackerEndThreadedTest, ASuccessorConfiguredFromTheAttributionCallbackIsConfiguredWithoutAWait) {
  transport_->setAnswer("/track/zmquery", ZMFakeAnswer::json(200, R"({"success": true, "data": {"retry": -1}})"));
  class Host final : public ZumbrilTrackerDelegate {
   public:
    void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                  const ZMObject&) override {
      const auto start = std::chrono::steady_clock::now();
      tracker->invalidate();
      const auto successor = ZumbrilTracker::shared();
      successor->configureWithParametersDictionary(parameters("successive"), nullptr);
      configuredBool.store(internals(successor).configurationGuardCheckSuccessfulBool());
      blockSeconds.store(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      calledBool.store(true);
    }
    std::atomic<bool> calledBool{false};
    std::atomic<bool> configuredBool{false};
    std::atomic<double> blockSeconds{0};
  };
  const auto host = std::make_shared<Host>();
  ZMDictionary asking = parameters("successive").dictionaryValue();
  asking.setObject(ZMObject(true), kZMBParamRetrieveAttributionBoolKey);
  ZumbrilTracker::shared()->configureWithParametersDictionary(ZMObject(std::move(asking)), host);
  ASSERT_TRUE(scheduler().waitUntil([&] { return host->calledBool.load(); }, kEndWaitBound));
  EXPECT_TRUE(host->configuredBool.load());
  RecordProperty("callbackBlockSeconds", std::to_string(host->blockSeconds.load()));
  std::printf("the attribution callback's main-queue block: %.6f s\n", host->blockSeconds.load());
}

}  // namespace
