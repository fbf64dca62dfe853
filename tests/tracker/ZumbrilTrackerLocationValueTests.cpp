// The device location value in virtual time, over a scripted location service: when the held fix
// answers at once, when a request is started and what its result does, and when the value is not
// permitted at all.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilObjectExpectations.hpp"
#include "tests/tracker/ZumbrilScriptedLocationService.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

constexpr double kStaleness = 900;  // the staleness setting's default, in seconds
constexpr double kTimeout = 15;     // the location time-out setting's default

struct Answer {
  ZMObject dictionary;
  bool synchronousBool;
};

ZMObject wireDictionary(const ZumbrilLocation& fix) {
  return ZMDictionary{{"latitude", fix.latitude},
                      {"longitude", fix.longitude},
                      {"accuracy", fix.horizontalAccuracy},
                      {"time", static_cast<std::uint64_t>(fix.timestamp.dateValue())}};
}

class TrackerLocationValueTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    adapters_ = ZumbrilFixedPlatformAdapters::install(service_);
    // The start-up waits for a user agent that never comes: only the tests look the location up.
    adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
    tracker_ = configuredTracker();
    ASSERT_TRUE(tracker_);
    serverConfigure(R"({"whitelist": ["location"]})");
  }

  void serverConfigure(const char* answerJSON) {
    internals(tracker_).configureWithParametersDictionary(ZMJSON::read(answerJSON), nullptr,
                                                kZumbrilTrackerConfigurationSourceServer);
  }
  std::shared_ptr<ZumbrilValid> locationValue() const {
    return internals(tracker_).validArrayDictionary()->at("Tracker.deviceLocationDictionaryValid");
  }
  // Runs the value's calculation once, as the value's lookup does, and records its answers.
  std::shared_ptr<std::vector<Answer>> calculate() {
    auto answers = std::make_shared<std::vector<Answer>>();
    const auto valid = locationValue();
    valid->asynchronousCalculatedRawValueObjectBlock()(
        valid, [answers](const std::shared_ptr<ZumbrilValid>&, ZMObject dictionary, bool synchronousBool) {
          answers->push_back({std::move(dictionary), synchronousBool});
        });
    return answers;
  }

  std::shared_ptr<ScriptedLocationService> service_ = std::make_shared<ScriptedLocationService>();
  std::shared_ptr<ZumbrilTracker> tracker_;
};

TEST_F(TrackerLocationValueTest, TheHeldFixAnswersAtOnceWhileFreshOrWhileNoNewFixCanBeTaken) {
  const struct {
    const char* name;
    std::optional<double> heldAge;
    bool authorised;
  } cases[] = {
      {"held exactly as old as the staleness", kStaleness, true},
      {"not authorised: the held fix, whatever its age", 86400, false},
      {"not authorised and nothing held", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ZumbrilLocation> held =
        c.heldAge ? std::optional<ZumbrilLocation>(locationFix(*c.heldAge)) : std::nullopt;
    internals(tracker_).setDeviceLocation(held);
    service_->authorised = c.authorised;
    const auto answers = calculate();
    runUntilIdle();
    ASSERT_EQ(answers->size(), 1u);
    expectEqualObjects(answers->front().dictionary, held ? wireDictionary(*held) : ZMObject());
    EXPECT_TRUE(answers->front().synchronousBool);
    EXPECT_EQ(service_->managerCount(), 0u);
  }
}

TEST_F(TrackerLocationValueTest, AStaleFixStartsOneRequestAndIsTheAnswerWhileItRuns) {
  const ZumbrilLocation old = locationFix(kStaleness + 1, 20.0, 1.5, 2.5);
  internals(tracker_).setDeviceLocation(old);
  const auto first = calculate();
  runUntilIdle();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(service_->managerCount(), 1u);
  EXPECT_TRUE(internals(tracker_).locationController());
  ASSERT_EQ(count("Pre-existing deviceLocation not usable"), 1u);
  expectEqualObjects(entries("Pre-existing deviceLocation not usable").front().objectForKey("dictionary"),
                     wireDictionary(old));

  // A second lookup while the request runs gets the held fix at once and starts nothing.
  const auto second = calculate();
  runUntilIdle();
  ASSERT_EQ(second->size(), 1u);
  expectEqualObjects(second->front().dictionary, wireDictionary(old));
  EXPECT_TRUE(second->front().synchronousBool);
  EXPECT_EQ(service_->managerCount(), 1u);

  // The request's fix replaces the held one and answers the first lookup, after measuring.
  advanceBy(2);
  const ZumbrilLocation fresh = locationFix(0.5, 8.0, 48.137, 11.575);
  service_->lastManager()->deliver(fresh);
  runUntilIdle();
  ASSERT_EQ(first->size(), 1u);
  expectEqualObjects(first->front().dictionary, ZMDictionary{{"latitude", 48.137},
                                                             {"longitude", 11.575},
                                                             {"accuracy", 8.0},
                                                             {"time", std::uint64_t{1767225601}}});
  EXPECT_FALSE(first->front().synchronousBool);
  expectEqualObjects(internals(tracker_).deviceLocation_serverDictionary(), wireDictionary(fresh));
  EXPECT_FALSE(internals(tracker_).locationController());
}

TEST_F(TrackerLocationValueTest, ARequestEndingWithoutAFixClearsTheHeldOne) {
  internals(tracker_).setDeviceLocation(locationFix(kStaleness + 1));
  const auto answers = calculate();
  advanceBy(kTimeout);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(answers->front().dictionary, ZMObject());
  EXPECT_FALSE(answers->front().synchronousBool);
  EXPECT_FALSE(internals(tracker_).deviceLocation());
  EXPECT_FALSE(internals(tracker_).locationController());
}

// The check for a running request and its start are one step: a lookup that comes after another
// has found no request running, and before that one's request is in place, must not start a
// second one. A log observer places the second lookup there (the first writes its controller's
// "Initialize" line in between).
TEST_F(TrackerLocationValueTest, ALookupWhileARequestIsBeingStartedFindsItRunning) {
  std::shared_ptr<std::vector<Answer>> inner;
  bool placed = false;
  const ZMObserverToken observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
        const ZMObject& userInfo = notification.userInfo;
        if (!placed && userInfo.objectForKey("classNameString") == ZMObject("LocationController") &&
            userInfo.objectForKey("formattedString") == ZMObject("Initialize")) {
          placed = true;
          inner = calculate();
        }
      });
  const auto outer = calculate();
  ZMNotificationCenter::defaultCenter().removeObserver(observer);
  runUntilIdle();
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(inner->front().dictionary, ZMObject());
  EXPECT_TRUE(inner->front().synchronousBool);
  EXPECT_EQ(service_->managerCount(), 1u);

  const ZumbrilLocation fix = locationFix(0);
  service_->lastManager()->deliver(fix);
  runUntilIdle();
  ASSERT_EQ(outer->size(), 1u);
  expectEqualObjects(outer->front().dictionary, wireDictionary(fix));
  EXPECT_FALSE(internals(tracker_).locationController());
}

// Through the value's own lookup: with nothing held the capture waits for the request, and a second
// lookup meanwhile waits for the same calculation.
TEST_F(TrackerLocationValueTest, LookupsOfTheValueWaitForTheRequestItStarts) {
  const auto valid = locationValue();
  std::vector<Answer> answers;
  const auto record = [&answers](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& value,
                                 bool synchronousBool) { answers.push_back({value->valueObject(), synchronousBool}); };
  EXPECT_EQ(valid->validValueWithCompletionHandlerBlock(record)->valueObject(), ZMObject());
  runUntilIdle();
  valid->validValueWithCompletionHandlerBlock(record);
  runUntilIdle();
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(service_->managerCount(), 1u);

  const ZumbrilLocation fix = locationFix(0);
  service_->lastManager()->deliver(fix);
  runUntilIdle();
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& answer : answers) {
    expectEqualObjects(answer.dictionary, wireDictionary(fix));
    EXPECT_FALSE(answer.synchronousBool);
  }
}

// The value carries the whitelist identifier "location" and the blacklist identifier "location":
// it is calculated (a request made) and sent only while the server's whitelist holds "location"
// and its blacklist does not.
TEST_F(TrackerLocationValueTest, TheLocationIsNeitherCalculatedNorSentUnlessTheServerPermitsIt) {
  service_->setFixOnStart([] { return std::optional<ZumbrilLocation>(locationFix(0)); });
  const struct {
    const char* answerJSON;
    bool sentBool;
  } cases[] = {
      {R"({})", false},
      {R"({"whitelist": ["idfa", "Location"]})", false},
      {R"({"whitelist": ["location"], "blacklist": ["location"]})", false},
      {R"({"whitelist": ["location"], "blacklist": ["idfa"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerJSON);
    internals(tracker_).setDeviceLocation(std::nullopt);
    serverConfigure(c.answerJSON);
    const std::size_t managersBefore = service_->managerCount();
    const auto event =
        internals(tracker_).dictionaryNetTransactionWithSpecNameString(ZMObject("EventNetTransaction"), nullptr, false);
    ASSERT_TRUE(event);
    runUntilIdle();
    ASSERT_EQ(event->validValueArrayDictionaryPendingQuantity(), 0);
    const ZMObject location = event->requestBodyObject().objectForKey("data").objectForKey("location");
    EXPECT_EQ(location.isDictionary(), c.sentBool);
    EXPECT_EQ(service_->managerCount() - managersBefore, c.sentBool ? 1u : 0u);
  }
}

}  // namespace
