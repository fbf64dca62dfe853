// The batch queue: gathering, its numbers, the flush with its cutting into batches, and the
// hand-over of the batches to the send queue.
#include "net/ZumbrilBatchNetTransactionQueue.hpp"

#include <algorithm>
#include <unordered_map>

#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"

namespace {

constexpr const char* kAppendWithoutTransactionSiteUUID = "7c3d6700-e8d1-4063-8d3e-bb2b22e97562";
constexpr const char* kAppendSiteUUID = "8c8ebeaa-f9ae-4091-8e01-9f742f730552";
constexpr const char* kGatherSiteUUID = "9279c6c3-c941-480b-8854-ab6c9ec6d738";
constexpr const char* kFlushSiteUUID = "ad65a6b6-4a91-4ca2-9172-0b6790c7ee2a";
constexpr const char* kDidHandOverSiteUUID = "72201b74-471a-4bbd-98e1-896e401639a2";

}  // namespace

// The batches of one flush, and what could not be made into one.
struct ZumbrilBatchNetTransactionQueue::Batches {
  NetTransactionArray batches;
  NetTransactionArray members;  // of the batches made, in order
  NetTransactionArray kept;     // of the batches that could not be made, in order
};

std::shared_ptr<ZumbrilBatchNetTransactionQueue> ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueueDelegate>& batchNetTransactionQueueDelegate) {
  auto queue = std::make_shared<ZumbrilBatchNetTransactionQueue>(Private{});
  {
    // Before the set-up: the end of its load asks it for the batch interval.
    std::lock_guard<std::mutex> lock(queue->delegateMutex_);
    queue->batchNetTransactionQueueDelegate_ = batchNetTransactionQueueDelegate;
  }
  if (!queue->initWithNetTransactionQueueDelegate(batchNetTransactionQueueDelegate)) return nullptr;
  return queue;
}

void ZumbrilBatchNetTransactionQueue::netTransactionArray_didLoad() {
  // What was restored is flushed one interval from now.
  if (netTransactionArrayCount() > 0) batchFlushTimer_start();
}

void ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueDelegate_adopt(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueueDelegate>& delegate) {
  netTransactionQueueDelegate_adopt(batchNetTransactionQueueDelegate_, delegate);
}

std::shared_ptr<ZumbrilBatchNetTransactionQueue> ZumbrilBatchNetTransactionQueue::self() {
  return std::static_pointer_cast<ZumbrilBatchNetTransactionQueue>(shared_from_this());
}

// Gathering

void ZumbrilBatchNetTransactionQueue::appendNetTransaction(const NetTransaction& netTransaction) {
  if (!netTransaction) {
    ZumbrilNetTransactionLog::printSiteWarning(kAppendWithoutTransactionSiteUUID, queueClassNameString());
    return;
  }
  // The entry's dictionary holds the transaction's description: made only for an entry seen.
  if (ZumbrilNetTransactionLog::isSeenAtLogLevel(6)) {
    ZumbrilNetTransactionLog::printLine(6, "appendNetTransaction", netTransactionDictionary(*netTransaction),
                                        queueClassNameString());
  }
  std::lock_guard<std::mutex> lock(arrivalMutex_);
  if (openArrivalRun_ && openArrivalRun_->blockNumber == dispatchedBlockCount()) {
    openArrivalRun_->arrivals.push_back(netTransaction);
    return;
  }
  auto run = std::make_shared<ArrivalRun>();
  run->arrivals.push_back(netTransaction);
  run->blockNumber = dispatchGuarded(kAppendSiteUUID, queueClassNameString(), [this, run] { gatherArrivalRun(*run); });
  openArrivalRun_ = std::move(run);
}

void ZumbrilBatchNetTransactionQueue::gatherArrivalRun(ArrivalRun& run) {
  // The run stays open while its block runs: arrivals made meanwhile, with no block dispatched
  // since, join it and are gathered in this block, in turn, rather than each waking the serial
  // queue for a block of its own. It closes when it finds none, and however the block ends, so
  // that no later arrival joins a run that nothing gathers any more.
  struct Closing {
    ZumbrilBatchNetTransactionQueue& queue;
    ArrivalRun& run;
    ~Closing() {
      std::lock_guard<std::mutex> lock(queue.arrivalMutex_);
      if (queue.openArrivalRun_.get() == &run) queue.openArrivalRun_.reset();
    }
  } closing{*this, run};
  // The queue is stored once for the run, at its end, here in this block (a block of its own
  // would keep later arrivals from joining the run behind), ahead of the end of any hand-over
  // the run brings, which comes back to the serial queue behind it; and at least once for every
  // batch's worth of arrivals while it goes on.
  bool storePendingBool = false;
  std::size_t unstoredCount = 0;
  for (;;) {
    NetTransactionArray arrivals;
    {
      std::lock_guard<std::mutex> lock(arrivalMutex_);
      arrivals.swap(run.arrivals);
      if (arrivals.empty() && openArrivalRun_.get() == &run) openArrivalRun_.reset();
    }
    if (arrivals.empty()) break;
    gatherArrivals(arrivals, storePendingBool);
    unstoredCount += arrivals.size();
    if (storePendingBool && unstoredCount >= static_cast<std::size_t>(kDefaultFlushAfterItemsCountInteger)) {
      netTransactionArray_didMutateAndPersistHere();
      storePendingBool = false;
      unstoredCount = 0;
    }
  }
  if (storePendingBool) netTransactionArray_didMutateAndPersistHere();
}

void ZumbrilBatchNetTransactionQueue::gatherArrivals(const NetTransactionArray& arrivals, bool& storePendingBool) {
  for (const NetTransaction& netTransaction : arrivals) {
    ZumbrilNetTransactionLog::runGuarded(kGatherSiteUUID, [&] { gatherNetTransaction(netTransaction, storePendingBool); },
                                         queueClassNameString());
    // Reported in every case, also when gathering failed: the announced count must not drift. Each
    // on its own: a failure costs only its own arrival, as when each had a block of its own.
    ZumbrilNetTransactionLog::runGuarded(
        kAppendSiteUUID,
        [&] {
          ZumbrilNetTransactionController::shared()->batchNetTransactionQueue_didAppendNetTransaction(self(),
                                                                                                       netTransaction);
        },
        queueClassNameString());
  }
}

void ZumbrilBatchNetTransactionQueue::gatherNetTransaction(const NetTransaction& netTransaction, bool& storePendingBool) {
  if (netTransactionArray_contains(netTransaction)) return;
  netTransactionArray_append(netTransaction);
  storePendingBool = true;
  const auto count = static_cast<std::int64_t>(netTransactionArrayCount());
  if (count >= batchNetTransactionQueueDelegate_flushAfterItemsCountInteger()) {
    // The store stays pending (see gatherArrivalRun): still ahead of the end of the flush's
    // hand-over, which comes back to the serial queue behind this block. The flush runs
    // at once, on the serial queue: a flush queued behind the arrivals already waiting would take
    // them all, and each of them would then queue a flush of its own that finds only the few
    // gathered since, so that a burst's batches held about half of what they may.
    flushGathered();
  } else {
    batchFlushTimer_configure();  // the flush comes one interval after the latest arrival
  }
}

// The delegate's numbers

double ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueDelegate_batchFlushTimeInterval() {
  const auto delegate = batchNetTransactionQueueDelegate();
  const double answer = delegate ? delegate->batchNetTransactionQueue_batchFlushTimeInterval(self()) : 0.0;
  // Also for an answer that is not a number.
  return answer > 0 ? answer : kDefaultBatchFlushTimeInterval;
}

std::int64_t ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueDelegate_flushAfterItemsCountInteger() {
  const auto delegate = batchNetTransactionQueueDelegate();
  const std::int64_t answer = delegate ? delegate->batchNetTransactionQueue_flushAfterItemsCountInteger(self()) : 0;
  return answer > 0 ? answer : kDefaultFlushAfterItemsCountInteger;
}

std::int64_t ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueDelegate_arrayItemsMaximumCountInteger() {
  const auto delegate = batchNetTransactionQueueDelegate();
  const std::int64_t answer = delegate ? delegate->batchNetTransactionQueue_arrayItemsMaximumCountInteger(self()) : 0;
  return answer > 0 ? answer : kDefaultArrayItemsMaximumCountInteger;
}

// The flush

void ZumbrilBatchNetTransactionQueue::flush() {
  dispatchGuarded(kFlushSiteUUID, queueClassNameString(), [this] { flushGathered(); });
}

void ZumbrilBatchNetTransactionQueue::flushGathered() {
  const std::size_t count = netTransactionArrayCount();
  ZumbrilNetTransactionLog::printLine(
      6, "FLUSH", ZMObject(ZMDictionary{{"count", ZMObject(static_cast<std::uint64_t>(count))}}),
      queueClassNameString());
  if (count == 0) return;
  batchFlushTimer_invalidate();
  // Taken from the array, their stored forms stay in the stored list until the send queue has
  // stored the batches.
  const Batches batches = makeBatches(netTransactionArray_take());
  // The members of a batch that could not be made stay gathered, and are tried again one
  // interval later; in the stored list they follow the members being handed over (stored so
  // with the end of the hand-over).
  netTransactionArray_prepend(batches.kept);
  if (!batches.kept.empty() && !batches.batches.empty()) {
    storedList_remove(batches.kept);
    storedList_append(batches.kept);
  }
  handOverBatches(batches);
  if (!batches.kept.empty()) batchFlushTimer_configure();
}

ZumbrilBatchNetTransactionQueue::Batches ZumbrilBatchNetTransactionQueue::makeBatches(
    const NetTransactionArray& netTransactionArray) {
  const auto maximum = static_cast<std::size_t>(batchNetTransactionQueueDelegate_arrayItemsMaximumCountInteger());
  const std::shared_ptr<ZumbrilNetTransactionDelegate> delegate = batchNetTransactionQueueDelegate();
  Batches batches;
  for (std::size_t first = 0; first < netTransactionArray.size(); first += maximum) {
    const auto begin = netTransactionArray.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = netTransactionArray.begin() + static_cast<std::ptrdiff_t>(std::min(first + maximum, netTransactionArray.size()));
    const NetTransactionArray members(begin, end);
    // Made without a start: the send queue starts each batch once it holds it.
    if (auto batch = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(members, delegate, false)) {
      batches.batches.push_back(std::move(batch));
      batches.members.insert(batches.members.end(), members.begin(), members.end());
    } else {
      batches.kept.insert(batches.kept.end(), members.begin(), members.end());
    }
  }
  return batches;
}

void ZumbrilBatchNetTransactionQueue::handOverBatches(const Batches& batches) {
  if (batches.batches.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handOverNetTransactionArray_.insert(handOverNetTransactionArray_.end(), batches.members.begin(),
                                        batches.members.end());
  }
  const auto delegate = batchNetTransactionQueueDelegate();
  const auto sendQueue = delegate ? delegate->netTransaction_sendNetTransactionQueue(batches.batches.front()) : nullptr;
  if (!sendQueue) {
    // Nowhere to hold them: each batch routes itself, and the emptied list is stored now.
    for (const NetTransaction& batch : batches.batches) batch->startBool_set();
    didHandOverNetTransactionArray(batches.members);
    return;
  }
  sendQueue->appendNetTransactionArrayWithDidPersistBlock(batches.batches, [queue = self(), members = batches.members] {
    queue->dispatchGuarded(kDidHandOverSiteUUID, queue->queueClassNameString(),
                           [queue, members] { queue->didHandOverNetTransactionArray(members); });
  });
}

void ZumbrilBatchNetTransactionQueue::didHandOverNetTransactionArray(const NetTransactionArray& members) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removeHandedOverLocked(members);
  }
  storedList_remove(members);
  netTransactionArray_didMutateWithMustPersistBool(true);
}

void ZumbrilBatchNetTransactionQueue::removeHandedOverLocked(const NetTransactionArray& members) {
  if (members.empty()) return;
  NetTransactionArray& handedOver = handOverNetTransactionArray_;
  // A hand-over's members were added side by side, and hand-overs mostly end in the order they
  // began: the run is taken out in one step where its first member is, at the front as a rule.
  // Looking each member up would cost the whole array per member while a backlog builds up.
  const auto first = std::find(handedOver.begin(), handedOver.end(), members.front());
  if (static_cast<std::size_t>(handedOver.end() - first) >= members.size() &&
      std::equal(members.begin(), members.end(), first)) {
    handedOver.erase(first, first + static_cast<std::ptrdiff_t>(members.size()));
    return;
  }
  // Else in one pass, each member's first entry (one handed over twice has two).
  std::unordered_map<const ZumbrilNetTransaction*, std::size_t> leaving;
  for (const NetTransaction& member : members) ++leaving[member.get()];
  std::erase_if(handedOver, [&](const NetTransaction& held) {
    const auto found = leaving.find(held.get());
    if (found == leaving.end() || found->second == 0) return false;
    --found->second;
    return true;
  });
}

ZumbrilBatchNetTransactionQueue::NetTransactionArray ZumbrilBatchNetTransactionQueue::handOverNetTransactionArray() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handOverNetTransactionArray_;
}

std::shared_ptr<ZMTimer> ZumbrilBatchNetTransactionQueue::batchFlushTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batchFlushTimer_;
}
