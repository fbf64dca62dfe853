#include "platform/ZMURLSession.hpp"

#include "platform/ZMConsole.hpp"
#include "platform/ZMURLTransport.hpp"

// Hands the transport's events to the session's queue, in the order they arrive. The task is
// counted complete even when its completion never runs - the transport let it go unfinished, or
// the queue's scheduler stopped first - so that a session and a delegate holding each other are
// let go all the same.
class ZMURLSessionDataTask::Receiver final : public ZMURLTransportReceiver {
  // Released with the completion's block, whether it ran or was dropped: after a run it finds the
  // task counted. Dropped unrun, the session's queue has stopped and the delegate can hear nothing
  // more: the session lets it go, invalidated or not.
  struct Completion {
    explicit Completion(std::shared_ptr<ZMURLSessionDataTask> completing) : task(std::move(completing)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() {
      task->countCompletion();
      if (!ranBool) task->session_->delegateQueueDidStop();
    }
    const std::shared_ptr<ZMURLSessionDataTask> task;
    bool ranBool = false;  // set on the session's queue, read once the block is released
  };

 public:
  explicit Receiver(std::shared_ptr<ZMURLSessionDataTask> task) : task_(std::move(task)) {}
  ~Receiver() override {
    if (!completionHandedOnBool_.load()) {
      transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Cancelled, "the transport let the exchange go unfinished"));
    }
  }

  void transportDidReceiveResponse(ZMHTTPURLResponse response) override {
    task_->session_->delegateQueue().async([task = task_, response = std::move(response)] { task->deliverResponse(response); });
  }
  void transportDidReceiveData(ZMBytes data) override {
    task_->session_->delegateQueue().async([task = task_, data = std::move(data)] { task->deliverData(data); });
  }
  void transportDidCompleteWithError(std::optional<ZMURLError> error) override {
    completionHandedOnBool_.store(true);
    auto completion = std::make_shared<Completion>(task_);
    task_->session_->delegateQueue().async([completion, error = std::move(error)] {
      completion->ranBool = true;
      completion->task->deliverCompletion(error);
    });
  }

 private:
  const std::shared_ptr<ZMURLSessionDataTask> task_;
  std::atomic<bool> completionHandedOnBool_{false};
};

namespace {

// The configured headers a request may carry; the others are reported and left out.
ZMHTTPHeaders checkedHeaders(const ZMHTTPHeaders& headers) {
  ZMHTTPHeaders checked;
  checked.reserve(headers.size());
  for (const auto& field : headers) {
    if (ZMHTTPHeader::isToken(field.first) && ZMHTTPHeader::isValidValue(field.second)) {
      checked.push_back(field);
    } else {
      ZMConsole::write("ZMURLSession: left out the header field \"" + field.first + "\": not a valid HTTP field" +
                       (field.second.size() > ZMHTTPHeader::kMaximumValueBytes ? " (its value is longer than 8 KB)" : ""));
    }
  }
  return checked;
}

}  // namespace

std::shared_ptr<ZMURLSession> ZMURLSession::sessionWithConfiguration(
    const ZMURLSessionConfiguration& configuration, std::shared_ptr<ZMURLSessionDelegate> delegate) {
  return std::make_shared<ZMURLSession>(Private{}, configuration, std::move(delegate));
}

ZMURLSession::ZMURLSession(Private, const ZMURLSessionConfiguration& configuration,
                           std::shared_ptr<ZMURLSessionDelegate> delegate)
    : configuration_(configuration),
      transport_(configuration.transport() ? configuration.transport() : ZMURLTransport::defaultTransport()),
      queue_(ZMQueue::serial("ZMURLSession.delegateQueue")),
      delegate_(std::move(delegate)) {}

std::shared_ptr<ZMURLSessionDataTask> ZMURLSession::dataTaskWithRequest(const ZMURLRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalidated_) return nullptr;
  }
  return std::make_shared<ZMURLSessionDataTask>(ZMURLSessionDataTask::Private{}, shared_from_this(), request);
}

void ZMURLSession::finishTasksAndInvalidate() {
  std::shared_ptr<ZMURLSessionDelegate> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated_ = true;
    if (runningTasks_ == 0) released = std::move(delegate_);
  }
  // The delegate may be released here, outside the lock.
}

bool ZMURLSession::taskWillStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalidated_) return false;
  ++runningTasks_;
  return true;
}

void ZMURLSession::taskDidComplete() {
  std::shared_ptr<ZMURLSessionDelegate> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --runningTasks_;
    if (invalidated_ && runningTasks_ == 0) released = std::move(delegate_);
  }
}

void ZMURLSession::delegateQueueDidStop() {
  std::shared_ptr<ZMURLSessionDelegate> released;
  std::lock_guard<std::mutex> lock(mutex_);
  invalidated_ = true;
  released = std::move(delegate_);
}

std::shared_ptr<ZMURLSessionDelegate> ZMURLSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

void ZMURLSessionDataTask::resume() {
  std::call_once(resumed_, [this] {
    if (!session_->taskWillStart()) return;
    auto receiver = std::make_shared<Receiver>(shared_from_this());
    if (!ZMHTTPHeader::isToken(request_.HTTPMethod())) {
      receiver->transportDidCompleteWithError(
          ZMURLError(ZMURLErrorCode::BadURL, "\"" + request_.HTTPMethod() + "\" is not an HTTP method"));
      return;
    }
    const ZMURLSessionConfiguration& configuration = session_->configuration_;
    ZMURLTransportRequest exchange{request_.URL(),
                                   request_.HTTPMethod(),
                                   request_.sharedHTTPBody(),
                                   checkedHeaders(configuration.HTTPAdditionalHeaders()),
                                   configuration.timeoutIntervalForRequest(),
                                   configuration.timeoutIntervalForResource()};
    try {
      session_->transport_->startExchange(std::move(exchange), receiver);
    } catch (const std::exception& exception) {
      receiver->transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Unknown, exception.what()));
    } catch (...) {
      receiver->transportDidCompleteWithError(ZMURLError(ZMURLErrorCode::Unknown, "the transport failed"));
    }
  });
}

void ZMURLSessionDataTask::deliverResponse(const ZMHTTPURLResponse& response) {
  if (completed_ || receivedResponse_) return;
  receivedResponse_ = true;
  if (auto delegate = session_->delegate()) {
    delegate->URLSession_dataTask_didReceiveResponse(session_, shared_from_this(), response);
  }
}

void ZMURLSessionDataTask::deliverData(const ZMBytes& data) {
  // A piece before the response head, or after the completion, breaks the transport's contract.
  if (completed_ || !receivedResponse_) return;
  if (auto delegate = session_->delegate()) {
    delegate->URLSession_dataTask_didReceiveData(session_, shared_from_this(), data);
  }
}

void ZMURLSessionDataTask::deliverCompletion(std::optional<ZMURLError> error) {
  if (completed_) return;
  completed_ = true;
  // Without a response there is no answer, whatever the transport said.
  if (!error && !receivedResponse_) {
    error = ZMURLError(ZMURLErrorCode::Unknown, "the transport reported no response");
  }
  struct CountCompletion {
    ZMURLSessionDataTask& task;
    ~CountCompletion() { task.countCompletion(); }
  } countCompletion{*this};
  if (auto delegate = session_->delegate()) {
    delegate->URLSession_task_didCompleteWithError(session_, shared_from_this(), error);
  }
}

void ZMURLSessionDataTask::countCompletion() {
  if (!completionCountedBool_.exchange(true)) session_->taskDidComplete();
}
