// Requests a launch left in the store, and what the next launch does with them: a request of a kind
// that a start-up task makes (the init, the Initial, the update, the attribution query) goes out
// once, with the "nt_id" it had, instead of beside a twin the task makes anew.
#include <gmock/gmock.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "net/ZumbrilNetTransactionSpec.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const ZMFakeAnswer kRefused = ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost);

std::vector<std::string> ntIdsOfAction(const std::vector<FlowRequest>& requests, std::string_view action) {
  std::vector<std::string> ids;
  for (const FlowRequest& request : requests) {
    if (request.action() == action) ids.push_back(request.body.objectForKey("nt_id").stringValue());
  }
  return ids;
}

class TrackerRestoredFlowTest;

// A launch that leaves one request of a kind in the store, and what the next launch sends.
struct RestoredCase {
  const char* name;
  const char* action;  // the kind left in the store
  // Everything up to the launch that leaves the request, which this test then runs and ends.
  std::function<void(TrackerRestoredFlowTest&)> before;
  std::vector<std::string> nextLaunchActions;
  std::size_t nextLaunchAttributionCalls = 1;  // the final attribution reaches the delegate once
  std::function<void(TrackerRestoredFlowTest&)> beforeNextLaunch = [](TrackerRestoredFlowTest&) {};
};

void PrintTo(const RestoredCase& c, std::ostream* out) { *out << c.name; }

class TrackerRestoredFlowTest : public TrackerFlowTest {
 public:
  void refuse(const char* path) { transport_->setAnswer(path, kRefused); }
  void offline() { setServerReachableBool(false); }
  // A first launch that went as the server answers it, and some time after it.
  void firstLaunchAnswered() {
    launch();
    advanceBy(60);
    endLaunch();
    advanceBy(600);
  }
  // The next query answered with the final attribution, but only 5 s after it was asked.
  void answerTheNextQuerySlowly() {
    transport_->enqueueAnswer("/track/zmquery", ZMFakeAnswer::json(200, attributionAnswer(-1)).after(5));
  }
  void changeLanguage() { adapters_->set([](ZumbrilFixedReadings& r) { r.preferredLanguages = {"fr-FR"}; }); }

 protected:
  // The launch that leaves requests of that action: the ids of those it tried and stored.
  std::set<std::string> launchLeavingRequests(std::string_view action) {
    launch();
    advanceBy(120);
    const auto ids = ntIdsOfAction(sent(), action);
    endLaunch();
    const std::set<std::string> kept = storedQueueNtIds();
    std::set<std::string> left;
    for (const std::string& id : ids) {
      if (kept.count(id) > 0) left.insert(id);
    }
    return left;
  }
};

class TrackerRestoredCaseTest : public TrackerRestoredFlowTest, public ::testing::WithParamInterface<RestoredCase> {};

TEST_P(TrackerRestoredCaseTest, TheNextLaunchSendsTheStoredRequestOnceWithItsIdAndNoTwin) {
  const RestoredCase& c = GetParam();
  c.before(*this);
  const std::set<std::string> tried = launchLeavingRequests(c.action);
  ASSERT_EQ(tried.size(), 1u) << "one request of the kind left in the store, tried again with its id";

  setServerReachableBool(true);
  c.beforeNextLaunch(*this);
  launch();
  advanceBy(120);
  EXPECT_THAT(ntIdsOfAction(sent(), c.action), ElementsAre(*tried.begin()));
  EXPECT_THAT(actions(), ElementsAreArray(c.nextLaunchActions));
  // The state a single request of each kind leaves, and the end of the sequence.
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_EQ(stored("Tracker.initialNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_EQ(stored("Tracker.attributionDictionaryValid"), finalAttribution());
  EXPECT_EQ(delegate_->calls().size(), c.nextLaunchAttributionCalls);
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
  for (const auto& task : internals(tracker_).taskArray()) {
    EXPECT_TRUE(task->lifecycleCompleteBool()) << task->nameString().description();
  }
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TrackerRestoredCaseTest,
    ::testing::Values(
        // Offline from the start: the init itself is stored.
        RestoredCase{"Init", "init", [](auto& test) { test.offline(); },
                     {"init", "initial", "get_attribution", "get_attribution"}},
        // The ordinary first start offline: the init is answered, then the connection goes. The
        // rest of the next launch is a first launch's flow: no update, the attribution after the
        // Initial.
        RestoredCase{"Initial", "initial", [](auto& test) { test.refuse("/track/json"); },
                     {"init", "initial", "get_attribution", "get_attribution"}},
        // The query asked to come again, and then the connection goes. The next launch's
        // attribution wait (2 s) ends while the stored query waits for its answer.
        RestoredCase{"GetAttribution", "get_attribution", [](auto& test) { test.refuse("/track/zmquery"); },
                     {"get_attribution", "batch"}, 1, [](auto& test) { test.answerTheNextQuerySlowly(); }},
        // A later launch with a changed reading, whose update meets the outage.
        RestoredCase{"Update", "update",
                     [](auto& test) {
                       test.firstLaunchAnswered();
                       test.changeLanguage();
                       test.refuse("/track/json");
                     },
                     // The sessions' batches, the stored one and this launch's.
                     {"update", "batch", "batch"},
                     0}),
    [](const ::testing::TestParamInfo<RestoredCase>& parameter) { return std::string(parameter.param.name); });

// A store that two offline launches left with two Initials (as before one launch went on with the
// other's): the first launch's goes out, the other is dropped.
TEST_F(TrackerRestoredFlowTest, OfTwoStoredInitialsTheFirstLaunchsGoesOutAndTheOtherIsDropped) {
  refuse("/track/json");
  const std::set<std::string> first = launchLeavingRequests("initial");
  ASSERT_EQ(first.size(), 1u);
  // The second Initial, as the second offline launch stored it: the first one's twin with an id of
  // its own.
  const std::string key = storedKey("SendNetTransactionQueue.netTransactionArrayValid");
  ZMDictionary record = store_->objectForKey(key).dictionaryValue();
  ZMArray list = record.objectForKey("rawValueObject").arrayValue();
  ASSERT_EQ(list.size(), 1u);
  ZMDictionary twin = list[0].dictionaryValue();
  twin.setObject(ZMObject("00000000-1111-4222-8333-444444444444"), "uuidString");
  list.push_back(ZMObject(std::move(twin)));
  record.setObject(ZMObject(std::move(list)), "rawValueObject");
  ASSERT_TRUE(store_->setObject(ZMObject(std::move(record)), key));

  setServerReachableBool(true);
  launch();
  advanceBy(120);
  EXPECT_THAT(ntIdsOfAction(sent(), "initial"), ElementsAre(*first.begin()));
  EXPECT_THAT(actions(), ElementsAre("init", "initial", "get_attribution", "get_attribution"));
  EXPECT_TRUE(internals(tracker_).initialNetTransactionTask()->doneBool());
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

// A successor configured while the invalidated tracker still lives takes its queues over, as they
// stand: the Initial they hold is the one the successor's task goes on with, not a twin.
TEST_F(TrackerRestoredFlowTest, ASuccessorThatTakesTheQueuesOverGoesOnWithTheInitialTheyHold) {
  refuse("/track/json");
  launch();
  advanceBy(120);
  const std::vector<std::string> tried = ntIdsOfAction(sent(), "initial");
  ASSERT_FALSE(tried.empty());
  const std::shared_ptr<ZumbrilTracker> earlier = tracker_;  // still alive: its queues are taken over
  tracker_->invalidate();
  tracker_.reset();

  setServerReachableBool(true);
  launch();
  advanceBy(120);
  const std::vector<std::string> initials = ntIdsOfAction(sent(), "initial");
  EXPECT_EQ(std::set<std::string>(initials.begin(), initials.end()), std::set<std::string>{tried.front()});
  EXPECT_TRUE(internals(tracker_).initialNetTransactionTask()->doneBool());
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

// The stored Initial is answered with a failure before its task has started (the task waits for
// the Search Ads lookup): the task, once started, sends an Initial of its own, and only then.
TEST_F(TrackerRestoredFlowTest, AStoredInitialThatFailsBeforeItsTaskStartsLeavesTheTaskToSendItsOwn) {
  refuse("/track/json");
  const std::set<std::string> first = launchLeavingRequests("initial");
  ASSERT_EQ(first.size(), 1u);

  setServerReachableBool(true);
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(500, R"({"success": false})"));
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  launch();
  advanceBy(15);
  EXPECT_THAT(ntIdsOfAction(sent(), "initial"), ElementsAre(*first.begin())) << "the task waits for Search Ads";
  ASSERT_EQ(searchAds->detailsRequests.size(), 1u);
  searchAds->answerDetails(0, ZMObject(ZMDictionary{{"campaign", "spring"}}), std::nullopt);
  advanceBy(120);
  const auto initials = bodiesOf("initial");
  ASSERT_EQ(initials.size(), 2u);
  EXPECT_NE(initials[1].objectForKey("nt_id"), initials[0].objectForKey("nt_id"));
  EXPECT_EQ(initials[1].objectForKey("data").objectForKey("iad_attribution_details"),
            ZMObject(ZMDictionary{{"campaign", "spring"}}));
  EXPECT_TRUE(internals(tracker_).initialNetTransactionTask()->doneBool());
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
}

// The stored Initial goes out with the send queue's own flush once the init is answered, and its
// success arrives while its task's attempt is starting (the start held back, as a busy machine may
// hold a thread): released after that success's handler, or between the answer and its handler.
// The task ends with that success, and no second Initial is made.
class TrackerRestoredInitialAnsweredDuringItsStartTest : public TrackerRestoredFlowTest,
                                                          public ::testing::WithParamInterface<bool> {};

TEST_P(TrackerRestoredInitialAnsweredDuringItsStartTest, TheStoredInitialIsTheOnlyInitial) {
  const bool betweenAnswerAndHandlerBool = GetParam();
  refuse("/track/json");
  const std::set<std::string> first = launchLeavingRequests("initial");
  ASSERT_EQ(first.size(), 1u);

  setServerReachableBool(true);
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})").after(2));
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  launch();
  const auto task = internals(tracker_).initialNetTransactionTask();
  auto heldStart = std::make_shared<ZMBlock>();
  task->setTaskStartAttemptBlock([start = task->taskStartAttemptBlock(), heldStart, betweenAnswerAndHandlerBool](
                                     const std::shared_ptr<ZumbrilTask>& started) {
    *heldStart = [start, started] { start(started); };
    if (!betweenAnswerAndHandlerBool) ZMQueue::main().after(5, [heldStart] { std::exchange(*heldStart, nullptr)(); });
  });
  if (betweenAnswerAndHandlerBool) {
    const auto spec =
        internals(tracker_).netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(ZMObject("InitialNetTransaction"));
    ASSERT_NE(spec, nullptr);
    spec->setRequestDidCompleteSuccessfullyBlock(
        [handler = spec->requestDidCompleteSuccessfullyBlock(), heldStart](const auto& answeredSpec, const auto& netTransaction,
                                                                         const ZMObject& responseDictionary) {
          if (*heldStart) std::exchange(*heldStart, nullptr)();
          handler(answeredSpec, netTransaction, responseDictionary);
        });
  }
  advanceBy(1);
  ASSERT_THAT(ntIdsOfAction(sent(), "initial"), ElementsAre(*first.begin())) << "sent by the queue, answered in 2 s";
  ASSERT_EQ(searchAds->detailsRequests.size(), 1u);
  searchAds->answerDetails(0, ZMObject(ZMDictionary{{"campaign", "spring"}}), std::nullopt);
  ASSERT_TRUE(*heldStart) << "the task's attempt has begun and waits to make its request";
  advanceBy(120);
  EXPECT_FALSE(*heldStart);
  EXPECT_THAT(ntIdsOfAction(sent(), "initial"), ElementsAre(*first.begin()));
  EXPECT_TRUE(task->doneBool());
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Released, TrackerRestoredInitialAnsweredDuringItsStartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& parameter) {
                           return std::string(parameter.param ? "BetweenTheAnswerAndItsHandler" : "AfterItsHandler");
                         });

// A launch that queued a thousand events while the server was away, and the next one: the init the
// first launch stored went out beside the next launch's own.
TEST_F(TrackerRestoredFlowTest, ARelaunchOnAStoreHoldingAThousandQueuedRequestsSendsOneInit) {
  offline();
  launch();
  for (int i = 0; i < 1000; ++i) tracker_->sendEventWithNameString(ZMObject("Event " + std::to_string(i)), ZMObject());
  advanceBy(120);
  endLaunch();
  ASSERT_GE(storedQueueNtIds().size(), 1001u);

  setServerReachableBool(true);
  launch();
  advanceBy(3700);
  EXPECT_EQ(countOf("init"), 1u);
  EXPECT_EQ(countOf("initial"), 1u);
  EXPECT_EQ(countOf("get_attribution"), 2u);
  EXPECT_EQ(bodiesOf("event").size(), 1000u);
  EXPECT_EQ(delegate_->calls().size(), 1u);
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

// The next launch restores the backlog; an event the host sends as soon as the configuration
// returns goes out behind every restored one, each of which goes out once.
TEST_F(TrackerRestoredFlowTest, AnEventSentRightAfterARelaunchGoesOutBehindTheRestoredBacklog) {
  offline();
  launch();
  for (int i = 0; i < 60; ++i) tracker_->sendEventWithNameString(ZMObject("Stored " + std::to_string(i)), ZMObject());
  advanceBy(120);
  endLaunch();
  ASSERT_GE(storedQueueNtIds().size(), 60u);

  setServerReachableBool(true);
  launch();
  tracker_->sendEventWithNameString(ZMObject("After the relaunch"), ZMObject());
  advanceBy(3700);
  std::vector<std::string> names;
  for (const ZMObject& body : bodiesOf("event")) {
    names.push_back(body.objectForKey("data").objectForKey("event_name").stringValue());
  }
  ASSERT_EQ(names.size(), 61u);
  EXPECT_EQ(names.back(), "After the relaunch");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 61u);
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

}  // namespace
