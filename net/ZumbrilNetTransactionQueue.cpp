// A queue's set-up, its array, and its stored list: the load, the store and the coalescing of
// stores after changes.
#include "net/ZumbrilNetTransactionQueue.hpp"


#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionQueueStoredListDelegate.hpp"
#include "platform/ZMStoreEncoding.hpp"

namespace {

constexpr const char* kAdoptSiteUUID = "06f733cc-cb3b-4850-a51c-df34cae115a5";
constexpr const char* kSetUpWithoutDelegateSiteUUID = "82775dd4-22f0-4b6a-816e-0d9bcd1db953";
constexpr const char* kLoadSiteUUID = "ca495374-b288-4801-82c3-31bd0c8ff902";
constexpr const char* kLoadEntrySiteUUID = "51f38bfb-9ffa-40f6-a311-f4c302b9a924";
constexpr const char* kPersistSiteUUID = "f26cf21e-6875-4469-864a-42f94f80350c";

// The restores still to run on some queue's serial queue, counted from their set-up until their
// block has run or gone.
std::atomic<int> gRestoresToRun{0};

std::shared_ptr<void> restoreToRunToken() {
  gRestoresToRun.fetch_add(1);
  return std::shared_ptr<void>(nullptr, [](void*) { gRestoresToRun.fetch_sub(1); });
}


// The stored value's name and legacy key: "SendNetTransactionQueue.netTransactionArrayValid" and
// "SendLegacyNTQ.netTransactionArrayValid" for the send queue.
ZMObject storedValueNameString(const std::string& nameString) {
  return ZMObject(nameString + "NetTransactionQueue.netTransactionArrayValid");
}
ZMObject storedValueLegacyKeyNameString(const std::string& nameString) {
  return ZMObject(nameString + "LegacyNTQ.netTransactionArrayValid");
}

// What a warning about a stored entry shows of it: where it was and which transaction it names;
// never its captured values, which may hold what the host sent.
ZMObject storedEntrySummary(const ZMObject& persistedDictionary, std::size_t index) {
  return ZMObject(ZMDictionary{
      {"index", ZMObject(static_cast<std::uint64_t>(index))},
      {"classNameString", dictionaryValueWithObject(persistedDictionary.objectForKey("classNameString"))},
      {"uuidString", dictionaryValueWithObject(persistedDictionary.objectForKey("uuidString"))}});
}

}  // namespace

ZumbrilNetTransactionQueue::ZumbrilNetTransactionQueue(std::string nameString)
    : nameString_(nameString),
      queueClassNameString_(nameString + "NetTransactionQueue"),
      serial_dispatch_queue_t_(
          ZMQueue::serial(nameString + ".NetTransactionQueue.serial_dispatch_queue_t", ZMQualityOfService::Default)),
      storedListDelegate_(std::make_shared<ZumbrilNetTransactionQueueStoredListDelegate>()) {}

ZumbrilNetTransactionQueue::~ZumbrilNetTransactionQueue() {
  appDidBecomeActiveNotificationObserver_remove();
  appWillResignActiveNotificationObserver_remove();
  netTransactionMayStartBoolMayHaveMutatedNotificationObserver_remove();
}

bool ZumbrilNetTransactionQueue::initWithNetTransactionQueueDelegate(
    const std::shared_ptr<ZumbrilNetTransactionQueueDelegate>& delegate) {
  if (!delegate) {
    ZumbrilNetTransactionLog::printSiteWarning(kSetUpWithoutDelegateSiteUUID, baseClassNameString());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    netTransactionQueueDelegate_ = delegate;
  }
  storedListDelegate_->setOwner(delegate);
  const std::string& name = nameString_.stringValue();
  persistedNetTransactionDictionaryArrayValid_ = ZumbrilArrayValid::arrayValidWithNameString(
      storedValueNameString(name), storedValueLegacyKeyNameString(name), ZMObject(), storedListDelegate_);
  netTransactionArray_load();
  appDidBecomeActiveNotificationObserver_configure();
  appWillResignActiveNotificationObserver_configure();
  netTransactionMayStartBoolMayHaveMutatedNotificationObserver_configure();
  return true;
}

// The load

void ZumbrilNetTransactionQueue::netTransactionArray_load() {
  ZumbrilNetTransactionLog::runGuarded(
      kLoadSiteUUID,
      [&] {
        const ZMObject stored = persistedNetTransactionDictionaryArrayValid_->valueArray();
        ZumbrilNetTransactionLog::printLine(
            6, "load", ZMObject(ZMDictionary{{"persistedNetTransactionDictionaryArray", dictionaryValueWithObject(stored)}}),
            queueClassNameString_);
        const std::shared_ptr<ZumbrilNetTransactionDelegate> delegate = netTransactionQueueDelegate();
        // Those the owner goes on with at once now; the others wait for the serial queue, which
        // restores them in their stored order before anything handed to the queue (it is being
        // set up: nothing can have been handed to it yet).
        const ZMArray& entries = stored.arrayValue();
        std::vector<std::optional<NetTransaction>> atSetUp(entries.size());
        NetTransactionArray restoredAtSetUp;
        {
          const ZumbrilValidValue::RestoreSharingScope sharing;
          for (std::size_t index = 0; index < entries.size(); ++index) {
            if (!netTransactionArray_restoresAtSetUpBool(entries[index])) continue;
            atSetUp[index] = restoreNetTransaction(entries[index], index, delegate);
            if (*atSetUp[index]) restoredAtSetUp.push_back(*atSetUp[index]);
          }
        }
        {
          std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
          loadPendingBool_ = true;
          netTransactionArrayCount_ = restoredAtSetUp.size();
          restoredAtSetUp_ = std::move(restoredAtSetUp);
        }
        dispatchGuarded(kLoadSiteUUID, baseClassNameString(),
                        [this, stored, delegate, atSetUp = std::move(atSetUp), toRun = restoreToRunToken()]() mutable {
                          netTransactionArray_restore(stored.arrayValue(), atSetUp, delegate);
                          toRun.reset();
                        });
      },
      baseClassNameString());
}

void ZumbrilNetTransactionQueue::netTransactionArray_restore(
    const ZMArray& entries, const std::vector<std::optional<NetTransaction>>& atSetUp,
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& delegate) {
  ZumbrilNetTransactionLog::runGuarded(
      kLoadSiteUUID,
      [&] {
        netTransactionArray_take();
        {
          std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
          storedList_.removeAll();
          storedElementIds_.clear();
          // The restored transactions' stored forms are made at the first change or store, on
          // the serial queue.
          storedListMadeBool_ = false;
        }
        // The values many stored transactions captured alike are restored once.
        const ZumbrilValidValue::RestoreSharingScope sharing;
        for (std::size_t index = 0; index < entries.size(); ++index) {
          NetTransaction restored = atSetUp[index] ? *atSetUp[index] : restoreNetTransaction(entries[index], index, delegate);
          if (restored) netTransactionArray_appendRestored(std::move(restored));
        }
      },
      baseClassNameString());
  {
    std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
    loadPendingBool_ = false;
    restoredAtSetUp_.clear();
  }
  // Entries that were skipped leave the store only with the next change that is stored.
  didMutateBool_ = false;
  netTransactionArray_didLoad();
}

ZumbrilNetTransactionQueue::NetTransaction ZumbrilNetTransactionQueue::restoreNetTransaction(
    const ZMObject& persistedDictionary, std::size_t index, const std::shared_ptr<ZumbrilNetTransactionDelegate>& delegate) {
  // Each entry on its own: one that cannot be restored, or whose restore fails, costs only itself.
  NetTransaction restored;
  ZumbrilNetTransactionLog::runGuarded(
      kLoadEntrySiteUUID,
      [&] {
        if (persistedDictionary.isDictionary()) {
          restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(persistedDictionary, delegate, false);
        }
        if (restored) return;
        ZumbrilNetTransactionLog::printWarning("persisted netTransaction could not be restored and is skipped",
                                               storedEntrySummary(persistedDictionary, index), baseClassNameString());
      },
      baseClassNameString());
  return restored;
}

// The store

void ZumbrilNetTransactionQueue::netTransactionArray_persist() {
  storedList_make();
  didMutateBool_ = false;
  // The stored forms kept in step with the array: a deferred array, which the store keeps one
  // row per transaction, so that the write costs what changed. Nothing left stores no list: a
  // record without a raw value, which loads as no list.
  ZMObject toPersistArray;
  {
    std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
    if (storedList_.count() > 0) toPersistArray = storedList_.value();
  }
  // Its dictionary is made only for a line that is seen: a store runs for every batch's worth of arrivals.
  if (ZumbrilNetTransactionLog::isSeenAtLogLevel(6)) {
    ZumbrilNetTransactionLog::printLine(
        6, "persist", ZMObject(ZMDictionary{{"toPersistArray", dictionaryValueWithObject(toPersistArray)}}),
        queueClassNameString_);
  }
  persistedNetTransactionDictionaryArrayValid_->setValueArray(toPersistArray);
}

void ZumbrilNetTransactionQueue::netTransactionArray_persistIfDidMutateBool() {
  if (didMutateBool_) netTransactionArray_persist();
}

void ZumbrilNetTransactionQueue::netTransactionArray_dispatchAndPersistIfDidMutateBool() {
  // A failed store leaves the previous stored list.
  dispatchGuarded(kPersistSiteUUID, baseClassNameString(), [this] { netTransactionArray_persistIfDidMutateBool(); });
}

void ZumbrilNetTransactionQueue::netTransactionArray_didMutateWithMustPersistBool(bool mustPersistBool) {
  didMutateBool_ = true;
  // The first scheduled store of a burst writes and clears the flag; the others find it clear.
  if (mustPersistBool || netTransactionArray_aggressivePersistBool()) netTransactionArray_dispatchAndPersistIfDidMutateBool();
}

void ZumbrilNetTransactionQueue::netTransactionArray_didMutateAndPersistHere() {
  didMutateBool_ = true;
  if (!netTransactionArray_aggressivePersistBool()) return;
  ZumbrilNetTransactionLog::runGuarded(kPersistSiteUUID, [this] { netTransactionArray_persistIfDidMutateBool(); },
                                       baseClassNameString());
}

std::uint64_t ZumbrilNetTransactionQueue::dispatchGuarded(const char* siteUUIDString, const ZMObject& className,
                                                          std::function<void()> block) {
  // Numbered and queued in one step, so that the numbers follow the queue's order: whoever reads
  // the count after a block is queued finds it counted, and no block numbered lower lands after it.
  std::lock_guard<std::mutex> lock(dispatchMutex_);
  const std::uint64_t number = dispatchedBlockCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The delegate too: what the block changes is stored under the delegate's keys, and a request
  // handed to the queue is in it only once that is done.
  serial_dispatch_queue_t_.async([self = shared_from_this(), delegate = netTransactionQueueDelegate(), siteUUIDString,
                                  className, block = std::move(block)] {
    ZumbrilNetTransactionLog::runGuarded(siteUUIDString, block, className);
  });
  return number;
}

ZMObject ZumbrilNetTransactionQueue::netTransactionDictionary(const ZumbrilNetTransaction& netTransaction) {
  return ZMObject(ZMDictionary{{"netTransaction", ZMObject(netTransaction.description())}});
}

// The array

bool ZumbrilNetTransactionQueue::netTransactionArray_contains(const NetTransaction& netTransaction) const {
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  return netTransactionPositions_.count(netTransaction.get()) != 0;
}

void ZumbrilNetTransactionQueue::storedList_make() {
  NetTransactionArray held;
  {
    std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
    if (storedListMadeBool_) return;
    for (const auto& [position, netTransaction] : netTransactionArray_) held.push_back(netTransaction);
  }
  // Made outside the lock: they ask the live values for their names and wire forms. Only the
  // serial queue changes the array, so it is as it was.
  std::vector<ZMObject> storedForms;
  storedForms.reserve(held.size());
  for (const NetTransaction& netTransaction : held) storedForms.push_back(netTransaction->storedForm());
  storedList_appendAll(held, storedForms, true);
}

void ZumbrilNetTransactionQueue::netTransactionArray_appendRestored(NetTransaction netTransaction) {
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  if (!netTransactionPositions_.emplace(netTransaction.get(), nextPosition_).second) return;
  netTransactionArray_.emplace(nextPosition_++, std::move(netTransaction));
  netTransactionArrayCount_ = netTransactionArray_.size();
}

void ZumbrilNetTransactionQueue::netTransactionArray_append(NetTransaction netTransaction) {
  storedList_make();
  // Sent by an earlier owner's work still under way, or made for a tracker that has gone since (a
  // batch made just before its tracker went): it answers to the queue's owner now.
  if (netTransaction && (adoptedBool_.load() || !netTransaction->netTransactionDelegate())) {
    if (const std::shared_ptr<ZumbrilNetTransactionDelegate> delegate = netTransactionQueueDelegate()) {
      netTransaction->netTransactionDelegate_adopt(delegate);
    }
  }
  // Made outside the lock: it asks the live values for their names and wire forms.
  const ZMObject storedForm = netTransaction ? netTransaction->storedForm() : ZMObject();
  {
    std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
    if (!netTransactionPositions_.emplace(netTransaction.get(), nextPosition_).second) return;
    netTransactionArray_.emplace(nextPosition_++, netTransaction);
    netTransactionArrayCount_ = netTransactionArray_.size();
    if (storedList_appendLocked(netTransaction.get(), storedForm)) return;
  }
  storedList_warnRefused(*netTransaction, storedForm);
}

bool ZumbrilNetTransactionQueue::netTransactionArray_remove(const NetTransaction& netTransaction) {
  storedList_make();
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  const auto found = netTransactionPositions_.find(netTransaction.get());
  if (found == netTransactionPositions_.end()) return false;
  netTransactionArray_.erase(found->second);
  netTransactionPositions_.erase(found);
  storedList_removeLocked(netTransaction.get());
  netTransactionArrayCount_ = netTransactionArray_.size();
  return true;
}

ZumbrilNetTransactionQueue::NetTransactionArray ZumbrilNetTransactionQueue::netTransactionArray_take() {
  storedList_make();
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  NetTransactionArray taken;
  taken.reserve(netTransactionArray_.size());
  for (auto& [position, netTransaction] : netTransactionArray_) taken.push_back(std::move(netTransaction));
  netTransactionArray_.clear();
  netTransactionPositions_.clear();
  netTransactionArrayCount_ = 0;
  return taken;
}

void ZumbrilNetTransactionQueue::netTransactionArray_prepend(const NetTransactionArray& netTransactionArray) {
  storedList_make();
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  for (auto netTransaction = netTransactionArray.rbegin(); netTransaction != netTransactionArray.rend(); ++netTransaction) {
    if (!netTransactionPositions_.emplace(netTransaction->get(), firstPosition_ - 1).second) continue;
    netTransactionArray_.emplace(--firstPosition_, *netTransaction);
  }
  netTransactionArrayCount_ = netTransactionArray_.size();
}

void ZumbrilNetTransactionQueue::storedList_remove(const NetTransactionArray& netTransactionArray) {
  storedList_make();
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  for (const NetTransaction& netTransaction : netTransactionArray) storedList_removeLocked(netTransaction.get());
}

void ZumbrilNetTransactionQueue::storedList_append(const NetTransactionArray& netTransactionArray) {
  storedList_make();
  std::vector<ZMObject> storedForms;
  for (const NetTransaction& netTransaction : netTransactionArray) {
    storedForms.push_back(netTransaction ? netTransaction->storedForm() : ZMObject());
  }
  storedList_appendAll(netTransactionArray, storedForms, false);
}

void ZumbrilNetTransactionQueue::storedList_appendAll(const NetTransactionArray& netTransactionArray,
                                                      const std::vector<ZMObject>& storedForms, bool makesBool) {
  std::vector<std::size_t> refused;
  {
    std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
    for (std::size_t i = 0; i < netTransactionArray.size(); ++i) {
      if (!storedList_appendLocked(netTransactionArray[i].get(), storedForms[i])) refused.push_back(i);
    }
    if (makesBool) storedListMadeBool_ = true;
  }
  for (const std::size_t i : refused) storedList_warnRefused(*netTransactionArray[i], storedForms[i]);
}

bool ZumbrilNetTransactionQueue::storedList_appendLocked(const ZumbrilNetTransaction* netTransaction,
                                                         const ZMObject& storedForm) {
  // A transaction without a stored form is held, and not stored.
  if (!netTransaction || storedForm.isNil() || storedElementIds_.count(netTransaction)) return true;
  const auto id = storedList_.append(storedForm);
  if (id) storedElementIds_.emplace(netTransaction, *id);
  return id.has_value();
}

void ZumbrilNetTransactionQueue::storedList_warnRefused(const ZumbrilNetTransaction& netTransaction,
                                                        const ZMObject& storedForm) {
  // Outside the lock: an observer of the log may ask the queue about itself.
  std::string problem = "its stored form cannot be stored";
  ZMStoreEncoding::check(storedForm, &problem);
  ZumbrilNetTransactionLog::printWarning(
      "netTransaction could not be stored and is kept in memory only",
      ZMObject(ZMDictionary{{"nt_id", ZMObject(netTransaction.uuidString())}, {"problemString", ZMObject(problem)}}),
      queueClassNameString_);
}

void ZumbrilNetTransactionQueue::storedList_removeLocked(const ZumbrilNetTransaction* netTransaction) {
  const auto found = storedElementIds_.find(netTransaction);
  if (found == storedElementIds_.end()) return;
  storedList_.remove(found->second);
  storedElementIds_.erase(found);
}

// Properties

std::shared_ptr<ZumbrilNetTransactionQueueDelegate> ZumbrilNetTransactionQueue::netTransactionQueueDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return netTransactionQueueDelegate_.lock();
}

// A new owner

void ZumbrilNetTransactionQueue::netTransactionQueueDelegate_adopt(
    const std::shared_ptr<ZumbrilNetTransactionQueueDelegate>& delegate) {
  if (!delegate) return;
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    netTransactionQueueDelegate_ = delegate;
  }
  adoptedBool_.store(true);
  storedListDelegate_->setOwner(delegate);
  dispatchGuarded(kAdoptSiteUUID, baseClassNameString(), [this, delegate] {
    for (const NetTransaction& netTransaction : netTransactionArray()) {
      netTransaction->netTransactionDelegate_adopt(delegate);
    }
    // The new owner's flags decide from now on; the send queue also flushes what they let go.
    netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve();
  });
}

bool ZumbrilNetTransactionQueue::restoresToRunBool() { return gRestoresToRun.load() > 0; }

ZumbrilNetTransactionQueue::NetTransactionArray ZumbrilNetTransactionQueue::netTransactionArray() const {
  std::lock_guard<std::mutex> lock(netTransactionArrayMutex_);
  if (loadPendingBool_) return restoredAtSetUp_;
  NetTransactionArray copy;
  copy.reserve(netTransactionArray_.size());
  for (const auto& [position, netTransaction] : netTransactionArray_) copy.push_back(netTransaction);
  return copy;
}
