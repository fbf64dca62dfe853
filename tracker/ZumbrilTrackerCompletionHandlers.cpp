// The tracker's own copy of the built-in transaction table, the one maker of its requests, and the
// handlers it sets on four specs: the init answer configures the tracker (source 2) or backs it
// off, the Initial's success is recorded, the update ends its task, and the attribution answer is
// asked again at the server's request or stored and handed to the host's delegate.
//
// A handler ends a start-up task only when the answered transaction is that task's current one;
// the rest of its work it does for any transaction of its spec (a stale one, one restored from
// storage). Handlers run on the answered transaction's session queue and catch nothing: the
// transaction's completion around them catches and logs.
#include <algorithm>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilNetTransactionSpecTable.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

using Spec = std::shared_ptr<ZumbrilNetTransactionSpec>;
using Transaction = std::shared_ptr<ZumbrilNetTransaction>;
using Handler = void (ZumbrilTracker::*)(const Transaction& netTransaction, const ZMObject& responseDictionary);

constexpr const char* kHostDelegateSiteUUID = "fb820330-56ca-46fe-a5c5-1e8fd4f785a9";
constexpr const char* kDeprecatedHostDelegateSiteUUID = "c2c0911d-302a-45a7-8b94-f939424095d6";
constexpr const char* kHostDelegateQuestionSiteUUID = "52de5891-356f-48d1-816e-c06077ecfaed";
constexpr const char* kDeprecatedHostDelegateQuestionSiteUUID = "411c03eb-36ad-45a9-9830-774a9c4acba2";

// A handler on the spec that refers to the tracker without owning it (the tracker owns the table).
ZumbrilNetTransactionSpec::CompletionBlock block(const std::weak_ptr<ZumbrilTracker>& weak, Handler handler) {
  return [weak, handler](const Spec&, const Transaction& netTransaction, const ZMObject& responseDictionary) {
    if (const auto tracker = weak.lock()) ((*tracker).*handler)(netTransaction, responseDictionary);
  };
}

bool isCurrent(const Transaction& netTransaction, const std::shared_ptr<ZumbrilDictionaryNetTransaction>& current) {
  return netTransaction && current && netTransaction.get() == current.get();
}

// Only a task in progress: a restored request kept for a task that has not started yet could
// otherwise arm a retry beside the task's own first attempt. Started, the task makes a request of
// its own in place of the one that failed.
void retry(const std::shared_ptr<ZumbrilTask>& task,
           std::shared_ptr<ZumbrilTimeIntervalResonance> overrideRetryTimeIntervalResonance = nullptr) {
  if (task && task->inProgressBool()) task->endAttemptWithDoneBool(false, true, std::move(overrideRetryTimeIntervalResonance));
}

void complete(const std::shared_ptr<ZumbrilTask>& task) {
  if (task) task->completeIfNotCompleted();
}

bool asksToBackOff(const ZMObject& responseDictionary) {
  const ZMObject messages = responseDictionary.objectForKey("msg");
  return std::any_of(messages.arrayValue().begin(), messages.arrayValue().end(), [](const ZMObject& message) {
    return message.isString() && message.stringValue() == "resonance_cascade";
  });
}

// The smallest wait an attribution answer may ask for: an answer of 0 must not make the tracker ask
// again in a tight loop.
constexpr double kMinimumAttributionRetryTimeInterval = 1.0;

}  // namespace

void ZumbrilTracker::netTransactionSpecArrayDictionary_configure() {
  if (lockedCopy(netTransactionSpecArrayDictionary_)) return;
  lockedAssign(netTransactionSpecArrayDictionary_,
               ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(
                   ZMObject(netTransactionSpecArrayJSONString)));
  const std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
  const auto attach = [&](const char* nameString, Handler successfully, Handler unsuccessfully) {
    const Spec spec = netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(ZMObject(nameString));
    if (!spec) return;
    spec->setRequestDidCompleteSuccessfullyBlock(block(weak, successfully));
    spec->setRequestDidCompleteUnsuccessfullyBlock(block(weak, unsuccessfully));
  };
  attach("InitNetTransaction", &ZumbrilTracker::initNetTransaction_didCompleteSuccessfully,
         &ZumbrilTracker::initNetTransaction_didCompleteUnsuccessfully);
  attach("InitialNetTransaction", &ZumbrilTracker::initialNetTransaction_didCompleteSuccessfully,
         &ZumbrilTracker::initialNetTransaction_didCompleteUnsuccessfully);
  attach("UpdateNetTransaction", &ZumbrilTracker::updateNetTransaction_didCompleteSuccessfully,
         &ZumbrilTracker::updateNetTransaction_didCompleteUnsuccessfully);
  attach("GetAttributionNetTransaction", &ZumbrilTracker::getAttributionNetTransaction_didCompleteSuccessfully,
         &ZumbrilTracker::getAttributionNetTransaction_didCompleteUnsuccessfully);
}

std::shared_ptr<ZumbrilDictionaryNetTransaction> ZumbrilTracker::dictionaryNetTransactionWithSpecNameString(
    const ZMObject& specNameString, ZumbrilValidArrayDictionaryPointer localValidArrayDictionary, bool startBool) {
  return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
      specNameString, std::move(localValidArrayDictionary), self(), startBool);
}

// --- Init

void ZumbrilTracker::initNetTransaction_didCompleteSuccessfully(const Transaction& netTransaction,
                                                                const ZMObject& responseDictionary) {
  const bool current = isCurrent(netTransaction, trackerInitNetTransactionTaskDictionaryNetTransaction());
  if (asksToBackOff(responseDictionary)) {
    ZumbrilTrackerLog::printLine(5, "InitNetTransaction didFinishSuccessfullyAndReceiveResonanceCascade");
    if (current) retry(trackerInitNetTransactionTask(), trackerInitNetTransactionResonanceCascadeTimeIntervalResonance());
    return;
  }
  if (responseDictionary.isDictionary() && !responseDictionary.dictionaryValue().contains("adhocResponseDictionaryBool")) {
    configureWithParametersDictionary(responseDictionary, nullptr, kZumbrilTrackerConfigurationSourceServer);
    trackerInitNetTransactionLastCompletedDateValid_setToNow();
    if (current) complete(trackerInitNetTransactionTask());
    return;
  }
  ZumbrilTrackerLog::printWarning("InitNetTransaction didFinishSuccessfullyAndReceiveInitResponseDictionary with nil dictionary");
  if (current) retry(trackerInitNetTransactionTask());
}

void ZumbrilTracker::initNetTransaction_didCompleteUnsuccessfully(const Transaction& netTransaction, const ZMObject&) {
  ZumbrilTrackerLog::printLine(5, "InitNetTransaction didCompleteUnsuccessfullyWithInitResponseDictionary");
  if (isCurrent(netTransaction, trackerInitNetTransactionTaskDictionaryNetTransaction())) {
    retry(trackerInitNetTransactionTask());
  }
}

// --- Initial

void ZumbrilTracker::initialNetTransaction_didCompleteSuccessfully(const Transaction& netTransaction, const ZMObject&) {
  initialNetTransactionFirstCompletedBoolValid()->setValueBool(true);
  // The task ends as done before the pending flag is cleared: an evaluation of the task list on
  // another thread between the two would find no Initial left to send and end the task as not
  // done (and the update that waits for a done Initial would go out).
  if (isCurrent(netTransaction, initialNetTransactionTaskDictionaryNetTransaction())) {
    complete(initialNetTransactionTask());
  }
  initialNetTransactionPendingBoolValid()->setValueBool(false);
  ZumbrilValid::ensurePersisted();
  // A later Initial of this tracker carries no Search Ads result.
  setSearchAdsAttributionDictionary(ZMObject());
}

void ZumbrilTracker::initialNetTransaction_didCompleteUnsuccessfully(const Transaction& netTransaction,
                                                                     const ZMObject&) {
  ZumbrilTrackerLog::printLine(5, "InitialNetTransaction didCompleteUnsuccessfullyWithInitialResponseDictionary");
  if (isCurrent(netTransaction, initialNetTransactionTaskDictionaryNetTransaction())) {
    retry(initialNetTransactionTask());
  }
}

// --- Update: whoever asked for it, its answer ends or retries the update task.

void ZumbrilTracker::updateNetTransaction_didCompleteSuccessfully(const Transaction&, const ZMObject&) {
  complete(updateNetTransactionTask());
}

void ZumbrilTracker::updateNetTransaction_didCompleteUnsuccessfully(const Transaction&, const ZMObject&) {
  ZumbrilTrackerLog::printLine(5, "UpdateNetTransaction didCompleteUnsuccessfullyWithUpdateResponseDictionary");
  retry(updateNetTransactionTask());
}

// --- GetAttribution

void ZumbrilTracker::getAttributionNetTransaction_didCompleteSuccessfully(const Transaction& netTransaction,
                                                                          const ZMObject& responseDictionary) {
  const bool current = isCurrent(netTransaction, getAttributionTaskDictionaryNetTransaction());
  const auto data = ZumbrilDictionaryValid::dictionaryValidWithNameString(
      ZMObject("GetAttributionNetTransaction.dataDictionaryValid"), ZMObject(), ZMObject(), self());
  data->setValueObject(responseDictionary.objectForKey("data"));
  const ZMObject dataDictionary = data->valueDictionary();
  if (!dataDictionary.isDictionary()) {
    ZumbrilTrackerLog::printWarning("didCompleteSuccessfullyWithResponseDictionary but has no data", ZMObject(),
                                    ZMObject("GetAttributionNetTransaction"));
    if (current) retry(getAttributionTask());
    return;
  }
  const auto retryValid = ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
      ZMObject("GetAttributionNetTransaction.retryTimeIntervalValid"), ZMObject(), ZMObject(60.0), std::nullopt,
      std::nullopt, ZMObject(), ZMObject(), self());
  retryValid->setValueObject(dataDictionary.objectForKey("retry"));
  const double retryTimeInterval = retryValid->valueTimeInterval();
  if (retryTimeInterval != -1.0) {
    if (!current) return;
    if (retryTimeInterval < 0.0) {
      // Neither final nor a wait: the query stays pending for a later launch.
      getAttributionTask()->endAttemptWithDoneBool(false, false, nullptr);
      return;
    }
    const double wait = std::max(retryTimeInterval, kMinimumAttributionRetryTimeInterval);
    retry(getAttributionTask(),
          ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMObject(ZMArray{wait}), false));
    return;
  }

  // The final answer.
  const auto attribution = attributionDictionaryValid();
  const ZMObject attributionObject = dataDictionary.objectForKey("attribution");
  if (attributionObject.isDictionary()) attribution->setValueDictionary(attributionObject);
  if (attribution->valueDictionary().isNil()) {
    attribution->setValueDictionary(ZMObject(ZMDictionary{{"attribution", ZMObject("false")}}));
  }
  trackerDelegate_tellAttribution();
  attributionRequestedBoolValid()->setValueBool(false);
  ZumbrilValid::ensurePersisted();
  if (current) complete(getAttributionTask());
}

void ZumbrilTracker::getAttributionNetTransaction_didCompleteUnsuccessfully(const Transaction& netTransaction,
                                                                            const ZMObject&) {
  ZumbrilTrackerLog::printLine(5, "GetAttributionNetTransaction didCompleteUnsuccessfullyWithGetAttributionResponseDictionary");
  if (isCurrent(netTransaction, getAttributionTaskDictionaryNetTransaction())) retry(getAttributionTask());
}

void ZumbrilTracker::trackerDelegate_tellAttribution() {
  // Every step that reaches the host's delegate, its questions included, runs on the main queue
  // and is caught on its own: whatever the delegate does, the handler that stored the attribution
  // goes on to end its task.
  ZMQueue::main().async([tracker = self()] {
    const Delegate delegate = tracker->trackerDelegate_forCall();
    if (!delegate) return;
    const auto answers = [](const char* siteUUIDString, const auto& question) {
      bool answer = false;
      ZumbrilTrackerLog::runGuarded(siteUUIDString, [&] { answer = question(); });
      return answer;
    };
    if (answers(kHostDelegateQuestionSiteUUID,
                [&] { return delegate->respondsTo_tracker_didRetrieveAttributionDictionary(); })) {
      ZumbrilTrackerLog::runGuarded(kHostDelegateSiteUUID, [&] {
        delegate->tracker_didRetrieveAttributionDictionary(tracker,
                                                           tracker->attributionDictionaryValid()->valueDictionary());
      });
    }
    if (answers(kDeprecatedHostDelegateQuestionSiteUUID,
                [&] { return delegate->respondsTo_Zumbril_attributionResult(); })) {
      ZumbrilTrackerLog::runGuarded(kDeprecatedHostDelegateSiteUUID, [&] {
        ZumbrilTrackerLog::printLine(
            3,
            "WARNING - The deprecated callback method Zumbril_attributionResult was found and will be used to return "
            "attribution information.  This method is scheduled to be permanently removed in v4.0 of this SDK.  "
            "Although this will continue to work in this version, please replace your callback method with "
            "tracker:didRetrieveAttributionDictionary:");
        delegate->Zumbril_attributionResult(tracker->attributionDictionaryValid()->valueDictionary());
      });
    }
  });
}
