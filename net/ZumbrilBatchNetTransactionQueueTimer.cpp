// The batch queue's quiet timer: one interval after the latest arrival, the queue flushes. The timer
// is armed, fires and is cancelled on the main queue, in the order these were asked for.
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
  const double timeInterval = batchNetTransactionQueueDelegate_batchFlushTimeInterval();
  ZMQueue::main().async([queue = self(), timeInterval] {
    ZumbrilNetTransactionLog::runGuarded(
        kStartSiteUUID,
        [&] {
          ZumbrilLogController::shared().printWithLogLevelEnum(
              6, queue->queueClassNameString(), ZMObject(),
              "BatchNetTransactionQueue flush timer starting to wait for timeInterval of %f", timeInterval);
          queue->batchFlushTimer_cancel();
          // The armed timer refers to the queue weakly: the queue's owner decides how long it lives.
          std::weak_ptr<ZumbrilBatchNetTransactionQueue> weak = queue;
          auto timer = ZMTimer::scheduledTimerWithTimeInterval(timeInterval, [weak](const std::shared_ptr<ZMTimer>& fired) {
            if (const auto owner = weak.lock()) owner->batchFlushTimer_didFire(fired);
          });
          std::lock_guard<std::mutex> lock(queue->mutex_);
          queue->batchFlushTimer_ = std::move(timer);
        },
        queue->queueClassNameString());
  });
}

void ZumbrilBatchNetTransactionQueue::batchFlushTimer_invalidate() {
  ZMQueue::main().async([queue = self()] {
    ZumbrilNetTransactionLog::runGuarded(kInvalidateSiteUUID, [&] { queue->batchFlushTimer_cancel(); },
                                         queue->queueClassNameString());
  });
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
