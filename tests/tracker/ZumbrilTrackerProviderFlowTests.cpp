// The first launch when a provider does not answer: a Search Ads client that stays silent (the
// init answer says how often to ask and how long to wait), Search Ads on the server's blacklist,
// and a user agent that never comes or comes late.
#include <gmock/gmock.h>

#include <ostream>

#include <stdexcept>

#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The Initial's data keys that come from Search Ads.
std::vector<std::string> searchAdsKeys(const ZMObject& initialBody) {
  std::vector<std::string> keys;
  for (const char* key : {"iad_attribution", "iad_attribution_details", "app_purchase_date", "iad_impression_date"}) {
    if (!initialBody.objectForKey("data").objectForKey(key).isNil()) keys.push_back(key);
  }
  return keys;
}

struct SilentSearchAdsCase {
  const char* name;
  int attempts;
  double timeout;  // "iad_attribution_wait"
  double retryWait;
  std::vector<double> askedAt;  // seconds after the init's answer
  double initialAt;
};

void PrintTo(const SilentSearchAdsCase& c, std::ostream* out) { *out << c.name; }

class TrackerSilentSearchAdsTest : public TrackerFlowTest, public ::testing::WithParamInterface<SilentSearchAdsCase> {};

TEST_P(TrackerSilentSearchAdsTest, IsAskedAsOftenAndAsLongAsTheInitAnswerSaysAndThenTheInitialGoes) {
  const SilentSearchAdsCase& c = GetParam();
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  std::vector<double> askedAt;  // written inside the client's requests, on this thread
  searchAds->onRequest = [&askedAt] { askedAt.push_back(ZMClock::monotonicNow()); };
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  setInitAnswer(initAnswer({{"iad_attribution_attempts", c.attempts},
                            {"iad_attribution_wait", c.timeout},
                            {"iad_retry_wait", c.retryWait}}));
  launch();
  advanceBy(120);

  const auto requests = sent();
  ASSERT_THAT(actions(), ElementsAre("init", "initial", "get_attribution", "get_attribution"));
  const double initAnswered = requests[0].at;
  std::vector<double> asked;
  for (double at : askedAt) asked.push_back(at - initAnswered);
  EXPECT_THAT(asked, ElementsAreArray(c.askedAt));
  EXPECT_DOUBLE_EQ(requests[1].at - initAnswered, c.initialAt);
  EXPECT_THAT(searchAdsKeys(requests[1].body), IsEmpty());
  EXPECT_FALSE(internals(tracker_).searchAdsAttributionTask()->doneBool());
}

INSTANTIATE_TEST_SUITE_P(Settings, TrackerSilentSearchAdsTest,
                         ::testing::Values(SilentSearchAdsCase{"TwoAttempts", 2, 5, 1, {0, 6}, 11},
                                           SilentSearchAdsCase{"OneAttempt", 1, 5, 1, {0}, 5},
                                           SilentSearchAdsCase{"ThreeAttempts", 3, 4, 2, {0, 6, 12}, 16}),
                         [](const ::testing::TestParamInfo<SilentSearchAdsCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

TEST_F(TrackerFlowTest, SearchAdsOnTheServersBlacklistIsNeverAskedAndTheInitialGoesAtOnce) {
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  setInitAnswer(initAnswer({}, {{"blacklist", ZMArray{"search_ads"}}}));
  launch();
  runUntilIdle();

  EXPECT_TRUE(searchAds->detailsRequests.empty());
  EXPECT_EQ(count("searchAdsAttributionTask blacklisted and skipped"), 1u);
  ASSERT_THAT(actions(), ElementsAre("init", "initial"));
  EXPECT_DOUBLE_EQ(sent()[1].at, sent()[0].at);
  EXPECT_THAT(searchAdsKeys(sent()[1].body), IsEmpty());
  EXPECT_FALSE(internals(tracker_).searchAdsAttributionTask()->doneBool());
}

struct SlowUserAgentCase {
  const char* name;
  std::optional<double> answeredAt;  // nothing: never
  double initAt;
  int retrievals;
};

void PrintTo(const SlowUserAgentCase& c, std::ostream* out) { *out << c.name; }

class TrackerSlowUserAgentTest : public TrackerFlowTest, public ::testing::WithParamInterface<SlowUserAgentCase> {};

TEST_P(TrackerSlowUserAgentTest, TheInitWaitsForItAtMostTwoAttemptsWithTheirTimeOuts) {
  const SlowUserAgentCase& c = GetParam();
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
  launch();
  if (c.answeredAt) {
    advanceBy(*c.answeredAt);
    adapters_->answerUserAgent(ZMObject("LateAgent/2.0"));
  }
  advanceBy(100);

  const auto requests = sent();
  ASSERT_THAT(actions(), ElementsAre("init", "initial", "get_attribution", "get_attribution"));
  EXPECT_DOUBLE_EQ(requests[0].at, c.initAt);
  EXPECT_EQ(adapters_->userAgentRetrievalCount(), c.retrievals);
  const std::string userAgent = c.answeredAt ? "LateAgent/2.0" : "";
  for (const FlowRequest& request : requests) EXPECT_EQ(request.userAgent, userAgent) << request.action();
  EXPECT_EQ(internals(tracker_).userAgentStringValid()->valueString(), c.answeredAt ? ZMObject(userAgent) : ZMObject());
  EXPECT_EQ(internals(tracker_).userAgentRetrievalTask()->doneBool(), c.answeredAt.has_value());
}

// An attempt times out after 30 s and is tried once more after 3 s; an answer during that wait
// still counts.
INSTANTIATE_TEST_SUITE_P(Answers, TrackerSlowUserAgentTest,
                         ::testing::Values(SlowUserAgentCase{"Never", std::nullopt, 63, 2},
                                           SlowUserAgentCase{"DuringTheRetryWait", 31, 31, 1},
                                           SlowUserAgentCase{"DuringTheSecondAttempt", 40, 40, 2}),
                         [](const ::testing::TestParamInfo<SlowUserAgentCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// A provider's answer or the attribution wait's end evaluates the task list on a thread where
// nothing else would catch: what that evaluation throws is caught and logged by the tracker, and
// never reaches the host (here: the test's run of the queues).
struct ThrowingEvaluationCase {
  const char* name;
  const char* message;  // the log entry during which the evaluation throws
  const char* taskName;  // with the task entry's name; nullptr for a tracker line
};

void PrintTo(const ThrowingEvaluationCase& c, std::ostream* out) { *out << c.name; }

class TrackerThrowingEvaluationTest : public TrackerFlowTest,
                                      public ::testing::WithParamInterface<ThrowingEvaluationCase> {};

TEST_P(TrackerThrowingEvaluationTest, IsCaughtAndLoggedByTheTracker) {
  const ThrowingEvaluationCase& c = GetParam();
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  bool thrown = false;
  const ZMObserverToken thrower = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
        const ZMObject& info = notification.userInfo;
        if (thrown || info.objectForKey("formattedString").stringValue() != c.message) return;
        if (c.taskName && info.objectForKey("dictionary").objectForKey("nameString").stringValue() != c.taskName) return;
        thrown = true;
        throw std::runtime_error("thrown by the evaluation");
      });
  launch();
  runUntilIdle();
  if (!searchAds->detailsRequests.empty()) searchAds->answerDetails(0, ZMObject(), std::nullopt);
  advanceBy(60);
  ZMNotificationCenter::defaultCenter().removeObserver(thrower);

  ASSERT_TRUE(thrown);
  const auto caught = entries("EXCEPTION (CAUGHT)");
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].objectForKey("classNameString"), ZMObject("Tracker"));
  EXPECT_EQ(caught[0].objectForKey("dictionary").objectForKey("exception.reasonString"),
            ZMObject("thrown by the evaluation"));
}

INSTANTIATE_TEST_SUITE_P(
    Sites, TrackerThrowingEvaluationTest,
    ::testing::Values(ThrowingEvaluationCase{"UserAgentAnswer", "User Agent Persisted", nullptr},
                      ThrowingEvaluationCase{"SearchAdsOutcome", "START", "InitialNetTransactionTask"},
                      ThrowingEvaluationCase{"EndOfTheAttributionWait", "START", "GetAttributionTask"}),
    [](const ::testing::TestParamInfo<ThrowingEvaluationCase>& parameter) { return std::string(parameter.param.name); });

}  // namespace
