#include "testing/ZMMeasurementServer.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMJSON.hpp"
#include "testing/ZMTestCertificates.hpp"

namespace {

constexpr const char* kInitPath = "/track/zminit";
constexpr const char* kEventPath = "/track/json";
constexpr const char* kQueryPath = "/track/zmquery";
// A kept-alive connection holds a thread of the server until it closes: more threads than the
// connections the library opens to one host, or those beyond them would wait, unanswered.
constexpr std::size_t kServerThreads = 2 * ZMCurlTransport::kMaximumConnectionsPerHost;
constexpr std::size_t kHugeBodyPiece = 64 * 1024;

// An object that cannot be written as JSON becomes an empty JSON object rather than an error.
std::string jsonText(const ZMObject& object) { return ZMJSON::write(object, false).value_or("{}"); }

// The HTTP library listens with room for only 5 connections not yet accepted, and a client of the
// server opens up to ZMCurlTransport::kMaximumConnectionsPerHost at once when a burst begins. On a
// busy machine the accepting thread may not run for a while: the queue overflows, the kernel drops
// the last step of a handshake, and that connection's first request waits about a second, until
// the step is sent again.
class WideBacklogSSLServer final : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;

  // Listening again on the bound socket only changes how many connections may wait.
  bool widenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

// Writing to a connection the client has already closed can raise SIGPIPE, whose default action
// ends the process. Ignoring it turns this into a failed write. The setting holds for the whole
// process, so once is enough.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

ZMMeasurementServerAnswer ZMMeasurementServerAnswer::json(int statusCode, std::string body) {
  ZMMeasurementServerAnswer answer;
  answer.statusCode = statusCode;
  answer.body = std::move(body);
  return answer;
}

// The delay is waited out before the close, so closing().after(2) holds the connection for two
// seconds and then drops it.
ZMMeasurementServerAnswer ZMMeasurementServerAnswer::closing() {
  ZMMeasurementServerAnswer answer;
  answer.closeWithoutAnswer = true;
  return answer;
}

// A non-zero size is what selects the generated body; with 0 bytes the answer takes the ordinary
// path and sends its empty body.
ZMMeasurementServerAnswer ZMMeasurementServerAnswer::huge(std::size_t bytes, bool chunked) {
  ZMMeasurementServerAnswer answer;
  answer.hugeBodyBytes = bytes;
  answer.hugeBodyChunked = chunked;
  answer.contentType = "application/octet-stream";
  return answer;
}

ZMMeasurementServerAnswer ZMMeasurementServerAnswer::after(double seconds) const {
  ZMMeasurementServerAnswer answer = *this;
  answer.delay = seconds;
  return answer;
}

ZMObject ZMMeasurementServerRequest::bodyObject() const { return ZMJSON::read(body); }

// Accepts a body that is one object or an array of objects. An array member adds an entry even
// when it has no nt_id, so positions in the result match positions in the array.
std::vector<std::string> ZMMeasurementServerRequest::ntIdStrings() const {
  const ZMObject object = bodyObject();
  std::vector<std::string> found;
  if (object.isDictionary()) found.push_back(object.objectForKey("nt_id").stringValue());
  for (const ZMObject& member : object.arrayValue()) found.push_back(member.objectForKey("nt_id").stringValue());
  return found;
}

std::string ZMMeasurementServer::defaultInitAnswer(const ZMObject& requestBody) {
  ZMDictionary flags;
  // The server confirms the ids the install sent.
  for (const char* key : {"zumbril_app_id", "zumbril_device_id"}) {
    const ZMObject value = requestBody.objectForKey(key);
    // An id that is absent, empty or not a string is left out of the flags rather than echoed
    // back.
    if (value.isString() && !value.stringValue().empty()) flags.setObject(value, key);
  }
  flags.setObject(3600, "zminit_wait");
  flags.setObject(60, "zmtracker_wait");
  flags.setObject(7, "getattribution_wait");
  flags.setObject(false, "resend_initial");
  flags.setObject(50, "location_accuracy");
  flags.setObject(15, "location_timeout");
  flags.setObject(15, "location_staleness");
  flags.setObject(3, "iad_attribution_attempts");
  flags.setObject(1, "iad_retry_wait");
  flags.setObject(20, "iad_attribution_wait");
  flags.setObject("full", "session_tracking");
  flags.setObject(false, "send_id_updates");
  ZMDictionary searchAds;
  searchAds.setObject(false, "simulatedAttributionDetailsDictionaryBool");
  searchAds.setObject(false, "simulatedErrorBool");
  ZMDictionary answer;
  answer.setObject(true, "success");
  answer.setObject(std::move(flags), "flags");
  answer.setObject(std::move(searchAds), "search_ads");
  return jsonText(std::move(answer));
}

// Only the final form carries an attribution; the other form has nothing but a retry value in its
// data.
std::string ZMMeasurementServer::defaultAttributionAnswer(bool final) {
  ZMDictionary data;
  if (!final) {
    data.setObject(1, "retry");
  } else {
    data.setObject(-1, "retry");
    data.setObject(ZMDictionary{{"network", "Organic"}, {"campaign", ""}, {"is_organic", true}}, "attribution");
  }
  return jsonText(ZMDictionary{{"success", true}, {"data", std::move(data)}});
}

struct ZMMeasurementServer::Implementation {
  Options options;
  std::unique_ptr<ZMTestCertificates> certificates;
  std::unique_ptr<WideBacklogSSLServer> server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  // Every waiter must recheck its own condition on waking, since a new request and a stop both
  // notify all of them.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<ZMMeasurementServerRequest> requests;
  std::map<std::string, std::vector<ZMMeasurementServerAnswer>, std::less<>> queued;
  std::map<std::string, ZMMeasurementServerAnswer, std::less<>> standing;
  std::size_t defaultQueriesAnswered = 0;

  // The scripted answer for the request, else the default one.
  ZMMeasurementServerAnswer answerFor(const ZMMeasurementServerRequest& request) {
    // Held through the default answers too, because the query counter below is shared by the
    // worker threads.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = queued.find(request.path); found != queued.end() && !found->second.empty()) {
      ZMMeasurementServerAnswer answer = std::move(found->second.front());
      found->second.erase(found->second.begin());
      return answer;
    }
    if (auto found = standing.find(request.path); found != standing.end()) return found->second;
    // Scripted answers match on the path alone, whatever the method. Only the defaults insist on
    // POST.
    if (request.method != "POST") return ZMMeasurementServerAnswer::json(404, R"({"success": false})");
    if (request.path == kInitPath) return ZMMeasurementServerAnswer::json(200, defaultInitAnswer(request.bodyObject()));
    if (request.path == kEventPath) return ZMMeasurementServerAnswer::json(200, R"({"success": true})");
    if (request.path == kQueryPath) {
      // The first default query compares 0 > 0 and gets the retry form; the second compares 1 > 0
      // and gets the final one, as do later ones. The count covers the whole server, not one
      // client, and scripted answers do not advance it.
      return ZMMeasurementServerAnswer::json(200, defaultAttributionAnswer(defaultQueriesAnswered++ > 0));
    }
    return ZMMeasurementServerAnswer::json(404, R"({"success": false})");
  }

  void handle(const httplib::Request& incoming, httplib::Response& response) {
    ZMMeasurementServerRequest request{incoming.method, incoming.path, {}, incoming.body, incoming.remote_port,
                                       incoming.ssl && SSL_session_reused(const_cast<SSL*>(incoming.ssl)) == 1};
    for (const auto& [name, value] : incoming.headers) {
      // The library adds these itself; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      request.headers.emplace_back(name, value);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
    }
    changed.notify_all();
    if (options.onRequest) options.onRequest(request);

    const ZMMeasurementServerAnswer answer = answerFor(request);
    if (answer.delay > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::duration<double>(answer.delay), [this] { return stopping; });
    }
    if (answer.closeWithoutAnswer) {
      // Ends TLS on this connection: the answer the library then tries to write goes nowhere and
      // the client sees the connection close without a byte of response.
      if (incoming.ssl) SSL_shutdown(const_cast<SSL*>(incoming.ssl));
      return;
    }
    response.status = answer.statusCode;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.hugeBodyBytes == 0) {
      response.set_content(answer.body, answer.contentType);
      return;
    }
    const std::size_t total = answer.hugeBodyBytes;
    auto provide = [total](std::size_t offset, httplib::DataSink& sink) {
      static const std::string piece(kHugeBodyPiece, 'x');
      const std::size_t length = std::min(kHugeBodyPiece, total - offset);
      if (!sink.write(piece.data(), length)) return false;
      if (offset + length == total && sink.done) sink.done();
      return true;
    };
    if (answer.hugeBodyChunked) {
      response.set_chunked_content_provider(answer.contentType, provide);
    } else {
      response.set_content_provider(total, answer.contentType,
                                    [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return provide(offset, sink);
                                    });
    }
  }
};

ZMMeasurementServer::ZMMeasurementServer() : implementation_(std::make_unique<Implementation>()) {}

std::unique_ptr<ZMMeasurementServer> ZMMeasurementServer::start() { return start(Options{}); }

std::unique_ptr<ZMMeasurementServer> ZMMeasurementServer::start(Options options) {
  ignoreBrokenPipes();
  std::unique_ptr<ZMMeasurementServer> made(new ZMMeasurementServer());
  Implementation& implementation = *made->implementation_;
  implementation.options = std::move(options);
  implementation.certificates = ZMTestCertificates::make();
  if (!implementation.certificates) return nullptr;
  implementation.server = std::make_unique<WideBacklogSSLServer>(
      implementation.certificates->certificateFile().c_str(), implementation.certificates->privateKeyFile().c_str());
  WideBacklogSSLServer& server = *implementation.server;
  if (!server.is_valid()) return nullptr;
  // One TLS 1.3 session ticket: a second one would wait on Nagle's algorithm for the client's
  // delayed acknowledgement, and hold up the first answer of every new connection.
  SSL_CTX_set_num_tickets(server.ssl_context(), 1);
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_keep_alive_max_count(100000);
  // The head and the body go out in separate writes: without this, each answer would wait for the
  // client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  auto handler = [&implementation](const httplib::Request& request, httplib::Response& response) {
    implementation.handle(request, response);
  };
  const httplib::Server::Handler everyRequest(handler);
  server.Get(".*", everyRequest);
  server.Post(".*", everyRequest);
  server.Put(".*", everyRequest);
  server.Patch(".*", everyRequest);
  server.Delete(".*", everyRequest);
  server.Options(".*", everyRequest);

  const int wanted = implementation.options.port;
  implementation.port = wanted > 0 ? (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                                   : server.bind_to_any_port("127.0.0.1");
  if (implementation.port <= 0 || !server.widenBacklog()) return nullptr;
  implementation.listener = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the listening loop runs would be lost (the loop would then never end): the
  // server is handed out only once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::yield();
  }
  return made;
}

ZMMeasurementServer::~ZMMeasurementServer() { stop(); }

// The order matters: delayed answers are woken first, because the listener thread finishes only
// after its workers do, and a long delay would otherwise hold up the join. Setting the flag under
// the mutex keeps a handler from missing it between testing the predicate and going to sleep. The
// destructor may call this again after an explicit stop; the thread is then no longer joinable and
// the join is skipped.
void ZMMeasurementServer::stop() {
  Implementation& implementation = *implementation_;
  {
    std::lock_guard<std::mutex> lock(implementation.mutex);
    implementation.stopping = true;
  }
  implementation.changed.notify_all();
  if (implementation.server) implementation.server->stop();
  if (implementation.listener.joinable()) implementation.listener.join();
}

int ZMMeasurementServer::port() const { return implementation_->port; }

std::string ZMMeasurementServer::hostName() const { return "127.0.0.1:" + std::to_string(port()); }

std::string ZMMeasurementServer::baseURLString() const { return "https://" + hostName(); }

const std::string& ZMMeasurementServer::certificateAuthorityFile() const {
  return implementation_->certificates->caFile();
}

// Replaces an earlier standing answer for the path. A request already waiting out its delay keeps
// the copy it was given.
void ZMMeasurementServer::setAnswer(const std::string& path, ZMMeasurementServerAnswer answer) {
  std::lock_guard<std::mutex> lock(implementation_->mutex);
  implementation_->standing.insert_or_assign(path, std::move(answer));
}

void ZMMeasurementServer::enqueueAnswer(const std::string& path, ZMMeasurementServerAnswer answer) {
  std::lock_guard<std::mutex> lock(implementation_->mutex);
  implementation_->queued[path].push_back(std::move(answer));
}

std::vector<ZMMeasurementServerRequest> ZMMeasurementServer::requests() const {
  std::lock_guard<std::mutex> lock(implementation_->mutex);
  return implementation_->requests;
}

std::vector<ZMMeasurementServerRequest> ZMMeasurementServer::requests(std::string_view path) const {
  std::vector<ZMMeasurementServerRequest> matching;
  // requests() takes the mutex itself and returns a copy, so this method must not lock it too, and
  // may move the records out of that copy.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

// Counts from the start of the server, since records are never removed: after two requests,
// waiting for one more means passing 3. Gives false if the time runs out first.
bool ZMMeasurementServer::waitForRequestCount(std::size_t count, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(implementation_->mutex);
  return implementation_->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                           [&] { return implementation_->requests.size() >= count; });
}

// Finds a port where a connection should be refused: the socket is bound but never listens, and is
// closed before the number is returned. The port is not reserved afterwards.
int ZMMeasurementServer::closedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The bind asked for port 0, which lets the system choose; this reads the chosen port back into
  // the address.
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}
