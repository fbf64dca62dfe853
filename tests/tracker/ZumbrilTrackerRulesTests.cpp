// The tracker's rules and its answers to the layers below: the may-start rule and the flag the
// send queue watches, the event-name blacklist, the value permission rule, the Search Ads
// outcomes, the host-name setter, and a held event on the real send queue.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilObjectExpectations.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"
#include "tracker/ZumbrilEvent.hpp"

namespace {

using NetTransaction = std::shared_ptr<ZumbrilNetTransaction>;

// Each test here works on one configured tracker whose start-up stands still, so the flags, the
// server's lists and the transactions are what the test itself sets. The private operations are
// reached through internals(), and runUntilIdle() lets the queued blocks finish before anything is
// checked.
class TrackerRulesTest : public TrackerTest {
 protected:
  // The base set-up comes first because adapters_ is used right after it, and the reading is
  // changed before the tracker is configured, so the start-up meets the unanswered user agent from
  // its beginning. Configured the other way round, the init could end and flip a flag under a
  // test.
  void SetUp() override {
    TrackerTest::SetUp();
    // The start-up waits for a user agent: nothing flips a flag but the test.
    adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
    tracker_ = configuredTracker();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use tracker_
    // without checking it again.
    ASSERT_TRUE(tracker_);
  }

  // Feeds the answer in as the server's own configuration. The lists of one call don't add to
  // those of the call before: an answer of {} after a blacklist lifts that blacklist, which the
  // tables below rely on when they configure row after row on the same tracker.
  void serverConfigure(const ZMObject& answer) {
    internals(tracker_).configureWithParametersDictionary(answer, nullptr, kZumbrilTrackerConfigurationSourceServer);
  }
  // Sets both flags directly, in either direction, then lets the blocks that follow from the
  // change run, so that a caller adding an observer afterwards doesn't count these changes.
  void setFlags(bool thisLaunchInitEndedBool, bool initialEverCompletedBool) {
    internals(tracker_).trackerInitNetTransactionThisLoadCompletedBoolValid()->setValueBool(thisLaunchInitEndedBool);
    internals(tracker_).initialNetTransactionFirstCompletedBoolValid()->setValueBool(initialEverCompletedBool);
    runUntilIdle();
  }
  // A transaction of the spec with these request-local values, not started, its captures done.
  NetTransaction transaction(const char* specName, const ZumbrilValidArrayDictionary& local = {}) {
    auto made = internals(tracker_).dictionaryNetTransactionWithSpecNameString(
        ZMObject(specName), std::make_shared<const ZumbrilValidArrayDictionary>(local), false);
    // The captures are finished by queued blocks; a body or a captured value read before this
    // point could be incomplete.
    runUntilIdle();
    return made;
  }
  // An event as the event send makes it: its server event name as "Local.eventNameStringValid".
  NetTransaction eventTransaction(const ZMObject& serverEventName) {
    auto name = ZumbrilStringValid::stringValidWithNameString(ZMObject("Local.eventNameStringValid"), ZMObject(),
                                                              ZMObject(), std::nullopt, std::nullopt, tracker_);
    // The name is a value of this one request, not of the tracker's registry, and has to be set
    // before the transaction is made from it. The key in the dictionary below is the same text as
    // the value's own name.
    name->setValueObject(serverEventName);
    return transaction("EventNetTransaction", {{"Local.eventNameStringValid", name}});
  }

  std::shared_ptr<ZumbrilTracker> tracker_;
};

// --- May start

TEST_F(TrackerRulesTest, TheInitMayAlwaysStartTheInitialAfterThisLaunchsInitAndTheRestAfterAnInitialToo) {
  // Flags: (this launch's init ended, an Initial ever completed).
  const std::pair<bool, bool> flags[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  // mayStart[i] is the answer expected under flags[i]. The Initial looks at the first flag only,
  // so it is true at indexes 2 and 3. An event needs both: at index 1 an Initial completed at some
  // time, but this launch's init hasn't ended, so the event still waits.
  const struct {
    const char* spec;  // nullptr: no transaction at all
    bool mayStart[4];
  } cases[] = {
      {"InitNetTransaction", {true, true, true, true}},
      {"InitialNetTransaction", {false, false, true, true}},
      {"EventNetTransaction", {false, false, false, true}},
      {"UpdateNetTransaction", {false, false, false, true}},
      {nullptr, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    // Asking with no transaction at all is allowed and gets the same answers as an event. The same
    // transaction is asked under all four flag pairs, so the answer depends on the flags at the
    // moment of asking, not at its making.
    const NetTransaction asking = c.spec ? transaction(c.spec) : nullptr;
    if (c.spec) {
      ASSERT_TRUE(asking) << c.spec;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      setFlags(flags[i].first, flags[i].second);
      EXPECT_EQ(internals(tracker_).netTransaction_mayStartBool(asking), c.mayStart[i])
          << (c.spec ? c.spec : "(none)") << " with flags " << flags[i].first << "/" << flags[i].second;
    }
  }
}

// With both flags unset the init flag is the one to watch, since the Initial itself can't start
// before it. Once both are set there is nothing left to wait for, and the answer is an empty token
// instead of an observer.
TEST_F(TrackerRulesTest, TheSendQueueIsToldToWatchWhicheverFlagBlocksNow) {
  const auto thisLaunch = internals(tracker_).trackerInitNetTransactionThisLoadCompletedBoolValid();
  const auto initial = internals(tracker_).initialNetTransactionFirstCompletedBoolValid();
  const struct {
    bool thisLaunchInitEndedBool;
    bool initialEverCompletedBool;
    // Compared by pointer below, so these are the tracker's own flag objects and not copies of
    // their values.
    std::shared_ptr<ZumbrilBoolValid> watched;  // nullptr: nothing blocks, no observer
  } cases[] = {
      {false, false, thisLaunch},
      {false, true, thisLaunch},
      {true, false, initial},
      {true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.thisLaunchInitEndedBool << "/" << c.initialEverCompletedBool);
    setFlags(c.thisLaunchInitEndedBool, c.initialEverCompletedBool);
    int told = 0;
    // The observer is added after setFlags, because the tracker chooses the flag to watch from the
    // state at this call. A change of the flags later doesn't move this observer to the other
    // flag.
    const ZMObserverToken token =
        internals(tracker_).netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(nullptr,
                                                                                                  [&told] { ++told; });
    if (!c.watched) {
      EXPECT_FALSE(token);
      continue;
    }
    ASSERT_TRUE(token);
    // The flag that isn't watched is flipped first and must leave the count at 0. For the row
    // false/false that is the Initial's flag going to true; then the init flag goes to true and
    // the count becomes 1. An observer on both flags would fail at the first check.
    const auto other = c.watched == thisLaunch ? initial : thisLaunch;
    other->setValueBool(!other->valueBool());
    runUntilIdle();
    EXPECT_EQ(told, 0);
    c.watched->setValueBool(!c.watched->valueBool());
    runUntilIdle();
    EXPECT_EQ(told, 1);
    // The block holds a reference to this round's local counter. Left registered, it would be
    // called by the next round's setFlags after that counter is gone.
    ZMNotificationCenter::defaultCenter().removeObserver(token);
  }
}

// Derived from TrackerTest directly, since the tracker must be configured only after the test has
// installed its own Search Ads client.
class TrackerHeldEventTest : public TrackerTest {};

// On the real send queue, with the flags flipped by the start-up itself: an event held since
// before the init goes once an Initial has completed, and not when only the init has ended.
TEST_F(TrackerHeldEventTest, AHeldEventGoesOnceEachFlagHasFlipped) {
  // The Search Ads attempt waits for the test, and so the Initial with it.
  auto searchAds = std::make_shared<ScriptedSearchAdsClient>(ScriptedSearchAdsClient::Offer::AttributionDetails);
  adapters_ = ZumbrilFixedPlatformAdapters::install(nullptr, searchAds);
  adapters_->set([](ZumbrilFixedReadings& readings) { readings.userAgentAnswers = false; });
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  // Shows the posted requests as a list of actions and keeps their shape: a batch's body is a JSON
  // array and appears as an array holding its first entry's action, while a request sent alone
  // appears as plain text. One event thus reads ["event"], and the Initial reads "initial".
  const auto postedActions = [&] {
    std::vector<ZMObject> actions;
    for (const auto& request : transport_->requests("/track/json")) {
      const ZMObject body = ZMJSON::read(request.bodyText());
      actions.push_back(body.isArray() ? ZMObject(ZMArray{body.objectAtIndex(0).objectForKey("action")})
                                       : body.objectForKey("action"));
    }
    return actions;
  };

  tracker->sendEventWithNameString(ZMObject("Level Up"), ZMObject("7"));
  advanceBy(60);  // the batch's quiet time: the batch is made and goes to the send queue
  // The send queue counts transactions, and the batch is one of them however many events it holds.
  // The count of 1 with nothing posted shows that the batch has left the batching stage and is
  // held here.
  EXPECT_EQ(internals(tracker).sendNetTransactionQueue()->netTransactionArrayCount(), 1u);
  EXPECT_TRUE(postedActions().empty());

  // This launch's init ends: the send queue flushes, and the batch still waits for an Initial.
  adapters_->answerUserAgent(ZMObject("TestAgent/1.0"));
  runUntilIdle();
  // Checked so that the empty list below means that the batch is held for the Initial, and not
  // that the init never ended.
  ASSERT_TRUE(internals(tracker).trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  ASSERT_EQ(transport_->requests("/track/zminit").size(), 1u);
  EXPECT_TRUE(postedActions().empty());
  EXPECT_EQ(internals(tracker).sendNetTransactionQueue()->netTransactionArrayCount(), 1u);

  // The Initial completes: the batch goes after it.
  ASSERT_EQ(searchAds->detailsRequests.size(), 1u);
  searchAds->answerDetails(0, nullptr, std::nullopt);
  runUntilIdle();
  // Compares order as well as content: the Initial is first and the batch second, although the
  // event was sent before the init had even started.
  EXPECT_EQ(postedActions(), (std::vector<ZMObject>{"initial", ZMArray{"event"}}));
  const auto batch = transport_->requests("/track/json").back();
  EXPECT_EQ(ZMJSON::read(batch.bodyText()).objectAtIndex(0).objectForKey("data").objectForKey("event_name"),
            ZMObject("Level Up"));
  // A transaction leaves the send queue's count once it has completed, so 0 means that neither the
  // Initial nor the batch is left behind.
  EXPECT_EQ(internals(tracker).sendNetTransactionQueue()->netTransactionArrayCount(), 0u);
}

// --- Blacklists and the permission rule

TEST_F(TrackerRulesTest, AnEventIsBlacklistedByItsExactServerName) {
  // Ties the literal "Purchase" in the table to the name the standard event really sends. Were
  // that name to change, the test would stop here and not go on with rows that no longer speak of
  // the standard event.
  const ZMObject purchase = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase)->serverEventNameString();
  ASSERT_EQ(purchase, ZMObject("Purchase"));
  // The match is on the whole text: a trailing space or another letter case is a different name.
  // Entries that aren't text are passed over without harm, and a name inside a nested array
  // doesn't count. The last row has no list, and follows rows that had one.
  const struct {
    const char* answerJSON;
    const char* eventName;
    bool blacklistedBool;
  } cases[] = {
      {R"({"eventname_blacklist": ["Add to Cart", "Purchase"]})", "Purchase", true},
      {R"({"eventname_blacklist": ["Add to Cart", "Purchase"]})", "Add to Cart", true},
      {R"({"eventname_blacklist": ["Add to Cart", "Purchase"]})", "Purchase ", false},
      {R"({"eventname_blacklist": ["purchase"]})", "Purchase", false},
      {R"({"eventname_blacklist": [1, true, ["Purchase"]]})", "Purchase", false},
      {R"({})", "Purchase", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answerJSON << " " << c.eventName);
    serverConfigure(ZMJSON::read(c.answerJSON));
    const NetTransaction event = eventTransaction(ZMObject(c.eventName));
    ASSERT_TRUE(event);
    EXPECT_EQ(internals(tracker_).netTransaction_isBlacklistedBool(event), c.blacklistedBool);
  }
}

// The list also holds "resume", one of the states a session carries, and "session", its action, so
// a rule that compared more than event names would refuse the session below.
TEST_F(TrackerRulesTest, BatchesAndSessionsAreNeverBlacklistedAndARestoredEventGoesByItsStoredWireForm) {
  serverConfigure(ZMJSON::read(R"({"eventname_blacklist": ["Purchase", "resume", "session"]})"));
  const NetTransaction purchase = eventTransaction(ZMObject("Purchase"));
  // Establishes that this event is refused on its own; only then does the batch's answer, made
  // from the very same event, show that a batch isn't judged by its contents.
  ASSERT_TRUE(internals(tracker_).netTransaction_isBlacklistedBool(purchase));

  const NetTransaction batch = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(
      ZumbrilArrayNetTransaction::NetTransactionArray{purchase}, tracker_, false);
  ASSERT_TRUE(batch);
  EXPECT_FALSE(internals(tracker_).netTransaction_isBlacklistedBool(batch));
  auto state = ZumbrilEnumNumberValid::enumValidWithNameString(ZMObject("Local.sessionStateChangeEnumValid"), ZMObject(),
                                                              ZMObject(), std::nullopt, std::nullopt, tracker_);
  state->setValueObject(ZMObject(1));
  const NetTransaction session = transaction("SessionNetTransaction", {{"Local.sessionStateChangeEnumValid", state}});
  ASSERT_TRUE(session);
  EXPECT_FALSE(internals(tracker_).netTransaction_isBlacklistedBool(session));

  // A stored event is compared by the wire form it stored, not by its raw or validated value.
  const auto storedWith = [&](const char* wireForm, const char* rawValue) {
    // Works on a copy of the stored form, so that purchase stays as it was and each call starts
    // from the same records.
    ZMDictionary stored = purchase->persistedDictionary().dictionaryValue();
    ZMArray records;
    for (const ZMObject& record : stored.objectForKey("validValuePersistedDictionaryArray").arrayValue()) {
      ZMDictionary changed = record.dictionaryValue();
      // Only the event name's record is altered. Every record, altered or not, is put back in its
      // old order, so the restored transaction differs from the stored one in the name alone.
      if (changed.objectForKey("validNameString") == ZMObject("Local.eventNameStringValid")) {
        changed.setObject(ZMObject(wireForm), "validServerFormattedValueObject");
        changed.setObject(ZMObject(rawValue), "rawValueObject");
        changed.setObject(ZMObject(rawValue), "valueObject");
      }
      records.push_back(ZMObject(std::move(changed)));
    }
    stored.setObject(ZMObject(std::move(records)), "validValuePersistedDictionaryArray");
    return ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(std::move(stored)), tracker_, false);
  };
  // The two restored events swap the names: here the wire form is on the list and the raw value
  // isn't, below it is the other way round. Opposite answers can then come only from the wire
  // form.
  const NetTransaction restoredPurchase = storedWith("Purchase", "Other");
  ASSERT_TRUE(restoredPurchase);
  EXPECT_TRUE(internals(tracker_).netTransaction_isBlacklistedBool(restoredPurchase));
  const NetTransaction restoredOther = storedWith("Other", "Purchase");
  ASSERT_TRUE(restoredOther);
  EXPECT_FALSE(internals(tracker_).netTransaction_isBlacklistedBool(restoredOther));
}

// A value with a whitelist identifier is refused until the server lists it, one with a blacklist
// identifier is allowed until the server lists it, and one with neither is allowed whatever the
// lists say.
TEST_F(TrackerRulesTest, AValueIsPermittedByItsWhitelistAndBlacklistIdentifiers) {
  const auto registry = internals(tracker_).validArrayDictionary();
  const auto location = registry->at("Tracker.deviceLocationDictionaryValid");  // whitelist and blacklist "location"
  const auto idfa = registry->at("Tracker.idfaStringValid");                     // blacklist "idfa"
  const auto partnerName = registry->at("Tracker.partnerNameStringValid");       // neither
  // The fourth row lists "location" in both and expects a refusal: the blacklist wins. In the
  // fifth, "LOCATION" and "IDFA" match nothing because case counts, and "partner_name" has no
  // effect on a value that has no identifier.
  const struct {
    const char* answerJSON;
    bool location, idfa, partnerName;
  } cases[] = {
      {R"({})", false, true, true},
      {R"({"whitelist": ["location"]})", true, true, true},
      {R"({"whitelist": ["location"], "blacklist": ["idfa"]})", true, false, true},
      {R"({"whitelist": ["location"], "blacklist": ["location"]})", false, true, true},
      {R"({"whitelist": ["LOCATION"], "blacklist": ["IDFA", "partner_name"]})", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerJSON);
    serverConfigure(ZMJSON::read(c.answerJSON));
    EXPECT_EQ(internals(tracker_).valid_permittedToCalculateOrSendBool(location), c.location);
    EXPECT_EQ(internals(tracker_).valid_permittedToCalculateOrSendBool(idfa), c.idfa);
    EXPECT_EQ(internals(tracker_).valid_permittedToCalculateOrSendBool(partnerName), c.partnerName);
  }
}

// The values keep their permission answers between changes of the server's lists: a list that
// arrives between two requests applies to the second, and to a request captured before it whose
// body is made after it; a list lifted again lets the values through again. Settings that arrive
// with it are the second request's, while the first keeps what it captured.
TEST_F(TrackerRulesTest, AListThatArrivesBetweenTwoRequestsAppliesToTheSecondAndToTheBodiesMadeAfterIt) {
  // Asks for the body anew at each call. The same transaction can give a different body after the
  // lists change, so a body kept from earlier would hide what this test looks for.
  const auto data = [](const NetTransaction& made) { return made->requestBodyObject().objectForKey("data"); };
  // Tells whether the value was taken when the transaction was made, which is a separate question
  // from whether the body shows it: a captured value can be held back from the body later.
  const auto captured = [](const NetTransaction& made, const char* name) {
    return made->validValueArrayDictionary() && made->validValueArrayDictionary()->count(name) == 1;
  };
  const NetTransaction first = transaction("EventNetTransaction");
  ASSERT_FALSE(data(first).objectForKey("os_version").isNil());
  ASSERT_TRUE(data(first).objectForKey("location").isNil()) << "no whitelist yet";

  // Read before the server's answer arrives, to compare with afterwards.
  const ZMObject firstAppGUID = first->requestBodyObject().objectForKey("zumbril_app_id");
  ASSERT_TRUE(firstAppGUID.isString());

  // One answer brings lists and settings together, and they act at different moments: the lists
  // are applied again when a body is made, while the app id is fixed when the transaction captures
  // it. The first transaction therefore loses "os_version" but keeps its old app id.
  serverConfigure(ZMJSON::read(R"({"blacklist": ["os_version"], "whitelist": ["location"],
                                   "flags": {"zumbril_app_id": "app-2", "zumbril_device_id": "device-2"}})"));
  EXPECT_TRUE(data(first).objectForKey("os_version").isNil()) << "captured before, sent after";
  EXPECT_EQ(first->requestBodyObject().objectForKey("zumbril_app_id"), firstAppGUID);
  const NetTransaction second = transaction("EventNetTransaction");
  EXPECT_EQ(second->requestBodyObject().objectForKey("zumbril_app_id"), ZMObject("app-2"));
  EXPECT_EQ(second->requestBodyObject().objectForKey("zumbril_device_id"), ZMObject("device-2"));
  // For a transaction made under the list the value is refused at capture already, so it isn't
  // there at all, unlike in the first one, where it is merely held back.
  EXPECT_FALSE(captured(second, "Tracker.osVersionStringValid"));
  EXPECT_TRUE(data(second).objectForKey("os_version").isNil());
  EXPECT_TRUE(captured(second, "Tracker.deviceLocationDictionaryValid")) << "the whitelist lets the location through";
  EXPECT_FALSE(data(second).objectForKey("app_version").isNil()) << "a value the list does not name";

  // With the blacklist lifted, the first transaction shows "TestOS 1.0" again, because its
  // captured value was never thrown away. The whitelist is gone as well, so the third transaction
  // no longer captures the location.
  serverConfigure(ZMJSON::read(R"({})"));
  EXPECT_EQ(data(first).objectForKey("os_version"), ZMObject("TestOS 1.0"));
  const NetTransaction third = transaction("EventNetTransaction");
  EXPECT_TRUE(captured(third, "Tracker.osVersionStringValid"));
  EXPECT_FALSE(captured(third, "Tracker.deviceLocationDictionaryValid"));
}

// --- Search Ads

TEST_F(TrackerRulesTest, TheSearchAdsOutcomesEndTheTasksAttempt) {
  enum class Outcome { Success, NilSuccess, LimitAdTracking, FailureWithRetry, FailureWithoutRetry };
  // Differs from the result on purpose of comparison: the dictionary found at the end tells
  // whether an outcome replaced the earlier one or left it alone.
  const ZMObject earlier = ZMDictionary{{"iAdAttribution", "0"}};
  const ZMObject result = ZMDictionary{{"iAdAttribution", "1"}, {"iAdImpressionDate", "1766990000"}};
  // A success without a dictionary and limited ad tracking both finish the task as done and keep
  // the earlier dictionary. A failure is never done; whether it is tried again depends on the flag
  // passed with it.
  const struct {
    const char* name;
    Outcome outcome;
    bool doneBool;
    bool retriedBool;
    ZMObject kept;
  } cases[] = {
      {"success", Outcome::Success, true, false, result},
      {"success without a dictionary", Outcome::NilSuccess, true, false, earlier},
      {"limit ad tracking", Outcome::LimitAdTracking, true, false, earlier},
      {"failure, retry allowed", Outcome::FailureWithRetry, false, true, earlier},
      {"failure, no retry", Outcome::FailureWithoutRetry, false, false, earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tracker of its own, unconfigured, with a stand-in task in an attempt.
    auto tracker = keep(ZumbrilTracker::init());
    int attempts = 0;
    auto task = ZumbrilTask::taskWithNameString(
        ZMObject("SearchAdsAttributionTask"), {}, 0,
        ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMObject(ZMArray{5}), false),
        nullptr, [&attempts](const std::shared_ptr<ZumbrilTask>&) { ++attempts; }, nullptr, nullptr);
    internals(tracker).setSearchAdsAttributionTask(task);
    internals(tracker).setSearchAdsAttributionDictionary(earlier);
    task->evaluate();
    ASSERT_EQ(attempts, 1);

    const ZumbrilSearchAdsError error{"ADClientErrorDomain", 2, ""};
    switch (c.outcome) {
      case Outcome::Success:
        internals(tracker).searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(nullptr, result);
        break;
      case Outcome::NilSuccess:
        internals(tracker).searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(nullptr, ZMObject());
        break;
      case Outcome::LimitAdTracking:
        internals(tracker).searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(nullptr);
        break;
      case Outcome::FailureWithRetry:
        internals(tracker).searchAdsController_didFinishUnsuccessfullyAndReturnError(nullptr, error, true);
        break;
      case Outcome::FailureWithoutRetry:
        internals(tracker).searchAdsController_didFinishUnsuccessfullyAndReturnError(nullptr, error, false);
        break;
    }
    // Exactly the retry interval: a failure with retry gets its second attempt now, and any other
    // outcome would show a wrong one.
    advanceBy(5);
    EXPECT_EQ(task->doneBool(), c.doneBool);
    // After a retry the second attempt is under way, so the lifecycle is open. A failure without
    // retry closes it though the task isn't done, which is why both properties are checked.
    EXPECT_EQ(task->lifecycleCompleteBool(), !c.retriedBool);
    EXPECT_EQ(attempts, c.retriedBool ? 2 : 1);
    EXPECT_EQ(internals(tracker).searchAdsAttributionDictionary(), c.kept);
  }
}

TEST_F(TrackerRulesTest, TheSearchAdsSimulationAnswersComeFromTheServersSettings) {
  // A simulated error needs the switch and a code together: the switch alone gives none, and code
  // 3 with the switch off gives none either. The details are handed back unchanged, nested
  // dictionary included.
  const struct {
    const char* searchAdsJSON;
    std::optional<std::int64_t> errorCode;
    bool detailsBool;
    ZMObject details;
  } cases[] = {
      {R"({})", std::nullopt, false, ZMObject()},
      {R"({"simulatedErrorBool": true})", std::nullopt, false, ZMObject()},
      {R"({"simulatedErrorBool": true, "simulatedErrorCodeInteger": 3})", 3, false, ZMObject()},
      {R"({"simulatedErrorBool": false, "simulatedErrorCodeInteger": 3})", std::nullopt, false, ZMObject()},
      {R"({"simulatedAttributionDetailsDictionaryBool": true,
           "simulatedAttributionDetailsDictionary": {"Version3.1": {"iad-attribution": "true"}}})",
       std::nullopt, true, ZMJSON::read(R"({"Version3.1": {"iad-attribution": "true"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.searchAdsJSON);
    serverConfigure(ZMObject(ZMDictionary{{"search_ads", ZMJSON::read(c.searchAdsJSON)}}));
    const std::optional<ZumbrilSearchAdsError> error = internals(tracker_).searchAdsController_simulatedError(nullptr);
    // Fatal, because the lines below read the expected code whenever the tracker gave an error;
    // with presence equal on both sides, that code exists.
    ASSERT_EQ(error.has_value(), c.errorCode.has_value());
    if (error) {
      EXPECT_EQ(error->domainString, "Simulation of ADCientErrorDomain");
      EXPECT_EQ(error->code, *c.errorCode);
    }
    EXPECT_EQ(internals(tracker_).searchAdsController_simulatedAttributionDetailsDictionaryBool(nullptr), c.detailsBool);
    EXPECT_EQ(internals(tracker_).searchAdsController_simulatedAttributionDetailsDictionary(nullptr), c.details);
  }
}

// --- The host-name setter

TEST_F(TrackerRulesTest, TheHostNameSetterTakesAHostNameRefusesOtherTextAndGoesBackToTheDefaultForNil) {
  const ZMObject defaultHost(ZumbrilTrackerBuildSettings::defaultServerHostnameString());
  // Asks the tracker afresh each time, with no transaction, so the answer is the host name in
  // force at that moment.
  const auto host = [&] { return internals(tracker_).netTransaction_hostnameString(nullptr); };
  ASSERT_EQ(host(), defaultHost);

  tracker_->setServerHostnameString(ZMObject("collector.example.com"));
  EXPECT_EQ(host(), defaultHost);  // set a moment later, on the main queue
  runUntilIdle();
  EXPECT_EQ(host(), ZMObject("collector.example.com"));

  // A host name followed by a path and a query is refused as a whole; it isn't cut down to its
  // host part. The host name set before stays in force, and the error names it.
  tracker_->setServerHostnameString(ZMObject("collector.example.com/track?x=1"));
  runUntilIdle();
  EXPECT_EQ(host(), ZMObject("collector.example.com"));
  EXPECT_EQ(count("ERROR - trackerHostname refused: not a host name; requests go to collector.example.com"), 1u);
  // Names beyond the DNS limits: a 300-letter label, a megabyte in one label.
  for (const std::size_t length : {std::size_t{300}, std::size_t{1} << 20}) {
    // Cleared for each length, so that the count of 1 belongs to this refusal and not to an
    // earlier one.
    log_.clear();
    tracker_->setServerHostnameString(ZMObject(std::string(length, 'a')));
    runUntilIdle();
    EXPECT_EQ(host(), ZMObject("collector.example.com"));
    EXPECT_EQ(count("ERROR - trackerHostname refused"), 1u);
  }

  // Nil isn't refused like unsuitable text: it drops the host name set earlier and brings back the
  // default.
  tracker_->setServerHostnameString(ZMObject());
  runUntilIdle();
  EXPECT_EQ(host(), defaultHost);

  // Before its configuration a tracker has no host name to set: a warning, and the configuration
  // then applies its own.
  auto early = keep(ZumbrilTracker::init());
  early->setServerHostnameString(ZMObject("early.example.com"));
  runUntilIdle();
  EXPECT_EQ(count("WARNING - setServerHostnameString called before the tracker was configured"), 1u);
  early->configureWithParametersDictionary(parameters({{"storageIdString", ZMObject("early")}}), nullptr);
  // Read without letting the queues run: the default is in force as soon as the configuration
  // returns, and the host name given too early hasn't been kept for it.
  EXPECT_EQ(internals(early).netTransaction_hostnameString(nullptr), defaultHost);
}

}  // namespace
