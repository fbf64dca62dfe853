#pragma once
// The value delegate of a queue's stored list: the queue's owner, and the keys it gave once it has
// gone.
//
// A queue goes on after its owner has gone until a successor on the storage id takes it over or it
// ends: an earlier owner, or its work under way, may still hand it requests meanwhile. What it is
// handed then must be stored where the successor, or the next launch, reads the list, else it lives
// only in memory and ends with the queue. An owner gives the same key for the same base, and every
// owner of a queue has its storage id, so the keys it gave are kept and answered when it has gone.
//
// Threads: asked from any thread, under the asking value's lock; the owner is asked outside this
// object's lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/ZMValidDelegate.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilNetTransactionQueueStoredListDelegate final : public ZMValidDelegate {
 public:
  // The queue's owner from now on (a successor's adoption); held weakly.
  void setOwner(const std::shared_ptr<ZMValidDelegate>& owner);

  // The owner's answers; without an owner, permitted and no registry.
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) override;
  // The owner's key, kept; once the owner has gone, the key it gave for the base (nil if none).
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) override;
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>& valid) override;

 private:
  std::shared_ptr<ZMValidDelegate> owner() const;

  mutable std::mutex mutex_;
  std::weak_ptr<ZMValidDelegate> owner_;
  std::map<std::string, ZMObject> keyByBase_;
};
