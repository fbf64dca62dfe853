/*
 * Turns the host's lifecycle reports into notifications on the main queue and keeps a
 * mutex-guarded table of the background tasks being held. A task enters the table when it begins
 * and leaves it through its end or, under a budget, through a delayed block on the main queue.
 * Whichever comes first removes the entry, and the later one finds nothing and does nothing.
 */
#include "platform/ZMApplication.hpp"

#include <mutex>
#include <unordered_map>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMQueue.hpp"

ZMApplication& ZMApplication::sharedApplication() {
  static ZMApplication* application = new ZMApplication();  // never destroyed
  return *application;
}

// The block captures only the pointer, which is enough because the call waits until the block has
// run.
void ZMApplication::post(const char* name) {
  ZMScheduler::backend()->runOnMainQueueAndWait(
      [name] { ZMNotificationCenter::defaultCenter().postNotificationName(name); });
}

void ZMApplication::didFinishLaunching() { post(kZMApplicationDidFinishLaunchingNotification); }
void ZMApplication::didBecomeActive() { post(kZMApplicationDidBecomeActiveNotification); }
void ZMApplication::willResignActive() { post(kZMApplicationWillResignActiveNotification); }

struct ZMApplication::Tasks {
  struct Task {
    std::string name;
    std::function<void()> expirationHandler;
  };

  std::mutex mutex;
  ZMBackgroundTaskPolicy policy;
  // Starts at 1 because 0 is kZMBackgroundTaskInvalid.
  ZMBackgroundTaskIdentifier nextIdentifier = 1;
  std::unordered_map<ZMBackgroundTaskIdentifier, Task> held;

  void end(ZMBackgroundTaskIdentifier identifier) {
    // Declared before the lock, so it is destroyed after the unlock: whatever the handler captured
    // may then call back into the application without deadlocking on this mutex.
    Task released;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = held.find(identifier);
    if (found == held.end()) return;
    released = std::move(found->second);
    held.erase(found);
  }

  static void expire(const std::weak_ptr<Tasks>& weakTasks, ZMBackgroundTaskIdentifier identifier) {
    auto tasks = weakTasks.lock();
    if (!tasks) return;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(tasks->mutex);
      auto found = tasks->held.find(identifier);
      if (found == tasks->held.end()) return;  // ended in time
      // Copied, since the handler runs unlocked and may end its own task, which erases the stored
      // one while it is being called. The entry stays counted until then.
      handler = found->second.expirationHandler;
    }
    // The handler is expected to end the task; the time is up either way, so it ends here too.
    if (handler) handler();
    tasks->end(identifier);
  }
};

ZMApplication::ZMApplication() : tasks_(std::make_shared<Tasks>()) {}

ZMBackgroundTaskIdentifier ZMApplication::beginBackgroundTask(std::string name, std::function<void()> expirationHandler) {
  ZMBackgroundTaskIdentifier identifier;
  double budget;
  {
    std::lock_guard<std::mutex> lock(tasks_->mutex);
    const ZMBackgroundTaskPolicy& policy = tasks_->policy;
    if (policy.kind == ZMBackgroundTaskPolicy::Kind::Refuse) return kZMBackgroundTaskInvalid;
    identifier = tasks_->nextIdentifier++;
    tasks_->held.emplace(identifier, Tasks::Task{std::move(name), std::move(expirationHandler)});
    // A budget of -1 means no expiry. A budget of 0 still schedules one, while a negative budget
    // in the policy acts as no limit.
    budget = policy.kind == ZMBackgroundTaskPolicy::Kind::GrantWithBudget ? policy.budgetSeconds : -1.0;
  }
  if (budget >= 0.0) {
    // A weak reference, so a pending expiry does not keep the table alive. The block is not
    // cancelled when the task ends early; as identifiers only count up, it cannot hit a later
    // task.
    std::weak_ptr<Tasks> weakTasks = tasks_;
    ZMQueue::main().after(budget, [weakTasks, identifier] { Tasks::expire(weakTasks, identifier); });
  }
  return identifier;
}

void ZMApplication::endBackgroundTask(ZMBackgroundTaskIdentifier identifier) { tasks_->end(identifier); }

void ZMApplication::setBackgroundTaskPolicy(ZMBackgroundTaskPolicy policy) {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  // Applies to tasks begun from now on; those already held keep the expiry they were given.
  tasks_->policy = policy;
}

ZMBackgroundTaskPolicy ZMApplication::backgroundTaskPolicy() const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return tasks_->policy;
}

std::size_t ZMApplication::backgroundTaskCount() const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return tasks_->held.size();
}

bool ZMApplication::waitForBackgroundTasks(double timeoutSeconds) {
  return ZMScheduler::backend()->waitUntil([this] { return backgroundTaskCount() == 0; }, timeoutSeconds);
}
