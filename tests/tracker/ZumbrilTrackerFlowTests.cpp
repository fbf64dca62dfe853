// The library's launches end to end, in virtual time, against a fake server that answers as a
// measurement server would: the first launch, a second one within the init wait, and the later
// launches that send the init again (past the wait, after an app update, with the clock set back)
// or the Initial again (at the server's request).
#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The keys of a body's "data" that are not the time fields every request carries.
std::vector<std::string> dataKeysBeyondTheTimes(const ZMObject& body) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.objectForKey("data").dictionaryValue()) {
    if (key != "usertime" && key != "uptime" && key != "updelta" && key != "last_post_time") keys.push_back(key);
  }
  return keys;
}

TEST_F(TrackerFlowTest, AFirstLaunchRunsTheWholeSequenceAndAnEarlyEventWaitsForTheInitial) {
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  // The Initial is answered 18 s after it was sent, so the early event's batch (15 s) comes first.
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})").after(18));
  launch();
  tracker_->sendEventWithNameString(ZMObject("Level Up"), ZMObject("7"));
  runUntilIdle();

  // The user agent came first, then the init; the Search Ads lookup waits for the init's answer.
  ASSERT_THAT(actions(), ElementsAre("init"));
  EXPECT_EQ(stored("Tracker.userAgentStringValid"), ZMObject("TestAgent/1.0"));
  ASSERT_EQ(searchAds->detailsRequests.size(), 1u);
  EXPECT_THAT(actions(), ElementsAre("init")) << "the Initial waits for Search Ads";
  searchAds->answerDetails(0, ZMObject(ZMDictionary{{"campaign", "spring"}}), std::nullopt);
  runUntilIdle();
  ASSERT_THAT(actions(), ElementsAre("init", "initial"));

  advanceBy(17);
  EXPECT_THAT(actions(), ElementsAre("init", "initial")) << "the event's batch waits for the Initial's success";
  advanceBy(1);
  ASSERT_THAT(actions(), ElementsAre("init", "initial", "batch"));
  advanceBy(2);  // the answer's attribution wait
  ASSERT_THAT(actions(), ElementsAre("init", "initial", "batch", "get_attribution"));
  EXPECT_THAT(delegate_->calls(), IsEmpty()) << "the first query was asked to come again";
  EXPECT_THAT(sequenceFinishedAt_, IsEmpty());
  advanceBy(5);  // the wait the server asked for
  EXPECT_THAT(actions(), ElementsAre("init", "initial", "batch", "get_attribution", "get_attribution"));
  advanceBy(60);
  EXPECT_EQ(sent().size(), 5u) << "nothing more goes out";

  const auto requests = sent();
  const ZMObject deviceId = tracker_->deviceIdString();
  for (const FlowRequest& request : requests) {
    EXPECT_EQ(request.userAgent, "TestAgent/1.0") << request.action();
    for (const ZMObject& body : request.bodies()) {
      EXPECT_EQ(body.objectForKey("zumbril_app_id"), ZMObject("app-guid")) << request.action();
      EXPECT_EQ(body.objectForKey("zumbril_device_id"), deviceId) << request.action();
      EXPECT_EQ(body.objectForKey("sdk_protocol"), ZMObject("6")) << request.action();
    }
  }
  EXPECT_EQ(requests[0].path, "/track/zminit");
  EXPECT_TRUE(requests[0].body.objectForKey("sdk_build_options").isArray());
  EXPECT_EQ(requests[1].data().objectForKey("iad_attribution_details"), ZMObject(ZMDictionary{{"campaign", "spring"}}));
  EXPECT_EQ(requests[1].data().objectForKey("app_version"), ZMObject("42"));
  ASSERT_EQ(requests[2].bodies().size(), 1u);
  EXPECT_EQ(requests[2].bodies()[0].objectForKey("data").objectForKey("event_name"), ZMObject("Level Up"));
  EXPECT_EQ(requests[2].bodies()[0].objectForKey("data").objectForKey("event_data"), ZMObject("7"));
  EXPECT_EQ(requests[3].path, "/track/zmquery");
  // Times: the init and the Initial at once, the batch once the Initial has succeeded, the queries
  // at the answer's attribution wait and at the server's retry.
  EXPECT_DOUBLE_EQ(requests[2].at - requests[1].at, 18);
  EXPECT_DOUBLE_EQ(requests[3].at - requests[1].at, 20);
  EXPECT_DOUBLE_EQ(requests[4].at - requests[3].at, 5);

  // The final attribution reached the delegate once, on the main queue, and then the sequence ended.
  const auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attributionDictionary, finalAttribution());
  EXPECT_TRUE(calls[0].onMainQueueBool);
  ASSERT_EQ(sequenceFinishedAt_.size(), 1u);
  EXPECT_GE(sequenceFinishedAt_[0], calls[0].at);

  // What the launch leaves stored: the settings of the init answer, the Initial sent, the
  // attribution, the ids.
  EXPECT_EQ(stored("Tracker.batchFlushTimeIntervalValid"), ZMObject(15.0));
  EXPECT_EQ(stored("Tracker.attributionWaitTimeIntervalValid"), ZMObject(2.0));
  EXPECT_EQ(stored("Tracker.trackerInitWaitTimeIntervalValid"), ZMObject(3600.0));
  EXPECT_EQ(stored("Tracker.trackerInitNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_EQ(stored("Tracker.trackerInitNetTransactionLastCompletedDateValid"), ZMObject::date(ZMVirtualScheduler::kDefaultWallClockStart));
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_EQ(stored("Tracker.initialNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_EQ(stored("Tracker.attributionDictionaryValid"), finalAttribution());
  EXPECT_EQ(stored("Tracker.attributionRequestedBoolValid"), ZMObject(false));
  EXPECT_EQ(stored("Tracker.deviceIdStringValid"), deviceId);
  EXPECT_EQ(tracker_->attributionDictionary(), finalAttribution());
  for (const auto& task : internals(tracker_).taskArray()) {
    EXPECT_TRUE(task->lifecycleCompleteBool()) << task->nameString().description();
  }
  EXPECT_TRUE(internals(tracker_).initialNetTransactionTask()->doneBool());
  EXPECT_FALSE(internals(tracker_).updateNetTransactionTask()->doneBool()) << "no update on the launch of the Initial";
}

// The host invalidates the tracker (from another thread, say) just as the attribution wait starts:
// the wait's delayed step, armed after the invalidate, must not hold the tracker for the wait.
TEST_F(TrackerFlowTest, AnInvalidateAsTheAttributionWaitStartsLetsTheTrackerGoAtOnce) {
  bool invalidatedBool = false;
  const auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
        const std::string& message = notification.userInfo.objectForKey("formattedString").stringValue();
        if (!invalidatedBool && tracker_ && message.starts_with("getAttributionWaitTask starting to wait")) {
          invalidatedBool = true;
          tracker_->invalidate();
        }
      });
  launch();
  for (int second = 0; second < 60 && !invalidatedBool; ++second) advanceBy(1);
  ZMNotificationCenter::defaultCenter().removeObserver(observer);
  ASSERT_TRUE(invalidatedBool) << "the attribution wait never started";
  const std::weak_ptr<ZumbrilTracker> gone = tracker_;
  tracker_.reset();
  runUntilIdle();
  EXPECT_TRUE(gone.expired()) << "the attribution wait holds the invalidated tracker";
}

// A second launch within the init wait, with one reading changed or none.
struct SecondLaunchCase {
  const char* name;
  std::function<void(ZumbrilFixedReadings&)> change;
  std::vector<std::string> updatedDataKeys;  // empty: no update
  int userAgentRetrievals = 0;  // the stored user agent is asked for again after an OS update
};

void PrintTo(const SecondLaunchCase& c, std::ostream* out) { *out << c.name; }

class TrackerSecondLaunchTest : public TrackerLaterLaunchTest,
                                public ::testing::WithParamInterface<SecondLaunchCase> {};

TEST_P(TrackerSecondLaunchTest, SendsNoInitNoInitialNoQueryAndAnUpdateOnlyOfAChangedWatchedValue) {
  adapters_->set(GetParam().change);
  advanceBy(600);
  const int retrievalsBefore = adapters_->userAgentRetrievalCount();
  launch();
  tracker_->sendEventWithNameString(ZMObject("Second Launch"), ZMObject());
  advanceBy(60);

  const auto updates = bodiesOf("update");
  if (GetParam().updatedDataKeys.empty()) {
    EXPECT_THAT(actions(), ElementsAre("batch"));
    EXPECT_THAT(updates, IsEmpty());
  } else {
    EXPECT_THAT(actions(), ElementsAre("update", "batch"));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_THAT(dataKeysBeyondTheTimes(updates[0]), UnorderedElementsAreArray(GetParam().updatedDataKeys));
  }
  EXPECT_EQ(adapters_->userAgentRetrievalCount() - retrievalsBefore, GetParam().userAgentRetrievals);
  EXPECT_EQ(tracker_->deviceIdString(), deviceId_);
  EXPECT_EQ(bodiesOf("event").at(0).objectForKey("zumbril_device_id"), deviceId_);
  EXPECT_TRUE(internals(tracker_).trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  EXPECT_FALSE(internals(tracker_).trackerInitNetTransactionTask()->doneBool());
  EXPECT_FALSE(internals(tracker_).initialNetTransactionTask()->doneBool());
  EXPECT_EQ(stored("Tracker.attributionDictionaryValid"), finalAttribution());
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Readings, TrackerSecondLaunchTest,
    ::testing::Values(
        SecondLaunchCase{"Unchanged", [](ZumbrilFixedReadings&) {}, {}},
        SecondLaunchCase{"LanguageChanged", [](ZumbrilFixedReadings& r) { r.preferredLanguages = {"fr-FR"}; },
                         {"language"}},
        SecondLaunchCase{"OperatingSystemUpdated", [](ZumbrilFixedReadings& r) { r.systemVersion = "2.0"; },
                         {"os_version"}, 1},
        SecondLaunchCase{"AdTrackingLimited", [](ZumbrilFixedReadings& r) { r.advertisingTrackingEnabled = false; },
                         {"device_limit_tracking"}},
        // The advertising id goes into an update only when the server asks for id updates.
        SecondLaunchCase{"AdvertisingIdChanged",
                         [](ZumbrilFixedReadings& r) {
                           r.advertisingIdentifier = ZMUUID::fromString("99999999-2222-4333-8444-555555555555");
                         },
                         {}}),
    [](const ::testing::TestParamInfo<SecondLaunchCase>& parameter) { return std::string(parameter.param.name); });

// Later launches that send the init again, or the Initial again.
class TrackerLaterLaunchCaseTest;
struct LaterLaunchCase {
  const char* name;
  // Run between the launches, with the test (to move time, change readings or the server's answer).
  std::function<void(TrackerLaterLaunchCaseTest&)> between;
  std::vector<std::string> actions;
};

void PrintTo(const LaterLaunchCase& c, std::ostream* out) { *out << c.name; }

class TrackerLaterLaunchCaseTest : public TrackerLaterLaunchTest,
                                   public ::testing::WithParamInterface<LaterLaunchCase> {
 public:
  void advance(double seconds) { advanceBy(seconds); }
  // Moves on until the last init answer is that many seconds old.
  void advanceUntilTheLastInitIsSecondsOld(double seconds) {
    const ZMObject lastInit = stored("Tracker.trackerInitNetTransactionLastCompletedDateValid");
    ASSERT_TRUE(lastInit.isDate());
    advanceBy(lastInit.dateValue() + seconds - ZMClock::now());
  }
  void moveWallClock(double seconds) { scheduler().adjustWallClockBy(seconds); }
  void installBundle(const char* version, const char* shortVersion) {
    adapters_->set([&](ZumbrilFixedReadings& readings) {
      readings.infoDictionary = ZMDictionary{{"CFBundleIdentifier", "com.example.app"},
                                             {"CFBundleVersion", ZMObject(version)},
                                             {"CFBundleShortVersionString", ZMObject(shortVersion)}};
    });
  }
  void askForTheInitialAgain() {
    setInitAnswer(initAnswer({{"resend_initial", true}}));
  }
};

TEST_P(TrackerLaterLaunchCaseTest, SendsWhatTheCaseCallsFor) {
  GetParam().between(*this);
  const ZMObject lastInitBefore = stored("Tracker.trackerInitNetTransactionLastCompletedDateValid");
  launch();
  advanceBy(60);
  EXPECT_EQ(actions(), GetParam().actions);
  // An applied init answer moves the stored date the init wait counts from.
  const ZMObject lastInit = stored("Tracker.trackerInitNetTransactionLastCompletedDateValid");
  EXPECT_EQ(lastInit == lastInitBefore, countOf("init") == 0) << lastInit.description();
  EXPECT_EQ(tracker_->deviceIdString(), deviceId_);
  EXPECT_EQ(sequenceFinishedAt_.size(), 1u);
  EXPECT_EQ(internals(tracker_).trackerInitNetTransactionTask()->doneBool(), countOf("init") == 1);
  EXPECT_EQ(stored("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  if (countOf("initial") == 1) {
    EXPECT_EQ(bodiesOf("initial")[0].objectForKey("data").objectForKey("iad_attribution"), ZMObject())
        << "the Search Ads task ended before the init asked for the Initial again";
  }
}

// The init wait of the first launch's answer is 3600 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerLaterLaunchCaseTest,
    ::testing::Values(
        LaterLaunchCase{"WithinTheInitWait", [](auto& test) { test.advanceUntilTheLastInitIsSecondsOld(3599); }, {"batch"}},
        LaterLaunchCase{"ExactlyTheInitWaitLater", [](auto& test) { test.advanceUntilTheLastInitIsSecondsOld(3600); },
                        {"init", "batch"}},
        LaterLaunchCase{"PastTheInitWait", [](auto& test) { test.advance(7200); }, {"init", "batch"}},
        // An app update sends the init although it is too soon: a new build or a new version.
        LaterLaunchCase{"AfterANewBuild",
                        [](auto& test) {
                          test.advance(600);
                          test.installBundle("43", "4.2");
                        },
                        {"init", "update", "batch"}},
        LaterLaunchCase{"AfterANewVersion",
                        [](auto& test) {
                          test.advance(600);
                          test.installBundle("42", "4.3");
                        },
                        {"init", "update", "batch"}},
        // A last init later than the configuration: the clock was set back, which is never too soon.
        LaterLaunchCase{"WithTheClockSetBack", [](auto& test) { test.moveWallClock(-86400); }, {"init", "batch"}},
        LaterLaunchCase{"WhenTheServerAsksForTheInitialAgain",
                        [](auto& test) {
                          test.advance(7200);
                          test.askForTheInitialAgain();
                        },
                        {"init", "initial", "batch"}}),
    [](const ::testing::TestParamInfo<LaterLaunchCase>& parameter) { return std::string(parameter.param.name); });

}  // namespace
