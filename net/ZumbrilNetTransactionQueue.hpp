#pragma once
// ZumbrilNetTransactionQueue: the common base of the send queue and the batch queue - transactions
// that wait, in arrival order, kept in the user-defaults store so that they survive restarts.
//
// A queue has its own serial queue, which runs every change of the array, every store and every
// flush; a stored list (a ZumbrilArrayValid named after the queue, whose keys come from the
// delegate); the restore of that list when it is set up; a store after every change, coalesced so
// that a burst of changes is one write, and again on resigning active when anything changed since;
// and three observers (the app became active, the app resigns active, the may-start answer may
// have changed) whose reactions the subclasses override.
//
// Set-up is two-phase: the subclass's factory makes the object with its name (which the base needs
// for the serial queue's label, the stored value's names and the first load) and then runs
// initWithNetTransactionQueueDelegate on it.
//
// Threads: the array, the mutation flag and the stored value change only on the serial queue
// (during set-up, on the creating thread, before any observer exists). Its count is an atomic,
// which the flush task's should-attempt block reads on the main thread; the array is also guarded
// by a lock, so that copies of it may be read from any thread. The lifecycle observers run on the
// main thread and the may-start observer on the posting thread; each only schedules work on the
// serial queue. Blocks hold the queue only for their own run; observers hold it weakly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionQueueDelegate.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMStoredList.hpp"

class ZumbrilArrayValid;
class ZumbrilNetTransaction;
class ZumbrilNetTransactionQueueStoredListDelegate;

class ZumbrilNetTransactionQueue : public std::enable_shared_from_this<ZumbrilNetTransactionQueue> {
 public:
  using NetTransaction = std::shared_ptr<ZumbrilNetTransaction>;
  using NetTransactionArray = std::vector<NetTransaction>;

  virtual ~ZumbrilNetTransactionQueue();
  ZumbrilNetTransactionQueue(const ZumbrilNetTransactionQueue&) = delete;
  ZumbrilNetTransactionQueue& operator=(const ZumbrilNetTransactionQueue&) = delete;

  // "Send" or "Batch": given by the subclass when the object is made.
  const ZMObject& nameString() const { return nameString_; }
  // Every change is stored (always YES in this library).
  virtual bool netTransactionArray_aggressivePersistBool() { return true; }

  // --- The stored list

  // Restores the array from the stored list, entry by entry: an entry that cannot be restored is
  // skipped with a warning and the entries after it are kept. Leaves the mutation flag NO. The
  // list is read on the calling thread, and the entries the queue restores at set-up with it; the
  // others are restored on the serial queue, ahead of anything handed to the queue later.
  void netTransactionArray_load();
  // Whether some queue of the process has still to restore its stored list on its serial queue
  // (what is handed to it waits behind that).
  static bool restoresToRunBool();
  // Stores the array now, on the calling thread.
  void netTransactionArray_persist();
  // Stores it when it changed since it was last stored.
  void netTransactionArray_persistIfDidMutateBool();
  // Schedules the previous operation on the serial queue.
  void netTransactionArray_dispatchAndPersistIfDidMutateBool();
  // After every change of the array, on the serial queue: marks the change and, when asked to or
  // when every change is stored, schedules the store.
  void netTransactionArray_didMutateWithMustPersistBool(bool mustPersistBool);
  void netTransactionArray_didMutate() { netTransactionArray_didMutateWithMustPersistBool(false); }
  // The same from a block on the serial queue, which stores the change itself, at once, when every
  // change is stored (a failed store leaves the previous stored list): no block is queued for it.
  void netTransactionArray_didMutateAndPersistHere();

  // --- The observers: each registers when it holds no registration, unregisters, and reacts

  void appDidBecomeActiveNotificationObserver_configure();
  void appDidBecomeActiveNotificationObserver_remove();
  virtual void appDidBecomeActiveNotificationObserver_didObserve() {}
  void appWillResignActiveNotificationObserver_configure();
  void appWillResignActiveNotificationObserver_remove();
  virtual void appWillResignActiveNotificationObserver_didObserve() {}
  // The registration comes from the delegate, which chooses what to observe.
  void netTransactionMayStartBoolMayHaveMutatedNotificationObserver_configure();
  void netTransactionMayStartBoolMayHaveMutatedNotificationObserver_remove();
  // On the serial queue: the registration is replaced (the delegate is asked again which
  // notification to observe), so that it is in place before whatever the change triggers.
  virtual void netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve();
  // Asks the delegate to register the block; nullptr without a delegate.
  ZMObserverToken netTransactionQueueDelegate_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
      std::function<void()> block);

  // --- A new owner

  // The queue goes on for another owner of the same stored list (a tracker's successor on its
  // storage id): what it holds and what arrives later answers to the new delegate, its stored list
  // is keyed by it, and the may-start observer is asked of it. Nothing is reloaded or rewritten.
  void netTransactionQueueDelegate_adopt(const std::shared_ptr<ZumbrilNetTransactionQueueDelegate>& delegate);

  // --- Properties

  std::shared_ptr<ZumbrilNetTransactionQueueDelegate> netTransactionQueueDelegate() const;
  const ZMQueue& serial_dispatch_queue_t() const { return serial_dispatch_queue_t_; }
  const std::shared_ptr<ZumbrilArrayValid>& persistedNetTransactionDictionaryArrayValid() const {
    return persistedNetTransactionDictionaryArrayValid_;
  }
  // A copy of the waiting transactions, oldest first, and their number; from any thread. Until
  // the serial queue has restored the stored list, those restored at set-up.
  NetTransactionArray netTransactionArray() const;
  std::size_t netTransactionArrayCount() const { return netTransactionArrayCount_; }
  bool didMutateBool() const { return didMutateBool_; }
  bool hasMayStartBoolMayHaveMutatedNotificationObserver() const;

 protected:
  explicit ZumbrilNetTransactionQueue(std::string nameString);

  // Guards the delegate slots, the subclasses' typed ones too: a new owner replaces them.
  mutable std::mutex delegateMutex_;
  // A subclass's adoption: its typed slot, then the rest.
  template <class Delegate>
  void netTransactionQueueDelegate_adopt(std::weak_ptr<Delegate>& typedSlot, const std::shared_ptr<Delegate>& delegate) {
    if (!delegate) return;
    {
      std::lock_guard<std::mutex> lock(delegateMutex_);
      typedSlot = delegate;
    }
    netTransactionQueueDelegate_adopt(delegate);
  }

  // The set-up steps on a made object; false (with a warning) without a delegate.
  bool initWithNetTransactionQueueDelegate(const std::shared_ptr<ZumbrilNetTransactionQueueDelegate>& delegate);
  // Whether the load restores this stored entry at set-up, on the thread that sets the queue up.
  virtual bool netTransactionArray_restoresAtSetUpBool(const ZMObject& persistedDictionary) {
    (void)persistedDictionary;
    return false;
  }
  // On the serial queue, once the load has restored the stored list.
  virtual void netTransactionArray_didLoad() {}

  // Changes of the array, on the serial queue (or during set-up). Appending a transaction also
  // adds its stored form to the stored list, and removing it takes the form out; each costs the
  // same however many are held.
  bool netTransactionArray_contains(const NetTransaction& netTransaction) const;
  void netTransactionArray_append(NetTransaction netTransaction);
  // False when the transaction was not there.
  bool netTransactionArray_remove(const NetTransaction& netTransaction);
  // Empties the array and gives what it held, leaving their stored forms in the stored list
  // until storedList_remove takes them out (the batch queue's hand-over).
  NetTransactionArray netTransactionArray_take();
  // Puts transactions back in front of those waiting, their stored forms staying where they are.
  void netTransactionArray_prepend(const NetTransactionArray& netTransactionArray);
  // Takes the stored forms of transactions no longer held out of the stored list; with
  // storedList_append, moves them behind the others.
  void storedList_remove(const NetTransactionArray& netTransactionArray);
  void storedList_append(const NetTransactionArray& netTransactionArray);

  // Runs the block on the serial queue, holding the queue for the run; an exception is reported
  // with the site's identifier under the class name. Gives the block's number: the blocks
  // dispatched so far, counted from 1, this one included.
  std::uint64_t dispatchGuarded(const char* siteUUIDString, const ZMObject& className, std::function<void()> block);
  // The number of the latest block dispatched.
  std::uint64_t dispatchedBlockCount() const { return dispatchedBlockCount_.load(std::memory_order_acquire); }

  // {"netTransaction": its description}: a log entry's dictionary naming a transaction. The text,
  // not the object: a log record must not keep a transaction alive.
  static ZMObject netTransactionDictionary(const ZumbrilNetTransaction& netTransaction);

  // "NetTransactionQueue": the class name of the warnings that any queue prints as the base.
  static const ZMObject& baseClassNameString() { return ZumbrilNetTransactionLog::queueClassNameString(); }

  // "SendNetTransactionQueue" or "BatchNetTransactionQueue": the class name of the queue's entries.
  const ZMObject& queueClassNameString() const { return queueClassNameString_; }

 private:
  // The load's second part, on the serial queue: the stored entries in order, those restored at
  // set-up as they were restored.
  void netTransactionArray_restore(const ZMArray& entries, const std::vector<std::optional<NetTransaction>>& atSetUp,
                                   const std::shared_ptr<ZumbrilNetTransactionDelegate>& delegate);
  // The entry restored, or nullptr (with a warning) when it cannot be.
  NetTransaction restoreNetTransaction(const ZMObject& persistedDictionary, std::size_t index,
                                       const std::shared_ptr<ZumbrilNetTransactionDelegate>& delegate);

  const ZMObject nameString_;
  const ZMObject queueClassNameString_;
  const ZMQueue serial_dispatch_queue_t_;
  std::weak_ptr<ZumbrilNetTransactionQueueDelegate> netTransactionQueueDelegate_;  // under delegateMutex_
  // Set once a new owner adopted the queue: from then on an arriving transaction is handed to it.
  std::atomic<bool> adoptedBool_{false};
  // The stored list's delegate: the owner, and its keys once it has gone (a queue may be handed
  // requests between an owner's end and a successor's adoption).
  const std::shared_ptr<ZumbrilNetTransactionQueueStoredListDelegate> storedListDelegate_;
  std::shared_ptr<ZumbrilArrayValid> persistedNetTransactionDictionaryArrayValid_;

  // Under the lock, with the stored list. The array is kept in order by a rising position (falling
  // for a prepend), so that a removal anywhere costs no shift of the others.
  // False when the stored list refuses the stored form: the transaction is then held in memory only.
  bool storedList_appendLocked(const ZumbrilNetTransaction* netTransaction, const ZMObject& storedForm);
  // Takes the lock and appends each transaction's stored form (marking the list made, for
  // storedList_make), then warns about each the list refused.
  void storedList_appendAll(const NetTransactionArray& netTransactionArray, const std::vector<ZMObject>& storedForms,
                            bool makesBool);
  // The warning, with its "nt_id", about a transaction the stored list refused.
  void storedList_warnRefused(const ZumbrilNetTransaction& netTransaction, const ZMObject& storedForm);
  // The load's append: into the array only.
  void netTransactionArray_appendRestored(NetTransaction netTransaction);
  // Makes the stored list of what the load restored, once, before the first change or store.
  void storedList_make();
  void storedList_removeLocked(const ZumbrilNetTransaction* netTransaction);

  mutable std::mutex netTransactionArrayMutex_;
  std::map<std::int64_t, NetTransaction> netTransactionArray_;
  std::unordered_map<const ZumbrilNetTransaction*, std::int64_t> netTransactionPositions_;
  std::int64_t nextPosition_ = 0;
  std::int64_t firstPosition_ = 0;
  // The stored forms, in the order they are stored, and each transaction's element in it.
  ZMStoredList storedList_;
  std::unordered_map<const ZumbrilNetTransaction*, ZMStoredList::ElementId> storedElementIds_;
  bool storedListMadeBool_ = true;  // false from a load until storedList_make
  // From the set-up until the serial queue has restored the stored list: those restored at set-up.
  bool loadPendingBool_ = false;
  NetTransactionArray restoredAtSetUp_;
  std::atomic<std::size_t> netTransactionArrayCount_{0};  // follows every change of the array
  std::atomic<bool> didMutateBool_{false};
  // Counted as each block is handed to the serial queue, under the mutex that hands it.
  std::mutex dispatchMutex_;
  std::atomic<std::uint64_t> dispatchedBlockCount_{0};

  // Registered at set-up; the may-start one is replaced on the serial queue.
  ZMObserverToken appDidBecomeActiveNotificationObserver_;
  ZMObserverToken appWillResignActiveNotificationObserver_;
  mutable std::mutex mayStartObserverMutex_;
  ZMObserverToken netTransactionMayStartBoolMayHaveMutatedNotificationObserver_;
};
