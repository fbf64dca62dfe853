/*
 * Turns each session callback into an Event and appends it to one list under a mutex, in the order
 * the callbacks take the lock. The readers work out their answers from a copy of that list made by
 * events(), so two calls in a row may see different states while a transfer runs. Tasks are not
 * recorded and the list is never emptied, so use one object per task if its answers are to stand
 * for that task alone.
 */
#pragma once
// A session delegate that records what it is told, for tests and benchmarks. Safe to read from
// another thread; waitForCompletion() waits with a bound (for sessions on real threads).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ZMURLSession.hpp"

class ZMRecordingSessionDelegate final : public ZMURLSessionDelegate {
 public:
  struct Event {
    enum class Kind { Response, Data, Completion };
    Kind kind;
    int statusCode = 0;
    ZMBytes data;
    std::optional<ZMURLError> error;
    bool onSessionQueue = false;  // the call ran on the session's own queue
  };

  void URLSession_dataTask_didReceiveResponse(const std::shared_ptr<ZMURLSession>& session,
                                              const std::shared_ptr<ZMURLSessionDataTask>&,
                                              const ZMHTTPURLResponse& response) override {
    record({Event::Kind::Response, response.statusCode(), {}, std::nullopt, session->delegateQueue().isCurrent()});
  }
  void URLSession_dataTask_didReceiveData(const std::shared_ptr<ZMURLSession>& session,
                                          const std::shared_ptr<ZMURLSessionDataTask>&, const ZMBytes& data) override {
    record({Event::Kind::Data, 0, data, std::nullopt, session->delegateQueue().isCurrent()});
  }
  void URLSession_task_didCompleteWithError(const std::shared_ptr<ZMURLSession>& session,
                                            const std::shared_ptr<ZMURLSessionDataTask>&,
                                            const std::optional<ZMURLError>& error) override {
    record({Event::Kind::Completion, 0, {}, error, session->delegateQueue().isCurrent()});
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t count(Event::Kind kind) const {
    std::size_t found = 0;
    for (const Event& event : events()) found += event.kind == kind;
    return found;
  }
  std::size_t completionCount() const { return count(Event::Kind::Completion); }
  // The status of the first response; nothing when none arrived.
  std::optional<int> statusCode() const {
    for (const Event& event : events()) {
      if (event.kind == Event::Kind::Response) return event.statusCode;
    }
    return std::nullopt;
  }
  // The body pieces joined.
  ZMBytes body() const {
    ZMBytes joined;
    for (const Event& event : events()) {
      if (event.kind == Event::Kind::Data) joined.insert(joined.end(), event.data.begin(), event.data.end());
    }
    return joined;
  }
  // Nothing has two meanings here: no completion yet, or a first completion without an error. Wait
  // for the completion first to tell them apart.
  std::optional<ZMURLError> error() const {
    for (const Event& event : events()) {
      if (event.kind == Event::Kind::Completion) return event.error;
    }
    return std::nullopt;
  }
  // True for an empty recording as well, so check that events arrived before relying on it.
  bool allOnSessionQueue() const {
    for (const Event& event : events()) {
      if (!event.onSessionQueue) return false;
    }
    return true;
  }
  bool waitForCompletion(double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first wait, so a completion already recorded returns true at
    // once. It reads events_ directly because the lock is held: events() would lock the same
    // non-recursive mutex again.
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] {
      for (const Event& event : events_) {
        if (event.kind == Event::Kind::Completion) return true;
      }
      return false;
    });
  }

 private:
  void record(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter does not at once block on it.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};
