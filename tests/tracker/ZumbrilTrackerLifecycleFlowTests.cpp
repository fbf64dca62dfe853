// The tracker's reactions to the app's lifecycle, in whole launches: the first activation of a
// launch the tracker saw from its start sends no update, later ones do; sessions follow the
// server's session tracking; a pause needs no Initial, a resume does; an invalidated tracker
// reacts to nothing.
#include <gmock/gmock.h>

#include "core/ZumbrilDateValid.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> sessionStates(const std::vector<ZMObject>& sessions) {
  std::vector<std::string> states;
  for (const ZMObject& session : sessions) states.push_back(session.objectForKey("data").objectForKey("state").stringValue());
  return states;
}

void resignAndBecomeActive() {
  ZMApplication::sharedApplication().willResignActive();
  ZMApplication::sharedApplication().didBecomeActive();
}

TEST_F(TrackerFlowTest, AfterTheFirstActivationOfALaunchEveryActivationSendsAnUpdateOfWhatChanged) {
  launch();
  advanceBy(60);
  EXPECT_THAT(bodiesOf("update"), IsEmpty());
  EXPECT_FALSE(tracker_->didFinishLaunchingButDidNotBecomeActiveBool());

  adapters_->set([](ZumbrilFixedReadings& readings) { readings.preferredLanguages = {"de-DE"}; });
  resignAndBecomeActive();
  advanceBy(60);
  const auto updates = bodiesOf("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].objectForKey("data").objectForKey("language"), ZMObject("de-DE"));
  EXPECT_THAT(sessionStates(bodiesOf("session")), ElementsAre("pause", "resume"));

  // Acknowledged: the next activation has nothing to report.
  resignAndBecomeActive();
  advanceBy(60);
  EXPECT_EQ(bodiesOf("update").size(), 1u);
}

// A launch with a changed watched value, the tracker configured while the app launches (the
// start-up sequence's update only) or after (the first activation's update too).
class TrackerFirstActivationTest : public TrackerLaterLaunchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrackerFirstActivationTest, SendsAnUpdateOnlyWhenTheTrackerDidNotSeeTheLaunch) {
  const bool configuredDuringLaunchBool = GetParam();
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.preferredLanguages = {"de-DE"}; });
  launch(flowParameters(), configuredDuringLaunchBool);
  advanceBy(60);

  const auto updates = bodiesOf("update");
  EXPECT_EQ(updates.size(), configuredDuringLaunchBool ? 1u : 2u);
  for (const ZMObject& update : updates) {
    EXPECT_EQ(update.objectForKey("data").objectForKey("language"), ZMObject("de-DE"));
  }
  EXPECT_THAT(sessionStates(bodiesOf("session")), ElementsAre("resume"));
}

INSTANTIATE_TEST_SUITE_P(Configured, TrackerFirstActivationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& parameter) {
                           return std::string(parameter.param ? "DuringTheLaunch" : "AfterTheLaunch");
                         });

class TrackerSessionTrackingTest : public TrackerFlowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrackerSessionTrackingTest, SessionsFollowTheServersSessionTrackingAndUpdatesGoEitherWay) {
  const std::string tracking = GetParam();
  setInitAnswer(initAnswer({{"session_tracking", ZMObject(tracking)}}));
  launch();
  advanceBy(60);
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.preferredLanguages = {"de-DE"}; });
  resignAndBecomeActive();
  advanceBy(60);

  const auto states = sessionStates(bodiesOf("session"));
  if (tracking == "full") {
    EXPECT_THAT(states, ElementsAre("pause", "resume"));
  } else {
    EXPECT_THAT(states, IsEmpty());
  }
  EXPECT_EQ(bodiesOf("update").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tracking, TrackerSessionTrackingTest, ::testing::Values("full", "none"));

TEST_F(TrackerFlowTest, APauseBeforeAnyInitialWaitsForItAndNoResumeIsSent) {
  // The init is answered 10 s after it went, while the app resigns and comes back.
  transport_->enqueueAnswer("/track/zminit", ZMFakeAnswer::json(200, initAnswer()).after(10));
  launch();
  runUntilIdle();
  resignAndBecomeActive();
  advanceBy(5);
  EXPECT_THAT(actions(), ElementsAre("init"));
  advanceBy(60);

  EXPECT_THAT(sessionStates(bodiesOf("session")), ElementsAre("pause"));
  // Gathered before the init's answer, under the default quiet time of 60 s.
  EXPECT_THAT(actions(), ElementsAre("init", "initial", "get_attribution", "get_attribution", "batch"));
}

TEST_F(TrackerFlowTest, AnInvalidatedTrackerStartsNoFurtherTaskOfItsSequence) {
  transport_->enqueueAnswer("/track/zminit", ZMFakeAnswer::json(200, initAnswer()).after(10));
  launch();
  runUntilIdle();
  tracker_->invalidate();
  advanceBy(60);

  // The init's answer is still taken in, but nothing follows it.
  EXPECT_THAT(actions(), ElementsAre("init"));
  EXPECT_EQ(stored("Tracker.trackerInitNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_TRUE(tracker_->trackerInitNetTransactionTask()->lifecycleCompleteBool());
  EXPECT_FALSE(tracker_->searchAdsAttributionTask()->inProgressBool());
  EXPECT_FALSE(tracker_->initialNetTransactionTask()->inProgressBool());
  EXPECT_FALSE(tracker_->basicInitializationSequenceFinishTask()->lifecycleCompleteBool());
  EXPECT_THAT(sequenceFinishedAt_, IsEmpty());
}

// A task waiting for its retry when the tracker is invalidated makes no new attempt.
TEST_F(TrackerFlowTest, AnInvalidatedTrackersStartUpRetriesStartNoNewAttempt) {
  setInitAnswer(R"({"success": false})");
  launch();
  advanceBy(15);
  const std::size_t initsBefore = countOf("init");
  ASSERT_GE(initsBefore, 2u);
  tracker_->invalidate();
  advanceBy(3 * 3600);
  EXPECT_EQ(countOf("init"), initsBefore);
}

TEST_F(TrackerFlowTest, AnInvalidatedTrackerReactsToNoActivationAndNoResign) {
  launch();
  advanceBy(60);
  const std::size_t before = sent().size();
  tracker_->invalidate();
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.preferredLanguages = {"de-DE"}; });
  const ZMObject becameActive = tracker_->appDidBecomeActiveDateValid()->valueDate();
  advanceBy(100);
  resignAndBecomeActive();
  advanceBy(60);

  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(tracker_->appDidBecomeActiveDateValid()->valueDate(), becameActive);
}

}  // namespace
