#pragma once
// A process-wide default object: made on first use, replaceable at any time, thread-safe.
//
// Every read and replacement takes one lock for the time of a pointer copy (reads happen on every
// queue creation and clock reading, so nothing else is done under it). A plain mutex rather than
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal lock with relaxed order,
// which ThreadSanitizer reports as a race with a replacement. Keep the slot in storage that
// is never destroyed: work still running at exit may reach the default. A replaced object is
// released outside the lock, so releasing it may join threads.

#include <memory>
#include <mutex>
#include <utility>

template <class T>
class ZMProcessDefault {
 public:
  using Maker = std::shared_ptr<T> (*)();

  explicit ZMProcessDefault(Maker make) : make_(make) {}

  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!object_) object_ = make_();
    return object_;
  }

  // The object in place, without making one (nullptr when none was made).
  std::shared_ptr<T> current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return object_;
  }

  // nullptr: the next get() makes a new default.
  void set(std::shared_ptr<T> object) {
    std::shared_ptr<T> previous;  // destroyed after the lock below is released
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(object_, std::move(object));
  }

 private:
  const Maker make_;
  std::mutex mutex_;
  std::shared_ptr<T> object_;
};
