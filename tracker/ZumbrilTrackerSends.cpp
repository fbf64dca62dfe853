// The operations that turn a host call or a tracker event into a request: events and their
// convenience forms, identity links, deep links, watch pairings and watch events, sessions, updates
// of changed watched values, and the app's limit-ad-tracking choice. Each builds the request's own
// values ("Local." names) and hands them, with a spec name, to the tracker's transaction maker; the
// network layer does the rest.
//
// The queued operations return at once; their blocks run on the tracker's serial queue, in the
// order they were queued, each behind the configuration guard and catching what it throws.
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "tracker/ZumbrilEvent.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"
#include "tracker/ZumbrilWaitingEvent.hpp"
#include "tracker/ZumbrilWaitingEvents.hpp"

namespace {

// One id per guarded operation, used at a single site, so the ids keep the sites apart. Queued
// operations pass theirs through serialQueue_asyncGuarded; the others give it to runGuarded
// themselves.
constexpr const char* kSendEventSiteUUID = "7abecc30-62e2-46be-9cd3-9c66e4863457";
constexpr const char* kSendEventWithNameSiteUUID = "dcba6d97-f182-44b2-a373-401dbe4f5da2";
constexpr const char* kSendWatchEventSiteUUID = "c663b978-b90e-4af7-8be3-de3a338aaf2d";
constexpr const char* kHandleWatchEventsSiteUUID = "7cc93a02-870c-4879-9e23-7d3dd56610f4";
constexpr const char* kSendIdentityLinkSiteUUID = "9da4fa9a-9b2e-41e9-923e-cb726f570616";
constexpr const char* kSendDeepLinkSiteUUID = "45ac09ad-1f86-4f82-a36f-4e88d452d8b7";
constexpr const char* kSendSessionSiteUUID = "ae751735-5389-4628-8348-5341fea8b263";
constexpr const char* kSendUpdateSiteUUID = "237e671f-d93d-4d99-ba2f-b299b0cdc0c1";
constexpr const char* kSetLimitAdTrackingSiteUUID = "78a7423c-1b3f-43ae-99e5-9bf7e7be58b7";

// The request values' names, made once for every send.
const ZMObject kEventNameStringValidName("Local.eventNameStringValid");
// Shared by the text form and the dictionary form of an event's info, so a request carries at most
// one value under this name.
const ZMObject kInfoValidName("Local.infoValid");
const ZMObject kAppStoreReceiptBase64EncodedStringValidName("Local.appStoreReceiptBase64EncodedStringValid");
const ZMObject kStandardBoolValidName("Local.standardBoolValid");
const ZMObject kIdentityLinkDictionaryValidName("Local.identityLinkDictionaryValid");
const ZMObject kOpenURLStringValidName("Local.openURLStringValid");
const ZMObject kSourceApplicationStringValidName("Local.sourceApplicationStringValid");
const ZMObject kSessionStateChangeEnumValidName("Local.sessionStateChangeEnumValid");

// The requests' kinds, by spec name, made once too: each request keeps its own kind's.
const ZMObject kEventSpecName("EventNetTransaction");
const ZMObject kIdentityLinkSpecName("IdentityLinkNetTransaction");
const ZMObject kDeepLinkSpecName("DeepLinkNetTransaction");
const ZMObject kSessionSpecName("SessionNetTransaction");
const ZMObject kUpdateSpecName("UpdateNetTransaction");

// The request's own values, by name.
class LocalValues {
 public:
  explicit LocalValues(std::shared_ptr<ZMValidDelegate> delegate) : delegate_(std::move(delegate)) {}
  std::shared_ptr<ZumbrilValid> string(const ZMObject& name, const ZMObject& value) {
    return add(ZumbrilStringValid::stringValidWithNameString(name, ZMObject(), ZMObject(), std::nullopt,
                                                             std::nullopt, delegate_),
               value);
  }
  std::shared_ptr<ZumbrilValid> dictionary(const ZMObject& name, const ZMObject& value) {
    return add(ZumbrilDictionaryValid::dictionaryValidWithNameString(name, ZMObject(), ZMObject(), delegate_),
               value);
  }
  std::shared_ptr<ZumbrilValid> boolean(const ZMObject& name, bool value) {
    return add(ZumbrilBoolValid::boolValidWithNameString(name, ZMObject(), ZMObject(), delegate_),
               ZMObject(value));
  }
  std::shared_ptr<ZumbrilValid> enumeration(const ZMObject& name, const ZMObject& value,
                                            ZumbrilValidServerFormattedValueObjectBlock serverFormat) {
    auto valid = ZumbrilEnumNumberValid::enumValidWithNameString(name, ZMObject(), ZMObject(), std::nullopt,
                                                                 std::nullopt, delegate_);
    valid->setServerFormattedValueObjectBlock(std::move(serverFormat));
    return add(valid, value);
  }
  // The values handed to the request, once, when they are all made: moved, not copied.
  ZumbrilValidArrayDictionaryPointer dictionaryPointer() {
    return std::make_shared<const ZumbrilValidArrayDictionary>(std::move(values_));
  }

 private:
  // Gives the value its content first and then files it under its own name. A second value with
  // the same name replaces the first.
  std::shared_ptr<ZumbrilValid> add(std::shared_ptr<ZumbrilValid> valid, const ZMObject& value) {
    valid->setValueObject(value);
    values_[valid->nameString().stringValue()] = valid;
    return valid;
  }
  std::shared_ptr<ZMValidDelegate> delegate_;
  ZumbrilValidArrayDictionary values_;
};

}  // namespace

// Common path for the queued sends. The site id is captured as a bare pointer, so it must outlive
// the queued block; the constants above do. The configuration guard is asked when the block runs,
// not when it is queued, so work queued early is judged by the state at its turn.
void ZumbrilTracker::serialQueue_asyncGuarded(const char* siteUUIDString, std::function<void(ZumbrilTracker&)> block) {
  // The block holds the tracker until it has run.
  serial_dispatch_queue_t_.async([tracker = self(), siteUUIDString, block = std::move(block)] {
    // Wraps both the guard check and the block, so an exception from either stops here and does
    // not escape into the queue.
    ZumbrilTrackerLog::runGuarded(siteUUIDString, [&] {
      // With the guard unsatisfied the block is dropped: it is neither kept nor queued again.
      if (tracker->configurationGuardCheckSuccessfulBool()) block(*tracker);
    });
  });
}

// --- Events

void ZumbrilTracker::sendEvent(const std::shared_ptr<const ZumbrilEvent>& event) {
  sendEvent_enqueue(event.get());
}

void ZumbrilTracker::sendEvent_enqueue(const ZumbrilEvent* event) {
  // A copy, taken now: the host may change or reuse its event once this returns. It keeps only
  // the fields set: in a burst, thousands of events may wait here, and a pool worker makes their
  // request's values ahead of the serial queue and lets the fields go. It is made in the library's
  // own blocks: a library thread lets it go, which would otherwise take a lock of the host's
  // allocator that the host's next allocations take too.
  std::shared_ptr<ZumbrilWaitingEvent> waiting;
  if (event) {
    waiting = std::allocate_shared<ZumbrilWaitingEvent>(ZMPoolAllocator<ZumbrilWaitingEvent>(), *event);
    // Once the process exits, the serial queue makes what it still sends itself.
    if (!processExitingBool()) waitingEvents_->add(waiting);
  }
  // The block holds the tracker until it has run.
  serial_dispatch_queue_t_.async([tracker = self(), waiting = std::move(waiting)] {
    ZumbrilTrackerLog::runGuarded(kSendEventSiteUUID, [&] {
      // The events behind this one are made ahead, whether or not this one is sent.
      tracker->waitingEvents_->makeAheadWhenWaiting();
      if (!tracker->configurationGuardCheckSuccessfulBool()) {
        if (waiting) waiting->letGo();
        return;
      }
      if (waiting) {
        tracker->sendEvent_runWaiting(*waiting);
      } else {
        tracker->sendEvent_run(nullptr);
      }
    });
  });
}

void ZumbrilTracker::sendEvent_run(const ZumbrilEvent* event) {
  if (!event) {
    ZumbrilTrackerLog::printWarning("sendEvent passed no event");
    return;
  }
  ZumbrilTrackerLog::printLine(5, "sendEvent");
  sendEvent_request(ZumbrilWaitingEvent::requestValues(*event));
}

void ZumbrilTracker::sendEvent_runWaiting(ZumbrilWaitingEvent& event) {
  ZumbrilTrackerLog::printLine(5, "sendEvent");
  sendEvent_request(event.take());
}

void ZumbrilTracker::sendEvent_request(const ZumbrilEventRequestValues& values) {
  LocalValues local(self());
  local.string(kEventNameStringValidName, values.serverEventNameString);
  const ZMObject& info = values.serverEventInfoObject;
  if (info.isString()) local.string(kInfoValidName, info);
  if (info.isDictionary()) local.dictionary(kInfoValidName, info);
  if (!values.appStoreReceiptBase64EncodedString.isNil()) {
    local.string(kAppStoreReceiptBase64EncodedStringValidName, values.appStoreReceiptBase64EncodedString);
  }
  local.boolean(kStandardBoolValidName, values.standardBool);
  dictionaryNetTransactionWithSpecNameString(kEventSpecName, local.dictionaryPointer(), true);
}

// Passes a nil receipt, which sendEvent_run then leaves out.
void ZumbrilTracker::sendEventWithNameString(const ZMObject& nameString, const ZMObject& infoObject) {
  sendEventWithNameString(nameString, infoObject, ZMObject());
}

void ZumbrilTracker::sendEventWithNameString(const ZMObject& nameString, const ZMObject& infoObject,
                                             const ZMObject& appStoreReceiptBase64EncodedString) {
  ZumbrilTrackerLog::runGuarded(kSendEventWithNameSiteUUID, [&] {
    if (!configurationGuardCheckSuccessfulBool()) return;
    auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);
    event->setCustomEventNameString(nameString);
    if (infoObject.isDictionary()) event->setInfoDictionary(infoObject);
    if (infoObject.isString()) event->setInfoString(infoObject);
    event->setAppStoreReceiptBase64EncodedString(appStoreReceiptBase64EncodedString);
    sendEvent_enqueue(event.get());
  });
}

// --- Watches

void ZumbrilTracker::sendWatchEventWithNameString(const ZMObject& nameString, const ZMObject& infoString) {
  ZumbrilTrackerLog::runGuarded(kSendWatchEventSiteUUID, [&] {
    if (!configurationGuardCheckSuccessfulBool()) return;
    // A nil list means no watch has been paired yet, so the pairing is made first and its event
    // and identity link are queued ahead of this one. The test takes no lock, but the called
    // method looks again under its mutex, so two threads arriving here together still pair once.
    if (pairedAppleWatchStringArrayValid()->valueArray().isNil()) handleWatchEventsWithWatchIdString(ZMObject(), true);
    sendEventWithNameString(nameString, infoString);
  });
}

void ZumbrilTracker::handleWatchEventsWithWatchIdString(const ZMObject& watchIdString) {
  ZumbrilTrackerLog::runGuarded(kHandleWatchEventsSiteUUID, [&] {
    if (!configurationGuardCheckSuccessfulBool()) return;
    handleWatchEventsWithWatchIdString(watchIdString, false);
  });
}

// Gives no id; the three-argument-free path below then substitutes its fixed string, so all
// watches without an id count as one.
void ZumbrilTracker::handleWatchEvents() { handleWatchEventsWithWatchIdString(ZMObject()); }

// Does the pairing for both public entries and for the first watch event. It has no guard of its
// own: its callers have already checked the configuration and catch what it throws. The flag
// affects only the wording of the identity link.
void ZumbrilTracker::handleWatchEventsWithWatchIdString(const ZMObject& watchIdString, bool calledByEventBool) {
  const ZMObject watchId = watchIdString.isString() ? watchIdString : ZMObject("");
  const auto paired = pairedAppleWatchStringArrayValid();
  {
    // The look-up and the append are one step: two threads never pair the same watch twice.
    std::lock_guard<std::mutex> lock(pairedAppleWatchMutex_);
    for (const ZMObject& pairedId : paired->valueArray().arrayValue()) {
      // A known watch ends the call here, with no second install event and no second identity
      // link.
      if (pairedId.isString() && pairedId.stringValue() == watchId.stringValue()) return;
    }
    paired->appendObject(watchId);
  }
  // Reached only for a new watch and after the mutex is released, so neither the saving nor the
  // two sends hold up another thread's look-up.
  ZumbrilValid::ensurePersisted();
  sendEventWithNameString(ZMObject("Watch Install"), watchId);
  // A named watch is linked by its id: "w1" gives "w1" whatever the flag. With an empty id the
  // flag decides: true gives "paired_passively", for a pairing implied by a watch event, and false
  // gives "paired".
  const ZMObject pairing = !watchId.stringValue().empty() ? watchId
                           : calledByEventBool           ? ZMObject("paired_passively")
                                                         : ZMObject("paired");
  sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"Apple Watch", pairing}}));
}

// --- Identity links, deep links, sessions

void ZumbrilTracker::sendIdentityLinkWithDictionary(const ZMObject& identityLinkDictionary) {
  serialQueue_asyncGuarded(kSendIdentityLinkSiteUUID, [identityLinkDictionary](ZumbrilTracker& tracker) {
    // A text, a number or an array is no dictionary either: sent, it would go out with no identity.
    if (!identityLinkDictionary.isDictionary()) {
      ZumbrilTrackerLog::printWarning("Parameter identityLinkDictionary not provided");
      return;
    }
    if (identityLinkDictionary.depth() > ZMStoreEncoding::kMaximumHostValueDepth) {
      ZumbrilTrackerLog::printWarning(
          "Parameter identityLinkDictionary refused: it nests deeper than " +
          std::to_string(ZMStoreEncoding::kMaximumHostValueDepth) + " levels");
      return;
    }
    LocalValues local(tracker.self());
    local.dictionary(kIdentityLinkDictionaryValidName, identityLinkDictionary);
    tracker.dictionaryNetTransactionWithSpecNameString(kIdentityLinkSpecName, local.dictionaryPointer(),
                                                       true);
  });
}

void ZumbrilTracker::sendDeepLinkWithOpenURL(const ZMObject& openURLString, const ZMObject& sourceApplicationString) {
  serialQueue_asyncGuarded(kSendDeepLinkSiteUUID, [openURLString, sourceApplicationString](ZumbrilTracker& tracker) {
    LocalValues local(tracker.self());
    local.string(kOpenURLStringValidName, openURLString);
    local.string(kSourceApplicationStringValidName, sourceApplicationString);
    tracker.dictionaryNetTransactionWithSpecNameString(kDeepLinkSpecName, local.dictionaryPointer(),
                                                       true);
  });
}

void ZumbrilTracker::sendSessionNetTransactionWithSessionStateChangeEnum(std::uint64_t sessionStateChangeEnum) {
  static constexpr auto sessionStateServerFormat = [](const std::shared_ptr<ZumbrilValid>&,
                                                      const ZMObject& validatedValueObject) {
    return serverJSONObjectWithSessionStateChangeEnum(
        validatedValueObject.isNumber() ? validatedValueObject.unsignedValue() : 0);
  };
  serialQueue_asyncGuarded(kSendSessionSiteUUID, [sessionStateChangeEnum](ZumbrilTracker& tracker) {
    LocalValues local(tracker.self());
    local.enumeration(kSessionStateChangeEnumValidName, ZMObject(sessionStateChangeEnum), sessionStateServerFormat);
    tracker.dictionaryNetTransactionWithSpecNameString(kSessionSpecName, local.dictionaryPointer(),
                                                       true);
  });
}

// --- Updates

void ZumbrilTracker::sendUpdateNetTransaction() {
  serialQueue_asyncGuarded(kSendUpdateSiteUUID, [](ZumbrilTracker& tracker) { tracker.sendUpdateNetTransaction_run(); });
}

void ZumbrilTracker::sendUpdateNetTransaction_run() {
  const bool includeIDFA = updateNetTransactionsIncludeIDFABoolValid()->valueBool();
  ZumbrilValidArrayDictionary changed;
  ZMDictionary logged;
  if (const auto registry = validArrayDictionary()) {
    for (const auto& [name, valid] : *registry) {
      if (name == "Tracker.idfaStringValid" && !includeIDFA) continue;
      // Only watched values that changed since the server last acknowledged them.
      if (valid->permittedToCalculateOrSendBool() && valid->watchValidValueIndicatesValidValueChangedBool()) {
        changed[name] = valid;
        logged.setObject(ZMObject(valid->description()), name);
      }
    }
  }
  if (changed.empty()) {
    ZumbrilTrackerLog::printLine(6, "UpdateNetTransaction didCompleteSuccessfullyByDropping");
    if (const auto task = updateNetTransactionTask()) task->completeIfNotCompleted();
    return;
  }
  ZumbrilTrackerLog::printLine(6, "sendUpdateNetTransaction with localValidArrayDictionary", ZMObject(std::move(logged)));
  dictionaryNetTransactionWithSpecNameString(kUpdateSpecName,
                                             std::make_shared<const ZumbrilValidArrayDictionary>(std::move(changed)),
                                             true);
}

// Stores the host's choice and sends an update only when it changes. With NO stored, a first call
// with true stores it and queues an update; a second call with true returns at the comparison.
void ZumbrilTracker::setAppLimitAdTrackingBool(bool appLimitAdTrackingBool) {
  ZumbrilTrackerLog::runGuarded(kSetLimitAdTrackingSiteUUID, [&] {
    if (!configurationGuardCheckSuccessfulBool()) return;
    const auto limitAdTracking = appLimitAdTrackingBoolValid();
    {
      // The change test and the change are one step: two calls with one new flag send one update.
      std::lock_guard<std::mutex> lock(appLimitAdTrackingMutex_);
      if (limitAdTracking->valueBool() == appLimitAdTrackingBool) return;
      limitAdTracking->setValueBool(appLimitAdTrackingBool);
    }
    ZumbrilValid::ensurePersisted();
    // Only queues the update. When it runs, it finds the new flag through the watch mark that this
    // setting's row carries.
    sendUpdateNetTransaction();
  });
}

// --- The older names

void ZumbrilTracker::trackEvent(const ZMObject& nameString, const ZMObject& valueString) {
  sendEventWithNameString(nameString, valueString);
}
void ZumbrilTracker::trackEvent(const ZMObject& nameString, const ZMObject& valueString,
                                const ZMObject& appStoreReceiptBase64EncodedString) {
  sendEventWithNameString(nameString, valueString, appStoreReceiptBase64EncodedString);
}
// Like the method it forwards to, this may pair a watch before sending the event.
void ZumbrilTracker::trackWatchEvent(const ZMObject& nameString, const ZMObject& valueString) {
  sendWatchEventWithNameString(nameString, valueString);
}
void ZumbrilTracker::sendDeepLink(const ZMObject& openURLString, const ZMObject& sourceApplicationString) {
  sendDeepLinkWithOpenURL(openURLString, sourceApplicationString);
}
void ZumbrilTracker::identityLinkEvent(const ZMObject& identityLinkDictionary) {
  sendIdentityLinkWithDictionary(identityLinkDictionary);
}
void ZumbrilTracker::setLimitAdTracking(bool limitAdTrackingBool) { setAppLimitAdTrackingBool(limitAdTrackingBool); }
// Counts as a pairing asked for by the host, so an empty id is linked as "paired", not
// "paired_passively".
void ZumbrilTracker::handleWatchEvents(const ZMObject& watchIdString) { handleWatchEventsWithWatchIdString(watchIdString); }
void ZumbrilTracker::sendEventWithEventStandardParameters(const std::shared_ptr<const ZumbrilEvent>& event) {
  // The event is copied here too, so the host may reuse it afterwards.
  sendEvent(event);
}
