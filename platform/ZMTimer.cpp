#include "platform/ZMTimer.hpp"

#include "platform/ZMQueue.hpp"

std::shared_ptr<ZMTimer> ZMTimer::scheduledTimerWithTimeInterval(double seconds, Block block) {
  auto timer = std::make_shared<ZMTimer>(Private{}, seconds, std::move(block));
  ZMQueue::main().after(seconds, [timer] { timer->fire(); });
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
