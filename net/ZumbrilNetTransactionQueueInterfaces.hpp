#pragma once
// What a transaction asks of the two queues that hold it, as its delegate hands them out: the send
// queue (transactions that wait to be sent or retried) and the batch queue (batchable transactions
// gathered into batches). The queues implement these; the transaction knows nothing else of them.
//
// Every operation may be called from any thread and returns at once; the queue does its work on
// its own serial queue.

#include <functional>
#include <memory>
#include <vector>

class ZumbrilNetTransaction;

class ZumbrilSendNetTransactionQueueInterface {
 public:
  virtual ~ZumbrilSendNetTransactionQueueInterface() = default;

  // Holds the transaction (once, however often it is appended) and stores the queue.
  virtual void appendNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) = 0;
  // The transaction completed: it is removed when held, and the retry waits start again from the
  // first.
  virtual void didCompleteNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) = 0;
  // The transaction met a transport error: the same as appending it.
  virtual void didErrorNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) = 0;
  // The batch queue's hand-over of the batches it has just made (not started): they are held (each
  // once) and the queue is stored; then didPersistBlock runs, on the send queue's serial queue, so
  // that the batch queue stores its emptied list only once the store has the batches; then the
  // batches are started, as many at once as the queue keeps exchanges in flight.
  virtual void appendNetTransactionArrayWithDidPersistBlock(
      const std::vector<std::shared_ptr<ZumbrilNetTransaction>>& netTransactionArray,
      std::function<void()> didPersistBlock) = 0;

 protected:
  ZumbrilSendNetTransactionQueueInterface() = default;
  ZumbrilSendNetTransactionQueueInterface(const ZumbrilSendNetTransactionQueueInterface&) = default;
  ZumbrilSendNetTransactionQueueInterface& operator=(const ZumbrilSendNetTransactionQueueInterface&) = default;
};

class ZumbrilBatchNetTransactionQueueInterface {
 public:
  virtual ~ZumbrilBatchNetTransactionQueueInterface() = default;

  // Gathers the transaction (once), stores the queue, and reports the arrival to the transaction
  // controller (batchNetTransactionQueue_didAppendNetTransaction), also for one already gathered.
  virtual void appendNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) = 0;
  // Sends everything gathered, as batches (the controller calls it while the app resigns active).
  virtual void flush() = 0;

 protected:
  ZumbrilBatchNetTransactionQueueInterface() = default;
  ZumbrilBatchNetTransactionQueueInterface(const ZumbrilBatchNetTransactionQueueInterface&) = default;
  ZumbrilBatchNetTransactionQueueInterface& operator=(const ZumbrilBatchNetTransactionQueueInterface&) = default;
};
