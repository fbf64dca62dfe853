#pragma once
// A lock that the thread holding it may take again, with a name for diagnostics.
//
// A value's lock is taken again and again by the thread that holds it (each step of a validation
// takes it for itself), so the holder is known here: taking the lock again only counts, with no
// call into the system's mutex. Only the first take and the last release reach the mutex.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/ZMObject.hpp"

class ZMRecursiveLock {
 public:
  ZMRecursiveLock() = default;
  explicit ZMRecursiveLock(const char* name) : name_(name) {}
  ZMRecursiveLock(const ZMRecursiveLock&) = delete;
  ZMRecursiveLock& operator=(const ZMRecursiveLock&) = delete;

  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread writes its own id here, and clears it before it lets the mutex go: reading
    // it means this thread holds the lock.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  // The name is set before the lock is shared and read only for diagnostics. It shares the text
  // of its owner's name rather than copying it: every value has a lock.
  void setName(ZMObject name) { name_ = std::move(name); }
  std::string_view name() const { return name_.isString() ? std::string_view(name_.stringValue()) : std::string_view(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the holder, or no thread
  std::size_t depth_ = 0;                 // written by the holder only
  ZMObject name_;
};
