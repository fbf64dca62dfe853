#include "tracker/ZumbrilWaitingEvent.hpp"

#include <utility>

ZumbrilWaitingEvent::ZumbrilWaitingEvent(const ZumbrilEvent& event) : fields_(std::in_place, event) {}

ZumbrilWaitingEvent::RequestValues ZumbrilWaitingEvent::requestValues(const ZumbrilEvent& event) {
  RequestValues values;
  values.serverEventNameString = event.serverEventNameString();
  values.serverEventInfoObject = event.serverEventInfoObject();
  values.appStoreReceiptBase64EncodedString = event.appStoreReceiptBase64EncodedString();
  values.standardBool = event.standardBool();
  return values;
}

bool ZumbrilWaitingEvent::makeAhead() {
  Claim expected = Claim::kOpen;
  if (!claim_.compare_exchange_strong(expected, Claim::kMaking, std::memory_order_acquire)) return false;
  const ZumbrilEvent event = fields_->event();
  std::optional<ZMObject> info = event.serverEventInfoObjectWithoutRenames();
  if (!info) {
    // Its data warns as it is made: left to the serial queue, unless it is taking it already.
    expected = Claim::kMaking;
    claim_.compare_exchange_strong(expected, Claim::kOpen, std::memory_order_release);
    return false;
  }
  values_.serverEventNameString = event.serverEventNameString();
  values_.serverEventInfoObject = std::move(*info);
  values_.appStoreReceiptBase64EncodedString = event.appStoreReceiptBase64EncodedString();
  values_.standardBool = event.standardBool();
  customEventNameStringMissingBool_ = event.customEventNameStringMissingBool();
  expected = Claim::kMaking;
  if (!claim_.compare_exchange_strong(expected, Claim::kMade, std::memory_order_acq_rel)) {
    // The serial queue came meanwhile and makes its own from the fields: they stay.
    return false;
  }
  fields_.reset();
  return true;
}

ZumbrilWaitingEvent::RequestValues ZumbrilWaitingEvent::take() {
  Claim expected = Claim::kOpen;
  for (;;) {
    switch (expected) {
      case Claim::kOpen:
        if (claim_.compare_exchange_strong(expected, Claim::kTaken, std::memory_order_acquire)) {
          // Nobody else reads the fields now.
          RequestValues values = requestValues(fields_->event());
          fields_.reset();
          return values;
        }
        break;  // a worker claimed it meanwhile: looked at again
      case Claim::kMaking:
        if (claim_.compare_exchange_strong(expected, Claim::kTaken, std::memory_order_acquire)) {
          // Made here too, rather than waiting: the worker reads the fields as well, so they go
          // with the waiting event.
          return requestValues(fields_->event());
        }
        break;  // the worker finished or gave up meanwhile
      case Claim::kMade:
        claim_.store(Claim::kTaken, std::memory_order_relaxed);
        if (customEventNameStringMissingBool_) ZumbrilEvent::printCustomEventNameStringMissingWarning();
        return std::move(values_);
      case Claim::kTaken:
        return {};  // taken once already
    }
  }
}

void ZumbrilWaitingEvent::letGo() {
  Claim expected = Claim::kOpen;
  if (claim_.compare_exchange_strong(expected, Claim::kTaken, std::memory_order_acquire)) {
    fields_.reset();
  } else if (expected == Claim::kMade) {
    claim_.store(Claim::kTaken, std::memory_order_relaxed);
    values_ = {};
  }
  // A worker making the values at this moment lets the fields go itself once it has.
}
