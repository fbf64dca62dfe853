// The start request, the start routing and the 120 s guard of the running flag.
//
// A start decides where the transaction goes: nowhere but a removal from the send queue (complete),
// back to waiting (captures pending), nowhere (running already), the batch queue (batchable), the
// send queue (may not start yet), nowhere (blacklisted), a drop (no body), or the network.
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
  startIsRunningBoolTimeoutTimer_configure();

  if (shouldEnqueueInBatchQueueBool()) {
    routeToBatchQueue(runningFlag);
    return;
  }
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
  // Cleared before the hand-over, so that whatever the queue does next finds it idle.
  runningFlag.clear();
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

void ZumbrilNetTransaction::requestMultipartPrint_start() { multipartPrint_start(requestMultipartPrint_, "REQUEST"); }

bool ZumbrilNetTransaction::mayStartBool() {
  const auto delegate = netTransactionDelegate();
  return !delegate || delegate->netTransaction_mayStartBool(shared_from_this());
}

bool ZumbrilNetTransaction::shouldEnqueueInBatchQueueBool() const {
  const auto spec = netTransactionSpec();
  // Without a spec the flag reads as unset: batchable.
  return !spec || !spec->shouldBeSentWithoutBatchingBoolNumber_resolvedBool();
}

// C. The guard of the running flag. Its slot and its timer are handled on the main queue only, in
// the order the changes of the flag asked for them.

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_configure() {
  ZumbrilNetTransactionLog::runGuarded(kGuardConfigureRequestSiteUUID, [&] {
    ZMQueue::main().async([self = shared_from_this()]() mutable {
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
  setLockedField(startIsRunningBoolTimeoutTimer_, std::move(timer));
}

void ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer_disarm() {
  if (const auto timer = ZMLockedTake(propertiesMutex_, startIsRunningBoolTimeoutTimer_)) timer->invalidate();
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
