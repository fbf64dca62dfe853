#pragma once
// ZumbrilDictionaryNetTransaction: a single request, whose body is one JSON object - the
// transaction's "nt_id" followed by what its spec's body format writes from the captured values.
// Every request the tracker makes is one; a batchable one travels as a member of a batch.

#include <memory>

#include "net/ZumbrilNetTransaction.hpp"

class ZumbrilDictionaryNetTransaction : public ZumbrilNetTransaction {
 public:
  // A new transaction of the named kind with the request-local values (or none); nullptr when the
  // construction is refused. The start flag requests a start once the whole object is set up.
  static std::shared_ptr<ZumbrilDictionaryNetTransaction> dictionaryNetTransactionWithNetTransactionSpecNameString(
      const ZMObject& netTransactionSpecNameString, ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
      const std::shared_ptr<ZMDictionaryNetTransactionDelegate>& dictionaryNetTransactionDelegate, bool startBool);
  // The designated construction: from a stored form (its spec name wins over the argument) or a
  // spec name; what the restore factory calls with a stored form and no spec name.
  static std::shared_ptr<ZumbrilDictionaryNetTransaction> dictionaryNetTransactionWithPersistedDictionary(
      const ZMObject& persistedDictionary, const ZMObject& netTransactionSpecNameString,
      ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
      const std::shared_ptr<ZMDictionaryNetTransactionDelegate>& dictionaryNetTransactionDelegate, bool startBool);

  // {"nt_id": the UUID text} and the format's keys (a format entry for "nt_id" would replace it);
  // nil when the spec has no body format. Records the watched values it writes, for the kinds that
  // update watch values.
  ZMObject requestBodyObject() override;
  BodyText appendRequestBodyText(std::string& out, int level) override;
  BodyText appendRequestBodyText(std::string& out, int level, ZumbrilBodyTextRun& run) override;

  // The transaction's delegate, as the kind it was made with; nothing reads it.
  std::shared_ptr<ZMDictionaryNetTransactionDelegate> dictionaryNetTransactionDelegate() const {
    return std::dynamic_pointer_cast<ZMDictionaryNetTransactionDelegate>(netTransactionDelegate());
  }

  explicit ZumbrilDictionaryNetTransaction(Private privateTag) : ZumbrilNetTransaction(privateTag) {}

 protected:
  const char* classNameString() const override { return "ZumbrilDictionaryNetTransaction"; }
};
