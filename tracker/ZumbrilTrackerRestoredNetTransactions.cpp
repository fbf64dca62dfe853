// The start-up requests that an earlier launch left in the send queue (an init or an Initial that
// met a transport error, say). Each start-up task goes on with the request of its kind that the
// queue restored, instead of making a twin of it with another "nt_id": the install is reported
// once, and the init and the attribution query go out once per launch.
//
// Of several restored requests of one kind (left by several launches), one is kept and the
// others are dropped from the queue: the oldest init, Initial and query (the Initial of the first
// launch is the install, with its "nt_id"), and the newest update, which carries every change that
// the older ones did, since a change is acknowledged only when an update of it succeeds.
#include <vector>

#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

using DictionaryNetTransaction = std::shared_ptr<ZumbrilDictionaryNetTransaction>;

bool isIncompleteOfSpec(const ZumbrilNetTransactionQueue::NetTransaction& netTransaction,
                        std::string_view specNameString) {
  if (!netTransaction || netTransaction->completeBool()) return false;
  const ZMObject name = netTransaction->netTransactionSpecNameString();
  return name.isString() && name.stringValue() == specNameString;
}

// The start-up requests' specs: the init, the Initial, the attribution query and the update.
constexpr const char* kStartUpSpecNameStrings[] = {"InitNetTransaction", "InitialNetTransaction",
                                                   "GetAttributionNetTransaction", "UpdateNetTransaction"};

}  // namespace

bool ZumbrilTracker::sendNetTransactionQueue_restoresAtSetUpBool(const ZMObject& specNameString) {
  if (!specNameString.isString()) return false;
  for (const char* startUp : kStartUpSpecNameStrings) {
    if (specNameString.stringValue() == startUp) return true;
  }
  return false;
}

void ZumbrilTracker::sendNetTransactionQueue_adoptRestoredNetTransactions() {
  const auto queue = sendNetTransactionQueue();
  if (!queue) return;
  using Keep = void (ZumbrilTracker::*)(DictionaryNetTransaction);
  struct Kind {
    const char* specNameString;
    bool keepNewestBool;
    Keep keep;  // the task's current transaction; none for the update, whose answer ends its task whichever it is
  };
  static constexpr Kind kKinds[] = {
      {kStartUpSpecNameStrings[0], false, &ZumbrilTracker::setTrackerInitNetTransactionTaskDictionaryNetTransaction},
      {kStartUpSpecNameStrings[1], false, &ZumbrilTracker::setInitialNetTransactionTaskDictionaryNetTransaction},
      {kStartUpSpecNameStrings[2], false, &ZumbrilTracker::setGetAttributionTaskDictionaryNetTransaction},
      {kStartUpSpecNameStrings[3], true, nullptr},
  };
  // Oldest first. Of a queue just set up, those it restored at once (see
  // sendNetTransactionQueue_restoresAtSetUpBool); the others follow on its serial queue.
  const auto restored = queue->netTransactionArray();
  for (const Kind& kind : kKinds) {
    std::vector<DictionaryNetTransaction> ofKind;
    for (const auto& netTransaction : restored) {
      if (!isIncompleteOfSpec(netTransaction, kind.specNameString)) continue;
      if (auto dictionaryNetTransaction = std::dynamic_pointer_cast<ZumbrilDictionaryNetTransaction>(netTransaction)) {
        ofKind.push_back(std::move(dictionaryNetTransaction));
      }
    }
    if (ofKind.empty()) continue;
    const DictionaryNetTransaction kept = kind.keepNewestBool ? ofKind.back() : ofKind.front();
    // Dropped as the queue is made, before the launch's first flush has started any of them.
    for (const auto& netTransaction : ofKind) {
      if (netTransaction != kept) queue->removeNetTransaction(netTransaction);
    }
    if (kind.keep) (this->*kind.keep)(kept);
  }
}

bool ZumbrilTracker::sendNetTransactionQueue_holdsIncompleteNetTransaction(std::string_view specNameString) const {
  const auto queue = sendNetTransactionQueue();
  if (!queue) return false;
  for (const auto& netTransaction : queue->netTransactionArray()) {
    if (isIncompleteOfSpec(netTransaction, specNameString)) return true;
  }
  return false;
}
