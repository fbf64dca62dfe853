#pragma once
// A scripted transport for tests: each path answers what the test says, in virtual time.
//
//   auto transport = ZMFakeTransport::make();
//   transport->setAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})"));
//   transport->enqueueAnswer("/track/zminit", ZMFakeAnswer::failure(ZMURLErrorCode::TimedOut));
//   configuration.setTransport(transport);
//
// An exchange takes the path's next queued answer, else its standing answer, else the default
// answer (404, empty body). The answer arrives through ZMQueue delays, after its `delay`: the
// response head, the body (in pieces of `pieceBytes`, all at once when 0), the completion. A delay
// at or past one of the request's time-outs gives a TimedOut error at that time-out instead.
// Every request is recorded as it starts.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMQueue.hpp"
#include "platform/ZMURLTransport.hpp"

struct ZMFakeAnswer {
  int statusCode = 200;
  ZMHTTPHeaders headers;
  ZMBytes body;
  double delay = 0;          // seconds before the response head
  std::size_t pieceBytes = 0;  // 0: the body in one piece
  std::optional<ZMURLError> error;  // a transport error (after the delay) instead of an answer

  static ZMFakeAnswer status(int statusCode, std::string_view body = {});
  // With "Content-Type: application/json".
  static ZMFakeAnswer json(int statusCode, std::string_view body);
  static ZMFakeAnswer failure(ZMURLErrorCode code, double delay = 0);
  ZMFakeAnswer after(double seconds) const;
};

struct ZMFakeRequestRecord {
  std::string url;
  std::string path;
  std::string method;
  ZMHTTPHeaders headers;
  ZMBytes body;
  double timeoutIntervalForRequest;
  double timeoutIntervalForResource;
  double startedAt;  // ZMClock::monotonicNow() when the exchange started

  std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

class ZMFakeTransport final : public ZMURLTransport, public std::enable_shared_from_this<ZMFakeTransport> {
 public:
  static std::shared_ptr<ZMFakeTransport> make();

  void setAnswer(const std::string& path, ZMFakeAnswer answer);
  void enqueueAnswer(const std::string& path, ZMFakeAnswer answer);
  void setDefaultAnswer(ZMFakeAnswer answer);

  std::vector<ZMFakeRequestRecord> requests() const;
  std::vector<ZMFakeRequestRecord> requests(std::string_view path) const;
  // Exchanges started and not completed yet.
  std::size_t pendingCount() const;

  void startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver> receiver) override;

 private:
  ZMFakeTransport();
  ZMFakeAnswer nextAnswer(const std::string& path);
  void deliver(const ZMURLTransportRequest& request, const ZMFakeAnswer& answer,
               const std::shared_ptr<ZMURLTransportReceiver>& receiver);

  const ZMQueue queue_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ZMFakeAnswer>, std::less<>> queued_;
  std::map<std::string, ZMFakeAnswer, std::less<>> standing_;
  ZMFakeAnswer defaultAnswer_ = ZMFakeAnswer::status(404);
  std::vector<ZMFakeRequestRecord> requests_;
  std::size_t pending_ = 0;
};
