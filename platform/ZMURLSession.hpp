#pragma once
// The library's HTTPS client: a session sends data tasks through its transport and reports each
// exchange to its delegate on the session's own serial queue.
//
// For each task the delegate hears, in this order: the response head (once an HTTP response has
// arrived), each piece of the body, and exactly once the completion, without an error when the
// whole response arrived, with one otherwise (no response at all, a cut body, a time-out, ...).
//
// Ownership: the session holds its delegate strongly until it has been invalidated and its running
// tasks have completed; that hold keeps the delegate alive during its exchanges. A running task
// holds its session. finishTasksAndInvalidate() ends the hold once the tasks are done. A session
// whose queue has stopped (a completion of its was dropped unrun) lets its delegate go at once.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ZMHTTPURLResponse.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMURLError.hpp"
#include "platform/ZMURLRequest.hpp"
#include "platform/ZMURLSessionConfiguration.hpp"

class ZMURLSession;
class ZMURLSessionDataTask;
class ZMURLTransport;

// Called on the session's queue, one call at a time.
class ZMURLSessionDelegate {
 public:
  virtual ~ZMURLSessionDelegate() = default;
  virtual void URLSession_dataTask_didReceiveResponse(const std::shared_ptr<ZMURLSession>& session,
                                                      const std::shared_ptr<ZMURLSessionDataTask>& dataTask,
                                                      const ZMHTTPURLResponse& response) = 0;
  virtual void URLSession_dataTask_didReceiveData(const std::shared_ptr<ZMURLSession>& session,
                                                  const std::shared_ptr<ZMURLSessionDataTask>& dataTask,
                                                  const ZMBytes& data) = 0;
  virtual void URLSession_task_didCompleteWithError(const std::shared_ptr<ZMURLSession>& session,
                                                    const std::shared_ptr<ZMURLSessionDataTask>& task,
                                                    const std::optional<ZMURLError>& error) = 0;
};

class ZMURLSession : public std::enable_shared_from_this<ZMURLSession> {
 public:
  // A session with its own serial queue for the delegate's calls. The delegate may be nullptr.
  static std::shared_ptr<ZMURLSession> sessionWithConfiguration(
      const ZMURLSessionConfiguration& configuration, std::shared_ptr<ZMURLSessionDelegate> delegate);

  // A task for the request, not yet started; nullptr once the session has been invalidated.
  std::shared_ptr<ZMURLSessionDataTask> dataTaskWithRequest(const ZMURLRequest& request);

  // No new tasks from now on; the delegate is released once the running tasks have completed (at
  // once when none runs).
  void finishTasksAndInvalidate();

  const ZMURLSessionConfiguration& configuration() const { return configuration_; }
  const ZMQueue& delegateQueue() const { return queue_; }

 private:
  struct Private {};

 public:
  ZMURLSession(Private, const ZMURLSessionConfiguration& configuration,
               std::shared_ptr<ZMURLSessionDelegate> delegate);

 private:
  friend class ZMURLSessionDataTask;

  // False once invalidated: the task is not started.
  bool taskWillStart();
  void taskDidComplete();
  // A task's completion was dropped unrun: the session's queue has stopped, so the delegate is let
  // go and no task starts any more.
  void delegateQueueDidStop();
  std::shared_ptr<ZMURLSessionDelegate> delegate() const;

  const ZMURLSessionConfiguration configuration_;
  const std::shared_ptr<ZMURLTransport> transport_;
  const ZMQueue queue_;

  mutable std::mutex mutex_;
  std::shared_ptr<ZMURLSessionDelegate> delegate_;
  bool invalidated_ = false;
  std::size_t runningTasks_ = 0;
};

class ZMURLSessionDataTask : public std::enable_shared_from_this<ZMURLSessionDataTask> {
 public:
  // Starts the exchange; once only. A task of an invalidated session does not start.
  void resume();

  const ZMURLRequest& originalRequest() const { return request_; }

 private:
  struct Private {};

 public:
  ZMURLSessionDataTask(Private, std::shared_ptr<ZMURLSession> session, ZMURLRequest request)
      : session_(std::move(session)), request_(std::move(request)) {}

 private:
  friend class ZMURLSession;
  class Receiver;

  // On the session's queue.
  void deliverResponse(const ZMHTTPURLResponse& response);
  void deliverData(const ZMBytes& data);
  void deliverCompletion(std::optional<ZMURLError> error);
  // Lowers the session's count of running tasks, once for this task: at its completion, or when
  // the completion can no longer arrive (its queue's scheduler stopped). The last one lets an
  // invalidated session's delegate go.
  void countCompletion();

  const std::shared_ptr<ZMURLSession> session_;
  const ZMURLRequest request_;
  std::once_flag resumed_;
  // Touched only on the session's queue.
  bool receivedResponse_ = false;
  bool completed_ = false;
  std::atomic<bool> completionCountedBool_{false};
};
