/*
 * Keeps observers in one list per name under a mutex, and runs their blocks with that mutex
 * released. A registration is a single shared record, held both by the caller as its token and by
 * the list. A post copies the list and walks the copy, so the record's atomic flag is what carries
 * a removal into copies already taken.
 */
#include "platform/ZMNotificationCenter.hpp"

#include <algorithm>
#include <atomic>

class ZMNotificationObserver {
 public:
  ZMNotificationObserver(std::string observedName, const void* observedObject, ZMNotificationBlock observerBlock)
      : name(std::move(observedName)), object(observedObject), block(std::move(observerBlock)) {}

  // Lets removeObserver find the right list from the token alone.
  const std::string name;
  const void* const object;
  const ZMNotificationBlock block;
  std::atomic<bool> removed{false};
};

ZMNotificationCenter& ZMNotificationCenter::defaultCenter() {
  // Never destroyed, so observers and posts during static destruction stay safe.
  static ZMNotificationCenter* center = new ZMNotificationCenter();
  return *center;
}

ZMObserverToken ZMNotificationCenter::addObserverForName(std::string name, const void* object,
                                                         ZMNotificationBlock block) {
  // Calling an empty std::function throws, so none is registered; the null token is ignored by
  // removeObserver.
  if (!block) return nullptr;
  auto token = std::make_shared<ZMNotificationObserver>(name, object, std::move(block));
  std::lock_guard<std::mutex> lock(mutex_);
  // The name is moved only here, after the record above has taken its own copy.
  observers_[std::move(name)].push_back(token);
  return token;
}

void ZMNotificationCenter::removeObserver(const ZMObserverToken& token) {
  if (!token) return;
  // Set before taking the lock, so a delivery already walking its snapshot skips this observer.
  token->removed.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = observers_.find(token->name);
  if (found == observers_.end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), token), list.end());
  // hasObserversForName(name) tests only for the key, so an empty list must not remain.
  if (list.empty()) observers_.erase(found);
}

void ZMNotificationCenter::postNotification(const ZMNotification& notification) {
  std::vector<ZMObserverToken> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = observers_.find(notification.name);
    if (found == observers_.end()) return;
    // Blocks may add or remove observers, which would lock this non-recursive mutex again, so they
    // run on a copy. Its shared pointers keep the records alive.
    snapshot = found->second;
  }
  const void* object = notification.object.get();
  for (const ZMObserverToken& observer : snapshot) {
    if (observer->removed.load()) continue;
    if (observer->object != nullptr && observer->object != object) continue;
    observer->block(notification);
  }
}

void ZMNotificationCenter::postNotificationName(std::string_view name, std::shared_ptr<void> object,
                                                ZMObject userInfo) {
  postNotification(ZMNotification{std::string(name), std::move(object), std::move(userInfo)});
}

bool ZMNotificationCenter::hasObserversForName(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.find(name) != observers_.end();
}

bool ZMNotificationCenter::hasObserversForName(std::string_view name, const void* object) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = observers_.find(name);
  if (found == observers_.end()) return false;
  for (const ZMObserverToken& observer : found->second) {
    // The same match as in postNotification: a null object reaches only observers that named none.
    if (observer->object == nullptr || observer->object == object) return true;
  }
  return false;
}
