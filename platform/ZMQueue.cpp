/*
 * Forwards each queue call to a core obtained from the scheduler's backend; a handle without a
 * core drops work and is never current.
 */
#include "platform/ZMQueue.hpp"

namespace {
// label() returns a reference, so a handle without a core needs a string that outlives the call.
const std::string kNoLabel;
}

ZMQueue ZMQueue::serial(std::string label, ZMQualityOfService) {
  return ZMQueue(ZMScheduler::backend()->makeSerialQueue(std::move(label)));
}

ZMQueue ZMQueue::global(ZMQualityOfService) { return ZMQueue(ZMScheduler::backend()->globalQueue()); }

ZMQueue ZMQueue::main() { return ZMQueue(ZMScheduler::backend()->mainQueue()); }

// An empty block is dropped here and never reaches the core.
void ZMQueue::async(ZMBlock block) const {
  if (core_ && block) core_->async(std::move(block));
}

void ZMQueue::after(double seconds, ZMBlock block) const {
  if (core_ && block) core_->after(seconds, std::move(block));
}

bool ZMQueue::isCurrent() const { return core_ && core_->isCurrent(); }

const std::string& ZMQueue::label() const { return core_ ? core_->label() : kNoLabel; }
