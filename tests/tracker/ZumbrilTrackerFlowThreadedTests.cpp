// The tracker on real threads. The start-up task list evaluated from several threads at once while
// its tasks end on the session's queue, the main queue and a Search Ads client's own thread: no
// task starts twice or when it should not, and no end is missed. And one first launch end to end
// over real TLS against the local measurement server, then a restart on the same store file, and
// a restart that sends the Initial the first launch stored.
// Every wait is on a condition, with a bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTestLaunch.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilFixedPlatformAdapters.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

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

std::string initAnswer(const ZMDictionary& flags) {
  return ZMJSON::write(ZMObject(ZMDictionary{{"success", true}, {"flags", ZMObject(flags)}}), false)
      .value_or("{}");
}

// The host's delegate: the attributions it was handed, and whether each came on the main queue.
class RecordingTrackerDelegate final : public ZumbrilTrackerDelegate {
 public:
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>&,
                                                const ZMObject& attributionDictionary) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attributions_.push_back(attributionDictionary);
    onMainQueue_ = onMainQueue_ && ZMQueue::main().isCurrent();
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
  mutable std::mutex mutex_;
  std::vector<ZMObject> attributions_;
  bool onMainQueue_ = true;
};

// Counts the announcements of the end of the start-up sequence.
class SequenceFinishCounter {
 public:
  SequenceFinishCounter() {
    token_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
        [this](const ZMNotification&) { ++count_; });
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
  auto delegate = std::make_shared<RecordingTrackerDelegate>();
  SequenceFinishCounter finished;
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
        while (!stop.load()) internals(tracker).taskArray_evaluate();
      });
    }
    tracker->configureWithParametersDictionary(parameters, delegate);
    ZMApplication::sharedApplication().didFinishLaunching();
    ZMApplication::sharedApplication().didBecomeActive();
    // The finish task announces the end before it ends itself; the first launch's attribution
    // reaches the delegate on the main queue a moment after the answer (and not at all once the
    // tracker is invalidated).
    const auto everyTaskEnded = [&] {
      for (const auto& task : internals(tracker).taskArray()) {
        if (!task->lifecycleCompleteBool()) return false;
      }
      return finished.count() > finishedBefore && !delegate->attributions().empty();
    };
    const bool sequenceFinished = scheduler().waitUntil(everyTaskEnded, kWaitBound);
    stop.store(true);
    for (std::thread& evaluator : evaluators) evaluator.join();
    std::string states;
    for (const auto& task : internals(tracker).taskArray()) {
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

// The bodies the server received, a batch's members each on its own, with their paths.
std::vector<std::pair<std::string, ZMObject>> receivedBodies(const ZMMeasurementServer& server) {
  std::vector<std::pair<std::string, ZMObject>> bodies;
  for (const auto& request : server.requests()) {
    const ZMObject body = request.bodyObject();
    if (body.isArray()) {
      for (const ZMObject& member : body.arrayValue()) bodies.emplace_back(request.path, member);
    } else {
      bodies.emplace_back(request.path, body);
    }
  }
  return bodies;
}

std::vector<std::string> receivedActions(const ZMMeasurementServer& server) {
  std::vector<std::string> actions;
  for (const auto& [path, body] : receivedBodies(server)) actions.push_back(body.objectForKey("action").stringValue());
  return actions;
}

// The actions received, from the one at `from` on, without resume sessions: a launch's first
// activation reaches the tracker on its main queue behind what is there already, and with a server
// that answers at once the answers of the init and the Initial can come first, so that the
// activation finds the Initial completed and sends a resume.
std::vector<std::string> receivedActionsButResumes(const ZMMeasurementServer& server, std::size_t from = 0) {
  std::vector<std::string> actions;
  const auto bodies = receivedBodies(server);
  for (std::size_t i = from; i < bodies.size(); ++i) {
    const ZMObject& body = bodies[i].second;
    if (body.objectForKey("data").objectForKey("state").stringValue() == "resume") continue;
    actions.push_back(body.objectForKey("action").stringValue());
  }
  return actions;
}

// How many requests each stored queue list holds.
std::string storedQueueCounts() {
  std::string counts;
  for (const char* queue : {"Batch", "Send"}) {
    const std::string key = std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker." +
                            queue + "NetTransactionQueue.netTransactionArrayValid";
    const ZMObject stored = ZMUserDefaults::standardUserDefaults()->objectForKey(key).objectForKey("rawValueObject");
    counts += std::string(queue) + " " + std::to_string(stored.count()) + " ";
  }
  return counts;
}

// Nothing waits in the stored queue lists: every answer has been taken in.
bool storedQueuesEmptyBool() { return storedQueueCounts() == "Batch 0 Send 0 "; }
bool storedSendQueueEmptyBool() { return storedQueueCounts().ends_with("Send 0 "); }

std::string describe(const std::vector<std::string>& actions) {
  std::string text;
  for (const std::string& action : actions) text += action + " ";
  return text;
}

bool receivedEvent(const ZMMeasurementServer& server, std::string_view eventName) {
  for (const auto& [path, body] : receivedBodies(server)) {
    if (body.objectForKey("data").objectForKey("event_name").stringValue() == eventName) return true;
  }
  return false;
}

// Launches on one store file against the local measurement server, each with its own threads.
class TrackerOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ZMUserDefaults::setStandardStorePath(folder_.file("unused.sqlite"));  // never the user's own
    server_ = ZMMeasurementServer::start();
    ASSERT_NE(server_, nullptr);
    server_->setAnswer("/track/zminit", ZMMeasurementServerAnswer::json(
                                            200, initAnswer(ZMDictionary{{"zminit_wait", 3600},
                                                                         {"zmtracker_wait", 15},
                                                                         {"getattribution_wait", 0.1},
                                                                         {"iad_attribution_attempts", 1}})));
    adapters_ = ZumbrilFixedPlatformAdapters::install();
  }
  void TearDown() override { ZumbrilPlatformAdapters::resetShared(); }

  std::unique_ptr<ZMTestLaunch> newLaunch() {
    return std::make_unique<ZMTestLaunch>(storePath_, server_->certificateAuthorityFile());
  }
  // The tracker of a launch, configured while the app launches, then the first activation.
  std::shared_ptr<ZumbrilTracker> configureAndActivate(const ZumbrilTracker::Delegate& delegate) {
    const ZMObject parameters(ZMDictionary{{kZMBParamAppGUIDStringKey, "app-guid"},
                                           {kZMBParamRetrieveAttributionBoolKey, true},
                                           {"trackerHostname", ZMObject(server_->hostName())}});
    auto tracker = ZumbrilTracker::initWithParametersDictionary(parameters, delegate);
    EXPECT_NE(tracker, nullptr);
    application_.didFinishLaunching();
    application_.didBecomeActive();
    return tracker;
  }

  ZMTemporaryDirectory folder_;
  const std::string storePath_ = folder_.file("store.sqlite");
  std::unique_ptr<ZMMeasurementServer> server_;
  std::shared_ptr<ZumbrilFixedPlatformAdapters> adapters_;
  ZMApplication& application_ = ZMApplication::sharedApplication();
  SequenceFinishCounter finished_;
};

TEST_F(TrackerOverTLS, AFirstLaunchEndToEndThenARestartOnTheSameStoreFile) {
  ZMObject deviceId;
  {
    const auto first = newLaunch();
    auto delegate = std::make_shared<RecordingTrackerDelegate>();
    auto tracker = configureAndActivate(delegate);
    ASSERT_NE(tracker, nullptr);
    tracker->sendEventWithNameString(ZMObject("Level Up"), ZMObject("7"));
    ASSERT_TRUE(first->waitUntil([&] { return finished_.count() == 1 && !delegate->attributions().empty(); }));
    // Resigning sends the gathered event with the pause, half a second after the pause arrived.
    application_.willResignActive();
    ASSERT_TRUE(first->waitUntil([&] { return receivedEvent(*server_, "Level Up") && storedQueuesEmptyBool(); }))
        << describe(receivedActions(*server_)) << "/ stored: " << storedQueueCounts();

    EXPECT_THAT(delegate->attributions(),
                ElementsAre(ZMObject(ZMDictionary{{"network", "Organic"}, {"campaign", ""}, {"is_organic", true}})));
    EXPECT_TRUE(delegate->everyCallOnTheMainQueueBool());
    deviceId = tracker->deviceIdString();
    ASSERT_TRUE(release(tracker, first->scheduler()));
  }
  EXPECT_THAT(receivedActionsButResumes(*server_),
              ElementsAre("init", "initial", "get_attribution", "get_attribution", "event", "session"));
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.header("User-Agent").value_or(""), "TestAgent/1.0") << request.path;
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json") << request.path;
  }
  for (const auto& [path, body] : receivedBodies(*server_)) {
    EXPECT_EQ(body.objectForKey("zumbril_device_id"), deviceId) << path;
  }
  const std::size_t firstLaunchBodyCount = receivedActions(*server_).size();

  {
    // The restart, within the init wait: no init, no Initial, no query; the same device id.
    const auto second = newLaunch();
    auto delegate = std::make_shared<RecordingTrackerDelegate>();
    auto tracker = configureAndActivate(delegate);
    ASSERT_NE(tracker, nullptr);
    tracker->sendEventWithNameString(ZMObject("Second Launch"), ZMObject());
    ASSERT_TRUE(second->waitUntil([&] { return finished_.count() == 2; }));
    application_.willResignActive();
    ASSERT_TRUE(second->waitUntil([&] { return receivedEvent(*server_, "Second Launch") && storedQueuesEmptyBool(); }))
        << describe(receivedActions(*server_)) << "/ stored: " << storedQueueCounts();
    EXPECT_EQ(tracker->deviceIdString(), deviceId);
    EXPECT_TRUE(delegate->attributions().empty());
    ASSERT_TRUE(release(tracker, second->scheduler()));
  }
  const auto all = receivedActions(*server_);
  // The resume of the first activation, the event and the pause, in one batch (the resume and the
  // event in the order their captures ended).
  const std::vector<std::string> secondLaunch(all.begin() + static_cast<std::ptrdiff_t>(firstLaunchBodyCount),
                                              all.end());
  EXPECT_THAT(secondLaunch, UnorderedElementsAre("session", "event", "session"));
}

// The "nt_id"s of the bodies of that action the server received, in order.
std::vector<std::string> receivedNtIds(const ZMMeasurementServer& server, std::string_view action) {
  std::vector<std::string> ids;
  for (const auto& [path, body] : receivedBodies(server)) {
    if (body.objectForKey("action").stringValue() == action) ids.push_back(body.objectForKey("nt_id").stringValue());
  }
  return ids;
}

// The ordinary first start offline: the init is answered, then the connection drops on the
// Initial, which the launch stores. The next launch on the same file sends that Initial and no
// other, and the launch goes on as a first launch does.
TEST_F(TrackerOverTLS, AnInitialStoredByAFirstLaunchGoesOutOnceWithItsIdAtTheNextLaunch) {
  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::closing());
  {
    const auto first = newLaunch();
    auto tracker = configureAndActivate(nullptr);
    ASSERT_NE(tracker, nullptr);
    // The exchange of the Initial over: the transport sends it again on a fresh connection when the
    // one it reused closes, and such a copy must not reach the server after this launch's count.
    ASSERT_TRUE(first->waitUntil([&] {
      const auto initial = internals(tracker).initialNetTransactionTaskDictionaryNetTransaction();
      return !receivedNtIds(*server_, "initial").empty() && initial && !initial->startIsRunningBool() &&
             storedQueueCounts() == "Batch 0 Send 1 ";
    })) << describe(receivedActions(*server_)) << "/ stored: " << storedQueueCounts();
    ASSERT_TRUE(release(tracker, first->scheduler()));
  }
  const auto firstIds = receivedNtIds(*server_, "initial");
  ASSERT_FALSE(firstIds.empty());
  const std::size_t firstLaunchBodyCount = receivedActions(*server_).size();

  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::json(200, R"({"success": true})"));
  {
    const auto second = newLaunch();
    auto delegate = std::make_shared<RecordingTrackerDelegate>();
    auto tracker = configureAndActivate(delegate);
    ASSERT_NE(tracker, nullptr);
    // The attribution reaches the delegate on the main queue a moment after its answer. The resume
    // of the activation waits in the batch queue for its flush, 15 s on.
    ASSERT_TRUE(second->waitUntil([&] {
      return finished_.count() == 1 && storedSendQueueEmptyBool() && !delegate->attributions().empty();
    })) << describe(receivedActions(*server_)) << "/ stored: " << storedQueueCounts();
    EXPECT_EQ(delegate->attributions().size(), 1u);
    EXPECT_TRUE(internals(tracker).initialNetTransactionTask()->doneBool());
    EXPECT_FALSE(internals(tracker).initialNetTransactionPendingBoolValid()->valueBool());
    ASSERT_TRUE(release(tracker, second->scheduler()));
  }
  const auto ids = receivedNtIds(*server_, "initial");
  const std::vector<std::string> secondLaunchIds(ids.begin() + static_cast<std::ptrdiff_t>(firstIds.size()), ids.end());
  EXPECT_THAT(secondLaunchIds, ElementsAre(firstIds.front()));
  for (const std::string& id : firstIds) EXPECT_EQ(id, firstIds.front()) << "one Initial, tried again with its id";
  const std::vector<std::string> secondLaunch = receivedActionsButResumes(*server_, firstLaunchBodyCount);
  // No update on the launch of the Initial; the attribution after it.
  EXPECT_THAT(secondLaunch, ElementsAre("init", "initial", "get_attribution", "get_attribution"));
}

}  // namespace
