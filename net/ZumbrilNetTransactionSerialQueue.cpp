#include "net/ZumbrilNetTransactionSerialQueue.hpp"

#include <mutex>
#include <string>

ZMQueue ZumbrilNetTransactionSerialQueue::pendingQueue() {
  std::lock_guard<ZMSpinLock> lock(lock_);
  if (!queue_) queue_ = ZMQueue::serial(std::string(), ZMQualityOfService::Utility);
  ++pendingQuantity_;
  return queue_;
}

ZMQueue ZumbrilNetTransactionSerialQueue::queue() const {
  std::lock_guard<ZMSpinLock> lock(lock_);
  return queue_;
}

void ZumbrilNetTransactionSerialQueue::didRunBlock() {
  ZMQueue idle;
  {
    std::lock_guard<ZMSpinLock> lock(lock_);
    if (--pendingQuantity_ == 0) idle = std::move(queue_);
  }
  // The queue itself lives on until the block that runs now has returned.
}
