// A queue's three observers: the app became active, the app resigns active (the queue is then
// stored when anything changed since its last store), and the may-start answer may have changed.
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionQueue.hpp"
#include "platform/ZMApplicationNotifications.hpp"

namespace {

constexpr const char* kMayStartObservedSiteUUID = "016189d1-036c-4afd-b157-c503b94e460c";

ZMNotificationCenter& center() { return ZMNotificationCenter::defaultCenter(); }

void removeObserver(ZMObserverToken& token) {
  if (token) center().removeObserver(token);
  token.reset();
}

}  // namespace

void ZumbrilNetTransactionQueue::appDidBecomeActiveNotificationObserver_configure() {
  if (appDidBecomeActiveNotificationObserver_) return;
  std::weak_ptr<ZumbrilNetTransactionQueue> weak = weak_from_this();
  appDidBecomeActiveNotificationObserver_ =
      center().addObserverForName(kZMApplicationDidBecomeActiveNotification, nullptr, [weak](const ZMNotification&) {
        if (const auto queue = weak.lock()) queue->appDidBecomeActiveNotificationObserver_didObserve();
      });
}

void ZumbrilNetTransactionQueue::appDidBecomeActiveNotificationObserver_remove() {
  removeObserver(appDidBecomeActiveNotificationObserver_);
}

void ZumbrilNetTransactionQueue::appWillResignActiveNotificationObserver_configure() {
  if (appWillResignActiveNotificationObserver_) return;
  std::weak_ptr<ZumbrilNetTransactionQueue> weak = weak_from_this();
  appWillResignActiveNotificationObserver_ =
      center().addObserverForName(kZMApplicationWillResignActiveNotification, nullptr, [weak](const ZMNotification&) {
        const auto queue = weak.lock();
        if (!queue) return;
        queue->appWillResignActiveNotificationObserver_didObserve();
        queue->netTransactionArray_dispatchAndPersistIfDidMutateBool();
      });
}

void ZumbrilNetTransactionQueue::appWillResignActiveNotificationObserver_remove() {
  removeObserver(appWillResignActiveNotificationObserver_);
}

void ZumbrilNetTransactionQueue::netTransactionMayStartBoolMayHaveMutatedNotificationObserver_configure() {
  if (hasMayStartBoolMayHaveMutatedNotificationObserver()) return;
  std::weak_ptr<ZumbrilNetTransactionQueue> weak = weak_from_this();
  // The reaction runs on the serial queue, where the registration is replaced before anything the
  // change triggers (the send queue's flush) reads the answer: a later change reaches the new one.
  ZMObserverToken token = netTransactionQueueDelegate_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock([weak] {
    const auto queue = weak.lock();
    if (!queue) return;
    queue->dispatchGuarded(kMayStartObservedSiteUUID, queue->queueClassNameString(),
                           [queue] { queue->netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve(); });
  });
  {
    std::lock_guard<std::mutex> lock(mayStartObserverMutex_);
    // A change may have come between the registration and this point, and its reaction (on the
    // serial queue) already registered for what followed: that newer registration is kept.
    if (!netTransactionMayStartBoolMayHaveMutatedNotificationObserver_) {
      netTransactionMayStartBoolMayHaveMutatedNotificationObserver_ = std::move(token);
      return;
    }
  }
  removeObserver(token);
}

void ZumbrilNetTransactionQueue::netTransactionMayStartBoolMayHaveMutatedNotificationObserver_remove() {
  ZMObserverToken token;
  {
    std::lock_guard<std::mutex> lock(mayStartObserverMutex_);
    token = std::move(netTransactionMayStartBoolMayHaveMutatedNotificationObserver_);
  }
  removeObserver(token);
}

void ZumbrilNetTransactionQueue::netTransactionMayStartBoolMayHaveMutatedNotificationObserver_didObserve() {
  // The delegate is asked again which notification to observe: the flag that blocks may have
  // changed, or nothing blocks any more.
  netTransactionMayStartBoolMayHaveMutatedNotificationObserver_remove();
  netTransactionMayStartBoolMayHaveMutatedNotificationObserver_configure();
}

ZMObserverToken ZumbrilNetTransactionQueue::netTransactionQueueDelegate_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
    std::function<void()> block) {
  const auto delegate = netTransactionQueueDelegate();
  return delegate ? delegate->netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
                        shared_from_this(), std::move(block))
                  : nullptr;
}

bool ZumbrilNetTransactionQueue::hasMayStartBoolMayHaveMutatedNotificationObserver() const {
  std::lock_guard<std::mutex> lock(mayStartObserverMutex_);
  return netTransactionMayStartBoolMayHaveMutatedNotificationObserver_ != nullptr;
}
