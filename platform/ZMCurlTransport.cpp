#include "platform/ZMCurlTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMTLSTrustStore.hpp"
#include "platform/ZMText.hpp"
#include "platform/ZMThreadName.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Header fields the transport writes itself: a configured one would break the request's framing.
bool isFramingField(std::string_view name) {
  for (std::string_view framing : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (ZMHTTPHeader::namesEqual(name, framing)) return true;
  }
  return false;
}

// Fields libcurl would add on its own unless told not to.
constexpr std::string_view kSuppressedDefaults[] = {"Accept", "Content-Type", "Expect"};

// Zero, negative, NaN and infinite time-outs all mean that there is no limit.
bool hasLimit(double seconds) { return std::isfinite(seconds) && seconds > 0; }

// Tells a receiver its exchange is over. A receiver only hands events on; one that fails cannot be
// told more, and nothing may leave the I/O thread.
void complete(ZMURLTransportReceiver& receiver, std::optional<ZMURLError> error) noexcept {
  try {
    receiver.transportDidCompleteWithError(std::move(error));
  } catch (...) {
  }
}

// One exchange while libcurl runs it. Touched only by the I/O thread once handed over.
struct Transfer {
  ZMURLTransportRequest request;
  // The host and port it goes to: exchanges to one host share its connections.
  std::string hostKey;
  std::shared_ptr<ZMURLTransportReceiver> receiver;
  std::size_t maximumBodyBytes = 0;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // libcurl writes its message here while the transfer runs, so the buffer has to live as long as
  // the easy handle.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Set in startExchange, so time spent in arrivals and waiting counts towards the resource
  // time-out.
  Clock::time_point start;
  Clock::time_point lastProgress;
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;

  ZMHTTPHeaders responseHeaders;
  // Once true, further header lines are taken as trailers and deliverResponse does nothing.
  bool deliveredResponse = false;
  std::size_t bodyBytes = 0;
  bool bodyTooLarge = false;

  // The easy handle goes first, because it still refers to the header list. By then it must have
  // left the multi handle, which finish sees to.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  explicit Transfer(ZMURLTransportRequest exchange)
      : request(std::move(exchange)),
        hostKey(request.url.host() + ":" + std::to_string(request.url.port().value_or(443))) {}
  // libcurl holds this object's address as callback data, so a Transfer stays where it was made
  // and only the unique_ptr to it moves.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static Clock::time_point after(Clock::time_point from, double seconds) {
    // The latest moment stands for no limit, so std::min in deadline passes over it.
    if (!hasLimit(seconds)) return Clock::time_point::max();
    return ZMClock::steadyTimePointAfter(from, seconds);
  }
  // No progress for the request time-out, or the whole exchange past the resource time-out.
  Clock::time_point stallDeadline() const { return after(lastProgress, request.timeoutIntervalForRequest); }
  Clock::time_point resourceDeadline() const { return after(start, request.timeoutIntervalForResource); }
  // With a request limit of 60 s, a resource limit of 300 s and the last progress 280 s after the
  // start, the stall deadline is at 340 s and the resource one at 300 s, so this gives 300 s.
  Clock::time_point deadline() const { return std::min(stallDeadline(), resourceDeadline()); }

  void deliverResponse() {
    if (deliveredResponse) return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Set before the call because the headers are moved out by it: a second delivery would carry
    // none.
    deliveredResponse = true;
    receiver->transportDidReceiveResponse(ZMHTTPURLResponse(static_cast<int>(status), std::move(responseHeaders)));
  }

  // libcurl's callbacks: nothing may be thrown through libcurl; a failure fails the transfer.
  static size_t onHeader(char* buffer, size_t size, size_t count, void* user) noexcept {
    try {
      return static_cast<Transfer*>(user)->receiveHeader(std::string_view(buffer, size * count));
    } catch (...) {
      // Fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
      return 0;
    }
  }
  static size_t onBody(char* buffer, size_t size, size_t count, void* user) noexcept {
    try {
      return static_cast<Transfer*>(user)->receiveBody(reinterpret_cast<const std::uint8_t*>(buffer), size * count);
    } catch (...) {
      return 0;
    }
  }

  std::size_t receiveHeader(std::string_view line) {
    lastProgress = Clock::now();
    if (deliveredResponse) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      // A new head (after an informational one): start over.
      responseHeaders.clear();
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // An informational head is passed over. For 103 followed by 200, the blank line after 103
      // delivers nothing, the next status line clears its fields, and the blank line after 200
      // delivers the final ones.
      if (status >= 200) deliverResponse();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Strips the blanks and the line end: "Name:  value \r\n" gives "Name" and "value", and a
      // value of blanks alone gives an empty string.
      auto trim = [](std::string_view text) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return std::string_view();
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      };
      responseHeaders.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
  }

  std::size_t receiveBody(const std::uint8_t* bytes, std::size_t length) {
    lastProgress = Clock::now();
    bodyBytes += length;
    // A body of exactly the limit passes. With a limit of 100 bytes and two chunks of 60, the
    // first is handed on, the second makes 120 and is dropped whole, so the receiver never holds
    // more than the limit.
    if (bodyBytes > maximumBodyBytes) {
      // Lets errorForResult tell this failure from other write errors, which reach it with the
      // same libcurl code.
      bodyTooLarge = true;
      return 0;  // fails the transfer
    }
    deliverResponse();
    receiver->transportDidReceiveData(ZMBytes(bytes, bytes + length));
    return length;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved, so only a changed count is progress. The
    // upload count matters here because neither onHeader nor onBody sees a body being sent.
    if (downloaded != transfer->lastDownloaded || uploaded != transfer->lastUploaded) {
      transfer->lastDownloaded = downloaded;
      transfer->lastUploaded = uploaded;
      transfer->lastProgress = Clock::now();
    }
    return 0;
  }
};

}  // namespace

struct ZMCurlTransport::State {
  const Options options;
  // What every connection trusts, made by the I/O thread as it starts, before its first exchange:
  // the transport is made ahead of its first exchange, so that what the making reads runs while
  // the host is still setting up instead of on that exchange's way.
  std::optional<ZMTLSTrustStore> trust;
  CURLM* multi = nullptr;
  // The TLS sessions of the transport's connections, shared by its transfers: a new connection to a
  // host resumes the session of an earlier one, which spares the handshake the peer's certificate
  // chain and its check (the session was made by a connection that checked them, to the same host
  // and port, with the same TLS settings). Touched only by the I/O thread.
  CURLSH* sessions = nullptr;

  // Guards arrivals and stopping, the two fields through which other threads reach the I/O thread.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> arrivals;
  bool stopping = false;
  std::thread thread;

  // The I/O thread's own: the exchanges libcurl runs, and those waiting for one of their host's
  // connections, in the order they arrived.
  std::vector<std::unique_ptr<Transfer>> running;
  std::deque<std::unique_ptr<Transfer>> waiting;

  explicit State(Options chosen) : options(std::move(chosen)) {}

  // A new TLS connection verifies its peer against the transport's trust store.
  static CURLcode onTLSContext(CURL*, void* context, void* user) {
    const auto* state = static_cast<const State*>(user);
    return state->trust->trustIn(static_cast<ssl_ctx_st*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  void run();
  bool beginWaiting();
  void begin(std::unique_ptr<Transfer> transfer);
  std::optional<ZMURLError> configure(Transfer& transfer);
  Transfer* find(CURL* easy) const;
  void finish(Transfer* transfer, std::optional<ZMURLError> error);
  // Each true when a running exchange ended.
  bool finishCompleted();
  bool finishTimedOut();
  int waitMilliseconds() const;
};

namespace {

ZMURLError errorForResult(CURLcode result, const Transfer& transfer) {
  // The message libcurl wrote for this transfer says more than the general text for the code,
  // which is used only when the buffer is empty.
  std::string detail = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(result);
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ZMURLError(ZMURLErrorCode::CannotFindHost, detail);
    case CURLE_COULDNT_CONNECT:
      return ZMURLError(ZMURLErrorCode::CannotConnectToHost, detail);
    case CURLE_OPERATION_TIMEDOUT:
      return ZMURLError(ZMURLErrorCode::TimedOut, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return ZMURLError(ZMURLErrorCode::ServerCertificateUntrusted, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ZMURLError(ZMURLErrorCode::SecureConnectionFailed, detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
      return ZMURLError(ZMURLErrorCode::NetworkConnectionLost, detail);
    // libcurl's own check of CURLOPT_MAXFILESIZE_LARGE, which can act on the announced length
    // before any body arrives. The count in receiveBody covers a body whose length was not
    // announced.
    case CURLE_FILESIZE_EXCEEDED:
      return ZMURLError(ZMURLErrorCode::ResponseTooLarge, detail);
    case CURLE_WRITE_ERROR:
      if (transfer.bodyTooLarge) {
        return ZMURLError(ZMURLErrorCode::ResponseTooLarge,
                          "the body exceeded " + std::to_string(transfer.maximumBodyBytes) + " bytes");
      }
      return ZMURLError(ZMURLErrorCode::Unknown, detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ZMURLError(ZMURLErrorCode::BadURL, detail);
    default:
      return ZMURLError(ZMURLErrorCode::Unknown, detail);
  }
}

}  // namespace

std::optional<ZMURLError> ZMCurlTransport::State::configure(Transfer& transfer) {
  if (!trust->error().empty()) return ZMURLError(ZMURLErrorCode::SecureConnectionFailed, trust->error());
  CURL* easy = transfer.easy;
  const ZMURLTransportRequest& request = transfer.request;

  for (const auto& [name, value] : request.headers) {
    if (isFramingField(name)) continue;
    // "Name;" is how libcurl sends a field with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
  }
  for (std::string_view name : kSuppressedDefaults) {
    if (!ZMHTTPHeader::value(request.headers, name)) {
      transfer.headerList = curl_slist_append(transfer.headerList, (std::string(name) + ":").c_str());
    }
  }

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  // No CA file or directory of libcurl's own: every connection trusts the transport's store.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &State::onTLSContext));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this));
  set(curl_easy_setopt(easy, CURLOPT_SHARE, sessions));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  // A connection idle for longer is not reused but closed: servers often close theirs after a few
  // idle seconds, and a request written to one closed meanwhile fails (a broken pipe).
  set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaximumIdleSecondsForReuse));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(
                                                            transfer.maximumBodyBytes,
                                                            std::numeric_limits<curl_off_t>::max()))));
  if (!options.reuseConnections) {
    set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  }

  const ZMBytes& body = request.bodyBytes();
  if (request.method == "GET" && body.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD" && body.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    // libcurl reads the body from here while the transfer runs: the transfer holds the buffer.
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
    if (request.method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (!ok) return ZMURLError(ZMURLErrorCode::Unknown, "libcurl refused an option");
  return std::nullopt;
}

// Takes ownership. On failure the receiver hears of it at once and the transfer is freed on
// return, without ever entering running.
void ZMCurlTransport::State::begin(std::unique_ptr<Transfer> transfer) {
  transfer->easy = curl_easy_init();
  // The exchange's whole time counts from its arrival; its time without progress from now.
  transfer->lastProgress = Clock::now();
  std::optional<ZMURLError> error;
  if (!transfer->easy) {
    error = ZMURLError(ZMURLErrorCode::Unknown, "libcurl could not make a transfer");
  } else {
    error = configure(*transfer);
  }
  // Added only after configure has succeeded, and put in running only after this succeeds, so each
  // transfer in running is attached to the multi handle, as finish requires.
  if (!error && curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
    error = ZMURLError(ZMURLErrorCode::Unknown, "libcurl could not start the transfer");
  }
  if (error) {
    complete(*transfer->receiver, std::move(error));
    return;
  }
  running.push_back(std::move(transfer));
}

Transfer* ZMCurlTransport::State::find(CURL* easy) const {
  for (const auto& transfer : running) {
    if (transfer->easy == easy) return transfer.get();
  }
  return nullptr;
}

// The transfer must be in running. It is taken out before the receiver is called, and freed only
// after the receiver has heard the end.
void ZMCurlTransport::State::finish(Transfer* transfer, std::optional<ZMURLError> error) {
  // An easy handle has to leave the multi handle before it is cleaned up, which ~Transfer does
  // when owned goes.
  curl_multi_remove_handle(multi, transfer->easy);
  auto found = std::find_if(running.begin(), running.end(), [transfer](const auto& t) { return t.get() == transfer; });
  std::unique_ptr<Transfer> owned = std::move(*found);
  running.erase(found);
  // Does nothing if the response went out with its head; otherwise it sees that a success is not
  // reported without a response. If handing it on fails, the success becomes an error.
  if (!error) {
    try {
      owned->deliverResponse();
    } catch (...) {
      error = ZMURLError(ZMURLErrorCode::Unknown, "the response could not be handed on");
    }
  }
  complete(*owned->receiver, std::move(error));
}

bool ZMCurlTransport::State::finishCompleted() {
  bool endedBool = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = find(message->easy_handle);
    if (!transfer) continue;
    // Copied now because removing the handle in finish invalidates the message.
    const CURLcode result = message->data.result;
    std::optional<ZMURLError> error;
    if (result != CURLE_OK) error = errorForResult(result, *transfer);
    finish(transfer, std::move(error));
    endedBool = true;
  }
  return endedBool;
}

bool ZMCurlTransport::State::finishTimedOut() {
  const auto now = Clock::now();
  // A waiting exchange has made no progress to measure: only its whole time counts.
  for (auto at = waiting.begin(); at != waiting.end();) {
    if ((*at)->resourceDeadline() > now) {
      ++at;
      continue;
    }
    const std::unique_ptr<Transfer> transfer = std::move(*at);
    at = waiting.erase(at);
    complete(*transfer->receiver,
             ZMURLError(ZMURLErrorCode::TimedOut, "the exchange took longer than " +
                                                      ZMText::shortestDouble(transfer->request.timeoutIntervalForResource) +
                                                      " s"));
  }
  // Collected first, since finish erases from running and would upset a loop over it.
  std::vector<Transfer*> late;
  for (const auto& transfer : running) {
    if (transfer->deadline() <= now) late.push_back(transfer.get());
  }
  for (Transfer* transfer : late) {
    const ZMURLTransportRequest& request = transfer->request;
    const std::string detail =
        transfer->resourceDeadline() <= now
            ? "the exchange took longer than " + ZMText::shortestDouble(request.timeoutIntervalForResource) + " s"
            : "no progress for " + ZMText::shortestDouble(request.timeoutIntervalForRequest) + " s";
    finish(transfer, ZMURLError(ZMURLErrorCode::TimedOut, detail));
  }
  // Waiting exchanges that timed out are not counted: they held no connection, so their end makes
  // no room for another.
  return !late.empty();
}

int ZMCurlTransport::State::waitMilliseconds() const {
  constexpr int kIdleWait = 60'000;
  auto due = Clock::time_point::max();
  for (const auto& transfer : running) due = std::min(due, transfer->deadline());
  for (const auto& transfer : waiting) due = std::min(due, transfer->resourceDeadline());
  // Without any deadline the thread sleeps the full idle wait; a wakeup or socket activity still
  // ends it early.
  if (due == Clock::time_point::max()) return kIdleWait;
  // The cast drops the fraction, so one is added to wake after the deadline and not just before
  // it: 2.7 ms left gives 2 + 1 = 3. A deadline 5.3 ms past gives -5 + 1 = -4, which the clamp
  // makes 0.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(wait, 0, kIdleWait));
}

// Begins, in arrival order, each waiting exchange whose host has a connection to spare: at most
// kMaximumConnectionsPerHost run to one host at once, and libcurl, which keeps the connections of
// those that ended, reuses them for the next.
bool ZMCurlTransport::State::beginWaiting() {
  if (waiting.empty()) return false;
  bool beganBool = false;
  std::map<std::string, std::size_t> runningByHost;
  // Counted afresh from running on each call, so there is no separate tally to keep in step when
  // exchanges end.
  for (const auto& transfer : running) ++runningByHost[transfer->hostKey];
  for (auto at = waiting.begin(); at != waiting.end();) {
    std::size_t& count = runningByHost[(*at)->hostKey];
    // A full host is skipped without holding up the others. With A full and A1, B1, A2 waiting, B1
    // begins while A1 and A2 keep their order.
    if (count >= kMaximumConnectionsPerHost) {
      ++at;
      continue;
    }
    ++count;
    std::unique_ptr<Transfer> transfer = std::move(*at);
    at = waiting.erase(at);
    begin(std::move(transfer));
    beganBool = true;
  }
  return beganBool;
}

void ZMCurlTransport::State::run() {
  ZMNameCurrentThread("zumbril-http");
  trust.emplace(ZMTLSTrustStore::systemSources(options.additionalCertificateAuthorityFile));
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> arrived;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrived.swap(arrivals);
      stop = stopping;
    }
    if (stop) {
      for (auto& transfer : arrived) {
        complete(*transfer->receiver, ZMURLError(ZMURLErrorCode::Cancelled, "the transport shut down"));
      }
      break;
    }
    for (auto& transfer : arrived) waiting.push_back(std::move(transfer));
    // An exchange that ends makes room for a waiting one, which begins before the wait. Every
    // perform is followed by a reading of what ended: an end that is not read wakes no wait.
    for (bool endedBool = true; endedBool;) {
      beginWaiting();
      int active = 0;
      curl_multi_perform(multi, &active);
      endedBool = finishCompleted();
      endedBool = finishTimedOut() || endedBool;
      endedBool = endedBool && !waiting.empty();
    }
    curl_multi_poll(multi, nullptr, 0, waitMilliseconds(), nullptr);
  }
  while (!running.empty()) {
    finish(running.back().get(), ZMURLError(ZMURLErrorCode::Cancelled, "the transport shut down"));
  }
  for (auto& transfer : waiting) {
    complete(*transfer->receiver, ZMURLError(ZMURLErrorCode::Cancelled, "the transport shut down"));
  }
  waiting.clear();
  curl_multi_cleanup(multi);
  multi = nullptr;
  // Every transfer has been cleaned up: none uses the sessions any more.
  curl_share_cleanup(sessions);
  sessions = nullptr;
}

namespace {

// I/O threads whose transport ended on the thread itself, which cannot join itself. They are joined
// when the process exits, before the libraries they still use (OpenSSL, torn down by a handler
// registered earlier) are torn down: a thread left detached could still be freeing its connections.
struct EndedThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
};

EndedThreads& endedThreads() {
  static auto* const ended = new EndedThreads();  // never destroyed: used by the exit handler
  return *ended;
}

void joinEndedThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(endedThreads().mutex);
    // Taken out so that the joins happen without the lock, and a thread adding itself meanwhile
    // need not wait for them.
    threads.swap(endedThreads().threads);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the process ends from that thread itself
    } else {
      thread.join();
    }
  }
}

}  // namespace

std::shared_ptr<ZMCurlTransport> ZMCurlTransport::make() { return make(Options{}); }

std::shared_ptr<ZMCurlTransport> ZMCurlTransport::make(Options options) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Has to follow curl_global_init: exit handlers run in reverse order, so this one runs before
    // those registered during that call.
    std::atexit(joinEndedThreads);
  });
  return std::shared_ptr<ZMCurlTransport>(new ZMCurlTransport(std::move(options)));
}

ZMCurlTransport::ZMCurlTransport(Options options) : state_(std::make_shared<State>(std::move(options))) {
  state_->multi = curl_multi_init();
  curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaximumCachedConnections));
  state_->sessions = curl_share_init();
  curl_share_setopt(state_->sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  state_->thread = std::thread([state = state_] { state->run(); });
}

ZMCurlTransport::~ZMCurlTransport() { shutdown(); }

void ZMCurlTransport::startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver> receiver) {
  // Without a receiver there is nobody to report to, and the request is dropped.
  if (!receiver) return;
  auto transfer = std::make_unique<Transfer>(std::move(request));
  transfer->start = transfer->lastProgress = Clock::now();
  transfer->receiver = receiver;
  transfer->maximumBodyBytes = state_->options.maximumResponseBodyBytes;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stopping) {
      state_->arrivals.push_back(std::move(transfer));
      // Woken under the lock: while stopping is false, the thread cannot have freed multi.
      curl_multi_wakeup(state_->multi);
      return;
    }
  }
  // Reached only when stopping was set. The receiver is told on the caller's thread, after the
  // lock is released.
  receiver->transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Cancelled, "the transport shut down"));
}

void ZMCurlTransport::shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    // Inside the lock, so the thread cannot see stopping, and go on to free multi, before this
    // call has returned.
    curl_multi_wakeup(state_->multi);
  }
  // The thread cleans libcurl up as it ends.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(endedThreads().mutex);
    // Moving the thread out leaves state_->thread not joinable; destroying a joinable std::thread
    // along with the State would end the process.
    endedThreads().threads.push_back(std::move(state_->thread));
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}
