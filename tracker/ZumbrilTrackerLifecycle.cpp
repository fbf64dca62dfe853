// The tracker's own reactions to the app's lifecycle: on becoming active it restarts the two time
// bases of its bodies, sends a resume session when session tracking is full, and sends an update of
// changed watched values except on the first activation of a launch it saw from its start; on
// resigning active it sends a pause session when session tracking is full.
#include "core/ZMDateAdditions.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

constexpr std::uint64_t kSessionTrackingFull = 1;
constexpr std::uint64_t kSessionStateResume = 1;
constexpr std::uint64_t kSessionStatePause = 2;

}  // namespace

// Gives 0 until an activation has been recorded, whether the state value itself is missing or
// holds no date, so a body built early reports no uptime instead of failing. Otherwise the result
// is the age of the last activation in seconds.
double ZumbrilTracker::appDidBecomeActiveDateValid_upTimeInterval() const {
  const auto becameActive = appDidBecomeActiveDateValid();
  const ZMObject date = becameActive ? becameActive->valueDate() : ZMObject();
  return date.isDate() ? agoTimeInterval(date) : 0.0;
}

void ZumbrilTracker::NSNotificationCenter_configure() {
  appDidFinishLaunchingNotificationObserver_configure();
  appDidBecomeActiveNotificationObserver_configure();
  appWillResignActiveNotificationObserver_configure();
}

// The single registration path for the three observers. The stored token doubles as the mark of
// being registered, so a repeated configure call leaves the existing observer in place and a
// notification is not handled twice.
void ZumbrilTracker::lifecycleObserver_configure(ZMObserverToken& token, const char* notificationName,
                                                 void (ZumbrilTracker::*handler)(const ZMNotification&)) {
  if (lockedCopy(token)) return;
  // The block outlives this call, so it refers to the tracker weakly: the registration does not
  // prolong the tracker's life, and a notification arriving after its end does nothing.
  std::weak_ptr<ZumbrilTracker> weak = weak_from_this();
  lockedAssign(token, ZMNotificationCenter::defaultCenter().addObserverForName(
                          notificationName, nullptr, [weak, handler](const ZMNotification& notification) {
                            if (const auto tracker = weak.lock()) ((*tracker).*handler)(notification);
                          }));
}

void ZumbrilTracker::lifecycleObserver_remove(ZMObserverToken& token) {
  const ZMObserverToken held = lockedTake(token);
  // An empty token means there is nothing registered, so a remove without an earlier configure
  // does nothing.
  if (held) ZMNotificationCenter::defaultCenter().removeObserver(held);
}

void ZumbrilTracker::appDidFinishLaunchingNotificationObserver_configure() {
  lifecycleObserver_configure(appDidFinishLaunchingNotificationObserver_, kZMApplicationDidFinishLaunchingNotification,
                              &ZumbrilTracker::appDidFinishLaunchingNotificationObserver_didObserveNotification);
}
void ZumbrilTracker::appDidBecomeActiveNotificationObserver_configure() {
  lifecycleObserver_configure(appDidBecomeActiveNotificationObserver_, kZMApplicationDidBecomeActiveNotification,
                              &ZumbrilTracker::appDidBecomeActiveNotificationObserver_didObserveNotification);
}
void ZumbrilTracker::appWillResignActiveNotificationObserver_configure() {
  lifecycleObserver_configure(appWillResignActiveNotificationObserver_, kZMApplicationWillResignActiveNotification,
                              &ZumbrilTracker::appWillResignActiveNotificationObserver_didObserveNotification);
}
void ZumbrilTracker::appDidFinishLaunchingNotificationObserver_remove() {
  lifecycleObserver_remove(appDidFinishLaunchingNotificationObserver_);
}
void ZumbrilTracker::appDidBecomeActiveNotificationObserver_remove() {
  lifecycleObserver_remove(appDidBecomeActiveNotificationObserver_);
}
void ZumbrilTracker::appWillResignActiveNotificationObserver_remove() {
  lifecycleObserver_remove(appWillResignActiveNotificationObserver_);
}

void ZumbrilTracker::appDidFinishLaunchingNotificationObserver_didObserveNotification(const ZMNotification&) {
  // Stays set until an activation takes it. A tracker that starts observing after the launch
  // notification does not get this mark, so its first activation is treated like a return from the
  // background.
  didFinishLaunchingButDidNotBecomeActiveBool_.store(true);
}

void ZumbrilTracker::appDidBecomeActiveNotificationObserver_didObserveNotification(const ZMNotification&) {
  if (invalidatedBool()) return;
  const ZMObject now = ZMObject::date(ZMClock::now());
  // Both bases get the same instant, before any request goes out, so bodies built from here on
  // measure from this activation: activated at 12:00:00, an uptime read at 12:00:20 is 20 seconds.
  appDidBecomeActiveDateValid()->setValueDate(now);
  uptimeDeltaLastMeasuredDateValid()->setValueDate(now);
  // A resume needs the initial transaction to have completed once; the pause on resigning active
  // has no such condition. The launch mark is read only afterwards, so a first activation can send
  // a resume although it sends no update.
  if (sessionTrackingEnum() == kSessionTrackingFull && initialNetTransactionFirstCompletedBoolValid()->valueBool()) {
    sendSessionNetTransactionWithSessionStateChangeEnum(kSessionStateResume);
  }
  // The launch's own update is the start-up sequence's.
  if (didFinishLaunchingButDidNotBecomeActiveBool_.exchange(false)) return;
  sendUpdateNetTransaction();
}

void ZumbrilTracker::appWillResignActiveNotificationObserver_didObserveNotification(const ZMNotification&) {
  if (invalidatedBool()) return;
  if (sessionTrackingEnum() == kSessionTrackingFull) {
    sendSessionNetTransactionWithSessionStateChangeEnum(kSessionStatePause);
  }
}
