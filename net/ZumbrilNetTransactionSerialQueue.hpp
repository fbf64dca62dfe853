#pragma once
// A transaction's own serial queue, there only while it has blocks to run: made when a block is
// handed to it while none is pending, and let go once the last block handed to it has run. Most
// transactions spend most of their life waiting (in a batch, in the send queue for a retry), and a
// waiting one holds no queue.
//
// The blocks run one at a time, in the order they were handed over: a block handed over while
// another is pending goes to the same queue, behind it; one handed over when none is pending runs
// after every earlier one has run. Each block must hold the transaction that owns this queue, so
// that the queue lives until its block has run.

#include <cstdint>
#include <utility>

#include "platform/ZMQueue.hpp"
#include "platform/ZMSpinLock.hpp"

class ZumbrilNetTransactionSerialQueue {
 public:
  template <class Block>
  void async(Block block) {
    pendingQueue().async([this, block = std::move(block)]() mutable {
      // Counted off however the block ends; a block dropped unrun (its scheduler stopped) leaves
      // the queue in place, for nothing runs any more.
      const Ran ran{*this};
      block();
    });
  }
  // The queue running the blocks now; none while no block is pending.
  ZMQueue queue() const;

 private:
  struct Ran {
    ZumbrilNetTransactionSerialQueue& serialQueue;
    ~Ran() { serialQueue.didRunBlock(); }
  };
  // The queue for one more block, made when there is none, with the block counted.
  ZMQueue pendingQueue();
  void didRunBlock();

  mutable ZMSpinLock lock_;
  std::uint32_t pendingQuantity_ = 0;  // under lock_
  ZMQueue queue_;                      // under lock_
};
