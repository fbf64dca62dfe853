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
// It also keeps the work alive while the app is in the background: on resigning active it begins
// one background task, which ends once no transaction is alive (looked at first after 0.5 s),
// after 18 s at the latest, on the platform's expiry call, or when the app becomes active again;
// and while the app resigns, it flushes the batch queue 0.5 s after the last announced transaction
// has arrived there.
//
// The background task, its 18 s cap timer and their ends are handled on the main queue. Each
// begin raises the task's tag; an end caused by the living count reaching 0, a look, the cap or an
// expiry carries the tag of the task it was meant for and ends no newer one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/ZMApplication.hpp"
#include "platform/ZMNotificationCenter.hpp"

class ZumbrilBatchNetTransactionQueueInterface;
class ZumbrilNetTransaction;
class ZMTimer;

class ZumbrilNetTransactionController : public std::enable_shared_from_this<ZumbrilNetTransactionController> {
 public:
  // Seconds after resigning active before the first look at the living count, and after the last
  // announced arrival before the batch queue is flushed; seconds a background task lasts at most.
  static constexpr double kMinimumWaitTimeInterval = 0.5;
  static constexpr double kBackgroundTaskTimeoutTimeInterval = 18.0;

  // The one controller, made on first use (when it starts observing the app) and never released.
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
  // The background task held, or kZMBackgroundTaskInvalid.
  ZMBackgroundTaskIdentifier backgroundTaskIdentifier() const { return backgroundTaskIdentifier_; }
  // From will-resign-active to did-become-active.
  bool willResignActiveInProgressBool() const { return willResignActiveInProgressBool_; }
  // The held task's cap timer (main queue).
  std::shared_ptr<ZMTimer> backgroundTaskTimeoutTimer() const;

 private:
  struct Private {};

 public:
  explicit ZumbrilNetTransactionController(Private) {}
  // Never runs for the shared one; a controller that goes removes its observers.
  ~ZumbrilNetTransactionController();
  ZumbrilNetTransactionController(const ZumbrilNetTransactionController&) = delete;
  ZumbrilNetTransactionController& operator=(const ZumbrilNetTransactionController&) = delete;

 private:
  // The background-task half (ZumbrilNetTransactionControllerBackgroundTask.cpp).
  void observeApplication();
  void appWillResignActiveNotificationObserver_didObserve();
  void appDidBecomeActiveNotificationObserver_didObserve();
  // No transaction is alive any more: the held background task ends (on the main queue) if it is
  // still the one of the tag read before the count fell.
  void netTransactionCountIntDidReachZero(std::uint64_t backgroundTaskTag);
  // Every announced transaction has arrived: while the app resigns, the batch queue is flushed
  // 0.5 s later. Without a queue (the count fell by a withdrawal), the one that last reported.
  void willBatchNetTransactionCountIntDidReachZero(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface>& batchNetTransactionQueue);
  // On the main queue.
  void backgroundTask_begin();
  void backgroundTask_end();
  void backgroundTask_endWithTag(std::uint64_t backgroundTaskTag);
  void backgroundTaskTimeoutTimer_didFire(const std::shared_ptr<ZMTimer>& timer);
  void backgroundTaskTimeoutTimer_cancel();

  std::atomic<std::int64_t> netTransactionCountInt_{0};
  std::atomic<std::int64_t> willBatchNetTransactionCountInt_{0};

  ZMObserverToken appWillResignActiveNotificationObserver_;
  ZMObserverToken appDidBecomeActiveNotificationObserver_;
  std::atomic<bool> willResignActiveInProgressBool_{false};
  // Written on the main queue; read from any thread by the end that the living count causes.
  std::atomic<ZMBackgroundTaskIdentifier> backgroundTaskIdentifier_{kZMBackgroundTaskInvalid};
  std::atomic<std::uint64_t> backgroundTaskTag_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<ZMTimer> backgroundTaskTimeoutTimer_;  // replaced on the main queue only
  std::weak_ptr<ZumbrilBatchNetTransactionQueueInterface> lastBatchNetTransactionQueue_;
};
