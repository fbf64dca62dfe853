/*
 * Delivers posts to registered blocks from per-name lists guarded by one mutex, behind two tables
 * of atomic counters that let a post with no possible receiver return without the lock. Adding
 * stores the token and then raises its two counters; removing marks the token, takes it out and
 * lowers the same two. A post checks the counters, copies the list under the lock and runs the
 * blocks after releasing it, so a block may itself add, remove or post.
 */
#include "platform/ZMNotificationCenter.hpp"

#include <algorithm>
#include <atomic>

class ZMNotificationObserver {
 public:
  ZMNotificationObserver(std::string observedName, const void* observedObject, ZMNotificationBlock observerBlock)
      : name(std::move(observedName)), object(observedObject), block(std::move(observerBlock)) {}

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
  // Calling an empty std::function would throw, so none is registered; removeObserver accepts the
  // null token and does nothing.
  if (!block) return nullptr;
  // Hashed here because the name is moved into the map below.
  const std::size_t nameHash = StringHash()(name);
  auto token = std::make_shared<ZMNotificationObserver>(name, object, std::move(block));
  std::lock_guard<std::mutex> lock(mutex_);
  observers_[std::move(name)].push_back(token);
  nameBuckets_[bucketForName(nameHash)].fetch_add(1, std::memory_order_release);
  objectBuckets_[bucketForObject(nameHash, object)].fetch_add(1, std::memory_order_release);
  return token;
}

void ZMNotificationCenter::removeObserver(const ZMObserverToken& token) {
  if (!token) return;
  // Marked before waiting for the lock, so a delivery already working from its snapshot skips this
  // observer at its turn.
  token->removed.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = observers_.find(token->name);
  if (found == observers_.end()) return;
  auto& list = found->second;
  const auto kept = std::remove(list.begin(), list.end(), token);
  // A second removal must leave before the counters: lowering them again could bring a shared
  // bucket to zero and hide another observer.
  if (kept == list.end()) return;  // removed before
  list.erase(kept, list.end());
  // An empty list must not stay, since the name-only question takes the presence of the key as a
  // yes.
  if (list.empty()) observers_.erase(found);
  const std::size_t nameHash = StringHash()(token->name);
  nameBuckets_[bucketForName(nameHash)].fetch_sub(1, std::memory_order_release);
  objectBuckets_[bucketForObject(nameHash, token->object)].fetch_sub(1, std::memory_order_release);
}

std::size_t ZMNotificationCenter::bucketForName(std::size_t nameHash) {
  // The top kBucketBits bits of the product are kept: with 8 bits the result is 0 to 255, within
  // the table.
  return static_cast<std::size_t>((std::uint64_t{nameHash} * 0x9e3779b97f4a7c15ULL) >> (64 - kBucketBits));
}

std::size_t ZMNotificationCenter::bucketForObject(std::size_t nameHash, const void* object) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  // The multiplier spreads the address's varying middle bits over the bits the bucket keeps.
  return bucketForName(nameHash ^ (address * 0xff51afd7ed558ccdULL));
}

bool ZMNotificationCenter::mayHaveObserversForObject(std::size_t nameHash, const void* object) const {
  // Observers of every object are counted under nullptr, so they are looked for first. True may
  // come from another name or object sharing the bucket; false is certain.
  if (objectBuckets_[bucketForObject(nameHash, nullptr)].load(std::memory_order_acquire) != 0) return true;
  return object != nullptr && objectBuckets_[bucketForObject(nameHash, object)].load(std::memory_order_acquire) != 0;
}

void ZMNotificationCenter::postNotification(const ZMNotification& notification) {
  const void* object = notification.object.get();
  if (!mayHaveObserversForObject(StringHash()(notification.name), object)) return;
  std::vector<ZMObserverToken> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = observers_.find(notification.name);
    if (found == observers_.end()) return;
    // The copied tokens keep their observers alive, even if one is removed while the blocks run.
    snapshot = found->second;
  }
  for (const ZMObserverToken& observer : snapshot) {
    if (observer->removed.load()) continue;
    // A post without an object reaches only observers that named none.
    if (observer->object != nullptr && observer->object != object) continue;
    observer->block(notification);
  }
}

void ZMNotificationCenter::postNotificationName(std::string_view name, std::shared_ptr<void> object,
                                                ZMObject userInfo) {
  if (!mayHaveObserversForObject(StringHash()(name), object.get())) return;  // no notification to make
  postNotification(ZMNotification{std::string(name), std::move(object), std::move(userInfo)});
}

bool ZMNotificationCenter::hasObserversForName(std::string_view name) const {
  // A nonzero bucket may belong to another name, so the map decides.
  if (nameBuckets_[bucketForName(StringHash()(name))].load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.find(name) != observers_.end();
}

bool ZMNotificationCenter::hasObserversForName(std::string_view name, const void* object) const {
  return hasObserversForName(Name(name), object);
}

bool ZMNotificationCenter::hasObserversForName(const Name& key, const void* object) const {
  if (!mayHaveObserversForObject(key.hash_, object)) return false;
  const std::string_view name = key.name_;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = observers_.find(name);
  if (found == observers_.end()) return false;
  for (const ZMObserverToken& observer : found->second) {
    if (observer->object == nullptr || observer->object == object) return true;
  }
  return false;
}
