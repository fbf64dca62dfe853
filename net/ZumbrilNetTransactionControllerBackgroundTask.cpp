// The controller's background-task half: the app's lifecycle, the background task with its 0.5 s
// look and its 18 s cap, and the batch flush of a resigning app. All of it runs on the main queue;
// the living count reaching 0 on another thread hands its end over to it.
#include "net/ZumbrilNetTransactionController.hpp"

#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionQueueInterfaces.hpp"
#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMLocked.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMTimer.hpp"

namespace {

constexpr const char* kTimeoutTimerSiteUUID = "86413330-ee7b-4f78-9c21-f9f4cf3a640a";

// Built on first use and then shared by later calls; C++ makes the initialization of a
// function-local static thread-safe, so log lines from several threads may race to it.
const ZMObject& controllerClassNameString() {
  static const ZMObject name("NetTransactionController");
  return name;
}

void printLine(std::uint64_t logLevelEnum, std::string_view message) {
  ZumbrilNetTransactionLog::printLine(logLevelEnum, message, ZMObject(), controllerClassNameString());
}

}  // namespace

void ZumbrilNetTransactionController::observeApplication() {
  // weak_from_this() yields a usable pointer only once a shared_ptr owns the controller, so this
  // runs after make_shared and cannot move into the constructor. The observer blocks hold it
  // weakly, so a registration does not keep the controller alive.
  std::weak_ptr<ZumbrilNetTransactionController> weak = weak_from_this();
  ZMNotificationCenter& center = ZMNotificationCenter::defaultCenter();
  appWillResignActiveNotificationObserver_ =
      center.addObserverForName(kZMApplicationWillResignActiveNotification, nullptr, [weak](const ZMNotification&) {
        if (const auto controller = weak.lock()) controller->appWillResignActiveNotificationObserver_didObserve();
      });
  appDidBecomeActiveNotificationObserver_ =
      center.addObserverForName(kZMApplicationDidBecomeActiveNotification, nullptr, [weak](const ZMNotification&) {
        if (const auto controller = weak.lock()) controller->appDidBecomeActiveNotificationObserver_didObserve();
      });
}

ZumbrilNetTransactionController::~ZumbrilNetTransactionController() {
  ZMNotificationCenter& center = ZMNotificationCenter::defaultCenter();
  // A token is empty when observeApplication() never ran on this controller; then there is nothing
  // to remove.
  if (appWillResignActiveNotificationObserver_) center.removeObserver(appWillResignActiveNotificationObserver_);
  if (appDidBecomeActiveNotificationObserver_) center.removeObserver(appDidBecomeActiveNotificationObserver_);
}

// The app's lifecycle (main queue)

void ZumbrilNetTransactionController::appWillResignActiveNotificationObserver_didObserve() {
  willResignActiveInProgressBool_ = true;
  printLine(5, "did observe applicationWillResignActiveNotification");
  backgroundTask_begin();
  // The first look at the living count, for the task just begun.
  ZMQueue::main().after(kMinimumWaitTimeInterval, [weak = weak_from_this(), tag = backgroundTaskTag_.load()] {
    const auto controller = weak.lock();
    // With 2 transactions alive at the look, nothing ends here; their releases take the count to 1
    // and then 0, and netTransactionCountIntDidReachZero ends the task instead.
    if (!controller || controller->netTransactionCountInt_ != 0) return;
    printLine(6, "No living network transaction after minimum wait time.");
    controller->backgroundTask_endWithTag(tag);
  });
}

void ZumbrilNetTransactionController::appDidBecomeActiveNotificationObserver_didObserve() {
  willResignActiveInProgressBool_ = false;
  // Ends whatever task is held, with no tag to match. A batch flush already scheduled still runs,
  // as its block does not look at the flag again.
  backgroundTask_end();
}

// The counts reaching 0 (any thread)

void ZumbrilNetTransactionController::netTransactionCountIntDidReachZero(std::uint64_t tag) {
  // Most of the time nothing is held, and nothing needs the main queue.
  if (backgroundTaskIdentifier_ == kZMBackgroundTaskInvalid && !backgroundTaskTimeoutTimer()) return;
  // The tag is compared when the block runs, not now. If the release read tag 3 and a new task
  // raised it to 4 in between, 3 no longer matches and the new task stays.
  ZMQueue::main().async([weak = weak_from_this(), tag] {
    if (const auto controller = weak.lock()) controller->backgroundTask_endWithTag(tag);
  });
}

void ZumbrilNetTransactionController::willBatchNetTransactionCountIntDidReachZero(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface>& batchNetTransactionQueue) {
  if (!willResignActiveInProgressBool_) return;
  std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> queue = batchNetTransactionQueue;
  if (!queue) {
    // Held just long enough to turn the weak pointer into a strong one; it stays null when no
    // queue has reported or the last one is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    queue = lastBatchNetTransactionQueue_.lock();
  }
  if (!queue) return;
  // Held weakly during the wait, so a pending flush does not prolong the queue's life.
  std::weak_ptr<ZumbrilBatchNetTransactionQueueInterface> weak = queue;
  ZMQueue::main().after(kMinimumWaitTimeInterval, [weak] {
    if (const auto target = weak.lock()) target->flush();
  });
}

// The background task (main queue)

void ZumbrilNetTransactionController::backgroundTask_begin() {
  // The held identifier must be ended before it is overwritten below, or that task could no longer
  // be ended.
  if (backgroundTaskIdentifier_ != kZMBackgroundTaskInvalid) backgroundTask_end();
  printLine(6, "Background task beginning");
  backgroundTaskTimeoutTimer_cancel();
  // Raised before the task begins, so that the expiry block carries this task's own tag: the first
  // task gets 1, the next 2.
  const std::uint64_t tag = ++backgroundTaskTag_;
  std::weak_ptr<ZumbrilNetTransactionController> weak = weak_from_this();
  backgroundTaskIdentifier_ = ZMApplication::sharedApplication().beginBackgroundTask("NetTransactionController", [weak, tag] {
    const auto controller = weak.lock();
    if (!controller) return;
    printLine(5, "backgroundTaskIdentifier expirationHandler called unexpectedly");
    controller->backgroundTask_endWithTag(tag);
  });
  // The cap is armed whatever identifier came back, so a timer can be held without a task.
  auto timer = ZMTimer::scheduledTimerWithTimeInterval(
      kBackgroundTaskTimeoutTimeInterval, [weak](const std::shared_ptr<ZMTimer>& fired) {
        if (const auto controller = weak.lock()) controller->backgroundTaskTimeoutTimer_didFire(fired);
      });
  std::lock_guard<std::mutex> lock(mutex_);
  backgroundTaskTimeoutTimer_ = std::move(timer);
}

void ZumbrilNetTransactionController::backgroundTask_end() {
  // Comes before the identifier test, so that a timer held without a task is cancelled too.
  backgroundTaskTimeoutTimer_cancel();
  // Taken in one step: each task is ended once.
  const ZMBackgroundTaskIdentifier identifier = backgroundTaskIdentifier_.exchange(kZMBackgroundTaskInvalid);
  if (identifier == kZMBackgroundTaskInvalid) return;
  printLine(6, "Background task ending");
  ZMApplication::sharedApplication().endBackgroundTask(identifier);
}

// Ending does not raise the tag, so a second end with the same tag gets through, finds no
// identifier and stops there.
void ZumbrilNetTransactionController::backgroundTask_endWithTag(std::uint64_t backgroundTaskTag) {
  if (backgroundTaskTag == backgroundTaskTag_) backgroundTask_end();
}

void ZumbrilNetTransactionController::backgroundTaskTimeoutTimer_didFire(const std::shared_ptr<ZMTimer>& timer) {
  ZumbrilNetTransactionLog::runGuarded(
      kTimeoutTimerSiteUUID,
      [&] {
        {
          // The inner block releases the mutex before backgroundTask_end(), whose timer cancel
          // takes mutex_ again; std::mutex is not recursive, so holding it across that call could
          // deadlock.
          std::lock_guard<std::mutex> lock(mutex_);
          // The cap of a task that has ended since does nothing.
          if (backgroundTaskTimeoutTimer_ != timer) return;
        }
        printLine(6, "backgroundTaskTimeoutTimer_didFire");
        backgroundTask_end();
      },
      controllerClassNameString());
}

void ZumbrilNetTransactionController::backgroundTaskTimeoutTimer_cancel() {
  // Callers must not hold mutex_ here.
  if (const auto timer = ZMLockedTake(mutex_, backgroundTaskTimeoutTimer_)) timer->invalidate();
}

std::shared_ptr<ZMTimer> ZumbrilNetTransactionController::backgroundTaskTimeoutTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy made under the lock, so the caller's timer stays valid if the main queue
  // replaces the member right after.
  return backgroundTaskTimeoutTimer_;
}
