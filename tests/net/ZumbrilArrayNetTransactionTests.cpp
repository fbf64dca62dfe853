// Batches: their body and its filter, "nil, never []", the nested stored form through a store file,
// and the completion fan-out, in virtual time.
#include <gtest/gtest.h>

#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

using Message = ZMTestQueueMessage;
using Members = ZumbrilArrayNetTransaction::NetTransactionArray;

// Takes batches of requests from their making to the completion of each member, over a fake
// transport and a delegate whose filter the tests steer. A test names what to filter in
// blacklistedNames, makes members with events(), wraps them with batch() and lets runUntilIdle()
// carry out the pending work. It then reads the outcome from the requests the transport took, the
// completion records, the log and the queues' messages. The filter looks at blacklistedNames each
// time it is asked, so a test can change the set between two starts of one batch.
class ArrayNetTransaction : public NetTransactionTest {
 protected:
  void SetUp() override {
    NetTransactionTest::SetUp();
    // The tracker's rule: an event is blacklisted by its captured name.
    delegate_->blacklisted = [this](const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
      // A request without captured values, or without an event name among them, passes the filter.
      // The check also comes before at(), which needs the key to be there.
      const auto captured = netTransaction->validValueArrayDictionary();
      if (!captured || captured->count("Local.eventNameStringValid") == 0) return false;
      const ZMObject name = captured->at("Local.eventNameStringValid")->valid_serverFormattedValueObject();
      return name.isString() && blacklistedNames.count(name.stringValue()) > 0;
    };
  }

  // Returns the events in the order of the names, so a test can address them by index; a repeated
  // name gives a separate request each time. The run to idle finishes what making them left
  // pending before a batch reads them.
  Members events(std::initializer_list<const char*> names) {
    Members made;
    for (const char* name : names) made.push_back(makeEvent(name));
    runUntilIdle();
    return made;
  }
  // With startBool false the batch can be inspected without being sent. The result is null when
  // the factory refuses, as it does when the configuration guard fails.
  std::shared_ptr<ZumbrilArrayNetTransaction> batch(const Members& members, bool startBool = true) {
    return ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(members, delegate_, startBool);
  }
  // Which completion ran for each, in the order they ran.
  std::vector<std::pair<std::string, ZMCompletion>> completionOrder() const {
    std::vector<std::pair<std::string, ZMCompletion>> order;
    for (const auto& record : completions_->records()) order.emplace_back(record.uuidString, record.completion);
    return order;
  }

  std::set<std::string> blacklistedNames;
};

TEST_F(ArrayNetTransaction, LeavesOutAFilteredMemberAndDropsItAfterTheAnswer) {
  blacklistedNames = {"blocked"};
  const Members members = events({"purchase", "blocked", "open"});
  // The observer's block writes to this local by reference, so the observer is removed before the
  // test ends.
  std::vector<std::string> posted;
  auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName, nullptr, [&](const ZMNotification& notification) {
        posted.push_back(notification.userInfo.objectForKey("classNameString").stringValue());
      });
  auto sent = batch(members);
  runUntilIdle();
  ZMNotificationCenter::defaultCenter().removeObserver(observer);

  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://measure.example.com/track/json");
  // The filtered member leaves no gap: of members 0, 1 and 2, the array holds the bodies of 0 and
  // 2, in that order.
  EXPECT_EQ(bodyObject(requests[0]), ZMObject(ZMArray{members[0]->requestBodyObject(), members[2]->requestBodyObject()}));
  EXPECT_EQ(lastSections("REQUEST", sent).objectForKey(members[1]->uuidString()),
            ZMObject("DISABLED - FILTERED OUT OF ARRAY"));
  // The batch first, then each member; the one never sent is dropped, not a success.
  using Order = std::vector<std::pair<std::string, ZMCompletion>>;
  EXPECT_EQ(completionOrder(), (Order{{sent->uuidString(), ZMCompletion::Successfully},
                                      {members[0]->uuidString(), ZMCompletion::Successfully},
                                      {members[1]->uuidString(), ZMCompletion::ByDropping},
                                      {members[2]->uuidString(), ZMCompletion::Successfully}}));
  // Three notifications against four completion records: the dropped member posts no success.
  EXPECT_EQ(posted, (std::vector<std::string>{"ArrayNetTransaction", "EventNetTransaction", "EventNetTransaction"}));
  EXPECT_TRUE(sent->completeBool());
  // The members complete through the batch's fan-out, which does not mark them complete
  // themselves.
  for (const auto& member : members) EXPECT_FALSE(member->completeBool());
  // A batch is held in the send queue while it is in flight; members report no elapsed time.
  EXPECT_EQ(sendQueue_->messages(), (std::vector<Message>{Message::Append, Message::Complete}));
  EXPECT_EQ(delegate_->elapsedTimeIntervals(), std::vector<double>{sent->elapsedTimeInterval()});
}

// A body written as it is made is the text the JSON writer gives for its object, after whatever the
// caller wrote already, and is refused (or absent) where that object's text is.
TEST_F(ArrayNetTransaction, ABodyWrittenAsItIsMadeIsTheTextOfItsObject) {
  using BodyText = ZumbrilNetTransaction::BodyText;
  blacklistedNames = {"blocked"};
  // The third name holds a quote, a backslash, a two-byte UTF-8 character and a control character,
  // so the text written directly must escape exactly as the JSON writer does.
  const Members members = events({"purchase", "blocked", "quote \" backslash \\ \xC3\xA9 \x01"});
  // The block replaces the formatted value with a dictionary holding a date object, which has no
  // JSON form. The request built on it is therefore the one whose body is refused.
  auto date = values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}});
  date->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject&) { return ZMObject(ZMDictionary{{"at", ZMObject::date(5)}}); });
  const auto notJSON = make("IdentityLinkNetTransaction", makeValidArrayDictionary({date}), false);
  const auto link = make("IdentityLinkNetTransaction",
                         makeValidArrayDictionary({values_.dictionary("Local.identityLinkDictionaryValid",
                                                                      ZMDictionary{{"email", "a@b.c"}})}),
                         false);
  runUntilIdle();
  // Written, None and NotJSON are kept apart: a batch that loses one member is still written, one
  // that loses its only member has no body, and a single unwritable member makes the whole batch
  // NotJSON although members[0] alone could be written.
  const struct {
    const char* name;
    std::shared_ptr<ZumbrilNetTransaction> netTransaction;
    BodyText expected;
  } cases[] = {
      {"one event", members[0], BodyText::Written},
      {"a nested object", link, BodyText::Written},
      {"a value that is no JSON", notJSON, BodyText::NotJSON},
      {"a batch leaving a member out", batch(members, false), BodyText::Written},
      {"a batch of filtered members only", batch({members[1]}, false), BodyText::None},
      {"a batch with a body that is no JSON", batch({members[0], notJSON}, false), BodyText::NotJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "written before";
    EXPECT_EQ(c.netTransaction->appendRequestBodyText(text, 0), c.expected);
    // The writer gives no text for a nil object as well as for one that is no JSON, so None and
    // NotJSON both expect an absent value here.
    const std::optional<std::string> expected = ZMJSON::write(c.netTransaction->requestBodyObject(), false);
    EXPECT_EQ(expected.has_value(), c.expected == BodyText::Written);
    // For None the buffer must still hold just its prefix. For NotJSON its content is left open,
    // so a caller cannot count on the buffer being unchanged after a refusal.
    if (c.expected != BodyText::NotJSON) {
      EXPECT_EQ(text, "written before" + expected.value_or(std::string()));
    }
    // Not started, it has no log entry: its wire body is the text written as it is made.
    const std::optional<ZMBytes> data = c.netTransaction->requestBodyData();
    EXPECT_EQ(data, expected ? std::optional<ZMBytes>(ZMBytes(expected->begin(), expected->end())) : std::nullopt);
  }
}

// The body is sized once from its first member, but a first member far larger than the rest does
// not make it reserve that size for each of them.
TEST_F(ArrayNetTransaction, ABodyWhoseFirstMemberIsLargeReservesLittleMoreThanItWrites) {
  // This is 4,194,304 characters. Reserving that much for each of the 25 members would take about
  // 100 MiB, while the bound checked below is twice the text, a little over 8 MiB.
  const std::string large(4u << 20, 'x');
  Members members{makeEvent(large.c_str())};
  for (int i = 0; i < 24; ++i) members.push_back(makeEvent("open"));
  runUntilIdle();
  std::string text;
  ASSERT_EQ(batch(members, false)->appendRequestBodyText(text, 0), ZumbrilNetTransaction::BodyText::Written);
  // A body longer than the name shows that the large member was really written, so the capacity
  // check is not met by a short text.
  ASSERT_GT(text.size(), large.size());
  EXPECT_LT(text.capacity(), 2 * text.size());
}

TEST_F(ArrayNetTransaction, AFilteredMemberIsDroppedForEveryAnswerAndRetriedAfterATransportError) {
  blacklistedNames = {"blocked"};
  struct Case {
    ZMFakeAnswer answer;
    ZMCompletion sentMembers;
    ZMCompletion filteredMember;
  };
  // In a JSON answer the success flag decides, not the status: 500 with true completes the sent
  // members successfully. Any such answer drops the filtered member, whereas without one it shares
  // the batch's error and stays available for a retry.
  const Case cases[] = {
      {ZMFakeAnswer::json(200, R"({"success": false})"), ZMCompletion::Unsuccessfully, ZMCompletion::ByDropping},
      {ZMFakeAnswer::json(500, R"({"success": true})"), ZMCompletion::Successfully, ZMCompletion::ByDropping},
      {ZMFakeAnswer::failure(ZMURLErrorCode::TimedOut), ZMCompletion::WithError, ZMCompletion::WithError},
      // From something in front of the server: a transport error for a batch.
      {ZMFakeAnswer::status(502, "<html>Bad Gateway</html>"), ZMCompletion::WithError, ZMCompletion::WithError},
  };
  for (const Case& row : cases) {
    // Queued before the batch is made, because batch() starts it at once. Each row makes new
    // members, so one record per member is expected although the records of earlier rows are still
    // there.
    transport_->enqueueAnswer("/track/json", row.answer);
    const Members members = events({"purchase", "blocked"});
    auto sent = batch(members);
    runUntilIdle();
    ASSERT_EQ(completions_->recordsFor(members[0]).size(), 1u);
    EXPECT_EQ(completions_->recordsFor(members[0])[0].completion, row.sentMembers);
    ASSERT_EQ(completions_->recordsFor(members[1]).size(), 1u);
    EXPECT_EQ(completions_->recordsFor(members[1])[0].completion, row.filteredMember);
  }

  // After the transport error the filter is asked again: no longer blacklisted, the member goes.
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::TimedOut));
  const Members members = events({"purchase", "blocked"});
  auto retried = batch(members);
  runUntilIdle();
  // Emptied between the two starts of the same batch, so the second body can only hold both
  // members if the filter's first verdict was not kept.
  blacklistedNames.clear();
  retried->start();
  runUntilIdle();
  EXPECT_EQ(bodyObject(transport_->requests().back()).count(), 2u);
  // This member has two records by now, the error of the first attempt and then this one, hence
  // back().
  EXPECT_EQ(completions_->recordsFor(members[1]).back().completion, ZMCompletion::Successfully);
}

TEST_F(ArrayNetTransaction, ABatchWithNothingToSendIsDroppedWithEveryMember) {
  blacklistedNames = {"blocked"};
  const Members members = events({"blocked", "blocked"});
  auto sent = batch(members);
  runUntilIdle();
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_TRUE(sent->requestBodyObject().isNil()) << "nil, never []";
  EXPECT_EQ(lastSections("REQUEST", sent).objectForKey("passesRequestBodyObjectRequiredBoolCheckBool"), ZMObject(false));
  using Order = std::vector<std::pair<std::string, ZMCompletion>>;
  EXPECT_EQ(completionOrder(), (Order{{sent->uuidString(), ZMCompletion::ByDropping},
                                      {members[0]->uuidString(), ZMCompletion::ByDropping},
                                      {members[1]->uuidString(), ZMCompletion::ByDropping}}));
  // A batch with nothing to send is never appended to the send queue, which hears of its
  // completion only; a batch that is sent gives Append and then Complete.
  EXPECT_EQ(sendQueue_->messages(), std::vector<Message>{Message::Complete});

  // No members at all, or a member without a body: nothing, and no section for the latter.
  auto empty = batch(Members{}, false);
  // An empty list of members is accepted and gives a batch, unlike an absent list, for which the
  // factory returns null.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->requestBodyObject().isNil());
  ZMDictionary stored = events({"purchase"})[0]->persistedDictionary().dictionaryValue();
  // Without its spec name the rebuilt request has no body. Its event name is not blacklisted, so
  // the nil body of the batch comes from the missing spec and not from the filter.
  stored.removeObjectForKey("netTransactionSpecNameString");
  auto withoutSpec = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false);
  auto holding = batch(Members{withoutSpec}, false);
  EXPECT_TRUE(holding->requestBodyObject().isNil());
}

TEST_F(ArrayNetTransaction, TheFactoriesRefuseWithoutMembersAndKeepTheMembersOfARefusedBatch) {
  EXPECT_EQ(ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(std::nullopt, delegate_, true),
            nullptr);
  const auto warnings = entries("WARNING - Parameter netTransactionArray not provided.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].objectForKey("classNameString"), ZMObject("ArrayNetTransaction"));
  // Cleared so that the next check sees only what the second factory logs: a nil stored form is
  // refused without a warning, unlike the absent list above.
  log_.clear();
  EXPECT_EQ(ZumbrilArrayNetTransaction::arrayNetTransactionWithPersistedDictionary(ZMObject(), delegate_, true), nullptr);
  EXPECT_TRUE(log_.userInfos().empty());

  // A batch that cannot be made leaves its members with the caller, untouched.
  const Members members = events({"purchase", "open"});
  // Taken before the refused attempt; an equal count afterwards shows that no reference to the
  // member was kept.
  const long useCount = members[0].use_count();
  // Switched off only once the members exist, so that the refusal falls on the batch alone.
  delegate_->configurationGuardCheckSuccessfulBool = false;
  EXPECT_EQ(batch(members), nullptr);
  runUntilIdle();
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].use_count(), useCount);
  EXPECT_TRUE(completions_->records().empty());
  EXPECT_FALSE(members[0]->completeBool());
}

TEST_F(ArrayNetTransaction, ItsNestedStoredFormRoundTripsThroughAStoreFile) {
  const Members members = events({"purchase", "open"});
  auto stored = batch(members, false);
  const ZMObject persisted = stored->persistedDictionary();
  EXPECT_EQ(persisted.objectForKey("classNameString"), ZMObject("ArrayNetTransaction"));
  EXPECT_EQ(persisted.objectForKey("netTransactionSpecNameString"), ZMObject("ArrayNetTransaction"));
  // A batch has no captured values of its own to store; its content is the stored forms of its
  // members.
  EXPECT_FALSE(persisted.dictionaryValue().contains("validValuePersistedDictionaryArray"));
  EXPECT_EQ(persisted.objectForKey("netTransactionPersistedDictionaryArray"),
            ZMObject(ZMArray{members[0]->persistedDictionary(), members[1]->persistedDictionary()}));

  ZMTemporaryDirectory directory;
  const std::string path = directory.file("store.sqlite");
  // Written and read through two separate calls for the same path, so the comparison covers the
  // stored form and not just the object in memory.
  ZMUserDefaults::userDefaultsWithPath(path)->setObject(persisted, "batch");
  const ZMObject readBack = ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("batch");
  ASSERT_EQ(readBack, persisted);

  // The general factory chooses the class from the stored class name, so the cast gives null if
  // anything but a batch comes back.
  auto restored = std::dynamic_pointer_cast<ZumbrilArrayNetTransaction>(
      ZumbrilNetTransaction::netTransactionWithPersistedDictionary(readBack, delegate_, false));
  ASSERT_NE(restored, nullptr);
  runUntilIdle();
  EXPECT_EQ(restored->uuidString(), stored->uuidString());
  const Members restoredMembers = restored->netTransactionArray();
  ASSERT_EQ(restoredMembers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(restoredMembers[i]->uuidString(), members[i]->uuidString());
    // The false given for the batch reaches its members too; otherwise restoring a stored batch
    // would also start each member by itself.
    EXPECT_FALSE(restoredMembers[i]->startBool());
  }
  EXPECT_EQ(restored->requestBodyObject(), stored->requestBodyObject());
  EXPECT_EQ(restored->persistedDictionary(), persisted);
  // Its members were rebuilt without a start: no queue heard of them.
  EXPECT_TRUE(batchQueue_->records().empty());
  EXPECT_TRUE(sendQueue_->records().empty());

  // A stored member that cannot be rebuilt is left out; the key stays, possibly empty.
  ZMDictionary damaged = persisted.dictionaryValue();
  // The only stored member is replaced by one of an unknown class. The batch itself is still
  // rebuilt, with no members.
  damaged.setObject(ZMObject(ZMArray{ZMObject(ZMDictionary{{"classNameString", "Unknown"}})}),
                    "netTransactionPersistedDictionaryArray");
  auto withoutMembers = std::dynamic_pointer_cast<ZumbrilArrayNetTransaction>(
      ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(damaged), delegate_, false));
  ASSERT_NE(withoutMembers, nullptr);
  EXPECT_TRUE(withoutMembers->netTransactionArray().empty());
  // The stored form keeps an empty array here, whereas the request body of a batch without members
  // is nil.
  EXPECT_EQ(withoutMembers->persistedDictionary().objectForKey("netTransactionPersistedDictionaryArray"),
            ZMObject(ZMArray{}));
}

}  // namespace
