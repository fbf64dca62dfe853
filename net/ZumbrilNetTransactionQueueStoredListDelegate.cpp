// The value delegate of a queue's stored list: the owner's answers, and its keys once it has gone.
#include "net/ZumbrilNetTransactionQueueStoredListDelegate.hpp"

void ZumbrilNetTransactionQueueStoredListDelegate::setOwner(const std::shared_ptr<ZMValidDelegate>& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = owner;
}

std::shared_ptr<ZMValidDelegate> ZumbrilNetTransactionQueueStoredListDelegate::owner() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_.lock();
}

bool ZumbrilNetTransactionQueueStoredListDelegate::valid_permittedToCalculateOrSendBool(
    const std::shared_ptr<ZumbrilValid>& valid) {
  const auto current = owner();
  return !current || current->valid_permittedToCalculateOrSendBool(valid);
}

ZMObject ZumbrilNetTransactionQueueStoredListDelegate::valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(
    const ZMObject& baseKeyNameString) {
  if (!baseKeyNameString.isString()) return ZMObject();
  const std::string& base = baseKeyNameString.stringValue();
  if (const auto current = owner()) {
    ZMObject key = current->valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(baseKeyNameString);
    std::lock_guard<std::mutex> lock(mutex_);
    keyByBase_[base] = key;
    return key;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto kept = keyByBase_.find(base);
  return kept == keyByBase_.end() ? ZMObject() : kept->second;
}

ZumbrilValidArrayDictionaryPointer ZumbrilNetTransactionQueueStoredListDelegate::valid_validArrayDictionary(
    const std::shared_ptr<ZumbrilValid>& valid) {
  const auto current = owner();
  return current ? current->valid_validArrayDictionary(valid) : nullptr;
}
