// The batch queue in virtual time: the flush at 25 arrivals, the cutting into batches, the quiet
// timer, the restored list, the delegate's numbers, and the hand-over to the send queue, after
// which no gathered request is ever missing from both stored lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/ZumbrilArrayValid.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "tests/net/ZumbrilNetTransactionQueueTestSupport.hpp"

namespace {

using Transactions = std::vector<std::shared_ptr<ZumbrilNetTransaction>>;

class BatchNetTransactionQueue : public NetTransactionQueueTest {
 protected:
  void SetUp() override {
    NetTransactionQueueTest::SetUp();
    send_ = makeSendQueue();
    batch_ = makeBatchQueue();
  }

  // Events set to start: each arrives in the batch queue once its start has run.
  Transactions events(std::size_t count) {
    Transactions made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(makeEvent("event " + std::to_string(i), true));
    return made;
  }
  // The members of each batch sent, by "nt_id".
  std::vector<std::vector<std::string>> sentBatches() const {
    std::vector<std::vector<std::string>> batches;
    for (const auto& request : transport_->requests()) batches.push_back(sentUUIDStrings(request));
    return batches;
  }
  std::vector<ZMObject> flushes() const { return entriesOf("BatchNetTransactionQueue", "FLUSH"); }
  static ZMObject countOf(const ZMObject& entry) { return entry.objectForKey("dictionary").objectForKey("count"); }

  std::shared_ptr<ZumbrilSendNetTransactionQueue> send_;
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> batch_;
};

TEST_F(BatchNetTransactionQueue, The25thArrivalFlushesAtOnceInArrivalOrder) {
  const Transactions gathered = events(25);
  runUntilIdle();
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
  EXPECT_EQ(batch_->netTransactionArrayCount(), 0u);
  EXPECT_EQ(batch_->batchFlushTimer(), nullptr);
  EXPECT_TRUE(storedList("Batch").isNil());
  EXPECT_TRUE(storedList("Send").isNil());  // the batch completed
}

// The 25th and the 50th arrival each flush the 25 gathered at once, also when the arrivals behind
// them are already waiting for the queue: a flush made later would take those too, and each of
// them would then flush the few gathered after it. The last 10 wait for the interval.
TEST_F(BatchNetTransactionQueue, SixtyArrivalsInOneBurstAreSentAs25_25And10) {
  const Transactions gathered = events(60);
  runUntilIdle();
  const auto ids = uuidStrings(gathered);
  auto sent = sentBatches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::vector<std::string>(ids.begin(), ids.begin() + 25));
  EXPECT_EQ(sent[1], std::vector<std::string>(ids.begin() + 25, ids.begin() + 50));
  EXPECT_EQ(batch_->netTransactionArrayCount(), 10u);
  advanceBy(delegate_->batchFlushTimeInterval);
  sent = sentBatches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], std::vector<std::string>(ids.begin() + 50, ids.end()));
  const auto flushed = flushes();
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(countOf(flushed[0]), ZMObject(25));
  EXPECT_EQ(countOf(flushed[1]), ZMObject(25));
  EXPECT_EQ(countOf(flushed[2]), ZMObject(10));
}

TEST_F(BatchNetTransactionQueue, EachArrivalPutsTheFlushOneIntervalLater) {
  Transactions gathered = events(1);
  advanceBy(30);
  gathered.push_back(events(1)[0]);
  advanceBy(29);
  gathered.push_back(events(1)[0]);
  advanceBy(59.5);
  EXPECT_TRUE(transport_->requests().empty());
  advanceBy(0.5);
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
}

// A burst of arrivals while the timer is armed asks the main queue for no new timer each: the armed
// one, when it fires, waits for the rest, and the flush still comes one interval after the latest.
TEST_F(BatchNetTransactionQueue, ArrivalsWhileArmedMoveTheFlushOnWithoutATimerEach) {
  Transactions gathered;
  for (int i = 0; i < 10; ++i) {
    gathered.push_back(events(1)[0]);
    advanceBy(1);
  }
  EXPECT_EQ(entriesOf("BatchNetTransactionQueue",
                      "BatchNetTransactionQueue flush timer starting to wait for timeInterval of 60.000000")
                .size(),
            1u);
  advanceBy(58.9);  // 0.1 s before one interval after the tenth arrival
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(batch_->netTransactionArrayCount(), 10u);
  advanceBy(0.1);
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
  EXPECT_EQ(batch_->batchFlushTimer(), nullptr);
}

// An arrival whose interval ends before the armed timer's still replaces it: the latest arrival's
// interval decides, also when it is shorter.
TEST_F(BatchNetTransactionQueue, AShorterIntervalOfTheLatestArrivalBringsTheFlushForward) {
  Transactions gathered = events(1);
  advanceBy(1);
  delegate_->batchFlushTimeInterval = 10;
  gathered.push_back(events(1)[0]);
  advanceBy(9.9);
  EXPECT_TRUE(transport_->requests().empty());
  advanceBy(0.1);
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
}

// Asks that come before the main queue gets to them are carried out once, as the latest.
TEST_F(BatchNetTransactionQueue, TimerAsksOfABurstAreCarriedOutOnceAsTheLatest) {
  const auto starts = [this] {
    return entriesOf("BatchNetTransactionQueue",
                     "BatchNetTransactionQueue flush timer starting to wait for timeInterval of 60.000000")
        .size();
  };
  for (int i = 0; i < 5; ++i) batch_->batchFlushTimer_start();
  runUntilIdle();
  EXPECT_EQ(starts(), 1u);
  const auto armed = batch_->batchFlushTimer();
  ASSERT_NE(armed, nullptr);
  for (int i = 0; i < 3; ++i) batch_->batchFlushTimer_start();
  batch_->batchFlushTimer_invalidate();
  runUntilIdle();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(batch_->batchFlushTimer(), nullptr);
  EXPECT_FALSE(armed->isValid());
  batch_->batchFlushTimer_invalidate();
  batch_->batchFlushTimer_start();
  runUntilIdle();
  EXPECT_EQ(starts(), 2u);
  EXPECT_NE(batch_->batchFlushTimer(), nullptr);
}

TEST_F(BatchNetTransactionQueue, RestoredTransactionsAreFlushedOneIntervalAfterLaunch) {
  const Transactions gathered = events(2);
  runUntilIdle();
  EXPECT_EQ(storedUUIDStrings("Batch"), uuidStrings(gathered));
  // The next launch: the first queue ends without flushing.
  batch_->batchFlushTimer_invalidate();
  runUntilIdle();
  batch_.reset();

  const auto relaunched = makeBatchQueue();
  runUntilIdle();  // the serial queue restores the stored list
  EXPECT_EQ(relaunched->netTransactionArrayCount(), 2u);
  advanceBy(59.9);
  EXPECT_TRUE(transport_->requests().empty());
  advanceBy(0.1);
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
}

TEST_F(BatchNetTransactionQueue, AnAppendRepeatedIsGatheredOnceAndSettlesItsAnnouncementOnce) {
  const auto& controller = ZumbrilNetTransactionController::shared();
  const std::int64_t announcedBefore = controller->willBatchNetTransactionCountInt();
  const auto event = events(1)[0];
  EXPECT_EQ(controller->willBatchNetTransactionCountInt(), announcedBefore + 1);
  runUntilIdle();
  batch_->appendNetTransaction(event);
  runUntilIdle();
  EXPECT_EQ(batch_->netTransactionArrayCount(), 1u);
  EXPECT_EQ(entriesOf("BatchNetTransactionQueue", "appendNetTransaction").size(), 2u);
  EXPECT_EQ(controller->willBatchNetTransactionCountInt(), announcedBefore);
}

// Arrivals made before the serial queue gets to them are gathered in one block, and stored once;
// a block dispatched between two arrivals still runs after the first and before the second.
TEST_F(BatchNetTransactionQueue, ABurstOfArrivalsIsGatheredInOneBlockThatKeepsItsPlace) {
  const auto blocksFor = [this](std::size_t count) {
    Transactions made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(makeEvent("burst " + std::to_string(i)));
    runUntilIdle();
    for (const auto& event : made) batch_->appendNetTransaction(event);
    const std::size_t blocks = runUntilIdle();
    EXPECT_EQ(batch_->netTransactionArrayCount(), count);
    EXPECT_EQ(entriesOf("BatchNetTransactionQueue", "persist").size(), 1u);
    batch_->flush();
    runUntilIdle();
    log_.clear();
    return blocks;
  };
  const std::size_t one = blocksFor(1);
  EXPECT_EQ(blocksFor(10), one) << "a block (or more) for each arrival";

  const auto first = makeEvent("before the flush");
  const auto second = makeEvent("after the flush");
  batch_->appendNetTransaction(first);
  batch_->flush();
  batch_->appendNetTransaction(second);
  runUntilIdle();
  EXPECT_EQ(sentBatches().back(), uuidStrings({first}));
  EXPECT_EQ(batch_->netTransactionArrayCount(), 1u);
  EXPECT_EQ(storedUUIDStrings("Batch"), std::vector<std::string>{second->uuidString()});
}

// Arrivals made while a run's block is gathering, with no block dispatched since, join that run:
// the same block gathers them, in order, and stores them once.
TEST_F(BatchNetTransactionQueue, ArrivalsMadeWhileARunIsGatheredJoinItAndAreStoredWithIt) {
  const auto first = makeEvent("first");
  const Transactions later{makeEvent("made while the first is gathered"), makeEvent("made while the second is")};
  runUntilIdle();
  batch_->appendNetTransaction(makeEvent("alone"));
  const std::size_t blocksForOne = runUntilIdle();
  batch_->flush();
  runUntilIdle();
  log_.clear();

  std::size_t asked = 0;
  delegate_->flushAfterItemsCountAskedHook = [&] {
    if (asked < later.size()) batch_->appendNetTransaction(later[asked++]);
  };
  batch_->appendNetTransaction(first);
  const std::size_t blocks = runUntilIdle();
  delegate_->flushAfterItemsCountAskedHook = nullptr;
  const Transactions all{first, later[0], later[1]};
  EXPECT_EQ(uuidStrings(batch_->netTransactionArray()), uuidStrings(all));
  EXPECT_EQ(storedUUIDStrings("Batch"), uuidStrings(all));
  EXPECT_EQ(entriesOf("BatchNetTransactionQueue", "persist").size(), 1u);
  EXPECT_LE(blocks, blocksForOne) << "a block (or more) for an arrival that could have joined the run";
}

TEST_F(BatchNetTransactionQueue, DelegateAnswersNotAbove0GiveTheDefaults) {
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  for (const double interval : {0.0, -1.0, notANumber}) {
    delegate_->batchFlushTimeInterval = interval;
    EXPECT_EQ(batch_->batchNetTransactionQueueDelegate_batchFlushTimeInterval(), 60.0);
  }
  for (const std::int64_t answer : {0, -5}) {
    delegate_->flushAfterItemsCountInteger = answer;
    delegate_->arrayItemsMaximumCountInteger = answer;
    EXPECT_EQ(batch_->batchNetTransactionQueueDelegate_flushAfterItemsCountInteger(), 25);
    EXPECT_EQ(batch_->batchNetTransactionQueueDelegate_arrayItemsMaximumCountInteger(), 25);
  }
  delegate_->batchFlushTimeInterval = 2.5;
  delegate_->flushAfterItemsCountInteger = 4;
  delegate_->arrayItemsMaximumCountInteger = 3;
  const Transactions gathered = events(4);
  runUntilIdle();
  const auto ids = uuidStrings(gathered);
  EXPECT_EQ(sentBatches(), (std::vector<std::vector<std::string>>{{ids[0], ids[1], ids[2]}, {ids[3]}}));
}

TEST_F(BatchNetTransactionQueue, AFlushOfAnEmptyQueueChangesNothingAndLeavesTheTimerArmed) {
  batch_->batchFlushTimer_start();
  runUntilIdle();
  const auto armed = batch_->batchFlushTimer();
  ASSERT_NE(armed, nullptr);
  batch_->flush();
  runUntilIdle();
  EXPECT_EQ(batch_->batchFlushTimer(), armed);
  EXPECT_TRUE(armed->isValid());
  EXPECT_EQ(countOf(flushes().at(0)), ZMObject(0));
  EXPECT_EQ(entriesOf("BatchNetTransactionQueue", "persist").size(), 0u);
}

TEST_F(BatchNetTransactionQueue, TheMembersOfABatchThatCannotBeMadeStayGathered) {
  const Transactions gathered = events(3);
  runUntilIdle();
  delegate_->configurationGuardCheckSuccessfulBool = false;  // no batch can be made
  advanceBy(60);
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(uuidStrings(batch_->netTransactionArray()), uuidStrings(gathered));
  EXPECT_EQ(storedUUIDStrings("Batch"), uuidStrings(gathered));

  delegate_->configurationGuardCheckSuccessfulBool = true;
  advanceBy(60);  // tried again one interval later
  EXPECT_EQ(sentBatches(), std::vector<std::vector<std::string>>{uuidStrings(gathered)});
}

// Each hand-over that ends takes its own members, and only those, out of the hand-over array and
// the stored list, whichever of two ends first.
TEST_F(BatchNetTransactionQueue, AHandOverThatEndsTakesOutItsOwnMembersInEitherOrder) {
  for (const bool laterFirstBool : {false, true}) {
    SCOPED_TRACE(laterFirstBool ? "the later hand-over ends first" : "in order");
    // A send queue that keeps each hand-over's block until the test runs it.
    const auto held = std::make_shared<ZMTestSendNetTransactionQueue>();
    held->keepsDidPersistBlocksBool = true;
    delegate_->sendQueue = held;
    const Transactions earlier = events(25);
    runUntilIdle();
    const Transactions later = events(25);
    runUntilIdle();
    const std::vector<std::function<void()>> blocks = held->didPersistBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    Transactions both = earlier;
    both.insert(both.end(), later.begin(), later.end());
    EXPECT_EQ(uuidStrings(batch_->handOverNetTransactionArray()), uuidStrings(both));

    const Transactions& endsLast = laterFirstBool ? earlier : later;
    blocks[laterFirstBool ? 1 : 0]();
    runUntilIdle();
    EXPECT_EQ(uuidStrings(batch_->handOverNetTransactionArray()), uuidStrings(endsLast));
    EXPECT_EQ(storedUUIDStrings("Batch"), uuidStrings(endsLast));
    blocks[laterFirstBool ? 0 : 1]();
    runUntilIdle();
    EXPECT_TRUE(batch_->handOverNetTransactionArray().empty());
    EXPECT_TRUE(storedList("Batch").isNil());
  }
}

// At every write of either list, and at the end, every request that ever reached the batch queue's
// stored list is in it or inside a batch of the send queue's stored list. The server is out of
// reach, so nothing completes; each seed interleaves the queues differently.
TEST_F(BatchNetTransactionQueue, AGatheredRequestIsNeverMissingFromBothStoredLists) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    installScheduler(seed);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
    ZMURLTransport::setDefaultTransport(transport_);
    send_ = makeSendQueue();
    batch_ = makeBatchQueue();

    std::set<std::string> arrived;
    std::size_t checks = 0;
    const auto check = [&] {
      ++checks;
      const auto gathered = storedUUIDStrings("Batch");
      arrived.insert(gathered.begin(), gathered.end());
      std::set<std::string> held(gathered.begin(), gathered.end());
      const auto sent = storedUUIDStrings("Send", true);
      held.insert(sent.begin(), sent.end());
      for (const std::string& id : arrived) EXPECT_EQ(held.count(id), 1u) << id << " is in neither stored list";
    };
    auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
          // Printed just before the list is set: the store then holds the state of the last write.
          if (notification.userInfo.objectForKey("formattedString") == ZMObject("persist")) check();
        });
    const Transactions gathered = events(70);
    advanceBy(61);
    ZMNotificationCenter::defaultCenter().removeObserver(observer);
    check();

    EXPECT_EQ(arrived.size(), 70u);
    EXPECT_GT(checks, 3u);
    // Every one ended inside a batch that the send queue holds for its retries.
    const std::size_t batches = send_->netTransactionArrayCount();
    EXPECT_GE(batches, 3u);
    EXPECT_EQ(storedUUIDStrings("Send", true).size(), batches + 70);
    EXPECT_TRUE(storedList("Batch").isNil());
  }
}

// A death between the send queue's store of a hand-over's batch and the batch queue's store of its
// emptied list leaves the batch's members in both stored lists. The next launch restores them in
// both queues, and still sends each once: whichever of the restored batch and the batch queue's
// flush comes first, and also when the flush makes one batch of them and of requests gathered after
// the hand-over.
TEST_F(BatchNetTransactionQueue, MembersStoredInBothListsByADeathInTheHandOverAreSentOnceByTheNextLaunch) {
  struct Case {
    const char* name;
    std::size_t gatheredLater;  // gathered after the hand-over, before the death
    std::int64_t arrayItemsMaximumCountInteger;  // at the next launch
    bool handedOverFirstBool;  // the batch queue flushes before the restored batch may be sent
  };
  const Case cases[] = {
      {"the restored batch is sent first", 0, 0, false},
      {"the batch queue hands its members over first", 0, 0, true},
      {"one batch of its members and of later requests", 2, 30, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
    ZMURLTransport::setDefaultTransport(transport_);
    delegate_->arrayItemsMaximumCountInteger = 0;
    send_ = makeSendQueue();
    batch_ = makeBatchQueue();
    // The hand-over's batch waits in the send queue for its retry.
    const Transactions members = events(25);
    runUntilIdle();
    const Transactions later = events(each.gatheredLater);
    runUntilIdle();
    ASSERT_EQ(storedUUIDStrings("Send", true).size(), 26u);
    batch_->batchFlushTimer_invalidate();
    runUntilIdle();
    send_.reset();
    batch_.reset();
    runUntilIdle();
    // The batch queue's list as the death left it: the members still in it, ahead of those later.
    Transactions gathered = members;
    gathered.insert(gathered.end(), later.begin(), later.end());
    ZMArray stored;
    for (const auto& netTransaction : gathered) stored.push_back(netTransaction->persistedDictionary());
    ZumbrilArrayValid::arrayValidWithNameString("BatchNetTransactionQueue.netTransactionArrayValid",
                                                "BatchLegacyNTQ.netTransactionArrayValid", ZMObject(), delegate_)
        ->setValueArray(ZMObject(std::move(stored)));

    // The next launch, in the tracker's order, with the server answering.
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    const std::size_t sentBefore = transport_->requests().size();
    delegate_->arrayItemsMaximumCountInteger = each.arrayItemsMaximumCountInteger;
    batch_ = makeBatchQueue();
    send_ = makeSendQueue();
    runUntilIdle();
    ASSERT_EQ(batch_->netTransactionArrayCount(), gathered.size());
    if (each.handedOverFirstBool) {
      batch_->flush();
      runUntilIdle();
    }
    application().didBecomeActive();
    advanceBy(61);

    std::map<std::string, int> sentCounts;
    const auto requests = transport_->requests();
    for (std::size_t i = sentBefore; i < requests.size(); ++i) {
      for (const std::string& id : sentUUIDStrings(requests[i])) ++sentCounts[id];
    }
    std::map<std::string, int> once;
    for (const std::string& id : uuidStrings(gathered)) once[id] = 1;
    EXPECT_EQ(sentCounts, once);
    EXPECT_TRUE(storedList("Batch").isNil());
    EXPECT_TRUE(storedList("Send").isNil());
  }
}

}  // namespace
