// The send queue in virtual time: its flush task's timeline, what resets and ends it, the flush, and
// the requests it holds from their post to their completion.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ZumbrilArrayValid.hpp"
#include "tests/net/ZumbrilNetTransactionQueueTestSupport.hpp"

namespace {

using Transactions = std::vector<std::shared_ptr<ZumbrilNetTransaction>>;

class SendNetTransactionQueue : public NetTransactionQueueTest {
 protected:
  void SetUp() override {
    NetTransactionQueueTest::SetUp();
    queue_ = makeSendQueue();
  }

  std::shared_ptr<ZumbrilDictionaryNetTransaction> idle() {
    auto made = makeIdentityLink(false);
    runUntilIdle();
    return made;
  }
  // The waits the flush task armed, in order.
  std::vector<double> waits() const {
    std::vector<double> found;
    for (const ZMObject& entry : entriesOf("Task", "END (WAIT AND RETRY)")) {
      found.push_back(entry.objectForKey("dictionary").objectForKey("timeInterval").doubleValue());
    }
    return found;
  }
  // Holds the transactions while they may not start; then they may, and the queue flushes.
  void holdThenFlush(const Transactions& netTransactions) {
    delegate_->mayStartBool = false;
    for (const auto& netTransaction : netTransactions) queue_->appendNetTransaction(netTransaction);
    runUntilIdle();
    log_.clear();
    delegate_->mayStartBool = true;
    queue_->flush();
    runUntilIdle();
  }
  std::size_t flushCount() const { return entriesOf("SendNetTransactionQueue", "FLUSH").size(); }
  // The most exchanges in flight at once while the virtual clock moves on by half seconds.
  std::size_t mostInFlightOver(int halfSeconds) {
    std::size_t most = 0;
    for (int step = 0; step < halfSeconds; ++step) {
      advanceBy(0.5);
      most = std::max(most, transport_->pendingCount());
    }
    return most;
  }
  // The first "nt_id" of each request sent, in order.
  std::vector<std::string> firstSentUUIDStrings() const {
    std::vector<std::string> sent;
    for (const auto& request : transport_->requests()) sent.push_back(sentUUIDStrings(request).at(0));
    return sent;
  }
  std::size_t persistCount() const { return entriesOf("SendNetTransactionQueue", "persist").size(); }

  std::shared_ptr<ZumbrilSendNetTransactionQueue> queue_;
};

TEST_F(SendNetTransactionQueue, RetriesAfter25SecondAttemptsThenWaits10_60_300AndEvery3600Seconds) {
  delegate_->mayStartBool = false;
  recordTimesOf("SendNetTransactionQueue", "FLUSH");
  queue_->appendNetTransaction(idle());
  advanceBy(7695 + 1);

  // An attempt lasts 25 seconds and the wait follows it: 0 + 25 + 10 = 35, 35 + 25 + 60 = 120, 120
  // + 25 + 300 = 445, then 3625 more each time for 4070 and 7695. Six flushes give five waits,
  // because the test stops one second into the sixth attempt.
  EXPECT_EQ(recordedTimes(), (std::vector<double>{0, 35, 120, 445, 4070, 7695}));
  EXPECT_EQ(waits(), (std::vector<double>{10, 60, 300, 3600, 3600}));
  const auto timeouts = entriesOf("Task", "TIMEOUT");
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts[0].objectForKey("dictionary").objectForKey("attemptTimeoutTimeInterval"),
            ZMObject(kZMBTimeoutTimeInterval + 5));
  EXPECT_EQ(entriesOf("SendNetTransactionQueue", "flush - netTransaction currently may not start").size(), 6u);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(SendNetTransactionQueue, ACompletionOrBecomingActiveBringsTheNextWaitBackTo10Seconds) {
  delegate_->mayStartBool = false;
  recordTimesOf("SendNetTransactionQueue", "FLUSH");
  queue_->appendNetTransaction(idle());
  advanceBy(61);  // waits of 10 and then 60 s armed
  // The wait of 60 armed at 60 seconds is not cut short and still ends at 120; the reset shows
  // only in the wait after it.
  queue_->didCompleteNetTransaction(idle());  // one the queue does not hold
  advanceBy(200 - 61);
  application().didBecomeActive();  // flushes at once, outside the task
  advanceBy(299 - 200);

  // After the reset at 61 the task flushes at 120, waits 10 from 145 and flushes at 155, then arms
  // 60 at 180. Becoming active flushes at 200 without ending that wait, which runs to 240; the
  // next attempt ends at 265 and waits 10 again, to 275. That attempt would end at 300, so the
  // test stops at 299.
  EXPECT_EQ(waits(), (std::vector<double>{10, 60, 10, 60, 10}));
  EXPECT_EQ(recordedTimes(), (std::vector<double>{0, 35, 120, 155, 200, 240, 275}));
}

TEST_F(SendNetTransactionQueue, TheLastRemovalEndsTheTaskAndTheNextAppendStartsAnAttemptAtOnce) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})").after(5));
  // A kind nobody makes again is held from its post: in the store while its request is in flight.
  const auto link = makeIdentityLink();
  advanceBy(1);
  EXPECT_TRUE(link->startIsRunningBool());
  EXPECT_EQ(storedUUIDStrings("Send"), std::vector<std::string>{link->uuidString()});
  EXPECT_EQ(flushCount(), 1u);  // it was skipped, running
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already running"), 0u);

  // Six seconds in all, past the answer at 5; the completion removes the only transaction, which
  // empties the store and ends the task well before its attempt would time out at 25.
  advanceBy(5);
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
  EXPECT_TRUE(storedList("Send").isNil());
  const auto task = queue_->flushTask();
  EXPECT_TRUE(task->lifecycleCompleteBool());
  EXPECT_TRUE(task->doneBool());
  EXPECT_EQ(task->attemptTimeoutTimer(), nullptr);

  log_.clear();
  delegate_->mayStartBool = false;
  queue_->appendNetTransaction(idle());
  runUntilIdle();
  EXPECT_EQ(entriesOf("Task", "START").size(), 1u);
  EXPECT_EQ(flushCount(), 1u);
}

TEST_F(SendNetTransactionQueue, HoldsATransactionOnceHoweverOftenItIsAppended) {
  delegate_->mayStartBool = false;
  const auto held = idle();
  queue_->appendNetTransaction(held);
  queue_->appendNetTransaction(held);
  runUntilIdle();
  // Logs an append of its own, hence three append entries below for two append calls in this test,
  // but the queue neither persists nor starts its task again.
  queue_->didErrorNetTransaction(held);  // a transport error on one already held
  runUntilIdle();
  EXPECT_EQ(queue_->netTransactionArrayCount(), 1u);
  EXPECT_EQ(persistCount(), 1u);
  EXPECT_EQ(entriesOf("Task", "START").size(), 1u);
  EXPECT_EQ(entriesOf("SendNetTransactionQueue", "appendNetTransaction").size(), 3u);
}

TEST_F(SendNetTransactionQueue, AFlushStartsWhatMayStartInQueueOrderAndSkipsWhatRuns) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})").after(5));
  const auto running = makeIdentityLink();  // posted, held while it runs
  runUntilIdle();
  const Transactions waiting{idle(), idle()};
  holdThenFlush(waiting);
  // The first request is that of the running transaction, posted before the flush; the flush adds
  // the two waiting ones.
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sentUUIDStrings(requests[1]), std::vector<std::string>{waiting[0]->uuidString()});
  EXPECT_EQ(sentUUIDStrings(requests[2]), std::vector<std::string>{waiting[1]->uuidString()});
  EXPECT_EQ(transport_->pendingCount(), 3u);  // both started before any answer
  const auto flushes = entriesOf("SendNetTransactionQueue", "FLUSH");
  ASSERT_EQ(flushes.size(), 1u);
  // The flush counts what it holds, the running transaction included, though it starts only two.
  EXPECT_EQ(flushes[0].objectForKey("dictionary").objectForKey("count"), ZMObject(3));
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already running"), 0u);

  advanceBy(5);
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
  EXPECT_EQ(running->completeBool(), true);
}

// A flush starts what it holds on its own queue, and each request is made, body and all, on its
// transaction's own queue: one slow body holds up neither the flush nor the other requests.
TEST_F(SendNetTransactionQueue, AFlushLeavesEachRequestToBeMadeOnItsTransactionsOwnQueue) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})"));
  const Transactions held{idle(), idle(), idle()};
  std::vector<std::pair<bool, bool>> madeOn;  // on the send queue, on the transaction's own
  // Called when the delegate is asked for the host name, which makes it a probe of the queue on
  // which the request is being made.
  delegate_->hostnameHook = [&](const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
    madeOn.emplace_back(queue_->serial_dispatch_queue_t().isCurrent(),
                        netTransaction->serial_dispatch_queue_t().isCurrent());
  };
  holdThenFlush(held);
  // The hook refers to a local vector, so it must not stay behind on the delegate.
  delegate_->hostnameHook = nullptr;
  ASSERT_FALSE(madeOn.empty());
  for (const auto& [onSendQueue, onOwnQueue] : madeOn) {
    EXPECT_FALSE(onSendQueue);
    EXPECT_TRUE(onOwnQueue);
  }
  EXPECT_EQ(transport_->requests().size(), 3u);
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
}

TEST_F(SendNetTransactionQueue, AFlushKeepsABoundOfExchangesInFlightAndStartsTheRestInQueueOrder) {
  constexpr std::size_t kBound = ZumbrilSendNetTransactionQueue::kMaximumExchangesInFlight;
  constexpr std::size_t kTotal = kBound + 12;
  // Every other answer is a transport error: its transaction stays held and frees its place all the same.
  for (std::size_t i = 0; i < kTotal; ++i) {
    transport_->enqueueAnswer("/track/json", i % 2 ? ZMFakeAnswer::failure(ZMURLErrorCode::TimedOut, 5)
                                                   : ZMFakeAnswer::json(200, R"({"success": true})").after(5));
  }
  Transactions held;
  for (std::size_t i = 0; i < kTotal; ++i) held.push_back(idle());
  holdThenFlush(held);
  EXPECT_EQ(transport_->pendingCount(), kBound);
  EXPECT_EQ(mostInFlightOver(40), kBound);
  EXPECT_EQ(transport_->requests().size(), kTotal);
  EXPECT_EQ(firstSentUUIDStrings(), uuidStrings(held));
  EXPECT_EQ(queue_->netTransactionArrayCount(), kTotal / 2);  // those that met a transport error
  EXPECT_EQ(entriesOf("SendNetTransactionQueue", "FLUSH").size(), 1u);
}

// The batch queue hands a burst's batches over at once: they start within the same bound, in the
// order handed over, the rest as exchanges finish, and each is sent once.
TEST_F(SendNetTransactionQueue, HandedOverBatchesKeepTheBoundOfExchangesInFlight) {
  constexpr std::size_t kBound = ZumbrilSendNetTransactionQueue::kMaximumExchangesInFlight;
  constexpr std::size_t kBatches = kBound + 5;
  transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})").after(5));
  Transactions members;
  for (std::size_t i = 0; i < kBatches; ++i) members.push_back(makeEvent("e" + std::to_string(i)));
  runUntilIdle();
  Transactions batches;
  for (const auto& member : members) {
    batches.push_back(
        ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(Transactions{member}, delegate_, false));
  }
  queue_->appendNetTransactionArrayWithDidPersistBlock(batches, nullptr);
  runUntilIdle();
  EXPECT_EQ(transport_->pendingCount(), kBound);
  EXPECT_EQ(queue_->netTransactionArrayCount(), kBatches);
  EXPECT_EQ(mostInFlightOver(30), kBound);
  EXPECT_EQ(firstSentUUIDStrings(), uuidStrings(members));
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
}

TEST_F(SendNetTransactionQueue, ATransportErrorOnAHeldRequestIsRetriedByTheTask) {
  // Serves one request only, so the retry can succeed. The error comes while the attempt still
  // runs, yet does not bring the retry forward.
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost, 1));
  const auto link = makeIdentityLink();
  advanceBy(60);
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].startedAt, 0);
  EXPECT_EQ(requests[1].startedAt, 25 + 10);  // after the attempt's time-out and the first wait
  EXPECT_EQ(sentUUIDStrings(requests[1]), sentUUIDStrings(requests[0]));
  EXPECT_TRUE(link->completeBool());
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
}

TEST_F(SendNetTransactionQueue, ABatchWaitingForItsRetryHoldsItsMembersEncodedAndSendsTheSameBodyAgain) {
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  // Started, as the tracker starts them: each lets its own values go on its way to the batch queue.
  Transactions members{makeEvent("first", true), makeEvent("second", true), makeEvent("third", true)};
  runUntilIdle();
  std::vector<std::vector<ZMObject>> recordsBefore;
  std::vector<ZMObject> storedBefore;
  const auto recordsOf = [](const std::shared_ptr<ZumbrilNetTransaction>& member) {
    std::vector<ZMObject> records;
    std::shared_ptr<ZMValidDelegate> delegate;
    const auto captured = member->validValueArrayDictionary();
    for (const auto& [name, record] : *captured) {
      records.push_back(ZMObject(ZMArray{ZMObject(name), record->valid_nameString(), record->rawValueObject(),
                                         record->valueObject(), record->valueDate(),
                                         record->valid_serverFormattedValueObject(delegate),
                                         ZMObject(record->restoredBool()),
                                         ZMObject(static_cast<std::uint64_t>(record->valid() != nullptr))}));
    }
    return records;
  };
  for (const auto& member : members) {
    ASSERT_FALSE(member->localValidArrayDictionary());
    recordsBefore.push_back(recordsOf(member));
    storedBefore.push_back(member->storedForm().contentWithoutKeeping());
  }
  const auto batch = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(members, delegate_, false);
  queue_->appendNetTransactionArrayWithDidPersistBlock(Transactions{batch}, nullptr);
  runUntilIdle();
  ASSERT_EQ(transport_->requests().size(), 1u);
  ASSERT_FALSE(batch->completeBool());
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_TRUE(members[i]->validValueArrayDictionaryHeldEncodedBool()) << i;
    // The same records, made again from the stored form, and the same stored form.
    EXPECT_EQ(recordsOf(members[i]), recordsBefore[i]) << i;
    EXPECT_TRUE(ZMObject::sameContent(members[i]->storedForm().contentWithoutKeeping(), storedBefore[i])) << i;
  }
  // The retry sends the same bytes; a value refused meanwhile is left out, as its live value says.
  advanceBy(36);
  ASSERT_EQ(transport_->requests().size(), 2u);
  EXPECT_EQ(transport_->requests()[1].body, transport_->requests()[0].body);
  validDelegate_->refusedNames.insert("Tracker.osVersionStringValid");
  advanceBy(25 + 60);
  ASSERT_EQ(transport_->requests().size(), 3u);
  EXPECT_EQ(sentUUIDStrings(transport_->requests()[2]), uuidStrings(members));
  EXPECT_NE(transport_->requests()[0].bodyText().find("\"12.0\""), std::string::npos);
  EXPECT_EQ(transport_->requests()[2].bodyText().find("\"12.0\""), std::string::npos);
  EXPECT_TRUE(batch->completeBool());
  // Marked complete: the stored form made again says so, and holds the same records.
  validDelegate_->refusedNames.clear();
  members[0]->setCompleteBool(true);
  const ZMObject completed = members[0]->storedForm().contentWithoutKeeping();
  EXPECT_EQ(completed.objectForKey("completeBoolNumber"), ZMObject(true));
  EXPECT_TRUE(ZMObject::sameContent(completed.objectForKey("validValuePersistedDictionaryArray"),
                                    storedBefore[0].objectForKey("validValuePersistedDictionaryArray")));
  EXPECT_EQ(recordsOf(members[0]), recordsBefore[0]);
}

TEST_F(SendNetTransactionQueue, RestoredTransactionsWaitForAFlushAndACompleteOneIsRemoved) {
  const auto pending = idle();
  const auto complete = idle();
  ZMDictionary completeStored = complete->persistedDictionary().dictionaryValue();
  completeStored.setObject(ZMObject(true), "completeBoolNumber");
  // Written under the name the queue keeps its list by, and before the new queue is made, so that
  // it finds both transactions there.
  ZumbrilArrayValid::arrayValidWithNameString("SendNetTransactionQueue.netTransactionArrayValid",
                                              "SendLegacyNTQ.netTransactionArrayValid", ZMObject(), delegate_)
      ->setValueArray(ZMObject(ZMArray{ZMObject(completeStored), pending->persistedDictionary()}));

  queue_.reset();
  const auto restored = makeSendQueue();
  runUntilIdle();
  EXPECT_EQ(restored->netTransactionArrayCount(), 2u);
  EXPECT_TRUE(transport_->requests().empty());

  application().didBecomeActive();
  runUntilIdle();
  EXPECT_EQ(entriesOf("SendNetTransactionQueue", "did observe appDidBecomeActive - will flush").size(), 1u);
  // The flush tries the complete one as well; its start is refused with this warning, and it
  // leaves the queue without a request.
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already complete"), 1u);
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sentUUIDStrings(requests[0]), std::vector<std::string>{pending->uuidString()});
  EXPECT_EQ(restored->netTransactionArrayCount(), 0u);
  EXPECT_TRUE(storedList("Send").isNil());
}

// A request restored complete is started once it may start, and only once: two flushes before its
// removal has run give one warning.
TEST_F(SendNetTransactionQueue, ARequestRestoredCompleteIsStartedOnceWhenItMayStart) {
  const auto complete = idle();
  ZMDictionary completeStored = complete->persistedDictionary().dictionaryValue();
  completeStored.setObject(ZMObject(true), "completeBoolNumber");
  ZumbrilArrayValid::arrayValidWithNameString("SendNetTransactionQueue.netTransactionArrayValid",
                                              "SendLegacyNTQ.netTransactionArrayValid", ZMObject(), delegate_)
      ->setValueArray(ZMObject(ZMArray{ZMObject(completeStored)}));
  queue_.reset();
  const auto restored = makeSendQueue();
  delegate_->mayStartBool = false;
  restored->flush();
  runUntilIdle();
  EXPECT_EQ(restored->netTransactionArrayCount(), 1u);

  delegate_->mayStartBool = true;
  restored->flush();
  restored->flush();
  runUntilIdle();
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already complete"), 1u);
  EXPECT_EQ(restored->netTransactionArrayCount(), 0u);
  EXPECT_TRUE(transport_->requests().empty());
}

// A flush that comes between a request's completion and the removal the completion scheduled (as
// a flush the hand-over of a batch asked for may) leaves it to that removal: no second start, no
// warning.
TEST_F(SendNetTransactionQueue, AFlushLeavesARequestCompletedInThisLaunchToItsRemoval) {
  const auto link = idle();
  delegate_->mayStartBool = false;
  queue_->appendNetTransaction(link);
  runUntilIdle();
  delegate_->mayStartBool = true;
  const auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
        // Printed as the answer is taken in, before the send queue hears of the completion.
        if (notification.userInfo.objectForKey("formattedString").stringValue().starts_with("RESPONSE")) queue_->flush();
      });
  queue_->flush();
  runUntilIdle();
  ZMNotificationCenter::defaultCenter().removeObserver(observer);

  EXPECT_EQ(flushCount(), 3u);  // the append's task, this test's, and the one at the answer
  EXPECT_TRUE(link->completeBool());
  EXPECT_EQ(transport_->requests().size(), 1u);
  EXPECT_EQ(count("WARNING"), 0u);
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
  EXPECT_TRUE(storedList("Send").isNil());
}

TEST_F(SendNetTransactionQueue, HoldsHandedOverBatchesInTheStoreBeforeItContinues) {
  const Transactions members{makeEvent("a"), makeEvent("b")};
  runUntilIdle();
  const auto batch = ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(members, delegate_, false);
  std::vector<std::string> storedWhenContinued;
  bool continuedOnTheQueue = false;
  queue_->appendNetTransactionArrayWithDidPersistBlock({batch}, [&] {
    storedWhenContinued = storedUUIDStrings("Send", true);
    continuedOnTheQueue = queue_->serial_dispatch_queue_t().isCurrent();
  });
  runUntilIdle();
  // The members are stored with their batch: its own UUID comes first, then theirs in order.
  EXPECT_EQ(storedWhenContinued, (std::vector<std::string>{batch->uuidString(), members[0]->uuidString(),
                                                           members[1]->uuidString()}));
  EXPECT_TRUE(continuedOnTheQueue);
  // Then started here: sent once, and removed on its completion.
  ASSERT_EQ(transport_->requests().size(), 1u);
  EXPECT_EQ(sentUUIDStrings(transport_->requests()[0]), uuidStrings(members));
  EXPECT_EQ(queue_->netTransactionArrayCount(), 0u);
}

TEST_F(SendNetTransactionQueue, AQueueThatGoesEndsItsFlushTask) {
  delegate_->mayStartBool = false;
  queue_->appendNetTransaction(idle());
  // At 100 seconds the task is inside the wait of 60 that began at 60 and ends at 120, so its
  // retry timer is armed.
  advanceBy(100);  // the task waits for its retry
  std::weak_ptr<ZumbrilTask> task;
  {
    // The strong pointer lives only in this block; kept longer, it would hold the task alive and
    // expired() below would be false.
    const auto held = queue_->flushTask();
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held->retryTimer(), nullptr);
    task = held;
  }

  queue_.reset();
  delegate_->sendQueue = nullptr;
  runUntilIdle();
  log_.clear();
  // Two hours exceed the longest wait of 3600 seconds, so a task that had lived on would have
  // started again and logged it.
  advanceBy(2 * 3600);
  EXPECT_TRUE(task.expired());
  EXPECT_TRUE(entriesOf("Task", "START").empty());
}

// A request whose stored form the stored list refuses (here a wire form that cannot be stored) is
// still held and sent; the queue warns with its "nt_id" instead of dropping it from the list unsaid.
TEST_F(SendNetTransactionQueue, ARequestTheStoredListRefusesIsHeldInMemoryWithAWarningNamingIt) {
  auto unstorable = values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}});
  unstorable->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject&) { return ZMObject::opaque(nullptr, "foreign"); });
  delegate_->mayStartBool = false;
  const auto refused = make("IdentityLinkNetTransaction", makeValidArrayDictionary({unstorable}), false);
  const auto stored = idle();
  runUntilIdle();
  log_.clear();
  queue_->appendNetTransaction(refused);
  queue_->appendNetTransaction(stored);
  runUntilIdle();

  EXPECT_EQ(queue_->netTransactionArrayCount(), 2u);
  EXPECT_EQ(storedUUIDStrings("Send"), std::vector<std::string>{stored->uuidString()});
  const auto warnings = entriesOf("SendNetTransactionQueue", "WARNING - netTransaction could not be stored");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].objectForKey("dictionary").objectForKey("nt_id"), ZMObject(refused->uuidString()));
  EXPECT_NE(warnings[0].objectForKey("dictionary").objectForKey("problemString").stringValue().find("opaque"),
            std::string::npos);
}

TEST_F(SendNetTransactionQueue, NilTransactionsAreRefusedWithAWarning) {
  queue_->appendNetTransaction(nullptr);
  queue_->removeNetTransaction(nullptr);
  runUntilIdle();
  const auto warnings = entriesOf("NetTransactionQueue", "WARNING ");
  ASSERT_EQ(warnings.size(), 2u);
  // The two texts must differ, so that the log tells a refused append from a refused removal.
  EXPECT_NE(warnings[0].objectForKey("formattedString"), warnings[1].objectForKey("formattedString"));
  EXPECT_EQ(persistCount(), 0u);
}

}  // namespace
