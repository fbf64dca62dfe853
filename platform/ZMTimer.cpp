#include "platform/ZMTimer.hpp"

#include "platform/ZMQueue.hpp"

std::shared_ptr<ZMTimer> ZMTimer::scheduledTimerWithTimeInterval(double seconds, Block block) {
  auto timer = std::make_shared<ZMTimer>(Private{}, seconds, std::move(block));
  // The pending firing holds the timer. When a scheduler that stops drops it unrun, the timer lets
  // its block go too: an owner that holds its timer while the block holds the owner would
  // otherwise keep both alive for ever.
  struct PendingFiring {
    explicit PendingFiring(std::shared_ptr<ZMTimer> pending) : timer(std::move(pending)) {}
    PendingFiring(const PendingFiring&) = delete;
    PendingFiring& operator=(const PendingFiring&) = delete;
    ~PendingFiring() { timer->invalidate(); }
    const std::shared_ptr<ZMTimer> timer;
  };
  ZMQueue::main().after(seconds, [firing = std::make_shared<PendingFiring>(timer)] { firing->timer->fire(); });
  return timer;
}

void ZMTimer::invalidate() {
  Block released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_.store(false);
    released = std::move(block_);
  }
  // The block (and what it holds) is released outside the lock.
}

void ZMTimer::fire() {
  Block block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_.exchange(false)) return;
    block = std::move(block_);
  }
  if (block) block(shared_from_this());
}
