// The send queue: holding and removing transactions, the flush and its task, the hand-over of the
// batch queue's batches, and the flushes on activation and on a change of the may-start answer.
#include "net/ZumbrilSendNetTransactionQueue.hpp"

#include <utility>

#include "core/ZumbrilTask.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"

namespace {

constexpr const char* kAppendWithoutTransactionSiteUUID = "523633c4-ff6b-486d-b5c2-5725bdca8025";
constexpr const char* kRemoveWithoutTransactionSiteUUID = "482672a5-e1a9-4b27-92e7-2643a3ae46a6";
constexpr const char* kAppendSiteUUID = "9d4548c4-9491-4cf9-a71a-67abc6e953e2";
constexpr const char* kRemoveSiteUUID = "68f294ef-7e9a-4ff3-8852-362696e63fda";
constexpr const char* kHandOverSiteUUID = "81d2a4f1-fcd3-4bf2-92e2-284147f4bee2";
constexpr const char* kDidPersistBlockSiteUUID = "0b578464-a47b-40c2-84a6-260b35da4cfe";
constexpr const char* kFlushSiteUUID = "48afbfeb-433b-4f95-bc93-47e9fb1a9ec3";
constexpr const char* kFlushStartSiteUUID = "c7002274-7ceb-4661-8ff3-5a92b3694fe9";
constexpr const char* kDidBecomeActiveSiteUUID = "f4aa0430-7e69-42ea-b261-eb94b9f0bd8a";
constexpr const char* kEndFlushTaskSiteUUID = "64b11103-2283-4aa7-9072-c217f59f799d";
constexpr const char* kFlushRemainingSiteUUID = "b6e0d3b2-5f8c-4a57-9c1e-3f2a7d64c815";
constexpr const char* kHoldEncodedSiteUUID = "4d0c7a3e-95b1-4f62-8e27-b3a9d51c0f84";

// Seconds one flush attempt may take while transactions remain queued.
constexpr double kFlushAttemptTimeoutTimeInterval = kZMBTimeoutTimeInterval + 5.0;

}  // namespace

std::shared_ptr<ZumbrilSendNetTransactionQueue> ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(
    const std::shared_ptr<ZumbrilSendNetTransactionQueueDelegate>& sendNetTransactionQueueDelegate) {
  auto queue = std::make_shared<ZumbrilSendNetTransactionQueue>(Private{});
  {
    // Before the set-up: its load asks it which requests to restore at once.
    std::lock_guard<std::mutex> lock(queue->delegateMutex_);
    queue->sendNetTransactionQueueDelegate_ = sendNetTransactionQueueDelegate;
  }
  if (!queue->initWithNetTransactionQueueDelegate(sendNetTransactionQueueDelegate)) return nullptr;
  queue->flushTask_configure();
  return queue;
}

bool ZumbrilSendNetTransactionQueue::netTransactionArray_restoresAtSetUpBool(const ZMObject& persistedDictionary) {
  const auto delegate = sendNetTransactionQueueDelegate();
  if (!delegate || !persistedDictionary.isDictionary()) return false;
  // Read from the entry's stored bytes: a batch is not made on the host's thread for its name.
  const ZMObject specNameString = persistedDictionary.textForKey("netTransactionSpecNameString");
  return specNameString.isString() && delegate->sendNetTransactionQueue_restoresAtSetUpBool(specNameString);
}

void ZumbrilSendNetTransactionQueue::netTransactionArray_didLoad() {
  for (const NetTransaction& netTransaction : netTransactionArray()) {
    const auto batch = std::dynamic_pointer_cast<ZumbrilArrayNetTransaction>(netTransaction);
    if (!batch) continue;
    for (const NetTransaction& member : batch->netTransactionArray()) {
      if (member) restoredBatchMemberUUIDStrings_.insert(member->uuidString());
    }
  }
}

void ZumbrilSendNetTransactionQueue::sendNetTransactionQueueDelegate_adopt(
    const std::shared_ptr<ZumbrilSendNetTransactionQueueDelegate>& delegate) {
  netTransactionQueueDelegate_adopt(sendNetTransactionQueueDelegate_, delegate);
}

ZumbrilSendNetTransactionQueue::~ZumbrilSendNetTransactionQueue() {
  // A task in progress is held by its own time-out and retry timers: it ends with the queue it
  // flushes rather than retrying every 3600 s for ever.
  ZumbrilNetTransactionLog::runGuarded(
      kEndFlushTaskSiteUUID,
      [&] {
        const auto task = flushTask();
        if (task && task->inProgressBool()) task->endAttemptWithDoneBool(false, false, nullptr);
      },
      queueClassNameString());
}

// Holding and removing

void ZumbrilSendNetTransactionQueue::appendNetTransaction(const NetTransaction& netTransaction) {
  if (!netTransaction) {
    ZumbrilNetTransactionLog::printSiteWarning(kAppendWithoutTransactionSiteUUID, baseClassNameString());
    return;
  }
  ZumbrilNetTransactionLog::printLine(6, "appendNetTransaction", netTransactionDictionary(*netTransaction),
                                      queueClassNameString());
  dispatchGuarded(kAppendSiteUUID, queueClassNameString(), [this, netTransaction] {
    // One already held changes nothing: no store, no evaluation.
    if (holdNetTransaction(netTransaction)) flushTask_resetOrEvaluate();
  });
}

bool ZumbrilSendNetTransactionQueue::holdNetTransaction(const NetTransaction& netTransaction) {
  if (netTransactionArray_contains(netTransaction)) return false;
  netTransactionArray_append(netTransaction);
  netTransactionArray_didMutate();
  return true;
}

void ZumbrilSendNetTransactionQueue::removeNetTransaction(const NetTransaction& netTransaction) {
  if (!netTransaction) {
    ZumbrilNetTransactionLog::printSiteWarning(kRemoveWithoutTransactionSiteUUID, baseClassNameString());
    return;
  }
  dispatchGuarded(kRemoveSiteUUID, queueClassNameString(), [this, netTransaction] {
    netTransactionArray_remove(netTransaction);
    failingBool_ = false;
    const bool emptyBool = netTransactionArrayCount() == 0;
    netTransactionArray_didMutateWithMustPersistBool(emptyBool);
    // The last one gone ends the task (its time-out or its wait is cancelled) until the next
    // append resets it.
    if (!emptyBool) return;
    if (const auto task = flushTask()) task->endAttemptWithDoneBool(true, false, nullptr);
  });
}

void ZumbrilSendNetTransactionQueue::didCompleteNetTransaction(const NetTransaction& netTransaction) {
  removeNetTransaction(netTransaction);
  flushRemainingNetTransactions_dispatch(netTransaction);
  flushTask_retryTimeIntervalResonance_reset();
}

void ZumbrilSendNetTransactionQueue::didErrorNetTransaction(const NetTransaction& netTransaction) {
  appendNetTransaction(netTransaction);
  // It waits for a retry, and so do, from the first error on, those waiting for their start:
  // meanwhile their records are let go, kept in their stored forms' encoding.
  if (netTransaction) {
    dispatchGuarded(kHoldEncodedSiteUUID, queueClassNameString(), [this, netTransaction] {
      netTransaction->validValueArrayDictionary_holdEncoded();
      if (!std::exchange(failingBool_, true)) holdEncodedWhileWaiting(flushRemaining_);
    });
  }
  flushRemainingNetTransactions_dispatch(netTransaction);
}

void ZumbrilSendNetTransactionQueue::appendNetTransactionArrayWithDidPersistBlock(
    const NetTransactionArray& netTransactionArray, std::function<void()> didPersistBlock) {
  for (const NetTransaction& netTransaction : netTransactionArray) {
    if (netTransaction) {
      ZumbrilNetTransactionLog::printLine(6, "appendNetTransaction", netTransactionDictionary(*netTransaction),
                                          queueClassNameString());
    }
  }
  dispatchGuarded(kHandOverSiteUUID, queueClassNameString(), [this, netTransactionArray, didPersistBlock] {
    // Those held already are started by the flushes that visit them.
    NetTransactionArray newlyHeld;
    for (const NetTransaction& netTransaction : withoutRestoredBatchMembers(netTransactionArray)) {
      if (netTransaction && holdNetTransaction(netTransaction)) newlyHeld.push_back(netTransaction);
    }
    // Stored now, so that the store has the batches before the batch queue stores its emptied list.
    // Should this block fail before, the batch queue keeps storing the members: sent twice at worst.
    netTransactionArray_persistIfDidMutateBool();
    if (didPersistBlock) {
      ZumbrilNetTransactionLog::runGuarded(kDidPersistBlockSiteUUID, didPersistBlock, queueClassNameString());
    }
    // Started here, as a flush starts what it holds, and within the same bound of exchanges in
    // flight: those beyond it start as the exchanges before them finish. Nobody else starts them
    // meanwhile.
    if (newlyHeld.empty()) return;
    flushRemaining_.insert(flushRemaining_.end(), newlyHeld.begin(), newlyHeld.end());
    flushRemainingNetTransactions(nullptr);
    if (failingBool_) holdEncodedWhileWaiting(newlyHeld);
    flushTask_resetOrEvaluate();
  });
}

ZumbrilSendNetTransactionQueue::NetTransactionArray ZumbrilSendNetTransactionQueue::withoutRestoredBatchMembers(
    const NetTransactionArray& batches) {
  if (restoredBatchMemberUUIDStrings_.empty()) return batches;
  // The batch queue's first flush after the load takes everything it restored, so a later hand-over
  // holds what the restored batches hold only when that flush could not make a batch of them: those
  // members stay gathered and may be sent twice, as before this check.
  const std::unordered_set<std::string> restored = std::exchange(restoredBatchMemberUUIDStrings_, {});
  NetTransactionArray kept;
  for (const NetTransaction& netTransaction : batches) {
    const auto batch = std::dynamic_pointer_cast<ZumbrilArrayNetTransaction>(netTransaction);
    NetTransactionArray members = batch ? batch->netTransactionArray() : NetTransactionArray();
    const std::size_t sentByRestored = std::erase_if(
        members, [&restored](const NetTransaction& member) { return member && restored.count(member->uuidString()); });
    if (sentByRestored == 0) {
      kept.push_back(netTransaction);
      continue;
    }
    ZumbrilNetTransactionLog::printLine(
        6, "hand-over - members a restored batch holds are left out",
        ZMObject(ZMDictionary{{"netTransaction", ZMObject(netTransaction->description())},
                              {"count", ZMObject(static_cast<std::uint64_t>(sentByRestored))}}),
        queueClassNameString());
    if (members.empty()) continue;
    // A batch of the others, in their order; should it not be made, the whole batch (sent twice at worst).
    auto others = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(
        members, batch->netTransactionDelegate(), false);
    kept.push_back(others ? NetTransaction(std::move(others)) : netTransaction);
  }
  return kept;
}

// The flush

void ZumbrilSendNetTransactionQueue::flush() {
  dispatchGuarded(kFlushSiteUUID, queueClassNameString(), [this] {
    const NetTransactionArray snapshot = netTransactionArray();
    ZumbrilNetTransactionLog::printLine(
        6, "FLUSH", ZMObject(ZMDictionary{{"count", ZMObject(static_cast<std::uint64_t>(snapshot.size()))}}),
        queueClassNameString());
    // A new flush visits everything held again.
    flushRemaining_.assign(snapshot.begin(), snapshot.end());
    flushRemainingNetTransactions(nullptr);
  });
}

void ZumbrilSendNetTransactionQueue::flushRemainingNetTransactions(const NetTransaction& finished) {
  std::erase_if(flushInFlight_, [&finished](const NetTransaction& netTransaction) {
    return netTransaction == finished || !netTransaction->startIsRunningBool();
  });
  while (!flushRemaining_.empty() && flushInFlight_.size() < kMaximumExchangesInFlight) {
    NetTransaction netTransaction = std::move(flushRemaining_.front());
    flushRemaining_.pop_front();
    // One that completed while it waited here has left the queue.
    if (!netTransactionArray_contains(netTransaction)) continue;
    if (flushNetTransaction(netTransaction)) flushInFlight_.push_back(std::move(netTransaction));
  }
}

template <class Transactions>
void ZumbrilSendNetTransactionQueue::holdEncodedWhileWaiting(const Transactions& netTransactions) {
  for (const NetTransaction& netTransaction : netTransactions) {
    if (netTransaction && !netTransaction->startIsRunningBool()) netTransaction->validValueArrayDictionary_holdEncoded();
  }
}

void ZumbrilSendNetTransactionQueue::flushRemainingNetTransactions_dispatch(const NetTransaction& finished) {
  if (!finished) return;
  dispatchGuarded(kFlushRemainingSiteUUID, queueClassNameString(),
                  [this, finished] { flushRemainingNetTransactions(finished); });
}

bool ZumbrilSendNetTransactionQueue::flushNetTransaction(const NetTransaction& netTransaction) {
  bool started = false;
  // One transaction that fails here does not keep the flush from those after it.
  ZumbrilNetTransactionLog::runGuarded(
      kFlushStartSiteUUID,
      [&] {
        if (netTransaction->startIsRunningBool()) return;
        if (netTransaction->mayStartBool()) {
          // One that completed in this launch (a batch the hand-over started, say) has had its
          // removal scheduled by its completion: a start would repeat it, with a warning for
          // nothing. One restored complete from the store is started once, which warns and
          // removes it.
          if (netTransaction->completeBool() && !netTransaction->takeRestoredCompleteBool()) return;
          // Not waited for: several may be in flight at once. One found complete is removed.
          netTransaction->start();
          started = netTransaction->startIsRunningBool();
          return;
        }
        ZumbrilNetTransactionLog::printLine(6, "flush - netTransaction currently may not start",
                                            netTransactionDictionary(*netTransaction), queueClassNameString());
        // It waits until it may: its records are let go meanwhile.
        netTransaction->validValueArrayDictionary_holdEncoded();
      },
      queueClassNameString());
  return started;
}

// The flush task

void ZumbrilSendNetTransactionQueue::flushTask_configure() {
  std::lock_guard<std::mutex> lock(flushTaskMutex_);
  if (flushTask_) return;
  const std::weak_ptr<ZumbrilSendNetTransactionQueue> weak =
      std::static_pointer_cast<ZumbrilSendNetTransactionQueue>(shared_from_this());
  flushTask_ = ZumbrilTask::taskWithNameString(
      ZMObject("SendNetTransactionQueue.flush"), {}, kFlushAttemptTimeoutTimeInterval,
      ZumbrilNetTransaction::defaultRetryTimeIntervalResonance(),
      [weak](const std::shared_ptr<ZumbrilTask>&) {
        const auto queue = weak.lock();
        return queue && queue->netTransactionArrayCount() > 0;
      },
      [weak](const std::shared_ptr<ZumbrilTask>&) {
        if (const auto queue = weak.lock()) queue->flush();
      },
      nullptr, [](const std::shared_ptr<ZumbrilTask>& task) { task->evaluate(); });
}

std::shared_ptr<ZumbrilTask> ZumbrilSendNetTransactionQueue::flushTask() const {
  std::lock_guard<std::mutex> lock(flushTaskMutex_);
  return flushTask_;
}

void ZumbrilSendNetTransactionQueue::flushTask_resetOrEvaluate() {
  const auto task = flushTask();
  if (!task) return;
  if (task->lifecycleCompleteBool()) {
    task->reset();  // which also restarts its waits
  } else {
    task->evaluate();  // starts an attempt only when the task is idle
  }
}

void ZumbrilSendNetTransactionQueue::flushTask_retryTimeIntervalResonance_reset() {
  const auto task = flushTask();
  if (!task) return;
  if (const auto resonance = task->retryTimeIntervalResonance()) resonance->reset();
}

// Other flush triggers

void ZumbrilSendNetTransactionQueue::appDidBecomeActiveNotificationObserver_didObserve() {
  ZumbrilNetTransactionQueue::appDidBecomeActiveNotificationObserver_didObserve();
  dispatchGuarded(kDidBecomeActiveSiteUUID, queueClassNameString(), [this] {
    ZumbrilNetTransactionLog::printLine(6, "did observe appDidBecomeActive - will flush", ZMObject(),
                                        queueClassNameString());
    flushTask_retryTimeIntervalResonance_reset();
    flush();  // its body runs after this block
  });
}

void ZumbrilSendNetTransactionQueue::netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve() {
  ZumbrilNetTransactionQueue::netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve();
  ZumbrilNetTransactionLog::printLine(6, "did observe mayStartMayHaveMutated - will flush", ZMObject(),
                                      queueClassNameString());
  flush();
}
