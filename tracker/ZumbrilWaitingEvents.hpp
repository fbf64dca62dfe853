#pragma once
// ZumbrilWaitingEvents: the host events waiting for the tracker's serial queue, made ahead on a pool
// worker (see ZumbrilWaitingEvent).
//
// The host's call only adds its event to the list, with one atomic exchange and no lock (several
// host threads add at once, and a lock here would be met by each of them): it wakes nobody. The
// serial queue, as it takes an event, hands the list to a worker of the pool when a few events wait
// and no worker works on them already; that worker makes the values of every event waiting, oldest
// first, until none is left. An event the serial queue has taken meanwhile is passed over.

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/ZMQueue.hpp"

class ZumbrilWaitingEvent;

class ZumbrilWaitingEvents final : public std::enable_shared_from_this<ZumbrilWaitingEvents> {
 public:
  // Made on the given concurrent queue (the pool of the tracker's scheduler).
  explicit ZumbrilWaitingEvents(ZMQueue queue) : queue_(std::move(queue)) {}
  ~ZumbrilWaitingEvents();
  ZumbrilWaitingEvents(const ZumbrilWaitingEvents&) = delete;
  ZumbrilWaitingEvents& operator=(const ZumbrilWaitingEvents&) = delete;

  // On the host's thread: one more event waits.
  void add(std::shared_ptr<ZumbrilWaitingEvent> event);
  // On the serial queue: a worker makes what waits, unless one does already.
  void makeAheadWhenWaiting();

 private:
  // On the worker: until nothing waits.
  void makeAheadWhileWaiting();
  // Every event added since the last take, oldest first, each with its listed reference.
  ZumbrilWaitingEvent* takeOldestFirst();

  const ZMQueue queue_;
  // The newest event added; each links to the one added before it and holds itself while listed.
  std::atomic<ZumbrilWaitingEvent*> newest_{nullptr};
  // Events added and not yet taken by a worker, counted before they are listed: a worker is handed
  // a few at least, as a serial queue that keeps up with the host would otherwise hand the pool
  // one block per event.
  std::atomic<std::size_t> listedCount_{0};
  std::atomic<bool> workerBool_{false};  // a worker makes what waits, or has been asked to
};
