// The lookup's roads, the asynchronous calculation, the set path, the validation pipeline, the
// warning entry and the wire form of a validated value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "tests/core/ZumbrilValidTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The lookup's traces are compared as whole texts, so a new wording there must be repeated here.
// This one after kLegacyTrace means that the legacy value became the result; without kLegacyTrace
// the legacy entry was removed while another record took its place, as on the road with an expired
// stored record.
constexpr const char* kConvertedTrace =
    "valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString now converted and removed";
constexpr const char* kLegacyTrace = "valueObject found persisted under valueObjectLegacyUserDefaultKeyNameString";
constexpr const char* kCachedTrace = "preExistingCachedValidValue not usable";
constexpr const char* kPersistedTrace = "preExistingPersistedValidValue not usable";

// Gives the lookup tests a string value wired to the test delegate, a record in stored form and a
// handler that notes its call. Ages come from the fixture's clock, through dateAgo() and
// advanceBy(), so a record can expire without waiting.
class ZumbrilValidLookupTest : public ZumbrilValidTest {
 protected:
  // The delegate goes into each value made here, so its permission and registry questions can be
  // counted. The legacy key also decides whether the value persists: with nil, as on the roads
  // without persist, nothing is looked for in the store.
  std::shared_ptr<ZumbrilStringValid> makeString(const ZMObject& name, const ZMObject& legacyKey = ZMObject(),
                                                 const ZMObject& defaultValue = "default") {
    return ZumbrilStringValid::stringValidWithNameString(name, legacyKey, defaultValue, std::nullopt, std::nullopt,
                                                         delegatePointer());
  }

  // A stored record of the value's name, dated as given.
  static ZMObject storedRecord(const ZMObject& name, const ZMObject& raw, const ZMObject& date) {
    // Raw and validated value are the same, since the tests need to know just where a record came
    // from. The name is what ties the record to a registered value when it is restored.
    return ZMObject(ZMDictionary{{"validNameString", name}, {"rawValueObject", raw}, {"valueObject", raw},
                                 {"valueDate", date}});
  }

  // Lookups whose handler records what it was given.
  struct Delivery {
    // The count tells "not answered yet" from "answered with false", which synchronousBool alone
    // cannot, and it also shows a handler that was called twice.
    std::shared_ptr<ZumbrilValidValue> validValue;
    bool synchronousBool = false;
    int count = 0;
  };
  // The block holds a reference, so the Delivery has to stay alive until the handler has run or
  // can no longer run.
  static ZumbrilValidGetValidValueCompletionHandlerBlock recordInto(Delivery& delivery) {
    return [&delivery](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& validValue,
                       bool synchronousBool) {
      delivery.validValue = validValue;
      delivery.synchronousBool = synchronousBool;
      ++delivery.count;
    };
  }
};

// --- The roads of the lookup

enum class Cached { None, Fresh, Old };   // Old: dated 100 s ago
// Ages are measured against a staleness of 60 where a road sets one: a Fresh record is 0 s old and
// lasts, an Old one is 100 s old and has expired. With a staleness of 0 even a Fresh record has
// expired.
enum class Stored { None, Fresh, Old };

// One path through the lookup: the fields up to legacyEntry describe the state before it, the
// others what must come out. An absent staleness is different from 0: absent means that records do
// not expire, 0 that they have expired at once.
struct Road {
  const char* name;
  Cached cached;
  std::optional<double> staleness;
  bool permitted;
  bool synchronousBlock;
  bool asynchronousBlock;
  bool persist;
  Stored stored;
  bool legacyEntry;
  // Expected:
  const char* result;       // the record's validated value
  // False on the roads that start an asynchronous calculation: the lookup returns an interim
  // record while the handler waits. For the lookup at once only, false means that it must give
  // null.
  bool deliveredNow;        // the handler ran inside the lookup (with YES)
  // Counted when the lookup has returned, while the starts below are counted after the queue has
  // run, because a start is queued.
  int synchronousRuns;
  int asynchronousStarts;
  std::vector<std::string> traces;
  bool legacyEntryLeft;
};

TEST_F(ZumbrilValidLookupTest, RoadsOfTheLookup) {
  // Read together the rows give the order of precedence. A fresh cached record comes first; then,
  // if permitted, the synchronous block; then the stored record, the legacy entry and at last the
  // default. An asynchronous block is started beside these, with a stored record or else the
  // expired cached one as the interim answer. Without permission an expired cached record is not
  // used, and the answer is the default.
  const Road roads[] = {
      {"fresh cache wins over everything, whatever the permission", Cached::Fresh, 60, false, true, true, true,
       Stored::Fresh, true, "cached", true, 0, 0, {}, true},
      {"without staleness a cached record never expires", Cached::Old, std::nullopt, true, true, false, false,
       Stored::None, false, "cached", true, 0, 0, {}, false},
      {"expired cache with staleness: synchronous block", Cached::Old, 60, true, true, false, false, Stored::None,
       false, "sync", true, 1, 0, {kCachedTrace}, false},
      {"staleness 0: the block runs at every lookup, no trace", Cached::Fresh, 0, true, true, false, false,
       Stored::None, false, "sync", true, 1, 0, {}, false},
      {"not permitted: no block runs, the default", Cached::None, 0, false, true, true, false, Stored::None, false,
       "default", true, 0, 0, {}, false},
      {"not permitted: a persisted value restores its record", Cached::None, 60, false, true, false, true,
       Stored::Fresh, false, "stored", true, 0, 0, {}, false},
      {"the synchronous block does not read the store", Cached::None, 60, true, true, false, true, Stored::Fresh,
       false, "sync", true, 1, 0, {}, false},
      {"an expired stored record is dropped without reading the legacy entry", Cached::None, 60, true, false, false,
       true, Stored::Old, true, "default", true, 0, 0, {kPersistedTrace, kConvertedTrace}, false},
      {"staleness 0 drops a stored record without a trace", Cached::None, 0, true, false, false, true, Stored::Fresh,
       false, "default", true, 0, 0, {}, false},
      {"the legacy entry when nothing is stored under the value key", Cached::None, std::nullopt, true, false, false,
       true, Stored::None, true, "legacy", true, 0, 0, {kLegacyTrace, kConvertedTrace}, false},
      {"asynchronous block: the empty record now, the handler later", Cached::None, 0, true, false, true, false,
       Stored::None, false, "default", false, 0, 1, {}, false},
      {"asynchronous block: the expired record is the interim one", Cached::Fresh, 0, true, false, true, false,
       Stored::None, false, "cached", false, 0, 1, {}, false},
      {"asynchronous block not permitted: the empty record", Cached::Fresh, 0, false, false, true, false,
       Stored::None, false, "default", true, 0, 0, {}, false},
      {"asynchronous block: a stored record comes before the interim one", Cached::Old, 60, true, false, true, true,
       Stored::Fresh, false, "stored", false, 0, 1, {kCachedTrace}, false},
      {"nothing at all: the empty record", Cached::None, std::nullopt, true, false, false, false, Stored::None, false,
       "default", true, 0, 0, {}, false},
  };
  const ZMObject name("Test.roadStringValid");
  // In the store both names carry the prefix "key.": the value made with "legacyRoad" reads its
  // legacy entry at "key.legacyRoad".
  const std::string valueKey = "key.Test.roadStringValid";
  const std::string legacyKey = "key.legacyRoad";

  // Each road once through the lookup with a handler, and once through the lookup at once only,
  // which takes the same road when the answer comes at once and otherwise touches nothing.
  for (const bool atOnceBool : {false, true}) for (const Road& road : roads) {
    SCOPED_TRACE(std::string(road.name) + (atOnceBool ? " (at once only)" : ""));
    // A new store for each road, so that nothing left by the road before is found. It is installed
    // before the pointer is taken, or the checks below would look into the previous store.
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    std::shared_ptr<ZMUserDefaults> userDefaults = ZMUserDefaults::standardUserDefaults();
    auto valid = makeString(name, road.persist ? ZMObject("legacyRoad") : ZMObject());
    // The roads share one name, so the value of the road before has to leave the registry. A
    // restored record is linked to the value registered under its name and takes its staleness
    // from there.
    delegate().registry = nullptr;
    delegate().registerValid(valid);
    delegate().permittedBool = true;
    if (road.staleness) valid->setMaximumStalenessTimeIntervalNumber(*road.staleness);
    int synchronousRuns = 0;
    int asynchronousStarts = 0;
    if (road.synchronousBlock) {
      valid->setSynchronousCalculatedRawValueObjectBlock([&synchronousRuns](const std::shared_ptr<ZumbrilValid>&) {
        ++synchronousRuns;
        return ZMObject("sync");
      });
    }
    if (road.asynchronousBlock) {
      valid->setAsynchronousCalculatedRawValueObjectBlock(
          [&asynchronousStarts](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock) {
            ++asynchronousStarts;  // never answers: the handler keeps waiting
          });
    }
    if (road.cached != Cached::None) {
      valid->setValidValue(ZumbrilValidValue::validValueWithValid(
          valid, "cached", ZMObject(), road.cached == Cached::Old ? dateAgo(100) : dateAgo(0)));
    }
    // Emptied after the cached record was set, so that what lies under the value key comes from
    // the row alone. Otherwise a road with Stored::None could find the cached record in the store.
    userDefaults->removeObjectForKey(valueKey);
    if (road.stored != Stored::None) {
      userDefaults->setObject(storedRecord(name, "stored", road.stored == Stored::Old ? dateAgo(100) : dateAgo(0)),
                              valueKey);
    }
    // The legacy entry is the bare value, not a record with a date, so it has no age to be checked
    // against a staleness.
    if (road.legacyEntry) userDefaults->setObject("legacy", legacyKey);
    // The row's permission, the counters and the log come last, so that questions and traces
    // caused by the preparation are not taken for those of the lookup.
    delegate().permittedBool = road.permitted;
    delegate().permissionQuestionCount = 0;
    delegate().registryQuestionCount = 0;
    log().clear();

    Delivery delivery;
    std::shared_ptr<ZumbrilValidValue> result =
        atOnceBool ? valid->validValueAtOnce() : valid->validValueWithCompletionHandlerBlock(recordInto(delivery));
    // Take the row with an old cached and a fresh stored record: the full lookup answers "stored",
    // traces the expired cached record and starts the block. The lookup at once only gives null
    // there and leaves out even the trace. The queue is run as well, since a start would show no
    // sooner.
    if (atOnceBool && !road.deliveredNow) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(synchronousRuns, 0);
      EXPECT_THAT(traceMessages(), IsEmpty());
      EXPECT_EQ(!userDefaults->objectForKey(legacyKey).isNil(), road.legacyEntry) << "nothing is converted";
      runUntilIdle();
      EXPECT_EQ(asynchronousStarts, 0) << "nothing is started";
      continue;
    }

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->valueObject(), ZMObject(road.result));
    // The lookup at once only takes no handler, so its count stays 0 on each road.
    EXPECT_EQ(delivery.count, road.deliveredNow && !atOnceBool ? 1 : 0);
    if (road.deliveredNow && !atOnceBool) {
      EXPECT_EQ(delivery.validValue, result);
      EXPECT_TRUE(delivery.synchronousBool);
    }
    // These three results come from records made during the lookup, so they are dated now, while
    // "cached" and "stored" keep the date they were given. The string_view makes the comparison go
    // by characters; == on two const char pointers would compare addresses.
    const bool newRecord = std::string_view(road.result) == "sync" || std::string_view(road.result) == "default" ||
                           std::string_view(road.result) == "legacy";
    if (newRecord) {
      EXPECT_EQ(result->valueDate(), ZMObject::date(now()));
    }
    // The last condition leaves out the row in which a Fresh record under staleness 0 is just the
    // interim answer: there the permission has to be asked before the block is started.
    if (road.cached == Cached::Fresh && road.result == std::string_view("cached") && road.deliveredNow) {
      EXPECT_EQ(delegate().permissionQuestionCount, 0) << "a fresh record asks nothing";
      EXPECT_EQ(delegate().registryQuestionCount, 0) << "a fresh record reads no store";
    }
    EXPECT_EQ(synchronousRuns, road.synchronousRuns);
    EXPECT_THAT(traceMessages(), ElementsAreArray(road.traces));
    EXPECT_EQ(!userDefaults->objectForKey(legacyKey).isNil(), road.legacyEntryLeft);
    if (road.persist && newRecord) {
      EXPECT_EQ(userDefaults->objectForKey(valueKey).objectForKey("rawValueObject"), result->rawValueObject())
          << "the new record is stored under the value key";
    }
    // Runs the queued start, if there is one. The handler's count must be the same afterwards,
    // since the block of these roads gives no answer.
    runUntilIdle();
    EXPECT_EQ(asynchronousStarts, road.asynchronousStarts);
    EXPECT_EQ(delivery.count, road.deliveredNow && !atOnceBool ? 1 : 0)
        << "an unanswered calculation keeps its handler waiting";
    // Staleness 0 is left out because validValue() would look up again and make another record. A
    // road without staleness does pass this test, since an empty optional is unequal to 0.0.
    if (road.deliveredNow && road.staleness != 0.0) {
      EXPECT_EQ(valid->validValue(), result) << "the result is cached";
      EXPECT_EQ(synchronousRuns, road.synchronousRuns);
    }
  }
}

TEST_F(ZumbrilValidLookupTest, EmptyRecordHoldsTheDefaultAndLinksToTheValue) {
  auto valid = makeString("Test.plainStringValid");
  std::shared_ptr<ZumbrilValidValue> record = valid->validValue();
  // The raw value stays nil although the validated one is the default, and so a value that was not
  // set can be told from one set to the same text as its default.
  EXPECT_TRUE(record->rawValueObject().isNil());
  EXPECT_EQ(record->valueObject(), ZMObject("default"));
  EXPECT_EQ(record->valid(), valid);
  EXPECT_EQ(valid->valueObject(), ZMObject("default"));
  EXPECT_EQ(valid->validValue(), record) << "without staleness the first record stays cached";
}

// --- Asynchronous calculation

class ZumbrilValidAsynchronousTest : public ZumbrilValidLookupTest {
 protected:
  // Staleness 0 makes each lookup calculate again, so a test can start a calculation without
  // moving the clock. The legacy key makes the value persist, so the stored record can be compared
  // as well. The base set-up goes first, because the value is made with the base fixture's
  // delegate.
  void SetUp() override {
    ZumbrilValidLookupTest::SetUp();
    valid_ = makeString("Test.asynchronousStringValid", "legacyAsynchronous");
    valid_->setMaximumStalenessTimeIntervalNumber(0);
    // Linked when restored, so a stored record expires like the cached one.
    delegate().registerValid(valid_);
  }
  ZumbrilStringValid& valid() { return *valid_; }
  // Held as a shared pointer because the completion block wants one as its first argument; valid()
  // serves for plain calls.
  std::shared_ptr<ZumbrilStringValid> valid_;
};

TEST_F(ZumbrilValidAsynchronousTest, TwoLookupsDuringOneCalculationStartItOnceAndAreAnsweredInOrder) {
  int starts = 0;
  // The block hands its completion out to the test, which keeps the calculation open until the
  // test answers it.
  ZumbrilValidRawValueObjectCompletionBlock completion;
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [&](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock complete) {
        ++starts;
        completion = std::move(complete);
      });
  std::vector<std::string> order;
  Delivery first;
  Delivery second;
  // Wraps the recording handler so that the order of the calls is noted too. The inner handler is
  // copied into the wrapper, while order and the delivery are held by reference and have to
  // outlive the calculation.
  auto recordAs = [&order](const char* label, Delivery& delivery) {
    return [&order, label, handler = recordInto(delivery)](const std::shared_ptr<ZumbrilValid>& valid,
                                                           const std::shared_ptr<ZumbrilValidValue>& record,
                                                           bool synchronousBool) {
      order.emplace_back(label);
      handler(valid, record, synchronousBool);
    };
  };
  std::shared_ptr<ZumbrilValidValue> interim = valid().validValueWithCompletionHandlerBlock(recordAs("first", first));
  EXPECT_EQ(interim->valueObject(), ZMObject("default"));
  // The queue has not run yet, so this lookup finds the start pending and joins it instead of
  // queueing another. With staleness 0 the interim record has already expired, yet the same one is
  // given again and not a new empty record.
  EXPECT_EQ(valid().validValueWithCompletionHandlerBlock(recordAs("second", second)), interim)
      << "the expired record is the interim answer of the second lookup";
  EXPECT_EQ(starts, 0) << "the start runs on the value's queue, not inside the lookup";
  runUntilIdle();
  EXPECT_EQ(starts, 1);
  ASSERT_TRUE(completion);

  // One answer serves both handlers with one shared record. Its last argument reaches them as
  // synchronousBool, so that flag tells what the block reported and not how the answer was
  // delivered: the next test passes true and gets true, although that answer goes through the
  // queue as well.
  completion(valid_, "measured", false);
  EXPECT_TRUE(order.empty()) << "the finish is queued";
  runUntilIdle();
  EXPECT_THAT(order, ElementsAre("first", "second"));
  ASSERT_NE(first.validValue, nullptr);
  EXPECT_EQ(first.validValue, second.validValue);
  EXPECT_EQ(first.validValue->valueObject(), ZMObject("measured"));
  EXPECT_FALSE(first.synchronousBool);
  EXPECT_FALSE(second.synchronousBool);
  EXPECT_EQ(store().objectForKey("key.Test.asynchronousStringValid").objectForKey("rawValueObject"),
            ZMObject("measured"));

  // The calculation is over: the next lookup starts another.
  valid().validValue();
  // The measured record has expired at once under staleness 0, so the lookup above queues a start
  // even though it brought no handler.
  runUntilIdle();
  EXPECT_EQ(starts, 2);
}

TEST_F(ZumbrilValidAsynchronousTest, AnAnswerInsideTheBlockFinishesAfterTheStartReturned) {
  Delivery delivery;
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [&delivery](const std::shared_ptr<ZumbrilValid>& valid, ZumbrilValidRawValueObjectCompletionBlock complete) {
        // The answer is given while the block is still running. Its finish is queued behind the
        // running start, so no handler runs inside this call, and the block can go on without its
        // own result overtaking it.
        complete(valid, "at once", true);
        EXPECT_EQ(delivery.count, 0);
      });
  valid().validValueWithCompletionHandlerBlock(recordInto(delivery));
  runUntilIdle();
  ASSERT_EQ(delivery.count, 1);
  EXPECT_TRUE(delivery.synchronousBool);
  EXPECT_EQ(delivery.validValue->valueObject(), ZMObject("at once"));
}

TEST_F(ZumbrilValidAsynchronousTest, AThrowingBlockRecoversWithTheInterimRecord) {
  int starts = 0;
  // A block that throws without an answer would leave its handlers waiting for good. The value
  // therefore catches the exception, logs it and answers them itself with the interim record.
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [&starts](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock) {
        ++starts;
        throw std::runtime_error("no reading");
      });
  auto caughtExceptions = [this] {
    std::vector<ZMObject> caught;
    for (const ZMObject& userInfo : log().userInfos()) {
      // With position 0 rfind looks at the start of the text alone, so this is a test for a prefix
      // and not a search.
      if (userInfo.objectForKey("formattedString").stringValue().rfind("EXCEPTION (CAUGHT) ", 0) == 0) {
        caught.push_back(userInfo);
      }
    }
    return caught;
  };
  // Made before the lookup so that the interim record's announcement is counted. A new record made
  // by the recovery would bring the count to 2.
  ZMValueDidMutateCounter changes(valid());
  Delivery delivery;
  std::shared_ptr<ZumbrilValidValue> interim = valid().validValueWithCompletionHandlerBlock(recordInto(delivery));
  // Taken between the lookup and the run of the queue: this is the interim record as stored, and
  // the failed calculation has to leave it as it is, with its date.
  const ZMObject storedInterim = store().objectForKey("key.Test.asynchronousStringValid");
  log().clear();
  runUntilIdle();

  EXPECT_EQ(starts, 1);
  ASSERT_EQ(delivery.count, 1);
  EXPECT_EQ(delivery.validValue, interim);
  EXPECT_FALSE(delivery.synchronousBool);
  EXPECT_EQ(store().objectForKey("key.Test.asynchronousStringValid"), storedInterim);
  EXPECT_EQ(changes.count(), 1) << "the interim record's announcement only";
  std::vector<ZMObject> caught = caughtExceptions();
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].objectForKey("classNameString"), ZMObject("Valid"));
  EXPECT_EQ(caught[0].objectForKey("logLevelEnum"), ZMObject(3));
  EXPECT_EQ(caught[0].objectForKey("dictionary").objectForKey("exception.reasonString"), ZMObject("no reading"));

  // Later lookups calculate again.
  Delivery again;
  valid().validValueWithCompletionHandlerBlock(recordInto(again));
  runUntilIdle();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(again.count, 1);
  // The log was not cleared in between, so the two entries are one for each failed run.
  EXPECT_EQ(caughtExceptions().size(), 2u);
}

TEST_F(ZumbrilValidAsynchronousTest, AnExceptionAfterTheAnswerChangesNothing) {
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>& valid, ZumbrilValidRawValueObjectCompletionBlock complete) {
        // The answer counts from this call on, although its finish is still queued when the
        // exception follows. The recovery finds the calculation answered, so the handler gets
        // "answered" once and not the interim record.
        complete(valid, "answered", false);
        throw std::runtime_error("after the answer");
      });
  Delivery delivery;
  valid().validValueWithCompletionHandlerBlock(recordInto(delivery));
  runUntilIdle();
  ASSERT_EQ(delivery.count, 1);
  EXPECT_EQ(delivery.validValue->valueObject(), ZMObject("answered"));
  EXPECT_FALSE(delivery.synchronousBool);
}

TEST_F(ZumbrilValidAsynchronousTest, AnswersAfterTheFirstAreIgnored) {
  ZumbrilValidRawValueObjectCompletionBlock completion;
  // Steers the one block through both halves of the test: at first it fails after giving the
  // completion away, later it returns normally and the test answers twice.
  bool throwAfterKeeping = true;
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [&](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock complete) {
        // Stored before the throw, so the completion outlives the start that failed and can be
        // called late.
        completion = std::move(complete);
        if (throwAfterKeeping) throw std::runtime_error("failed after handing the completion on");
      });
  Delivery delivery;
  std::shared_ptr<ZumbrilValidValue> interim = valid().validValueWithCompletionHandlerBlock(recordInto(delivery));
  runUntilIdle();
  ASSERT_EQ(delivery.count, 1);

  // The handlers were answered when the block failed; its late answer changes nothing.
  ZMValueDidMutateCounter changes(valid());
  // The failure has closed this calculation, so the late answer belongs to none that is open. It
  // may neither become a record, which the change count would show, nor call the handler again.
  completion(valid_, "late", false);
  runUntilIdle();
  EXPECT_EQ(delivery.count, 1);
  EXPECT_EQ(changes.count(), 0);

  // A second answer of one calculation is ignored too.
  throwAfterKeeping = false;
  Delivery again;
  valid().validValueWithCompletionHandlerBlock(recordInto(again));
  runUntilIdle();
  // Both answers come before the queue runs. The first settles the calculation at the call and not
  // at the queued finish, so "one" holds and "two" is dropped, although no handler has run by
  // then.
  completion(valid_, "one", false);
  completion(valid_, "two", false);
  runUntilIdle();
  ASSERT_EQ(again.count, 1);
  EXPECT_EQ(again.validValue->valueObject(), ZMObject("one"));
}

TEST_F(ZumbrilValidAsynchronousTest, AThrowingHandlerNeitherStarvesTheOthersNorStopsTheValue) {
  ZumbrilValidRawValueObjectCompletionBlock completion;
  int starts = 0;
  valid().setAsynchronousCalculatedRawValueObjectBlock(
      [&](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock complete) {
        ++starts;
        completion = std::move(complete);
      });
  // The throwing handler is registered first on purpose: handlers are answered in order, so the
  // second is reached only if the exception is held back at the first.
  valid().validValueWithCompletionHandlerBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>&, bool) {
        throw std::runtime_error("handler failed");
      });
  Delivery second;
  valid().validValueWithCompletionHandlerBlock(recordInto(second));
  runUntilIdle();
  completion(valid_, "measured", false);
  runUntilIdle();
  EXPECT_EQ(second.count, 1);
  // A second start proves that the calculation was closed in spite of the exception. Had it stayed
  // open, this lookup would have joined it and started nothing.
  valid().validValue();
  runUntilIdle();
  EXPECT_EQ(starts, 2);
}

// --- Set path

TEST_F(ZumbrilValidLookupTest, SetValueObjectRefusesWhatTheStoreCannotHold) {
  auto valid = ZumbrilDictionaryValid::dictionaryValidWithNameString("Test.setDictionaryValid", "legacySet",
                                                                      ZMObject(), delegatePointer());
  const ZMObject opaque = ZMObject::opaque(nullptr, "<opaque thing>");
  // The objects range from a bare opaque one to opaque ones deep in containers, such as one in an
  // array two dictionaries down, so the check has to go through the whole tree. Null is refused as
  // the value itself but accepted inside a container, as the end of the test shows.
  const ZMObject refused[] = {
      opaque,
      ZMObject::null(),
      ZMObject(ZMDictionary{{"deep", ZMDictionary{{"deeper", ZMArray{1, opaque}}}}}),
      ZMObject(ZMArray{ZMDictionary{{"thing", opaque}}}),
  };
  // The empty record is made and its announcement delivered before the counter exists, so the
  // count of 0 below speaks of the refused sets alone.
  std::shared_ptr<ZumbrilValidValue> held = valid->validValue();
  runUntilIdle();
  ZMValueDidMutateCounter changes(*valid);
  for (const ZMObject& object : refused) {
    SCOPED_TRACE(object.description());
    log().clear();
    valid->setValueObject(object);
    ASSERT_EQ(warningEntries().size(), 1u);
    const ZMObject entry = warningEntries()[0];
    EXPECT_EQ(entry.objectForKey("problemString"), ZMObject("Value " + object.description() + " is not a persistable class"));
    EXPECT_EQ(entry.objectForKey("propertyNameString"), ZMObject("valueObject"));
    EXPECT_EQ(entry.objectForKey("actionNameString"), ZMObject("set"));
    EXPECT_EQ(entry.objectForKey("resolutionString"), ZMObject("Will ignore"));
    EXPECT_EQ(entry.objectForKey("reportingContextNameString"), ZMObject("setValueObject"));
    EXPECT_EQ(valid->validValue(), held);
  }
  runUntilIdle();
  EXPECT_EQ(changes.count(), 0);

  // Nested nulls are storable.
  const ZMObject withNull(ZMDictionary{{"none", ZMObject::null()}, {"list", ZMArray{ZMObject::null()}}});
  // This set replaces the record that the refused ones left in place, and the nulls reach the
  // store unchanged.
  valid->setValueObject(withNull);
  EXPECT_EQ(valid->valueObject(), withNull);
  EXPECT_EQ(store().objectForKey("key.Test.setDictionaryValid").objectForKey("rawValueObject"), withNull);
}

TEST_F(ZumbrilValidLookupTest, SetRawValueObjectTellsTheSameObjectFromAnEqualOne) {
  auto valid = makeString("Test.identityStringValid");
  const ZMObject text("text");
  valid->setValueObject(text);
  std::shared_ptr<ZumbrilValidValue> held = valid->validValue();
  // Identity decides whether a set is a change. Passing the same ZMObject again gives the same
  // object, while the next set builds a separate string from the same characters, which makes a
  // new record.
  valid->setValueObject(text);
  EXPECT_EQ(valid->validValue(), held) << "the very same object changes nothing";
  valid->setValueObject(ZMObject(std::string("text")));
  EXPECT_NE(valid->validValue(), held) << "an equal but distinct object is a change";

  valid->setValueObject(ZMObject());
  // Setting nil clears the raw value but leaves no nil answer behind: the validated value falls
  // back to the default.
  EXPECT_TRUE(valid->rawValueObject().isNil());
  EXPECT_EQ(valid->valueObject(), ZMObject("default"));
  held = valid->validValue();
  valid->setValueObject(ZMObject());
  EXPECT_EQ(valid->validValue(), held) << "nil and nil are the same";
}

// A record set into another value keeps the staleness of the value it was made for.
TEST_F(ZumbrilValidLookupTest, ARecordMadeForAnotherValueIsDatedByThatValue) {
  auto owner = makeString("Test.ownerStringValid");
  owner->setMaximumStalenessTimeIntervalNumber(ZMObject(10.0));
  owner->setValueObject("owned");
  const std::shared_ptr<ZumbrilValidValue> record = owner->validValue();
  auto holder = makeString("Test.holderStringValid");  // no staleness: its own records never expire
  // A record is aged by the value it links to, not by the one that holds it. Here the limit is the
  // owner's 10 s, so after 11 s the holder has to give another record, although it has no
  // staleness itself.
  holder->setValidValue(record);
  EXPECT_EQ(holder->validValue(), record);
  advanceBy(11);
  EXPECT_NE(holder->validValue(), record) << "expired by its own value's staleness";

  // And the other way round: a record of the holder, set into the owner, never expires.
  holder->setValueObject("held");
  const std::shared_ptr<ZumbrilValidValue> held = holder->validValue();
  owner->setValidValue(held);
  advanceBy(11);
  // The record is 11 s old, past the owner's own limit of 10 s, but it links to the holder, which
  // has none.
  EXPECT_EQ(owner->validValue(), held);
}

// A record read while its value had no staleness ages once one is set.
TEST_F(ZumbrilValidLookupTest, AStalenessSetAfterTheRecordWasReadAppliesToIt) {
  auto valid = makeString("Test.agingStringValid");
  valid->setValueObject("first");
  const std::shared_ptr<ZumbrilValidValue> record = valid->validValue();
  advanceBy(11);
  EXPECT_EQ(valid->validValue(), record) << "without staleness it never expires";
  // The limit is read when a record is looked up and is not fixed in the record. At an age of 11 s
  // the record was still given; a limit of 10 s expires it with no further time passing.
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(10.0));
  EXPECT_NE(valid->validValue(), record) << "expired by the staleness set since";
}

// A record of a value with a staleness is answered, with no lock taken, until the moment it
// expires; a set, a new staleness or a new block made meanwhile applies to the next lookup.
TEST_F(ZumbrilValidLookupTest, AFreshRecordIsAnsweredUntilItExpiresAndEveryChangeMeanwhileApplies) {
  auto valid = makeString("Test.readingStringValid");
  int runs = 0;
  // The number in the text counts the runs, so a result shows by itself whether it was kept or
  // calculated anew.
  valid->setSynchronousCalculatedRawValueObjectBlock([&runs](const std::shared_ptr<ZumbrilValid>&) {
    return ZMObject("reading " + std::to_string(++runs));
  });
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(10.0));
  const std::shared_ptr<ZumbrilValidValue> first = valid->validValue();
  EXPECT_EQ(first->valueObject(), ZMObject("reading 1"));
  advanceBy(9.5);
  EXPECT_EQ(valid->validValue(), first) << "fresh within its staleness";
  // 9.5 + 0.5 = 10, exactly the staleness: a record counts as expired at the limit itself, not
  // just beyond it.
  advanceBy(0.5);
  const std::shared_ptr<ZumbrilValidValue> second = valid->validValue();
  EXPECT_EQ(second->valueObject(), ZMObject("reading 2")) << "expired at its date plus the staleness";
  EXPECT_EQ(valid->validValue(), second);

  // The second record was read under a limit of 10 s and is 0 s old here. One second later the new
  // limit of 1 s has expired it, so a moment of expiry worked out at an earlier read must not be
  // used after this call.
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(1.0));
  advanceBy(1);
  EXPECT_EQ(valid->validValue()->valueObject(), ZMObject("reading 3")) << "the shorter staleness set since";

  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(60.0));
  valid->setValueObject("set");
  EXPECT_EQ(valid->validValue()->valueObject(), ZMObject("set")) << "the set record, fresh";
  valid->setSynchronousCalculatedRawValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&) { return ZMObject("other block"); });
  // The set record was made 60 s ago and expires now. The block in place at this moment is the one
  // that runs, not the one that was there when the value was set.
  advanceBy(60);
  EXPECT_EQ(valid->validValue()->valueObject(), ZMObject("other block"));

  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(0.0));
  const std::shared_ptr<ZumbrilValidValue> atZero = valid->validValue();
  EXPECT_NE(valid->validValue(), atZero) << "a staleness of 0 recalculates at every lookup";
  // A negative limit puts the expiry before the record's own date, so a record has expired as soon
  // as it is made, just as with 0.
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(-5.0));
  const std::shared_ptr<ZumbrilValidValue> negative = valid->validValue();
  EXPECT_NE(valid->validValue(), negative) << "so does a staleness below 0";
  // Nil takes the limit away altogether, the opposite of 0: nothing is recalculated because of
  // age, even after 1000 s.
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject());
  const std::shared_ptr<ZumbrilValidValue> lasting = valid->validValue();
  advanceBy(1000);
  EXPECT_EQ(valid->validValue(), lasting) << "without staleness it never expires";
}

// A value just made, with no default, takes a set without an empty record first; a value whose
// empty record would show (to an observer here) still has it announced, then the set.
TEST_F(ZumbrilValidLookupTest, AFreshValueAnnouncesAnEmptyRecordOnlyToAnObserver) {
  for (const bool observedBool : {false, true}) {
    SCOPED_TRACE(observedBool ? "observed" : "unobserved");
    auto valid = makeString("Test.freshStringValid", ZMObject(), ZMObject());
    // The optional makes the counter exist in the observed pass alone, as counting changes is
    // itself observing. That is also why the unobserved pass can check just the value. The counter
    // is declared after the value and so is destroyed before it.
    std::optional<ZMValueDidMutateCounter> changes;
    if (observedBool) changes.emplace(*valid);
    valid->setValueObject("set");
    // Announcements are delivered through the queue, so it has to run before they are counted.
    runUntilIdle();
    EXPECT_EQ(valid->rawValueObject(), ZMObject("set"));
    if (observedBool) {
      EXPECT_EQ(changes->count(), 2) << "the empty record, then the set";
    }
  }
}

TEST_F(ZumbrilValidLookupTest, SetRawValueObjectKeepsWhatSetValueObjectRefuses) {
  auto valid = makeString("Test.rawStringValid");
  // The raw setter keeps the array although it cannot become a string. Validation then turns it
  // down, so the raw side shows what was set and the validated side the default.
  valid->setRawValueObject(ZMArray{1});
  EXPECT_EQ(valid->rawValueObject(), ZMObject(ZMArray{1}));
  EXPECT_EQ(valid->valueObject(), ZMObject("default")) << "the kind check still applies";
}

// --- Validation pipeline

TEST_F(ZumbrilValidLookupTest, WhitelistMissFallsBackToTheValidatedDefault) {
  auto valid = ZumbrilStringValid::stringValidWithNameString("Test.whitelistStringValid", ZMObject(), "full",
                                                             ZMSet{"full", "none"}, std::nullopt, delegatePointer());
  log().clear();
  // "half" is a string, so it passes the kind check and fails at the whitelist. The default "full"
  // then goes through the same checks and passes, which is why there is one warning and not two.
  EXPECT_EQ(valid->validatedObjectForAnyObject("half", "context"), ZMObject("full"));
  ASSERT_EQ(warningEntries().size(), 1u);
  const ZMObject entry = warningEntries()[0];
  EXPECT_EQ(entry.objectForKey("problemString"),
            ZMObject("Value half is not within the whitelistValueSet of {(\n    full,\n    none\n)}"));
  // A miss of the whitelist is reported under this property name, while an object of the wrong
  // kind is reported under "anyObject". Both texts are part of the entry and are compared as they
  // stand.
  EXPECT_EQ(entry.objectForKey("propertyNameString"), ZMObject("enumNumber"));
  EXPECT_EQ(entry.objectForKey("actionNameString"), ZMObject("validate"));
  EXPECT_EQ(entry.objectForKey("resolutionString"), ZMObject("Will use defaultValueObject"));
  EXPECT_EQ(entry.objectForKey("reportingContextNameString"), ZMObject("context"));
  EXPECT_EQ(valid->validatedObjectForAnyObject("none", "context"), ZMObject("none"));
}

TEST_F(ZumbrilValidLookupTest, ADefaultThatFailsTooIsValidatedOnce) {
  // The whitelist comes after the default: the check at construction does not see it.
  log().clear();
  auto valid = ZumbrilStringValid::stringValidWithNameString("Test.badDefaultStringValid", ZMObject(), "other",
                                                             ZMSet{"full"}, std::nullopt, delegatePointer());
  EXPECT_THAT(warningEntries(), IsEmpty());

  // "half" misses the whitelist, so the default "other" is tried and misses too. There the search
  // ends with nil: falling back from the default to the default would go on for ever.
  EXPECT_TRUE(valid->validatedObjectForAnyObject("half", "context").isNil());
  EXPECT_THAT(warningProblems(),
              ElementsAre("Value half is not within the whitelistValueSet of {(\n    full\n)}",
                          "Value other is not within the whitelistValueSet of {(\n    full\n)}"));
  log().clear();
  EXPECT_TRUE(valid->defaultValueObject().isNil());
  EXPECT_EQ(warningEntries().size(), 1u) << "the default as input is not validated again";
  EXPECT_EQ(warningEntries()[0].objectForKey("reportingContextNameString"), ZMObject("defaultValueObject"));
}

TEST_F(ZumbrilValidLookupTest, ADefaultOfTheWrongKindWarnsOnceAtConstruction) {
  log().clear();
  // The default is an array, which a string value cannot convert. The kind check applies at
  // construction already, unlike the whitelist in the test before.
  auto valid = ZumbrilStringValid::stringValidWithNameString("Test.arrayDefaultStringValid", ZMObject(),
                                                             ZMArray{"a"}, std::nullopt, std::nullopt, nullptr);
  ASSERT_EQ(warningEntries().size(), 1u);
  EXPECT_EQ(warningEntries()[0].objectForKey("reportingContextNameString"), ZMObject("setDefaultValueObject"));
  EXPECT_EQ(warningEntries()[0].objectForKey("propertyNameString"), ZMObject("anyObject"));
  // A record without a raw value takes the default unvalidated: the kind check warns and gives nil.
  log().clear();
  EXPECT_TRUE(valid->valueObject().isNil());
  ASSERT_EQ(warningEntries().size(), 1u);
  EXPECT_EQ(warningEntries()[0].objectForKey("reportingContextNameString"),
            ZMObject("ZMValidValue.validValueWithValid"));
  log().clear();
  // Checks the value and then the default. Both fail at the same array, so there are two warnings,
  // and the reporting context tells them apart.
  valid->validate();
  ASSERT_EQ(warningEntries().size(), 2u);
  EXPECT_EQ(warningEntries()[0].objectForKey("reportingContextNameString"), ZMObject("valueObject_validate"));
  EXPECT_EQ(warningEntries()[1].objectForKey("reportingContextNameString"), ZMObject("defaultValueObject_validate"));
}

// A value with no alias table and no whitelist passes an object of its kind as it stands; a
// whitelist set later applies from the next check on, as do conversion, bounds and the default.
TEST_F(ZumbrilValidLookupTest, TablesSetAfterTheValueWasMadeApplyToTheNextCheck) {
  auto text = makeString("Test.plainStringValid");
  const ZMObject given("given");
  // Compared by identity, because an equal copy would pass == as well. The object has to come back
  // untouched when there is nothing to convert or look up.
  EXPECT_TRUE(ZMObject::identical(text->validatedObjectForAnyObject(given, "context"), given));
  EXPECT_EQ(text->validatedObjectForAnyObject(5, "context"), ZMObject("5")) << "converted to the kind";
  EXPECT_EQ(text->validatedObjectForAnyObject(ZMObject(), "context"), ZMObject("default"));
  log().clear();
  EXPECT_EQ(text->validatedObjectForAnyObject(ZMArray{1}, "context"), ZMObject("default"));
  EXPECT_EQ(warningEntries().size(), 1u) << "the wrong kind warns";

  // The default is in the set too. Without it the fallback for the refused text would miss as
  // well, and the result would be nil instead of "default".
  text->setWhitelistValueSet(ZMSet{"allowed", "default"});
  EXPECT_EQ(text->validatedObjectForAnyObject(given, "context"), ZMObject("default")) << "the whitelist set since";
  EXPECT_EQ(text->validatedObjectForAnyObject("allowed", "context"), ZMObject("allowed"));
  text->setWhitelistValueSet(std::nullopt);
  EXPECT_TRUE(ZMObject::identical(text->validatedObjectForAnyObject(given, "context"), given));

  auto number = ZumbrilNumberValid::numberValidWithNameString("Test.boundedNumberValid", ZMObject(), 1, std::nullopt,
                                                              std::nullopt, 0, 10, delegatePointer());
  EXPECT_EQ(number->validatedObjectForAnyObject(7, "context"), ZMObject(7));
  // The text becomes 12 and the upper bound cuts it to 10. A number out of bounds is moved to the
  // bound, while text that is no number at all gives the default 1.
  EXPECT_EQ(number->validatedObjectForAnyObject("12", "context"), ZMObject(10)) << "parsed, then bounded";
  EXPECT_EQ(number->validatedObjectForAnyObject("not a number", "context"), ZMObject(1)) << "the default";
}

TEST_F(ZumbrilValidLookupTest, AliasesIgnoreLetterCase) {
  // The whitelist lists what the aliases resolve to, not the aliases: "full" becomes "1" first and
  // is then looked for in the set. Checked the other way round, "full" would be refused.
  auto valid = ZumbrilStringValid::stringValidWithNameString(
      "Test.aliasStringValid", ZMObject(), ZMObject(), ZMSet{"1", "2", "one"},
      ZumbrilInterfaceInDictionary{{"FULL", "1"}, {"none", "2"}, {1, "one"}}, delegatePointer());
  // "2" is no alias but a resolved value, which has to pass unchanged. The inputs 1, 1.0 and true
  // all find the number key 1, since numbers are matched by value and true counts as 1.
  const std::pair<ZMObject, ZMObject> cases[] = {
      {"full", "1"}, {"Full", "1"}, {"NONE", "2"}, {"2", "2"}, {1, "one"}, {1.0, "one"}, {true, "one"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(valid->validatedObjectForAnyObject(input, "context"), expected) << input.description();
  }
  // This step resolves aliases and does not look at the whitelist, so "other" comes back as it is
  // although the set does not hold it.
  EXPECT_EQ(valid->interfaceInDictionary_resolvedValueObjectForValueObject("other"), ZMObject("other"));
  EXPECT_TRUE(valid->interfaceInDictionary_resolvedValueObjectForValueObject(ZMObject()).isNil());
  EXPECT_EQ(valid->interfaceInDictionary()->objectForKey("full"), ZMObject("1")) << "held lower-cased";
  // The table's own lookup does not lower the key it is given, so whoever calls it directly has to
  // do that first.
  EXPECT_TRUE(valid->interfaceInDictionary()->objectForKey("FULL").isNil());
}

// Copies share their list until one changes; a change never reaches the other table.
TEST_F(ZumbrilValidLookupTest, ACopiedAliasTableChangesAlone) {
  const ZumbrilInterfaceInDictionary original{{"yes", true}, {"no", false}};
  ZumbrilInterfaceInDictionary copy = original.lowercaseKeyedCopy();
  // Comparing addresses proves that both tables use one list; equal contents would not show it.
  EXPECT_EQ(&copy.entries(), &original.entries()) << "a lower-case table is shared, not rebuilt";
  // The first change has to give the copy a list of its own. It then replaces "yes" and adds
  // "sure", which makes 3 entries against the original's 2.
  copy.setObject(false, "yes");
  copy.setObject(true, "sure");
  EXPECT_EQ(original.objectForKey("yes"), ZMObject(true));
  EXPECT_TRUE(original.objectForKey("sure").isNil());
  EXPECT_EQ(original.size(), 2u);
  EXPECT_EQ(copy.objectForKey("yes"), ZMObject(false));
  EXPECT_EQ(copy.size(), 3u);
}

// --- Warning entry, description, permission and wire form

TEST_F(ZumbrilValidLookupTest, WarningEntryHasSevenEntriesWithPlaceholders) {
  auto unnamed = ZumbrilStringValid::stringValidWithNameString(ZMObject(), ZMObject(), ZMObject(), std::nullopt,
                                                               std::nullopt, nullptr);
  auto named = ZumbrilStringValid::stringValidWithNameString("Test.namedStringValid", "legacyNamed", ZMObject(),
                                                             std::nullopt, std::nullopt, nullptr);
  log().clear();
  // The entry keeps each of its seven names even when there is nothing to say: nil texts read
  // "(nil)" and an absent user default key reads "(none)", so a reader of the log can count on the
  // names.
  unnamed->printWarningWithPropertyNameString(ZMObject(), ZMObject(), ZMObject(), ZMObject(), ZMObject());
  named->printWarningWithPropertyNameString("property", "action", "problem", "resolution", "context");
  const std::vector<ZMObject> prints = log().userInfos();
  ASSERT_EQ(prints.size(), 2u);
  for (const ZMObject& print : prints) {
    EXPECT_EQ(print.objectForKey("logLevelEnum"), ZMObject(3));
    EXPECT_EQ(print.objectForKey("classNameString"), ZMObject("Valid"));
    EXPECT_EQ(print.objectForKey("formattedString"), ZMObject("WARNING"));
  }
  EXPECT_EQ(prints[0].objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"nameString", "(nil)"},
                                  {"userDefaultKeyNameString", "(none)"},
                                  {"problemString", "(nil)"},
                                  {"resolutionString", "(nil)"},
                                  {"reportingContextNameString", "(nil)"},
                                  {"propertyNameString", "(nil)"},
                                  {"actionNameString", "(nil)"}}));
  EXPECT_EQ(prints[1].objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"nameString", "Test.namedStringValid"},
                                  {"userDefaultKeyNameString", "legacyNamed"},
                                  {"problemString", "problem"},
                                  {"resolutionString", "resolution"},
                                  {"reportingContextNameString", "context"},
                                  {"propertyNameString", "property"},
                                  {"actionNameString", "action"}}));
  // The dictionaries above come from the announcements, which do not depend on the level; the
  // records show that both warnings were written too.
  EXPECT_EQ(log().records().size(), 2u) << "warnings are written at the default level";
}

TEST_F(ZumbrilValidLookupTest, Description) {
  // The key is shown as it was given, without the store's prefix. Nil reads "(null)" here, unlike
  // the "(nil)" and "(none)" of a warning entry.
  EXPECT_EQ(makeString("Test.describedStringValid", "legacyDescribed")->description(),
            "<ZumbrilStringValid> { nameString: Test.describedStringValid, userDefaultKeyNameString: legacyDescribed }");
  EXPECT_EQ(makeString(ZMObject())->description(),
            "<ZumbrilStringValid> { nameString: (null), userDefaultKeyNameString: (null) }");
}

TEST_F(ZumbrilValidLookupTest, PermissionAndWireForm) {
  auto valid = ZumbrilNumberValid::numberValidWithNameString("Test.wireNumberValid", ZMObject(), 5, std::nullopt,
                                                             std::nullopt, ZMObject(), ZMObject(), delegatePointer());
  EXPECT_EQ(valid->serverFormattedValueObjectWithNativeValueObject(7), ZMObject(7)) << "no block: the value itself";
  valid->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& value) { return ZMObject("#" + value.description()); });
  EXPECT_EQ(valid->serverFormattedValueObjectWithNativeValueObject(7), ZMObject("#7"));
  // Withdrawn while the block is still set: the permission goes before the block, so the wire form
  // is nil and not "#7".
  delegate().permittedBool = false;
  EXPECT_FALSE(valid->permittedToCalculateOrSendBool());
  EXPECT_TRUE(valid->serverFormattedValueObjectWithNativeValueObject(7).isNil());

  auto alone = ZumbrilNumberValid::numberValidWithNameString("Test.aloneNumberValid", ZMObject(), 5, std::nullopt,
                                                             std::nullopt, ZMObject(), ZMObject(), nullptr);
  EXPECT_TRUE(alone->permittedToCalculateOrSendBool()) << "without a delegate a value is permitted";
}

// A delegate whose answers follow the permission inputs is asked once per change of what its
// answer reads, and every answer after a change is the new one, for the wire form too; any other
// delegate is asked every time.
TEST_F(ZumbrilValidLookupTest, AKeptPermissionIsAskedAgainAfterEachChangeOfWhatItReads) {
  delegate().followsPermissionInputsBool = true;
  auto input = makeString("Test.permissionInputStringValid");
  // Marks this value as one that the delegate's answer reads. The second value is left unmarked,
  // so that a change of it can be shown to leave the kept answer alone.
  input->setPermissionInputBool(true);
  auto other = makeString("Test.otherStringValid");
  auto valid = ZumbrilNumberValid::numberValidWithNameString("Test.keptNumberValid", ZMObject(), 5, std::nullopt,
                                                             std::nullopt, ZMObject(), ZMObject(), delegatePointer());
  // The answer and how often the delegate was asked for it, for the question and the wire form.
  const auto ask = [&] {
    // The difference covers both calls that follow. The wire form needs the permission too, so a
    // count of 1 means that it used the answer just obtained for the question.
    const int before = delegate().permissionQuestionCount;
    const bool permittedBool = valid->permittedToCalculateOrSendBool();
    EXPECT_EQ(valid->serverFormattedValueObjectWithNativeValueObject(7).isNil(), !permittedBool);
    return std::make_pair(permittedBool, delegate().permissionQuestionCount - before);
  };
  EXPECT_EQ(ask(), std::make_pair(true, 1));
  EXPECT_EQ(ask(), std::make_pair(true, 0)) << "kept";

  // The last field says whether the change must make the value drop its kept answer. Besides a
  // record of an input these are the settings of the value itself and the call for changes the
  // values cannot notice.
  const struct {
    const char* name;
    std::function<void()> change;
    bool askedAgainBool;
  } cases[] = {
      {"a new record of an input", [&] { input->setValueObject(ZMObject("listed")); }, true},
      {"a value that is no input", [&] { other->setValueObject(ZMObject("changed")); }, false},
      {"a blacklist identifier", [&] { valid->setBlacklistDeviceIdentifierString(ZMObject("idfa")); }, true},
      {"a whitelist identifier", [&] { valid->setWhitelistDeviceIdentifierString(ZMObject("location")); }, true},
      {"the delegate set again", [&] { valid->setValidDelegate(delegatePointer()); }, true},
      {"the owner's word", [] { ZumbrilValid::permissionInputsDidChange(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate's answer is turned round before the change and without notice, so an old answer
    // can be told from a new one. In the first row true is kept and the delegate now says false:
    // the new record of the input must lead to false with one question.
    delegate().permittedBool = !delegate().permittedBool;
    c.change();
    if (c.askedAgainBool) {
      EXPECT_EQ(ask(), std::make_pair(delegate().permittedBool, 1));
    } else {
      EXPECT_EQ(ask(), std::make_pair(!delegate().permittedBool, 0)) << "still the kept answer";
      // Turned back, so that the delegate agrees with the kept answer again and the check after
      // the branch and the next row start from the same state.
      delegate().permittedBool = !delegate().permittedBool;
    }
    EXPECT_EQ(ask(), std::make_pair(delegate().permittedBool, 0));
  }

  // A delegate that goes: without one a value is permitted.
  auto going = std::make_shared<ZMTestValidDelegate>();
  going->followsPermissionInputsBool = true;
  going->permittedBool = false;
  auto orphan = ZumbrilNumberValid::numberValidWithNameString("Test.orphanNumberValid", ZMObject(), 5, std::nullopt,
                                                              std::nullopt, ZMObject(), ZMObject(), going);
  EXPECT_FALSE(orphan->permittedToCalculateOrSendBool());
  // The value does not keep its delegate alive, so this destroys it. The kept "no" has to go with
  // it, or the value would stay forbidden by a delegate that no longer exists.
  going.reset();
  EXPECT_TRUE(orphan->permittedToCalculateOrSendBool());

  // A delegate that does not say its answers follow the inputs is asked each time.
  auto asking = std::make_shared<ZMTestValidDelegate>();
  auto asked = ZumbrilNumberValid::numberValidWithNameString("Test.askedNumberValid", ZMObject(), 5, std::nullopt,
                                                             std::nullopt, ZMObject(), ZMObject(), asking);
  asked->permittedToCalculateOrSendBool();
  // Turned round with no change announced. A kept answer would still be true here, so false and a
  // count of 2 show that each question reached the delegate.
  asking->permittedBool = false;
  EXPECT_FALSE(asked->permittedToCalculateOrSendBool());
  EXPECT_EQ(asking->permissionQuestionCount, 2);
}

TEST_F(ZumbrilValidLookupTest, ExceptionsOfASynchronousBlockReachTheCallerWithTheLockReleased) {
  auto valid = makeString("Test.throwingStringValid");
  valid->setMaximumStalenessTimeIntervalNumber(0);
  // The return type is written out because a body that just throws would be deduced to return
  // void, which does not fit a block that returns a ZMObject.
  valid->setSynchronousCalculatedRawValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&) -> ZMObject { throw std::runtime_error("sensor"); });
  // Unlike the exception of an asynchronous block, which is caught and logged, this one goes to
  // the caller: the lookup has no interim answer to give in its place.
  EXPECT_THROW(valid->validValue(), std::runtime_error);
  // Done on another thread, since a lock that lets its own holder in again would hide that it is
  // still held; here join() would then not return. The empty block also takes the throwing one
  // away, so the last lookup gives the default.
  std::thread other([&valid] { valid->setSynchronousCalculatedRawValueObjectBlock({}); });
  other.join();
  EXPECT_EQ(valid->valueObject(), ZMObject("default"));
}

}  // namespace
