// The batch queue's quiet timer: one interval after the latest arrival, the queue flushes. The timer
// is armed, fires and is cancelled on the main queue, as last asked.
#include "core/ZumbrilLogController.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMTimer.hpp"

namespace {

constexpr const char* kStartSiteUUID = "83489905-12a9-4cbe-8101-f8746ebe71b9";
constexpr const char* kInvalidateSiteUUID = "e03c65ce-8557-4f6c-b208-c605804f2cf4";
constexpr const char* kDidFireSiteUUID = "8f731789-d15f-4854-af73-fc78a52530a3";

}  // namespace

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_configure() {
  if (netTransactionArrayCount() > 0) {
    batchFlushTimer_start();
  } else {
    batchFlushTimer_invalidate();
  }
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_start() {
  batchFlushTimer_ask(TimerAsk::Start, batchNetTransactionQueueDelegate_batchFlushTimeInterval());
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_invalidate() { batchFlushTimer_ask(TimerAsk::Cancel, 0); }

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_ask(TimerAsk ask, double timeInterval) {
  const double dueMonotonic = ask == TimerAsk::Start ? ZMClock::monotonicNow() + timeInterval : 0;
  {
    // A burst of arrivals wakes the main queue once.
    std::lock_guard<std::mutex> lock(mutex_);
    const bool onItsWayBool = timerAsk_ != TimerAsk::None;
    // An armed timer, still to fire, that is due no later than asked is moved on without the main
    // queue: when it fires it waits for the rest of the time instead of flushing.
    if (ask == TimerAsk::Start && !onItsWayBool && batchFlushTimer_ && batchFlushTimer_->isValid() &&
        dueMonotonic >= batchFlushTimerDue_) {
      batchFlushLatestDue_ = dueMonotonic;
      return;
    }
    timerAsk_ = ask;
    timerAskTimeInterval_ = timeInterval;
    if (onItsWayBool) return;
  }
  ZMQueue::main().async([queue = self()] { queue->batchFlushTimer_carryOut(); });
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_carryOut() {
  TimerAsk ask;
  double timeInterval;
  std::shared_ptr<ZMTimer> replaced;
  {
    // Taken before it is carried out: an ask made meanwhile posts a block of its own, which runs
    // after. The timer replaced goes with it, so that no start moves that one on.
    std::lock_guard<std::mutex> lock(mutex_);
    ask = timerAsk_;
    timeInterval = timerAskTimeInterval_;
    timerAsk_ = TimerAsk::None;
    replaced = std::move(batchFlushTimer_);
    batchFlushTimer_.reset();
  }
  if (replaced) {
    ZumbrilNetTransactionLog::runGuarded(ask == TimerAsk::Cancel ? kInvalidateSiteUUID : kStartSiteUUID,
                                         [&] { replaced->invalidate(); }, queueClassNameString());
  }
  if (ask == TimerAsk::Start) batchFlushTimer_arm(timeInterval, ZMClock::monotonicNow() + timeInterval);
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_arm(double timeInterval, double dueMonotonic) {
  ZumbrilNetTransactionLog::runGuarded(
      kStartSiteUUID,
      [&] {
        ZumbrilLogController::shared().printWithLogLevelEnum(
            6, queueClassNameString(), ZMObject(),
            "BatchNetTransactionQueue flush timer starting to wait for timeInterval of %f", timeInterval);
        // The armed timer refers to the queue weakly: the queue's owner decides how long it lives.
        std::weak_ptr<ZumbrilBatchNetTransactionQueue> weak = self();
        auto timer = ZMTimer::scheduledTimerWithTimeInterval(timeInterval, [weak](const std::shared_ptr<ZMTimer>& fired) {
          if (const auto owner = weak.lock()) owner->batchFlushTimer_didFire(fired);
        });
        std::shared_ptr<ZMTimer> replaced;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          replaced = std::move(batchFlushTimer_);
          batchFlushTimer_ = std::move(timer);
          batchFlushTimerDue_ = dueMonotonic;
          batchFlushLatestDue_ = dueMonotonic;
        }
        if (replaced) replaced->invalidate();
      },
      queueClassNameString());
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_didFire(const std::shared_ptr<ZMTimer>& timer) {
  ZumbrilNetTransactionLog::runGuarded(
      kDidFireSiteUUID,
      [&] {
        double latestDue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // A timer replaced or cancelled while it was due does nothing.
          if (batchFlushTimer_ != timer) return;
          batchFlushTimer_.reset();
          latestDue = batchFlushLatestDue_;
        }
        timer->invalidate();
        // Arrivals since it was armed put the flush later: it waits for the rest.
        const double now = ZMClock::monotonicNow();
        if (latestDue > now) {
          batchFlushTimer_arm(latestDue - now, latestDue);
          return;
        }
        flush();
      },
      queueClassNameString());
}
