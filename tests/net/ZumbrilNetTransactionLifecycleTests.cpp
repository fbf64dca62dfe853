// Construction, the controller's count and the capture of values, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"

namespace {

// Takes transactions from construction through the capture of their values to start, retry and
// release, in virtual time. A test sets the delegate's registry, refused names or format first,
// because making a transaction begins the capture. It then runs the scheduler until idle and reads
// the captured dictionary, the request body or what reached the transport. The fixture's own
// values report back through shared state: `lookups` gathers names in the order of calculation,
// and `answerLater` holds a completion for the test to call.
class NetTransactionLifecycle : public NetTransactionTest {
 protected:
  // A text value whose every lookup calculates it afresh and is recorded in `lookups`.
  std::shared_ptr<ZumbrilValid> recordedValue(const std::string& name, const std::string& value) {
    auto valid = ZumbrilStringValid::stringValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt,
                                                               validDelegate_);
    valid->setMaximumStalenessTimeIntervalNumber(ZMObject(0));  // always expired: every lookup calculates
    // The name and value are copied into the block because the references end with this call.
    // `this` is held as a bare pointer, so the value must not be calculated once the fixture is
    // gone.
    valid->setSynchronousCalculatedRawValueObjectBlock([this, name, value](const std::shared_ptr<ZumbrilValid>&) {
      lookups.push_back(name);
      return ZMObject(value);
    });
    return valid;
  }
  // A text value whose calculation answers when the test says.
  std::shared_ptr<ZumbrilValid> lateValue(const std::string& name) {
    auto valid = ZumbrilStringValid::stringValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt,
                                                               validDelegate_);
    valid->setAsynchronousCalculatedRawValueObjectBlock(
        [this](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock completion) {
          // The block returns without answering, which leaves the lookup pending until the test
          // calls `answerLater`. There is room for one completion, so a second calculation would
          // overwrite the first.
          answerLater = std::move(completion);
        });
    return valid;
  }

  // The controller is shared, so its count can include transactions from outside the test at hand.
  // Compare it with a count taken earlier in the test, not with a fixed number.
  std::int64_t livingCount() const { return ZumbrilNetTransactionController::shared()->netTransactionCountInt(); }

  std::vector<std::string> lookups;
  ZumbrilValidRawValueObjectCompletionBlock answerLater;
};

// The registry's order differs from the format's, and so does the order by name, so the expected
// `lookups` can come from the format alone. The event name is offered twice, with different texts,
// to show which source was read.
TEST_F(NetTransactionLifecycle, CapturesInFormatOrderLocalBeforeRegistryAndLeavesOutWhatIsNotPermitted) {
  // Must be set before the event is made: permission is asked during the capture, ahead of the
  // calculation, which is why this name never reaches `lookups`.
  validDelegate_->refusedNames = {"Tracker.deviceIdStringValid"};
  delegate_->registry = makeValidArrayDictionary({
      recordedValue("Tracker.osVersionStringValid", "12.0"),
      recordedValue("Tracker.deviceIdStringValid", "device-id"),
      recordedValue("Local.eventNameStringValid", "from the registry"),
      recordedValue("Tracker.appGUIDStringValid", "app-guid"),
      recordedValue("Tracker.sdkVersionStringValid", "9.9.9"),
  });
  auto local = makeValidArrayDictionary({recordedValue("Local.eventNameStringValid", "from the request")});
  auto event = make("EventNetTransaction", local, false);
  ASSERT_NE(event, nullptr);
  runUntilIdle();

  // The format's order (sdk_version, zumbril_app_id, zumbril_device_id, ..., event_name, ...,
  // os_version), the refused value not looked up at all.
  EXPECT_EQ(lookups, (std::vector<std::string>{"Tracker.sdkVersionStringValid", "Tracker.appGUIDStringValid",
                                               "Local.eventNameStringValid", "Tracker.osVersionStringValid"}));
  const auto captured = event->validValueArrayDictionary();
  ASSERT_NE(captured, nullptr);
  // Six values were on offer, five in the registry and one local. The refused device id and the
  // registry's event name drop out, which leaves four.
  EXPECT_EQ(captured->size(), 4u);
  EXPECT_EQ(captured->count("Tracker.deviceIdStringValid"), 0u);
  const ZMObject body = event->requestBodyObject();
  EXPECT_EQ(body.objectForKey("data").objectForKey("event_name"), ZMObject("from the request"));
  EXPECT_EQ(body.objectForKey("sdk_version"), ZMObject("9.9.9"));
  EXPECT_TRUE(body.objectForKey("zumbril_device_id").isNil());
  EXPECT_EQ(body.objectForKey("nt_id"), ZMObject(event->uuidString()));
  // A refused value must not leave the count raised, since a transaction waits for zero before it
  // is sent.
  EXPECT_EQ(event->validValueArrayDictionaryPendingQuantity(), 0);
}

// A capture asks each value's permission of that value's own delegate, also when the values of one
// request have different delegates, or none.
TEST_F(NetTransactionLifecycle, EachValueIsPermittedByItsOwnDelegate) {
  auto other = std::make_shared<ZMTestValidDelegate>();
  validDelegate_->refusedNames = {"Tracker.sdkVersionStringValid"};
  // Each delegate also refuses a name that only the other's value carries.
  // "Tracker.sdkVersionStringValid" is refused by the fixture's delegate but belongs to `other`,
  // so it is captured; the device id is the reverse case. Only the app id is refused by its own
  // delegate, so three of the four registry values remain beside the event name.
  other->refusedNames = {"Tracker.appGUIDStringValid", "Tracker.deviceIdStringValid"};
  ZMTestValues otherValues(other);
  auto unowned = ZumbrilStringValid::stringValidWithNameString("Tracker.osVersionStringValid", nullptr, nullptr,
                                                               std::nullopt, std::nullopt, nullptr);
  // With no delegate there is nobody to refuse, so this value is captured and later written to the
  // body whatever the two delegates say.
  unowned->setValueObject("12.0");
  // In the format's order: the other's, the other's, the fixture's, none.
  delegate_->registry = makeValidArrayDictionary({otherValues.string("Tracker.sdkVersionStringValid", "9.9.9"),
                                                  otherValues.string("Tracker.appGUIDStringValid", "app-guid"),
                                                  values_.string("Tracker.deviceIdStringValid", "device-id"), unowned});
  auto event = makeEvent("purchase");
  runUntilIdle();
  const auto captured = event->validValueArrayDictionary();
  ASSERT_NE(captured, nullptr);
  std::vector<std::string> names;
  // The captured dictionary is walked in order of name, not of capture, so the expected list
  // begins with "Local." although the format reads that value later.
  for (const auto& [name, validValue] : *captured) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Local.eventNameStringValid", "Tracker.deviceIdStringValid",
                                             "Tracker.osVersionStringValid", "Tracker.sdkVersionStringValid"}));

  // The body asks again, each value of its own delegate: here each refuses only another's value.
  validDelegate_->refusedNames = {"Tracker.osVersionStringValid"};
  other->refusedNames = {"Tracker.deviceIdStringValid"};
  const ZMObject body = event->requestBodyObject();
  EXPECT_EQ(body.objectForKey("sdk_version"), ZMObject("9.9.9"));
  EXPECT_EQ(body.objectForKey("zumbril_device_id"), ZMObject("device-id"));
  EXPECT_EQ(body.objectForKey("data").objectForKey("os_version"), ZMObject("12.0"));
  // Permission is asked again for each body, so a value captured earlier disappears from the next
  // body once its own delegate refuses it.
  other->refusedNames = {"Tracker.sdkVersionStringValid"};
  EXPECT_TRUE(event->requestBodyObject().objectForKey("sdk_version").isNil()) << "refused now";
}

// A request-local value stands in for the registry's only at the positions that take local values.
TEST_F(NetTransactionLifecycle, ALocalValueStandsInOnlyWherePositionsTakeLocalValues) {
  // The entries are changed in place, in the format that the delegate's table holds. This has to
  // come before `make`, whose capture already goes by the flag.
  const auto& format = *delegate_->specs->at("EventNetTransaction")->requestBodyDictionaryFormat();
  for (const auto& entry : *format.dictionaryEntryFormatArray()) {
    if (entry->valueValidNameString() == ZMObject("Tracker.sdkVersionStringValid")) {
      entry->setValueValidSourceLocalBool(false);
    }
  }
  // All three names are offered locally, so only the flag of each position decides. The version
  // falls back to the registry's "9.9.9", while the app id and the event name take the local
  // texts.
  auto local = makeValidArrayDictionary({values_.string("Tracker.sdkVersionStringValid", "local version"),
                                         values_.string("Tracker.appGUIDStringValid", "local guid"),
                                         values_.string("Local.eventNameStringValid", "purchase")});
  auto event = make("EventNetTransaction", local, false);
  runUntilIdle();
  const ZMObject body = event->requestBodyObject();
  EXPECT_EQ(body.objectForKey("sdk_version"), ZMObject("9.9.9"));
  EXPECT_EQ(body.objectForKey("zumbril_app_id"), ZMObject("local guid"));
  EXPECT_EQ(body.objectForKey("data").objectForKey("event_name"), ZMObject("purchase"));
}

// A registry entry whose value has another entry's name: the captures are taken in the format's
// order all the same, so the later capture of a name is the one kept.
TEST_F(NetTransactionLifecycle, TheLaterCaptureOfANameIsKeptWhateverItsPosition) {
  auto misnamed = values_.string("Tracker.sdkVersionStringValid", "from the app id's place");
  // The dictionary is copied so that the replaced entry doesn't alter the one the fixture set up;
  // the values themselves are shared by both.
  auto registry = std::make_shared<ZumbrilValidArrayDictionary>(*delegate_->registry);
  (*registry)["Tracker.appGUIDStringValid"] = misnamed;  // read after sdk_version, in the format's order
  delegate_->registry = registry;
  auto event = makeEvent("purchase");
  runUntilIdle();
  const auto captured = event->validValueArrayDictionary();
  ASSERT_NE(captured, nullptr);
  // A capture is filed under the value's own name, not under the registry key that led to it. Here
  // "Tracker.sdkVersionStringValid" is written twice, first with the ordinary version and then
  // from the app id's position, and the app id's key stays empty.
  EXPECT_EQ(captured->count("Tracker.appGUIDStringValid"), 0u);
  ASSERT_EQ(captured->count("Tracker.sdkVersionStringValid"), 1u);
  EXPECT_EQ(captured->at("Tracker.sdkVersionStringValid")->valueObject(), ZMObject("from the app id's place"));
  std::vector<std::string> names;
  for (const auto& [name, validValue] : *captured) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Looking for equal neighbours finds every duplicate only because the names were just shown to
  // be sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// A format finds a registry's values once; each transaction still captures from the registry it
// is given, also when registries take turns or one is made where another was let go.
TEST_F(NetTransactionLifecycle, EachTransactionCapturesFromTheRegistryItIsGiven) {
  const auto registryWithVersion = [&](const std::string& version) {
    return makeValidArrayDictionary({values_.string("Tracker.sdkVersionStringValid", version),
                                     values_.string("Tracker.appGUIDStringValid", "app-guid")});
  };
  // Makes a new event for each call, since an existing one keeps the values it captured. The run
  // until idle lets the capture finish before the body is read.
  const auto capturedVersion = [&] {
    auto event = makeEvent("purchase");
    runUntilIdle();
    return event->requestBodyObject().objectForKey("sdk_version");
  };
  const auto first = registryWithVersion("1.0");
  const auto second = registryWithVersion("2.0");
  // The third turn goes back to `first`, so values remembered from `second` would show up as
  // "2.0".
  for (const auto& [registry, version] :
       std::vector<std::pair<ZumbrilValidArrayDictionaryPointer, const char*>>{{first, "1.0"}, {second, "2.0"}, {first, "1.0"}}) {
    delegate_->registry = registry;
    EXPECT_EQ(capturedVersion(), ZMObject(version));
  }
  for (const char* version : {"3.0", "4.0"}) {
    // A new registry may be placed at the address of one already released, so values found earlier
    // can't be recognised by address alone. The differing versions would expose a stale match.
    delegate_->registry = registryWithVersion(version);  // the one before is let go
    EXPECT_EQ(capturedVersion(), ZMObject(version));
  }
  // Watches the value without owning it. The inner block ends the test's own hold on the registry,
  // which leaves the delegate's pointer to be cleared afterwards.
  std::weak_ptr<ZumbrilValid> letGo;
  {
    const auto registry = registryWithVersion("5.0");
    letGo = registry->at("Tracker.sdkVersionStringValid");
    delegate_->registry = registry;
    EXPECT_EQ(capturedVersion(), ZMObject("5.0"));
  }
  // Clears the delegate's hold as well. The next event is then made with no registry at all:
  // construction still succeeds and the version is nil.
  delegate_->registry = nullptr;
  EXPECT_TRUE(capturedVersion().isNil());
  runUntilIdle();
  EXPECT_TRUE(letGo.expired()) << "the format's found values keep a registry's value alive";
}

// Two values are looked up: the version answers at once and the other stays open, so exactly one
// capture is pending when the start is asked for.
TEST_F(NetTransactionLifecycle, StartsOnlyOnceNoCaptureIsPendingAndANothingAnswerStillCounts) {
  auto valid = lateValue("Tracker.upTimeIntervalValid");
  delegate_->registry = makeValidArrayDictionary({valid, values_.string("Tracker.sdkVersionStringValid", "9.9.9")});
  auto identityLink = make("IdentityLinkNetTransaction");
  runUntilIdle();
  // Asked to start while a capture is pending: it waits, and nothing is sent.
  EXPECT_EQ(identityLink->validValueArrayDictionaryPendingQuantity(), 1);
  // Already true before `start` is called below: the wish to start came with `make` and is kept
  // while a capture is pending.
  EXPECT_TRUE(identityLink->startBool());
  EXPECT_TRUE(transport_->requests().empty());
  // A start meanwhile only repeats the request.
  identityLink->start();
  runUntilIdle();
  EXPECT_TRUE(transport_->requests().empty());

  // The late answer brings no value: the count still falls, and that starts the transaction; the
  // key is absent from the body.
  ASSERT_TRUE(answerLater);
  answerLater(valid, ZMObject(), false);
  runUntilIdle();
  EXPECT_EQ(identityLink->validValueArrayDictionaryPendingQuantity(), 0);
  // One request, although a start was asked for twice, because the wish is a flag and not a tally.
  ASSERT_EQ(transport_->requests().size(), 1u);
  const ZMObject sent = bodyObject(transport_->requests()[0]);
  EXPECT_EQ(sent.objectForKey("sdk_version"), ZMObject("9.9.9"));
  // Asks for the key itself, so a key present with an empty value would fail here too.
  EXPECT_FALSE(sent.objectForKey("data").dictionaryValue().contains("uptime"));
}

// The counterpart of the waiting case: nothing is pending, so no late answer is needed to set the
// start off.
TEST_F(NetTransactionLifecycle, AFreshTransactionWhoseValuesAnswerAtOnceStartsFromTheRequestBlock) {
  auto identityLink = make("IdentityLinkNetTransaction");
  runUntilIdle();
  // The wish to start has been used up by the sending; it stays true only while the start is held
  // back.
  EXPECT_FALSE(identityLink->startBool());
  EXPECT_EQ(transport_->requests().size(), 1u);
}

// The recorded value is always expired, so a second capture during the retry would calculate again
// and add a second entry to `lookups`.
TEST_F(NetTransactionLifecycle, CapturesEachValueOnceAcrossRetries) {
  delegate_->registry = makeValidArrayDictionary({recordedValue("Tracker.sdkVersionStringValid", "9.9.9")});
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  auto identityLink = make("IdentityLinkNetTransaction");
  runUntilIdle();
  identityLink->start();  // the retry after the transport error
  runUntilIdle();
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(lookups.size(), 1u);
  // The retry repeats the first body exactly, which holds because both are built from the same
  // captured values.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

// A transaction restored from another's persisted dictionary counts as one more, even while the
// first is alive, hence two above the starting count.
TEST_F(NetTransactionLifecycle, TheControllerCountsEveryTransactionMadeAndNoRefusedOne) {
  const std::int64_t before = livingCount();
  auto fresh = make("IdentityLinkNetTransaction", nullptr, false);
  auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(fresh->persistedDictionary(), delegate_,
                                                                              false);
  ASSERT_NE(restored, nullptr);
  runUntilIdle();
  EXPECT_EQ(livingCount(), before + 2);

  // Refused: no delegate, the configuration guard, a spec name the table lacks.
  EXPECT_EQ(ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
                ZMObject("IdentityLinkNetTransaction"), nullptr, nullptr, true),
            nullptr);
  EXPECT_EQ(count("WARNING - Parameter netTransactionDelegate not provided"), 1u);
  delegate_->configurationGuardCheckSuccessfulBool = false;
  EXPECT_EQ(make("IdentityLinkNetTransaction"), nullptr);
  // Put back before the next attempt, which would otherwise be refused by the guard and never
  // reach the search for its spec name.
  delegate_->configurationGuardCheckSuccessfulBool = true;
  EXPECT_EQ(make("NoSuchNetTransaction"), nullptr);
  EXPECT_EQ(count("WARNING - netTransactionSpec not found"), 1u);
  runUntilIdle();
  EXPECT_EQ(livingCount(), before + 2);

  fresh.reset();
  restored.reset();
  // Read with no run of the scheduler in between: the count has to fall as soon as the last
  // references go.
  EXPECT_EQ(livingCount(), before);
}

// Four calls with a null transaction must give four log entries in the order of the calls, and
// neither the living nor the announced count may move.
TEST_F(NetTransactionLifecycle, TheControllerWarnsOfAMissingTransactionAndCountsNothing) {
  const auto& controller = ZumbrilNetTransactionController::shared();
  const std::int64_t living = livingCount();
  const std::int64_t announced = controller->willBatchNetTransactionCountInt();
  controller->didInitializeNetTransaction(nullptr);
  controller->willDeallocNetTransaction(nullptr);
  controller->willBatchNetTransaction(nullptr);
  controller->batchNetTransactionQueue_didAppendNetTransaction(batchQueue_, nullptr);
  EXPECT_EQ(livingCount(), living);
  EXPECT_EQ(controller->willBatchNetTransactionCountInt(), announced);
  std::vector<std::string> warnings;
  // Goes through every entry logged so far, so an additional warning from anywhere would also make
  // the comparison fail.
  for (const ZMObject& userInfo : log_.userInfos()) {
    EXPECT_EQ(userInfo.objectForKey("classNameString"), ZMObject("NetTransactionQueue"));
    warnings.push_back(userInfo.objectForKey("formattedString").stringValue());
  }
  // Each operation has its own site.
  EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING 9c55fde8-de99-420c-b351-e196629f3015",
                                                "WARNING a7b55f81-1203-48e7-84e1-83aba46d71bf",
                                                "WARNING 116993d1-d869-4564-b30e-a190be00aba8",
                                                "WARNING 94f80b22-eb81-4bcc-8b19-5ff1f62e6868"}));
}

TEST_F(NetTransactionLifecycle, DefaultRetryScheduleIsNewEachTimeAndRepeatsItsLastWait) {
  auto schedule = ZumbrilNetTransaction::defaultRetryTimeIntervalResonance();
  std::vector<double> waits;
  // Each call returns the present wait and then moves on, so the first reading is 10 and not 60.
  // Six readings of four steps go past the end twice, where 3600 is repeated.
  for (int i = 0; i < 6; ++i) waits.push_back(schedule->currentTimeIntervalWithAdvanceBool(true));
  EXPECT_EQ(waits, (std::vector<double>{10, 60, 300, 3600, 3600, 3600}));
  // The position belongs to the schedule object, so a shared one would let the retries of one
  // transaction lengthen the waits of another. `schedule` is still held here, so the new object
  // can't have its address.
  EXPECT_NE(ZumbrilNetTransaction::defaultRetryTimeIntervalResonance(), schedule);
  // The new schedule begins at 10 although the first has already reached 3600.
  EXPECT_EQ(ZumbrilNetTransaction::defaultRetryTimeIntervalResonance()->currentTimeInterval(), 10);
}

}  // namespace
