// The start request, the start routing and the 120 s guard of the running flag.
//
// A start decides where the transaction goes: nowhere but a removal from the send queue (complete),
// back to waiting (captures pending), nowhere (running already), the batch queue (batchable), the
// send queue (may not start yet), nowhere (blacklisted), a drop (no body), or the network.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/ZumbrilMultipartPrint.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionRunningFlag.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMTimer.hpp"

namespace {

constexpr const char* kStartRequestSiteUUID = "78ba5ace-c4d5-4ef8-bb52-0bfb5e51b27f";
constexpr const char* kGuardFireSiteUUID = "2845cedf-0975-4d54-a25d-45b4db557d9d";
constexpr const char* kGuardConfigureSiteUUID = "939cebeb-937f-442e-a451-ee42605ff99b";
constexpr const char* kGuardConfigureRequestSiteUUID = "1264e1c1-a865-4eed-b03f-11a3bde952e0";
constexpr const char* kPostSiteUUID = "cd5f6440-59cc-4a00-92f4-3dd91d2549ab";

// Seconds after which a running flag that nothing cleared is cleared by the guard.
constexpr double kStartIsRunningBoolTimeoutTimeInterval = 120.0;

// The guards' arming and disarming, asked on any thread and carried out on the main queue in the
// order asked: the asks of a burst, from any transactions, reach the main queue in one block.
class GuardAsks {
 public:
  static GuardAsks& shared() {
    static auto* const asks = new GuardAsks();  // never destroyed: main-queue blocks use it to the end
    return *asks;
  }

  void ask(const ZumbrilNetTransaction* netTransaction, ZMBlock carryOut) {
    const ZMQueue main = ZMQueue::main();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++askedCounts_[netTransaction];
      // Asks wait per main queue: a scheduler that goes with a block unrun takes only its own.
      if (const auto posted = postedTo(main); posted != posted_.end()) {
        posted->asks.push_back(Ask{netTransaction, std::move(carryOut)});
        return;
      }
      posted_.push_back(Posted{main, {}});
      posted_.back().asks.push_back(Ask{netTransaction, std::move(carryOut)});
    }
    main.async([carrier = std::make_shared<Carrier>(*this, main)] { carrier->carryOut(); });
  }

  // True when no ask of the transaction waits or is being carried out.
  bool settledBool(const ZumbrilNetTransaction* netTransaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !askedCounts_.contains(netTransaction);
  }

 private:
  struct Ask {
    const ZumbrilNetTransaction* netTransaction;
    ZMBlock carryOut;
  };
  struct Posted {
    ZMQueue main;
    std::vector<Ask> asks;
  };

  // The main-queue block of the asks on their way to one main queue. Dropped unrun (its scheduler
  // stopped), it lets them go.
  class Carrier {
   public:
    Carrier(GuardAsks& asks, ZMQueue main) : asks_(asks), main_(std::move(main)) {}
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;
    ~Carrier() {
      if (!carriedOutBool_) asks_.settle(asks_.take(main_), false);
    }
    void carryOut() {
      carriedOutBool_ = true;
      asks_.settle(asks_.take(main_), true);
    }

   private:
    GuardAsks& asks_;
    const ZMQueue main_;
    bool carriedOutBool_ = false;
  };

  // Under mutex_.
  std::vector<Posted>::iterator postedTo(const ZMQueue& main) {
    return std::find_if(posted_.begin(), posted_.end(), [&](const Posted& each) { return each.main == main; });
  }

  std::vector<Ask> take(const ZMQueue& main) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto posted = postedTo(main);
    if (posted == posted_.end()) return {};
    std::vector<Ask> taken = std::move(posted->asks);
    posted_.erase(posted);
    return taken;
  }

  // Each ask in order: carried out (or only let go), then no longer counted.
  void settle(std::vector<Ask> taken, bool carryOutBool) {
    for (Ask& ask : taken) {
      if (carryOutBool) ask.carryOut();
      ask.carryOut = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      const auto counted = askedCounts_.find(ask.netTransaction);
      if (counted != askedCounts_.end() && --counted->second == 0) askedCounts_.erase(counted);
    }
  }

  std::mutex mutex_;
  std::vector<Posted> posted_;
  std::unordered_map<const ZumbrilNetTransaction*, std::size_t> askedCounts_;
};

}  // namespace

// A. The start request

void ZumbrilNetTransaction::startBool_set() {
  if (!startBool_set_announce()) return;
  serial_dispatch_queue_t_.async([self = shared_from_this()] { self->startBool_set_decide(); });
}

bool ZumbrilNetTransaction::startBool_set_announce() {
  if (startBool_) return false;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!startHeldDelegate_) startHeldDelegate_ = netTransactionDelegate_.lock();
  }
  // Announced once per change of the mark from NO to YES, so the announced count cannot drift.
  if (shouldEnqueueInBatchQueueBool() && !exchangeSignaledWillBatchNetTransactionBool(true)) {
    ZumbrilNetTransactionController::shared()->willBatchNetTransaction(shared_from_this());
  }
  return true;
}

void ZumbrilNetTransaction::startBool_set_decide() {
  ZumbrilNetTransactionLog::runGuarded(kStartRequestSiteUUID, [&] {
    if (validValueArrayDictionaryPendingQuantity_ <= 0) {
      start();
    } else {
      startBool_ = true;  // the last capture to answer starts it
    }
  });
}

// B. The start routing

std::shared_ptr<ZumbrilNetTransactionDelegate> ZumbrilNetTransaction::startHeldDelegate_take() {
  return ZMLockedTake(propertiesMutex_, startHeldDelegate_);
}

void ZumbrilNetTransaction::start() {
  if (validValueArrayDictionaryPendingQuantity_ > 0 && !completeBool()) {
    startBool_set();  // the hold stays until the last capture has answered
    return;
  }
  // Let go once the routing below has handed the transaction on.
  std::shared_ptr<ZumbrilNetTransactionDelegate> heldDelegate = startHeldDelegate_take();
  if (completeBool()) {
    startAlreadyComplete();
    return;
  }
  if (!startIsRunningBool_testAndSet()) {
    ZumbrilNetTransactionLog::printWarning("Attempted to start a NetTransaction that was already running");
    return;
  }
  RunningFlag runningFlag(*this);
  // An exchange on another thread may have completed between the first look and the mark. It sets
  // the complete flag before it clears the running flag, so this second look cannot miss it.
  if (completeBool()) {
    runningFlag.clear();
    startAlreadyComplete();
    return;
  }
  // A batchable one clears its flag before this start returns: a guard would be armed and disarmed
  // for nothing (see routeToBatchQueue).
  if (shouldEnqueueInBatchQueueBool()) {
    routeToBatchQueue(runningFlag);
    return;
  }
  startIsRunningBoolTimeoutTimer_configure();
  // A transaction that does not go to the batch queue settles any announcement it made.
  withdrawWillBatchAnnouncement();
  if (!mayStartBool()) {
    routeToSendQueue(runningFlag);
    return;
  }
  requestMultipartPrint_start();
  if (isBlacklistedBool()) {
    skipAsBlacklisted(runningFlag);
    return;
  }
  // The body is made, and the exchange begun, on the transaction's own queue, under the running
  // flag set here: a queue that starts many at once (a flush, a hand-over of batches) makes none
  // of their bodies itself, and they are made side by side.
  runningFlag.handOver();
  serial_dispatch_queue_t_.async([self = shared_from_this(), heldDelegate = std::move(heldDelegate)] {
    RunningFlag startedFlag(*self);
    ZumbrilNetTransactionLog::runGuarded(kPostSiteUUID, [&] { self->postWithRequestBody(startedFlag); });
  });
}

void ZumbrilNetTransaction::postWithRequestBody(RunningFlag& runningFlag) {
  std::optional<ZMBytes> requestBodyData = this->requestBodyData();
  const auto spec = netTransactionSpec();
  const bool requestBodyObjectRequiredBool = !spec || spec->requestBodyObjectRequiredBoolNumber_resolvedBool();
  if (!requestBodyData && requestBodyObjectRequiredBool) {
    dropForWantOfBody(runningFlag);
    return;
  }
  post(std::move(requestBodyData), runningFlag);
}

void ZumbrilNetTransaction::startAlreadyComplete() {
  ZumbrilNetTransactionLog::printWarning("Attempted to start a NetTransaction that was already complete");
  withdrawWillBatchAnnouncement();
  sendNetTransactionQueue_didCompleteNetTransaction();
}

bool ZumbrilNetTransaction::startIsRunningBool_testAndSet() {
  // One atomic step: of two starts at once, only one goes on.
  return !startIsRunningBool_.exchange(true);
}

void ZumbrilNetTransaction::withdrawWillBatchAnnouncement() {
  if (exchangeSignaledWillBatchNetTransactionBool(false)) {
    ZumbrilNetTransactionController::shared()->didWithdrawWillBatchNetTransaction(this);
  }
}

void ZumbrilNetTransaction::routeToBatchQueue(RunningFlag& runningFlag) {
  // Cleared before the hand-over, so that whatever the queue does next finds it idle. The guard
  // asked for by this start would find the flag cleared on the main queue, and do nothing: it is
  // not asked for, unless an earlier ask of this transaction is still on its way or left a guard
  // armed, which the disarming then follows.
  if (GuardAsks::shared().settledBool(this) && !startIsRunningBoolTimeoutTimer()) {
    runningFlag.handOver();
    startIsRunningBool_ = false;
  } else {
    runningFlag.clear();
  }
  const auto self = shared_from_this();
  const auto delegate = netTransactionDelegate();
  const auto batchQueue = delegate ? delegate->netTransaction_batchNetTransactionQueue(self) : nullptr;
  if (batchQueue) {
    // Its stored form is made here, on its own queue, where many are made side by side; the batch
    // queue's one serial queue, which stores it, then finds it made. Its own values are let go
    // first: its body is made only later, by its batch.
    localValidArrayDictionary_letGo();
    storedForm();
    batchQueue->appendNetTransaction(self);
  } else {
    withdrawWillBatchAnnouncement();  // it will never arrive
  }
}

void ZumbrilNetTransaction::routeToSendQueue(RunningFlag& runningFlag) {
  runningFlag.clear();
  if (const auto sendQueue = sendNetTransactionQueue()) sendQueue->appendNetTransaction(shared_from_this());
}

void ZumbrilNetTransaction::skipAsBlacklisted(RunningFlag& runningFlag) {
  const auto print = requestMultipartPrint();
  print->appendWithSectionNameString("DISABLED - SKIPPED", ZMObject(description()));
  print->finish();
  runningFlag.clear();
}

void ZumbrilNetTransaction::dropForWantOfBody(RunningFlag& runningFlag) {
  const auto print = requestMultipartPrint();
  print->appendWithSectionNameString("passesRequestBodyObjectRequiredBoolCheckBool", ZMObject(false));
  completeBool_ = true;
  sendNetTransactionQueue_didCompleteNetTransaction();
  print->finish();
  didCompleteSuccessfullyByDropping();
  runningFlag.clear();
}

void ZumbrilNetTransaction::requestMultipartPrint_start() {
  multipartPrint_start(&ExchangeState::requestMultipartPrint, "REQUEST");
}

bool ZumbrilNetTransaction::mayStartBool() {
  const auto delegate = netTransactionDelegate();
  return !delegate || delegate->netTransaction_mayStartBool(shared_from_this());
}

bool ZumbrilNetTransaction::shouldEnqueueInBatchQueueBool() const {
  // Read in place, asked twice of every request: a copy of the spec would count on the block that
  // every request of its kind counts on.
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  // Without a spec the flag reads as unset: batchable.
  return !netTransactionSpec_ || !netTransactionSpec_->shouldBeSentWithoutBatchingBoolNumber_resolvedBool();
}

// C. The guard of the running flag. Its slot and its timer are handled on the main queue only, in
// the order the changes of the flag asked for them.

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_configure() {
  ZumbrilNetTransactionLog::runGuarded(kGuardConfigureRequestSiteUUID, [&] {
    GuardAsks::shared().ask(this, [self = shared_from_this()]() mutable {
      ZumbrilNetTransactionLog::runGuarded(kGuardConfigureSiteUUID, [&] {
        if (self->startIsRunningBool_) {
          self->startIsRunningBoolTimeoutTimer_arm();
        } else {
          self->startIsRunningBoolTimeoutTimer_disarm();
        }
      });
      // Often the last holder of a request that has completed meanwhile: it is let go on a global
      // queue, so that tearing it down (a batch, with its members and all their values) is not
      // the one main thread's work.
      if (self.use_count() == 1) ZMQueue::global().async([last = std::move(self)] {});
    });
  });
}

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_arm() {
  startIsRunningBoolTimeoutTimer_disarm();
  // The armed timer holds the transaction until it fires or is invalidated.
  auto timer = ZMTimer::scheduledTimerWithTimeInterval(
      kStartIsRunningBoolTimeoutTimeInterval,
      [self = shared_from_this()](const std::shared_ptr<ZMTimer>&) { self->startIsRunningBoolTimeoutTimer_didFire(); });
  setExchangeField(&ExchangeState::startIsRunningBoolTimeoutTimer, std::move(timer));
}

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_disarm() {
  if (const auto timer = takeExchangeField(&ExchangeState::startIsRunningBoolTimeoutTimer)) timer->invalidate();
}

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_didFire() {
  ZumbrilNetTransactionLog::runGuarded(kGuardFireSiteUUID, [&] {
    if (!startIsRunningBool_) return;
    ZumbrilNetTransactionLog::printLine(6, "startIsRunningBoolTimeoutTimer experienced an unexpected timeout");
    // Already on the main queue: the flag and the slot are cleared at once. Nothing else happens;
    // a queue that holds the transaction starts it again at its next flush.
    startIsRunningBool_ = false;
    startIsRunningBoolTimeoutTimer_disarm();
  });
}
