#pragma once
// A lock that the thread holding it may take again, with a name for diagnostics.

#include <mutex>
#include <string_view>

#include "platform/ZMObject.hpp"

class ZMRecursiveLock {
 public:
  ZMRecursiveLock() = default;
  explicit ZMRecursiveLock(const char* name) : name_(name) {}
  ZMRecursiveLock(const ZMRecursiveLock&) = delete;
  ZMRecursiveLock& operator=(const ZMRecursiveLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // The name is set before the lock is shared and read only for diagnostics. It shares the text
  // of its owner's name rather than copying it: every value has a lock.
  void setName(ZMObject name) { name_ = std::move(name); }
  std::string_view name() const { return name_.isString() ? std::string_view(name_.stringValue()) : std::string_view(); }

 private:
  std::recursive_mutex mutex_;
  ZMObject name_;
};
