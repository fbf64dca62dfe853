#pragma once
// A local HTTPS measurement server for tests, the demo and the benchmarks.
//
// It listens on 127.0.0.1 on a free port with a certificate made when it starts (for 127.0.0.1 and
// "localhost"; a client trusts it through certificateAuthorityFile()), records every request, and
// answers POST "/track/zminit", "/track/json" and "/track/zmquery" as a measurement server would:
//   - "/track/zminit": {"success": true, "flags": {...}, "search_ads": {...}}, the flags echoing the
//     app id and device id of the request body;
//   - "/track/json": {"success": true};
//   - "/track/zmquery": first {"success": true, "data": {"retry": 1}}, then
//     {"success": true, "data": {"retry": -1, "attribution": {...}}}.
// Any other path answers 404. A test may script a path instead: its next queued answer, else its
// standing answer, goes before the default.
//
// Starting a server makes the process ignore SIGPIPE, as a server must: a client that goes away
// mid-answer must not end it.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ZMHTTPHeaders.hpp"
#include "platform/ZMObject.hpp"

struct ZMMeasurementServerAnswer {
  int statusCode = 200;
  std::string body;
  std::string contentType = "application/json";
  ZMHTTPHeaders headers;
  double delay = 0;                 // seconds before answering
  bool closeWithoutAnswer = false;  // close the connection instead of answering (after the delay)
  std::size_t hugeBodyBytes = 0;    // > 0: a body of this many bytes in place of `body`
  bool hugeBodyChunked = true;      // send the huge body chunked (no Content-Length)

  static ZMMeasurementServerAnswer json(int statusCode, std::string body);
  static ZMMeasurementServerAnswer closing();
  static ZMMeasurementServerAnswer huge(std::size_t bytes, bool chunked = true);
  ZMMeasurementServerAnswer after(double seconds) const;
};

struct ZMMeasurementServerRequest {
  std::string method;
  std::string path;
  ZMHTTPHeaders headers;  // sorted by name: the HTTP library does not keep the order received
  std::string body;
  int remotePort = 0;     // the client's port: equal ports mean one connection
  bool resumedSession = false;  // its connection's TLS handshake resumed an earlier session

  std::optional<std::string> header(std::string_view name) const { return ZMHTTPHeader::value(headers, name); }
  // The body read as JSON (nil when it is not).
  ZMObject bodyObject() const;
  // The "nt_id"s of the requests it carried: one object's, or each of a batch's array.
  std::vector<std::string> ntIdStrings() const;
};

class ZMMeasurementServer {
 public:
  struct Options {
    int port = 0;  // 0: a free port
    // Called for every request as it arrives, on a server thread.
    std::function<void(const ZMMeasurementServerRequest&)> onRequest;
  };

  // Nothing when the certificates cannot be made or the port cannot be bound.
  static std::unique_ptr<ZMMeasurementServer> start();
  static std::unique_ptr<ZMMeasurementServer> start(Options options);
  ~ZMMeasurementServer();
  ZMMeasurementServer(const ZMMeasurementServer&) = delete;
  ZMMeasurementServer& operator=(const ZMMeasurementServer&) = delete;

  // Stops listening, ends the delays under way and joins the server's threads.
  void stop();

  int port() const;
  // "https://127.0.0.1:PORT"; the host name the library's endpoints take is hostName().
  std::string baseURLString() const;
  std::string hostName() const;
  const std::string& certificateAuthorityFile() const;

  void setAnswer(const std::string& path, ZMMeasurementServerAnswer answer);
  void enqueueAnswer(const std::string& path, ZMMeasurementServerAnswer answer);

  std::vector<ZMMeasurementServerRequest> requests() const;
  std::vector<ZMMeasurementServerRequest> requests(std::string_view path) const;
  // Waits until `count` requests have arrived, for at most timeoutSeconds; true when they have.
  bool waitForRequestCount(std::size_t count, double timeoutSeconds) const;

  // The default answers, for a request of that path.
  static std::string defaultInitAnswer(const ZMObject& requestBody);
  static std::string defaultAttributionAnswer(bool final);

  // A port on 127.0.0.1 where nothing listens (free a moment ago): a connection there is refused.
  static int closedPort();

  struct Implementation;

 private:
  ZMMeasurementServer();

  std::unique_ptr<Implementation> implementation_;
};
