#include "net/ZumbrilNetTransactionSerialQueue.hpp"

#include <mutex>
#include <utility>

void ZumbrilNetTransactionSerialQueue::async(ZMBlock block) {
  if (!block) return;
  ZMQueue queue;
  {
    std::lock_guard<ZMSpinLock> lock(lock_);
    if (!queue_) queue_ = ZMQueue::serial(std::string(), ZMQualityOfService::Utility);
    ++pendingQuantity_;
    queue = queue_;
  }
  queue.async([this, block = std::move(block)] {
    // Counted off however the block ends; a block dropped unrun (its scheduler stopped) leaves the
    // queue in place, for nothing runs any more.
    struct Ran {
      ZumbrilNetTransactionSerialQueue& serialQueue;
      ~Ran() { serialQueue.didRunBlock(); }
    } ran{*this};
    block();
  });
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
