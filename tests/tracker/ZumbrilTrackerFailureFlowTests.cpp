// The flows when the server fails: an init answered with errors and retried on its schedule, an
// Initial that fails before it succeeds, and a server out of reach for an hour. Nothing the host
// sent is lost, and a request keeps its "nt_id" through every attempt.
#include <gmock/gmock.h>

#include <map>

#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const ZMFakeAnswer kServerError = ZMFakeAnswer::json(500, R"({"success": false})");

// When each request of that action started, relative to the first.
std::vector<double> startTimes(const std::vector<FlowRequest>& requests, std::string_view action) {
  std::vector<double> times;
  for (const FlowRequest& request : requests) {
    if (request.action() == action) times.push_back(request.at - requests.front().at);
  }
  return times;
}

std::set<std::string> ntIdsOf(const std::vector<FlowRequest>& requests, std::string_view action) {
  std::set<std::string> ids;
  for (const FlowRequest& request : requests) {
    if (request.action() != action) continue;
    for (const std::string& id : request.ntIds()) ids.insert(id);
  }
  return ids;
}

TEST_F(TrackerFlowTest, AFailingInitIsRetriedForEverUntilTheFirstInitAnswerArrives) {
  transport_->enqueueAnswer("/track/zminit", kServerError);
  transport_->enqueueAnswer("/track/zminit", kServerError);
  transport_->enqueueAnswer("/track/zminit", kServerError);
  launch();
  advanceBy(400);

  const auto requests = sent();
  // The transactions' schedule: 10, 60 and 300 s; each attempt is a request of its own.
  EXPECT_THAT(startTimes(requests, "init"), ElementsAre(0, 10, 70, 370));
  EXPECT_EQ(ntIdsOf(requests, "init").size(), 4u);
  EXPECT_THAT(startTimes(requests, "initial"), ElementsAre(370)) << "the Initial waits for the init's answer";
  EXPECT_EQ(stored("Tracker.trackerInitNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_TRUE(internals(tracker_).trackerInitNetTransactionTask()->doneBool());
}

TEST_F(TrackerFlowTest, OnceAnInitAnswerWasAppliedAFailingInitIsRetriedOnceAndTheLaunchGoesOnWithoutIt) {
  launch();
  advanceBy(60);
  endLaunch();
  advanceBy(7200);  // past the init wait
  transport_->setAnswer("/track/zminit", kServerError);
  launch();
  tracker_->sendEventWithNameString(ZMObject("After The Failure"), ZMObject());
  advanceBy(60);

  const auto requests = sent();
  EXPECT_THAT(startTimes(requests, "init"), ElementsAre(0, 1));
  EXPECT_THAT(actions(), ElementsAre("init", "init", "batch"));
  EXPECT_FALSE(internals(tracker_).trackerInitNetTransactionTask()->doneBool());
  EXPECT_TRUE(internals(tracker_).trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  // The stored settings of the earlier answer hold: the batch went after their 15 s.
  EXPECT_DOUBLE_EQ(requests.back().at - requests.front().at, 15);
  EXPECT_EQ(bodiesOf("event").size(), 1u);
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
}

TEST_F(TrackerFlowTest, AFailingInitialIsRetriedAndTheEventsWaitForItsSuccess) {
  transport_->enqueueAnswer("/track/json", kServerError);
  transport_->enqueueAnswer("/track/json", kServerError);
  launch();
  tracker_->sendEventWithNameString(ZMObject("Early"), ZMObject());
  advanceBy(69);
  EXPECT_TRUE(internals(tracker_).initialNetTransactionPendingBoolValid()->valueBool());
  EXPECT_EQ(countOf("batch"), 0u) << "the batch of 15 s waits for the Initial";
  advanceBy(60);

  const auto requests = sent();
  EXPECT_THAT(startTimes(requests, "initial"), ElementsAre(0, 10, 70));
  EXPECT_EQ(ntIdsOf(requests, "initial").size(), 3u);
  EXPECT_THAT(startTimes(requests, "batch"), ElementsAre(70)) << "right after the Initial's success";
  EXPECT_THAT(startTimes(requests, "get_attribution"), ElementsAre(72, 77));
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_EQ(stored("Tracker.attributionDictionaryValid"), finalAttribution());
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
}

// What the host sent while the server was out of reach: once it is back, every request goes out
// exactly once more and is answered, with the "nt_id" its failed attempts carried.
void expectEachDeliveredOnceWithItsIds(const std::vector<FlowRequest>& duringOutage,
                                       const std::vector<FlowRequest>& afterOutage) {
  std::map<std::string, int> delivered;
  for (const FlowRequest& request : afterOutage) {
    for (const std::string& id : request.ntIds()) ++delivered[id];
  }
  for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << id << " went out more than once";
  for (const FlowRequest& request : duringOutage) {
    for (const std::string& id : request.ntIds()) {
      EXPECT_EQ(delivered.count(id), 1u) << request.action() << " " << id << " tried during the outage never went out";
    }
  }
}

// The bodies of that action among the requests, members of batches included.
std::vector<ZMObject> bodiesIn(const std::vector<FlowRequest>& requests, std::string_view action) {
  std::vector<ZMObject> found;
  for (const FlowRequest& request : requests) {
    for (const ZMObject& body : request.bodies()) {
      if (body.objectForKey("action").stringValue() == action) found.push_back(body);
    }
  }
  return found;
}

std::vector<std::string> eventNames(const std::vector<FlowRequest>& requests) {
  std::vector<std::string> names;
  for (const ZMObject& body : bodiesIn(requests, "event")) {
    names.push_back(body.objectForKey("data").objectForKey("event_name").stringValue());
  }
  return names;
}

TEST_F(TrackerFlowTest, AFirstLaunchDuringAnHourLongOutageDeliversEverythingOnceTheServerIsBack) {
  setServerReachableBool(false);
  launch();
  tracker_->sendEventWithNameString(ZMObject("Early"), ZMObject());
  tracker_->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"email", "ada@example.com"}}));
  advanceBy(1800);
  tracker_->sendEventWithNameString(ZMObject("Half An Hour In"), ZMObject());
  advanceBy(1800);
  const auto duringOutage = sent();
  ASSERT_GE(countOf("init"), 3u) << "the init is tried again while the server is away";
  EXPECT_THAT(actions(), Each("init")) << "nothing but the init may go before its answer";
  EXPECT_EQ(ntIdsOf(duringOutage, "init").size(), 1u) << "one init transaction, tried again and again";
  // Kept in the store meanwhile: the init waiting for its next attempt, the event and the
  // identity link waiting for the init (the second event gathered in a batch).
  EXPECT_EQ(storedQueueNtIds().size(), 4u);

  setServerReachableBool(true);
  const std::size_t outageRequestCount = duringOutage.size();
  advanceBy(3700);
  const auto all = sent();
  const std::vector<FlowRequest> afterOutage(all.begin() + static_cast<std::ptrdiff_t>(outageRequestCount), all.end());
  expectEachDeliveredOnceWithItsIds(duringOutage, afterOutage);
  std::vector<std::string> afterActions;
  for (const FlowRequest& request : afterOutage) afterActions.push_back(request.action());
  // The two events were gathered half an hour apart: two batches.
  EXPECT_THAT(afterActions, ElementsAre("init", "initial", "identityLink", "batch", "batch", "get_attribution",
                                        "get_attribution"));
  EXPECT_THAT(eventNames(afterOutage), ElementsAre("Early", "Half An Hour In"));
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
  EXPECT_EQ(delegate_->calls().size(), 1u);
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

TEST_F(TrackerFlowTest, RequestsTriedDuringAnHourLongOutageGoOutOnceWithTheirIdsWhenTheServerIsBack) {
  launch();
  advanceBy(60);
  setServerReachableBool(false);
  const std::size_t before = sent().size();
  tracker_->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"email", "ada@example.com"}}));
  for (int i = 0; i < 3; ++i) tracker_->sendEventWithNameString(ZMObject("Event " + std::to_string(i)), ZMObject());
  tracker_->sendDeepLinkWithOpenURL(ZMObject("https://example.com/promo?id=42"), ZMObject("com.example.browser"));
  advanceBy(3600);
  auto all = sent();
  const std::vector<FlowRequest> duringOutage(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_THAT(duringOutage, ::testing::Not(IsEmpty()));
  const std::set<std::string> kept = storedQueueNtIds();
  for (const FlowRequest& request : duringOutage) {
    for (const std::string& id : request.ntIds()) EXPECT_EQ(kept.count(id), 1u) << request.action() << " not kept";
  }

  setServerReachableBool(true);
  advanceBy(3700);
  all = sent();
  const std::vector<FlowRequest> afterOutage(all.begin() + static_cast<std::ptrdiff_t>(before + duringOutage.size()),
                                             all.end());
  expectEachDeliveredOnceWithItsIds(duringOutage, afterOutage);
  EXPECT_THAT(eventNames(afterOutage), ElementsAreArray({"Event 0", "Event 1", "Event 2"}));
  EXPECT_EQ(bodiesIn(afterOutage, "deeplink").size(), 1u);
  EXPECT_EQ(bodiesIn(afterOutage, "identityLink").size(), 1u);
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

}  // namespace
