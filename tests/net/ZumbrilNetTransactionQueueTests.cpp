// What both queues share, in virtual time: their names and keys, the load entry by entry, the
// coalesced store, the store on resigning active, the legacy key, and the may-start observer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/net/ZumbrilNetTransactionQueueTestSupport.hpp"

namespace {

using Queue = std::shared_ptr<ZumbrilNetTransactionQueue>;

// Runs the real send and batch queues in virtual time and compares the list a queue holds in
// memory with the record the standard user defaults hold for it. A test changes a queue, lets the
// scheduler run until idle, and only then reads the store, because a queue's store is coalesced
// and not written at the append. A second queue made on the same store plays the next launch. The
// tests share the fake delegate, whose flags decide whether held transactions may start, and the
// standard user defaults, which must be in place before a queue is made, since a queue loads on
// being made.
class NetTransactionQueue : public NetTransactionQueueTest {
 protected:
  // Transactions not started, as a queue would hold them.
  std::vector<std::shared_ptr<ZumbrilNetTransaction>> identityLinks(std::size_t count) {
    std::vector<std::shared_ptr<ZumbrilNetTransaction>> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(makeIdentityLink(false));
    // Lets work set off by making the transactions finish here, so that it does not mix with the
    // changes a caller goes on to count.
    runUntilIdle();
    return made;
  }
  // Stores the list under a queue's key, as an earlier launch would have.
  void storeList(std::string_view nameString, ZMArray list) {
    // Written through a valid with the queue's own names, so the record lands where the queue
    // looks: "Send" gives "SendNetTransactionQueue.netTransactionArrayValid". Call this before the
    // queue is made, as a queue already made has done its load.
    auto stored = ZumbrilArrayValid::arrayValidWithNameString(
        ZMObject(std::string(nameString) + "NetTransactionQueue.netTransactionArrayValid"),
        ZMObject(std::string(nameString) + "LegacyNTQ.netTransactionArrayValid"), ZMObject(), delegate_);
    stored->setValueArray(ZMObject(std::move(list)));
  }
  // How many new records the queue's stored value took (one per write).
  std::size_t writesOf(const Queue& queue, const std::function<void()>& changes) {
    std::size_t writes = 0;
    // Counts the notifications of the stored value itself, so a change that stays in the queue's
    // memory does not count.
    auto observer = queue->persistedNetTransactionDictionaryArrayValid()->valueDidMutateNotificationNameString_addObserverUsingBlock(
        [&](const ZMNotification&) { ++writes; });
    changes();
    // The coalesced store happens in here, so the observer must stay registered until the
    // scheduler is idle.
    runUntilIdle();
    // The block holds a reference to the local count, so it must be unregistered before this
    // method returns.
    ZMNotificationCenter::defaultCenter().removeObserver(observer);
    return writes;
  }
};

TEST_F(NetTransactionQueue, EachQueueIsNamedAndStoredAfterItsName) {
  // A queue and its append.
  using Made = std::pair<Queue, std::function<void(const std::shared_ptr<ZumbrilNetTransaction>&)>>;
  // One row per queue: how to make it, and the names it must then show.
  struct Case {
    const char* nameString;
    std::function<Made()> make;
    const char* label;
    const char* storedValueName;
    const char* legacyName;
  };
  // Each closure keeps the queue under its concrete type and appends through that, while the
  // checks below work on the shared base type.
  const Case cases[] = {
      {"Send",
       [&] {
         auto queue = makeSendQueue();
         return Made(queue, [queue](const auto& netTransaction) { queue->appendNetTransaction(netTransaction); });
       },
       "Send.NetTransactionQueue.serial_dispatch_queue_t",
       "SendNetTransactionQueue.netTransactionArrayValid", "SendLegacyNTQ.netTransactionArrayValid"},
      {"Batch",
       [&] {
         auto queue = makeBatchQueue();
         return Made(queue, [queue](const auto& netTransaction) { queue->appendNetTransaction(netTransaction); });
       },
       "Batch.NetTransactionQueue.serial_dispatch_queue_t",
       "BatchNetTransactionQueue.netTransactionArrayValid", "BatchLegacyNTQ.netTransactionArrayValid"},
  };
  delegate_->mayStartBool = false;  // what the send queue holds stays put
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameString);
    // The load and persist counts below are per queue, so entries of the previous case must go
    // first.
    log_.clear();
    const auto [queue, append] = c.make();
    EXPECT_EQ(queue->nameString(), ZMObject(c.nameString));
    EXPECT_EQ(queue->serial_dispatch_queue_t().label(), c.label);
    const auto& stored = queue->persistedNetTransactionDictionaryArrayValid();
    EXPECT_EQ(stored->nameString(), ZMObject(c.storedValueName));
    EXPECT_EQ(stored->legacyUserDefaultKeyNameString(), ZMObject(c.legacyName));
    // The names above are bare; the key in the store is the same name with the delegate's prefix,
    // which storedKey adds.
    EXPECT_EQ(stored->validValueUserDefaultDictionaryKeyNameString(), ZMObject(storedKey(c.nameString)));
    EXPECT_EQ(stored->valueObjectLegacyUserDefaultKeyNameString(),
              ZMObject(ZMTestNetTransactionDelegate::keyFor(c.legacyName)));

    const auto held = identityLinks(1);
    append(held[0]);
    runUntilIdle();
    EXPECT_EQ(storedUUIDStrings(c.nameString), uuidStrings(held));
    const std::string className = std::string(c.nameString) + "NetTransactionQueue";
    // A load is logged even though nothing was stored yet, and one append leads to one persist.
    EXPECT_EQ(entriesOf(className, "load").size(), 1u);
    EXPECT_EQ(entriesOf(className, "persist").size(), 1u);
  }
}

TEST_F(NetTransactionQueue, LoadsEntryByEntrySkippingWhatCannotBeRestored) {
  const auto good = identityLinks(3);
  ZMDictionary unknownKind = good[0]->persistedDictionary().dictionaryValue();
  unknownKind.setObject(ZMObject("ZumbrilDictionaryNetTransaction"), "classNameString");  // a class, not the word
  storeList("Send", ZMArray{ZMObject(unknownKind), good[1]->persistedDictionary(), ZMObject(42),
                            good[2]->persistedDictionary()});

  const auto queue = makeSendQueue();
  runUntilIdle();  // the serial queue restores the stored list
  EXPECT_EQ(uuidStrings(queue->netTransactionArray()), uuidStrings({good[1], good[2]}));
  const auto warnings = entries("WARNING - persisted netTransaction could not be restored and is skipped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].objectForKey("dictionary").objectForKey("index"), ZMObject(0));
  EXPECT_EQ(warnings[0].objectForKey("dictionary").objectForKey("uuidString"), ZMObject(good[0]->uuidString()));
  EXPECT_EQ(warnings[1].objectForKey("dictionary").objectForKey("index"), ZMObject(2));
  EXPECT_EQ(warnings[1].objectForKey("dictionary").objectForKey("uuidString"), ZMObject("(nil)"));
  // Restored, not started; what was skipped leaves the store with the next change only.
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_FALSE(queue->didMutateBool());
  EXPECT_EQ(storedList("Send").arrayValue().size(), 4u);

  delegate_->mayStartBool = false;
  const auto added = identityLinks(1);
  queue->appendNetTransaction(added[0]);
  runUntilIdle();
  EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings({good[1], good[2], added[0]}));
}

TEST_F(NetTransactionQueue, ABurstOfChangesIsOneWrite) {
  delegate_->mayStartBool = false;
  const auto queue = makeSendQueue();
  const auto held = identityLinks(3);
  const std::size_t writes = writesOf(queue, [&] {
    // The three appends run with no turn of the scheduler between them; writesOf runs it
    // afterwards, and the store then happens once, with all three in the list.
    for (const auto& netTransaction : held) queue->appendNetTransaction(netTransaction);
  });
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(entriesOf("SendNetTransactionQueue", "persist").size(), 1u);
  EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings(held));
}

TEST_F(NetTransactionQueue, StoresOnResigningActiveOnlyWhatChanged) {
  const auto queue = makeBatchQueue();
  const auto events = std::vector<std::shared_ptr<ZumbrilNetTransaction>>{makeEvent("a"), makeEvent("b")};
  runUntilIdle();
  // Stored before the counting starts, so the first resign below meets a queue with nothing left
  // to write.
  queue->appendNetTransaction(events[0]);
  runUntilIdle();

  EXPECT_EQ(writesOf(queue, [&] { application().willResignActive(); }), 0u);
  // A change not stored yet when the app resigns: one write, not two.
  EXPECT_EQ(writesOf(queue,
                     [&] {
                       // The scheduler has not run when the app resigns, so the append's own store
                       // is still pending. Both the resign and the pending store could write; a
                       // count of 1 shows that whichever comes second finds nothing changed.
                       queue->appendNetTransaction(events[1]);
                       application().willResignActive();
                     }),
            1u);
  EXPECT_EQ(storedUUIDStrings("Batch"), uuidStrings(events));
  // The application object is shared by the whole process, so it is put back to active for the
  // tests that follow.
  application().didBecomeActive();
}

TEST_F(NetTransactionQueue, AQueueEmptiedStoresNoList) {
  delegate_->mayStartBool = false;
  const auto held = identityLinks(1);
  {
    // The scope drops the test's own hold on the first queue before another is made on the same
    // record.
    const auto queue = makeSendQueue();
    queue->appendNetTransaction(held[0]);
    runUntilIdle();
    queue->removeNetTransaction(held[0]);
    runUntilIdle();
    // An emptied queue differs from one never stored: the record stays, and only its list is nil.
    EXPECT_FALSE(storedRecord("Send").isNil());
    EXPECT_TRUE(storedList("Send").isNil());  // a record without a raw value
  }
  // Drops the first queue's load entry, so that the single one expected below is the second
  // queue's.
  log_.clear();
  const auto reloaded = makeSendQueue();
  EXPECT_EQ(reloaded->netTransactionArrayCount(), 0u);
  const auto loads = entriesOf("SendNetTransactionQueue", "load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].objectForKey("dictionary").objectForKey("persistedNetTransactionDictionaryArray"),
            ZMObject("(nil)"));
}

// A queue may be handed requests after its owner has gone and before a successor adopts it: they
// are stored under the keys the owner gave, where the next owner on the storage id reads them.
TEST_F(NetTransactionQueue, WhatAQueueIsHandedAfterItsOwnerHasGoneIsStoredUnderTheOwnersKeys) {
  delegate_->mayStartBool = false;
  const auto held = identityLinks(2);
  {
    auto owner = std::make_shared<ZMTestNetTransactionDelegate>();  // gives delegate_'s keys
    const auto queue = ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(owner);
    queue->appendNetTransaction(held[0]);
    runUntilIdle();
    owner.reset();
    queue->appendNetTransaction(held[1]);
    runUntilIdle();
    EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings(held));
  }
  const auto next = makeSendQueue();
  runUntilIdle();  // its restore runs on its serial queue
  EXPECT_EQ(uuidStrings(next->netTransactionArray()), uuidStrings(held));
}

TEST_F(NetTransactionQueue, AListFoundUnderTheLegacyKeyIsConvertedOnce) {
  const auto held = identityLinks(2);
  const std::string legacyKey = ZMTestNetTransactionDelegate::keyFor("SendLegacyNTQ.netTransactionArrayValid");
  ZMUserDefaults::standardUserDefaults()->setObject(
      ZMObject(ZMArray{held[0]->persistedDictionary(), held[1]->persistedDictionary()}), legacyKey);

  const auto queue = makeSendQueue();
  runUntilIdle();
  EXPECT_EQ(uuidStrings(queue->netTransactionArray()), uuidStrings(held));
  EXPECT_TRUE(ZMUserDefaults::standardUserDefaults()->objectForKey(legacyKey).isNil());
  EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings(held));
}

// On a store file: with many held, an append and a removal each write the changed transaction's
// row and the list's small own row, whatever the number held; and the next launch on the file
// holds the same list.
TEST_F(NetTransactionQueue, AChangeWithManyHeldWritesOnlyTheRowsThatChanged) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  ASSERT_TRUE(store->isPersistent());
  ZMUserDefaults::setStandardUserDefaults(store);
  delegate_->mayStartBool = false;
  const auto queue = makeSendQueue();
  const auto held = identityLinks(300);
  for (const auto& netTransaction : held) queue->appendNetTransaction(netTransaction);
  runUntilIdle();
  ASSERT_TRUE(store->synchronize());
  const std::size_t storedFormBytes = ZMStoreEncoding::encode(held[0]->persistedDictionary())->size();

  const auto extra = identityLinks(1)[0];
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const bool appendBool : {true, false}) {
      const auto before = store->writeStatistics();
      if (appendBool) {
        queue->appendNetTransaction(extra);
      } else {
        queue->removeNetTransaction(round == 2 ? held[150] : extra);
      }
      runUntilIdle();
      ASSERT_TRUE(store->synchronize());
      const auto after = store->writeStatistics();
      EXPECT_EQ(after.rowCount - before.rowCount, 2u);
      EXPECT_LT(after.byteCount - before.byteCount, storedFormBytes + 300);
    }
  }
  std::vector<std::string> expected = uuidStrings(held);
  expected.erase(expected.begin() + 150);
  expected.push_back(extra->uuidString());
  EXPECT_EQ(storedUUIDStrings("Send"), expected);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(folder.file("other.sqlite")));
  store.reset();
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  const auto relaunched = makeSendQueue();
  runUntilIdle();
  EXPECT_EQ(uuidStrings(relaunched->netTransactionArray()), expected);
}

// A relaunch's send queue restores at set-up only the requests its owner goes on with at once; the
// others follow on its serial queue, in their stored order and ahead of a request handed to it as
// soon as it is set up, and those restored at once are held as they were given.
TEST_F(NetTransactionQueue, ASetUpRestoresAtOnceOnlyWhatItsOwnerGoesOnWithAndTheRestInOrderOnItsSerialQueue) {
  delegate_->mayStartBool = false;
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  const std::vector<std::shared_ptr<ZumbrilNetTransaction>> held = {makeEvent("first"), makeIdentityLink(false),
                                                                    makeEvent("second"), makeIdentityLink(false)};
  const auto later = makeEvent("later");
  runUntilIdle();
  {
    const auto queue = makeSendQueue();
    for (const auto& netTransaction : held) queue->appendNetTransaction(netTransaction);
    runUntilIdle();
  }
  ZMUserDefaults::standardUserDefaults()->synchronize();
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));

  delegate_->restoresAtSetUpSpecNameString = "IdentityLinkNetTransaction";
  const auto queue = makeSendQueue();
  const auto atSetUp = queue->netTransactionArray();
  EXPECT_EQ(uuidStrings(atSetUp), uuidStrings({held[1], held[3]}));
  EXPECT_EQ(queue->netTransactionArrayCount(), 2u);
  // What an exit waits for first: the restore that what is handed over waits behind.
  EXPECT_TRUE(ZumbrilNetTransactionQueue::restoresToRunBool());
  queue->appendNetTransaction(later);
  runUntilIdle();
  EXPECT_FALSE(ZumbrilNetTransactionQueue::restoresToRunBool());
  const auto restored = queue->netTransactionArray();
  EXPECT_EQ(uuidStrings(restored), uuidStrings({held[0], held[1], held[2], held[3], later}));
  ASSERT_EQ(restored.size(), 5u);
  EXPECT_EQ(restored[1], atSetUp[0]);
  EXPECT_EQ(restored[3], atSetUp[1]);
  EXPECT_EQ(count("WARNING"), 0u);
  EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings(restored));
}

// A request restored from the store file keeps its own large data in the stored bytes while it
// waits: its raw and validated values share them, unread, and its body is the one it had.
TEST_F(NetTransactionQueue, ARestoredRequestKeepsItsLargeDataInItsBytesAndMakesTheSameBody) {
  delegate_->mayStartBool = false;
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  ZMDictionary data;
  for (int i = 0; i < 30; ++i)
    data.setObject(ZMObject("value " + std::to_string(i) + std::string(24, 'x')), "key" + std::to_string(i));
  const auto link =
      make("IdentityLinkNetTransaction",
           makeValidArrayDictionary({values_.dictionary("Local.identityLinkDictionaryValid", ZMObject(data))}), false);
  runUntilIdle();
  makeSendQueue()->appendNetTransaction(link);
  runUntilIdle();
  const ZMObject body = link->requestBodyObject();
  ZMUserDefaults::standardUserDefaults()->synchronize();
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  const auto relaunched = makeSendQueue();
  runUntilIdle();
  const auto restored = relaunched->netTransactionArray();
  ASSERT_EQ(restored.size(), 1u);
  const auto& record = restored[0]->validValueArrayDictionary()->at("Local.identityLinkDictionaryValid");
  const ZMObject& raw = record->rawValueObject();
  ASSERT_NE(raw.deferredSource(), nullptr);
  EXPECT_NE(raw.deferredSource()->encoding(), nullptr);
  EXPECT_TRUE(ZMObject::identical(record->valueObject(), raw));
  EXPECT_EQ(raw.count(), 30u);
  EXPECT_EQ(restored[0]->requestBodyObject(), body);
}

// A store file as the store wrote it before it kept lists one row per transaction: one table, the
// whole stored record in the key's row. The queues load it as they did, and go on from there.
TEST_F(NetTransactionQueue, AStoreFileWrittenInTheFormerFormLoads) {
  delegate_->mayStartBool = false;
  const auto held = identityLinks(3);
  ZMArray list;
  for (const auto& netTransaction : held) list.push_back(netTransaction->persistedDictionary());
  const ZMObject record(ZMDictionary{{"validNameString", "SendNetTransactionQueue.netTransactionArrayValid"},
                                     {"validServerFormattedValueObject", ZMObject(list)},
                                     {"rawValueObject", ZMObject(list)},
                                     {"valueObject", ZMObject(list)},
                                     {"valueDate", ZMObject::date(1800000000)}});
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    const std::string encoded = *ZMStoreEncoding::encode(record);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_exec(database,
                           "PRAGMA journal_mode=WAL; CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(database, "INSERT INTO entries (key, value) VALUES (?1, ?2)", -1, &insert, nullptr),
              SQLITE_OK);
    const std::string key = storedKey("Send");
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, encoded.data(), static_cast<int>(encoded.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(database);
  }
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  const auto queue = makeSendQueue();
  runUntilIdle();
  EXPECT_EQ(uuidStrings(queue->netTransactionArray()), uuidStrings(held));
  // The three captured the same values: each is restored once, for all three.
  const auto restored = queue->netTransactionArray();
  std::size_t sharedRecords = 0;
  std::size_t ownRecords = 0;
  for (const auto& [name, captured] : *restored[0]->validValueArrayDictionary()) {
    (restored[1]->validValueArrayDictionary()->at(name) == captured ? sharedRecords : ownRecords) += 1;
  }
  EXPECT_GT(sharedRecords, 0u);
  EXPECT_EQ(ownRecords, 0u);
  // Rebuilt from the entries of the former form, each sends the body it would have sent.
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(*restored[i]->requestBodyData(), *held[i]->requestBodyData()) << i;
  }
  const auto added = identityLinks(1);
  queue->appendNetTransaction(added[0]);
  runUntilIdle();
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  EXPECT_EQ(storedUUIDStrings("Send"), uuidStrings({held[0], held[1], held[2], added[0]}));
  const auto relaunched = makeSendQueue();
  runUntilIdle();
  EXPECT_EQ(uuidStrings(relaunched->netTransactionArray()), uuidStrings({held[0], held[1], held[2], added[0]}));
}

TEST_F(NetTransactionQueue, TheMayStartObserverMovesFromFlagToFlag) {
  // The tracker's two flags: this launch's init, then an Initial ever completed.
  const auto initFlag = ZumbrilBoolValid::boolValidWithNameString("Test.initFlag", ZMObject(), false, nullptr);
  const auto initialFlag = ZumbrilBoolValid::boolValidWithNameString("Test.initialFlag", ZMObject(), false, nullptr);
  // Set before the queue is made, since making it already asks the delegate for an observer, which
  // is the first request counted below.
  delegate_->mayStartFlags = {initFlag, initialFlag};
  const auto queue = makeSendQueue();
  EXPECT_EQ(delegate_->mayStartObserverRequests, 1);
  EXPECT_TRUE(queue->hasMayStartBoolMayHaveMutatedNotificationObserver());

  queue->appendNetTransaction(makeIdentityLink(false));
  runUntilIdle();
  // What the flush finds when it asks: the observer of the next flag is already in place.
  std::vector<int> requestsWhenAsked;
  // Set after the append has settled, so only the questions caused by the flags are recorded. Each
  // entry is the number of observer requests made by the time the delegate is asked whether a
  // start is allowed.
  delegate_->mayStartHook = [&](const auto&) { requestsWhenAsked.push_back(delegate_->mayStartObserverRequests); };
  const auto observedChanges = [&] { return entriesOf("SendNetTransactionQueue", "did observe mayStartMayHaveMutated").size(); };

  initialFlag->setValueBool(false);  // a new record of a flag that is not observed
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 0u);

  // The first flag turns true, and the queue asks for the next observer, request 2, before its
  // flush asks whether it may start. In the other order, a change of the second flag between the
  // two steps would go unseen.
  initFlag->setValueBool(true);
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 1u);
  EXPECT_EQ(delegate_->mayStartObserverRequests, 2);
  EXPECT_EQ(requestsWhenAsked, std::vector<int>{2});
  EXPECT_TRUE(transport_->requests().empty());  // the Initial flag blocks still

  // Request 3 finds no flag left to watch, so no observer is held, and the one transaction goes
  // out.
  initialFlag->setValueBool(true);
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 2u);
  EXPECT_EQ(delegate_->mayStartObserverRequests, 3);
  EXPECT_EQ(requestsWhenAsked, (std::vector<int>{2, 3, 3}));  // the flush asks, then the start
  EXPECT_FALSE(queue->hasMayStartBoolMayHaveMutatedNotificationObserver());  // nothing blocks any more
  EXPECT_EQ(transport_->requests().size(), 1u);

  // Turning the first flag back has no effect: nobody observes it any longer, so both counts stay
  // as they were.
  initFlag->setValueBool(false);
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 2u);
  EXPECT_EQ(delegate_->mayStartObserverRequests, 3);
}

TEST_F(NetTransactionQueue, AChangeBetweenTheRegistrationAndItsTokenLeavesOneObserver) {
  const auto initFlag = ZumbrilBoolValid::boolValidWithNameString("Test.initFlag", ZMObject(), false, nullptr);
  const auto initialFlag = ZumbrilBoolValid::boolValidWithNameString("Test.initialFlag", ZMObject(), false, nullptr);
  delegate_->mayStartFlags = {initFlag, initialFlag};
  // The first flag changes, and the queue reacts, before the set-up holds its first registration.
  bool changedBool = false;
  // Called while the delegate is still registering, before the queue has received the token for
  // its first observer.
  delegate_->mayStartObserverDidRegisterHook = [&] {
    // The exchange returns the old value, so the body runs for the first registration only. The
    // second registration, made by the reaction inside, calls the hook again and leaves here
    // instead of starting over.
    if (std::exchange(changedBool, true)) return;
    initFlag->setValueBool(true);
    runUntilIdle();
  };
  const auto queue = makeSendQueue();
  runUntilIdle();
  // One request from the set-up and one from the reaction nested in it.
  EXPECT_EQ(delegate_->mayStartObserverRequests, 2);
  const auto observedChanges = [&] { return entriesOf("SendNetTransactionQueue", "did observe mayStartMayHaveMutated").size(); };
  ASSERT_EQ(observedChanges(), 1u);

  // The observer of the second flag is the one held; the first one's registration is gone.
  EXPECT_FALSE(ZMNotificationCenter::defaultCenter().hasObserversForName(kZumbrilValidValueDidMutateNotificationName,
                                                                        static_cast<const ZumbrilValid*>(initFlag.get())));
  // This change is seen only if the second observer survived the late arrival of the first one's
  // token.
  initialFlag->setValueBool(true);
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 2u);
  EXPECT_FALSE(queue->hasMayStartBoolMayHaveMutatedNotificationObserver());
  // Nothing is left observing: later changes of either flag reach no queue.
  initialFlag->setValueBool(false);
  initFlag->setValueBool(false);
  runUntilIdle();
  EXPECT_EQ(observedChanges(), 2u);
}

TEST_F(NetTransactionQueue, ADelegateWithNothingToWatchLeavesNoObserver) {
  const auto queue = makeBatchQueue();
  // The delegate is asked once even though no flags were given to it; it has no observer to offer,
  // and the queue holds none.
  EXPECT_EQ(delegate_->mayStartObserverRequests, 1);
  EXPECT_FALSE(queue->hasMayStartBoolMayHaveMutatedNotificationObserver());
}

TEST_F(NetTransactionQueue, NoQueueWithoutADelegate) {
  EXPECT_EQ(ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(nullptr), nullptr);
  EXPECT_EQ(ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(nullptr),
            nullptr);
  const auto warnings = entries("WARNING ");
  ASSERT_EQ(warnings.size(), 2u);
  // Both warnings carry the shared class name and not "SendNetTransactionQueue" or its batch
  // counterpart, and the text is the same for both.
  EXPECT_EQ(warnings[0].objectForKey("classNameString"), ZMObject("NetTransactionQueue"));
  EXPECT_EQ(warnings[0].objectForKey("formattedString"), warnings[1].objectForKey("formattedString"));
}

}  // namespace
