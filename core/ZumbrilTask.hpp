#pragma once
// ZumbrilTask: a named unit of work that runs in attempts until it ends its lifecycle.
//
// The owner supplies blocks that decide whether the task should run and that start an attempt; the
// owner's code later ends the attempt as done or not done, with or without a retry. A task waits
// for its prerequisite tasks to end their lifecycles, limits each attempt with a time-out, retries
// after the waits of its retry schedule, and tells its owner when it has ended or been reset.
//
// States: idle -> attempting (evaluate) -> waiting for a retry (end with retry, time-out) ->
// attempting (retry timer) ... -> ended (end without retry, done, exhausted schedule, or should
// not attempt) -> idle (reset).
//
// Threads: evaluate, the end operations and reset run on their caller's thread, and so do the
// blocks they run; both timers are made, fired and re-armed on the main queue, a moment after the
// operation that asked for them, and a retry's start block runs there. The steps of one task are
// serialised by the task's own lock, which is never held while one of its blocks runs; a pending
// timer holds its task until it fires or is invalidated. Owners capture themselves weakly in the
// blocks.
//
// Every log entry is a level 5 print of class "Task" whose dictionary holds "nameString".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "platform/ZMLocked.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMRecursiveLock.hpp"
#include "platform/ZMTimer.hpp"

class ZumbrilTask : public std::enable_shared_from_this<ZumbrilTask> {
 public:
  using ShouldAttemptBlock = std::function<bool(const std::shared_ptr<ZumbrilTask>& task)>;
  using StartAttemptBlock = std::function<void(const std::shared_ptr<ZumbrilTask>& task)>;
  using LifecycleCompleteBlock = std::function<void(const std::shared_ptr<ZumbrilTask>& task)>;
  using StateBlock = std::function<void(const std::shared_ptr<ZumbrilTask>& task)>;

  // The attempt time-out of a task made by task(), the plain initialiser.
  static constexpr double kPlainAttemptTimeoutTimeInterval = 60.0;

  // A task over the arguments, the schedule in use being the default one; the time-out is stored
  // unchanged (0 or less: no time-out). Without a start block: a warning and nullptr.
  static std::shared_ptr<ZumbrilTask> taskWithNameString(
      ZMObject nameString, std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray,
      double attemptTimeoutTimeInterval, std::shared_ptr<ZumbrilTimeIntervalResonance> defaultRetryTimeIntervalResonance,
      ShouldAttemptBlock taskShouldAttemptBoolBlock, StartAttemptBlock taskStartAttemptBlock,
      LifecycleCompleteBlock taskDidBecomeLifecycleCompleteBlock, StateBlock taskDidMutateStateBlock);

  // The plain initialiser: no name, no prerequisites, a 60 s time-out, no schedule, no blocks.
  static std::shared_ptr<ZumbrilTask> task();

  // Starts an attempt when the task should attempt, is not in progress and every prerequisite has
  // ended its lifecycle; ends it at once, not done, when it should not attempt and is not in
  // progress. Does nothing once the lifecycle has ended.
  void evaluate();
  // Starts an attempt ("START", or "START (RETRY)" while in progress). Called by evaluate and by
  // the retry timer; owners do not call it.
  void startAttempt();
  // Ends the running attempt: done or not; not done with retry allowed and a schedule in use arms
  // a retry, else the lifecycle ends. A given schedule becomes the one in use.
  void endAttemptWithDoneBool(bool doneBool, bool allowRetryBool,
                              std::shared_ptr<ZumbrilTimeIntervalResonance> overrideRetryTimeIntervalResonance);
  // Ends the task as done without retry; nothing once the lifecycle has ended.
  void completeIfNotCompleted();
  // Makes the task attemptable again: done and ended cleared, the schedule in use restarted, then
  // the state block. Being in progress and a pending retry stay as they are.
  void reset();

  // The should-attempt block's answer; true without a block.
  bool shouldAttemptBool();
  // Not in progress, and every prerequisite has ended its lifecycle (done or not).
  bool shouldAttemptNowBool() const;

  ZMObject nameString() const;
  void setNameString(ZMObject nameString);
  std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray() const;
  void setPrerequisiteTaskArray(std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray);
  double attemptTimeoutTimeInterval() const { return attemptTimeoutTimeInterval_.load(); }
  void setAttemptTimeoutTimeInterval(double attemptTimeoutTimeInterval) {
    attemptTimeoutTimeInterval_.store(attemptTimeoutTimeInterval);
  }
  std::shared_ptr<ZumbrilTimeIntervalResonance> defaultRetryTimeIntervalResonance() const;
  // Also replaces the schedule in use when that was the old default; one put in its place stays.
  void setDefaultRetryTimeIntervalResonance(std::shared_ptr<ZumbrilTimeIntervalResonance> resonance);
  std::shared_ptr<ZumbrilTimeIntervalResonance> retryTimeIntervalResonance() const;
  void setRetryTimeIntervalResonance(std::shared_ptr<ZumbrilTimeIntervalResonance> resonance);

  ShouldAttemptBlock taskShouldAttemptBoolBlock() const;
  void setTaskShouldAttemptBoolBlock(ShouldAttemptBlock block);
  StartAttemptBlock taskStartAttemptBlock() const;
  void setTaskStartAttemptBlock(StartAttemptBlock block);
  LifecycleCompleteBlock taskDidBecomeLifecycleCompleteBlock() const;
  void setTaskDidBecomeLifecycleCompleteBlock(LifecycleCompleteBlock block);
  StateBlock taskDidMutateStateBlock() const;
  void setTaskDidMutateStateBlock(StateBlock block);

  // From the start of the first attempt until the lifecycle ends, retry waits included.
  bool inProgressBool() const { return inProgressBool_.load(); }
  bool doneBool() const { return doneBool_.load(); }
  bool lifecycleCompleteBool() const { return lifecycleCompleteBool_.load(); }
  // The wait with which the retry timer was last armed.
  double retryTimerTimeInterval() const { return retryTimerTimeInterval_.load(); }
  // The running attempt's time-out and the pending retry, while they exist.
  std::shared_ptr<ZMTimer> attemptTimeoutTimer() const;
  std::shared_ptr<ZMTimer> retryTimer() const;

 private:
  struct Private {};

 public:
  explicit ZumbrilTask(Private) {}
  ZumbrilTask(const ZumbrilTask&) = delete;
  ZumbrilTask& operator=(const ZumbrilTask&) = delete;

 private:
  // The blocks that an ended lifecycle runs once the lock is released.
  struct LifecycleEnding {
    bool ended = false;
    LifecycleCompleteBlock lifecycleCompleteBlock;
    StateBlock stateBlock;
    void run(const std::shared_ptr<ZumbrilTask>& task) const;
  };

  // Steps taken under the lock.
  void beginAttemptLocked();
  LifecycleEnding endAttemptLocked(bool doneBool, bool allowRetryBool,
                                   std::shared_ptr<ZumbrilTimeIntervalResonance> overrideRetryTimeIntervalResonance);
  bool armRetryLocked();
  LifecycleEnding endLifecycleLocked();
  ZMObject nameValueLocked() const;
  // Every prerequisite has ended its lifecycle (none: YES).
  bool prerequisiteTaskArrayLifecycleCompleteBool() const;
  // A copy of a member read, or a member written, under the lock.
  template <class Value>
  Value readLocked(const Value& member) const {
    return ZMLockedCopy(lock_, member);
  }
  template <class Value>
  void writeLocked(Value& member, Value value) {
    ZMLockedAssign(lock_, member, std::move(value));
  }
  ZMObject retryCurrentAttemptStringLocked() const;

  // Runs the start block of an attempt just begun, then asks for its time-out.
  void runAttempt(const std::shared_ptr<ZumbrilTask>& self);
  // Main-queue steps and timer handlers.
  void armAttemptTimeoutTimer(double timeInterval);
  void attemptTimeoutTimerDidFire(const std::shared_ptr<ZMTimer>& timer);
  void armRetryTimer(std::uint64_t generation, double timeInterval, bool extendBool);
  void retryTimerDidFire(const std::shared_ptr<ZMTimer>& timer, std::uint64_t generation);

  // Recursive: entries are printed under the lock, and a log observer on this thread may read the
  // task's properties.
  mutable ZMRecursiveLock lock_{"ZumbrilTask"};

  ZMObject nameString_;
  std::vector<std::shared_ptr<ZumbrilTask>> prerequisiteTaskArray_;
  std::shared_ptr<ZumbrilTimeIntervalResonance> defaultRetryTimeIntervalResonance_;
  std::shared_ptr<ZumbrilTimeIntervalResonance> retryTimeIntervalResonance_;
  ShouldAttemptBlock taskShouldAttemptBoolBlock_;
  StartAttemptBlock taskStartAttemptBlock_;
  LifecycleCompleteBlock taskDidBecomeLifecycleCompleteBlock_;
  StateBlock taskDidMutateStateBlock_;
  // The timers are held by the scheduler while pending and hold the task; the task refers to them
  // weakly so that a task dropped with a pending timer is freed with it.
  std::weak_ptr<ZMTimer> attemptTimeoutTimer_;
  std::weak_ptr<ZMTimer> retryTimer_;
  // Tags each retry arming: raised when a lifecycle ends and when reset reopens an ended one, so
  // that an arming step or a retry timer of an earlier lifecycle does nothing.
  std::uint64_t retryGeneration_ = 0;

  std::atomic<double> attemptTimeoutTimeInterval_{kPlainAttemptTimeoutTimeInterval};
  std::atomic<bool> inProgressBool_{false};
  std::atomic<bool> doneBool_{false};
  std::atomic<bool> lifecycleCompleteBool_{false};
  std::atomic<double> retryTimerTimeInterval_{0.0};
};
