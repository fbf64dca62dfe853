// The session over the fake transport, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ZMClock.hpp"
#include "platform/ZMURLSession.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMRecordingSessionDelegate.hpp"
#include "testing/ZMVirtualTimeTest.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

using Kind = ZMRecordingSessionDelegate::Event::Kind;

class URLSession : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    transport_ = ZMFakeTransport::make();
  }

  // The configuration the transactions use: ordered headers, both time-outs 20 s.
  ZMURLSessionConfiguration configuration() const {
    auto configuration = ZMURLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.setHTTPAdditionalHeaders(
        {{"Accept", "application/json"}, {"User-Agent", "Host/1.0 (Linux)"}, {"Content-Type", "application/json"}});
    configuration.setTimeoutIntervalForRequest(20);
    configuration.setTimeoutIntervalForResource(20);
    configuration.setTransport(transport_);
    return configuration;
  }

  static ZMURLRequest post(const std::string& path, std::string_view body = R"({"nt_id":"1"})") {
    auto request = ZMURLRequest::requestWithURL(*ZMURL::URLWithString("https://collect.example.com" + path));
    request.setHTTPMethod("POST");
    request.setHTTPBody(ZMBytes(body.begin(), body.end()));
    return request;
  }

  // Sends one request on a new session and releases the session, as a transaction does.
  std::shared_ptr<ZMRecordingSessionDelegate> send(const ZMURLRequest& request) {
    auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
    auto session = ZMURLSession::sessionWithConfiguration(configuration(), delegate);
    session->dataTaskWithRequest(request)->resume();
    session->finishTasksAndInvalidate();
    return delegate;
  }

  std::shared_ptr<ZMFakeTransport> transport_;
};

// A transport that lets an exchange go without ending it: the task still ends, as cancelled.
TEST_F(URLSession, AnExchangeTheTransportLetsGoUnfinishedEndsCancelled) {
  class Dropping final : public ZMURLTransport {
   public:
    void startExchange(ZMURLTransportRequest, std::shared_ptr<ZMURLTransportReceiver>) override {}
  };
  auto configuration = this->configuration();
  configuration.setTransport(std::make_shared<Dropping>());
  auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
  auto session = ZMURLSession::sessionWithConfiguration(configuration, delegate);
  session->dataTaskWithRequest(post("/track/json"))->resume();
  session->finishTasksAndInvalidate();
  std::weak_ptr<ZMURLSession> weakSession = session;
  session.reset();
  runUntilIdle();
  ASSERT_EQ(delegate->completionCount(), 1u);
  ASSERT_TRUE(delegate->events().back().error.has_value());
  EXPECT_EQ(delegate->events().back().error->code(), ZMURLErrorCode::Cancelled);
  EXPECT_TRUE(weakSession.expired());
  EXPECT_EQ(delegate.use_count(), 1) << "the session let its delegate go";
}

// The scheduler stops while an answer waits: the completion never runs, and a delegate that holds
// its session (as a transaction does) is let go all the same instead of keeping both alive; also
// when the session was not invalidated yet, as a transaction's is not before its completion.
TEST_F(URLSession, AnExchangeThatCanNoLongerEndLetsItsDelegateGo) {
  class HoldingDelegate final : public ZMURLSessionDelegate {
   public:
    void URLSession_dataTask_didReceiveResponse(const std::shared_ptr<ZMURLSession>&,
                                                const std::shared_ptr<ZMURLSessionDataTask>&,
                                                const ZMHTTPURLResponse&) override {}
    void URLSession_dataTask_didReceiveData(const std::shared_ptr<ZMURLSession>&,
                                            const std::shared_ptr<ZMURLSessionDataTask>&, const ZMBytes&) override {}
    void URLSession_task_didCompleteWithError(const std::shared_ptr<ZMURLSession>&,
                                              const std::shared_ptr<ZMURLSessionDataTask>&,
                                              const std::optional<ZMURLError>&) override {
      session.reset();
    }
    std::shared_ptr<ZMURLSession> session;
  };
  for (const bool invalidatedBool : {true, false}) {
    SCOPED_TRACE(invalidatedBool ? "invalidated" : "not invalidated");
    transport_ = ZMFakeTransport::make();  // on this round's scheduler
    transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, "{}").after(10));
    std::weak_ptr<HoldingDelegate> weakDelegate;
    std::weak_ptr<ZMURLSession> weakSession;
    {
      auto delegate = std::make_shared<HoldingDelegate>();
      delegate->session = ZMURLSession::sessionWithConfiguration(configuration(), delegate);
      delegate->session->dataTaskWithRequest(post("/track/json"))->resume();
      if (invalidatedBool) delegate->session->finishTasksAndInvalidate();
      weakDelegate = delegate;
      weakSession = delegate->session;
    }
    runUntilIdle();                  // the exchange has started; its answer waits 10 s
    installScheduler(std::nullopt);  // that scheduler stops with the answer unsent
    EXPECT_TRUE(weakDelegate.expired()) << "the session and its delegate keep each other alive";
    EXPECT_TRUE(weakSession.expired());
  }
}

TEST_F(URLSession, SendsTheConfiguredRequestAndReportsTheAnswerOnItsQueueInVirtualTime) {
  ZMFakeAnswer answer = ZMFakeAnswer::json(201, R"({"success": true, "padding": "0123456789"})").after(2.5);
  answer.pieceBytes = 8;
  transport_->setAnswer("/track/json", answer);
  auto delegate = send(post("/track/json"));

  runUntilIdle();
  ASSERT_EQ(transport_->requests().size(), 1u);
  const ZMFakeRequestRecord sent = transport_->requests()[0];
  EXPECT_EQ(sent.url, "https://collect.example.com/track/json");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.bodyText(), R"({"nt_id":"1"})");
  EXPECT_EQ(sent.headers, (ZMHTTPHeaders{{"Accept", "application/json"},
                                         {"User-Agent", "Host/1.0 (Linux)"},
                                         {"Content-Type", "application/json"}}));
  EXPECT_EQ(sent.timeoutIntervalForRequest, 20);
  EXPECT_EQ(sent.timeoutIntervalForResource, 20);
  EXPECT_TRUE(delegate->events().empty()) << "nothing before the scripted delay";

  advanceBy(2.5);
  const auto events = delegate->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Kind::Response);
  EXPECT_EQ(events.back().kind, Kind::Completion);
  EXPECT_EQ(delegate->statusCode(), 201);
  EXPECT_EQ(delegate->count(Kind::Data), 6u) << "43 bytes in pieces of 8";
  const ZMBytes body = delegate->body();
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"success": true, "padding": "0123456789"})");
  EXPECT_FALSE(delegate->error().has_value());
  EXPECT_EQ(delegate->completionCount(), 1u);
  EXPECT_TRUE(delegate->allOnSessionQueue());
}

TEST_F(URLSession, ATransportErrorCompletesOnceWithoutAResponse) {
  transport_->setAnswer("/track/zminit", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost, 1));
  auto delegate = send(post("/track/zminit"));
  advanceBy(1);
  EXPECT_EQ(delegate->completionCount(), 1u);
  EXPECT_EQ(delegate->events().size(), 1u);
  ASSERT_TRUE(delegate->error().has_value());
  EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::CannotConnectToHost);
}

TEST_F(URLSession, AnAnswerSlowerThanATimeOutTimesOutAtThatTimeOut) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, "{}").after(3600));
  auto delegate = send(post("/track/json"));
  advanceBy(19.999);
  EXPECT_TRUE(delegate->events().empty());
  advanceBy(0.001);
  ASSERT_TRUE(delegate->error().has_value());
  EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::TimedOut);
  advanceBy(7200);
  EXPECT_EQ(delegate->events().size(), 1u);
}

TEST_F(URLSession, QueuedAnswersGoFirstThenTheStandingOneThenTheDefault) {
  transport_->enqueueAnswer("/track/zmquery", ZMFakeAnswer::json(200, R"({"data": {"retry": 1}})"));
  transport_->enqueueAnswer("/track/zmquery", ZMFakeAnswer::failure(ZMURLErrorCode::NetworkConnectionLost));
  transport_->setAnswer("/track/zmquery", ZMFakeAnswer::json(202, R"({"data": {"retry": -1}})"));
  std::vector<std::shared_ptr<ZMRecordingSessionDelegate>> delegates;
  for (int i = 0; i < 4; ++i) {
    delegates.push_back(send(post("/track/zmquery")));
    runUntilIdle();
  }
  auto other = send(post("/track/other"));
  runUntilIdle();
  EXPECT_EQ(delegates[0]->statusCode(), 200);
  EXPECT_EQ(delegates[1]->error()->code(), ZMURLErrorCode::NetworkConnectionLost);
  EXPECT_EQ(delegates[2]->statusCode(), 202);
  EXPECT_EQ(delegates[3]->statusCode(), 202);
  EXPECT_EQ(other->statusCode(), 404);
  EXPECT_EQ(transport_->requests("/track/zmquery").size(), 4u);
  EXPECT_EQ(transport_->pendingCount(), 0u);
}

TEST_F(URLSession, HoldsItsDelegateUntilInvalidatedAndItsTaskIsDone) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, "{}").after(5));
  auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
  std::weak_ptr<ZMRecordingSessionDelegate> weakDelegate = delegate;
  std::weak_ptr<ZMURLSession> weakSession;
  {
    auto session = ZMURLSession::sessionWithConfiguration(configuration(), std::move(delegate));
    weakSession = session;
    session->dataTaskWithRequest(post("/track/json"))->resume();
    session->finishTasksAndInvalidate();
    EXPECT_EQ(session->dataTaskWithRequest(post("/track/json")), nullptr) << "no task after invalidation";
  }
  advanceBy(4);
  EXPECT_FALSE(weakDelegate.expired()) << "the running task keeps the session, the session its delegate";
  EXPECT_FALSE(weakSession.expired());
  auto observer = weakDelegate.lock();
  observer.reset();
  advanceBy(1);
  EXPECT_TRUE(weakDelegate.expired()) << "released once the completion was delivered";
  EXPECT_TRUE(weakSession.expired());

  // A session without running tasks releases its delegate at once.
  auto idleDelegate = std::make_shared<ZMRecordingSessionDelegate>();
  std::weak_ptr<ZMRecordingSessionDelegate> weakIdle = idleDelegate;
  auto idle = ZMURLSession::sessionWithConfiguration(configuration(), std::move(idleDelegate));
  EXPECT_FALSE(weakIdle.expired());
  idle->finishTasksAndInvalidate();
  EXPECT_TRUE(weakIdle.expired());
  EXPECT_TRUE(transport_->requests().size() == 1u);
}

TEST_F(URLSession, LeavesOutHeaderFieldsThatWouldReshapeTheRequestAndRefusesABadMethod) {
  transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, "{}"));
  auto configuration = this->configuration();
  configuration.setHTTPAdditionalHeaders({{"Accept", "application/json"},
                                          {"User-Agent", "Agent\r\nX-Injected: 1"},
                                          {"Bad Name", "x"},
                                          {"X-Escape", "\x1B[2J"},
                                          {"User-Agent", std::string(9000, 'a')},
                                          {"Content-Type", "application/json"}});
  ConsoleCapture console;
  auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
  auto session = ZMURLSession::sessionWithConfiguration(configuration, delegate);
  session->dataTaskWithRequest(post("/track/json"))->resume();
  auto badMethod = post("/track/json");
  badMethod.setHTTPMethod("POST /other HTTP/1.1\r\n");
  auto refused = std::make_shared<ZMRecordingSessionDelegate>();
  ZMURLSession::sessionWithConfiguration(configuration, refused)->dataTaskWithRequest(badMethod)->resume();
  runUntilIdle();

  ASSERT_EQ(transport_->requests().size(), 1u) << "the bad method never reaches the transport";
  EXPECT_EQ(transport_->requests()[0].headers,
            (ZMHTTPHeaders{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(console.countContaining("left out the header field \"User-Agent\""), 2u);
  EXPECT_EQ(console.countContaining("left out the header field \"X-Escape\""), 1u);
  EXPECT_EQ(delegate->statusCode(), 200);
  ASSERT_TRUE(refused->error().has_value());
  EXPECT_EQ(refused->error()->code(), ZMURLErrorCode::BadURL);
}

// The body reaches the transport as the request's own buffer, not a copy of it; a body set on a
// copy of the request afterwards is a new buffer, which leaves the task's request as it was.
TEST_F(URLSession, TheTransportGetsTheRequestsBodyWithoutACopy) {
  class Keeping final : public ZMURLTransport {
   public:
    void startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver>) override {
      body = request.body;
    }
    std::shared_ptr<const ZMBytes> body;
  };
  const auto keeping = std::make_shared<Keeping>();
  auto configuration = this->configuration();
  configuration.setTransport(keeping);
  auto session = ZMURLSession::sessionWithConfiguration(configuration, std::make_shared<ZMRecordingSessionDelegate>());
  ZMURLRequest request = post("/track/json", R"({"nt_id":"shared"})");
  const auto task = session->dataTaskWithRequest(request);
  task->resume();
  ASSERT_NE(keeping->body, nullptr);
  EXPECT_EQ(keeping->body.get(), request.sharedHTTPBody().get());
  EXPECT_EQ(keeping->body.get(), task->originalRequest().sharedHTTPBody().get());

  request.setHTTPBody(ZMBytes{'{', '}'});
  const std::string sent(keeping->body->begin(), keeping->body->end());
  EXPECT_EQ(sent, R"({"nt_id":"shared"})");
  EXPECT_EQ(task->originalRequest().HTTPBody(), *keeping->body);
  EXPECT_EQ(request.HTTPBody(), (ZMBytes{'{', '}'}));
  session->finishTasksAndInvalidate();
}

// A transport that breaks its contract: events out of order, twice, after the end.
class UnrulyTransport final : public ZMURLTransport {
 public:
  explicit UnrulyTransport(bool withResponse) : withResponse_(withResponse) {}
  void startExchange(ZMURLTransportRequest, std::shared_ptr<ZMURLTransportReceiver> receiver) override {
    receiver->transportDidReceiveData(ZMBytes{'e', 'a', 'r', 'l', 'y'});
    if (withResponse_) receiver->transportDidReceiveResponse(ZMHTTPURLResponse(200, {}));
    receiver->transportDidCompleteWithError(std::nullopt);
    receiver->transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Unknown));
    receiver->transportDidReceiveResponse(ZMHTTPURLResponse(500, {}));
    receiver->transportDidReceiveData(ZMBytes{'l', 'a', 't', 'e'});
  }

 private:
  const bool withResponse_;
};

TEST_F(URLSession, CompletesExactlyOnceWhateverTheTransportReports) {
  for (bool withResponse : {true, false}) {
    SCOPED_TRACE(withResponse);
    auto configuration = this->configuration();
    configuration.setTransport(std::make_shared<UnrulyTransport>(withResponse));
    auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
    ZMURLSession::sessionWithConfiguration(configuration, delegate)->dataTaskWithRequest(post("/x"))->resume();
    runUntilIdle();
    EXPECT_EQ(delegate->completionCount(), 1u);
    EXPECT_TRUE(delegate->body().empty());
    if (withResponse) {
      EXPECT_EQ(delegate->events().size(), 2u);
      EXPECT_EQ(delegate->statusCode(), 200);
      EXPECT_FALSE(delegate->error().has_value());
    } else {
      EXPECT_EQ(delegate->events().size(), 1u);
      ASSERT_TRUE(delegate->error().has_value()) << "no response is never a success";
      EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::Unknown);
    }
  }
}

}  // namespace
