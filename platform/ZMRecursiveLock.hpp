#pragma once
// A lock that the thread holding it may take again, with a name for diagnostics.

#include <mutex>
#include <string>

class ZMRecursiveLock {
 public:
  explicit ZMRecursiveLock(std::string name = {}) : name_(std::move(name)) {}
  ZMRecursiveLock(const ZMRecursiveLock&) = delete;
  ZMRecursiveLock& operator=(const ZMRecursiveLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // The name is set before the lock is shared and read only for diagnostics.
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

 private:
  std::recursive_mutex mutex_;
  std::string name_;
};
