#pragma once
// ZumbrilArrayNetTransaction: a batch. The batch queue gathers started transactions of batchable
// kinds and sends them as batches, whose body is the JSON array of the members' bodies.
//
// Members are never started, queued or completed on their own: they are sent, and told their
// outcome, only through their batch, after the batch's own completion and in member order. A
// member the delegate reports blacklisted when the body is built is left out of that body; if that
// body's exchange is answered, the member completes as dropped (it was never sent), while after a
// transport error it is told the error like the others and asked again at the batch's next start.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "net/ZumbrilNetTransaction.hpp"

class ZumbrilArrayNetTransaction : public ZumbrilNetTransaction {
 public:
  using NetTransactionArray = std::vector<std::shared_ptr<ZumbrilNetTransaction>>;

  // A batch of the members, in their order. No array: a warning and nullptr; an empty array: a
  // batch without members, dropped at its first start. nullptr also when the construction is
  // refused or fails; the members are never taken from the caller, who keeps them then.
  static std::shared_ptr<ZumbrilArrayNetTransaction> arrayNetTransactionWithNetTransactionArray(
      const std::optional<NetTransactionArray>& netTransactionArray,
      const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate, bool startBool);
  // A stored batch with its stored members (rebuilt with the start flag NO; those that cannot be
  // rebuilt are left out); nullptr, without a message, for no stored form.
  static std::shared_ptr<ZumbrilArrayNetTransaction> arrayNetTransactionWithPersistedDictionary(
      const ZMObject& persistedDictionary, const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate,
      bool startBool);

  // The bodies of the members not filtered out, in member order; nil when none contributes (never
  // an empty array). A filtered member gets a section of the batch's "REQUEST" entry named with its
  // UUID text: "DISABLED - FILTERED OUT OF ARRAY".
  ZMObject requestBodyObject() override;
  // The array of those bodies as text, each member writing its own, with the same filtering.
  BodyText appendRequestBodyText(std::string& out, int level) override;
  using ZumbrilNetTransaction::appendRequestBodyText;
  // The base stored form plus "netTransactionPersistedDictionaryArray", the members' stored forms.
  ZMObject persistedDictionary() const override;

  void didCompleteSuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) override;
  void didCompleteUnsuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) override;
  void didCompleteSuccessfullyByDropping() override;
  void didCompleteUnsuccessfullyWithError(const ZMObject& error) override;

  NetTransactionArray netTransactionArray() const;
  void setNetTransactionArray(NetTransactionArray netTransactionArray);
  // Each member's records are held encoded (a batch captures none of its own).
  void validValueArrayDictionary_holdEncoded() override;

  explicit ZumbrilArrayNetTransaction(Private privateTag) : ZumbrilNetTransaction(privateTag) {}

 protected:
  const char* classNameString() const override { return "ZumbrilArrayNetTransaction"; }
  std::optional<ZMArray> storedFormMembers() const override;

 private:
  // The members not filtered out now, in order; records the filtered ones (and their sections).
  NetTransactionArray unfilteredNetTransactionArray();

  static std::shared_ptr<ZumbrilArrayNetTransaction> arrayNetTransactionWithPersistedDictionary(
      const ZMObject& persistedDictionary, const std::optional<NetTransactionArray>& netTransactionArray,
      const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate, bool startBool);

  // After an answer: each member told the outcome, a filtered one dropped instead.
  template <class Completion>
  void completeMembersAfterAnswer(Completion completion);

  mutable std::mutex membersMutex_;
  NetTransactionArray netTransactionArray_;
  // The members left out of the last body built.
  std::set<const ZumbrilNetTransaction*> filteredNetTransactionSet_;
};
