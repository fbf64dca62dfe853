/*
 * Runs a unit of work as a series of attempts with time-outs and retry waits. Public operations
 * and timer handlers change state under the task's lock through the steps named Locked, then
 * release it before running the owner's blocks; an ended lifecycle travels out of the lock as a
 * LifecycleEnding for that purpose. Timers are requested through the main queue, so a request or a
 * firing can arrive late. Late ones are recognised by comparing the timer itself and, for retries,
 * the generation number.
 */
#include "core/ZumbrilTask.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "core/ZMDateAdditions.hpp"
#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"

namespace {

using Guard = std::lock_guard<ZMRecursiveLock>;

// Log sites.
constexpr const char* kMissingStartBlockSiteUUID = "e43d915e-f9c5-404c-8dc0-a4b5ceb14d6a";
constexpr const char* kAttemptTimeoutSiteUUID = "e58e163a-8bdc-4e7a-aa03-920b66449b7a";
constexpr const char* kArmRetryTimerSiteUUID = "993c03d6-15ce-492e-a020-7c34ff74624d";
constexpr const char* kRetryTimerSiteUUID = "605fad0e-57c2-4b01-af79-ab9ad92de07a";

const ZMObject& classNameString() {
  static const ZMObject name("Task");
  return name;
}

void printEntry(std::string_view message, ZMDictionary dictionary) {
  // The messages hold no directive: each is its own format.
  ZumbrilLogController::shared().printWithLogLevelEnum(5, classNameString(), ZMObject(std::move(dictionary)), message);
}

// Must be called inside a catch block, since std::current_exception is null when no exception is
// being handled.
void reportCaughtException(const char* uuidString) {
  ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), uuidString,
                                                                 std::current_exception());
}

ZMObject boolText(bool value) { return ZMObject(value ? "true" : "false"); }

// Invalidates the timer, if it still exists, and forgets it.
void invalidateAndDrop(std::weak_ptr<ZMTimer>& timer) {
  // The reference is weak, so a timer that has already gone is simply forgotten.
  if (auto pending = timer.lock()) pending->invalidate();
  timer.reset();
}

}  // namespace

// Construction

std::shared_ptr<ZumbrilTask> ZumbrilTask::taskWithNameString(
    ZMObject nameString, std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray,
    double attemptTimeoutTimeInterval, std::shared_ptr<ZumbrilTimeIntervalResonance> defaultRetryTimeIntervalResonance,
    ShouldAttemptBlock taskShouldAttemptBoolBlock, StartAttemptBlock taskStartAttemptBlock,
    LifecycleCompleteBlock taskDidBecomeLifecycleCompleteBlock, StateBlock taskDidMutateStateBlock) {
  if (!taskStartAttemptBlock) {
    ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), kMissingStartBlockSiteUUID);
    return nullptr;
  }
  auto made = task();
  made->nameString_ = std::move(nameString);
  made->prerequisiteTaskArray_ = std::move(prerequisiteTaskArray);
  made->attemptTimeoutTimeInterval_.store(attemptTimeoutTimeInterval);
  // Copied here and moved on the next line, so both fields hold the same schedule. The setter of
  // the default later compares them to see whether the default is still in use.
  made->retryTimeIntervalResonance_ = defaultRetryTimeIntervalResonance;
  made->defaultRetryTimeIntervalResonance_ = std::move(defaultRetryTimeIntervalResonance);
  made->taskShouldAttemptBoolBlock_ = std::move(taskShouldAttemptBoolBlock);
  made->taskStartAttemptBlock_ = std::move(taskStartAttemptBlock);
  made->taskDidBecomeLifecycleCompleteBlock_ = std::move(taskDidBecomeLifecycleCompleteBlock);
  made->taskDidMutateStateBlock_ = std::move(taskDidMutateStateBlock);
  return made;
}

std::shared_ptr<ZumbrilTask> ZumbrilTask::task() { return std::make_shared<ZumbrilTask>(Private{}); }

// Evaluation and attempts

void ZumbrilTask::evaluate() {
  // Keeps the task alive until the blocks have run, even if one of them drops the owner's last
  // reference.
  const auto self = shared_from_this();
  if (lifecycleCompleteBool()) return;
  // Read before the question, so that a start always rests on an answer given after every
  // prerequisite had ended: one that ends on another thread meanwhile is followed by its owner's
  // evaluation of this task, which asks again.
  const bool prerequisitesEndedBool = prerequisiteTaskArrayLifecycleCompleteBool();
  if (shouldAttemptBool()) {
    // Nothing is changed or remembered here: the task starts when a later evaluation finds the
    // prerequisites ended.
    if (!prerequisitesEndedBool) return;
    {
      Guard guard(lock_);
      // Checked and marked in one step: two threads evaluating at once start one attempt.
      if (lifecycleCompleteBool() || !shouldAttemptNowBool()) return;
      beginAttemptLocked();
    }
    runAttempt(self);
    return;
  }
  LifecycleEnding ending;
  {
    Guard guard(lock_);
    // A negative answer does not stop work under way, retry waits included. Otherwise the call
    // below ends the lifecycle as not done, or yields an empty ending if another thread has ended
    // it since the first check.
    if (inProgressBool()) return;
    ending = endAttemptLocked(false, false, nullptr);
  }
  ending.run(self);
}

void ZumbrilTask::startAttempt() {
  const auto self = shared_from_this();
  {
    Guard guard(lock_);
    beginAttemptLocked();
  }
  runAttempt(self);
}

void ZumbrilTask::beginAttemptLocked() {
  // Read before the flag is set below. The flag stays set through a retry wait, so finding it set
  // marks this attempt as a retry.
  const bool retryBool = inProgressBool();
  ZMDictionary dictionary{{"nameString", nameValueLocked()}};
  if (retryBool) dictionary.setObject(retryCurrentAttemptStringLocked(), "retryCurrentAttemptString");
  printEntry(retryBool ? "START (RETRY)" : "START", std::move(dictionary));
  inProgressBool_.store(true);
}

void ZumbrilTask::runAttempt(const std::shared_ptr<ZumbrilTask>& self) {
  // The getter copies the block under the lock and the call is made without it, so the block may
  // end the attempt or replace itself. A task made by task() may have no start block, in which
  // case nothing is called.
  if (StartAttemptBlock start = taskStartAttemptBlock()) start(self);
  Guard guard(lock_);
  // The start block may have ended the attempt before returning.
  if (!inProgressBool()) return;
  invalidateAndDrop(attemptTimeoutTimer_);
  // The interval is read once per attempt, so a later change applies from the next attempt on.
  // With 0 or less no time-out is requested, and the previous one has already been dropped.
  const double timeInterval = attemptTimeoutTimeInterval();
  if (timeInterval > 0) {
    ZMQueue::main().async([self, timeInterval] { self->armAttemptTimeoutTimer(timeInterval); });
  }
}

void ZumbrilTask::armAttemptTimeoutTimer(double timeInterval) {
  Guard guard(lock_);
  invalidateAndDrop(attemptTimeoutTimer_);
  // The lifecycle may have ended between the request and this main-queue step; a timer made now
  // would have nothing to limit.
  if (!inProgressBool()) return;
  auto self = shared_from_this();
  attemptTimeoutTimer_ = ZMTimer::scheduledTimerWithTimeInterval(
      timeInterval, [self](const std::shared_ptr<ZMTimer>& timer) { self->attemptTimeoutTimerDidFire(timer); });
}

void ZumbrilTask::attemptTimeoutTimerDidFire(const std::shared_ptr<ZMTimer>& timer) {
  try {
    LifecycleEnding ending;
    {
      Guard guard(lock_);
      // A time-out that an end or a newer arming replaced while it was due does nothing.
      if (attemptTimeoutTimer_.lock() != timer) return;
      invalidateAndDrop(attemptTimeoutTimer_);
      printEntry("TIMEOUT", ZMDictionary{{"nameString", nameValueLocked()},
                                         {"attemptTimeoutTimeInterval", attemptTimeoutTimeInterval()}});
      // A time-out is an end that is not done but may retry. With no schedule, or an exhausted
      // one, it ends the lifecycle instead.
      ending = endAttemptLocked(false, true, nullptr);
    }
    ending.run(shared_from_this());
  } catch (...) {
    reportCaughtException(kAttemptTimeoutSiteUUID);
  }
}

// Ending

void ZumbrilTask::endAttemptWithDoneBool(bool doneBool, bool allowRetryBool,
                                         std::shared_ptr<ZumbrilTimeIntervalResonance> overrideRetryTimeIntervalResonance) {
  const auto self = shared_from_this();
  LifecycleEnding ending;
  {
    Guard guard(lock_);
    ending = endAttemptLocked(doneBool, allowRetryBool, std::move(overrideRetryTimeIntervalResonance));
  }
  // Runs after the lock is released, so the owner's blocks can call back into the task or wait for
  // other threads that need it. The ending is empty when a retry was arranged or the lifecycle was
  // already over.
  ending.run(self);
}

void ZumbrilTask::completeIfNotCompleted() { endAttemptWithDoneBool(true, false, nullptr); }

ZumbrilTask::LifecycleEnding ZumbrilTask::endAttemptLocked(
    bool doneBool, bool allowRetryBool, std::shared_ptr<ZumbrilTimeIntervalResonance> overrideRetryTimeIntervalResonance) {
  // A second end yields an empty ending, so the completion blocks run once per lifecycle.
  if (lifecycleCompleteBool()) return {};
  invalidateAndDrop(attemptTimeoutTimer_);
  if (doneBool) doneBool_.store(true);
  // The replacement outlasts this end: later retries use it, and reset restarts it without putting
  // the default back.
  if (overrideRetryTimeIntervalResonance) retryTimeIntervalResonance_ = std::move(overrideRetryTimeIntervalResonance);
  // Arming comes last in the condition because it may advance the schedule, which must not happen
  // when no retry is wanted. If the schedule offers 5, the retry is requested and the lifecycle
  // stays open; if it offers -1, arming fails and the lifecycle ends below.
  if (!this->doneBool() && allowRetryBool && retryTimeIntervalResonance_ && armRetryLocked()) return {};
  return endLifecycleLocked();
}

bool ZumbrilTask::armRetryLocked() {
  double timeInterval;
  bool extendBool = false;
  if (retryTimer_.lock()) {
    // A retry already waits: the same wait again, counted from now; the schedule stays. (A timer
    // that is firing right now but has not taken the lock yet counts as waiting: dropping it here
    // makes its handler do nothing.)
    invalidateAndDrop(retryTimer_);
    // If an 8-second wait has run for 3 seconds, another end starts a fresh 8 seconds, 11 in
    // total, and uses up no step of the schedule.
    timeInterval = retryTimerTimeInterval();
    extendBool = true;
  } else {
    timeInterval = retryTimeIntervalResonance_->currentTimeIntervalWithAdvanceBool(true);
  }
  if (timeInterval < 0) return false;  // the schedule is exhausted
  // The generation is copied while the lock is held, which ties the request to the current
  // lifecycle even if the main queue reaches it after that lifecycle has ended.
  ZMQueue::main().async([self = shared_from_this(), generation = retryGeneration_, timeInterval, extendBool] {
    self->armRetryTimer(generation, timeInterval, extendBool);
  });
  return true;
}

void ZumbrilTask::armRetryTimer(std::uint64_t generation, double timeInterval, bool extendBool) {
  try {
    Guard guard(lock_);
    if (generation != retryGeneration_) return;  // asked for by a lifecycle that has ended since
    // Two requests of one lifecycle may both be queued; the later one replaces the timer of the
    // earlier, so a single retry remains.
    invalidateAndDrop(retryTimer_);
    // Kept so that an extension can repeat the same wait.
    retryTimerTimeInterval_.store(timeInterval);
    const ZMObject approximateRetryDate = ZMObject::date(ZMClock::now() + timeInterval);
    ZMObject approximateRetryDateString;
    if (auto text = stringWithDateStyle(approximateRetryDate, ZMDateFormatterStyle::Medium, ZMDateFormatterStyle::Long)) {
      approximateRetryDateString = ZMObject(std::move(*text));
    }
    printEntry(extendBool ? "END (EXTEND WAIT AND RETRY)" : "END (WAIT AND RETRY)",
               ZMDictionary{{"nameString", nameValueLocked()},
                            {"retryCurrentAttemptString", retryCurrentAttemptStringLocked()},
                            {"timeInterval", timeInterval},
                            {"approximateRetryDate", dictionaryValueWithObject(approximateRetryDateString)}});
    auto self = shared_from_this();
    retryTimer_ = ZMTimer::scheduledTimerWithTimeInterval(
        timeInterval,
        [self, generation](const std::shared_ptr<ZMTimer>& timer) { self->retryTimerDidFire(timer, generation); });
  } catch (...) {
    reportCaughtException(kArmRetryTimerSiteUUID);
  }
}

void ZumbrilTask::retryTimerDidFire(const std::shared_ptr<ZMTimer>& timer, std::uint64_t generation) {
  try {
    const auto self = shared_from_this();
    {
      Guard guard(lock_);
      // A retry that an end, an extension or a reopened lifecycle replaced while it was due does
      // nothing.
      if (generation != retryGeneration_ || retryTimer_.lock() != timer) return;
      invalidateAndDrop(retryTimer_);
      // Marked under the same lock as the check above, so no end can slip in between. A retry
      // starts directly, without asking the should-attempt block or looking at the prerequisites
      // again.
      beginAttemptLocked();
    }
    runAttempt(self);
  } catch (...) {
    reportCaughtException(kRetryTimerSiteUUID);
  }
}

ZumbrilTask::LifecycleEnding ZumbrilTask::endLifecycleLocked() {
  invalidateAndDrop(retryTimer_);
  // Makes arming requests still queued on the main queue stale; invalidating the timer cannot
  // reach those.
  ++retryGeneration_;
  // Logged before the flags change, because the entry records whether the task was in progress.
  printEntry("END", ZMDictionary{{"nameString", nameValueLocked()},
                                 {"wasInProgressBool", boolText(inProgressBool())},
                                 {"doneBool", boolText(doneBool())}});
  // Raised before the in-progress flag is cleared, so a reader without the lock does not find the
  // task neither running nor ended during the change.
  lifecycleCompleteBool_.store(true);
  inProgressBool_.store(false);
  // The blocks are copied under the lock; replacing one afterwards does not affect this ending.
  return LifecycleEnding{true, taskDidBecomeLifecycleCompleteBlock_, taskDidMutateStateBlock_};
}

void ZumbrilTask::LifecycleEnding::run(const std::shared_ptr<ZumbrilTask>& task) const {
  if (!ended) return;
  // Completion is announced before the state change, and either block may be absent.
  if (lifecycleCompleteBlock) lifecycleCompleteBlock(task);
  if (stateBlock) stateBlock(task);
}

void ZumbrilTask::reset() {
  const auto self = shared_from_this();
  StateBlock state;
  {
    Guard guard(lock_);
    // A pending retry of the lifecycle still running stays live, as the task stays in progress.
    if (lifecycleCompleteBool()) ++retryGeneration_;
    doneBool_.store(false);
    lifecycleCompleteBool_.store(false);
    if (retryTimeIntervalResonance_) retryTimeIntervalResonance_->reset();
    // Copied under the lock and called after it is released, as with endings; the completion block
    // is not run by a reset.
    state = taskDidMutateStateBlock_;
  }
  if (state) state(self);
}

// Questions

bool ZumbrilTask::shouldAttemptBool() {
  const auto self = shared_from_this();
  const ShouldAttemptBlock block = taskShouldAttemptBoolBlock();
  return block ? block(self) : true;
}

bool ZumbrilTask::shouldAttemptNowBool() const {
  return !inProgressBool() && prerequisiteTaskArrayLifecycleCompleteBool();
}

bool ZumbrilTask::prerequisiteTaskArrayLifecycleCompleteBool() const {
  // The lock guards the list against replacement during the loop, and taking it again from
  // evaluate works because it is recursive. The prerequisites' flags are atomic, so their locks
  // are not taken and no two task locks are nested here.
  Guard guard(lock_);
  for (const auto& prerequisite : prerequisiteTaskArray_) {
    // Null entries are skipped, and an ended prerequisite counts even if it was not done.
    if (prerequisite && !prerequisite->lifecycleCompleteBool()) return false;
  }
  return true;
}

ZMObject ZumbrilTask::nameValueLocked() const { return nameString_.isNil() ? ZMObject("(unnamed)") : nameString_; }

ZMObject ZumbrilTask::retryCurrentAttemptStringLocked() const {
  return retryTimeIntervalResonance_ ? ZMObject(retryTimeIntervalResonance_->currentAttemptString())
                                     : ZMObject("(undefined)");
}

// Properties

ZMObject ZumbrilTask::nameString() const { return readLocked(nameString_); }
void ZumbrilTask::setNameString(ZMObject nameString) { writeLocked(nameString_, std::move(nameString)); }

std::vector<std::shared_ptr<ZumbrilTask>> ZumbrilTask::prerequisiteTaskArray() const {
  return readLocked(prerequisiteTaskArray_);
}
void ZumbrilTask::setPrerequisiteTaskArray(std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray) {
  writeLocked(prerequisiteTaskArray_, std::move(prerequisiteTaskArray));
}

std::shared_ptr<ZumbrilTimeIntervalResonance> ZumbrilTask::defaultRetryTimeIntervalResonance() const {
  return readLocked(defaultRetryTimeIntervalResonance_);
}
void ZumbrilTask::setDefaultRetryTimeIntervalResonance(std::shared_ptr<ZumbrilTimeIntervalResonance> resonance) {
  Guard guard(lock_);
  // Compared before the default is overwritten, since the old value is needed. On a task made by
  // task() both are null and therefore equal, so the first default set also becomes the schedule
  // in use.
  if (retryTimeIntervalResonance_ == defaultRetryTimeIntervalResonance_) retryTimeIntervalResonance_ = resonance;
  defaultRetryTimeIntervalResonance_ = std::move(resonance);
}

std::shared_ptr<ZumbrilTimeIntervalResonance> ZumbrilTask::retryTimeIntervalResonance() const {
  return readLocked(retryTimeIntervalResonance_);
}
void ZumbrilTask::setRetryTimeIntervalResonance(std::shared_ptr<ZumbrilTimeIntervalResonance> resonance) {
  writeLocked(retryTimeIntervalResonance_, std::move(resonance));
}

ZumbrilTask::ShouldAttemptBlock ZumbrilTask::taskShouldAttemptBoolBlock() const {
  return readLocked(taskShouldAttemptBoolBlock_);
}
void ZumbrilTask::setTaskShouldAttemptBoolBlock(ShouldAttemptBlock block) {
  writeLocked(taskShouldAttemptBoolBlock_, std::move(block));
}

ZumbrilTask::StartAttemptBlock ZumbrilTask::taskStartAttemptBlock() const { return readLocked(taskStartAttemptBlock_); }
void ZumbrilTask::setTaskStartAttemptBlock(StartAttemptBlock block) {
  writeLocked(taskStartAttemptBlock_, std::move(block));
}

ZumbrilTask::LifecycleCompleteBlock ZumbrilTask::taskDidBecomeLifecycleCompleteBlock() const {
  return readLocked(taskDidBecomeLifecycleCompleteBlock_);
}
void ZumbrilTask::setTaskDidBecomeLifecycleCompleteBlock(LifecycleCompleteBlock block) {
  writeLocked(taskDidBecomeLifecycleCompleteBlock_, std::move(block));
}

ZumbrilTask::StateBlock ZumbrilTask::taskDidMutateStateBlock() const { return readLocked(taskDidMutateStateBlock_); }
void ZumbrilTask::setTaskDidMutateStateBlock(StateBlock block) {
  writeLocked(taskDidMutateStateBlock_, std::move(block));
}

// The weak reference is copied under the lock and resolved afterwards; the result is null once the
// timer is gone.
std::shared_ptr<ZMTimer> ZumbrilTask::attemptTimeoutTimer() const { return readLocked(attemptTimeoutTimer_).lock(); }
std::shared_ptr<ZMTimer> ZumbrilTask::retryTimer() const { return readLocked(retryTimer_).lock(); }
