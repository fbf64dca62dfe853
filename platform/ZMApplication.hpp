#pragma once
// The application: lifecycle notifications reported by the host, and background tasks.
//
// The host reports "did finish launching", "did become active" and "will resign active" from any
// thread. Each report posts its notification (platform/ZMApplicationNotifications.hpp) on the main
// queue, and the host's call returns only once it has been delivered (inline when the host calls on
// the main queue), so that whatever the library begins on "will resign active" (a background task)
// has begun when the host goes on.
//
// Background tasks ask for running time after the app resigns active. A policy the host may set
// decides: grant (no limit), refuse, or grant with a time budget after which the task's expiration
// handler runs on the main queue. A host about to exit can wait, with a limit, for every task to end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using ZMBackgroundTaskIdentifier = std::uint64_t;
inline constexpr ZMBackgroundTaskIdentifier kZMBackgroundTaskInvalid = 0;

struct ZMBackgroundTaskPolicy {
  enum class Kind { Grant, Refuse, GrantWithBudget };
  Kind kind = Kind::Grant;
  double budgetSeconds = 0.0;  // for GrantWithBudget

  static ZMBackgroundTaskPolicy grant() { return {Kind::Grant, 0.0}; }
  static ZMBackgroundTaskPolicy refuse() { return {Kind::Refuse, 0.0}; }
  static ZMBackgroundTaskPolicy grantWithBudget(double seconds) { return {Kind::GrantWithBudget, seconds}; }
};

class ZMApplication {
 public:
  static ZMApplication& sharedApplication();

  ZMApplication();
  ZMApplication(const ZMApplication&) = delete;
  ZMApplication& operator=(const ZMApplication&) = delete;

  // Host reports; any thread; each returns once its notification has been delivered.
  void didFinishLaunching();
  void didBecomeActive();
  void willResignActive();

  // An identifier, or kZMBackgroundTaskInvalid when the policy refuses.
  ZMBackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expirationHandler);
  // Gives the time back; an identifier that is not held is ignored.
  void endBackgroundTask(ZMBackgroundTaskIdentifier identifier);

  void setBackgroundTaskPolicy(ZMBackgroundTaskPolicy policy);
  ZMBackgroundTaskPolicy backgroundTaskPolicy() const;
  std::size_t backgroundTaskCount() const;

  // Waits until no background task is held, at most timeoutSeconds; true when none is held. For a
  // host thread about to exit, never for a queue of the library.
  bool waitForBackgroundTasks(double timeoutSeconds);

 private:
  struct Tasks;
  static void post(const char* name);

  // Shared with the delayed expiry blocks, which may outlive this object.
  std::shared_ptr<Tasks> tasks_;
};
