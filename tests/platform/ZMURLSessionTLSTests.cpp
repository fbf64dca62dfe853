// The session and the libcurl transport against the local HTTPS measurement server: real TLS on
// 127.0.0.1, the threaded backend. Every wait is on a condition, with a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLSession.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMRecordingSessionDelegate.hpp"

namespace {

// Seconds that a wait may take before the test fails. The slow answers below are delayed by 30, so
// a wait that succeeds on such an exchange cannot have succeeded by sitting the delay out.
constexpr double kWaitBound = 20;
using Kind = ZMRecordingSessionDelegate::Event::Kind;

// Gives each test a scheduler, a server and a transport of its own, so connections, TLS sessions
// and recorded requests never carry over from one test to the next.
class URLSessionOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four workers: the thread name test counts on exactly zumbril-pool-0 to zumbril-pool-3, so a
    // change here has to be made there too.
    scheduler_ = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr});
    ZMScheduler::setBackend(scheduler_);
    server_ = ZMMeasurementServer::start();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // server_ for null.
    ASSERT_NE(server_, nullptr);
    // Needs the running server, whose certificate authority file it is given.
    transport_ = trustingTransport();
  }
  void TearDown() override {
    // The client first: closing its connections lets the server's threads end at once.
    for (auto& transport : transports_) transport->shutdown();
    if (server_) server_->stop();
    ZMScheduler::setBackend(nullptr);
    scheduler_.reset();
  }

  // Every transport made here is also kept in transports_, so TearDown can shut it down even if a
  // test stops at a failed assertion. The kept reference means such a transport cannot expire
  // during a test; a test that watches one go has to make it directly.
  std::shared_ptr<ZMCurlTransport> makeTransport(ZMCurlTransport::Options options) {
    transports_.push_back(ZMCurlTransport::make(std::move(options)));
    return transports_.back();
  }
  // Trusts the authority of this test's server. With reuseConnections false each exchange opens a
  // connection of its own, which the tests on TLS resumption and connection counts rely on.
  std::shared_ptr<ZMCurlTransport> trustingTransport(std::size_t maximumBodyBytes = ZMCurlTransport::kDefaultMaximumResponseBodyBytes,
                                                     bool reuseConnections = true) {
    return makeTransport({server_->certificateAuthorityFile(), maximumBodyBytes, reuseConnections});
  }

  // The header values are compared literally by the header test. Without withUserAgent no such
  // field is set at all, rather than an empty one.
  static ZMURLSessionConfiguration configuration(const std::shared_ptr<ZMURLTransport>& transport,
                                                 bool withUserAgent = true) {
    auto configuration = ZMURLSessionConfiguration::ephemeralSessionConfiguration();
    ZMHTTPHeaders headers{{"Accept", "application/json"}};
    if (withUserAgent) headers.emplace_back("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Host/2.1");
    headers.emplace_back("Content-Type", "application/json");
    configuration.setHTTPAdditionalHeaders(headers);
    // Both time-outs start far above what a local exchange needs, so a test that shortens one of
    // them, say to 0.3, knows that the other did not end the exchange.
    configuration.setTimeoutIntervalForRequest(20);
    configuration.setTimeoutIntervalForResource(20);
    configuration.setTransport(transport);
    return configuration;
  }

  // An empty base means this test's server; otherwise path is appended to base as it stands, so
  // base must not end in a slash. The URL is dereferenced unchecked: base and path together have
  // to parse. The default body is the two bytes of an empty JSON object.
  ZMURLRequest post(const std::string& path, ZMBytes body = {'{', '}'}, const std::string& base = "") const {
    auto url = ZMURL::URLWithString((base.empty() ? server_->baseURLString() : base) + path);
    auto request = ZMURLRequest::requestWithURL(*url);
    request.setHTTPMethod("POST");
    request.setHTTPBody(std::move(body));
    return request;
  }

  // Runs one exchange to its completion, then waits for the session to go away: after that no
  // call can follow, and the delegate must be held by the test alone.
  std::shared_ptr<ZMRecordingSessionDelegate> exchange(const ZMURLSessionConfiguration& configuration,
                                                       const ZMURLRequest& request) {
    auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
    std::weak_ptr<ZMURLSession> weakSession;
    {
      // The inner scope drops the test's own reference to the session. Without it weakSession
      // could not expire and the wait below would run to its bound.
      auto session = ZMURLSession::sessionWithConfiguration(configuration, delegate);
      weakSession = session;
      session->dataTaskWithRequest(request)->resume();
      // Called after resume(), so the task already started still runs to its completion while the
      // session takes its leave.
      session->finishTasksAndInvalidate();
    }
    // EXPECT rather than ASSERT, here and below: a fatal assertion returns without a value, which
    // a function that returns the delegate cannot do.
    EXPECT_TRUE(delegate->waitForCompletion(kWaitBound));
    EXPECT_TRUE(scheduler_->waitUntil([&] { return weakSession.expired(); }, kWaitBound));
    // The one reference left is the local variable. The count is only meaningful after the session
    // has expired, hence the order of these checks.
    EXPECT_EQ(delegate.use_count(), 1) << "the session released its delegate";
    return delegate;
  }

  std::shared_ptr<ZMThreadedScheduler> scheduler_;
  std::unique_ptr<ZMMeasurementServer> server_;
  // Holds transport_ as well, so the loop in TearDown covers the default transport and those that
  // single tests add.
  std::vector<std::shared_ptr<ZMCurlTransport>> transports_;
  std::shared_ptr<ZMCurlTransport> transport_;
};

TEST_F(URLSessionOverTLS, SendsTheConfiguredHeadersAndTheBodyBytesExactly) {
  ZMBytes body;
  // All 256 byte values three times over, 768 bytes in all. Zero bytes and bytes above 127 are
  // among them, so treating the body as text anywhere on the way would cut or change it.
  for (int i = 0; i < 3; ++i) {
    for (int byte = 0; byte < 256; ++byte) body.push_back(static_cast<std::uint8_t>(byte));
  }
  for (bool withUserAgent : {true, false}) {
    SCOPED_TRACE(withUserAgent);
    auto delegate = exchange(configuration(transport_, withUserAgent), post("/track/json", body));
    EXPECT_EQ(delegate->statusCode(), 200);
    // The exchange has completed and nothing else uses this server, so the last recorded request
    // is the one just sent.
    const auto received = server_->requests().back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, "/track/json");
    EXPECT_EQ(received.body, std::string(body.begin(), body.end()));
    EXPECT_EQ(received.header("Accept"), "application/json");
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    EXPECT_EQ(received.header("Content-Length"), std::to_string(body.size()));
    if (withUserAgent) {
      EXPECT_EQ(received.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) Host/2.1");
    } else {
      // Absent, not merely empty: the transport must not fill in a default of its own.
      EXPECT_FALSE(received.header("User-Agent").has_value());
    }
    // Nothing but the configured fields and what HTTP itself needs: no Expect, no cookie, no
    // encoding or default field of the transport's own.
    std::set<std::string> names;
    for (const auto& field : received.headers) names.insert(field.first);
    std::set<std::string> expected{"Accept", "Content-Type", "Content-Length", "Host"};
    if (withUserAgent) expected.insert("User-Agent");
    EXPECT_EQ(names, expected);
  }
}

// The names of the process's threads that begin with "zumbril-", as the system shows them.
std::multiset<std::string> libraryThreadNames() {
  // A multiset, so that two threads with the same name do not pass for one.
  std::multiset<std::string> names;
  // On Linux this directory has one entry for each thread of the process, and the comm file in it
  // holds the thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and the read; its file then yields no line and the
    // thread is skipped. The prefix leaves out threads that are not the library's, such as the
    // test's own.
    if (std::getline(comm, name) && name.starts_with("zumbril-")) names.insert(name);
  }
  return names;
}

// A host's debugger, top -H and crash reports tell the library's threads by their names: the
// pool's workers, the main queue's thread, the timer thread and the transfer thread.
TEST_F(URLSessionOverTLS, TheLibrarysThreadsAreNamed) {
  // Runs first so that the transport has carried out a transfer by the time its thread is looked
  // for.
  EXPECT_EQ(exchange(configuration(transport_), post("/track/json"))->statusCode(), 200);
  // Linux keeps at most 15 characters of a thread name; the longest of these has 14, so they are
  // shown whole.
  const std::multiset<std::string> expected{"zumbril-http",   "zumbril-main",   "zumbril-pool-0", "zumbril-pool-1",
                                            "zumbril-pool-2", "zumbril-pool-3", "zumbril-timer"};
  std::multiset<std::string> names;
  // Polled because a thread can exist before it has its name. The condition stores each reading in
  // names, so after a time-out the check below prints the last set seen.
  EXPECT_TRUE(scheduler_->waitUntil([&] { return (names = libraryThreadNames()) == expected; }, kWaitBound));
  EXPECT_EQ(names, expected);
}

TEST_F(URLSessionOverTLS, EveryStatusIsAnAnswerAndARedirectIsNotFollowed) {
  for (int status : {200, 201, 202, 204, 302, 404, 500}) {
    SCOPED_TRACE(status);
    // HTTP allows no body with a 204, so that case expects an empty one.
    const std::string body = status == 204 ? "" : R"({"status": )" + std::to_string(status) + "}";
    auto answer = ZMMeasurementServerAnswer::json(status, body);
    // The target is on the same server, so a followed redirect would be recorded as a second
    // request and break the count at the end of the loop.
    if (status == 302) answer.headers = {{"Location", server_->baseURLString() + "/elsewhere"}};
    server_->setAnswer("/track/json", answer);
    const std::size_t before = server_->requests().size();

    auto delegate = exchange(configuration(transport_), post("/track/json"));
    EXPECT_EQ(delegate->statusCode(), status);
    EXPECT_FALSE(delegate->error().has_value());
    const ZMBytes received = delegate->body();
    EXPECT_EQ(std::string(received.begin(), received.end()), body);
    const auto events = delegate->events();
    ASSERT_FALSE(events.empty());
    // Only the first and last events are fixed: the body may arrive in any number of pieces
    // between them, or not at all.
    EXPECT_EQ(events.front().kind, Kind::Response);
    EXPECT_EQ(events.back().kind, Kind::Completion);
    EXPECT_EQ(delegate->completionCount(), 1u);
    EXPECT_TRUE(delegate->allOnSessionQueue());
    EXPECT_EQ(server_->requests().size(), before + 1) << "one request, nothing followed";
  }
}

TEST_F(URLSessionOverTLS, ConnectionsAreKeptAndReusedAcrossSessions) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    // A fresh transport for each case, so the case without reuse cannot pick up a connection left
    // by the case before it.
    auto transport = trustingTransport(ZMCurlTransport::kDefaultMaximumResponseBodyBytes, reuse);
    // Each open connection has its own client port, so distinct ports count connections: three
    // exchanges show one port with reuse and three without.
    std::set<int> clientPorts;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(exchange(configuration(transport), post("/track/json"))->statusCode(), 200);
      clientPorts.insert(server_->requests().back().remotePort);
    }
    EXPECT_EQ(clientPorts.size(), reuse ? 1u : 3u);
  }
}

// A new connection to the host resumes the TLS session of an earlier connection of its transport;
// another transport has sessions of its own.
TEST_F(URLSessionOverTLS, ANewConnectionResumesTheTLSSessionOfAnEarlierOne) {
  // The second pass meets the same server with a new transport. Its first handshake must be a full
  // one again, which shows that sessions are not shared between transports.
  for (int transportNumber = 0; transportNumber < 2; ++transportNumber) {
    SCOPED_TRACE(transportNumber);
    // Reuse is off because an exchange on a kept connection makes no handshake, and there would be
    // nothing to resume.
    auto transport = trustingTransport(ZMCurlTransport::kDefaultMaximumResponseBodyBytes, false);
    std::set<int> clientPorts;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(exchange(configuration(transport), post("/track/json"))->statusCode(), 200);
      const ZMMeasurementServerRequest received = server_->requests().back();
      clientPorts.insert(received.remotePort);
      // Expected false, true, true: the first connection has no earlier session to resume.
      EXPECT_EQ(received.resumedSession, i > 0) << i;
    }
    EXPECT_EQ(clientPorts.size(), 3u);
  }
}

// A burst of exchanges started together runs on a few connections: the ones beyond the bound wait
// for a connection to come free and reuse it, instead of each opening one of its own.
TEST_F(URLSessionOverTLS, ABurstOfExchangesSharesAFewConnections) {
  // Three times the bound, so at least two thirds of the exchanges cannot get a connection at
  // first and have to wait.
  constexpr std::size_t kExchanges = 3 * ZMCurlTransport::kMaximumConnectionsPerHost;
  // The second round starts with whatever connections the first one left, and the bound must hold
  // for those and new ones together.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = server_->requests().size();
    std::vector<std::shared_ptr<ZMRecordingSessionDelegate>> delegates;
    for (std::size_t i = 0; i < kExchanges; ++i) {
      delegates.push_back(std::make_shared<ZMRecordingSessionDelegate>());
      auto session = ZMURLSession::sessionWithConfiguration(configuration(transport_), delegates.back());
      session->dataTaskWithRequest(post("/track/json"))->resume();
      // The session variable ends with each pass while its task may still be running or waiting;
      // the delegates vector is what the test keeps to see the outcome.
      session->finishTasksAndInvalidate();
    }
    for (const auto& delegate : delegates) {
      ASSERT_TRUE(delegate->waitForCompletion(kWaitBound));
      EXPECT_EQ(delegate->statusCode(), 200);
    }
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + kExchanges);
    std::set<int> clientPorts;
    // Starts at before, so requests of the previous round are not counted.
    for (std::size_t i = before; i < requests.size(); ++i) clientPorts.insert(requests[i].remotePort);
    // An upper bound only: quick exchanges may get by with fewer connections.
    EXPECT_LE(clientPorts.size(), ZMCurlTransport::kMaximumConnectionsPerHost);
  }
}

TEST_F(URLSessionOverTLS, TimesOutWithoutProgressAndPastTheResourceTimeOut) {
  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::json(200, "{}").after(30));
  for (bool requestTimeOut : {true, false}) {
    SCOPED_TRACE(requestTimeOut);
    // Needs this-> because the new variable already hides the member function of the same name
    // within its own initializer.
    auto configuration = this->configuration(transport_);
    (requestTimeOut ? configuration.setTimeoutIntervalForRequest(0.3) : configuration.setTimeoutIntervalForResource(0.3));
    auto delegate = exchange(configuration, post("/track/json"));
    // The single event is the completion: no response was reported before the time ran out.
    EXPECT_EQ(delegate->events().size(), 1u);
    ASSERT_TRUE(delegate->error().has_value());
    EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::TimedOut) << delegate->error()->description();
  }
}

// An exchange waiting for a connection keeps its whole time-out: behind slow exchanges that hold
// every connection, it ends timed out rather than waiting for them.
TEST_F(URLSessionOverTLS, AnExchangeWaitingForAConnectionTimesOutByItsWholeTime) {
  server_->setAnswer("/slow", ZMMeasurementServerAnswer::json(200, "{}").after(30));
  std::vector<std::shared_ptr<ZMRecordingSessionDelegate>> slow;
  // Takes up every connection the transport may open to this host, so the next exchange has to
  // wait.
  for (std::size_t i = 0; i < ZMCurlTransport::kMaximumConnectionsPerHost; ++i) {
    slow.push_back(std::make_shared<ZMRecordingSessionDelegate>());
    auto session = ZMURLSession::sessionWithConfiguration(configuration(transport_), slow.back());
    session->dataTaskWithRequest(post("/slow"))->resume();
    session->finishTasksAndInvalidate();
  }
  auto configuration = this->configuration(transport_);
  // Half a second against the 20 of the slow exchanges: none of them can time out first and free a
  // connection for the waiting one.
  configuration.setTimeoutIntervalForResource(0.5);
  auto waiting = std::make_shared<ZMRecordingSessionDelegate>();
  auto session = ZMURLSession::sessionWithConfiguration(configuration, waiting);
  session->dataTaskWithRequest(post("/track/json"))->resume();
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(waiting->waitForCompletion(kWaitBound));
  ASSERT_TRUE(waiting->error().has_value());
  EXPECT_EQ(waiting->error()->code(), ZMURLErrorCode::TimedOut) << waiting->error()->description();
  EXPECT_TRUE(server_->requests("/track/json").empty()) << "it never had a connection";
  // Without this the slow exchanges would last until their own time-out of 20, the same as the
  // bound of the wait below. TearDown shuts the transport down again, so shutdown() has to bear a
  // second call.
  transport_->shutdown();  // the slow ones end cancelled, at once
  for (const auto& delegate : slow) EXPECT_TRUE(delegate->waitForCompletion(kWaitBound));
}

TEST_F(URLSessionOverTLS, TransportFailuresCompleteWithAReadableError) {
  struct Case {
    const char* name;
    // A function, so that a transport is made only when its case runs, not while the table is
    // built.
    std::function<std::shared_ptr<ZMURLTransport>()> transport;
    // Empty stands for this test's server, as in post().
    std::string base;
    ZMMeasurementServerAnswer answer;
    ZMURLErrorCode code;
  };
  // Serves only as the source of a certificate authority that did not sign the certificate of
  // server_. No request goes to it.
  std::unique_ptr<ZMMeasurementServer> other = ZMMeasurementServer::start();
  ASSERT_NE(other, nullptr);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ZMMeasurementServer::closedPort());
  const auto json = ZMMeasurementServerAnswer::json(200, "{}");
  // An authority file that loads but does not vouch for the server gives
  // ServerCertificateUntrusted; one that cannot be read gives SecureConnectionFailed, as no
  // judgement on the certificate was possible. The plain HTTP case aims at the server's own port,
  // so its BadURL comes from the scheme and not from a refused connection.
  const std::vector<Case> cases = {
      {"refused", [&] { return transport_; }, closed, json, ZMURLErrorCode::CannotConnectToHost},
      {"system CAs only", [&] { return makeTransport({}); }, "", json, ZMURLErrorCode::ServerCertificateUntrusted},
      {"another CA", [&] { return makeTransport({other->certificateAuthorityFile()}); }, "", json,
       ZMURLErrorCode::ServerCertificateUntrusted},
      {"unreadable CA file", [&] { return makeTransport({"/nonexistent/ca.pem"}); }, "", json,
       ZMURLErrorCode::SecureConnectionFailed},
      {"closed without an answer", [&] { return transport_; }, "", ZMMeasurementServerAnswer::closing(),
       ZMURLErrorCode::NetworkConnectionLost},
      {"plain HTTP", [&] { return transport_; }, "http://127.0.0.1:" + std::to_string(server_->port()), json,
       ZMURLErrorCode::BadURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setAnswer("/track/json", c.answer);
    auto delegate = exchange(configuration(c.transport()), post("/track/json", {'{', '}'}, c.base));
    EXPECT_EQ(delegate->completionCount(), 1u);
    // None of these failures may look like an answer: the delegate has an error and no status.
    EXPECT_FALSE(delegate->statusCode().has_value());
    ASSERT_TRUE(delegate->error().has_value());
    EXPECT_EQ(delegate->error()->code(), c.code) << delegate->error()->description();
    EXPECT_FALSE(delegate->error()->localizedDescription().empty());
    EXPECT_TRUE(delegate->allOnSessionQueue());
  }
  for (auto& transport : transports_) transport->shutdown();
  other->stop();
}

TEST_F(URLSessionOverTLS, ABodyOverTheCapFailsAsATransportError) {
  // The measurement server's answers are a few kilobytes: a mebibyte is plenty.
  constexpr std::size_t kCap = 1024 * 1024;
  // With a length the size is announced before the body; chunked, it is known only by counting
  // what arrives. The cap has to hold both ways.
  for (bool chunked : {true, false}) {
    for (std::size_t size : {kCap, kCap + 1}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " with a length"));
      server_->setAnswer("/track/json", ZMMeasurementServerAnswer::huge(size, chunked));
      // Uses the fixture's transport, so this pins the default cap: 1048576 bytes pass and 1048577
      // fail.
      auto delegate = exchange(configuration(transport_), post("/track/json"));
      if (size == kCap) {
        EXPECT_FALSE(delegate->error().has_value());
        EXPECT_EQ(delegate->body().size(), kCap);
      } else {
        // How much of the body was delivered before the failure is left open; only the error and
        // the single completion are checked.
        ASSERT_TRUE(delegate->error().has_value());
        EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::ResponseTooLarge) << delegate->error()->description();
      }
      EXPECT_EQ(delegate->completionCount(), 1u);
    }
  }
}

TEST_F(URLSessionOverTLS, ShuttingTheTransportDownCancelsWhatRuns) {
  server_->setAnswer("/track/json", ZMMeasurementServerAnswer::json(200, "{}").after(30));
  auto transport = trustingTransport();
  auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
  auto session = ZMURLSession::sessionWithConfiguration(configuration(transport), delegate);
  session->dataTaskWithRequest(post("/track/json"))->resume();
  // The request must have reached the server first, so that the shutdown meets a running exchange
  // and not one still to be started.
  ASSERT_TRUE(server_->waitForRequestCount(1, kWaitBound));
  transport->shutdown();
  ASSERT_TRUE(delegate->waitForCompletion(kWaitBound));
  EXPECT_EQ(delegate->error()->code(), ZMURLErrorCode::Cancelled);

  // Afterwards an exchange completes at once.
  auto late = std::make_shared<ZMRecordingSessionDelegate>();
  // The session is a temporary that the test lets go at the end of this statement, and the
  // delegate must still get its completion.
  ZMURLSession::sessionWithConfiguration(configuration(transport), late)->dataTaskWithRequest(post("/track/json"))->resume();
  ASSERT_TRUE(late->waitForCompletion(kWaitBound));
  EXPECT_EQ(late->error()->code(), ZMURLErrorCode::Cancelled);
}

// A receiver that holds the only reference to its transport: the transport's I/O thread releases
// it after the completion, and with it the transport.
class OwningReceiver final : public ZMURLTransportReceiver {
 public:
  // While an exchange runs, transport and receiver keep each other alive. The circle opens only
  // when the transport lets go of the receiver after the completion.
  explicit OwningReceiver(std::shared_ptr<ZMURLTransport> transport) : transport_(std::move(transport)) {}
  void transportDidReceiveResponse(ZMHTTPURLResponse) override {}
  void transportDidReceiveData(ZMBytes) override {}
  // A promise takes one value: a second completion would throw here instead of passing unnoticed.
  void transportDidCompleteWithError(std::optional<ZMURLError> error) override { completion.set_value(error); }

  std::promise<std::optional<ZMURLError>> completion;

 private:
  const std::shared_ptr<ZMURLTransport> transport_;
};

TEST_F(URLSessionOverTLS, ATransportWhoseLastReferenceGoesOnItsOwnThreadEndsThere) {
  std::weak_ptr<ZMCurlTransport> weakTransport;
  std::future<std::optional<ZMURLError>> completion;
  {
    // Made directly, not through makeTransport(), because the reference kept in transports_ would
    // stop it from ever expiring.
    auto transport = ZMCurlTransport::make({server_->certificateAuthorityFile()});
    weakTransport = transport;
    auto receiver = std::make_shared<OwningReceiver>(transport);
    // Taken while the test still holds the receiver. The future stays usable after the receiver
    // and its promise are gone.
    completion = receiver->completion.get_future();
    auto request = post("/track/json");
    transport->startExchange({request.URL(), "POST", request.sharedHTTPBody(), {}, 20, 20}, receiver);
  }
  ASSERT_EQ(completion.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(completion.get().has_value());
  // Waits instead of checking at once, since the completion is reported before the transport's
  // thread drops the receiver, so the future can be ready while the transport still exists.
  EXPECT_TRUE(scheduler_->waitUntil([&] { return weakTransport.expired(); }, kWaitBound));
}

}  // namespace
