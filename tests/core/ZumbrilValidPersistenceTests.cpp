// A validated value's entries in the store: legacy conversion, the value entry, the watch value and
// the change test, and the change notification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ZumbrilStringValid.hpp"
#include "platform/ZMQueue.hpp"
#include "tests/core/ZumbrilValidTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Matched as whole messages by ElementsAre and also used as the lookup key for printWithMessage,
// so a change to the wording of a trace has to be made here too.
constexpr const char* kLegacyTrace = "valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString";
constexpr const char* kConvertedTrace =
    "valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString now converted and removed";
constexpr const char* kWatchRecordedTrace =
    "watchValidValue set to validValue automatically (synchronously obtained value) in response to being found to "
    "not exist";

// The two factories differ in the legacy key they pass. A value built with one is persisted, while
// a value built without one lives in memory, though its watch value can still be stored.
class ZumbrilValidPersistenceTest : public ZumbrilValidTest {
 protected:
  // Each call builds a new object on the same name and keys. Resetting one and calling this again
  // therefore acts as a relaunch: the object's own state is gone and the store's entries remain.
  std::shared_ptr<ZumbrilStringValid> makeStored(const std::shared_ptr<ZMValidDelegate>& validDelegate) {
    return ZumbrilStringValid::stringValidWithNameString("Test.storedStringValid", "oldStoredKey", "default",
                                                         std::nullopt, std::nullopt, validDelegate);
  }
  // ZMObject() is nil and stands in the place of the legacy key; "first" is the default value.
  // Watching is switched on here, so callers can go straight to the change test.
  std::shared_ptr<ZumbrilStringValid> makeWatched(const std::shared_ptr<ZMValidDelegate>& validDelegate) {
    auto valid = ZumbrilStringValid::stringValidWithNameString("Test.watchedStringValid", ZMObject(), "first",
                                                               std::nullopt, std::nullopt, validDelegate);
    valid->setWatchBool(true);
    return valid;
  }
};

TEST_F(ZumbrilValidPersistenceTest, KeysComeFromTheDelegate) {
  auto valid = makeStored(delegatePointer());
  valid->setWatchBool(true);
  // The expected keys show the scheme: "key." goes before the name, and the watch key adds ".wvvd"
  // to that, giving "key.Test.storedStringValid.wvvd".
  EXPECT_EQ(valid->validValueUserDefaultDictionaryKeyNameString(), ZMObject("key.Test.storedStringValid"));
  EXPECT_EQ(valid->valueObjectLegacyUserDefaultKeyNameString(), ZMObject("key.oldStoredKey"));
  EXPECT_EQ(valid->watchValidValueUserDefaultDictionaryKeyNameString(), ZMObject("key.Test.storedStringValid.wvvd"));

  auto inMemory = makeWatched(delegatePointer());
  EXPECT_TRUE(inMemory->validValueUserDefaultDictionaryKeyNameString().isNil()) << "no legacy key: not stored";
  EXPECT_FALSE(inMemory->persistBool());
  EXPECT_EQ(inMemory->watchValidValueUserDefaultDictionaryKeyNameString(), ZMObject("key.Test.watchedStringValid.wvvd"));

  // The key was non-nil a few lines up, so this also shows that a key read earlier is not reused
  // for the write. Nothing above may look up a value of the stored object, because that would
  // write a record and the store would no longer be empty.
  delegate().namesKeysBool = false;
  valid->setValueString("unkeyed");
  EXPECT_TRUE(store().dictionaryRepresentation().empty()) << "a nil key stores nothing";
}

TEST_F(ZumbrilValidPersistenceTest, LegacyEntryIsConvertedByTheFirstLookupAndRemoved) {
  // The legacy entry is a bare string, not a record dictionary. It has to be in the store before
  // the first lookup, since that lookup does the conversion.
  store().setObject("from an older version", "key.oldStoredKey");
  auto valid = makeStored(delegatePointer());
  // Clearing after construction leaves just the traces of the lookup in the log.
  log().clear();
  EXPECT_EQ(valid->valueString(), ZMObject("from an older version"));
  EXPECT_THAT(traceMessages(), ElementsAre(kLegacyTrace, kConvertedTrace));
  EXPECT_EQ(printWithMessage(kLegacyTrace).objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"nameString", "Test.storedStringValid"},
                                  {"valueObjectLegacyUserDefaultKeyNameString", "key.oldStoredKey"},
                                  {"rawValueObject", "from an older version"}}));
  const ZMObject entry = store().objectForKey("key.Test.storedStringValid");
  EXPECT_EQ(printWithMessage(kConvertedTrace).objectForKey("dictionary"), entry);
  EXPECT_EQ(entry.objectForKey("rawValueObject"), ZMObject("from an older version"));
  EXPECT_TRUE(store().objectForKey("key.oldStoredKey").isNil());

  // The next launch reads the value entry only.
  valid.reset();
  log().clear();
  auto relaunched = makeStored(delegatePointer());
  EXPECT_EQ(relaunched->valueString(), ZMObject("from an older version"));
  EXPECT_THAT(traceMessages(), IsEmpty());
  // The date is restored from the entry along with the value, so a relaunch keeps the record's
  // original date.
  EXPECT_EQ(relaunched->validValue()->valueDate(), entry.objectForKey("valueDate"));
}

TEST_F(ZumbrilValidPersistenceTest, ALeftoverLegacyEntryGivesWayToTheValueEntryAndGoes) {
  // Written by hand in the layout of a persisted record, so that a value entry and a legacy entry
  // exist side by side before the object is built.
  store().setObject(ZMObject(ZMDictionary{{"validNameString", "Test.storedStringValid"},
                                          {"rawValueObject", "current"},
                                          {"valueDate", ZMObject::date(now())}}),
                    "key.Test.storedStringValid");
  store().setObject("leftover", "key.oldStoredKey");
  auto valid = makeStored(delegatePointer());
  delegate().registerValid(valid);
  log().clear();
  EXPECT_EQ(valid->valueString(), ZMObject("current"));
  // kLegacyTrace is absent because the legacy value was not taken up: "current" wins and
  // "leftover" is dropped.
  EXPECT_THAT(traceMessages(), ElementsAre(kConvertedTrace)) << "removed with the record the lookup took";
  EXPECT_TRUE(store().objectForKey("key.oldStoredKey").isNil());
}

TEST_F(ZumbrilValidPersistenceTest, SettingNilStoresARecordThatRestoresAsTheDefault) {
  auto valid = makeStored(delegatePointer());
  valid->setValueString("held");
  valid->setValueString(ZMObject());
  const ZMObject entry = store().objectForKey("key.Test.storedStringValid");
  // A nil value is stored by leaving out its key, while the name and date are still written. A
  // record of nil thus stays distinct from having no entry at all.
  EXPECT_FALSE(entry.dictionaryValue().contains("rawValueObject"));
  EXPECT_EQ(entry.objectForKey("validNameString"), ZMObject("Test.storedStringValid"));
  EXPECT_TRUE(entry.objectForKey("valueDate").isDate());
  valid.reset();
  EXPECT_EQ(makeStored(delegatePointer())->valueString(), ZMObject("default"));

  // setValidValue with no record removes the entry.
  auto again = makeStored(delegatePointer());
  // Takes up the stored record first, so that passing nullptr goes from a record to none.
  again->validValue();
  again->setValidValue(nullptr);
  // Looks in the store directly, because asking the object for its value would be another lookup
  // and could write a new default record.
  EXPECT_TRUE(store().objectForKey("key.Test.storedStringValid").isNil());
}

TEST_F(ZumbrilValidPersistenceTest, ARecordReadBackFromTheStoreIsNotWrittenAgainUnchanged) {
  auto first = makeStored(delegatePointer());
  first->setValueString("held");
  first.reset();
  const ZMObject stored = store().objectForKey("key.Test.storedStringValid");
  ASSERT_TRUE(stored.isDictionary());

  auto again = makeStored(delegatePointer());
  EXPECT_EQ(again->valueString(), ZMObject("held"));
  // Identity is tested instead of equality, since a rewritten entry with the same contents would
  // still compare equal. The set that follows shows that a real change does reach the store.
  EXPECT_TRUE(ZMObject::identical(store().objectForKey("key.Test.storedStringValid"), stored))
      << "the stored entry itself stays: nothing was written back";
  again->setValueString("changed");
  EXPECT_EQ(store().objectForKey("key.Test.storedStringValid").objectForKey("rawValueObject"), ZMObject("changed"));
}

TEST_F(ZumbrilValidPersistenceTest, AnEntryThatIsNotARecordCountsAsNothingStored) {
  store().setObject("not a record", "key.Test.storedStringValid");
  auto valid = makeStored(delegatePointer());
  // The string is neither used as the value nor kept. The lookup falls back to the default and
  // stores that record, which is why the entry is a dictionary afterwards.
  EXPECT_EQ(valid->valueString(), ZMObject("default"));
  EXPECT_TRUE(store().objectForKey("key.Test.storedStringValid").isDictionary()) << "replaced by the new record";
}

TEST_F(ZumbrilValidPersistenceTest, WithoutADelegateNothingIsReadOrWritten) {
  // Seeded so that a conversion would show: without a delegate there are no keys, and this entry
  // must be the sole one left, unchanged, at the end.
  store().setObject("legacy", "key.oldStoredKey");
  auto valid = makeStored(nullptr);
  valid->setWatchBool(true);
  valid->setValueString("memory only");
  EXPECT_EQ(valid->valueString(), ZMObject("memory only"));
  EXPECT_EQ(valid->watchValidValue(), nullptr);
  // With no key the current value cannot be recorded as the watch value, so the test answers true
  // here, unlike the first test of a value that has a delegate.
  EXPECT_TRUE(valid->watchValidValueIndicatesValidValueChangedBool()) << "a current value and no watch value";
  EXPECT_THAT(store().dictionaryRepresentation().entries(), ElementsAre(ZMDictionary::Entry{"key.oldStoredKey", "legacy"}));
}

TEST_F(ZumbrilValidPersistenceTest, WatchValueAndTheChangeTest) {
  delegate().registry = nullptr;
  auto valid = makeWatched(delegatePointer());
  delegate().registerValid(valid);
  const std::string watchKey = "key.Test.watchedStringValid.wvvd";

  // The first test seeds the watch value and answers NO.
  log().clear();
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());
  EXPECT_THAT(traceMessages(), ElementsAre(kWatchRecordedTrace));
  // The watch entry has the same form as a value entry, namely the persisted dictionary of the
  // current record.
  EXPECT_EQ(store().objectForKey(watchKey), valid->validValue()->persistedDictionary());
  EXPECT_EQ(valid->watchValidValue()->valueObject(), ZMObject("first"));
  // Compares pointers. Both temporaries are alive during the comparison, so two separate objects
  // cannot share an address.
  EXPECT_NE(valid->watchValidValue(), valid->watchValidValue()) << "read from the store each time";

  valid->setValueString("second");
  EXPECT_TRUE(valid->watchValidValueIndicatesValidValueChangedBool());
  // Asking does not move the watch value: it is still "first" against "second", so the answer
  // repeats until the current record is set as the watch value.
  EXPECT_TRUE(valid->watchValidValueIndicatesValidValueChangedBool()) << "until the new record is acknowledged";
  valid->validValue()->valid_setAsWatchValidValue();
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());

  // Removing the entry makes the next test record the current value again.
  valid->setValueString("third");
  // The watch value was "second". With it gone, "third" becomes the new baseline and the step from
  // "second" to "third" is not reported.
  valid->setWatchValidValue(nullptr);
  EXPECT_TRUE(store().objectForKey(watchKey).isNil());
  log().clear();
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());
  EXPECT_THAT(traceMessages(), ElementsAre(kWatchRecordedTrace));
  // Reads valueObject, the validated value, and not rawValueObject.
  EXPECT_EQ(store().objectForKey(watchKey).objectForKey("valueObject"), ZMObject("third"));

  // A value that is not watched never reports a change and keeps no entry.
  valid->setWatchBool(false);
  // The store still held "third" as the watch value when watching was switched off, so the false
  // below comes from the switch and not from equal values.
  valid->setValueString("fourth");
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());
  EXPECT_EQ(valid->watchValidValue(), nullptr);
}

TEST_F(ZumbrilValidPersistenceTest, ChangeTestComparesValidatedValuesByEquality) {
  auto valid = makeWatched(delegatePointer());
  valid->setValueString("same");
  // Seeds the watch value with "same", so the next test has something to compare with.
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());
  valid->setValueString(ZMObject(std::string("same")));
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool()) << "a new but equal record is no change";
  // A default of nil: both nil is no change; one nil is.
  auto empty = ZumbrilStringValid::stringValidWithNameString("Test.emptyWatchedStringValid", ZMObject(), ZMObject(),
                                                             std::nullopt, std::nullopt, delegatePointer());
  empty->setWatchBool(true);
  EXPECT_FALSE(empty->watchValidValueIndicatesValidValueChangedBool());
  // The first call recorded a watch record whose value is nil. This one compares nil with nil, so
  // a recorded nil must not be taken for a missing watch value.
  EXPECT_FALSE(empty->watchValidValueIndicatesValidValueChangedBool());
  empty->setValueString("now something");
  EXPECT_TRUE(empty->watchValidValueIndicatesValidValueChangedBool());
}

TEST_F(ZumbrilValidPersistenceTest, EveryNewRecordIsAnnouncedOnceOnTheGlobalQueue) {
  auto valid = makeStored(delegatePointer());
  valid->validValue();  // the first record, announced before anyone listens
  // Delivers the announcement of the first record before the observers are added; otherwise it
  // would be included in the counts below.
  runUntilIdle();
  int onGlobalQueue = 0;
  std::shared_ptr<void> announced;
  ZMObserverToken token = valid->valueDidMutateNotificationNameString_addObserverUsingBlock(
      [&](const ZMNotification& notification) {
        if (ZMQueue::global().isCurrent()) ++onGlobalQueue;
        announced = notification.object;
        EXPECT_TRUE(notification.userInfo.isNil());
      });
  ZMValueDidMutateCounter changes(*valid);
  auto other = makeWatched(delegatePointer());
  ZMValueDidMutateCounter otherChanges(*other);

  valid->setValueString("one");
  EXPECT_EQ(changes.count(), 0) << "never inside setValidValue";
  // Delivery is asynchronous, so the counts are checked after the queues have drained.
  runUntilIdle();
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(onGlobalQueue, 1);
  EXPECT_EQ(announced.get(), static_cast<void*>(valid.get()));

  // None of these three steps makes a new record: the same record is set again, a lookup returns
  // the cached one, and the raw object already held is set once more. The count therefore stays at
  // 1.
  valid->setValidValue(valid->validValue());  // the cached record
  valid->validValue();                        // a fresh cached record
  const ZMObject same = valid->rawValueObject();
  valid->setValueString(same);
  runUntilIdle();
  EXPECT_EQ(changes.count(), 1);

  // Two sets without a drain between them are not merged into one announcement: 1 + 2 = 3.
  valid->setValueString("two");
  valid->setValueString("three");
  runUntilIdle();
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(otherChanges.count(), 0) << "observers see their own value only";
  // The block captures local variables by reference, so it has to be removed before they go out of
  // scope.
  ZMNotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
