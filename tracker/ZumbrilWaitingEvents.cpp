#include "tracker/ZumbrilWaitingEvents.hpp"

#include <utility>

#include "tracker/ZumbrilWaitingEvent.hpp"

namespace {
// The fewest waiting events a worker is handed.
constexpr std::size_t kFewestMadeAhead = 8;
}  // namespace

ZumbrilWaitingEvents::~ZumbrilWaitingEvents() {
  // Nobody adds any more: the events still listed are let go.
  for (ZumbrilWaitingEvent* event = takeOldestFirst(); event;) {
    ZumbrilWaitingEvent* next = event->nextListed_;
    std::shared_ptr<ZumbrilWaitingEvent> held = std::move(event->heldWhileListed_);
    event = next;
  }
}

void ZumbrilWaitingEvents::add(std::shared_ptr<ZumbrilWaitingEvent> event) {
  listedCount_.fetch_add(1, std::memory_order_relaxed);
  ZumbrilWaitingEvent* added = event.get();
  added->heldWhileListed_ = std::move(event);
  added->nextListed_ = newest_.load(std::memory_order_relaxed);
  while (!newest_.compare_exchange_weak(added->nextListed_, added, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

void ZumbrilWaitingEvents::makeAheadWhenWaiting() noexcept {
  if (workerBool_.load(std::memory_order_relaxed) ||
      listedCount_.load(std::memory_order_relaxed) < kFewestMadeAhead) {
    return;
  }
  if (workerBool_.exchange(true)) return;
  post();
}

void ZumbrilWaitingEvents::post() noexcept {
  try {
    queue_.async([events = shared_from_this()] { events->makeAheadTheWaiting(); });
  } catch (...) {
    workerBool_.store(false);  // the serial queue makes the events itself meanwhile
  }
}

ZumbrilWaitingEvent* ZumbrilWaitingEvents::takeOldestFirst() {
  ZumbrilWaitingEvent* newestFirst = newest_.exchange(nullptr, std::memory_order_acquire);
  ZumbrilWaitingEvent* oldestFirst = nullptr;
  std::size_t count = 0;
  for (; newestFirst; ++count) {
    ZumbrilWaitingEvent* next = newestFirst->nextListed_;
    newestFirst->nextListed_ = oldestFirst;
    oldestFirst = newestFirst;
    newestFirst = next;
  }
  listedCount_.fetch_sub(count, std::memory_order_relaxed);
  return oldestFirst;
}

void ZumbrilWaitingEvents::makeAheadTheWaiting() {
  for (ZumbrilWaitingEvent* event = takeOldestFirst(); event;) {
    ZumbrilWaitingEvent* next = event->nextListed_;
    // The last holder of an event that was taken already lets it go here.
    const std::shared_ptr<ZumbrilWaitingEvent> held = std::move(event->heldWhileListed_);
    if (!exitingBool_()) {
      try {
        held->makeAhead();
      } catch (...) {
        // Left to the serial queue, which makes it when it finds it claimed.
      }
    }
    event = next;
  }
  workerBool_.store(false);
  // Those listed meanwhile: a block of their own, unless the serial queue's next look hands them.
  if (listedCount_.load() >= kFewestMadeAhead && !exitingBool_() && !workerBool_.exchange(true)) post();
}
