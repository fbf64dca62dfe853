#pragma once
// ZumbrilWaitingEvents: the host events waiting for the tracker's serial queue, made ahead on a pool
// worker (see ZumbrilWaitingEvent).
//
// The host's call only adds its event to the list, with one atomic exchange and no lock (several
// host threads add at once, and a lock here would be met by each of them): it wakes nobody. The
// serial queue, as it takes an event, hands the list to a worker of the pool when a few events wait
// and no worker works on them already; that worker makes the values of the events waiting then,
// oldest first, and hands those listed meanwhile to a block of its own: a pool that stops drops
// it, however fast the hosts go on adding. An event the serial queue has taken meanwhile is passed
// over; once the process exits, nothing more is made ahead (the serial queue makes what it sends).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/ZMQueue.hpp"

class ZumbrilWaitingEvent;

class ZumbrilWaitingEvents final : public std::enable_shared_from_this<ZumbrilWaitingEvents> {
 public:
  // Made on the given concurrent queue (the pool of the tracker's scheduler); exitingBool tells
  // whether the process exits, asked before each event is made ahead.
  ZumbrilWaitingEvents(ZMQueue queue, std::function<bool()> exitingBool)
      : queue_(std::move(queue)), exitingBool_(std::move(exitingBool)) {}
  ~ZumbrilWaitingEvents();
  ZumbrilWaitingEvents(const ZumbrilWaitingEvents&) = delete;
  ZumbrilWaitingEvents& operator=(const ZumbrilWaitingEvents&) = delete;

  // On the host's thread: one more event waits.
  void add(std::shared_ptr<ZumbrilWaitingEvent> event);
  // On the serial queue: a worker makes what waits, unless one does already. Never throws: an
  // event not made ahead is made by the serial queue.
  void makeAheadWhenWaiting() noexcept;

 private:
  // Hands the list to a block on the pool; the flag is down again when it cannot be queued.
  void post() noexcept;
  // On the worker: the events waiting as it starts.
  void makeAheadTheWaiting();
  // Every event added since the last take, oldest first, each with its listed reference.
  ZumbrilWaitingEvent* takeOldestFirst();

  const ZMQueue queue_;
  const std::function<bool()> exitingBool_;
  // The newest event added; each links to the one added before it and holds itself while listed.
  std::atomic<ZumbrilWaitingEvent*> newest_{nullptr};
  // Events added and not yet taken by a worker, counted before they are listed: a worker is handed
  // a few at least, as a serial queue that keeps up with the host would otherwise hand the pool
  // one block per event.
  std::atomic<std::size_t> listedCount_{0};
  std::atomic<bool> workerBool_{false};  // a worker makes what waits, or has been asked to
};
