#pragma once
// ZumbrilNetTransactionDelegate: every question a transaction asks of its owner (the tracker).
//
// Each operation takes the asking transaction first and runs on the thread that asks: the
// constructing thread, the transaction's serial queue, a queue's serial queue or the URL session's
// queue. Answers must not block. Transactions hold their delegate weakly; without one they use the
// answers noted below.
//
// ZMDictionaryNetTransactionDelegate adds nothing: it is the delegate type of dictionary
// transactions, and the restore factory gives a stored dictionary transaction the delegate only
// when the delegate is one (tested with dynamic_cast). It and the queue delegates inherit this
// interface virtually, so that the tracker, which adopts them all, is one transaction delegate.

#include <memory>

#include "core/ZumbrilValidTypes.hpp"
#include "net/ZumbrilNetTransactionQueueInterfaces.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilNetTransaction;
class ZumbrilNetTransactionSpec;

class ZumbrilNetTransactionDelegate {
 public:
  using NetTransaction = std::shared_ptr<ZumbrilNetTransaction>;

  virtual ~ZumbrilNetTransactionDelegate() = default;

  // The spec of that name, or nullptr; asked once during construction when a spec name is set.
  virtual std::shared_ptr<ZumbrilNetTransactionSpec> netTransaction_netTransactionSpecWithNameString(
      const NetTransaction& netTransaction, const ZMObject& nameString) = 0;
  // Asked first at every construction; NO refuses it (the delegate reports why).
  virtual bool netTransaction_configurationGuardCheckSuccessfulBool(const NetTransaction& netTransaction) = 0;
  // NO sends a non-batchable transaction to the send queue instead of the network (YES without a
  // delegate).
  virtual bool netTransaction_mayStartBool(const NetTransaction& netTransaction) = 0;
  // YES skips the transaction, or filters it out of a batch body (NO without a delegate).
  virtual bool netTransaction_isBlacklistedBool(const NetTransaction& netTransaction) = 0;
  // The "User-Agent" header's text, read when a URL session is made; nil leaves the header out.
  virtual ZMObject netTransaction_userAgentString(const NetTransaction& netTransaction) = 0;
  // The host name in place of "{HOSTNAME}" in the endpoint, read whenever the URL is built.
  virtual ZMObject netTransaction_hostnameString(const NetTransaction& netTransaction) = 0;
  // The queues to tell; nullptr drops the message.
  virtual std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> netTransaction_batchNetTransactionQueue(
      const NetTransaction& netTransaction) = 0;
  virtual std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> netTransaction_sendNetTransactionQueue(
      const NetTransaction& netTransaction) = 0;
  // A notice: the seconds the transaction's exchange took, after a response.
  virtual void netTransaction_didDetermineElapsedTimeInterval(const NetTransaction& netTransaction,
                                                              double elapsedTimeInterval) = 0;
  // The registry of the owner's values, asked once during construction.
  virtual ZumbrilValidArrayDictionaryPointer netTransaction_validArrayDictionary(
      const NetTransaction& netTransaction) = 0;

 protected:
  ZumbrilNetTransactionDelegate() = default;
  ZumbrilNetTransactionDelegate(const ZumbrilNetTransactionDelegate&) = default;
  ZumbrilNetTransactionDelegate& operator=(const ZumbrilNetTransactionDelegate&) = default;
};

class ZMDictionaryNetTransactionDelegate : public virtual ZumbrilNetTransactionDelegate {
 protected:
  ZMDictionaryNetTransactionDelegate() = default;
};
