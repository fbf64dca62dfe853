/*
 * Builds a batch transaction from given or stored members and sends the members' bodies as one
 * JSON array. Both body builders first run the same filter, which notes the members left out; when
 * an answer arrives, that note decides which members hear the outcome and which are dropped.
 * Completions run the base class's handling first and then pass the outcome to the members. The
 * member array and the note share one mutex, held only to copy or replace them and never while a
 * member is called.
 */
#include "net/ZumbrilArrayNetTransaction.hpp"

#include <algorithm>
#include <cstddef>

#include "core/ZumbrilMultipartPrint.hpp"
#include "net/ZumbrilDictionaryFormat.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "platform/ZMJSON.hpp"

namespace {

constexpr const char* kMakeFromMembersSiteUUID = "144dd067-2ad1-4e4f-9baa-761a0b99c087";

// What a batch body reserves at most beyond its first member, from that member's size.
constexpr std::size_t kBodyReserveBeyondFirstMemberMaximum = std::size_t{1} << 20;

// Built at first use and shared by the log entries. The same text goes to the base set-up as class
// word, while classNameString() answers a different one.
const ZMObject& arrayClassNameString() {
  static const ZMObject name("ArrayNetTransaction");
  return name;
}

}  // namespace

// Construction

std::shared_ptr<ZumbrilArrayNetTransaction> ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(
    const std::optional<NetTransactionArray>& netTransactionArray,
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate, bool startBool) {
  // An exception while building is logged here and becomes nullptr. The public factory for stored
  // forms has no such catch, so there it reaches the caller.
  try {
    return arrayNetTransactionWithPersistedDictionary(ZMObject(), netTransactionArray, netTransactionDelegate, startBool);
  } catch (...) {
    ZumbrilNetTransactionLog::printCaughtException(kMakeFromMembersSiteUUID, arrayClassNameString());
    return nullptr;
  }
}

std::shared_ptr<ZumbrilArrayNetTransaction> ZumbrilArrayNetTransaction::arrayNetTransactionWithPersistedDictionary(
    const ZMObject& persistedDictionary, const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate,
    bool startBool) {
  // Stopped here because the shared overload would take a nil form with no members for a missing
  // array and print its warning.
  if (persistedDictionary.isNil()) return nullptr;
  return arrayNetTransactionWithPersistedDictionary(persistedDictionary, std::nullopt, netTransactionDelegate,
                                                    startBool);
}

std::shared_ptr<ZumbrilArrayNetTransaction> ZumbrilArrayNetTransaction::arrayNetTransactionWithPersistedDictionary(
    const ZMObject& persistedDictionary, const std::optional<NetTransactionArray>& netTransactionArray,
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate, bool startBool) {
  std::optional<NetTransactionArray> restoredNetTransactionArray;
  const ZMObject storedMembers = persistedDictionary.objectForKey("netTransactionPersistedDictionaryArray");
  if (!storedMembers.isNil()) {
    // Engaged before any member is rebuilt: a stored array whose members all fail still gives an
    // empty batch, whereas a form without the key leaves the optional empty and is refused below.
    restoredNetTransactionArray.emplace();
    for (const ZMObject& storedMember : storedMembers.arrayValue()) {
      if (auto member = netTransactionWithPersistedDictionary(storedMember, netTransactionDelegate, false)) {
        restoredNetTransactionArray->push_back(std::move(member));
      }
    }
  }
  // Members given win over stored ones.
  const std::optional<NetTransactionArray>& members = netTransactionArray ? netTransactionArray
                                                                          : restoredNetTransactionArray;
  if (!members) {
    ZumbrilNetTransactionLog::printWarning("Parameter netTransactionArray not provided.", ZMObject(),
                                           arrayClassNameString());
    return nullptr;
  }
  auto made = std::make_shared<ZumbrilArrayNetTransaction>(Private{});
  if (!made->initWithPersistedDictionary(persistedDictionary, ZMObject("ArrayNetTransaction"), nullptr,
                                         netTransactionDelegate)) {
    return nullptr;
  }
  // The members must be in place before construction is finished with the start flag, as a body
  // built earlier would find none.
  made->setNetTransactionArray(*members);
  made->didFinishConstructingWithStartBool(startBool);
  return made;
}

// Body and stored form

ZumbrilArrayNetTransaction::NetTransactionArray ZumbrilArrayNetTransaction::unfilteredNetTransactionArray() {
  // Works on a copy, so the filter question below runs without the mutex. The mutex is not
  // recursive: a call that came back to netTransactionArray() under it would deadlock.
  const NetTransactionArray members = netTransactionArray();
  const auto print = requestMultipartPrint();
  NetTransactionArray unfiltered;
  unfiltered.reserve(members.size());
  std::set<const ZumbrilNetTransaction*> filtered;
  // The filter is asked again at every start, so a retried batch leaves out the members that are
  // blacklisted at that moment.
  for (const auto& member : members) {
    if (!member) continue;
    if (member->isBlacklistedBool()) {
      filtered.insert(member.get());
      if (print) print->appendWithSectionNameString(member->uuidString(), ZMObject("DISABLED - FILTERED OUT OF ARRAY"));
      continue;
    }
    unfiltered.push_back(member);
  }
  std::lock_guard<std::mutex> lock(membersMutex_);
  // Replaced, not merged: with members A, B, C and B blacklisted, the result is A, C and the set
  // is just B. The set in force at an answer is therefore that of the latest body build, by either
  // builder.
  filteredNetTransactionSet_ = std::move(filtered);
  return unfiltered;
}

ZMObject ZumbrilArrayNetTransaction::requestBodyObject() {
  const NetTransactionArray members = unfilteredNetTransactionArray();
  ZMArray bodies;
  bodies.reserve(members.size());
  for (const auto& member : members) {
    ZMObject body = member->requestBodyObject();
    // A member without a body is skipped but not noted as filtered, so after an answer it is told
    // the outcome like those that were sent.
    if (!body.isNil()) bodies.push_back(std::move(body));
  }
  return bodies.empty() ? ZMObject() : ZMObject(std::move(bodies));
}

ZumbrilNetTransaction::BodyText ZumbrilArrayNetTransaction::appendRequestBodyText(std::string& out, int level) {
  const NetTransactionArray members = unfilteredNetTransactionArray();
  // The text is appended to whatever out already holds. None restores out to this length, but
  // NotJSON leaves partial text behind, which the caller has to cut off, as the loop below does
  // for its members.
  const std::size_t start = out.size();
  out.push_back('[');
  std::size_t writtenCount = 0;
  // The array itself takes one level, so the deepest level it may start at is kMaximumDepth - 1.
  bool notJSONBool = level + 1 > ZMJSON::kMaximumDepth;
  // What the members' bodies share is read once for the batch.
  ZumbrilBodyTextRun run;
  // Every member's body is made, as for the object, even after one that is no JSON.
  for (const auto& member : members) {
    // Taken before the comma, so cutting back removes the comma too: if the second of three
    // members gives nothing, "[a" stays "[a" and the third makes it "[a,c".
    const std::size_t mark = out.size();
    if (writtenCount > 0) out.push_back(',');
    const BodyText made = member->appendRequestBodyText(out, level + 1, run);
    if (made == BodyText::Written) {
      // Members of a batch are much alike: the first one's size sizes the body once, rather than
      // the text growing (and being copied) step by step. Bounded, for a first member far larger
      // than the rest.
      if (++writtenCount == 1) {
        // With three members and a first body of 100 bytes after "[", this is (100 + 1) * 2 + 1 =
        // 203: two more bodies with their commas, and the closing bracket.
        const std::size_t guess = (out.size() - mark + 1) * (members.size() - 1) + 1;
        out.reserve(out.size() + std::min(guess, kBodyReserveBeyondFirstMemberMaximum));
      }
      continue;
    }
    notJSONBool = notJSONBool || made == BodyText::NotJSON;
    out.resize(mark);
  }
  // Tested before the count, so a batch whose only body is not JSON reports NotJSON rather than
  // None.
  if (notJSONBool) return BodyText::NotJSON;
  if (writtenCount == 0) {
    out.resize(start);
    return BodyText::None;
  }
  out.push_back(']');
  return BodyText::Written;
}

ZMObject ZumbrilArrayNetTransaction::persistedDictionary() const {
  const ZMObject stored = ZumbrilNetTransaction::persistedDictionary();
  if (stored.isNil()) return ZMObject();
  ZMArray storedMembers;
  for (const auto& member : netTransactionArray()) {
    if (!member) continue;
    ZMObject storedMember = member->persistedDictionary();
    if (!storedMember.isNil()) storedMembers.push_back(std::move(storedMember));
  }
  ZMDictionary withMembers = stored.dictionaryValue();
  // Set even when no member has a stored form, since restoring refuses a form without this key.
  withMembers.setObject(ZMObject(std::move(storedMembers)), "netTransactionPersistedDictionaryArray");
  return ZMObject(std::move(withMembers));
}

std::optional<ZMArray> ZumbrilArrayNetTransaction::storedFormMembers() const {
  ZMArray storedMembers;
  for (const auto& member : netTransactionArray()) {
    if (!member) continue;
    ZMObject storedMember = member->storedForm();
    if (!storedMember.isNil()) storedMembers.push_back(std::move(storedMember));
  }
  return storedMembers;
}

// Completions: the batch first, then each member in order.

template <class Completion>
void ZumbrilArrayNetTransaction::completeMembersAfterAnswer(Completion completion) {
  std::set<const ZumbrilNetTransaction*> filtered;
  {
    std::lock_guard<std::mutex> lock(membersMutex_);
    // Copied once, so a body built while the members are being completed cannot change who is
    // dropped in this round.
    filtered = filteredNetTransactionSet_;
  }
  for (const auto& member : netTransactionArray()) {
    if (!member) continue;
    // A member left out of the body that was answered was never sent: it is dropped, never
    // completed as a success.
    if (filtered.count(member.get()) > 0) {
      member->didCompleteSuccessfullyByDropping();
    } else {
      completion(*member);
    }
  }
}

void ZumbrilArrayNetTransaction::didCompleteSuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) {
  ZumbrilNetTransaction::didCompleteSuccessfullyWithResponseDictionary(responseDictionary);
  completeMembersAfterAnswer([&](ZumbrilNetTransaction& member) {
    member.didCompleteSuccessfullyWithResponseDictionary(responseDictionary);
  });
}

void ZumbrilArrayNetTransaction::didCompleteUnsuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) {
  ZumbrilNetTransaction::didCompleteUnsuccessfullyWithResponseDictionary(responseDictionary);
  completeMembersAfterAnswer([&](ZumbrilNetTransaction& member) {
    member.didCompleteUnsuccessfullyWithResponseDictionary(responseDictionary);
  });
}

void ZumbrilArrayNetTransaction::didCompleteSuccessfullyByDropping() {
  ZumbrilNetTransaction::didCompleteSuccessfullyByDropping();
  // The filter set plays no part here, as sent and filtered members alike are dropped.
  for (const auto& member : netTransactionArray()) {
    if (member) member->didCompleteSuccessfullyByDropping();
  }
}

void ZumbrilArrayNetTransaction::didCompleteUnsuccessfullyWithError(const ZMObject& error) {
  ZumbrilNetTransaction::didCompleteUnsuccessfullyWithError(error);
  // Every member, filtered or not: the batch is retried and the filter asked again.
  for (const auto& member : netTransactionArray()) {
    if (member) member->didCompleteUnsuccessfullyWithError(error);
  }
}

void ZumbrilArrayNetTransaction::validValueArrayDictionary_holdEncoded() {
  for (const auto& member : netTransactionArray()) {
    if (member) member->validValueArrayDictionary_holdEncoded();
  }
}

ZumbrilArrayNetTransaction::NetTransactionArray ZumbrilArrayNetTransaction::netTransactionArray() const {
  std::lock_guard<std::mutex> lock(membersMutex_);
  return netTransactionArray_;
}

void ZumbrilArrayNetTransaction::setNetTransactionArray(NetTransactionArray netTransactionArray) {
  std::lock_guard<std::mutex> lock(membersMutex_);
  // Null entries are kept, which is why the loops over this array test each member. The filter set
  // stays as it was until the next body build.
  netTransactionArray_ = std::move(netTransactionArray);
}
