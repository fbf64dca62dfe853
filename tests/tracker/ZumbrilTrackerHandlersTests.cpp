// The tracker's handlers of the server's answers, in virtual time against the fake transport: the
// init answer applied or backed off, the Initial recorded, the update task ended, the attribution
// asked again or stored and handed to the host's delegate on the main queue. A handler ends a
// start-up task only for that task's current transaction and does the rest for any transaction of
// its spec.
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMQueue.hpp"
#include "tests/tracker/ZumbrilTrackerRequestsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

using Task = std::shared_ptr<ZumbrilTask>;

// Records each call of the host's delegate: which form, with what, on which queue, and how many
// deprecation warnings had been printed by then.
class RecordingTrackerDelegate final : public ZumbrilTrackerDelegate {
 public:
  // One delegate call as seen from inside it. The tracker is a raw pointer, compared for identity
  // only, so a recorded call does not keep the tracker alive; it is null for the deprecated form,
  // which is handed no tracker.
  struct Call {
    std::string form;
    ZMObject attribution;
    bool onMainQueue;
    const ZumbrilTracker* tracker;
    std::size_t deprecationWarningsBefore;
  };

  bool answersCurrent = true;
  bool answersDeprecated = false;
  std::string throwsIn;  // the form whose call throws, if any
  std::string questionThrowsIn;  // the form whose question throws, if any
  // Read at the moment of a call, which is how the order of warning and call can be checked
  // afterwards. While it is unset, the count is recorded as 0.
  std::function<std::size_t()> deprecationWarnings;
  std::vector<Call> calls;

  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                const ZMObject& attributionDictionary) override {
    record("current", attributionDictionary, tracker.get());
  }
  void Zumbril_attributionResult(const ZMObject& attributionDictionary) override {
    record("deprecated", attributionDictionary, nullptr);
  }
  bool respondsTo_tracker_didRetrieveAttributionDictionary() const override { return answer("current", answersCurrent); }
  bool respondsTo_Zumbril_attributionResult() const override { return answer("deprecated", answersDeprecated); }

 private:
  void record(std::string form, const ZMObject& attributionDictionary, const ZumbrilTracker* tracker) {
    calls.push_back({form, attributionDictionary, ZMQueue::main().isCurrent(), tracker,
                     deprecationWarnings ? deprecationWarnings() : 0});
    if (throwsIn == form) throw std::runtime_error("the host's delegate failed");
  }
  bool answer(const std::string& form, bool answers) const {
    // Asked on the main queue, like the calls themselves.
    if (!ZMQueue::main().isCurrent()) throw std::logic_error("asked off the main queue");
    if (questionThrowsIn == form) throw std::runtime_error("the host's delegate failed to answer");
    return answers;
  }
};

constexpr const char* kDeprecationWarning = "WARNING - The deprecated callback method Zumbril_attributionResult";

// Common ground for the handler tests: answers are queued on the fake transport, virtual time is
// moved on, and the tracker's state, its requests and its log are read. Request times are taken
// relative to the start of the test, so expected schedules can be written as plain seconds from 0.
class TrackerHandlersTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // Taken before a test makes its tracker, so an init request sent at once has start time 0.
    started_ = ZMClock::monotonicNow();
  }

  // The status is 200 even for bodies with "success": false. In these tests an unsuccessful answer
  // is one whose body says so, not an HTTP error.
  static ZMFakeAnswer answer(std::string_view json) { return ZMFakeAnswer::json(200, json); }

  // When each request to the path started, in seconds since the test began.
  std::vector<double> startTimes(std::string_view path) const {
    std::vector<double> times;
    // The tests compare these differences for exact equality. That works because time moves only
    // by the amounts the tests and the retry schedules give, in virtual time and not on the real
    // clock.
    for (const auto& request : transport_->requests(path)) times.push_back(request.startedAt - started_);
    return times;
  }
  double now() const { return ZMClock::monotonicNow() - started_; }

  // Entries whose message holds the text anywhere.
  std::size_t countContaining(std::string_view text) const {
    std::size_t found = 0;
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("formattedString").stringValue().find(text) != std::string::npos) ++found;
    }
    return found;
  }
  // Counts caught exceptions logged under one class name, so an exception caught elsewhere is not
  // mistaken for the one a test provokes.
  std::size_t caughtExceptions(std::string_view className) const {
    std::size_t found = 0;
    for (const ZMObject& userInfo : entries("EXCEPTION (CAUGHT)")) {
      if (userInfo.objectForKey("classNameString") == ZMObject(className)) ++found;
    }
    return found;
  }

  std::shared_ptr<RecordingTrackerDelegate> recordingDelegate() {
    auto delegate = std::make_shared<RecordingTrackerDelegate>();
    // The function holds the fixture by plain pointer and reads its log, so the delegate must not
    // be called once the fixture is gone.
    delegate->deprecationWarnings = [this] { return count(kDeprecationWarning); };
    return delegate;
  }

  double started_ = 0;
};

// --- Init

TEST_F(TrackerHandlersTest, ABackOffIsRetriedAfter10_20_30AndThenEvery60SecondsAndOnlyAPlainAnswerIsApplied) {
  // The back-off answer also carries a custom id and a wait of 5 s. Both are there to be ignored:
  // if either were applied, the checks on the custom id and on the 60 s wait below would show it.
  constexpr const char* kBackOff =
      R"({"success": true, "msg": ["resonance_cascade"], "customIdString": "backed-off", "flags": {"zminit_wait": 5}})";
  for (int i = 0; i < 5; ++i) transport_->enqueueAnswer("/track/zminit", answer(kBackOff));
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": true, "customIdString": "from-server"})"));
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);

  // Waits of 10, 20, 30, 60 and 60 s put the requests at 0, 10, 30, 60, 120 and 180. At 179 s the
  // five back-off answers are used up and the sixth request is one second away.
  advanceBy(179);
  EXPECT_EQ(startTimes("/track/zminit"), (std::vector<double>{0, 10, 30, 60, 120}));
  EXPECT_EQ(count("InitNetTransaction didFinishSuccessfullyAndReceiveResonanceCascade"), 5u);
  // Nothing of a back-off answer is taken, and the launch waits for the init.
  EXPECT_TRUE(tracker->customIdStringValid()->valueString().isNil());
  // Still the 60 s in force without a server setting, not the 5 s named in the back-off answer's
  // flags.
  EXPECT_EQ(tracker->trackerInitWaitTimeIntervalValid()->valueTimeInterval(), 60.0);
  EXPECT_FALSE(tracker->trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  // Neither the first completion nor a completion date may be recorded for a back-off, although
  // the answer says "success": true. Otherwise the init would count as completed while the server
  // has asked to be left alone.
  EXPECT_TRUE(tracker->trackerInitNetTransactionLastCompletedDateValid()->valueDate().isNil());
  EXPECT_FALSE(tracker->trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  EXPECT_FALSE(tracker->trackerInitNetTransactionTask()->lifecycleCompleteBool());
  EXPECT_TRUE(transport_->requests("/track/json").empty());

  // Reaches 180 s, when the sixth request gets the plain answer. The init task then ends, and the
  // Initial that waited for it goes out.
  advanceBy(1);
  EXPECT_EQ(startTimes("/track/zminit").size(), 6u);
  EXPECT_EQ(tracker->customIdStringValid()->valueString(), ZMObject("from-server"));
  EXPECT_TRUE(tracker->trackerInitNetTransactionTask()->doneBool());
  EXPECT_TRUE(tracker->trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  // Several kinds of request share the path /track/json, so the Initial has to be picked out by
  // its action.
  const auto initials = TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "initial");
  ASSERT_EQ(initials.size(), 1u);
  EXPECT_EQ(initials[0].objectForKey("data").objectForKey("custom_id"), ZMObject("from-server"));
}

// The waits are 10, 20, 30 and 60 s, the third of them following the unsuccessful answer. A
// back-off that began afresh with the fourth answer would ask again at 70 s instead of 120, and
// the init's own schedule would have waited longer than 30 s for its third retry.
TEST_F(TrackerHandlersTest, TheBackOffScheduleGoesOnWhereItStoppedAcrossOtherRetries) {
  constexpr const char* kBackOff = R"({"success": true, "msg": ["resonance_cascade"]})";
  transport_->enqueueAnswer("/track/zminit", answer(kBackOff));
  transport_->enqueueAnswer("/track/zminit", answer(kBackOff));
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": false})"));
  transport_->enqueueAnswer("/track/zminit", answer(kBackOff));
  configuredTracker();
  // Long enough to show that the request at 120 s, which gets the transport's default answer, is
  // the last one.
  advanceBy(500);
  // The unsuccessful answer is retried on the schedule in use, the back-off's, which goes on.
  EXPECT_EQ(startTimes("/track/zminit"), (std::vector<double>{0, 10, 30, 60, 120}));
}

struct MessageCase {
  const char* label;
  // Pasted unchanged into the answer as the value of "msg", so it must be complete JSON: a text
  // needs its own quotes, as in the AText case.
  const char* msgJSON;
  bool backsOff;
};

class InitMessageTest : public TrackerHandlersTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(InitMessageTest, OnlyAStringElementOfAMessageArrayAsksForTheBackOff) {
  // Success and a custom id are in the answer whatever the message is, so a nil custom id
  // afterwards can only come from the message having asked for the back-off.
  transport_->enqueueAnswer("/track/zminit", answer(std::string(R"({"success": true, "customIdString": "c", "msg": )") +
                                                    GetParam().msgJSON + "}"));
  auto tracker = configuredTracker();
  // 15 s lies past the first back-off step at 10 s and before the second at 30 s. A back-off
  // therefore shows as exactly two requests, and a plain answer as one.
  advanceBy(15);
  EXPECT_EQ(startTimes("/track/zminit").size(), GetParam().backsOff ? 2u : 1u);
  EXPECT_EQ(tracker->customIdStringValid()->valueString().isNil(), GetParam().backsOff);
  // True in both outcomes. After a back-off it is the second request, answered by default and
  // without a custom id, that ends the task, which is why the custom id stays nil there.
  EXPECT_TRUE(tracker->trackerInitNetTransactionTask()->doneBool());
}

// The match is exact and looks one level deep: other elements, even a number, do not disturb it,
// while a bare text, different capitals, a nested array or an object key do not count. The labels
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, InitMessageTest,
                         ::testing::Values(MessageCase{"Alone", R"(["resonance_cascade"])", true},
                                           MessageCase{"AmongOthers", R"(["hello", 7, "resonance_cascade"])", true},
                                           MessageCase{"AText", R"("resonance_cascade")", false},
                                           MessageCase{"OtherCase", R"(["Resonance_Cascade"])", false},
                                           MessageCase{"Nested", R"([["resonance_cascade"]])", false},
                                           MessageCase{"AnObject", R"({"resonance_cascade": true})", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The order is the point: the next tasks start as soon as the init task ends, so settings applied
// after that would come too late for the Search Ads lookup and the Initial of this launch.
TEST_F(TrackerHandlersTest, APlainInitAnswerIsAppliedBeforeTheInitTaskCompletesAndItsSettingsAreVisible) {
  transport_->enqueueAnswer("/track/zminit", answer(R"({
      "success": true,
      "customIdString": "c-9",
      "flags": {"zminit_wait": 120, "send_id_updates": true, "session_tracking": "none", "getattribution_wait": 3},
      "blacklist": ["search_ads"],
      "eventname_blacklist": ["Spam"]})"));
  auto tracker = configuredTracker();
  runUntilIdle();

  // Each setting in the answer has a value of its own, so that a value stored in the wrong place
  // shows. The text "none" for the session tracking arrives as the number 2.
  EXPECT_EQ(tracker->customIdStringValid()->valueString(), ZMObject("c-9"));
  EXPECT_EQ(tracker->trackerInitWaitTimeIntervalValid()->valueTimeInterval(), 120.0);
  EXPECT_TRUE(tracker->updateNetTransactionsIncludeIDFABoolValid()->valueBool());
  EXPECT_EQ(tracker->sessionTrackingEnumValid()->valueInteger(), 2);
  EXPECT_EQ(tracker->attributionWaitTimeIntervalValid()->valueTimeInterval(), 3.0);
  EXPECT_EQ(tracker->blacklistedEventNameStringArrayValid()->valueArray(), ZMObject(ZMArray{"Spam"}));
  EXPECT_TRUE(tracker->trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  // Checked in the store as well as in memory, since a later launch knows of the completed init
  // only through the store.
  EXPECT_EQ(storedRawValue("Tracker.trackerInitNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  // Exact equality holds because the answer comes at once and runUntilIdle does not move virtual
  // time on to later timers.
  EXPECT_EQ(tracker->trackerInitNetTransactionLastCompletedDateValid()->valueDate(), ZMObject::date(ZMClock::now()));
  EXPECT_TRUE(tracker->trackerInitNetTransactionTask()->doneBool());
  EXPECT_TRUE(tracker->trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  // The task lets go of its transaction when it ends. A later answer of the same spec then finds
  // no current transaction and cannot end the task again.
  EXPECT_FALSE(tracker->trackerInitNetTransactionTaskDictionaryNetTransaction());
  // The tasks that follow ran with the answer's settings: the Search Ads lookup was skipped by its
  // blacklist, and the Initial carries its custom id.
  EXPECT_EQ(count("searchAdsAttributionTask blacklisted and skipped"), 1u);
  const auto initials = TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "initial");
  ASSERT_EQ(initials.size(), 1u);
  EXPECT_EQ(initials[0].objectForKey("data").objectForKey("custom_id"), ZMObject("c-9"));
}

// Three answers that end the same way: a text that is not JSON, a JSON array where an object is
// needed, and an object that reports failure. All count as failed attempts on the init task's own
// schedule, whose waits here are 10, 60 and 300 s.
TEST_F(TrackerHandlersTest, AnswersTheInitCannotUseAndUnsuccessfulOnesAreRetriedOnItsScheduleWithNothingApplied) {
  transport_->enqueueAnswer("/track/zminit", ZMFakeAnswer::status(200, "OK"));
  transport_->enqueueAnswer("/track/zminit", answer("[1, 2]"));
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": false, "customIdString": "refused"})"));
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": true, "customIdString": "taken"})"));
  auto tracker = configuredTracker();

  // The fourth request is due at 10 + 60 + 300 = 370 s, so at 369 s only the three unusable
  // answers have come.
  advanceBy(369);
  EXPECT_EQ(startTimes("/track/zminit"), (std::vector<double>{0, 10, 70}));
  // Two, for the text and the array, which both reach the handler as a nil dictionary. The refusal
  // is a readable dictionary and takes the other path, counted just below.
  EXPECT_EQ(countContaining("InitNetTransaction didFinishSuccessfullyAndReceiveInitResponseDictionary with nil dictionary"),
            2u);
  EXPECT_EQ(count("InitNetTransaction didCompleteUnsuccessfullyWithInitResponseDictionary"), 1u);
  EXPECT_TRUE(tracker->customIdStringValid()->valueString().isNil());
  EXPECT_FALSE(tracker->trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  EXPECT_TRUE(tracker->trackerInitNetTransactionLastCompletedDateValid()->valueDate().isNil());

  advanceBy(1);
  EXPECT_EQ(startTimes("/track/zminit").size(), 4u);
  EXPECT_EQ(tracker->customIdStringValid()->valueString(), ZMObject("taken"));
  EXPECT_TRUE(tracker->trackerInitNetTransactionTask()->doneBool());
}

TEST_F(TrackerHandlersTest, AStaleInitAnswerIsAppliedButLeavesTheInitTaskToItsCurrentTransaction) {
  // The init task's own request is answered after 15 s; a second init request, made outside the
  // task, at once.
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": true})").after(15));
  // Answers are handed out in the order of the requests, so the delayed one queued first goes to
  // the init task and this one to the request made by hand further down.
  transport_->enqueueAnswer("/track/zminit", answer(R"({"success": true, "customIdString": "stale"})"));
  auto tracker = configuredTracker();
  runUntilIdle();
  // The task's request is out but unanswered, as virtual time has not moved. This makes sure that
  // the transaction read next is one still being waited for.
  ASSERT_EQ(transport_->requests("/track/zminit").size(), 1u);
  const auto current = tracker->trackerInitNetTransactionTaskDictionaryNetTransaction();
  ASSERT_TRUE(current);
  // A second transaction of the same spec that the init task does not know of. Its spec brings the
  // answer to the same handler; being a different object from the current transaction keeps it
  // from ending the task.
  const auto stale = tracker->dictionaryNetTransactionWithSpecNameString(ZMObject("InitNetTransaction"), nullptr, true);
  ASSERT_TRUE(stale);
  runUntilIdle();

  // The answer's contents and the completion date are taken in, since they are true whoever asked.
  // The task, its transaction and the mark for this load stay as they were, and so the Initial is
  // still held back.
  EXPECT_EQ(tracker->customIdStringValid()->valueString(), ZMObject("stale"));
  EXPECT_EQ(tracker->trackerInitNetTransactionLastCompletedDateValid()->valueDate(), ZMObject::date(ZMClock::now()));
  EXPECT_FALSE(tracker->trackerInitNetTransactionTask()->lifecycleCompleteBool());
  EXPECT_FALSE(tracker->trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  EXPECT_EQ(tracker->trackerInitNetTransactionTaskDictionaryNetTransaction(), current);
  EXPECT_TRUE(transport_->requests("/track/json").empty());

  // Brings the answer to the task's own request, sent at 0 and delayed by 15 s. Now the task ends
  // and the Initial goes out, once, although two init answers have been applied.
  advanceBy(15);
  EXPECT_TRUE(tracker->trackerInitNetTransactionTask()->doneBool());
  EXPECT_TRUE(tracker->trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  EXPECT_EQ(TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "initial").size(), 1u);
}

// --- Initial

constexpr const char* kSimulatedSearchAdsAnswer = R"({"success": true, "search_ads": {
    "simulatedAttributionDetailsDictionaryBool": true,
    "simulatedAttributionDetailsDictionary": {"Version3.1": {"iad-attribution": "true"}}}})";

// The init answer supplies a simulated Search Ads result, so the lookup has something to pass on
// without a real client. That result has to be in the Initial's body and be gone once the Initial
// has succeeded.
TEST_F(TrackerHandlersTest, TheInitialsSuccessClearsPendingStoresFirstCompletedAndDropsTheSearchAdsResult) {
  transport_->enqueueAnswer("/track/zminit", answer(kSimulatedSearchAdsAnswer));
  auto tracker = configuredTracker();
  runUntilIdle();

  const auto initials = TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "initial");
  ASSERT_EQ(initials.size(), 1u);
  EXPECT_TRUE(initials[0].objectForKey("data").objectForKey("iad_attribution_details").isDictionary());
  EXPECT_FALSE(tracker->initialNetTransactionPendingBoolValid()->valueBool());
  // The store must agree with memory here: a pending flag left true in it would let a later launch
  // take the Initial as still to be sent.
  EXPECT_EQ(storedRawValue("Tracker.initialNetTransactionPendingBoolValid"), ZMObject(false));
  EXPECT_TRUE(tracker->initialNetTransactionFirstCompletedBoolValid()->valueBool());
  EXPECT_EQ(storedRawValue("Tracker.initialNetTransactionFirstCompletedBoolValid"), ZMObject(true));
  EXPECT_TRUE(tracker->searchAdsAttributionDictionary().isNil());
  EXPECT_TRUE(tracker->initialNetTransactionTask()->doneBool());
  EXPECT_FALSE(tracker->initialNetTransactionTaskDictionaryNetTransaction());
  // No update on the launch that sent the Initial.
  EXPECT_TRUE(tracker->updateNetTransactionTask()->lifecycleCompleteBool());
  // Ended but not done is how a task that was passed over differs from one that succeeded. The
  // update task has to end all the same, or the start-up sequence would wait for it.
  EXPECT_FALSE(tracker->updateNetTransactionTask()->doneBool());
  EXPECT_TRUE(TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "update").empty());
}

TEST_F(TrackerHandlersTest, AnUnsuccessfulInitialIsRetriedAndChangesNothing) {
  transport_->enqueueAnswer("/track/zminit", answer(kSimulatedSearchAdsAnswer));
  // Queued for the first request on /track/json, which is the Initial. The retry finds no queued
  // answer left and gets the default one, which succeeds.
  transport_->enqueueAnswer("/track/json", answer(R"({"success": false})"));
  auto tracker = configuredTracker();
  // One second short of the retry at 10 s, so the state between the failure and the next attempt
  // can be looked at.
  advanceBy(9);

  EXPECT_EQ(count("InitialNetTransaction didCompleteUnsuccessfullyWithInitialResponseDictionary"), 1u);
  EXPECT_TRUE(tracker->initialNetTransactionPendingBoolValid()->valueBool());
  EXPECT_FALSE(tracker->initialNetTransactionFirstCompletedBoolValid()->valueBool());
  // The result has to outlive a failed attempt, because the retry builds a new request from it.
  // Dropping it on any answer instead of on success would send the second Initial without it.
  EXPECT_FALSE(tracker->searchAdsAttributionDictionary().isNil());
  EXPECT_FALSE(tracker->initialNetTransactionTask()->lifecycleCompleteBool());

  advanceBy(1);
  const auto initials = TrackerRequests::bodiesWithAction(transport_->requests("/track/json"), "initial");
  ASSERT_EQ(initials.size(), 2u);
  EXPECT_EQ(startTimes("/track/json"), (std::vector<double>{0, 10}));
  // The retry is a new request, still with the Search Ads result.
  EXPECT_NE(initials[1].objectForKey("nt_id"), initials[0].objectForKey("nt_id"));
  EXPECT_TRUE(initials[1].objectForKey("data").objectForKey("iad_attribution_details").isDictionary());
  EXPECT_TRUE(tracker->initialNetTransactionTask()->doneBool());
  EXPECT_TRUE(tracker->initialNetTransactionFirstCompletedBoolValid()->valueBool());
}

// --- Each handler against its task: the task is ended only for its current transaction.

enum class TaskEnd { Untouched, Done, EndedNotDone, RetryArmed };

// One answer to one kind of request, with what should become of the task and of the rest of the
// state. Most answers come twice, once for the task's current transaction and once for another, so
// the pair shows what depends on being current.
struct HandlerCase {
  const char* label;
  const char* specName;
  const char* answerJSON;
  bool current;  // the answered transaction is the task's current one (not asked for updates)
  TaskEnd end;
  double retryWait;
  bool takesEffect;  // the rest of the handler's work happens
};

// A stand-in task's own schedule, told apart from the back-off's 10 s.
constexpr double kStandInRetryWait = 7;

class HandlerTaskTest : public TrackerHandlersTest, public ::testing::WithParamInterface<HandlerCase> {
 protected:
  // The Initial and the update share /track/json. The queued answer must go to the path its spec
  // uses, or the request under test would get the default answer instead.
  static const char* pathOf(std::string_view specName) {
    if (specName == "InitNetTransaction") return "/track/zminit";
    if (specName == "GetAttributionNetTransaction") return "/track/zmquery";
    return "/track/json";
  }
  static void install(ZumbrilTracker& tracker, std::string_view specName, const Task& task) {
    if (specName == "InitNetTransaction") tracker.setTrackerInitNetTransactionTask(task);
    if (specName == "InitialNetTransaction") tracker.setInitialNetTransactionTask(task);
    if (specName == "UpdateNetTransaction") tracker.setUpdateNetTransactionTask(task);
    if (specName == "GetAttributionNetTransaction") tracker.setGetAttributionTask(task);
  }
  // There is no branch for the update, as its handler has no current transaction to compare with.
  // For an update this call changes nothing.
  static void setCurrent(ZumbrilTracker& tracker, std::string_view specName,
                         const std::shared_ptr<ZumbrilDictionaryNetTransaction>& netTransaction) {
    if (specName == "InitNetTransaction") tracker.setTrackerInitNetTransactionTaskDictionaryNetTransaction(netTransaction);
    if (specName == "InitialNetTransaction") tracker.setInitialNetTransactionTaskDictionaryNetTransaction(netTransaction);
    if (specName == "GetAttributionNetTransaction") tracker.setGetAttributionTaskDictionaryNetTransaction(netTransaction);
  }
};

TEST_P(HandlerTaskTest, TheAnswerEndsTheTaskOnlyForItsCurrentTransactionAndDoesTheRestForAny) {
  const HandlerCase& param = GetParam();
  auto delegate = recordingDelegate();
  auto tracker = configuredTracker(parameters(), delegate);
  runUntilIdle();  // the start-up sequence has ended

  // The task's work is an empty function, so once started it stays in progress until something
  // outside ends or retries it. Whatever happens to it is then the handler's doing.
  const Task standIn = ZumbrilTask::taskWithNameString(
      ZMObject("StandInTask"), {}, 0,
      ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMObject(ZMArray{kStandInRetryWait}),
                                                                                    false),
      nullptr, [](const Task&) {}, nullptr, nullptr);
  // Started before it is installed, so that the handler meets a task in progress, as it would with
  // a request under way.
  standIn->evaluate();
  install(*tracker, param.specName, standIn);
  // What the answer may change, set so that a change shows (the Initial's flags only for the
  // Initial: every later request waits for an Initial ever completed).
  if (std::string_view(param.specName) == "InitialNetTransaction") {
    // The opposite of what the Initial sent during start-up left behind. Without this reset the
    // flags would already look as they should after a success, and the checks below would pass
    // even if the handler did nothing.
    tracker->initialNetTransactionPendingBoolValid()->setValueBool(true);
    tracker->initialNetTransactionFirstCompletedBoolValid()->setValueBool(false);
    tracker->setSearchAdsAttributionDictionary(ZMObject(ZMDictionary{{"Version3.1", ZMDictionary{}}}));
  }
  // A final attribution clears this flag. Setting it first shows both that a final answer clears
  // it and that every other attribution answer leaves it alone.
  tracker->attributionRequestedBoolValid()->setValueBool(true);

  // Queued only after the start-up requests have been answered, since one of them would otherwise
  // use it up.
  transport_->enqueueAnswer(pathOf(param.specName), answer(param.answerJSON));
  // Made but not sent, it merely serves as the current transaction in the stale cases. The one
  // sent is the next, so the single queued answer can belong to no other.
  const auto other = tracker->dictionaryNetTransactionWithSpecNameString(ZMObject(param.specName), nullptr, false);
  const auto answered = tracker->dictionaryNetTransactionWithSpecNameString(ZMObject(param.specName), nullptr, true);
  ASSERT_TRUE(answered && other);
  setCurrent(*tracker, param.specName, param.current ? answered : other);
  runUntilIdle();
  ASSERT_EQ(transport_->pendingCount(), 0u);

  switch (param.end) {
    // The missing retry timer matters as much as the progress: a stale failure that armed one
    // would start the current attempt again while its own answer was still to come.
    case TaskEnd::Untouched:
      EXPECT_TRUE(standIn->inProgressBool());
      EXPECT_FALSE(standIn->lifecycleCompleteBool());
      EXPECT_FALSE(standIn->retryTimer());
      break;
    case TaskEnd::Done:
      EXPECT_TRUE(standIn->lifecycleCompleteBool());
      EXPECT_TRUE(standIn->doneBool());
      break;
    case TaskEnd::EndedNotDone:
      EXPECT_TRUE(standIn->lifecycleCompleteBool());
      EXPECT_FALSE(standIn->doneBool());
      break;
    case TaskEnd::RetryArmed:
      EXPECT_FALSE(standIn->lifecycleCompleteBool());
      EXPECT_TRUE(standIn->retryTimer());
      EXPECT_EQ(standIn->retryTimerTimeInterval(), param.retryWait);
      break;
  }

  // What the handler does beyond the task. There is nothing to check here for an update, so
  // takesEffect is not read in its cases.
  const std::string_view spec = param.specName;
  if (spec == "InitNetTransaction") {
    EXPECT_EQ(tracker->customIdStringValid()->valueString(), param.takesEffect ? ZMObject("answered") : ZMObject());
  }
  if (spec == "InitialNetTransaction") {
    EXPECT_EQ(tracker->initialNetTransactionPendingBoolValid()->valueBool(), !param.takesEffect);
    EXPECT_EQ(tracker->initialNetTransactionFirstCompletedBoolValid()->valueBool(), param.takesEffect);
    EXPECT_EQ(tracker->searchAdsAttributionDictionary().isNil(), param.takesEffect);
  }
  if (spec == "GetAttributionNetTransaction") {
    const ZMObject expected = param.takesEffect ? ZMObject(ZMDictionary{{"campaign", "spring"}}) : ZMObject();
    EXPECT_EQ(tracker->attributionDictionaryValid()->valueDictionary(), expected);
    EXPECT_EQ(tracker->attributionRequestedBoolValid()->valueBool(), !param.takesEffect);
    // A stale final answer reaches the delegate too: the attribution is news for the host
    // whichever request brought it.
    EXPECT_EQ(delegate->calls.size(), param.takesEffect ? 1u : 0u);
  }
}

constexpr const char* kPlainInit = R"({"success": true, "customIdString": "answered"})";
// Holds the same custom id as the plain answer, so a back-off wrongly applied would show as
// "answered" in place of nil.
constexpr const char* kBackOffInit = R"({"success": true, "msg": ["resonance_cascade"], "customIdString": "answered"})";
constexpr const char* kUnsuccessful = R"({"success": false, "customIdString": "answered"})";
constexpr const char* kFinalAttribution = R"({"success": true, "data": {"retry": -1, "attribution": {"campaign": "spring"}}})";

// Read in pairs, the cases say that a stale answer never touches the task, while a success or a
// final attribution takes effect either way. A retry of -5 is neither a wait nor the final -1: it
// ends the current task without marking it done, and nothing is stored.
INSTANTIATE_TEST_SUITE_P(
    Answers, HandlerTaskTest,
    ::testing::Values(
        HandlerCase{"InitPlainCurrent", "InitNetTransaction", kPlainInit, true, TaskEnd::Done, 0, true},
        HandlerCase{"InitPlainStale", "InitNetTransaction", kPlainInit, false, TaskEnd::Untouched, 0, true},
        HandlerCase{"InitBackOffCurrent", "InitNetTransaction", kBackOffInit, true, TaskEnd::RetryArmed, 10, false},
        HandlerCase{"InitBackOffStale", "InitNetTransaction", kBackOffInit, false, TaskEnd::Untouched, 0, false},
        HandlerCase{"InitNotAnObjectCurrent", "InitNetTransaction", "[1, 2]", true, TaskEnd::RetryArmed,
                    kStandInRetryWait, false},
        HandlerCase{"InitNotAnObjectStale", "InitNetTransaction", "[1, 2]", false, TaskEnd::Untouched, 0, false},
        HandlerCase{"InitUnsuccessfulCurrent", "InitNetTransaction", kUnsuccessful, true, TaskEnd::RetryArmed,
                    kStandInRetryWait, false},
        HandlerCase{"InitUnsuccessfulStale", "InitNetTransaction", kUnsuccessful, false, TaskEnd::Untouched, 0, false},
        HandlerCase{"InitialSuccessCurrent", "InitialNetTransaction", R"({"success": true})", true, TaskEnd::Done, 0,
                    true},
        HandlerCase{"InitialSuccessStale", "InitialNetTransaction", R"({"success": true})", false, TaskEnd::Untouched, 0,
                    true},
        HandlerCase{"InitialUnsuccessfulCurrent", "InitialNetTransaction", kUnsuccessful, true, TaskEnd::RetryArmed,
                    kStandInRetryWait, false},
        HandlerCase{"InitialUnsuccessfulStale", "InitialNetTransaction", kUnsuccessful, false, TaskEnd::Untouched, 0,
                    false},
        // An update ends or retries the update task whoever asked for it.
        HandlerCase{"UpdateSuccessFromAnywhere", "UpdateNetTransaction", R"({"success": true})", false, TaskEnd::Done, 0,
                    false},
        HandlerCase{"UpdateUnsuccessfulFromAnywhere", "UpdateNetTransaction", kUnsuccessful, false, TaskEnd::RetryArmed,
                    kStandInRetryWait, false},
        HandlerCase{"AttributionFinalCurrent", "GetAttributionNetTransaction", kFinalAttribution, true, TaskEnd::Done, 0,
                    true},
        HandlerCase{"AttributionFinalStale", "GetAttributionNetTransaction", kFinalAttribution, false,
                    TaskEnd::Untouched, 0, true},
        HandlerCase{"AttributionRetryCurrent", "GetAttributionNetTransaction", R"({"success": true, "data": {"retry": 5}})",
                    true, TaskEnd::RetryArmed, 5, false},
        HandlerCase{"AttributionRetryStale", "GetAttributionNetTransaction", R"({"success": true, "data": {"retry": 5}})",
                    false, TaskEnd::Untouched, 0, false},
        HandlerCase{"AttributionNegativeCurrent", "GetAttributionNetTransaction",
                    R"({"success": true, "data": {"retry": -5}})", true, TaskEnd::EndedNotDone, 0, false},
        HandlerCase{"AttributionNegativeStale", "GetAttributionNetTransaction",
                    R"({"success": true, "data": {"retry": -5}})", false, TaskEnd::Untouched, 0, false},
        HandlerCase{"AttributionNoDataCurrent", "GetAttributionNetTransaction", R"({"success": true})", true,
                    TaskEnd::RetryArmed, kStandInRetryWait, false},
        HandlerCase{"AttributionNoDataStale", "GetAttributionNetTransaction", R"({"success": true})", false,
                    TaskEnd::Untouched, 0, false},
        HandlerCase{"AttributionUnsuccessfulCurrent", "GetAttributionNetTransaction", kUnsuccessful, true,
                    TaskEnd::RetryArmed, kStandInRetryWait, false},
        HandlerCase{"AttributionUnsuccessfulStale", "GetAttributionNetTransaction", kUnsuccessful, false,
                    TaskEnd::Untouched, 0, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// --- The attribution

struct AttributionCase {
  const char* label;
  const char* answerJSON;
  std::optional<double> nextQueryAfter;  // nothing: a final answer or none at all
  const char* storedJSON;                // the stored attribution afterwards; nullptr: none
  const char* storedBeforeJSON = nullptr;  // an attribution stored while the query runs
};

class AttributionAnswerTest : public TrackerHandlersTest, public ::testing::WithParamInterface<AttributionCase> {};

TEST_P(AttributionAnswerTest, TheAnswerIsAskedAgainAfterItsWaitOrStoredAndHandedToTheDelegate) {
  const AttributionCase& param = GetParam();
  // Deliberately different from every first answer, so the one delegate call can be traced to the
  // second query. In the final cases it stays unused, and a stray further query would show as a
  // second request.
  constexpr const char* kFollowingFinal = R"({"success": true, "data": {"retry": -1, "attribution": {"second": "answer"}}})";
  transport_->enqueueAnswer("/track/zmquery", answer(param.answerJSON).after(1));
  transport_->enqueueAnswer("/track/zmquery", answer(kFollowingFinal));
  auto delegate = recordingDelegate();
  auto tracker = configuredTracker(parameters({{kZMBParamRetrieveAttributionBoolKey, ZMObject(true)}}), delegate);
  // The query goes out at 7 s and its answer takes 1 s, so at 7.5 s it is under way. That is the
  // moment to store an earlier attribution that the answer then meets.
  advanceBy(7.5);
  ASSERT_EQ(startTimes("/track/zmquery"), (std::vector<double>{7}));
  if (param.storedBeforeJSON) tracker->attributionDictionaryValid()->setValueDictionary(ZMJSON::read(param.storedBeforeJSON));
  // Far beyond the longest wait in the cases, 60 s, so a query that should not be repeated would
  // have been by now.
  advanceBy(4000);

  const auto task = tracker->getAttributionTask();
  // For RetryFive the query sent at 7 s is answered at 8 and asked again at 8 + 5 = 13 s. Counting
  // from the request instead of the answer would give 12.
  if (param.nextQueryAfter) {
    // A non-final answer is asked again after its wait (counted from its arrival), and reaches no
    // delegate: the one call is the following final answer's.
    EXPECT_EQ(startTimes("/track/zmquery"), (std::vector<double>{7, 8 + *param.nextQueryAfter}));
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0].attribution, ZMObject(ZMDictionary{{"second", "answer"}}));
    EXPECT_TRUE(task->doneBool());
    return;
  }
  EXPECT_EQ(startTimes("/track/zmquery").size(), 1u);
  // The OtherNegative case. The task ends, so the start-up sequence is not held up, but it is not
  // done and the request flag stays set.
  if (!param.storedJSON) {
    // Neither final nor a wait: no delegate, and the query stays asked for a later launch.
    EXPECT_TRUE(tracker->attributionDictionaryValid()->valueDictionary().isNil());
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(tracker->attributionRequestedBoolValid()->valueBool());
    EXPECT_TRUE(task->lifecycleCompleteBool());
    EXPECT_FALSE(task->doneBool());
    return;
  }
  const ZMObject stored = ZMJSON::read(param.storedJSON);
  EXPECT_EQ(tracker->attributionDictionaryValid()->valueDictionary(), stored);
  EXPECT_EQ(storedRawValue("Tracker.attributionDictionaryValid"), stored);
  ASSERT_EQ(delegate->calls.size(), 1u);
  EXPECT_EQ(delegate->calls[0].form, "current");
  EXPECT_EQ(delegate->calls[0].attribution, stored);
  EXPECT_EQ(delegate->calls[0].tracker, tracker.get());
  EXPECT_TRUE(delegate->calls[0].onMainQueue);
  EXPECT_FALSE(tracker->attributionRequestedBoolValid()->valueBool());
  EXPECT_EQ(storedRawValue("Tracker.attributionRequestedBoolValid"), ZMObject(false));
  EXPECT_TRUE(task->doneBool());
  EXPECT_EQ(tracker->attributionDictionary(), stored);
}

// A retry may come as a number or as text: "-1" is final just like -1. One that is missing or
// unreadable means 60 s, and one from 0 up to 1 is raised to 1 s. A final answer without a
// dictionary stores {"attribution": "false"}, unless an attribution is already there, which then
// stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, AttributionAnswerTest,
    ::testing::Values(
        AttributionCase{"EmptyData", R"({"success": true, "data": {}})", 60, nullptr},
        AttributionCase{"RetryFive", R"({"success": true, "data": {"retry": 5}})", 5, nullptr},
        AttributionCase{"RetryZeroWaitsOneSecond", R"({"success": true, "data": {"retry": 0}})", 1, nullptr},
        AttributionCase{"RetryBelowOneWaitsOneSecond", R"({"success": true, "data": {"retry": 0.25}})", 1, nullptr},
        AttributionCase{"RetryUnreadable", R"({"success": true, "data": {"retry": "soon"}})", 60, nullptr},
        // Without a usable "data", retried on the attribution task's own schedule (10 s first).
        AttributionCase{"NoData", R"({"success": true})", 10, nullptr},
        AttributionCase{"DataNotADictionary", R"({"success": true, "data": "later"})", 10, nullptr},
        AttributionCase{"FinalWithout", R"({"success": true, "data": {"retry": "-1"}})", std::nullopt,
                        R"({"attribution": "false"})"},
        AttributionCase{"FinalWith", R"({"success": true, "data": {"retry": "-1", "attribution": {"campaign": "spring"}}})",
                        std::nullopt, R"({"campaign": "spring"})"},
        AttributionCase{"FinalWithAText", R"({"success": true, "data": {"retry": -1, "attribution": "organic"}})",
                        std::nullopt, R"({"attribution": "false"})"},
        AttributionCase{"FinalWithATextKeepsAnEarlierOne",
                        R"({"success": true, "data": {"retry": -1, "attribution": "organic"}})", std::nullopt,
                        R"({"earlier": "one"})", R"({"earlier": "one"})"},
        AttributionCase{"OtherNegative", R"({"success": true, "data": {"retry": -3}})", std::nullopt, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(TrackerHandlersTest, AnAnswerWithoutDataIsWarnedAboutUnderItsSpecsName) {
  transport_->enqueueAnswer("/track/zmquery", answer(R"({"success": true})"));
  configuredTracker(parameters({{kZMBParamRetrieveAttributionBoolKey, ZMObject(true)}}));
  // The query goes out at 7 s and is answered at once; its retry is not due before 17 s. At 8 s
  // there is thus one answer without data, and one warning.
  advanceBy(8);
  const auto warnings = entries("WARNING - didCompleteSuccessfullyWithResponseDictionary but has no data");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning comes from handling shared by the specs, so the spec's name is what tells a reader
  // of the log which request it was about.
  EXPECT_EQ(warnings[0].objectForKey("classNameString"), ZMObject("GetAttributionNetTransaction"));
  EXPECT_EQ(warnings[0].objectForKey("logLevelEnum"), ZMObject(3));
}

// --- The host's delegate

struct DelegateCase {
  const char* label;
  bool answersCurrent;
  bool answersDeprecated;
  const char* throwsIn;
  std::vector<std::string> forms;
  const char* questionThrowsIn = "";
};

class HostDelegateTest : public TrackerHandlersTest, public ::testing::WithParamInterface<DelegateCase> {};

TEST_P(HostDelegateTest, TheFinalAttributionReachesEachAnsweredFormOnTheMainQueueAndAThrowGoesNoFurther) {
  const DelegateCase& param = GetParam();
  transport_->enqueueAnswer("/track/zmquery", answer(kFinalAttribution));
  auto delegate = recordingDelegate();
  delegate->answersCurrent = param.answersCurrent;
  delegate->answersDeprecated = param.answersDeprecated;
  delegate->throwsIn = param.throwsIn;
  delegate->questionThrowsIn = param.questionThrowsIn;
  auto tracker = configuredTracker(parameters({{kZMBParamRetrieveAttributionBoolKey, ZMObject(true)}}), delegate);
  advanceBy(8);

  const ZMObject attribution(ZMDictionary{{"campaign", "spring"}});
  std::vector<std::string> forms;
  for (const auto& call : delegate->calls) {
    forms.push_back(call.form);
    EXPECT_TRUE(call.onMainQueue) << call.form;
    EXPECT_EQ(call.attribution, attribution) << call.form;
    if (call.form == "current") {
      EXPECT_EQ(call.tracker, tracker.get());
    }
    // The deprecated call comes after its warning.
    if (call.form == "deprecated") {
      EXPECT_EQ(call.deprecationWarningsBefore, 1u);
    }
  }
  EXPECT_EQ(forms, param.forms);
  const bool deprecatedAnsweredBool =
      param.answersDeprecated && std::string_view(param.questionThrowsIn) != "deprecated";
  EXPECT_EQ(count(kDeprecationWarning), deprecatedAnsweredBool ? 1u : 0u);
  const bool throwsBool = !std::string_view(param.throwsIn).empty() || !std::string_view(param.questionThrowsIn).empty();
  EXPECT_EQ(caughtExceptions("Tracker"), throwsBool ? 1u : 0u);
  // Stored, and the sequence ended, however the delegate answers.
  EXPECT_EQ(tracker->attributionDictionaryValid()->valueDictionary(), attribution);
  EXPECT_FALSE(tracker->attributionRequestedBoolValid()->valueBool());
  EXPECT_TRUE(tracker->getAttributionTask()->doneBool());
  EXPECT_TRUE(tracker->basicInitializationSequenceFinishTask()->doneBool());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HostDelegateTest,
    ::testing::Values(DelegateCase{"Current", true, false, "", {"current"}},
                      DelegateCase{"Deprecated", false, true, "", {"deprecated"}},
                      DelegateCase{"BothCurrentFirst", true, true, "", {"current", "deprecated"}},
                      DelegateCase{"CurrentThrows", true, true, "current", {"current", "deprecated"}},
                      DelegateCase{"DeprecatedThrows", true, true, "deprecated", {"current", "deprecated"}},
                      DelegateCase{"Neither", false, false, "", {}},
                      DelegateCase{"CurrentQuestionThrows", true, true, "", {"deprecated"}, "current"},
                      DelegateCase{"DeprecatedQuestionThrows", true, true, "", {"current"}, "deprecated"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The tracker holds the host's delegate weakly: a delegate that was given and has gone is warned
// about once per tracker; no delegate, or an invalidated tracker, says nothing.
TEST_F(TrackerHandlersTest, ADelegateThatWasGivenAndHasGoneIsWarnedAboutOncePerTracker) {
  constexpr const char* kGoneWarning = "WARNING - The tracker's delegate has been released";
  const ZMObject finalAnswer = ZMJSON::read(kFinalAttribution);
  struct Case {
    const char* label;
    bool givenBool;
    bool invalidatedBool;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"given, then gone", true, false, 1}, Case{"never given", false, false, 0},
                        Case{"gone and invalidated", true, true, 0}}) {
    SCOPED_TRACE(c.label);
    log_.clear();
    auto delegate = c.givenBool ? recordingDelegate() : nullptr;
    auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject(c.label)}}), delegate);
    runUntilIdle();
    delegate.reset();
    if (c.invalidatedBool) tracker->invalidate();
    for (int call = 0; call < 2; ++call) {
      tracker->getAttributionNetTransaction_didCompleteSuccessfully(nullptr, finalAnswer);
      runUntilIdle();
    }
    EXPECT_EQ(countContaining(kGoneWarning), c.warnings);
  }
}

}  // namespace
