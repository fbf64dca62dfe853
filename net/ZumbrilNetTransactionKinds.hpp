#pragma once
// Which kinds of request a start-up task makes again, decided in this one place.
//
// The init, initial and attribution requests are retried by their start-up tasks, and the update
// is made again from the watched values, which move only on its success: a failed one is never
// lost. Every other kind (events, deep links, sessions, identity links, the batches that carry them,
// the kinds the library never issues, and a transaction without a spec name) has nobody to make it
// again, so it is held: it sits in the send queue from its post to its completion, and an answer
// that plainly comes from something in front of the server counts as a transport error for it.

#include "platform/ZMObject.hpp"

namespace ZumbrilNetTransactionKinds {

// YES for "InitNetTransaction", "InitialNetTransaction", "GetAttributionNetTransaction" and
// "UpdateNetTransaction".
bool isMadeAgainByStartUpTaskBool(const ZMObject& netTransactionSpecNameString);

inline bool isHeldKindBool(const ZMObject& netTransactionSpecNameString) {
  return !isMadeAgainByStartUpTaskBool(netTransactionSpecNameString);
}

}  // namespace ZumbrilNetTransactionKinds
