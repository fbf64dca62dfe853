/*
 * Plays scripted answers to exchanges without a network. Starting an exchange records the request
 * and picks its answer in one locked step, then schedules the outcome on the transport's own
 * serial queue. The mutex guards the scripts, the records and the pending count, and is never held
 * while a receiver is called, so a receiver may start another exchange or read the records from
 * inside its callback.
 */
#include "testing/ZMFakeTransport.hpp"

#include <algorithm>

#include "platform/ZMClock.hpp"

ZMFakeAnswer ZMFakeAnswer::status(int statusCode, std::string_view body) {
  ZMFakeAnswer answer;
  answer.statusCode = statusCode;
  answer.body.assign(body.begin(), body.end());
  return answer;
}

ZMFakeAnswer ZMFakeAnswer::json(int statusCode, std::string_view body) {
  ZMFakeAnswer answer = status(statusCode, body);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// The status code keeps its initial 200 here, but delivery looks at the error first and sends no
// response head.
ZMFakeAnswer ZMFakeAnswer::failure(ZMURLErrorCode code, double delay) {
  ZMFakeAnswer answer;
  answer.error = ZMURLError(code, "scripted by the test");
  answer.delay = delay;
  return answer;
}

// Works on a copy, so one prepared answer can be reused with several delays.
ZMFakeAnswer ZMFakeAnswer::after(double seconds) const {
  ZMFakeAnswer answer = *this;
  answer.delay = seconds;
  return answer;
}

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr because deliver() calls shared_from_this().
std::shared_ptr<ZMFakeTransport> ZMFakeTransport::make() {
  return std::shared_ptr<ZMFakeTransport>(new ZMFakeTransport());
}

ZMFakeTransport::ZMFakeTransport() : queue_(ZMQueue::serial("ZMFakeTransport")) {}

void ZMFakeTransport::setAnswer(const std::string& path, ZMFakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_.insert_or_assign(path, std::move(answer));
}

void ZMFakeTransport::enqueueAnswer(const std::string& path, ZMFakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[path].push_back(std::move(answer));
}

void ZMFakeTransport::setDefaultAnswer(ZMFakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultAnswer_ = std::move(answer);
}

std::vector<ZMFakeRequestRecord> ZMFakeTransport::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<ZMFakeRequestRecord> ZMFakeTransport::requests(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ZMFakeRequestRecord> matching;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(matching),
               [path](const ZMFakeRequestRecord& record) { return record.path == path; });
  return matching;
}

std::size_t ZMFakeTransport::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

// The caller must hold mutex_; it is not recursive, so locking it again here would deadlock. A
// path whose queue has been used up keeps its empty list in the map, hence the test for emptiness
// as well as for presence.
ZMFakeAnswer ZMFakeTransport::nextAnswer(const std::string& path) {
  if (auto queued = queued_.find(path); queued != queued_.end() && !queued->second.empty()) {
    ZMFakeAnswer answer = std::move(queued->second.front());
    queued->second.erase(queued->second.begin());
    return answer;
  }
  if (auto standing = standing_.find(path); standing != standing_.end()) return standing->second;
  return defaultAnswer_;
}

void ZMFakeTransport::startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver> receiver) {
  // Without a receiver the exchange is neither recorded nor counted, and uses up no queued answer.
  if (!receiver) return;
  ZMFakeAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(ZMFakeRequestRecord{request.url.absoluteString(), request.url.path(), request.method,
                                            request.headers, request.bodyBytes(), request.timeoutIntervalForRequest,
                                            request.timeoutIntervalForResource, ZMClock::monotonicNow()});
    answer = nextAnswer(request.url.path());
    ++pending_;
  }
  deliver(request, answer, receiver);
}

void ZMFakeTransport::deliver(const ZMURLTransportRequest& request, const ZMFakeAnswer& answer,
                              const std::shared_ptr<ZMURLTransportReceiver>& receiver) {
  // Holding self keeps the transport alive until the exchange ends. The count drops before the
  // receiver is told, so pendingCount() read inside the callback no longer includes this exchange.
  auto complete = [self = shared_from_this(), receiver](std::optional<ZMURLError> error) {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      --self->pending_;
    }
    receiver->transportDidCompleteWithError(std::move(error));
  };
  // The first time-out the delay reaches wins over the answer.
  double timeout = -1;
  for (double limit : {request.timeoutIntervalForRequest, request.timeoutIntervalForResource}) {
    // With a delay of 90 and limits of 60 and 30, timeout becomes 60 and then 30. With a delay of
    // 40 the 60 is skipped and 30 is taken. A limit of zero or less counts as no limit.
    if (limit > 0 && answer.delay >= limit && (timeout < 0 || limit < timeout)) timeout = limit;
  }
  if (timeout >= 0) {
    queue_.after(timeout, [complete] { complete(ZMURLError(ZMURLErrorCode::TimedOut, "scripted delay")); });
    return;
  }
  queue_.after(answer.delay, [answer, receiver, complete] {
    if (answer.error) {
      complete(answer.error);
      return;
    }
    receiver->transportDidReceiveResponse(ZMHTTPURLResponse(answer.statusCode, answer.headers));
    // A body of 10 bytes with pieceBytes 4 arrives as 4, 4 and 2. An empty body makes no data call
    // at all.
    const std::size_t piece = answer.pieceBytes ? answer.pieceBytes : std::max<std::size_t>(answer.body.size(), 1);
    for (std::size_t offset = 0; offset < answer.body.size(); offset += piece) {
      const auto first = answer.body.begin() + static_cast<std::ptrdiff_t>(offset);
      const auto last = answer.body.begin() + static_cast<std::ptrdiff_t>(std::min(offset + piece, answer.body.size()));
      receiver->transportDidReceiveData(ZMBytes(first, last));
    }
    complete(std::nullopt);
  });
}
