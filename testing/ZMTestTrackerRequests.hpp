#pragma once
// Requests with a tracker as their delegate, made and set to start as its send operations make
// them: an event (its kind is batched) and an identity link (sent alone). For the tests and
// benchmarks that need a tracker's queues to hold requests.

#include <memory>
#include <string>

#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "testing/ZMTestValues.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace ZMTestTrackerRequests {

inline std::shared_ptr<ZumbrilDictionaryNetTransaction> event(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                              const std::string& eventName) {
  const ZMTestValues values(tracker);
  return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
      ZMObject("EventNetTransaction"), makeValidArrayDictionary({values.string("Local.eventNameStringValid", eventName)}),
      tracker, true);
}

inline std::shared_ptr<ZumbrilDictionaryNetTransaction> identityLink(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                                     const std::string& email) {
  const ZMTestValues values(tracker);
  return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
      ZMObject("IdentityLinkNetTransaction"),
      makeValidArrayDictionary(
          {values.dictionary("Local.identityLinkDictionaryValid", ZMObject(ZMDictionary{{"email", ZMObject(email)}}))}),
      tracker, true);
}

}  // namespace ZMTestTrackerRequests
