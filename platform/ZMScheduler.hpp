#pragma once
// The scheduler: one interface behind every queue, timer and clock reading of the library.
//
// Two backends implement it: ZMThreadedScheduler (production: a small pool of worker threads, a
// main-queue thread, a timer thread) and ZMVirtualScheduler (tests: everything runs on the test's
// thread, in virtual time, only when the test says so). ZMQueue, ZMTimer and ZMClock reach the
// backend installed here; the threaded one is made on first use when none was installed.

#include <functional>
#include <memory>
#include <string>

using ZMBlock = std::function<void()>;

// One queue of a backend. Blocks given to a queue never run on the caller's thread inside the call.
class ZMQueueCore {
 public:
  explicit ZMQueueCore(std::string label) : label_(std::move(label)) {}
  virtual ~ZMQueueCore() = default;
  ZMQueueCore(const ZMQueueCore&) = delete;
  ZMQueueCore& operator=(const ZMQueueCore&) = delete;

  // Runs the block later on this queue; blocks of a serial queue run one at a time, in order.
  virtual void async(ZMBlock block) = 0;
  // Runs the block on this queue once `seconds` have passed on the monotonic clock. Blocks due at
  // the same moment run in the order they were scheduled.
  virtual void after(double seconds, ZMBlock block) = 0;
  // True while the calling thread runs a block of this queue.
  virtual bool isCurrent() const = 0;

  const std::string& label() const { return label_; }

 private:
  const std::string label_;
};

class ZMSchedulerBackend {
 public:
  virtual ~ZMSchedulerBackend() = default;

  // Seconds since 1970-01-01 00:00 UTC: for dates and staleness.
  virtual double wallClockNow() = 0;
  // True when wallClockNow() is the system's clock (ZMScheduler::systemWallClockNow()): then
  // ZMClock::now() reads that clock without reaching the backend.
  virtual bool wallClockIsSystemClockBool() const { return false; }
  // Seconds on a clock that only moves forward: for timers and delays.
  virtual double monotonicNow() = 0;

  virtual std::shared_ptr<ZMQueueCore> makeSerialQueue(std::string label) = 0;
  virtual std::shared_ptr<ZMQueueCore> globalQueue() = 0;
  virtual std::shared_ptr<ZMQueueCore> mainQueue() = 0;

  // Runs the block on the main queue and returns once it has run (inline when the caller is the
  // main queue). For host calls that must be delivered before they return.
  virtual void runOnMainQueueAndWait(ZMBlock block) = 0;

  // Blocks a host thread until done() is true or the time limit passes; true when done. For a host
  // about to exit. Never called from a queue of the library.
  virtual bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;

  // The process is ending: lets the work that is ready run until none is left (at most for the
  // time given, and never waiting for the calling thread's own queue), then stops, so that no
  // block runs once the process's statics go. True when it ran out of work in time. A backend
  // whose work runs only when asked (virtual time) has nothing to do.
  virtual bool finishForExit(double timeoutSeconds) {
    (void)timeoutSeconds;
    return true;
  }
};

class ZMScheduler {
 public:
  // The installed backend; the threaded one is made on first use.
  static std::shared_ptr<ZMSchedulerBackend> backend();
  // The installed backend, or nullptr when none was made.
  static std::shared_ptr<ZMSchedulerBackend> backendIfMade();
  // Installs a backend for everything made from now on (tests install a virtual one). Queues made
  // before keep the backend they were made on. nullptr goes back to a default threaded backend.
  static void setBackend(std::shared_ptr<ZMSchedulerBackend> backend);

  // The wall clock: the installed backend's, read from the system directly when it is the
  // system's (reaching the backend takes a lock and a count that every thread shares).
  static double wallClockNow();
  static double systemWallClockNow();
};
