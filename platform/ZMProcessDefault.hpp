#pragma once
// A process-wide default object: made on first use, replaceable at any time, thread-safe.
//
// Reads are an atomic pointer load (they happen on every queue creation and clock reading); only
// the first use and a replacement take the lock. Keep the slot in storage that is never destroyed:
// work still running at exit may reach the default. A replaced object is released outside the lock,
// so releasing it may join threads.

#include <atomic>
#include <memory>
#include <mutex>

template <class T>
class ZMProcessDefault {
 public:
  using Maker = std::shared_ptr<T> (*)();

  explicit ZMProcessDefault(Maker make) : make_(make) {}

  std::shared_ptr<T> get() {
    if (std::shared_ptr<T> object = object_.load()) return object;
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<T> object = object_.load();
    if (!object) {
      object = make_();
      object_.store(object);
    }
    return object;
  }

  // nullptr: the next get() makes a new default.
  void set(std::shared_ptr<T> object) {
    std::shared_ptr<T> previous;  // destroyed after the lock below is released
    std::lock_guard<std::mutex> lock(mutex_);
    previous = object_.exchange(std::move(object));
  }

 private:
  const Maker make_;
  std::mutex mutex_;
  std::atomic<std::shared_ptr<T>> object_;
};
