#pragma once
// ZumbrilNetTransactionController: the one shared object that counts the library's network work.
//
// It counts every transaction from its creation to its release (the living count), and the
// batchable transactions announced to it that have not reached the batch queue yet (the announced
// count). The two counts are atomic and every test for zero uses the value the change produced.
//
// The announced count cannot drift: it rises only when a transaction's announced mark goes from NO
// to YES (the transaction exchanges the mark, then calls willBatchNetTransaction), and falls exactly
// once for that rise, when whoever clears the mark settles it: the batch queue's arrival report, a
// start that sends the transaction elsewhere, or the transaction's destruction.
//
// The background task that keeps the work alive while the app is in the background, the lifecycle
// observers and their timers belong to this class too; until they are built, reaching 0 does
// nothing more.

#include <atomic>
#include <cstdint>
#include <memory>

class ZumbrilBatchNetTransactionQueueInterface;
class ZumbrilNetTransaction;

class ZumbrilNetTransactionController {
 public:
  // The one controller, made on first use and never released.
  static const std::shared_ptr<ZumbrilNetTransactionController>& shared();

  // Does nothing: the tracker calls it so that the controller exists from its configuration on.
  void configure() {}

  // A transaction was created (each tells it once, from its own serial queue): the living count
  // rises.
  void didInitializeNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction);
  // A transaction is being released, on whatever thread releases it: the living count falls.
  void willDeallocNetTransaction(const ZumbrilNetTransaction* netTransaction);
  // A batchable transaction set its announced mark from NO to YES: the announced count rises.
  void willBatchNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction);
  // The batch queue gathered the transaction (reported for every append, also of one it held
  // already): when the transaction's mark was set, it is cleared and the announced count falls.
  void batchNetTransactionQueue_didAppendNetTransaction(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface>& batchNetTransactionQueue,
      const std::shared_ptr<ZumbrilNetTransaction>& netTransaction);
  // A transaction cleared its own announced mark (routed elsewhere, or destroyed): the announced
  // count falls. Called only by the one who turned the mark from YES to NO.
  void didWithdrawWillBatchNetTransaction(const ZumbrilNetTransaction* netTransaction);

  std::int64_t netTransactionCountInt() const { return netTransactionCountInt_; }
  std::int64_t willBatchNetTransactionCountInt() const { return willBatchNetTransactionCountInt_; }

 private:
  struct Private {};

 public:
  explicit ZumbrilNetTransactionController(Private) {}
  ZumbrilNetTransactionController(const ZumbrilNetTransactionController&) = delete;
  ZumbrilNetTransactionController& operator=(const ZumbrilNetTransactionController&) = delete;

 private:
  // Placeholders for the background-task half: no transaction is alive any more (the held
  // background task ends); every announced transaction has arrived (while the app resigns, the
  // batch queue is flushed 0.5 s later).
  void netTransactionCountIntDidReachZero() {}
  void willBatchNetTransactionCountIntDidReachZero(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface>& /*batchNetTransactionQueue*/) {}

  std::atomic<std::int64_t> netTransactionCountInt_{0};
  std::atomic<std::int64_t> willBatchNetTransactionCountInt_{0};
};
