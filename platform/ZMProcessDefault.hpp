#pragma once
// A process-wide default object: made on first use, replaceable at any time, thread-safe.
//
// Keep the slot in storage that is never destroyed: work still running at exit may reach the
// default. A replaced object is released outside the lock, so releasing it may join threads.

#include <memory>
#include <mutex>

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

  // nullptr: the next get() makes a new default.
  void set(std::shared_ptr<T> object) {
    std::shared_ptr<T> previous;  // destroyed after the lock below is released
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(object_);
    object_ = std::move(object);
  }

 private:
  const Maker make_;
  std::mutex mutex_;
  std::shared_ptr<T> object_;
};
