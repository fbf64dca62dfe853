// Captured records: the stored form, restore linked and unlinked, expiry and the weak link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "tests/core/ZumbrilValidTestSupport.hpp"

namespace {

using ::testing::ElementsAre;

// Checks captured records: how they are built from a value, stored and restored, and how their
// answers depend on the link to a live value. The fixture pairs a live number with a stored form
// that disagrees with it, so an answer reveals its source. The stored raw value 5 is below the
// live minimum of 10, so a linked record answers 10 and "n10", while an unlinked one answers the
// stored 99 and "stored wire". Time is virtual and moves when a test advances it, so ages and
// bounds can be checked exactly.
class ZumbrilValidValueTest : public ZumbrilValidTest {
 protected:
  // A number value with a minimum of 10, a wire form of its own, staleness 60, registered by name.
  std::shared_ptr<ZumbrilNumberValid> makeLiveNumber() {
    // The nil legacy key keeps the number's own record out of the store, so tests that look at the
    // whole store see no value entry.
    auto valid = ZumbrilNumberValid::numberValidWithNameString("Test.liveNumberValid", ZMObject(), 20, std::nullopt,
                                                               std::nullopt, 10, ZMObject(), delegatePointer());
    valid->setMaximumStalenessTimeIntervalNumber(60);
    // The "n" prefix marks a wire form produced by the live value, so it cannot be confused with
    // the text in the stored form.
    valid->setServerFormattedValueObjectBlock(
        [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& value) { return ZMObject("n" + value.description()); });
    // Restoring links by name through this registry, so without this step a restored record would
    // stand alone.
    delegate().registerValid(valid);
    return valid;
  }

  ZMObject storedForm(const ZMObject& date) const {
    return ZMObject(ZMDictionary{{"validNameString", "Test.liveNumberValid"},
                                 {"validServerFormattedValueObject", "stored wire"},
                                 {"rawValueObject", 5},
                                 {"valueObject", 99},
                                 {"valueDate", date}});
  }
};

TEST_F(ZumbrilValidValueTest, StoredFormHoldsWhatIsSet) {
  auto valid = makeLiveNumber();
  auto record = ZumbrilValidValue::validValueWithValid(valid, 12, ZMObject(), ZMObject::date(1000));
  // 12 meets the minimum of 10, so the raw and validated values agree. The wire form "n12" was not
  // passed in; it comes from the linked value's block.
  EXPECT_EQ(record->persistedDictionary(), ZMObject(ZMDictionary{{"validNameString", "Test.liveNumberValid"},
                                                                 {"validServerFormattedValueObject", "n12"},
                                                                 {"rawValueObject", 12},
                                                                 {"valueObject", 12},
                                                                 {"valueDate", ZMObject::date(1000)}}));
  EXPECT_TRUE(record->persistedDictionary().isStorable());

  // Nothing set, nothing stored; a value that may not be sent stores no wire form.
  EXPECT_EQ(ZumbrilValidValue::validValueWithValid(nullptr, ZMObject(), ZMObject(), ZMObject())->persistedDictionary(),
            ZMObject(ZMDictionary{}));
  // The record is the one stored a moment ago with "n12". Withdrawing permission takes the wire
  // form out of its next stored form, so that field is worked out at each request and not fixed
  // when the record is made.
  delegate().permittedBool = false;
  EXPECT_FALSE(record->persistedDictionary().dictionaryValue().contains("validServerFormattedValueObject"));
}

TEST_F(ZumbrilValidValueTest, WithAValueTheRecordIsValidatedByIt) {
  auto valid = makeLiveNumber();
  log().clear();
  // The minimum raises raw 5 to 10 and a warning is logged, while the 99 passed as the validated
  // value is ignored.
  auto record = ZumbrilValidValue::validValueWithValid(valid, 5, 99, ZMObject());
  EXPECT_EQ(record->valueObject(), ZMObject(10)) << "the passed validated value is not used";
  // Stops the test here if the count is wrong, because the next check reads the first entry.
  ASSERT_EQ(warningEntries().size(), 1u);
  EXPECT_EQ(warningEntries()[0].objectForKey("reportingContextNameString"),
            ZMObject("ZMValidValue.validValueWithValid"));
  // With no value to validate against, the minimum does not apply and the passed 99 is taken as it
  // stands.
  EXPECT_EQ(ZumbrilValidValue::validValueWithValid(nullptr, 5, 99, ZMObject())->valueObject(), ZMObject(99));
}

TEST_F(ZumbrilValidValueTest, RestoredWithTheRegistryTheRecordFollowsTheLiveValue) {
  auto valid = makeLiveNumber();
  // The date is 10 seconds old and the live staleness is 60, so the record has 50 seconds left.
  // The staleness is not in the stored form; it comes from the linked value.
  auto record = ZumbrilValidValue::validValueWithPersistedDictionary(storedForm(dateAgo(10)), delegate().registry);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->valid(), valid);
  EXPECT_EQ(record->valid_nameString(), ZMObject("Test.liveNumberValid"));
  EXPECT_EQ(record->valid_maximumStalenessTimeIntervalNumber(), ZMObject(60));
  EXPECT_EQ(record->rawValueObject(), ZMObject(5));
  EXPECT_EQ(record->valueObject(), ZMObject(10)) << "validated again under the current rules";
  EXPECT_EQ(record->valid_serverFormattedValueObject(), ZMObject("n10"));
  EXPECT_EQ(record->validServerFormattedValueObject(), ZMObject("stored wire")) << "kept for when unlinked";
  EXPECT_FALSE(record->expiredBool());
  // A linked record that may not be sent answers nil. It does not fall back on the stored wire
  // form, although it still holds one.
  delegate().permittedBool = false;
  EXPECT_TRUE(record->valid_serverFormattedValueObject().isNil());
}

TEST_F(ZumbrilValidValueTest, RestoredWithoutTheValueTheRecordStandsAlone) {
  makeLiveNumber();
  const ZumbrilValidArrayDictionaryPointer otherNames =
      std::make_shared<ZumbrilValidArrayDictionary>(ZumbrilValidArrayDictionary{{"Test.other", nullptr}});
  // Covers both ways to end up without a link: no registry at all, and a registry that lacks the
  // name. A value of that name is registered with the delegate, yet the registry passed in is what
  // decides.
  for (const ZumbrilValidArrayDictionaryPointer& registry : {ZumbrilValidArrayDictionaryPointer(), otherNames}) {
    // The age of a million seconds is far past the live staleness of 60, so a record that reached
    // the live value would be expired.
    auto record = ZumbrilValidValue::validValueWithPersistedDictionary(storedForm(dateAgo(1e6)), registry);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->valid(), nullptr);
    EXPECT_EQ(record->valid_nameString(), ZMObject("Test.liveNumberValid"));
    EXPECT_EQ(record->valueObject(), ZMObject(99));
    EXPECT_EQ(record->valid_serverFormattedValueObject(), ZMObject("stored wire"));
    EXPECT_TRUE(record->valid_maximumStalenessTimeIntervalNumber().isNil());
    EXPECT_TRUE(record->expirationDate().isNil());
    EXPECT_FALSE(record->expiredBool()) << "an unlinked record never expires";
    // Storing an unlinked record gives back the form it was restored from, field for field, so it
    // can be read and written again without loss.
    EXPECT_EQ(record->persistedDictionary(), storedForm(record->valueDate()));

    // Linking it to the watch value of nothing changes nothing.
    record->valid_setAsWatchValidValue();
    // Without a linked value there is no watch key to write under, so the call leaves the store
    // empty.
    EXPECT_TRUE(store().dictionaryRepresentation().empty());
  }
}

// A record let go of its live value answers as its stored form read back without a registry does,
// part for part, whatever of it is set or the same as another part.
TEST_F(ZumbrilValidValueTest, UnlinkedRecordIsItsStoredFormReadBack) {
  auto valid = makeLiveNumber();
  const auto text = ZumbrilStringValid::stringValidWithNameString("Test.textValid", ZMObject(), ZMObject(), std::nullopt,
                                                                  std::nullopt, delegatePointer());
  struct Case {
    std::shared_ptr<ZumbrilValidValue> record;
    ZMObject nameString;
    ZMObject serverFormattedValueObject;
  };
  const Case cases[] = {
      {ZumbrilValidValue::validValueWithValid(valid, 12, ZMObject(), ZMObject::date(1000)), "Test.liveNumberValid", "n12"},
      {ZumbrilValidValue::validValueWithValid(valid, 5, ZMObject(), ZMObject::date(1000)), "Test.liveNumberValid", 10},
      {ZumbrilValidValue::validValueWithValid(text, "same text", ZMObject(), ZMObject()), "Test.textValid", "same text"},
      {ZumbrilValidValue::validValueWithValid(nullptr, ZMObject(), 3, "no date"), ZMObject(), ZMObject()},
      {ZumbrilValidValue::validValueWithValid(nullptr, 7, 7.0, ZMObject::date(5)), "Test.unregistered", 7},
  };
  const auto same = [](const ZMObject& a, const ZMObject& b) { return a.isNil() ? b.isNil() : ZMObject::sameContent(a, b); };
  for (const Case& c : cases) {
    const auto readBack = ZumbrilValidValue::validValueWithPersistedDictionary(
        c.record->persistedDictionaryWithValidParts(c.nameString, c.serverFormattedValueObject), nullptr);
    const auto unlinked = c.record->unlinkedValidValueWithValidParts(c.nameString, c.serverFormattedValueObject);
    ASSERT_NE(readBack, nullptr);
    ASSERT_NE(unlinked, nullptr);
    EXPECT_EQ(unlinked->valid(), nullptr);
    EXPECT_TRUE(unlinked->restoredBool());
    EXPECT_EQ(unlinked->persistedDictionary(), readBack->persistedDictionary());
    EXPECT_TRUE(same(unlinked->rawValueObject(), readBack->rawValueObject()));
    EXPECT_TRUE(same(unlinked->valueObject(), readBack->valueObject()));
    EXPECT_TRUE(same(unlinked->valueDate(), readBack->valueDate()));
    EXPECT_TRUE(same(unlinked->validNameString(), readBack->validNameString()));
    EXPECT_TRUE(same(unlinked->validServerFormattedValueObject(), readBack->validServerFormattedValueObject()));
    // Held once where the read-back holds one object for two parts.
    EXPECT_EQ(ZMObject::identical(unlinked->valueObject(), unlinked->rawValueObject()),
              ZMObject::identical(readBack->valueObject(), readBack->rawValueObject()));
    EXPECT_EQ(ZMObject::identical(unlinked->validServerFormattedValueObject(), unlinked->valueObject()),
              ZMObject::identical(readBack->validServerFormattedValueObject(), readBack->valueObject()));
    EXPECT_EQ(unlinked->link().linkedValidIdentityNumber, 0u);
  }
}

// Within a sharing scope, stored forms that are the same to the byte restore as one record; forms
// that differ, a form restored with another registry, and anything outside the scope stay apart.
// A stored value that is the raw value again is held once, but a kind that differs stays as it was.
TEST_F(ZumbrilValidValueTest, RestoredRecordsShareWhatIsTheSame) {
  const auto live = makeLiveNumber();
  const auto registry = delegate().valid_validArrayDictionary(live);
  const ZMObject date = dateAgo(1);
  const auto restore = [&](const ZMObject& stored, const ZumbrilValidArrayDictionaryPointer& with = nullptr) {
    return ZumbrilValidValue::validValueWithPersistedDictionary(stored, with);
  };
  {
    // Sharing lasts as long as this object lives, so the closing brace ends it. Inside, the
    // comparisons are of record addresses, and a date one second apart is enough to make a
    // separate record.
    const ZumbrilValidValue::RestoreSharingScope sharing;
    const auto first = restore(storedForm(date), registry);
    EXPECT_EQ(restore(storedForm(date), registry), first);
    EXPECT_NE(restore(storedForm(dateAgo(2)), registry), first);
    EXPECT_NE(restore(storedForm(date)), first) << "another registry, another link";
    EXPECT_EQ(first->valid(), live);
  }
  // Both records live until the end of the statement, so different addresses really mean two
  // records and not one address used twice.
  EXPECT_NE(restore(storedForm(date), registry), restore(storedForm(date), registry));

  // The three dictionaries are built separately with equal content, so being identical afterwards
  // is the work of the restore and not of the input.
  const ZMObject data(ZMDictionary{{"key", "value"}, {"count", 3}});
  const auto same = restore(ZMObject(ZMDictionary{
      {"rawValueObject", data}, {"valueObject", ZMObject(ZMDictionary{{"key", "value"}, {"count", 3}})},
      {"validServerFormattedValueObject", ZMObject(ZMDictionary{{"key", "value"}, {"count", 3}})}}));
  EXPECT_TRUE(ZMObject::identical(same->valueObject(), same->rawValueObject()));
  EXPECT_TRUE(ZMObject::identical(same->validServerFormattedValueObject(), same->rawValueObject()));
  // The number 1 and the boolean true are different kinds. Folding them into one would turn the
  // validated value from a boolean into a number.
  const auto kinds = restore(ZMObject(ZMDictionary{{"rawValueObject", 1}, {"valueObject", true}}));
  EXPECT_TRUE(kinds->valueObject().isBool());
  EXPECT_FALSE(kinds->rawValueObject().isBool());
}

TEST_F(ZumbrilValidValueTest, RestoreIgnoresWhatIsNotARecord) {
  EXPECT_EQ(ZumbrilValidValue::validValueWithPersistedDictionary(ZMObject(), nullptr), nullptr);
  EXPECT_EQ(ZumbrilValidValue::validValueWithPersistedDictionary("text", nullptr), nullptr);
  // A dictionary is enough to be a record, even with no name and a bad date. The unusable field
  // reads as nil and the rest is kept.
  auto record = ZumbrilValidValue::validValueWithPersistedDictionary(
      ZMObject(ZMDictionary{{"valueDate", "yesterday"}, {"valueObject", 1}}), nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->valueDate().isNil()) << "a stored date of the wrong kind is ignored";
  EXPECT_TRUE(record->valid_nameString().isNil());
  EXPECT_EQ(record->valueObject(), ZMObject(1));
}

TEST_F(ZumbrilValidValueTest, ExpiryAtAndAroundTheStalenessBound) {
  auto valid = makeLiveNumber();
  // The clock stands still through the table below, so one reading serves all its cases and exact
  // comparison of dates works.
  const double t = now();
  struct Case {
    std::optional<double> staleness;
    std::optional<double> age;  // none: the record has no date
    bool expired;
    std::optional<double> expiration;  // none: no expiration date
  };
  // The expiration date is the record's date plus the staleness, and a record is expired once that
  // moment is reached. With staleness 60 and age 59 it is t - 59 + 60 = t + 1, still ahead; at age
  // 60 it is t, already expired. Without a date, a staleness of 60 gives no expiration, but a
  // staleness of 0 expires at once. Without a staleness even a very old record stays usable.
  const Case cases[] = {
      {60, 59, false, t + 1},   {60, 60, true, t},          {60, 61, true, t - 1},
      {60, std::nullopt, false, std::nullopt},               {0, 0, true, t},
      {0, -30, false, t + 30},  // a date in the future: its own date, still ahead
      {0, std::nullopt, true, t},                            {-5, 0, true, t - 5},
      {std::nullopt, 1e9, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "staleness " << (c.staleness ? *c.staleness : -1) << " age "
                                    << (c.age ? *c.age : -1));
    // Changes the one live value for each case. The record takes its staleness through the link,
    // so this must be set before the checks below.
    valid->setMaximumStalenessTimeIntervalNumber(c.staleness ? ZMObject(*c.staleness) : ZMObject());
    auto record = ZumbrilValidValue::validValueWithValid(valid, 12, ZMObject(),
                                                         c.age ? ZMObject::date(t - *c.age) : ZMObject());
    EXPECT_EQ(record->expiredBool(), c.expired);
    EXPECT_EQ(record->expirationDate(), c.expiration ? ZMObject::date(*c.expiration) : ZMObject());
  }
  // Time passing: with staleness 60, usable for 60 seconds after its date.
  valid->setMaximumStalenessTimeIntervalNumber(60);
  auto record = ZumbrilValidValue::validValueWithValid(valid, 12, ZMObject(), ZMObject::date(t));
  advanceBy(59.5);
  EXPECT_FALSE(record->expiredBool());
  // 59.5 + 0.5 lands exactly on 60, the first moment at which the record counts as expired.
  advanceBy(0.5);
  EXPECT_TRUE(record->expiredBool());
}

TEST_F(ZumbrilValidValueTest, TheLinkDoesNotKeepTheValueAlive) {
  auto valid = ZumbrilStringValid::stringValidWithNameString("Test.shortLivedStringValid", ZMObject(), "d",
                                                             std::nullopt, std::nullopt, nullptr);
  // Zero staleness makes the restored record expired while it is linked, so the change to not
  // expired at the end can come just from losing the link.
  valid->setMaximumStalenessTimeIntervalNumber(0);
  std::shared_ptr<ZumbrilValidValue> captured = valid->validValue();
  // The stored form is made while the captured record is still linked, so it includes the name and
  // the wire form. The registry is a temporary that ends with this statement and so cannot keep
  // the value alive.
  auto restored = ZumbrilValidValue::validValueWithPersistedDictionary(
      captured->persistedDictionary(),
      std::make_shared<ZumbrilValidArrayDictionary>(ZumbrilValidArrayDictionary{{"Test.shortLivedStringValid", valid}}));
  ASSERT_EQ(restored->valid(), valid);
  EXPECT_TRUE(restored->expiredBool());
  std::weak_ptr<ZumbrilValid> watcher = valid;
  valid.reset();
  runUntilIdle();  // the change notification held the value until it was posted
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(captured->valid(), nullptr);
  // The captured record took its name from the link and loses it with the value. The restored one
  // read the name from its dictionary and keeps it.
  EXPECT_TRUE(captured->valid_nameString().isNil()) << "a lookup's record stores no name of its own";
  EXPECT_EQ(restored->valid_nameString(), ZMObject("Test.shortLivedStringValid"));
  EXPECT_EQ(restored->valid_serverFormattedValueObject(), ZMObject("d"));
  EXPECT_FALSE(restored->expiredBool()) << "without its value it answers from its stored fields";
}

TEST_F(ZumbrilValidValueTest, SetAsWatchValidValueWritesTheLinkedValuesWatchEntry) {
  auto valid = makeLiveNumber();
  valid->setWatchBool(true);
  // This record is built by hand and is not the value's current one, so finding it in the store
  // shows that the call writes the record it is made on.
  auto record = ZumbrilValidValue::validValueWithValid(valid, 30, ZMObject(), ZMObject::date(5));
  record->valid_setAsWatchValidValue();
  // Exactly one entry is expected: the watch entry, in the record's stored form. The value itself
  // gained no entry.
  EXPECT_THAT(store().dictionaryRepresentation().entries(),
              ElementsAre(ZMDictionary::Entry{"key.Test.liveNumberValid.wvvd", record->persistedDictionary()}));
}

}  // namespace
