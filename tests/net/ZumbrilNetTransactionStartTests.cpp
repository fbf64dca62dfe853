// The start routing, the announcement of batchable transactions and the 120 s guard, in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "platform/ZMTimer.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"

namespace {

using Message = ZMTestQueueMessage;

// A transport that never answers until told to end its exchanges.
class SilentTransport final : public ZMURLTransport {
 public:
  // The request is dropped and the receiver is kept, so the exchange stays open and the
  // transaction behind it keeps waiting. started() counts the receivers held, so it goes back to 0
  // once cancelAll() has run.
  void startExchange(ZMURLTransportRequest, std::shared_ptr<ZMURLTransportReceiver> receiver) override {
    receivers_.push_back(std::move(receiver));
  }
  std::size_t started() const { return receivers_.size(); }
  void cancelAll() {
    for (auto& receiver : receivers_) receiver->transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Cancelled));
    receivers_.clear();
  }

 private:
  std::vector<std::shared_ptr<ZMURLTransportReceiver>> receivers_;
};

class NetTransactionStart : public NetTransactionTest {
 protected:
  // The count is read from the shared controller, not from the fixture, so the tests take a
  // reading first and compare against that instead of against 0.
  std::int64_t announcedCount() const {
    return ZumbrilNetTransactionController::shared()->willBatchNetTransactionCountInt();
  }
  // Gives the running flag as the send queue recorded it with each message. For the messages
  // {Append, Complete} the result {true, true} means that the flag was still set when the queue
  // was told Complete.
  std::vector<bool> runningAtEachMessage() const {
    std::vector<bool> running;
    for (const auto& record : sendQueue_->records()) running.push_back(record.startIsRunningBool);
    return running;
  }
};

// One row of the routing: the state it sets up, and what one start then does.
struct RoutingCase {
  const char* name;
  std::function<std::shared_ptr<ZumbrilNetTransaction>()> arrange;
  std::vector<Message> sendQueue;  // what the send queue was told, over the whole row
  std::vector<bool> runningAtSendQueue;
  bool batchQueueAppend;
  std::size_t requests;
  bool completeBool;
  std::optional<ZMCompletion> completion;
  const char* logged;            // an entry that must have been printed, or nullptr
  const char* requestSection;    // a section of the "REQUEST" entry, or nullptr (no entry at all)
  bool startBool = false;        // a start is requested for when the captures have answered
};

TEST_F(NetTransactionStart, RoutesByTheStateItReads) {
  // The 5 s delay keeps an exchange open across runUntilIdle(), which does not move the clock on
  // to the answer. The running row points its endpoint here, so that the second start finds the
  // transaction still running.
  transport_->setAnswer("/track/slow", ZMFakeAnswer::json(200, R"({"success": true})").after(5));
  // Makes a complete transaction from the stored form of an incomplete one by adding the flag. It
  // is restored without a start, so the warning the row looks for comes from the one start in the
  // loop.
  const auto completeStored = [&] {
    auto identityLink = makeIdentityLink(false);
    runUntilIdle();
    ZMDictionary stored = identityLink->persistedDictionary().dictionaryValue();
    stored.setObject(ZMObject(true), "completeBoolNumber");
    return ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, false);
  };
  const RoutingCase cases[] = {
      {"complete", completeStored, {Message::Complete}, {false}, false, 0, true, std::nullopt,
       "WARNING - Attempted to start a NetTransaction that was already complete", nullptr},
      {"captures pending",
       [&] {
         // The calculation block never calls its completion, so one capture stays pending. The
         // start in the loop is then only remembered, which startBool() shows, and neither the
         // queues nor the transport hear of it.
         auto late = ZumbrilStringValid::stringValidWithNameString("Tracker.sdkVersionStringValid", nullptr, nullptr,
                                                                   std::nullopt, std::nullopt, validDelegate_);
         late->setAsynchronousCalculatedRawValueObjectBlock(
             [](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock) {});
         delegate_->registry = makeValidArrayDictionary({late});
         auto identityLink = makeIdentityLink(false);
         runUntilIdle();  // the count rises on the transaction's queue
         delegate_->registry = registry_;
         return identityLink;
       },
       {}, {}, false, 0, false, std::nullopt, nullptr, nullptr, true},
      {"running",
       [&] {
         // The row's own copy of the spec gets the slow endpoint. makeIdentityLink() already
         // starts the transaction, so the loop's start is the second one: it gives the warning,
         // while the request count stays at 1 and the send queue keeps its single Append.
         spec("IdentityLinkNetTransaction").setEndpointString(ZMObject("https://{HOSTNAME}/track/slow"));
         auto identityLink = makeIdentityLink();
         runUntilIdle();
         return identityLink;
       },
       {Message::Append}, {true}, false, 1, false, std::nullopt,
       "WARNING - Attempted to start a NetTransaction that was already running", "urlRequest"},
      {"batchable, even when it may not start",
       [&] {
         // With mayStartBool false the event still goes to the batch queue, so that route does not
         // wait for this answer. In the next row the same refusal sends an unbatched kind to the
         // send queue, with the running flag clear and no request.
         delegate_->mayStartBool = false;
         return makeEvent("purchase");
       },
       {}, {}, true, 0, false, std::nullopt, nullptr, nullptr},
      {"may not start",
       [&] {
         delegate_->mayStartBool = false;
         return makeIdentityLink(false);
       },
       {Message::Append}, {false}, false, 0, false, std::nullopt, nullptr, nullptr},
      {"blacklisted",
       [&] {
         // A blacklisted transaction goes to neither queue and is not completed. What the start
         // leaves behind is a REQUEST entry with the skipped section.
         delegate_->blacklisted = [](const auto&) { return true; };
         return makeIdentityLink(false);
       },
       {}, {}, false, 0, false, std::nullopt, nullptr, "DISABLED - SKIPPED"},
      {"no body where one is required",
       [&] {
         // Without a body format there is no body, and this spec still requires one. The
         // transaction is completed by dropping, and Complete comes without an Append before it,
         // so the body check ends the start before anything is queued or sent.
         spec("IdentityLinkNetTransaction").setRequestBodyDictionaryFormat(nullptr);
         return makeIdentityLink(false);
       },
       {Message::Complete}, {true}, false, 0, true, ZMCompletion::ByDropping, nullptr,
       "passesRequestBodyObjectRequiredBoolCheckBool"},
      {"no body where none is required",
       [&] {
         spec("IdentityLinkNetTransaction").setRequestBodyDictionaryFormat(nullptr);
         spec("IdentityLinkNetTransaction").setRequestBodyObjectRequiredBoolNumber(ZMObject(false));
         return makeIdentityLink(false);
       },
       {Message::Append, Message::Complete}, {true, true}, false, 1, true, ZMCompletion::Successfully, nullptr,
       "urlRequest"},
      {"posted, a kind nobody makes again", [&] { return makeIdentityLink(false); },
       {Message::Append, Message::Complete}, {true, true}, false, 1, true, ZMCompletion::Successfully, nullptr,
       "requestBodyObject"},
      {"posted, a kind its start-up task makes again", [&] { return make("InitNetTransaction", nullptr, false); },
       {Message::Complete}, {true}, false, 1, true, ZMCompletion::Successfully, nullptr, "requestBodyObject"},
  };
  for (const RoutingCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto specs = delegate_->specs;
    delegate_->specs = ZMTestNetTransactionDelegate::builtInSpecs();  // each row changes only its own copy
    for (auto& [name, each] : *delegate_->specs) completions_->attach(*each, completions_);
    // Transport and batch queue keep their records from row to row, so differences are compared;
    // the send queue and the log are cleared and compared whole. This comes before arrange(),
    // which may already send or log something.
    const std::size_t requestsBefore = transport_->requests().size();
    const std::size_t appendsBefore = batchQueue_->records().size();
    sendQueue_->clear();
    log_.clear();

    auto netTransaction = row.arrange();
    ASSERT_NE(netTransaction, nullptr);
    netTransaction->start();
    runUntilIdle();

    EXPECT_EQ(sendQueue_->messages(), row.sendQueue);
    EXPECT_EQ(runningAtEachMessage(), row.runningAtSendQueue);
    EXPECT_EQ(batchQueue_->records().size() - appendsBefore, row.batchQueueAppend ? 1u : 0u);
    if (row.batchQueueAppend) {
      EXPECT_FALSE(batchQueue_->records().back().startIsRunningBool);
    }
    EXPECT_EQ(transport_->requests().size() - requestsBefore, row.requests);
    EXPECT_EQ(netTransaction->completeBool(), row.completeBool);
    EXPECT_EQ(netTransaction->startBool(), row.startBool);
    const auto completions = completions_->recordsFor(netTransaction);
    if (row.completion) {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].completion, *row.completion);
    } else {
      EXPECT_TRUE(completions.empty());
    }
    if (row.logged != nullptr) {
      EXPECT_EQ(count(row.logged), 1u);
    }
    const ZMObject sections = lastSections("REQUEST", netTransaction);
    if (row.requestSection == nullptr) {
      EXPECT_TRUE(sections.isNil());
    } else {
      EXPECT_TRUE(sections.dictionaryValue().contains(row.requestSection));
    }

    advanceBy(10);  // lets a slow exchange end
    // By now 10 s have passed, more than the 5 s of the slow answer and far less than the guard's
    // 120 s, so a clear flag here was not the guard's doing.
    EXPECT_FALSE(netTransaction->startIsRunningBool());
    delegate_->mayStartBool = true;
    delegate_->blacklisted = nullptr;
    delegate_->specs = specs;
  }
}

TEST_F(NetTransactionStart, ASkippedTransactionShowsItself) {
  delegate_->blacklisted = [](const auto&) { return true; };
  auto skipped = makeIdentityLink();
  runUntilIdle();
  EXPECT_EQ(lastSections("REQUEST", skipped).objectForKey("DISABLED - SKIPPED"), ZMObject(skipped->description()));
  EXPECT_NE(skipped->description().find("IdentityLinkNetTransaction"), std::string::npos);
  EXPECT_NE(skipped->description().find(skipped->uuidString()), std::string::npos);
}

// An announcement raises the shared count by one and has to be taken back exactly once, whichever
// way the transaction goes: arrival at the batch queue, another route, or destruction. Each part
// below therefore ends by comparing the count with the first reading.
TEST_F(NetTransactionStart, ABatchableTransactionIsAnnouncedOnceAndSettledOnce) {
  const std::int64_t before = announcedCount();
  auto event = makeEvent("purchase", true);
  // Announced on the calling thread, before anything runs.
  EXPECT_TRUE(event->signaledWillBatchNetTransactionBool());
  EXPECT_EQ(announcedCount(), before + 1);
  runUntilIdle();
  EXPECT_EQ(batchQueue_->appended(), std::vector<std::shared_ptr<ZumbrilNetTransaction>>{event});
  EXPECT_FALSE(event->signaledWillBatchNetTransactionBool());
  EXPECT_EQ(announcedCount(), before);
  // A second arrival report of the same transaction changes nothing.
  batchQueue_->appendNetTransaction(event);
  EXPECT_EQ(announcedCount(), before);

  // Routed elsewhere: no batch queue to go to, or complete already.
  delegate_->batchQueue = nullptr;
  auto unqueued = makeEvent("purchase", true);
  EXPECT_EQ(announcedCount(), before + 1);
  runUntilIdle();
  EXPECT_EQ(announcedCount(), before);
  delegate_->batchQueue = batchQueue_;
  ZMDictionary stored = event->persistedDictionary().dictionaryValue();
  stored.setObject(ZMObject(true), "completeBoolNumber");
  auto complete = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(ZMObject(stored), delegate_, true);
  EXPECT_EQ(announcedCount(), before + 1);
  runUntilIdle();
  EXPECT_EQ(announcedCount(), before);

  // Destroyed before it arrived.
  batchQueue_->reportsArrival = false;
  auto lost = makeEvent("purchase", true);
  runUntilIdle();
  EXPECT_EQ(announcedCount(), before + 1);
  // The queue took the event without reporting its arrival, so the announcement is still open. The
  // event lives until its last holder is gone: the test's pointer goes first, then the old queue,
  // which both batchQueue_ and the delegate referred to, so both get the new one.
  lost.reset();
  batchQueue_ = std::make_shared<ZMTestBatchNetTransactionQueue>();  // lets go of what it was given
  delegate_->batchQueue = batchQueue_;
  EXPECT_EQ(announcedCount(), before);
}

TEST_F(NetTransactionStart, TheGuardClearsARunningFlagThatNothingElseClears) {
  auto silent = std::make_shared<SilentTransport>();
  ZMURLTransport::setDefaultTransport(silent);
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  ASSERT_EQ(silent->started(), 1u);
  EXPECT_TRUE(identityLink->startIsRunningBool());
  ASSERT_NE(identityLink->startIsRunningBoolTimeoutTimer(), nullptr);
  EXPECT_TRUE(identityLink->startIsRunningBoolTimeoutTimer()->isValid());

  // The start at 119.5 s is turned away with a warning and does not renew the guard: 0.5 s later,
  // 120 s after the first start, the guard fires and clears the flag.
  advanceBy(119.5);
  identityLink->start();
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already running"), 1u);
  EXPECT_TRUE(identityLink->startIsRunningBool());
  advanceBy(0.5);
  EXPECT_EQ(count("startIsRunningBoolTimeoutTimer experienced an unexpected timeout"), 1u);
  EXPECT_FALSE(identityLink->startIsRunningBool());
  EXPECT_EQ(identityLink->startIsRunningBoolTimeoutTimer(), nullptr);
  // Nothing else: not completed, not queued again, not retried.
  EXPECT_TRUE(completions_->recordsFor(identityLink).empty());
  EXPECT_EQ(sendQueue_->messages(), std::vector<Message>{Message::Append});
  EXPECT_EQ(silent->started(), 1u);
  silent->cancelAll();
  runUntilIdle();

  // A guard whose flag was cleared in time goes without firing.
  ZMURLTransport::setDefaultTransport(transport_);
  transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})").after(1));
  log_.clear();
  auto answered = makeIdentityLink();
  runUntilIdle();
  // A weak pointer, so that the test does not keep the guard alive. After the answer at 1 s the
  // guard may be destroyed or merely invalid, and both are accepted; the advance to 202 s then
  // shows that it logs nothing.
  const std::weak_ptr<ZMTimer> guard = answered->startIsRunningBoolTimeoutTimer();
  ASSERT_FALSE(guard.expired());
  advanceBy(2);
  EXPECT_FALSE(answered->startIsRunningBool());
  const std::shared_ptr<ZMTimer> stillHeld = guard.lock();
  EXPECT_TRUE(!stillHeld || !stillHeld->isValid());
  advanceBy(200);
  EXPECT_EQ(count("startIsRunningBoolTimeoutTimer"), 0u);
}

TEST_F(NetTransactionStart, EachGuardFiresOneHundredTwentySecondsAfterItsOwnStart) {
  auto silent = std::make_shared<SilentTransport>();
  ZMURLTransport::setDefaultTransport(silent);
  // Two started together (their guards asked for in one burst), a third 30 s later, and a
  // batchable event among them, which is handed over without a guard.
  auto first = makeIdentityLink();
  auto second = makeIdentityLink();
  auto event = makeEvent("purchase", true);
  runUntilIdle();
  advanceBy(30);
  auto third = makeIdentityLink();
  runUntilIdle();
  ASSERT_EQ(silent->started(), 3u);
  EXPECT_EQ(batchQueue_->appended(), std::vector<std::shared_ptr<ZumbrilNetTransaction>>{event});
  EXPECT_FALSE(event->startIsRunningBool());
  EXPECT_EQ(event->startIsRunningBoolTimeoutTimer(), nullptr);

  const auto running = [&] {
    return std::vector<bool>{first->startIsRunningBool(), second->startIsRunningBool(), third->startIsRunningBool()};
  };
  // The first two started at 0 s and the third at 30 s. This stops at 119.9 s, with all three
  // still running; 0.1 s more clears the first two at 120 s. The third is still running at 149.9 s
  // and is cleared at 150 s. A timer shared by the three would fail one of these checks.
  advanceBy(89.9);
  EXPECT_EQ(running(), (std::vector<bool>{true, true, true}));
  advanceBy(0.1);
  EXPECT_EQ(running(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(count("startIsRunningBoolTimeoutTimer experienced an unexpected timeout"), 2u);
  advanceBy(29.9);
  EXPECT_TRUE(third->startIsRunningBool());
  advanceBy(0.1);
  EXPECT_EQ(running(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(count("startIsRunningBoolTimeoutTimer experienced an unexpected timeout"), 3u);
  for (const auto& each : {first, second, third}) EXPECT_EQ(each->startIsRunningBoolTimeoutTimer(), nullptr);
  EXPECT_EQ(event->startIsRunningBoolTimeoutTimer(), nullptr);
  silent->cancelAll();
}

TEST_F(NetTransactionStart, AGuardAskLeftUnrunByAStoppedSchedulerHoldsBackNoLaterGuard) {
  auto silent = std::make_shared<SilentTransport>();
  ZMURLTransport::setDefaultTransport(silent);
  // An ask on its way to the main queue of another scheduler, which goes without running it.
  auto unrun = makeIdentityLink(false);
  const auto installed = ZMScheduler::backend();
  auto other = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(other);
  // The ask goes to the backend installed at this moment, so it lands on the other scheduler's
  // main queue. The usual backend is put back before that scheduler is let go, and the ask goes
  // with it.
  unrun->startIsRunningBoolTimeoutTimer_configure();
  ZMScheduler::setBackend(installed);
  other.reset();
  unrun.reset();

  auto identityLink = makeIdentityLink();
  runUntilIdle();
  ASSERT_EQ(silent->started(), 1u);
  // If the lost ask still counted as under way, a later guard could wait for it for ever. Here the
  // next transaction gets its timer, and its flag is cleared after 120 s as usual.
  ASSERT_NE(identityLink->startIsRunningBoolTimeoutTimer(), nullptr);
  advanceBy(120);
  EXPECT_FALSE(identityLink->startIsRunningBool());
  EXPECT_EQ(count("startIsRunningBoolTimeoutTimer experienced an unexpected timeout"), 1u);
  silent->cancelAll();
}

TEST_F(NetTransactionStart, AStartCutShortByAnExceptionClearsTheRunningFlag) {
  delegate_->mayStartHook = [](const auto&) { throw std::runtime_error("the rule failed"); };
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  EXPECT_EQ(count("EXCEPTION (CAUGHT) 78ba5ace-c4d5-4ef8-bb52-0bfb5e51b27f"), 1u);
  EXPECT_FALSE(identityLink->startIsRunningBool());
  EXPECT_TRUE(transport_->requests().empty());
  delegate_->mayStartHook = nullptr;
  // A flag left set would make this start end in the already-running warning. Since it was cleared
  // when the exception was caught, the same transaction goes out now that the hook is gone.
  identityLink->start();
  runUntilIdle();
  EXPECT_EQ(transport_->requests().size(), 1u);
}

}  // namespace
