#pragma once
// ZumbrilBatchNetTransactionQueue: gathers the batchable transactions (events, deep links,
// sessions) and sends them together as batches (ZumbrilArrayNetTransaction) of at most 25, so that
// a burst of events is one request.
//
// It flushes when it holds 25 transactions, or when its quiet timer fires one interval (the
// delegate's batch flush interval, 60 s by default) after the latest arrival; the transaction
// controller also flushes it while the app resigns active. It keeps its contents in the store
// (ZumbrilNetTransactionQueue), so gathered transactions survive a restart and are flushed one
// interval after the next launch. Every arrival is reported to the controller.
//
// Nothing is lost in the hand-over: a flush gives its batches to the send queue, which holds and
// stores them and then starts them; only once the send queue's store has the batches is the
// emptied list stored here (a continuation from the send queue's serial queue back to this one).
// Until then the members are still part of what this queue stores, so the store never holds a
// state where a gathered transaction is in neither queue (a death in between leaves it in both,
// which the next launch's send queue sends once). The members of a batch that cannot be made stay
// gathered.
//
// Threads: the array changes and the flushes run on the serial queue; the quiet timer is armed,
// fires and is cancelled on the main queue; every operation may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "net/ZumbrilNetTransactionQueue.hpp"
#include "net/ZumbrilNetTransactionQueueInterfaces.hpp"

class ZMTimer;

class ZumbrilBatchNetTransactionQueue final : public ZumbrilNetTransactionQueue,
                                              public ZumbrilBatchNetTransactionQueueInterface {
 public:
  // The quiet time and the two counts that apply when the delegate's answer is not above 0.
  static constexpr double kDefaultBatchFlushTimeInterval = 60.0;
  static constexpr std::int64_t kDefaultFlushAfterItemsCountInteger = 25;
  static constexpr std::int64_t kDefaultArrayItemsMaximumCountInteger = 25;

  // The queue with its stored transactions restored (not started) and its observers; the quiet
  // timer is armed when it restored any. nullptr (with a warning) without a delegate.
  static std::shared_ptr<ZumbrilBatchNetTransactionQueue> batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueueDelegate>& batchNetTransactionQueueDelegate);

  // Gathers the transaction once and stores the queue; at the flush count it flushes, else it
  // re-arms the quiet timer. Every append, also of one already gathered, is reported to the
  // controller. A nil transaction: a warning.
  void appendNetTransaction(const NetTransaction& netTransaction) override;
  // On the serial queue, behind the arrivals already waiting: sends everything gathered as
  // batches, in arrival order. An empty queue changes nothing.
  void flush() override;
  // Arms the quiet timer for what the load restored.
  void netTransactionArray_didLoad() override;

  // The quiet timer: armed when anything is gathered, cancelled otherwise.
  void batchFlushTimer_configure();
  // Replaces any armed timer with one of the current interval (on the main queue).
  void batchFlushTimer_start();
  void batchFlushTimer_invalidate();
  void batchFlushTimer_didFire(const std::shared_ptr<ZMTimer>& timer);

  // The delegate's numbers, asked each time: the answer when above 0, else the default.
  double batchNetTransactionQueueDelegate_batchFlushTimeInterval();
  std::int64_t batchNetTransactionQueueDelegate_flushAfterItemsCountInteger();
  std::int64_t batchNetTransactionQueueDelegate_arrayItemsMaximumCountInteger();

  std::shared_ptr<ZumbrilBatchNetTransactionQueueDelegate> batchNetTransactionQueueDelegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return batchNetTransactionQueueDelegate_.lock();
  }
  // The queue goes on for a new owner (see netTransactionQueueDelegate_adopt).
  void batchNetTransactionQueueDelegate_adopt(const std::shared_ptr<ZumbrilBatchNetTransactionQueueDelegate>& delegate);
  std::shared_ptr<ZMTimer> batchFlushTimer() const;
  // The members handed to the send queue whose store there is not confirmed yet.
  NetTransactionArray handOverNetTransactionArray() const;

 private:
  struct Private {};

 public:
  explicit ZumbrilBatchNetTransactionQueue(Private) : ZumbrilNetTransactionQueue("Batch") {}

 private:
  struct Batches;

  std::shared_ptr<ZumbrilBatchNetTransactionQueue> self();
  // Arrivals gathered by one block of the serial queue, in the order they arrived.
  struct ArrivalRun {
    NetTransactionArray arrivals;
    std::uint64_t blockNumber = 0;  // its block's (see dispatchGuarded)
  };
  // On the serial queue: the run's arrivals, and those that join it while it runs, gathered; the
  // queue is stored once for them, at the end of the run.
  void gatherArrivalRun(ArrivalRun& run);
  // On the serial queue: the arrivals, each gathered and reported in turn; an addition not yet
  // stored is noted in storePendingBool.
  void gatherArrivals(const NetTransactionArray& arrivals, bool& storePendingBool);
  // On the serial queue: adds the transaction when it is not gathered yet, then flushes or
  // re-arms the timer. An addition not yet stored is noted in storePendingBool.
  void gatherNetTransaction(const NetTransaction& netTransaction, bool& storePendingBool);
  // On the serial queue: cuts what is gathered into batches and hands them over.
  void flushGathered();
  // Cuts the transactions, in order, into batches of at most the maximum.
  Batches makeBatches(const NetTransactionArray& netTransactionArray);
  void handOverBatches(const Batches& batches);
  // The send queue's store has the batches: their members leave this queue's store.
  void didHandOverNetTransactionArray(const NetTransactionArray& members);
  // Takes one entry of each member out of the hand-over array; mutex_ is held.
  void removeHandedOverLocked(const NetTransactionArray& members);

  // What the main queue is to do next with the timer. Each ask replaces the effect of those before
  // it, so asks that come before the main queue gets to them are carried out once, as the latest.
  enum class TimerAsk { None, Start, Cancel };
  // Records the ask; posts the block that carries it out unless one is on its way, or unless it
  // is a start that only moves an armed timer's due time on (the timer reads it when it fires).
  void batchFlushTimer_ask(TimerAsk ask, double timeInterval);
  // On the main queue: the latest ask.
  void batchFlushTimer_carryOut();
  // On the main queue: arms a timer for the interval, due at the moment given.
  void batchFlushTimer_arm(double timeInterval, double dueMonotonic);

  std::weak_ptr<ZumbrilBatchNetTransactionQueueDelegate> batchNetTransactionQueueDelegate_;
  mutable std::mutex mutex_;
  std::shared_ptr<ZMTimer> batchFlushTimer_;               // replaced on the main queue only
  TimerAsk timerAsk_ = TimerAsk::None;                     // not None: a block is on its way
  double timerAskTimeInterval_ = 0;
  double batchFlushTimerDue_ = 0;                          // the armed timer's moment, monotonic
  double batchFlushLatestDue_ = 0;                         // one interval after the latest arrival
  NetTransactionArray handOverNetTransactionArray_;        // changed on the serial queue only
  // The run whose block has neither ended nor been followed by another block: an arrival joins
  // it, so that a burst of arrivals costs one block, and each block still runs behind every
  // arrival made before it was dispatched, and ahead of every arrival made after.
  std::mutex arrivalMutex_;
  std::shared_ptr<ArrivalRun> openArrivalRun_;             // guarded by arrivalMutex_
};
