#pragma once
// Work queues: serial queues, the concurrent global queue and the main queue.
//
// A ZMQueue is a cheap handle; copies name the same queue. A queue lives as long as a handle or a
// pending block holds it. Nothing here ever waits for another queue: work handed from one queue to
// another continues in a block on the other queue.

#include <memory>
#include <mutex>
#include <string>

#include "platform/ZMScheduler.hpp"

// Kept for the record of intent; the pool treats all alike.
enum class ZMQualityOfService { Utility, Default, UserInitiated };

class ZMQueue {
 public:
  // No queue: async and after do nothing.
  ZMQueue() = default;

  // A new serial queue: one block at a time, in submission order.
  static ZMQueue serial(std::string label, ZMQualityOfService qualityOfService = ZMQualityOfService::Default);
  // The concurrent global queue.
  static ZMQueue global(ZMQualityOfService qualityOfService = ZMQualityOfService::Utility);
  // The main queue: runs its blocks, the timers and the lifecycle notifications on the main thread.
  static ZMQueue main();

  void async(ZMBlock block) const;
  void after(double seconds, ZMBlock block) const;
  // True while the calling thread runs a block of this queue.
  bool isCurrent() const;
  const std::string& label() const;

  explicit operator bool() const { return core_ != nullptr; }
  friend bool operator==(const ZMQueue& a, const ZMQueue& b) { return a.core_ == b.core_; }

 private:
  explicit ZMQueue(std::shared_ptr<ZMQueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ZMQueueCore> core_;
};

// Runs a block once per guard, however many threads race to the first call.
class ZMOnce {
 public:
  template <class Block>
  void call(Block&& block) {
    std::call_once(flag_, std::forward<Block>(block));
  }

 private:
  std::once_flag flag_;
};
