// Transactions over real TLS against the local measurement server, on the threaded backend: the
// success rule's table, the response-size cap, and two starts at once. Every wait is on a
// condition, with a bound.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "tests/net/ZumbrilNetTransactionSuccessRuleCases.hpp"
#include "testing/ZMMeasurementServer.hpp"

namespace {

// Real seconds, well above the slowest answer used here, which comes after 3; a transaction that
// never completes fails its test instead of hanging it.
constexpr double kWaitBound = 20;

// Hands exchanges on with shorter time-outs, so that a time-out takes a second, not twenty.
class ShortTimeOutTransport final : public ZMURLTransport {
 public:
  ShortTimeOutTransport(std::shared_ptr<ZMURLTransport> transport, double seconds)
      : transport_(std::move(transport)), seconds_(seconds) {}
  void startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver> receiver) override {
    // The request arrives by value, so both limits are replaced on this copy before the wrapped
    // transport takes it over; certificate checks stay with that transport.
    request.timeoutIntervalForRequest = seconds_;
    request.timeoutIntervalForResource = seconds_;
    transport_->startExchange(std::move(request), std::move(receiver));
  }

 private:
  const std::shared_ptr<ZMURLTransport> transport_;
  const double seconds_;
};

// Completions run on other threads, so a test must wait for them before it reads a result. The
// scheduler backend, the default transport and the standard user defaults are process-wide, so
// SetUp installs them and TearDown takes them away again.
class NetTransactionOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_ = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr});
    ZMScheduler::setBackend(scheduler_);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    server_ = ZMMeasurementServer::start();
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, which is
    // why that checks server_ before it stops it.
    ASSERT_NE(server_, nullptr);
    trusting_ = makeTransport({server_->certificateAuthorityFile()});
    ZMURLTransport::setDefaultTransport(trusting_);
    delegate_->setHostnameString(ZMObject(server_->hostName()));
    delegate_->sendQueue = sendQueue_;
    registry_ = makeValidArrayDictionary({values_.string("Tracker.sdkVersionStringValid", "9.9.9")});
    delegate_->registry = registry_;
    for (auto& [name, spec] : *delegate_->specs) completions_->attach(*spec, completions_);
  }
  void TearDown() override {
    // Transports go first, while the server and the scheduler are still there; the scheduler is
    // released last, after it has ceased to be the backend.
    for (auto& transport : transports_) transport->shutdown();
    if (server_) server_->stop();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMScheduler::setBackend(nullptr);
    scheduler_.reset();
  }

  // Each transport made here is kept in the list, so TearDown also shuts down one that has since
  // been replaced as the default.
  std::shared_ptr<ZMCurlTransport> makeTransport(ZMCurlTransport::Options options) {
    transports_.push_back(ZMCurlTransport::make(std::move(options)));
    return transports_.back();
  }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> make(const char* specName, bool startBool = true) {
    auto local = makeValidArrayDictionary(
        {values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}})});
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
        ZMObject(specName), local, delegate_, startBool);
  }
  // Waits until the transaction's completion has run and its running flag is clear.
  bool waitForCompletion(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
    // Both conditions are awaited because the table's check reads both: a record alone does not
    // show that startIsRunningBool is already false.
    return scheduler_->waitUntil(
        [&] { return !completions_->recordsFor(netTransaction).empty() && !netTransaction->startIsRunningBool(); },
        kWaitBound);
  }
  std::size_t count(std::string_view beginning) const { return log_.countBeginningWith(beginning); }

  ZMLogCapture log_;
  std::shared_ptr<ZMThreadedScheduler> scheduler_;
  std::unique_ptr<ZMMeasurementServer> server_;
  std::vector<std::shared_ptr<ZMCurlTransport>> transports_;
  std::shared_ptr<ZMCurlTransport> trusting_;
  // Must be declared before values_, which is initialised from it.
  std::shared_ptr<ZMTestValidDelegate> validDelegate_ = std::make_shared<ZMTestValidDelegate>();
  ZMTestValues values_{validDelegate_};
  ZumbrilValidArrayDictionaryPointer registry_;
  std::shared_ptr<ZMTestNetTransactionDelegate> delegate_ = std::make_shared<ZMTestNetTransactionDelegate>();
  std::shared_ptr<ZMTestSendNetTransactionQueue> sendQueue_ = std::make_shared<ZMTestSendNetTransactionQueue>();
  std::shared_ptr<ZMCompletionRecorder> completions_ = std::make_shared<ZMCompletionRecorder>();
};

TEST_F(NetTransactionOverTLS, TheSuccessRuleTable) {
  const auto untrusting = makeTransport({});
  const auto shortTimeOut = std::make_shared<ShortTimeOutTransport>(trusting_, 1.0);
  for (const ZMSuccessRuleCase& row : successRuleCases()) {
    for (const ZMSuccessRuleKind& kind : kZMSuccessRuleKinds) {
      SCOPED_TRACE(std::string(row.name) + ", " + kind.specName);
      log_.clear();
      ZMMeasurementServerAnswer answer;
      answer.statusCode = row.statusCode;
      answer.body = row.body;
      answer.contentType = row.contentType;
      // Each case is arranged before the transaction is made, since making it starts it. The
      // time-out row sets a success that comes after 3 seconds against a limit of 1, so a limit
      // that did not work would show as Successfully.
      switch (row.failure) {
        case ZMSuccessRuleFailure::None: server_->setAnswer(kind.path, answer); break;
        case ZMSuccessRuleFailure::RefusedConnection:
          delegate_->setHostnameString(ZMObject("127.0.0.1:" + std::to_string(ZMMeasurementServer::closedPort())));
          break;
        case ZMSuccessRuleFailure::UntrustedCertificate: ZMURLTransport::setDefaultTransport(untrusting); break;
        case ZMSuccessRuleFailure::TimedOut:
          server_->setAnswer(kind.path, ZMMeasurementServerAnswer::json(200, R"({"success":true})").after(3));
          ZMURLTransport::setDefaultTransport(shortTimeOut);
          break;
      }
      const auto netTransaction = make(kind.specName);
      ASSERT_TRUE(waitForCompletion(netTransaction));
      expectSuccessRuleOutcome(row, kind, netTransaction, *completions_, *sendQueue_,
                               count("WARNING - response responseData json serialization failed with an error"));
      // Undone after each run whatever the row was; without it the next row would still meet the
      // closed port or the untrusting transport.
      delegate_->setHostnameString(ZMObject(server_->hostName()));
      ZMURLTransport::setDefaultTransport(trusting_);
    }
  }
}

TEST_F(NetTransactionOverTLS, AResponseBodyOverTheCapIsATransportError) {
  // The cap is 1024 bytes and the answer 64 * 1024 = 65,536, so the body passes the cap long
  // before it ends.
  ZMURLTransport::setDefaultTransport(makeTransport({server_->certificateAuthorityFile(), 1024}));
  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::huge(64 * 1024));
  const auto identityLink = make("IdentityLinkNetTransaction");
  ASSERT_TRUE(waitForCompletion(identityLink));
  const auto records = completions_->recordsFor(identityLink);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].completion, ZMCompletion::WithError);
  ASSERT_TRUE(ZMURLError::fromObject(records[0].object).has_value());
  EXPECT_EQ(ZMURLError::fromObject(records[0].object)->code(), ZMURLErrorCode::ResponseTooLarge);
  EXPECT_FALSE(identityLink->completeBool());
  EXPECT_TRUE(sendQueue_->holds(identityLink));
}

// Eight threads call start on one idle transaction: one must post, and the other seven must each
// leave a warning.
TEST_F(NetTransactionOverTLS, StartsAtOnceFromManyThreadsPostOnce) {
  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::json(200, R"({"success":true})").after(0.5));
  const auto identityLink = make("IdentityLinkNetTransaction", false);
  constexpr int kStarters = 8;
  // Releases the threads together once all eight have arrived, so that the calls to start overlap
  // as far as they can.
  std::latch ready(kStarters);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      ready.arrive_and_wait();
      identityLink->start();
    });
  }
  for (auto& starter : starters) starter.join();
  ASSERT_TRUE(waitForCompletion(identityLink));
  EXPECT_EQ(server_->requests("/track/json").size(), 1u);
  // With the answer held back half a second, a late caller normally finds the transaction running,
  // but one that comes after the answer finds it complete. Either warning counts, and 8 starters
  // must give 7.
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already running") +
                count("WARNING - Attempted to start a NetTransaction that was already complete"),
            static_cast<std::size_t>(kStarters - 1));
  EXPECT_TRUE(identityLink->completeBool());
}

}  // namespace
