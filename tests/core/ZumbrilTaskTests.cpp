/*
 * Drives a task through attempts, time-outs, retry waits, completion and reset on a virtual clock,
 * and compares its log entries and block calls with expected sequences. An evaluation starts the
 * attempt on the calling thread, while time-outs and retries are armed by a later step on the main
 * queue, so tests call runUntilIdle before looking at a timer and advanceBy to make it fire. The
 * fixture's blocks write to one call list and the log goes to one capture. The take helpers empty
 * what they read, so a check sees what happened since the last take.
 */
#include "core/ZumbrilTask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ZMDateAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Schedule = std::shared_ptr<ZumbrilTimeIntervalResonance>;
using TaskPointer = std::shared_ptr<ZumbrilTask>;

// The waits are seconds, used in order: {10, 60} gives 10 s before the first retry and 60 s before
// the second. With repeat set the schedule does not run out, and an empty array allows no retry at
// all.
Schedule schedule(ZMArray waits, bool repeat = false) {
  return ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMObject(std::move(waits)),
                                                                                        repeat);
}

// One task log entry: its message and dictionary.
struct Entry {
  std::string message;
  ZMObject dictionary;
  // Lets ElementsAre and EXPECT_EQ compare whole entries, so a wrong dictionary fails a test just
  // as a wrong message does. GoogleTest uses the stream operator below to print a mismatch.
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.message == b.message && a.dictionary == b.dictionary;
  }
  friend std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << entry.message << " " << entry.dictionary.description();
  }
};

// The "approximateRetryDate" text of a retry due `seconds` after the virtual clock's start.
ZMObject retryDateText(double seconds) {
  // The formatter's result is dereferenced, so it must hold a value here. The seconds count from
  // the clock's start, not from the moment the attempt failed.
  return ZMObject(*stringWithDateStyle(ZMObject::date(ZMVirtualScheduler::kDefaultWallClockStart + seconds),
                                       ZMDateFormatterStyle::Medium, ZMDateFormatterStyle::Long));
}

Entry start(const char* name = "T") { return {"START", ZMDictionary{{"nameString", name}}}; }
Entry startRetry(const char* progress, const char* name = "T") {
  return {"START (RETRY)", ZMDictionary{{"nameString", name}, {"retryCurrentAttemptString", progress}}};
}
Entry timeout(double limit) {
  return {"TIMEOUT", ZMDictionary{{"nameString", "T"}, {"attemptTimeoutTimeInterval", limit}}};
}
// dueAt is the time of the failure plus the wait: an attempt that fails at 25 s with a 10 s wait
// is due at 35. Callers pass the sum themselves, since nothing here derives it from wait.
Entry waitAndRetry(const char* progress, double wait, double dueAt, const char* message = "END (WAIT AND RETRY)") {
  return {message, ZMDictionary{{"nameString", "T"},
                                {"retryCurrentAttemptString", progress},
                                {"timeInterval", wait},
                                {"approximateRetryDate", retryDateText(dueAt)}}};
}
Entry extendWaitAndRetry(const char* progress, double wait, double dueAt) {
  return waitAndRetry(progress, wait, dueAt, "END (EXTEND WAIT AND RETRY)");
}
Entry end(bool wasInProgress, bool done, const char* name = "T") {
  // Both flags are expected as the strings "true" and "false", while the other numbers in these
  // dictionaries stay numbers.
  return {"END", ZMDictionary{{"nameString", name},
                              {"wasInProgressBool", wasInProgress ? "true" : "false"},
                              {"doneBool", done ? "true" : "false"}}};
}

// Matches a version 4 UUID in lowercase: the third group starts with 4 and the fourth with 8, 9, a
// or b.
const std::regex kSiteUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds tasks whose blocks leave a trace and collects what they log. Tests read both through the
// helpers below, usually taking and discarding the setup's entries and calls before the step they
// check.
class ZumbrilTaskTest : public ZMVirtualTimeTest {
 protected:
  struct Options {
    ZMObject name = "T";
    std::vector<TaskPointer> prerequisites = {};
    // Zero arms no time-out, so a test that sets no limit has only its retry timers to reckon
    // with.
    double timeout = 0;
    Schedule retrySchedule = nullptr;
    ZumbrilTask::ShouldAttemptBlock shouldAttempt = nullptr;
    // Runs inside the start block, after the call is recorded.
    std::function<void(const TaskPointer&)> onStart = nullptr;
    // The state block evaluates the task again, as the send queue's flush task does.
    bool stateEvaluates = false;
  };

  // A task whose blocks record their calls in calls_, as "start", "complete", "state" or
  // "should", with "@main" when they ran on the main queue.
  TaskPointer makeTask(Options options) {
    // Captures the fixture, so the blocks must not run after it is destroyed. The queue is checked
    // at the moment of the call, which is how a test tells an attempt started by its caller from
    // one started by a timer.
    auto record = [this](const char* what) {
      calls_.push_back(std::string(what) + (ZMQueue::main().isCurrent() ? "@main" : ""));
    };
    // Stays empty unless the test supplies an answer, so a task without the question records no
    // "should" calls.
    ZumbrilTask::ShouldAttemptBlock should;
    if (options.shouldAttempt) {
      should = [record, block = options.shouldAttempt](const TaskPointer& task) {
        record("should");
        return block(task);
      };
    }
    return ZumbrilTask::taskWithNameString(
        options.name, options.prerequisites, options.timeout, options.retrySchedule, should,
        [record, onStart = options.onStart](const TaskPointer& task) {
          // Recorded before onStart runs, so "start" is in the list even when onStart throws, and
          // it precedes the calls caused by an end inside the block.
          record("start");
          if (onStart) onStart(task);
        },
        [record](const TaskPointer&) { record("complete"); },
        [record, evaluates = options.stateEvaluates](const TaskPointer& task) {
          record("state");
          // This evaluation is nested in the operation that called the block. On an ended task it
          // does nothing, so it takes a reset for it to start the next lifecycle.
          if (evaluates) task->evaluate();
        });
  }

  // The task entries (level 5, class "Task") logged since the last call, in order.
  std::vector<Entry> takeEntries() {
    std::vector<Entry> entries;
    for (const ZMObject& info : capture_.userInfos()) {
      // START, TIMEOUT and END entries pass this filter. Warnings at level 3 do not, yet the clear
      // below drops them too, so a test must read its warnings before it takes entries.
      if (info.objectForKey("classNameString") == ZMObject("Task") && info.objectForKey("logLevelEnum") == ZMObject(5)) {
        entries.push_back({info.objectForKey("formattedString").stringValue(), info.objectForKey("dictionary")});
      }
    }
    capture_.clear();
    return entries;
  }

  // The messages of the warnings (level 3, class "Task") logged since the last clear.
  std::vector<ZMObject> warnings() const {
    // Returns the whole user info of each warning, so that a test can check the dictionary as well
    // as the text, and leaves the capture as it is.
    std::vector<ZMObject> found;
    for (const ZMObject& info : capture_.userInfos()) {
      if (info.objectForKey("classNameString") == ZMObject("Task") && info.objectForKey("logLevelEnum") == ZMObject(3)) {
        found.push_back(info);
      }
    }
    return found;
  }

  // Hands the list over and leaves an empty one, so the next call returns only what was recorded
  // in between.
  std::vector<std::string> takeCalls() { return std::exchange(calls_, {}); }

  ZMLogCapture capture_;
  std::vector<std::string> calls_;
};

// Construction

TEST_F(ZumbrilTaskTest, PlainTaskHasNoNameNoScheduleAndASixtySecondTimeOut) {
  auto task = ZumbrilTask::task();
  EXPECT_TRUE(task->nameString().isNil());
  EXPECT_TRUE(task->prerequisiteTaskArray().empty());
  EXPECT_EQ(task->attemptTimeoutTimeInterval(), 60.0);
  EXPECT_EQ(task->defaultRetryTimeIntervalResonance(), nullptr);
  EXPECT_EQ(task->retryTimeIntervalResonance(), nullptr);
  EXPECT_FALSE(task->taskShouldAttemptBoolBlock() || task->taskStartAttemptBlock() ||
               task->taskDidBecomeLifecycleCompleteBlock() || task->taskDidMutateStateBlock());
  EXPECT_FALSE(task->inProgressBool() || task->doneBool() || task->lifecycleCompleteBool());
  EXPECT_EQ(task->retryTimerTimeInterval(), 0.0);

  // Without blocks it still runs its attempt, under its unnamed name and its 60 s limit.
  task->evaluate();
  EXPECT_THAT(takeEntries(), ElementsAre(Entry{"START", ZMDictionary{{"nameString", "(unnamed)"}}}));
  runUntilIdle();
  ASSERT_NE(task->attemptTimeoutTimer(), nullptr);
  EXPECT_EQ(task->attemptTimeoutTimer()->timeInterval(), 60.0);
  // No schedule is set, so the time-out at 60 s ends the lifecycle not done instead of leading to
  // a retry.
  advanceBy(60);
  EXPECT_THAT(takeEntries(), ElementsAre(Entry{"TIMEOUT", ZMDictionary{{"nameString", "(unnamed)"},
                                                                       {"attemptTimeoutTimeInterval", 60.0}}},
                                         end(true, false, "(unnamed)")));
}

TEST_F(ZumbrilTaskTest, FactoryTakesItsArgumentsAndRefusesATaskWithoutStartBlock) {
  auto prerequisite = ZumbrilTask::task();
  auto retrySchedule = schedule({10});
  auto task = makeTask({.name = "N", .prerequisites = {prerequisite}, .timeout = -5, .retrySchedule = retrySchedule});
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->nameString(), ZMObject("N"));
  EXPECT_THAT(task->prerequisiteTaskArray(), ElementsAre(prerequisite));
  EXPECT_EQ(task->attemptTimeoutTimeInterval(), -5.0);  // stored unchanged
  EXPECT_EQ(task->defaultRetryTimeIntervalResonance(), retrySchedule);
  EXPECT_EQ(task->retryTimeIntervalResonance(), retrySchedule);
  EXPECT_THAT(warnings(), IsEmpty());

  // The missing start block is what gets the task refused, since makeTask also leaves the
  // should-attempt block empty and causes no warning. The caller gets a null pointer and has to
  // check for it.
  auto refused = ZumbrilTask::taskWithNameString("N", {}, 25, retrySchedule, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(refused, nullptr);
  const auto found = warnings();
  ASSERT_EQ(found.size(), 1u);
  const std::string message = found[0].objectForKey("formattedString").stringValue();
  // regex_match must cover the whole message, so nothing may follow the 36 characters of the
  // identifier.
  EXPECT_TRUE(std::regex_match(message, std::regex("WARNING " + std::string("[0-9a-f-]{36}")))) << message;
  EXPECT_TRUE(found[0].objectForKey("dictionary").isNil());
}

TEST_F(ZumbrilTaskTest, NewDefaultScheduleReplacesTheOneInUseOnlyWhileThatIsTheDefault) {
  auto task = ZumbrilTask::task();
  const Schedule first = schedule({1}), second = schedule({2}), override = schedule({3}), third = schedule({4});
  task->setDefaultRetryTimeIntervalResonance(first);  // nil in use was the (nil) default
  EXPECT_EQ(task->retryTimeIntervalResonance(), first);
  task->setDefaultRetryTimeIntervalResonance(second);
  EXPECT_EQ(task->retryTimeIntervalResonance(), second);

  task->setAttemptTimeoutTimeInterval(0);
  task->evaluate();
  // An end that brings its own schedule changes the one in use but not the default. The two then
  // differ, so setting third below replaces the default alone.
  task->endAttemptWithDoneBool(false, true, override);
  EXPECT_EQ(task->retryTimeIntervalResonance(), override);
  task->setDefaultRetryTimeIntervalResonance(third);
  EXPECT_EQ(task->defaultRetryTimeIntervalResonance(), third);
  EXPECT_EQ(task->retryTimeIntervalResonance(), override);
}

// Starting

TEST_F(ZumbrilTaskTest, FirstEvaluationStartsOnTheCallersThreadAndTheTimeOutFollowsOnTheMainQueue) {
  auto task = makeTask({.timeout = 25});
  task->evaluate();
  EXPECT_TRUE(task->inProgressBool());  // at once, for the owner's next evaluation
  EXPECT_THAT(takeEntries(), ElementsAre(start()));
  // There is no "@main" suffix because the start block ran inside evaluate, before the main queue
  // had a turn.
  EXPECT_THAT(takeCalls(), ElementsAre("start"));
  EXPECT_EQ(task->attemptTimeoutTimer(), nullptr);  // asked for, not made yet

  runUntilIdle();
  ASSERT_NE(task->attemptTimeoutTimer(), nullptr);
  EXPECT_EQ(task->attemptTimeoutTimer()->timeInterval(), 25.0);

  task->evaluate();  // in progress: nothing
  EXPECT_THAT(takeEntries(), IsEmpty());
  EXPECT_THAT(takeCalls(), IsEmpty());
}

TEST_F(ZumbrilTaskTest, NoTimeOutIsArmedForALimitOfZeroOrLessOrForAStartThatCompletes) {
  for (double limit : {0.0, -1.0}) {
    auto task = makeTask({.timeout = limit});
    task->evaluate();
    runUntilIdle();
    EXPECT_EQ(task->attemptTimeoutTimer(), nullptr) << limit;
  }
  takeEntries();
  takeCalls();

  // The completion happens inside the start block, before evaluate returns, so no time-out is
  // made. The delayed count of zero shows that nothing is left waiting in the scheduler.
  auto completing = makeTask({.timeout = 25, .onStart = [](const TaskPointer& task) { task->completeIfNotCompleted(); }});
  completing->evaluate();
  EXPECT_THAT(takeEntries(), ElementsAre(start(), end(true, true)));
  EXPECT_THAT(takeCalls(), ElementsAre("start", "complete", "state"));
  runUntilIdle();
  EXPECT_EQ(completing->attemptTimeoutTimer(), nullptr);
  EXPECT_EQ(scheduler().delayedCount(), 0u);
}

// Time-outs and retries

TEST_F(ZumbrilTaskTest, TimedOutAttemptsWaitThroughTheScheduleAndThenEnd) {
  // Each failure uses the next wait: time-out at 25 s, retry at 35, time-out at 60, retry at 120,
  // time-out at 145. By then both waits are used, so the third failure ends the lifecycle not
  // done.
  auto task = makeTask({.timeout = 25, .retrySchedule = schedule({10, 60})});
  task->evaluate();
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(start()));
  takeCalls();

  advanceBy(25);
  EXPECT_THAT(takeEntries(), ElementsAre(timeout(25), waitAndRetry("(1 of 2)", 10, 35)));
  EXPECT_TRUE(task->inProgressBool());
  EXPECT_EQ(task->retryTimerTimeInterval(), 10.0);
  EXPECT_THAT(takeCalls(), IsEmpty());  // waiting: neither the lifecycle nor the state block

  // Stops at 34.5 s, half a second short of the due time, so that a retry starting early would be
  // caught.
  advanceBy(9.5);
  EXPECT_THAT(takeEntries(), IsEmpty());
  advanceBy(0.5);
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(1 of 2)")));
  EXPECT_THAT(takeCalls(), ElementsAre("start@main"));

  advanceBy(25);
  EXPECT_THAT(takeEntries(), ElementsAre(timeout(25), waitAndRetry("(2 of 2)", 60, 120)));
  advanceBy(60);
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(2 of 2)")));
  advanceBy(25);
  EXPECT_THAT(takeEntries(), ElementsAre(timeout(25), end(true, false)));
  EXPECT_THAT(takeCalls(), ElementsAre("start@main", "complete@main", "state@main"));
  EXPECT_FALSE(task->inProgressBool());
  EXPECT_TRUE(task->lifecycleCompleteBool());
  EXPECT_FALSE(task->doneBool());

  // Goes far beyond the limit and both waits, to show that the ended lifecycle left no timer
  // behind.
  advanceBy(10000);
  EXPECT_THAT(takeEntries(), IsEmpty());
  EXPECT_THAT(takeCalls(), IsEmpty());
}

TEST_F(ZumbrilTaskTest, EndingAnAttempt) {
  // One row for each way to end an attempt. The call list also encodes the outcome: empty means
  // that a retry is waiting, filled that the lifecycle ended. The loop derives the expected flags
  // and the presence of the retry timer from that.
  struct EndCase {
    const char* name;
    Schedule defaultSchedule;
    bool done;
    bool allowRetry;
    Schedule override;
    std::vector<Entry> entries;
    std::vector<std::string> calls;
  };
  const Schedule override = schedule({5, 5});
  const EndCase cases[] = {
      {"done", schedule({10}), true, false, nullptr, {end(true, true)}, {"complete", "state"}},
      {"done with retry allowed", schedule({10}), true, true, nullptr, {end(true, true)}, {"complete", "state"}},
      {"not done without retry", schedule({10}), false, false, nullptr, {end(true, false)}, {"complete", "state"}},
      {"retry without a schedule", nullptr, false, true, nullptr, {end(true, false)}, {"complete", "state"}},
      {"retry with an exhausted schedule", schedule({}), false, true, nullptr, {end(true, false)}, {"complete", "state"}},
      {"retry", schedule({10}), false, true, nullptr, {waitAndRetry("(1 of 1)", 10, 10)}, {}},
      {"retry with a schedule in place of the default", schedule({10}), false, true, override,
       {waitAndRetry("(1 of 2)", 5, 5)}, {}},
      {"done with a schedule in place of the default", schedule({10}), true, false, override, {end(true, true)},
       {"complete", "state"}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The override is shared by two cases and keeps its position between them, so it goes back to
    // its start here. Otherwise "(1 of 2)" would hold only for the first case that uses it.
    override->reset();
    auto task = makeTask({.retrySchedule = c.defaultSchedule});
    task->evaluate();
    takeEntries();
    takeCalls();
    task->endAttemptWithDoneBool(c.done, c.allowRetry, c.override);
    runUntilIdle();
    EXPECT_EQ(takeEntries(), c.entries);
    EXPECT_EQ(takeCalls(), c.calls);
    EXPECT_EQ(task->doneBool(), c.done);
    EXPECT_EQ(task->lifecycleCompleteBool(), !c.calls.empty());
    EXPECT_EQ(task->inProgressBool(), c.calls.empty());
    // The override becomes the schedule in use even when the attempt ended done and no wait
    // followed.
    EXPECT_EQ(task->retryTimeIntervalResonance(), c.override ? c.override : c.defaultSchedule);
    EXPECT_EQ(task->defaultRetryTimeIntervalResonance(), c.defaultSchedule);
    EXPECT_EQ(task->retryTimer() != nullptr, c.calls.empty());
  }
}

TEST_F(ZumbrilTaskTest, EndingWithRetryWhileARetryWaitsRestartsTheSameWaitFromNow) {
  auto retrySchedule = schedule({10, 60});
  auto task = makeTask({.retrySchedule = retrySchedule});
  task->evaluate();
  task->endAttemptWithDoneBool(false, true, nullptr);
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(start(), waitAndRetry("(1 of 2)", 10, 10)));

  advanceBy(4);
  // The 10 s wait starts over at 4 s, so the retry is due at 14 instead of 10. The schedule's
  // position stays at 1, which keeps the 60 s wait for the next real failure.
  task->endAttemptWithDoneBool(false, true, nullptr);
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(extendWaitAndRetry("(1 of 2)", 10, 14)));
  EXPECT_EQ(retrySchedule->currentAttemptInteger(), 1);

  advanceBy(9.9);  // the first wait would have ended at 10 s: nothing starts early
  EXPECT_THAT(takeEntries(), IsEmpty());
  advanceBy(0.1);
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(1 of 2)")));
}

TEST_F(ZumbrilTaskTest, TimeOutThatFiresDuringTheRetryWaitExtendsIt) {
  // The start block fails the attempt before its time-out exists, so the time-out is still made
  // and fires during the wait.
  int attempts = 0;
  auto task = makeTask({.timeout = 5, .retrySchedule = schedule({10}), .onStart = [&](const TaskPointer& self) {
                          ++attempts;
                          self->endAttemptWithDoneBool(false, true, nullptr);
                        }});
  task->evaluate();
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(start(), waitAndRetry("(1 of 1)", 10, 10)));
  ASSERT_NE(task->attemptTimeoutTimer(), nullptr);

  // The 5 s limit runs out while the retry due at 10 is waiting. It is treated as an end during
  // the wait: the same 10 s begin again at 5 and the retry moves to 15, without using up another
  // wait of the schedule.
  advanceBy(5);
  EXPECT_THAT(takeEntries(), ElementsAre(timeout(5), extendWaitAndRetry("(1 of 1)", 10, 15)));
  advanceBy(9.9);
  EXPECT_EQ(attempts, 1);
  advanceBy(0.1);
  // The retry fails at once too; its schedule is used up, so the lifecycle ends.
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(1 of 1)"), end(true, false)));
  EXPECT_EQ(attempts, 2);
  advanceBy(100);
  EXPECT_THAT(takeEntries(), IsEmpty());
}

// Should-attempt and prerequisites

TEST_F(ZumbrilTaskTest, TaskThatShouldNotAttemptEndsAtOnceNotDoneWhateverItsPrerequisites) {
  // This prerequisite never ends, so a task that waited for it before acting on the block's answer
  // would log nothing. The END entry shows that the refusal counts first, and its first flag is
  // false because no attempt had started.
  auto unfinished = ZumbrilTask::task();
  auto task = makeTask({.prerequisites = {unfinished}, .shouldAttempt = [](const TaskPointer&) { return false; }});
  task->evaluate();
  EXPECT_THAT(takeEntries(), ElementsAre(end(false, false)));
  EXPECT_THAT(takeCalls(), ElementsAre("should", "complete", "state"));
  EXPECT_TRUE(task->lifecycleCompleteBool());

  task->evaluate();  // ended: the block is not asked again
  EXPECT_THAT(takeCalls(), IsEmpty());
  EXPECT_THAT(takeEntries(), IsEmpty());
}

TEST_F(ZumbrilTaskTest, TaskInProgressThatShouldNoLongerAttemptIsLeftAlone) {
  bool should = true;
  auto task = makeTask({.shouldAttempt = [&](const TaskPointer&) { return should; }});
  task->evaluate();
  should = false;
  // A refusal ends only a task that has no attempt running. The block is asked again, as the
  // second "should" shows, but its answer changes nothing.
  task->evaluate();
  EXPECT_THAT(takeEntries(), ElementsAre(start()));
  EXPECT_THAT(takeCalls(), ElementsAre("should", "start", "should"));
  EXPECT_TRUE(task->inProgressBool());
  EXPECT_FALSE(task->lifecycleCompleteBool());
}

TEST_F(ZumbrilTaskTest, PrerequisiteThatEndsDoneOrNotReleasesTheWaitingTask) {
  for (bool done : {true, false}) {
    SCOPED_TRACE(done);
    auto prerequisite = makeTask({.name = "P"});
    auto task = makeTask({.prerequisites = {prerequisite}, .shouldAttempt = [](const TaskPointer&) { return true; }});
    // The prerequisite's end evaluates the waiting task, as the tracker's task list does.
    prerequisite->setTaskDidMutateStateBlock([weak = std::weak_ptr<ZumbrilTask>(task)](const TaskPointer&) {
      if (auto waiting = weak.lock()) waiting->evaluate();
    });

    task->evaluate();
    EXPECT_THAT(takeEntries(), IsEmpty());
    EXPECT_FALSE(task->shouldAttemptNowBool());
    // The evaluation asks the block even while P is unfinished, and shouldAttemptNowBool answers
    // without asking it, so the two calls leave a single "should".
    EXPECT_THAT(takeCalls(), ElementsAre("should"));

    prerequisite->evaluate();
    prerequisite->endAttemptWithDoneBool(done, false, nullptr);
    // P's end runs its state block, and the waiting task starts inside that call without the queue
    // being run. A P that ended not done releases it just the same.
    EXPECT_THAT(takeEntries(), ElementsAre(start("P"), end(true, done, "P"), start()));
    EXPECT_THAT(takeCalls(), ElementsAre("start", "complete", "should", "start"));
    EXPECT_TRUE(task->inProgressBool());
  }
}

TEST_F(ZumbrilTaskTest, AnAnswerGivenBeforeThePrerequisitesEndedNeverStartsTheTask) {
  // The prerequisite ends on another thread while this one asks the question, as the task list's
  // evaluations run on several threads: the answer predates the end, and the end's own evaluation
  // of the waiting task comes after it.
  auto prerequisite = makeTask({.name = "P"});
  prerequisite->evaluate();
  // The answer is computed first and P completed after it, so the first evaluation receives true
  // from a time when P was still running. The second finds P done and gets false, its
  // completeIfNotCompleted has no effect, and the task ends without an attempt.
  auto task = makeTask({.prerequisites = {prerequisite}, .shouldAttempt = [prerequisite](const TaskPointer&) {
                          const bool answer = !prerequisite->doneBool();  // only while P has not ended done
                          prerequisite->completeIfNotCompleted();
                          return answer;
                        }});
  task->evaluate();
  EXPECT_FALSE(task->inProgressBool()) << "started on an answer given before its prerequisite ended";
  task->evaluate();  // the prerequisite end's evaluation
  EXPECT_THAT(takeEntries(), ElementsAre(start("P"), end(true, true, "P"), end(false, false)));
}

// Completion and reset

TEST_F(ZumbrilTaskTest, CompletedTaskIgnoresFurtherEndsUntilResetThenStartsAfreshWithItsFirstWait) {
  auto retrySchedule = schedule({10, 60});
  auto task = makeTask({.retrySchedule = retrySchedule});
  task->evaluate();
  task->endAttemptWithDoneBool(false, true, nullptr);
  advanceBy(10);
  task->completeIfNotCompleted();
  EXPECT_THAT(takeEntries(),
              ElementsAre(start(), waitAndRetry("(1 of 2)", 10, 10), startRetry("(1 of 2)"), end(true, true)));
  takeCalls();

  task->completeIfNotCompleted();
  task->endAttemptWithDoneBool(false, true, nullptr);
  task->evaluate();
  runUntilIdle();
  EXPECT_THAT(takeEntries(), IsEmpty());
  EXPECT_THAT(takeCalls(), IsEmpty());
  EXPECT_TRUE(task->doneBool());

  task->reset();
  EXPECT_THAT(takeEntries(), IsEmpty());  // a reset logs nothing
  EXPECT_THAT(takeCalls(), ElementsAre("state"));
  EXPECT_FALSE(task->doneBool() || task->lifecycleCompleteBool() || task->inProgressBool());
  EXPECT_EQ(retrySchedule->currentAttemptInteger(), 0);

  task->evaluate();
  task->endAttemptWithDoneBool(false, true, nullptr);
  runUntilIdle();
  // The clock stands at 10 s and the reset put the schedule back to its start. The new lifecycle
  // therefore waits 10 s again, due at 20, and not the 60 s that would have come next.
  EXPECT_THAT(takeEntries(), ElementsAre(start(), waitAndRetry("(1 of 2)", 10, 20)));
}

TEST_F(ZumbrilTaskTest, ResetWhileARetryWaitsKeepsTheRetry) {
  auto task = makeTask({.retrySchedule = schedule({10, 60})});
  task->evaluate();
  task->endAttemptWithDoneBool(false, true, nullptr);
  runUntilIdle();
  advanceBy(3);
  takeEntries();
  takeCalls();

  // The reset restarts the schedule but leaves the attempt in progress and its timer running, so
  // the retry still comes at 10 s.
  task->reset();
  EXPECT_THAT(takeCalls(), ElementsAre("state"));
  EXPECT_TRUE(task->inProgressBool());
  EXPECT_NE(task->retryTimer(), nullptr);
  task->evaluate();  // in progress: the evaluation does not start it
  EXPECT_THAT(takeEntries(), IsEmpty());

  advanceBy(7);  // the timer starts the retry; the schedule has restarted
  // The reset moved the position from 1 back to 0 and the timer does not advance it, so the retry
  // reports "(0 of 2)".
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(0 of 2)")));
  task->endAttemptWithDoneBool(false, true, nullptr);
  // A reset before the arming step has run leaves that arming in force as well.
  task->reset();
  // Ending the attempt only asked for the retry. The arming step runs here, after the reset, so
  // its entry shows position 0 together with the 10 s wait.
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(waitAndRetry("(0 of 2)", 10, 20)));
  advanceBy(10);
  EXPECT_THAT(takeEntries(), ElementsAre(startRetry("(0 of 2)")));
}

TEST_F(ZumbrilTaskTest, RetryAskedForByAnEndedLifecycleNeverStartsTheNextOne) {
  // Covers the two moments at which a retry from an ended lifecycle could still act: when the main
  // queue arms it and when its timer fires. By then the next lifecycle is already in progress, so
  // inProgressBool alone cannot show that the request is out of date.
  struct GuardCase {
    const char* name;
    bool armingStepRunsFirst;  // else the end and the reset come before the main queue arms the retry
  };
  for (const GuardCase& c : {GuardCase{"before the arming step", false}, GuardCase{"before the timer", true}}) {
    SCOPED_TRACE(c.name);
    // The clock runs on between the cases, so due times are counted from each case's own start.
    // The second case begins at 100 s and expects its retry date at 110.
    const double startedAt = scheduler().elapsed();
    // As the send queue's flush task: the state block evaluates it again after a reset.
    auto task = makeTask({.retrySchedule = schedule({10}, true), .stateEvaluates = true});
    task->evaluate();
    task->endAttemptWithDoneBool(false, true, nullptr);
    if (c.armingStepRunsFirst) runUntilIdle();
    task->endAttemptWithDoneBool(true, false, nullptr);
    task->reset();  // and its state block starts the next lifecycle
    ASSERT_TRUE(task->inProgressBool());
    runUntilIdle();
    // Goes well past the old retry's due time. Had that retry survived, a START (RETRY) entry
    // would follow the new lifecycle's START.
    advanceBy(100);

    std::vector<Entry> expected{start()};
    // Only an arming step that ran before the end leaves this entry. The escaped bytes are the
    // infinity sign in UTF-8, shown as the total of a repeating schedule.
    if (c.armingStepRunsFirst) expected.push_back(waitAndRetry("(1 of \xE2\x88\x9E)", 10, startedAt + 10));
    expected.push_back(end(true, true));
    expected.push_back(start());
    EXPECT_EQ(takeEntries(), expected);
    EXPECT_EQ(task->retryTimer(), nullptr);
    EXPECT_TRUE(task->inProgressBool());
    // The new lifecycle's own failure waits from the restarted schedule's first wait.
    task->endAttemptWithDoneBool(false, true, nullptr);
    runUntilIdle();
    EXPECT_EQ(takeEntries(), std::vector<Entry>{waitAndRetry("(1 of \xE2\x88\x9E)", 10, scheduler().elapsed() + 10)});
    // Ends the second lifecycle and discards its entries and calls, so that the next case begins
    // with empty lists.
    task->completeIfNotCompleted();
    takeEntries();
    takeCalls();
  }
}

// Exceptions

TEST_F(ZumbrilTaskTest, CallersOperationsLetExceptionsThrough) {
  bool throwing = true;
  auto task = makeTask({.onStart = [&](const TaskPointer&) {
    if (throwing) throw std::runtime_error("start failed");
  }});
  // The first attempt runs inside evaluate, so the exception reaches the caller. START was logged
  // and the task marked in progress before the block threw.
  EXPECT_THROW(task->evaluate(), std::runtime_error);
  EXPECT_TRUE(task->inProgressBool());  // left as the failed step reached it
  throwing = false;
  task->completeIfNotCompleted();  // the task is not wedged
  EXPECT_THAT(takeEntries(), ElementsAre(start(), end(true, true)));

  task->setTaskDidMutateStateBlock([](const TaskPointer&) { throw std::runtime_error("state failed"); });
  EXPECT_THROW(task->reset(), std::runtime_error);
  // The flag is cleared before the state block runs, so the reset has taken effect although it
  // threw.
  EXPECT_FALSE(task->lifecycleCompleteBool());
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(ZumbrilTaskTest, TimerHandlersAndTheArmingStepCatchAndReportExceptions) {
  // The time-out's end runs a throwing lifecycle block.
  auto timedOut = makeTask({.timeout = 5});
  timedOut->setTaskDidBecomeLifecycleCompleteBlock([](const TaskPointer&) { throw std::runtime_error("complete"); });
  timedOut->evaluate();
  advanceBy(5);
  // The lifecycle is marked complete before its block is called, so the exception does not undo
  // the end.
  EXPECT_TRUE(timedOut->lifecycleCompleteBool());

  // A retry's start block throws.
  int starts = 0;
  auto retried = makeTask({.retrySchedule = schedule({10}), .onStart = [&](const TaskPointer&) {
                             // The first start runs inside evaluate, where an exception would pass
                             // through to the test. Throwing on the second puts it in the retry
                             // timer's handler instead.
                             if (++starts == 2) throw std::runtime_error("retry");
                           }});
  retried->evaluate();
  retried->endAttemptWithDoneBool(false, true, nullptr);
  advanceBy(10);
  EXPECT_EQ(starts, 2);

  // An observer of the log throws while the retry is being armed.
  auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [](const ZMNotification& notification) {
        // Reacts only to the entry written by the arming step. START is logged undisturbed and
        // endAttemptWithDoneBool returns normally, so the exception arises while runUntilIdle runs
        // the main queue.
        if (notification.userInfo.objectForKey("formattedString") == ZMObject("END (WAIT AND RETRY)")) {
          throw std::runtime_error("arming");
        }
      });
  auto armed = makeTask({.retrySchedule = schedule({10})});
  armed->evaluate();
  armed->endAttemptWithDoneBool(false, true, nullptr);
  runUntilIdle();
  // The center is shared, so an observer left behind would go on throwing for later tasks that
  // wait for a retry.
  ZMNotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(armed->retryTimer(), nullptr);  // the failed step armed nothing
  EXPECT_TRUE(armed->inProgressBool());

  // No entries are taken earlier in this test, because that would clear the reports of the first
  // two failures.
  const auto reports = warnings();
  ASSERT_EQ(reports.size(), 3u);
  std::set<std::string> sites;
  const char* const reasons[] = {"complete", "retry", "arming"};
  // The reports come in the order in which the three failures were provoked, so the index also
  // selects the expected reason.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const std::string message = reports[i].objectForKey("formattedString").stringValue();
    // Searching backwards from position 0 makes this a prefix test. It has to stop the test on
    // failure, because substr below throws when the message is shorter than the prefix.
    ASSERT_EQ(message.rfind("EXCEPTION (CAUGHT) ", 0), 0u) << message;
    const std::string site = message.substr(std::string("EXCEPTION (CAUGHT) ").size());
    EXPECT_TRUE(std::regex_match(site, kSiteUUID)) << site;
    sites.insert(site);
    EXPECT_EQ(reports[i].objectForKey("dictionary"),
              ZMObject(ZMDictionary{{"exception.reasonString", reasons[i]}}));
  }
  EXPECT_EQ(sites.size(), 3u);  // each site its own identifier
}

}  // namespace
