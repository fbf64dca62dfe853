#pragma once
// ZumbrilSendNetTransactionQueue: every transaction that is not sent yet but waits to be - those
// the may-start rule holds back, those whose request met a transport error, and those of the kinds
// nobody makes again, from their post until their completion (so that a crash loses none).
//
// It keeps them in the store (ZumbrilNetTransactionQueue), and starts every one that may start
// when it is flushed or handed over by the batch queue, kMaximumExchangesInFlight at a time: the
// rest start, in queue order, as the exchanges it started finish. It flushes through its flush
// task: each attempt flushes and times out after 25 s while transactions remain, and then the
// task waits 10, 60 and 300 s and every 3600 s before the next; a completion and the app becoming
// active bring the next wait back to 10 s; the queue becoming empty ends the task, and the next
// append resets it. It also flushes, outside the task, when the app becomes active and whenever
// the may-start answer may have changed. A transaction leaves the queue only when it completes.
// One that waits here for a retry or until it may start holds its records in its stored form's
// encoding meanwhile (ZumbrilNetTransaction::validValueArrayDictionary_holdEncoded). After a
// relaunch, the first hand-over leaves out the members that a restored batch holds: a death during
// a hand-over leaves them stored in both queues, and one launch sends each of them once.
//
// Threads: every operation may be called from any thread and returns at once; the array changes,
// the flushes and the starts they make run on the serial queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "net/ZumbrilNetTransactionQueue.hpp"
#include "net/ZumbrilNetTransactionQueueInterfaces.hpp"

class ZumbrilTask;

class ZumbrilSendNetTransactionQueue final : public ZumbrilNetTransactionQueue,
                                             public ZumbrilSendNetTransactionQueueInterface {
 public:
  // The queue with its stored transactions restored (not started), its observers and its flush
  // task; nullptr (with a warning) without a delegate.
  static std::shared_ptr<ZumbrilSendNetTransactionQueue> sendNetTransactionQueueWithSendNetTransactionQueueDelegate(
      const std::shared_ptr<ZumbrilSendNetTransactionQueueDelegate>& sendNetTransactionQueueDelegate);
  // Ends the flush task, whose pending timers would otherwise keep it retrying for ever.
  ~ZumbrilSendNetTransactionQueue() override;

  // Holds the transaction once and stores the queue; a new one also starts or evaluates the flush
  // task. A nil transaction: a warning.
  void appendNetTransaction(const NetTransaction& netTransaction) override;
  // Removes the transaction (also when absent, which still stores the queue); the last removal
  // ends the flush task as done.
  void removeNetTransaction(const NetTransaction& netTransaction);
  // Schedules the removal and, at once, brings the flush task's next wait back to the first.
  void didCompleteNetTransaction(const NetTransaction& netTransaction) override;
  // The same as an append: one already held stays where it is.
  void didErrorNetTransaction(const NetTransaction& netTransaction) override;
  // Holds the batch queue's batches and stores the queue, then starts those newly held within the
  // bound of exchanges in flight, as a flush does.
  void appendNetTransactionArrayWithDidPersistBlock(const NetTransactionArray& netTransactionArray,
                                                    std::function<void()> didPersistBlock) override;
  // Starts, on the serial queue and in queue order, every held transaction that is not running,
  // has not completed in this launch and may start, without waiting for their answers:
  // kMaximumExchangesInFlight at once, and each of the others once an exchange the queue started
  // has finished. Nothing is removed here.
  void flush();
  // Makes the flush task when there is none.
  void flushTask_configure();

  std::shared_ptr<ZumbrilSendNetTransactionQueueDelegate> sendNetTransactionQueueDelegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return sendNetTransactionQueueDelegate_.lock();
  }
  // The queue goes on for a new owner (see netTransactionQueueDelegate_adopt).
  void sendNetTransactionQueueDelegate_adopt(const std::shared_ptr<ZumbrilSendNetTransactionQueueDelegate>& delegate);
  std::shared_ptr<ZumbrilTask> flushTask() const;

  // Restarts the waits and flushes.
  void appDidBecomeActiveNotificationObserver_didObserve() override;
  // The registration is replaced, then the queue flushes.
  void netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve() override;
  // The requests of a spec that the delegate goes on with at once.
  bool netTransactionArray_restoresAtSetUpBool(const ZMObject& persistedDictionary) override;
  // Notes the members of the batches restored, for the first hand-over.
  void netTransactionArray_didLoad() override;

 private:
  struct Private {};

 public:
  explicit ZumbrilSendNetTransactionQueue(Private) : ZumbrilNetTransactionQueue("Send") {}

  // Exchanges that the flushes and the hand-overs keep in flight at most: enough for a server that
  // takes tens of milliseconds to answer (the transport opens as many connections to one host), and
  // thousands held while it was down, or handed over in one burst, do not make thousands of bodies
  // and connections at once.
  static constexpr std::size_t kMaximumExchangesInFlight = 32;

 private:
  // On the serial queue, for the first hand-over after the load: the batches without the members
  // that a restored batch holds (a batch all of whose members it holds is left out).
  NetTransactionArray withoutRestoredBatchMembers(const NetTransactionArray& batches);
  // On the serial queue: adds the transaction when it is not held; false when it was held.
  bool holdNetTransaction(const NetTransaction& netTransaction);
  // A new attempt of the flush task: reset when it has ended (its state block then evaluates it),
  // else evaluated.
  void flushTask_resetOrEvaluate();
  // One transaction of a flush: skipped while running, started when it may start; true when it was
  // started and runs.
  bool flushNetTransaction(const NetTransaction& netTransaction);
  // On the serial queue: goes on with the last flush while fewer than kMaximumExchangesInFlight of
  // the exchanges it started run (the one that just finished, when given, no longer counts).
  void flushRemainingNetTransactions(const NetTransaction& finished);
  // The same, in a block after those already queued (after a finish's removal or append).
  void flushRemainingNetTransactions_dispatch(const NetTransaction& finished);
  void flushTask_retryTimeIntervalResonance_reset();
  // On the serial queue: each that is not running lets its records go while it waits.
  template <class Transactions>
  static void holdEncodedWhileWaiting(const Transactions& netTransactions);

  std::weak_ptr<ZumbrilSendNetTransactionQueueDelegate> sendNetTransactionQueueDelegate_;
  // On the serial queue: the transactions of the last flush not visited yet, in queue order, and
  // those the flushes started that may still run.
  std::deque<NetTransaction> flushRemaining_;
  NetTransactionArray flushInFlight_;
  // On the serial queue: set by a transport error, cleared by a completion. While it is set, what
  // waits here is likely to wait long, and holds its records encoded meanwhile.
  bool failingBool_ = false;
  // On the serial queue: the "nt_id"s of the members of the batches the load restored, until the
  // first hand-over. A death between this queue's store of a hand-over's batches and the batch
  // queue's store of its emptied list leaves those members in both stored lists, and both queues
  // restore them; the restored batch sends them, the batch queue's first flush hands them over again.
  std::unordered_set<std::string> restoredBatchMemberUUIDStrings_;
  mutable std::mutex flushTaskMutex_;
  std::shared_ptr<ZumbrilTask> flushTask_;
};
