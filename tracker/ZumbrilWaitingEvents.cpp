#include "tracker/ZumbrilWaitingEvents.hpp"

#include <mutex>
#include <utility>

#include "tracker/ZumbrilWaitingEvent.hpp"

void ZumbrilWaitingEvents::add(std::shared_ptr<ZumbrilWaitingEvent> event) {
  std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
  waiting_.push_back(std::move(event));
}

void ZumbrilWaitingEvents::makeAheadWhenWaiting() {
  if (workerBool_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
    if (waiting_.empty()) return;
  }
  if (workerBool_.exchange(true)) return;
  try {
    queue_.async([events = shared_from_this()] { events->makeAheadWhileWaiting(); });
  } catch (...) {
    workerBool_.store(false);  // the serial queue makes the events itself meanwhile
    throw;
  }
}

void ZumbrilWaitingEvents::makeAheadWhileWaiting() {
  std::vector<std::shared_ptr<ZumbrilWaitingEvent>> taken;
  for (;;) {
    {
      std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
      taken.swap(waiting_);
      if (taken.empty()) {
        // Cleared under the lock: an event added after it is met by the serial queue's next look.
        workerBool_.store(false);
        return;
      }
    }
    for (const auto& event : taken) {
      try {
        event->makeAhead();
      } catch (...) {
        // Left to the serial queue, which makes it when it finds it claimed.
      }
    }
    taken.clear();  // outside the lock: the last holder of an event lets it go here
  }
}
