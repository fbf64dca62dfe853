// The stored form, its trip through a real store file, and the restore factory.
#include <gtest/gtest.h>

#include <set>

#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMText.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

class NetTransactionStoredForm : public NetTransactionTest {
 protected:
  // The value written to a store file and read back by a new store on the same file.
  ZMObject throughStoreFile(const ZMObject& value) {
    // The first store goes at the end of the inner block, after synchronize(), so the value
    // returned comes from the file and not from the memory of a store still open. Both stores must
    // therefore use this same path.
    const std::string path = directory_.file("store.sqlite");
    {
      auto store = ZMUserDefaults::userDefaultsWithPath(path);
      EXPECT_TRUE(store->isPersistent());
      EXPECT_TRUE(store->setObject(value, "queued"));
      EXPECT_TRUE(store->synchronize());
    }
    auto reopened = ZMUserDefaults::userDefaultsWithPath(path);
    return reopened->objectForKey("queued");
  }

  // A store writes a stored form as its source writes it, unmade: the bytes of the dictionary it makes.
  static void expectWrittenAsMade(const ZMObject& storedForm) {
    // A writer that takes whatever it is given and accepts each value. It is there so that
    // writeEncoding() can be seen to return true, that is, to show that the source can write
    // itself out to the end.
    struct Discarding final : ZMEncodingWriter {
      void beginArray(std::size_t) override {}
      void beginDictionary(std::size_t) override {}
      void key(std::string_view) override {}
      bool value(const ZMObject&) override { return true; }
      void encodedValue(std::string_view) override {}
      void end() override {}
    } discarding;
    ASSERT_NE(storedForm.deferredSource(), nullptr);
    EXPECT_TRUE(storedForm.deferredSource()->writeEncoding(discarding));
    // The stored form is encoded first as it stands, then the dictionary made from it is encoded.
    // The two must match byte for byte, or the content of a store file would depend on which of
    // the two was written.
    const std::optional<std::string> written = ZMStoreEncoding::encode(storedForm);
    ASSERT_TRUE(written);
    EXPECT_EQ(written, ZMStoreEncoding::encode(storedForm.contentWithoutKeeping()));
  }

  ZMTemporaryDirectory directory_;
};

// A delegate that is not a dictionary transaction's delegate.
class PlainDelegate final : public ZumbrilNetTransactionDelegate {
 public:
  // The answers in this class do not matter. The restore test needs an object that is a delegate
  // but not of the kind a dictionary transaction takes, and the construction is refused before any
  // spec is needed.
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransaction_netTransactionSpecWithNameString(const NetTransaction&,
                                                                                              const ZMObject&) override {
    return nullptr;
  }
  bool netTransaction_configurationGuardCheckSuccessfulBool(const NetTransaction&) override { return true; }
  bool netTransaction_mayStartBool(const NetTransaction&) override { return true; }
  bool netTransaction_isBlacklistedBool(const NetTransaction&) override { return false; }
  ZMObject netTransaction_userAgentString(const NetTransaction&) override { return ZMObject(); }
  ZMObject netTransaction_hostnameString(const NetTransaction&) override { return ZMObject(); }
  std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> netTransaction_batchNetTransactionQueue(
      const NetTransaction&) override {
    return nullptr;
  }
  std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> netTransaction_sendNetTransactionQueue(
      const NetTransaction&) override {
    return nullptr;
  }
  void netTransaction_didDetermineElapsedTimeInterval(const NetTransaction&, double) override {}
  ZumbrilValidArrayDictionaryPointer netTransaction_validArrayDictionary(const NetTransaction&) override {
    return nullptr;
  }
};

TEST_F(NetTransactionStoredForm, HoldsItsKeysOnlyWhenTheyApply) {
  auto event = makeEvent("purchase");
  runUntilIdle();
  const ZMObject stored = event->persistedDictionary();
  ASSERT_TRUE(stored.isDictionary());
  // This is a stored word and not the C++ class name: the restore factory takes
  // DictionaryNetTransaction and refuses ZumbrilDictionaryNetTransaction. With another word here,
  // forms already in a store file would no longer match.
  EXPECT_EQ(stored.objectForKey("classNameString"), ZMObject("DictionaryNetTransaction"));
  EXPECT_EQ(stored.objectForKey("netTransactionSpecNameString"), ZMObject("EventNetTransaction"));
  const std::string uuidString = stored.objectForKey("uuidString").stringValue();
  EXPECT_EQ(uuidString, event->uuidString());
  // UUID text has 32 hexadecimal digits and 4 hyphens, 36 characters in all. The next check holds
  // the letters to upper case, which is also what a UUID restored from lower-case text is compared
  // with.
  EXPECT_EQ(uuidString.size(), 36u);
  EXPECT_EQ(uuidString, ZMText::asciiUppercase(uuidString));
  // Six registry values and the event name, each with its own stored record.
  EXPECT_EQ(stored.objectForKey("validValuePersistedDictionaryArray").count(), 7u);
  EXPECT_FALSE(stored.dictionaryValue().contains("completeBoolNumber"));
  EXPECT_FALSE(stored.dictionaryValue().contains("netTransactionPersistedDictionaryArray"));

  // Without captured values, no array; once complete, the flag.
  delegate_->registry = nullptr;
  // With no registry and no values of its own this request captures nothing, so the array key is
  // missing instead of holding an empty array. It is started and answered within runUntilIdle(),
  // which is why the complete flag is there.
  auto attribution = make("GetAttributionNetTransaction");
  runUntilIdle();
  const ZMObject completed = attribution->persistedDictionary();
  EXPECT_FALSE(completed.dictionaryValue().contains("validValuePersistedDictionaryArray"));
  EXPECT_EQ(completed.objectForKey("completeBoolNumber"), ZMObject(true));
}

// A stored form is made when it is read, possibly on the store's writer; it holds the records
// captured when it was asked for, whatever is captured later.
TEST_F(NetTransactionStoredForm, KeepsTheRecordsCapturedWhenItWasAskedFor) {
  // Takes the completion of the late value, so that the test decides when that capture ends. It
  // stays empty until the value's calculation block is called, which the ASSERT below confirms.
  ZumbrilValidRawValueObjectCompletionBlock answer;
  auto late = ZumbrilStringValid::stringValidWithNameString("Tracker.sdkVersionStringValid", nullptr, nullptr,
                                                            std::nullopt, std::nullopt, validDelegate_);
  late->setAsynchronousCalculatedRawValueObjectBlock(
      [&](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock completion) {
        answer = std::move(completion);
      });
  auto registry = std::make_shared<ZumbrilValidArrayDictionary>(*registry_);
  (*registry)["Tracker.sdkVersionStringValid"] = late;
  delegate_->registry = registry;
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  ASSERT_TRUE(answer);
  const ZMObject asked = identityLink->storedForm();  // not read yet
  // The capture ends between the asking and the first reading. The names(asked) call below is that
  // first reading, so a stored form that fetched its records only then would contain the late one
  // and fail.
  answer(late, ZMObject("1.2.3"), false);
  runUntilIdle();
  const auto names = [](const ZMObject& stored) {
    std::set<std::string> found;
    for (const ZMObject& record : stored.objectForKey("validValuePersistedDictionaryArray").arrayValue()) {
      found.insert(record.objectForKey("validNameString").stringValue());
    }
    return found;
  };
  EXPECT_EQ(names(asked).count("Tracker.sdkVersionStringValid"), 0u) << "a later capture reached an earlier stored form";
  EXPECT_EQ(names(identityLink->persistedDictionary()).count("Tracker.sdkVersionStringValid"), 1u);
  EXPECT_EQ(names(asked).size() + 1, names(identityLink->persistedDictionary()).size());
}

// Handed to the batch queue, a request keeps no value object for its own values: their records
// answer from their own fields, and the body and the stored form stay what they were.
TEST_F(NetTransactionStoredForm, LetsItsOwnValuesGoWhenBatchedAndSendsTheSameBody) {
  // Its own values in name order among others that are not captured; each captured one answers
  // from its record afterwards.
  const std::pair<const char*, const char*> ownValues[] = {{"Local.aNotCapturedValid", nullptr},
                                                          {"Local.eventNameStringValid", "purchase"},
                                                          {"Local.fNotCapturedValid", nullptr},
                                                          {"Local.standardBoolValid", "yes"},
                                                          {"Local.zNotCapturedValid", nullptr}};
  // The values are moved into this array and the array into the request, so the test itself keeps
  // none of them alive. The weak pointers in ownGone can then tell whether the request still does.
  auto own = std::make_shared<ZumbrilValidArrayDictionary>();
  std::vector<std::weak_ptr<ZumbrilValid>> ownGone;
  // A nullptr in the table marks a value of which no record is taken, though it is set to "other"
  // all the same. Such values stand first, between and last in name order, so letting go has to
  // pass over them at both ends and in the middle without losing its place among the records.
  for (const auto& [name, value] : ownValues) {
    auto valid = ZumbrilStringValid::stringValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt,
                                                               validDelegate_);
    valid->setValueObject(ZMObject(value ? value : "other"));
    ownGone.push_back(valid);
    (*own)[name] = std::move(valid);
  }
  auto event = make("EventNetTransaction", std::move(own), false);
  runUntilIdle();
  // Body and stored form are taken before the start, while the records still link to their values.
  // They are the measure for what the records must give by themselves later.
  const ZMObject body = event->requestBodyObject();
  const ZMObject stored = event->persistedDictionary();
  // Index 1 is the event name, a captured value. That it is still alive here shows that the start,
  // and not the capture, lets it go.
  ASSERT_FALSE(ownGone[1].expired());
  event->start();
  runUntilIdle();
  ASSERT_EQ(batchQueue_->records().size(), 1u);
  const ZMObject storedForm = event->storedForm();
  for (const auto& gone : ownGone) EXPECT_TRUE(gone.expired()) << "the request still holds its own value";
  EXPECT_EQ(event->requestBodyObject(), body);
  EXPECT_EQ(event->persistedDictionary(), stored);
  EXPECT_EQ(storedForm, stored);
  const auto records = event->validValueArrayDictionary();
  for (const auto& [name, value] : ownValues) {
    if (!value) {
      EXPECT_EQ(records->count(name), 0u) << name;
      continue;
    }
    ASSERT_EQ(records->count(name), 1u) << name;
    // The record is still there but its link to the value object is null, so valueObject() has to
    // answer from what the record itself holds.
    EXPECT_EQ(records->at(name)->valid(), nullptr) << name;
    EXPECT_EQ(records->at(name)->valueObject(), ZMObject(value)) << name;
  }
}

// Whoever still reads the captured array when the request lets its own values go keeps it as it
// was: the records are replaced in a copy, not under the reader.
TEST_F(NetTransactionStoredForm, ARecordArrayBeingReadIsNotChangedWhenItsOwnValuesAreLetGo) {
  auto own = ZumbrilStringValid::stringValidWithNameString("Local.eventNameStringValid", nullptr, nullptr,
                                                           std::nullopt, std::nullopt, validDelegate_);
  own->setValueObject(ZMObject("purchase"));
  auto event = make("EventNetTransaction", makeValidArrayDictionary({own}), false);
  runUntilIdle();
  const auto read = event->validValueArrayDictionary();
  const std::shared_ptr<ZumbrilValidValue> linked = read->at("Local.eventNameStringValid");
  ASSERT_EQ(linked->valid(), own);
  own.reset();
  event->start();
  runUntilIdle();
  ASSERT_EQ(batchQueue_->records().size(), 1u);
  // The reader's array must still hold the very same record, compared by pointer, while the
  // request now gives another array whose record has no value object. Replacing the record in
  // place would change the map under someone walking through it.
  EXPECT_EQ(read->at("Local.eventNameStringValid"), linked);
  const auto letGo = event->validValueArrayDictionary();
  EXPECT_NE(letGo, read);
  EXPECT_EQ(letGo->at("Local.eventNameStringValid")->valid(), nullptr);
  EXPECT_EQ(letGo->at("Local.eventNameStringValid")->valueObject(), ZMObject("purchase"));
}

// Held encoded while it waits, a request gives back the stored form it had, record for record and
// kind for kind, whichever of its fields a record has and whichever repeat another.
TEST_F(NetTransactionStoredForm, HeldEncodedItGivesBackTheSameStoredForm) {
  // Builds one stored record from a name and just the fields given, so a row can leave fields out.
  // A field that is missing here must also be missing after the records have been held encoded.
  const auto record = [](const char* name, std::initializer_list<std::pair<const char*, ZMObject>> fields) {
    ZMDictionary stored{{"validNameString", ZMObject(name)}};
    for (const auto& [key, value] : fields) stored.setObject(value, key);
    return ZMObject(std::move(stored));
  };
  // The fraction matters: an encoding in whole seconds would give back 1767225600 and fail the
  // comparison with 1767225600.75.
  const ZMObject date = ZMObject::date(1767225600.75);
  // The rows vary which fields exist and which repeat another. The first has one text three times,
  // the second differs in the raw value alone, the refused one has no value and the unset one
  // nothing but a date. One row pairs true with the number 1, which must not pass for a repeat.
  // The rows with 600 and 700 characters try long content, once alike in all three fields and once
  // with a server form that differs.
  const ZMArray records{
      record("Local.allAlikeValid", {{"validServerFormattedValueObject", "text"}, {"rawValueObject", "text"},
                                     {"valueObject", "text"}, {"valueDate", date}}),
      record("Local.trimmedValid", {{"validServerFormattedValueObject", "12.0"}, {"rawValueObject", " 12.0 "},
                                    {"valueObject", "12.0"}, {"valueDate", date}}),
      record("Local.dateValid", {{"validServerFormattedValueObject", 1767225600}, {"rawValueObject", date},
                                 {"valueObject", date}, {"valueDate", date}}),
      record("Local.refusedValid", {{"rawValueObject", "refused"}, {"valueDate", date}}),
      record("Local.otherKindValid", {{"validServerFormattedValueObject", true}, {"rawValueObject", 1},
                                      {"valueObject", true}}),
      record("Local.dictionaryValid", {{"validServerFormattedValueObject", ZMDictionary{{"email", "a@b.c"}}},
                                       {"rawValueObject", ZMDictionary{{"email", "a@b.c"}}},
                                       {"valueObject", ZMDictionary{{"email", "a@b.c"}}}}),
      record("Local.unsetValid", {{"valueDate", date}}),
      record("Local.largeValid", {{"validServerFormattedValueObject", ZMDictionary{{"text", std::string(600, 'x')}}},
                                  {"rawValueObject", ZMDictionary{{"text", std::string(600, 'x')}}},
                                  {"valueObject", ZMDictionary{{"text", std::string(600, 'x')}}}, {"valueDate", date}}),
      record("Local.largeOtherFormValid", {{"validServerFormattedValueObject", std::string(700, 'y')},
                                           {"rawValueObject", ZMArray{std::string(700, 'y'), 1}},
                                           {"valueObject", ZMArray{std::string(700, 'y'), 1}}}),
  };
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  ZMDictionary stored = identityLink->persistedDictionary().dictionaryValue();
  // The rows take the place of the captured records in a real stored form, so the restore factory
  // reads them as it would read any other. The count checked below, 9 of 9, shows that none was
  // lost on the way in.
  stored.setObject(ZMObject(records), "validValuePersistedDictionaryArray");
  auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false);
  ASSERT_NE(restored, nullptr);
  runUntilIdle();
  const ZMObject before = restored->storedForm().contentWithoutKeeping();
  ASSERT_EQ(before.objectForKey("validValuePersistedDictionaryArray").count(), records.size());
  const ZMObject body = restored->requestBodyObject();
  expectWrittenAsMade(restored->storedForm());
  // A batch of it writes its member as the member writes itself.
  const auto batch = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(
      ZumbrilArrayNetTransaction::NetTransactionArray{restored, identityLink}, delegate_, false);
  ASSERT_NE(batch, nullptr);
  expectWrittenAsMade(batch->storedForm());
  // Up to here the records were held as objects. From this call on they are held as bytes, and the
  // earlier checks are repeated: the form's own encoding, that of the batch containing it, and the
  // request body.
  restored->validValueArrayDictionary_holdEncoded();
  ASSERT_TRUE(restored->validValueArrayDictionaryHeldEncodedBool());
  expectWrittenAsMade(restored->storedForm());
  // The same bytes from the records held as bytes as from the records themselves.
  EXPECT_EQ(ZMStoreEncoding::encode(restored->storedForm()), ZMStoreEncoding::encode(before));
  expectWrittenAsMade(batch->storedForm());
  const ZMObject held = restored->storedForm().contentWithoutKeeping();
  const ZMArray& heldRecords = held.objectForKey("validValuePersistedDictionaryArray").arrayValue();
  const ZMArray& beforeRecords = before.objectForKey("validValuePersistedDictionaryArray").arrayValue();
  ASSERT_EQ(heldRecords.size(), beforeRecords.size());
  // The records are compared one at a time before the whole, so that a failure names the record.
  // Kinds count as well as values: true coming back as 1 would be a different record.
  for (std::size_t i = 0; i < beforeRecords.size(); ++i) {
    EXPECT_TRUE(ZMObject::sameContent(heldRecords[i], beforeRecords[i]))
        << heldRecords[i].description() << " for " << beforeRecords[i].description();
  }
  EXPECT_TRUE(ZMObject::sameContent(held, before));
  EXPECT_EQ(restored->requestBodyObject(), body);
}

TEST_F(NetTransactionStoredForm, RoundTripsThroughAStoreFile) {
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  const ZMObject stored = identityLink->persistedDictionary();
  const ZMObject readBack = throughStoreFile(stored);
  ASSERT_EQ(readBack, stored);

  auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(readBack, delegate_, false);
  ASSERT_NE(restored, nullptr);
  runUntilIdle();
  EXPECT_EQ(restored->uuidString(), identityLink->uuidString());
  EXPECT_EQ(restored->netTransactionSpecNameString(), ZMObject("IdentityLinkNetTransaction"));
  // The spec is found through the delegate by its stored name and is the very object in the table,
  // not a copy. No capture is pending, since the records come from the stored form and need no
  // answer from the registry.
  EXPECT_EQ(restored->netTransactionSpec(), delegate_->specs->at("IdentityLinkNetTransaction"));
  EXPECT_EQ(restored->validValueArrayDictionaryPendingQuantity(), 0);
  ASSERT_NE(restored->validValueArrayDictionary(), nullptr);
  EXPECT_EQ(restored->validValueArrayDictionary()->size(), identityLink->validValueArrayDictionary()->size());
  // The same body, and the same stored form again; restored without a start, it went nowhere.
  EXPECT_EQ(restored->requestBodyObject(), identityLink->requestBodyObject());
  EXPECT_EQ(restored->persistedDictionary(), stored);
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_TRUE(sendQueue_->records().empty());

  // Its first start sends the body that was captured before the restart.
  restored->start();
  runUntilIdle();
  ASSERT_EQ(transport_->requests().size(), 1u);
  EXPECT_EQ(bodyObject(transport_->requests()[0]), identityLink->requestBodyObject());
}

TEST_F(NetTransactionStoredForm, ACompleteStoredTransactionIsOnlyRemovedFromTheSendQueue) {
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  ZMDictionary stored = identityLink->persistedDictionary().dictionaryValue();
  stored.setObject(ZMObject(true), "completeBoolNumber");
  // Restored with a start, unlike in the round trip. The start finds the flag, logs the warning
  // and tells the send queue Complete, with no Append before it and no request made.
  auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, true);
  runUntilIdle();
  EXPECT_TRUE(restored->completeBool());
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already complete"), 1u);
  EXPECT_EQ(sendQueue_->messages(), std::vector<ZMTestQueueMessage>{ZMTestQueueMessage::Complete});
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(NetTransactionStoredForm, TheRestoreFactoryRefusesWhatItCannotRebuild) {
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  const ZMObject stored = identityLink->persistedDictionary();
  const auto withClassWord = [&](const ZMObject& classWord) {
    ZMDictionary changed = stored.dictionaryValue();
    changed.setObject(classWord, "classNameString");
    return ZMObject(std::move(changed));
  };

  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(stored, nullptr, false), nullptr);
  EXPECT_EQ(count("WARNING c834b726-fec1-4b84-8d23-998d9a608b20"), 1u);
  // Cleared so that the check on userInfos() covers just the three refusals that follow: a class
  // word the factory does not know, a nil one, and a form that is nil altogether. These are
  // silent, whereas the missing delegate above was logged.
  log_.clear();
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(
                withClassWord(ZMObject("ZumbrilDictionaryNetTransaction")), delegate_, false),
            nullptr);
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(withClassWord(ZMObject()), delegate_, false),
            nullptr);
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(), delegate_, false), nullptr);
  EXPECT_TRUE(log_.userInfos().empty()) << "refused without a message";
  // A delegate of another kind is not handed on, so the construction refuses for want of one.
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(stored, std::make_shared<PlainDelegate>(),
                                                                         false),
            nullptr);
  EXPECT_EQ(count("WARNING - Parameter netTransactionDelegate not provided"), 1u);
}

TEST_F(NetTransactionStoredForm, ABadIdentityIsReplacedAndAMissingSpecNameLeavesNoSpec) {
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  ZMDictionary stored = identityLink->persistedDictionary().dictionaryValue();
  // Two changes with different outcomes: text that is no UUID is replaced by a new UUID, and a
  // missing spec name gives a transaction without a spec. Neither stops the restore.
  stored.setObject(ZMObject("not-a-uuid"), "uuidString");
  stored.removeObjectForKey("netTransactionSpecNameString");
  auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false);
  ASSERT_NE(restored, nullptr);
  EXPECT_NE(restored->uuidString(), identityLink->uuidString());
  EXPECT_EQ(restored->uuidString().size(), 36u);
  EXPECT_EQ(restored->netTransactionSpec(), nullptr);
  // With no spec to give a name, nameString() answers with the class name. Neither a stored form
  // nor a body can be had from such a transaction, so callers have to allow for nil from both.
  EXPECT_EQ(restored->nameString(), ZMObject("ZumbrilDictionaryNetTransaction"));
  EXPECT_TRUE(restored->persistedDictionary().isNil());
  EXPECT_TRUE(restored->requestBodyObject().isNil());
  // Lower-case UUID text is UUID text.
  stored.setObject(ZMObject(ZMText::asciiLowercase(identityLink->uuidString())), "uuidString");
  stored.setObject(ZMObject("IdentityLinkNetTransaction"), "netTransactionSpecNameString");
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false)->uuidString(),
            identityLink->uuidString());
  // A stored kind that the table no longer holds is not rebuilt.
  stored.setObject(ZMObject("RetiredNetTransaction"), "netTransactionSpecNameString");
  // A missing name and an unknown name are treated differently: the first gave a transaction
  // without a spec, the second gives nullptr and no transaction at all.
  EXPECT_EQ(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false), nullptr);
}

}  // namespace
