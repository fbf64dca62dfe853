#pragma once
// What the two transaction queues ask of their owner (the tracker).
//
// ZumbrilNetTransactionQueueDelegate is a transaction delegate (the queue hands it to the
// transactions it restores) and a value delegate (its stored list asks it for its storage keys),
// and adds the may-start notification and the key naming. The batch queue's delegate adds its
// three numbers; the send queue's adds nothing. Every interface is inherited virtually, so that one
// object (the tracker) adopts them all and is one transaction delegate and one value delegate.
//
// Queues hold their delegate weakly; the answers run on the queue's serial queue (the batch
// numbers) or the thread that sets the queue up (the may-start notification, also on the serial
// queue when it is asked again) and must not block.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/ZMValidDelegate.hpp"
#include "net/ZumbrilNetTransactionDelegate.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilNetTransactionQueue;
class ZumbrilBatchNetTransactionQueue;

class ZumbrilNetTransactionQueueDelegate : public virtual ZumbrilNetTransactionDelegate,
                                           public virtual ZMValidDelegate {
 public:
  // Registers the block on whatever notification announces that the may-start answer may have
  // changed and returns the registration, which the queue removes from the default notification
  // centre; nullptr when nothing can change any more (the queue then observes nothing).
  virtual ZMObserverToken netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
      const std::shared_ptr<ZumbrilNetTransactionQueue>& netTransactionQueue, std::function<void()> block) = 0;
  // The storage key for an identifier. The queue does not ask it: its stored value asks the same
  // object for its keys as its value delegate.
  virtual ZMObject userDefaultKeyNameStringWithIdentiferString(const ZMObject& identiferString) = 0;

 protected:
  ZumbrilNetTransactionQueueDelegate() = default;
};

class ZumbrilBatchNetTransactionQueueDelegate : public virtual ZumbrilNetTransactionQueueDelegate {
 public:
  // Seconds of quiet after the latest arrival before the queue flushes; 60 applies unless above 0.
  virtual double batchNetTransactionQueue_batchFlushTimeInterval(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) = 0;
  // Arrivals that flush at once; 25 applies unless above 0.
  virtual std::int64_t batchNetTransactionQueue_flushAfterItemsCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) = 0;
  // The most members of one batch; 25 applies unless above 0.
  virtual std::int64_t batchNetTransactionQueue_arrayItemsMaximumCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>& batchNetTransactionQueue) = 0;

 protected:
  ZumbrilBatchNetTransactionQueueDelegate() = default;
};

class ZumbrilSendNetTransactionQueueDelegate : public virtual ZumbrilNetTransactionQueueDelegate {
 public:
  // Whether a stored request of this spec is restored while the queue is set up, on the thread
  // that sets it up, because the owner goes on with it at once (a start-up request); the others
  // are restored on the queue's serial queue. None by default.
  virtual bool sendNetTransactionQueue_restoresAtSetUpBool(const ZMObject& specNameString) {
    (void)specNameString;
    return false;
  }

 protected:
  ZumbrilSendNetTransactionQueueDelegate() = default;
};
