// The batch queue's quiet timer: one interval after the latest arrival, the queue flushes. The timer
// is armed, fires and is cancelled on the main queue, as last asked.
#include "core/ZumbrilLogController.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "platform/ZMLocked.hpp"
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
  {
    // A burst of arrivals wakes the main queue once.
    std::lock_guard<std::mutex> lock(mutex_);
    const bool onItsWayBool = timerAsk_ != TimerAsk::None;
    timerAsk_ = ask;
    timerAskTimeInterval_ = timeInterval;
    if (onItsWayBool) return;
  }
  ZMQueue::main().async([queue = self()] { queue->batchFlushTimer_carryOut(); });
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_carryOut() {
  TimerAsk ask;
  double timeInterval;
  {
    // Taken before it is carried out: an ask made meanwhile posts a block of its own, which runs after.
    std::lock_guard<std::mutex> lock(mutex_);
    ask = timerAsk_;
    timeInterval = timerAskTimeInterval_;
    timerAsk_ = TimerAsk::None;
  }
  if (ask == TimerAsk::Cancel) {
    ZumbrilNetTransactionLog::runGuarded(kInvalidateSiteUUID, [&] { batchFlushTimer_cancel(); },
                                         queueClassNameString());
  }
  if (ask != TimerAsk::Start) return;
  ZumbrilNetTransactionLog::runGuarded(
      kStartSiteUUID,
      [&] {
        ZumbrilLogController::shared().printWithLogLevelEnum(
            6, queueClassNameString(), ZMObject(),
            "BatchNetTransactionQueue flush timer starting to wait for timeInterval of %f", timeInterval);
        batchFlushTimer_cancel();
        // The armed timer refers to the queue weakly: the queue's owner decides how long it lives.
        std::weak_ptr<ZumbrilBatchNetTransactionQueue> weak = self();
        auto timer = ZMTimer::scheduledTimerWithTimeInterval(timeInterval, [weak](const std::shared_ptr<ZMTimer>& fired) {
          if (const auto owner = weak.lock()) owner->batchFlushTimer_didFire(fired);
        });
        std::lock_guard<std::mutex> lock(mutex_);
        batchFlushTimer_ = std::move(timer);
      },
      queueClassNameString());
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_cancel() {
  if (const auto timer = ZMLockedTake(mutex_, batchFlushTimer_)) timer->invalidate();
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_didFire(const std::shared_ptr<ZMTimer>& timer) {
  ZumbrilNetTransactionLog::runGuarded(
      kDidFireSiteUUID,
      [&] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // A timer replaced or cancelled while it was due does nothing.
          if (batchFlushTimer_ != timer) return;
          batchFlushTimer_.reset();
        }
        timer->invalidate();
        flush();
      },
      queueClassNameString());
}
