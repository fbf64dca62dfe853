#pragma once
// ZumbrilWaitingEvent: a host event waiting for the tracker's serial queue, and what its request
// takes of it.
//
// What an event request takes of an event (its server name, its event data text, its receipt and
// its standard flag) depends only on the event's fields, which nobody changes once the host has
// handed the event over. A pool worker may therefore make it ahead, while the event waits, and let
// the event's fields go (the host's custom-data dictionary among them) as soon as it has; the serial
// queue then only takes what was made. A claim decides who makes it:
//
//   - a worker makes it only when it claims the event first (makeAhead);
//   - the serial queue takes the event (take): when nobody claimed it, it makes it itself and the
//     worker, coming later, does nothing; when a worker has made it, it takes the worker's values;
//     when a worker is making it at that moment, it does not wait: it makes its own from the
//     fields, which the worker only reads, and the worker's values are dropped.
//
// Whoever makes them, the values are the same. Every warning the event's data gives is printed on
// the serial queue, as the event is taken, in the order it would be printed there: a worker makes
// ahead only an event whose data warns of nothing but a missing custom name (printed by take), and
// leaves any other to the serial queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ZMObject.hpp"
#include "tracker/ZumbrilEvent.hpp"

// The event request's values of an event.
struct ZumbrilEventRequestValues {
  ZMObject serverEventNameString;
  ZMObject serverEventInfoObject;
  ZMObject appStoreReceiptBase64EncodedString;
  bool standardBool = true;
};

class ZumbrilWaitingEvent final {
 public:
  using RequestValues = ZumbrilEventRequestValues;

  // Keeps the event's set fields: the host may change or reuse its event once this returns.
  explicit ZumbrilWaitingEvent(const ZumbrilEvent& event);
  ZumbrilWaitingEvent(const ZumbrilWaitingEvent&) = delete;
  ZumbrilWaitingEvent& operator=(const ZumbrilWaitingEvent&) = delete;

  // The values made on the serial queue, with the event data's warnings.
  static RequestValues requestValues(const ZumbrilEvent& event);

  // On a pool worker: makes the values when the event is not claimed yet and its data warns of
  // nothing to be printed meanwhile; then lets the fields go. True when it made them.
  bool makeAhead();
  // On the serial queue, once: the values, with the event data's warnings. Never waits.
  RequestValues take();
  // On the serial queue, instead of take, for an event that is not sent: its fields go now when
  // no worker reads them, rather than when the list lets the event go.
  void letGo();

 private:
  enum class Claim : std::uint8_t {
    kOpen,    // nobody has claimed the event
    kMaking,  // a worker makes the values
    kMade,    // a worker has made them: values_ holds them, the fields are gone
    kTaken,   // the serial queue has taken the event
  };

  std::atomic<Claim> claim_{Claim::kOpen};
  // Read by the worker that makes the values and by the serial queue; let go by whoever made them
  // alone, once the other can no longer read them.
  std::optional<ZumbrilEvent::SetFields> fields_;
  // Written by the making worker before it publishes kMade; read by the serial queue after.
  RequestValues values_;
  bool customEventNameStringMissingBool_ = false;

  // The waiting list's link (ZumbrilWaitingEvents): written by the host's call before the event is
  // listed and by the worker that takes the list, by nobody else.
  friend class ZumbrilWaitingEvents;
  ZumbrilWaitingEvent* nextListed_ = nullptr;
  std::shared_ptr<ZumbrilWaitingEvent> heldWhileListed_;
};
