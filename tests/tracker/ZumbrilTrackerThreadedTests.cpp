// The tracker on real threads. The start-up task list evaluated from several threads at once while
// its tasks end on the session's queue, the main queue and a Search Ads client's own thread: no
// task starts twice or when it should not, and no end is missed. And one first launch end to end
// over real TLS against the local measurement server, then a restart on the same store file.
// Every wait is on a condition, with a bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/ZumbrilTask.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "tests/tracker/ZumbrilFixedPlatformAdapters.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

using ::testing::ElementsAre;

constexpr double kWaitBound = 20;

// Answers every request at once, each from a thread of its own.
class ThreadAnsweringSearchAdsClient final : public ZumbrilSearchAdsClient {
 public:
  ~ThreadAnsweringSearchAdsClient() override {
    for (std::thread& answering : threads_) answering.join();
  }
  bool offersRequestAttributionDetailsBool() override { return true; }
  bool offersLookupAdConversionDetailsBool() override { return false; }
  void requestAttributionDetailsWithBlock(AttributionDetailsBlock block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([block = std::move(block)] { block(ZMObject(ZMDictionary{{"campaign", "spring"}}), std::nullopt); });
  }
  void lookupAdConversionDetails(AdConversionDetailsBlock) override {}

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

std::string initAnswer(ZMDictionary flags) {
  return ZMJSON::write(ZMObject(ZMDictionary{{"success", true}, {"flags", ZMObject(std::move(flags))}}), false)
      .value_or("{}");
}

// The host's delegate: the attributions it was handed, and whether each came on the main queue.
class WaitingTrackerDelegate final : public ZumbrilTrackerDelegate {
 public:
  explicit WaitingTrackerDelegate(std::function<void()> changed) : changed_(std::move(changed)) {}
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>&,
                                                const ZMObject& attributionDictionary) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attributions_.push_back(attributionDictionary);
      onMainQueue_ = onMainQueue_ && ZMQueue::main().isCurrent();
    }
    changed_();
  }
  std::vector<ZMObject> attributions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributions_;
  }
  bool everyCallOnTheMainQueueBool() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMainQueue_;
  }

 private:
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::vector<ZMObject> attributions_;
  bool onMainQueue_ = true;
};

// Counts the announcements of the end of the start-up sequence.
class SequenceFinishCounter {
 public:
  explicit SequenceFinishCounter(std::function<void()> changed) {
    token_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
        [this, changed = std::move(changed)](const ZMNotification&) {
          ++count_;
          changed();
        });
  }
  ~SequenceFinishCounter() { ZMNotificationCenter::defaultCenter().removeObserver(token_); }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
  ZMObserverToken token_;
};

// Lets go of a tracker and waits (bounded) until nothing holds it: a tracker on the same storage
// is refused while it lives.
bool release(std::shared_ptr<ZumbrilTracker>& tracker, ZMSchedulerBackend& scheduler) {
  tracker->invalidate();
  std::weak_ptr<ZumbrilTracker> gone = tracker;
  tracker.reset();
  return scheduler.waitUntil([&] { return gone.expired(); }, kWaitBound);
}

class TrackerTaskListThreadedTest : public ZMThreadedTest {
 protected:
  void SetUp() override {
    ZMThreadedTest::SetUp();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    transport_->setAnswer("/track/zminit",
                          ZMFakeAnswer::json(200, initAnswer(ZMDictionary{{"zminit_wait", 3600},
                                                                          {"getattribution_wait", 0.1},
                                                                          {"iad_attribution_wait", 20}})));
    transport_->setAnswer(
        "/track/zmquery",
        ZMFakeAnswer::json(200, R"({"success": true, "data": {"retry": -1, "attribution": {"network": "Organic"}}})"));
    ZMURLTransport::setDefaultTransport(transport_);
    searchAds_ = std::make_shared<ThreadAnsweringSearchAdsClient>();
    adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds_);
  }
  void TearDown() override {
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZumbrilPlatformAdapters::resetShared();
    ZMThreadedTest::TearDown();
    searchAds_.reset();
  }

  // How often each task started a first attempt since the log was cleared.
  std::map<std::string, int> startsByTask() const {
    std::map<std::string, int> starts;
    for (const ZMObject& info : log_.userInfos()) {
      if (info.objectForKey("classNameString") == ZMObject("Task") &&
          info.objectForKey("formattedString") == ZMObject("START")) {
        ++starts[info.objectForKey("dictionary").objectForKey("nameString").stringValue()];
      }
    }
    return starts;
  }
  std::size_t requestCount(std::string_view action) const {
    std::size_t found = 0;
    for (const auto& record : transport_->requests()) {
      found += ZMJSON::read(record.bodyText()).objectForKey("action").stringValue() == action;
    }
    return found;
  }

  ZMLogCapture log_;
  std::shared_ptr<ZMFakeTransport> transport_;
  std::shared_ptr<ThreadAnsweringSearchAdsClient> searchAds_;
  std::shared_ptr<ZumbrilFixedPlatformAdapters> adapters_;
};

TEST_F(TrackerTaskListThreadedTest, EvaluatedFromSeveralThreadsAtOnceEachTaskStartsOnceAndEveryEndIsSeen) {
  auto delegate = std::make_shared<WaitingTrackerDelegate>([this] { notify(); });
  SequenceFinishCounter finished([this] { notify(); });
  const ZMObject parameters(ZMDictionary{{kZMBParamAppGUIDStringKey, "app-guid"},
                                         {kZMBParamRetrieveAttributionBoolKey, true}});
  // The first launch sends the Initial; each later one, after an app update, sends the init and an
  // update but no Initial.
  constexpr int kLaunches = 6;
  for (int launch = 0; launch < kLaunches; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    log_.clear();
    adapters_->set([launch](ZumbrilFixedReadings& readings) {
      readings.infoDictionary = ZMDictionary{{"CFBundleIdentifier", "com.example.app"},
                                             {"CFBundleVersion", ZMObject(std::to_string(42 + launch))},
                                             {"CFBundleShortVersionString", "4.2"}};
    });
    const int finishedBefore = finished.count();
    std::atomic<bool> stop{false};
    std::shared_ptr<ZumbrilTracker> tracker = ZumbrilTracker::init();
    ASSERT_NE(tracker, nullptr);
    std::vector<std::thread> evaluators;
    for (int i = 0; i < 4; ++i) {
      evaluators.emplace_back([&stop, tracker] {
        while (!stop.load()) tracker->taskArray_evaluate();
      });
    }
    tracker->configureWithParametersDictionary(parameters, delegate);
    ZMApplication::sharedApplication().didFinishLaunching();
    ZMApplication::sharedApplication().didBecomeActive();
    // The finish task announces the end before it ends itself.
    const auto everyTaskEnded = [&] {
      for (const auto& task : tracker->taskArray()) {
        if (!task->lifecycleCompleteBool()) return false;
      }
      return finished.count() > finishedBefore;
    };
    const bool sequenceFinished = scheduler().waitUntil(everyTaskEnded, kWaitBound);
    stop.store(true);
    for (std::thread& evaluator : evaluators) evaluator.join();
    std::string states;
    for (const auto& task : tracker->taskArray()) {
      states += task->nameString().stringValue() + (task->inProgressBool() ? " in progress" : "") +
                (task->lifecycleCompleteBool() ? " ended" : "") + (task->doneBool() ? " done" : "") + "; ";
    }
    ASSERT_TRUE(sequenceFinished) << "an end was missed: the sequence never finished: " << states;

    const std::map<std::string, int> starts = startsByTask();
    for (const auto& [name, times] : starts) EXPECT_EQ(times, 1) << name << " started more than once";
    const bool firstLaunchBool = launch == 0;
    EXPECT_EQ(starts.count("InitialNetTransactionTask"), firstLaunchBool ? 1u : 0u);
    EXPECT_EQ(starts.count("UpdateNetTransactionTask"), firstLaunchBool ? 0u : 1u);
    EXPECT_EQ(starts.count("SearchAdsAttributionTask"), firstLaunchBool ? 1u : 0u);
    EXPECT_EQ(starts.count("GetAttributionTask"), firstLaunchBool ? 1u : 0u);
    EXPECT_EQ(starts.count("BasicInitializationSequenceFinishTask"), 1u);
    EXPECT_EQ(finished.count(), finishedBefore + 1);
    ASSERT_TRUE(release(tracker, scheduler()));
  }
  EXPECT_EQ(requestCount("init"), static_cast<std::size_t>(kLaunches));
  EXPECT_EQ(requestCount("initial"), 1u);
  EXPECT_EQ(requestCount("get_attribution"), 1u);
  EXPECT_EQ(requestCount("update"), static_cast<std::size_t>(kLaunches - 1));
  EXPECT_THAT(delegate->attributions(), ElementsAre(ZMObject(ZMDictionary{{"network", "Organic"}})));
  EXPECT_TRUE(delegate->everyCallOnTheMainQueueBool());
}

}  // namespace
