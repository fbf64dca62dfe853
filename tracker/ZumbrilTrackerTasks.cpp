// The start-up task graph: eight tasks that obtain the user agent, send the init and take in the
// server's settings, ask for Search Ads attribution, send the Initial (or an update on launches
// without one), wait and query the attribution when the host asked for it, and announce the end
// of the sequence. The list is evaluated at the end of the host's configuration and again whenever
// a task ends its lifecycle.
//
// Every action holds the tracker weakly: once it is gone an action does nothing and a should-attempt
// question answers NO. The list is evaluated from whichever thread ends a task; each task checks
// and marks an attempt in one step under its own lock, so evaluations on two threads at once never
// start a task twice, and an end always evaluates the list again after it.
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilIntegerNumberValid.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMTimer.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"
#include "tracker/ZumbrilUserAgent.hpp"

namespace {

using Task = std::shared_ptr<ZumbrilTask>;
using Weak = std::weak_ptr<ZumbrilTracker>;

constexpr const char* kUserAgentAnswerSiteUUID = "03a30a86-49ee-4793-8af7-a2d3406ad0dd";
constexpr const char* kAttributionWaitSiteUUID = "12d93039-0e86-4b0a-8af3-ddc248e0b6a8";

// The tracker's blocks for one task: each holds the tracker weakly.
ZumbrilTask::ShouldAttemptBlock shouldAttempt(const Weak& weak, bool (ZumbrilTracker::*question)()) {
  return [weak, question](const Task&) {
    const auto tracker = weak.lock();
    return tracker && ((*tracker).*question)();
  };
}

ZumbrilTask::StartAttemptBlock action(const Weak& weak, void (ZumbrilTracker::*operation)()) {
  return [weak, operation](const Task&) {
    if (const auto tracker = weak.lock()) ((*tracker).*operation)();
  };
}

// A start action: an invalidated tracker starts no new attempt, a retry's included.
ZumbrilTask::StartAttemptBlock startAction(const Weak& weak, void (ZumbrilTracker::*operation)()) {
  return [weak, operation](const Task&) {
    const auto tracker = weak.lock();
    if (tracker && !tracker->invalidatedBool()) ((*tracker).*operation)();
  };
}

double seconds(const std::shared_ptr<ZumbrilTimeIntervalValid>& valid) { return valid ? valid->valueTimeInterval() : 0.0; }

bool watchChanged(const ZumbrilValidArrayDictionaryPointer& registry, std::string_view name) {
  if (!registry) return false;
  const auto found = registry->find(name);
  return found != registry->end() && found->second->watchValidValueIndicatesValidValueChangedBool();
}

}  // namespace

// A task's request: made, kept as the task's current transaction, and only then started. Started
// at once, its answer could come before it was kept, find another current transaction and leave
// the task in progress for ever.
//
// A current transaction that has not completed yet is one that an earlier launch left in the send
// queue: the task goes on with it instead of making a twin. The queue's flush starts it (asked for
// here, in case nothing else flushes the queue); a start of the task's own would find it running.
void ZumbrilTracker::startAsCurrentNetTransaction(
    const Task& task, const char* specNameString,
    std::shared_ptr<ZumbrilDictionaryNetTransaction> (ZumbrilTracker::*current)() const,
    void (ZumbrilTracker::*keep)(std::shared_ptr<ZumbrilDictionaryNetTransaction>), bool successEndsTaskBool) {
  const auto restored = (this->*current)();
  if (restored && !restored->completeBool()) {
    if (const auto queue = sendNetTransactionQueue()) queue->flush();
    return;
  }
  // A restored request goes out with the send queue's own flushes too, and may be answered while
  // this attempt starts. Its handler then has ended the task (and let the request go), or, as it
  // is still the current one, is about to: no twin is made.
  if (!restored && task && task->lifecycleCompleteBool()) return;
  if (restored && successEndsTaskBool && restored->serverSuccessBoolValid()->valueBool()) return;
  auto netTransaction = dictionaryNetTransactionWithSpecNameString(ZMObject(specNameString), nullptr, false);
  (this->*keep)(netTransaction);
  if (netTransaction) netTransaction->startBool_set();
}

// --- The list

void ZumbrilTracker::tasks_configure() {
  userAgentRetrievalTask_configure();
  trackerInitNetTransactionTask_configure();
  searchAdsAttributionTask_configure();
  initialNetTransactionTask_configure();
  updateNetTransactionTask_configure();
  getAttributionWaitTask_configure();
  getAttributionTask_configure();
  basicInitializationSequenceFinishTask_configure();
}

std::vector<std::shared_ptr<ZumbrilTask>> ZumbrilTracker::taskArray() const {
  std::lock_guard<std::mutex> lock(membersMutex_);
  std::vector<Task> tasks;
  for (const Task& task : {userAgentRetrievalTask_, trackerInitNetTransactionTask_, searchAdsAttributionTask_,
                           initialNetTransactionTask_, updateNetTransactionTask_, getAttributionWaitTask_,
                           getAttributionTask_, basicInitializationSequenceFinishTask_}) {
    if (task) tasks.push_back(task);
  }
  return tasks;
}

void ZumbrilTracker::taskArray_evaluate() {
  if (invalidatedBool()) return;
  for (const Task& task : taskArray()) task->evaluate();
}

std::shared_ptr<ZumbrilTask> ZumbrilTracker::makeTask(const char* nameString, std::vector<Task> prerequisites,
                                                      double attemptTimeoutTimeInterval,
                                                      std::shared_ptr<ZumbrilTimeIntervalResonance> schedule,
                                                      ZumbrilTask::ShouldAttemptBlock shouldAttemptBlock,
                                                      void (ZumbrilTracker::*start)(),
                                                      void (ZumbrilTracker::*lifecycleComplete)()) {
  const Weak weak = weak_from_this();
  return ZumbrilTask::taskWithNameString(
      ZMObject(nameString), std::move(prerequisites), attemptTimeoutTimeInterval, std::move(schedule),
      std::move(shouldAttemptBlock), startAction(weak, start),
      lifecycleComplete ? action(weak, lifecycleComplete) : ZumbrilTask::LifecycleCompleteBlock(),
      action(weak, &ZumbrilTracker::taskArray_evaluate));
}

// Each task is made once, when absent, with the tasks made before it as its prerequisites.
void ZumbrilTracker::task_configureIfAbsent(std::shared_ptr<ZumbrilTask>& slot,
                                            const std::function<std::shared_ptr<ZumbrilTask>()>& make) {
  if (lockedCopy(slot)) return;
  lockedAssign(slot, make());
}

void ZumbrilTracker::userAgentRetrievalTask_configure() {
  task_configureIfAbsent(userAgentRetrievalTask_, [this] {
    return makeTask("userAgentRetrievalTask", {}, 30.0,
                    ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMObject(ZMArray{3}),
                                                                                                  false),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::userAgentRetrievalTask_shouldAttemptBool),
                    &ZumbrilTracker::userAgentRetrievalTask_startAttempt,
                    &ZumbrilTracker::userAgentRetrievalTask_didBecomeLifecycleCompleteBlock);
  });
}

void ZumbrilTracker::trackerInitNetTransactionTask_configure() {
  task_configureIfAbsent(trackerInitNetTransactionTask_, [this] {
    // Chosen once, at the host's configuration: with an init answer ever applied, one quick retry
    // and then the launch goes on with the stored settings; before that, retried for ever.
    auto schedule = trackerInitNetTransactionFirstCompletedBoolValid()->valueBool()
                        ? ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(
                              ZMObject(ZMArray{1}), false)
                        : ZumbrilNetTransaction::defaultRetryTimeIntervalResonance();
    return makeTask("InitNetTransactionTask", {userAgentRetrievalTask()}, 0, std::move(schedule),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::trackerInitNetTransactionTask_shouldAttemptBool),
                    &ZumbrilTracker::trackerInitNetTransactionTask_startAttempt,
                    &ZumbrilTracker::trackerInitNetTransactionTask_didBecomeLifecycleCompleteBlock);
  });
}

void ZumbrilTracker::searchAdsAttributionTask_configure() {
  const double timeout = seconds(searchAdsAttributionTimeoutTimeIntervalValid());
  ZumbrilLogController::shared().printWithLogLevelEnum(6, ZumbrilTrackerLog::classNameString(), ZMObject(),
                                                       "searchAdsAttributionTask attemptTimeoutTimeInterval is using %f",
                                                       timeout);
  if (const Task existing = searchAdsAttributionTask()) {
    // The server's configuration re-applies its Search Ads settings to the task.
    existing->setDefaultRetryTimeIntervalResonance(searchAdsAttributionTask_defaultRetryTimeIntervalResonance());
    existing->setAttemptTimeoutTimeInterval(timeout);
    return;
  }
  task_configureIfAbsent(searchAdsAttributionTask_, [this, timeout] {
    return makeTask("SearchAdsAttributionTask", {trackerInitNetTransactionTask()}, timeout,
                    searchAdsAttributionTask_defaultRetryTimeIntervalResonance(),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::searchAdsAttributionTask_shouldAttemptBool),
                    &ZumbrilTracker::searchAdsAttributionTask_startAttempt, nullptr);
  });
}

void ZumbrilTracker::initialNetTransactionTask_configure() {
  task_configureIfAbsent(initialNetTransactionTask_, [this] {
    return makeTask("InitialNetTransactionTask", {trackerInitNetTransactionTask(), searchAdsAttributionTask()}, 0,
                    ZumbrilNetTransaction::defaultRetryTimeIntervalResonance(),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::initialNetTransactionTask_shouldAttemptBool),
                    &ZumbrilTracker::initialNetTransactionTask_startAttempt,
                    &ZumbrilTracker::initialNetTransactionTask_didBecomeLifecycleCompleteBlock);
  });
}

void ZumbrilTracker::updateNetTransactionTask_configure() {
  task_configureIfAbsent(updateNetTransactionTask_, [this] {
    return makeTask("UpdateNetTransactionTask",
                    {userAgentRetrievalTask(), trackerInitNetTransactionTask(), searchAdsAttributionTask(),
                     initialNetTransactionTask()},
                    0, ZumbrilNetTransaction::defaultRetryTimeIntervalResonance(),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::updateNetTransactionTask_shouldAttemptBool),
                    &ZumbrilTracker::updateNetTransactionTask_startAttempt, nullptr);
  });
}

void ZumbrilTracker::getAttributionWaitTask_configure() {
  task_configureIfAbsent(getAttributionWaitTask_, [this] {
    return makeTask("GetAttributionWaitTask",
                    {trackerInitNetTransactionTask(), initialNetTransactionTask(), updateNetTransactionTask()}, 0,
                    nullptr, shouldAttempt(weak_from_this(), &ZumbrilTracker::getAttributionWaitTask_shouldAttemptBool),
                    &ZumbrilTracker::getAttributionWaitTask_startAttempt, nullptr);
  });
}

void ZumbrilTracker::getAttributionTask_configure() {
  task_configureIfAbsent(getAttributionTask_, [this] {
    return makeTask("GetAttributionTask",
                    {trackerInitNetTransactionTask(), initialNetTransactionTask(), getAttributionWaitTask()}, 0,
                    ZumbrilNetTransaction::defaultRetryTimeIntervalResonance(),
                    shouldAttempt(weak_from_this(), &ZumbrilTracker::getAttributionTask_shouldAttemptBool),
                    &ZumbrilTracker::getAttributionTask_startAttempt,
                    &ZumbrilTracker::getAttributionTask_didBecomeLifecycleCompleteBlock);
  });
}

void ZumbrilTracker::basicInitializationSequenceFinishTask_configure() {
  task_configureIfAbsent(basicInitializationSequenceFinishTask_, [this] {
    return makeTask("BasicInitializationSequenceFinishTask",
                    {trackerInitNetTransactionTask(), initialNetTransactionTask(), updateNetTransactionTask(),
                     getAttributionTask()},
                    0, nullptr, nullptr, &ZumbrilTracker::basicInitializationSequenceFinishTask_startAttempt, nullptr);
  });
}

// --- 1: the user agent

bool ZumbrilTracker::userAgentRetrievalTask_shouldAttemptBool() {
  return userAgentStringValid()->valueString().isNil() ||
         watchChanged(validArrayDictionary(), "Tracker.osVersionStringValid");
}

void ZumbrilTracker::userAgentRetrievalTask_startAttempt() {
  if (const auto earlier = lockedTake(userAgentRetrievalWebView_)) {
    if (earlier->isLoading()) earlier->stopLoading();
  }
  const Weak weak = weak_from_this();
  auto retrieval = ZumbrilUserAgent::webViewToRetrieveUserAgentWithCompletionHandlerBlock([weak](ZMObject userAgentString) {
    ZumbrilTrackerLog::runGuarded(kUserAgentAnswerSiteUUID, [&] {
      if (const auto tracker = weak.lock()) tracker->userAgentRetrievalTask_didRetrieve(userAgentString);
    });
  });
  lockedAssign(userAgentRetrievalWebView_, std::move(retrieval));
}

void ZumbrilTracker::userAgentRetrievalTask_didRetrieve(const ZMObject& userAgentString) {
  const bool retrievedBool = userAgentString.isString();
  if (retrievedBool) userAgentStringValid()->setValueString(userAgentString);
  ZumbrilTrackerLog::printLine(
      6, retrievedBool ? "User Agent Persisted" : "User Agent Not Persisted - An attempt to retrieve the user agent returned nil",
      ZMObject(ZMDictionary{{"userAgentString", retrievedBool ? userAgentString : ZMObject("(nil)")}}));
  if (const Task task = userAgentRetrievalTask()) task->endAttemptWithDoneBool(retrievedBool, !retrievedBool, nullptr);
  lockedAssign(userAgentRetrievalWebView_, std::shared_ptr<ZumbrilUserAgentRetrieval>());
}

void ZumbrilTracker::userAgentRetrievalTask_didBecomeLifecycleCompleteBlock() {
  lockedAssign(userAgentRetrievalWebView_, std::shared_ptr<ZumbrilUserAgentRetrieval>());
}

// --- 2: the init

bool ZumbrilTracker::trackerInitNetTransactionTask_shouldAttemptBool() {
  const ZumbrilValidArrayDictionaryPointer registry = validArrayDictionary();
  return initialNetTransactionPendingBoolValid()->valueBool() ||
         !trackerInitNetTransactionTask_shouldSkipBecauseReinitializedTooSoonBool() ||
         watchChanged(registry, "Tracker.appMainBundleShortVersionStringValid") ||
         watchChanged(registry, "Tracker.appMainBundleVersionStringValid");
}

bool ZumbrilTracker::trackerInitNetTransactionTask_shouldSkipBecauseReinitializedTooSoonBool() {
  const ZMObject lastInit = trackerInitNetTransactionLastCompletedDateValid()->valueDate();
  const ZMObject configured = configuredDate();
  if (!lastInit.isDate() || !configured.isDate()) return false;
  const double sinceLastInit = configured.dateValue() - lastInit.dateValue();
  // A last init later than the configuration means the clock was set back: that is never too soon.
  if (sinceLastInit < 0) return false;
  return seconds(trackerInitWaitTimeIntervalValid()) > sinceLastInit;
}

void ZumbrilTracker::trackerInitNetTransactionTask_startAttempt() {
  // An answered init may still ask the task to try again (a back-off): a new one is made then.
  startAsCurrentNetTransaction(trackerInitNetTransactionTask(), "InitNetTransaction",
                               &ZumbrilTracker::trackerInitNetTransactionTaskDictionaryNetTransaction,
                               &ZumbrilTracker::setTrackerInitNetTransactionTaskDictionaryNetTransaction, false);
}

void ZumbrilTracker::trackerInitNetTransactionTask_didBecomeLifecycleCompleteBlock() {
  trackerInitNetTransactionThisLoadCompletedBoolValid()->setValueBool(true);
  setTrackerInitNetTransactionTaskDictionaryNetTransaction(nullptr);
}

// --- 3: Search Ads

std::shared_ptr<ZumbrilTimeIntervalResonance> ZumbrilTracker::searchAdsAttributionTask_defaultRetryTimeIntervalResonance() {
  const double wait = seconds(searchAdsAttributionRetryWaitTimeIntervalValid());
  ZumbrilLogController::shared().printWithLogLevelEnum(
      6, ZumbrilTrackerLog::classNameString(), ZMObject(),
      "searchAdsAttributionTask defaultRetryTimeIntervalResonance using timeInterval of %f", wait);
  const auto attemptsValid = searchAdsAttributionAttemptsIntegerValid();
  const std::int64_t attempts = attemptsValid ? attemptsValid->valueInteger() : 0;
  if (attempts < 2) return nullptr;
  return ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(
      ZMObject(ZMArray(static_cast<std::size_t>(attempts - 1), ZMObject(wait))), false);
}

bool ZumbrilTracker::searchAdsAttributionTask_shouldAttemptBool() {
  return initialNetTransactionPendingBoolValid()->valueBool();
}

void ZumbrilTracker::searchAdsAttributionTask_startAttempt() {
  if (blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(ZMObject("search_ads"))) {
    ZumbrilTrackerLog::printLine(6, "searchAdsAttributionTask blacklisted and skipped");
    if (const Task task = searchAdsAttributionTask()) task->endAttemptWithDoneBool(false, false, nullptr);
    return;
  }
  if (const auto controller = searchAdsController()) controller->requestAttributionDetails();
}

// --- 4: the Initial

bool ZumbrilTracker::initialNetTransactionTask_shouldAttemptBool() {
  const Task initTask = trackerInitNetTransactionTask();
  return initialNetTransactionPendingBoolValid()->valueBool() || (initTask && !initTask->lifecycleCompleteBool());
}

void ZumbrilTracker::initialNetTransactionTask_startAttempt() {
  // The Initial's success always ends its task.
  startAsCurrentNetTransaction(initialNetTransactionTask(), "InitialNetTransaction",
                               &ZumbrilTracker::initialNetTransactionTaskDictionaryNetTransaction,
                               &ZumbrilTracker::setInitialNetTransactionTaskDictionaryNetTransaction, true);
}

void ZumbrilTracker::initialNetTransactionTask_didBecomeLifecycleCompleteBlock() {
  setInitialNetTransactionTaskDictionaryNetTransaction(nullptr);
}

// --- 5: the update

bool ZumbrilTracker::updateNetTransactionTask_shouldAttemptBool() {
  const Task initialTask = initialNetTransactionTask();
  return !(initialTask && initialTask->doneBool());
}

void ZumbrilTracker::updateNetTransactionTask_startAttempt() {
  // An update an earlier launch left queued is this launch's: its answer, like any update's, ends
  // the task, and a second one beside it would send the same changes again.
  if (sendNetTransactionQueue_holdsIncompleteNetTransaction("UpdateNetTransaction")) {
    if (const auto queue = sendNetTransactionQueue()) queue->flush();
    return;
  }
  sendUpdateNetTransaction();
}

// --- 6 and 7: the attribution

bool ZumbrilTracker::getAttributionWaitTask_shouldAttemptBool() {
  const Task attributionTask = getAttributionTask();
  return attributionTask && attributionTask->shouldAttemptBool();
}

void ZumbrilTracker::getAttributionWaitTask_startAttempt() {
  const double wait = seconds(attributionWaitTimeIntervalValid());
  ZumbrilLogController::shared().printWithLogLevelEnum(6, ZumbrilTrackerLog::classNameString(), ZMObject(),
                                                       "getAttributionWaitTask starting to wait for timeInterval of %f",
                                                       wait);
  // The delayed step holds the tracker until it has run, or until the tracker is invalidated: from
  // then on it could start nothing, and it would keep the tracker's storage from its successor.
  lockedAssign(getAttributionWaitTimer_,
               ZMTimer::scheduledTimerWithTimeInterval(wait, [tracker = self()](const std::shared_ptr<ZMTimer>&) {
                 ZumbrilTrackerLog::runGuarded(kAttributionWaitSiteUUID, [&] {
                   if (const Task task = tracker->getAttributionWaitTask()) task->completeIfNotCompleted();
                 });
               }));
  // An invalidate on another thread may have come between the start and the arming, and found no
  // step to let go: it is let go here. (invalidate() sets its flag before it takes the step.)
  if (invalidatedBool()) getAttributionWaitTimer_invalidate();
}

void ZumbrilTracker::getAttributionWaitTimer_invalidate() {
  if (const auto timer = lockedTake(getAttributionWaitTimer_)) timer->invalidate();
}

bool ZumbrilTracker::getAttributionTask_shouldAttemptBool() {
  return attributionRequestedBoolValid()->valueBool() && attributionDictionaryValid()->valueDictionary().isNil();
}

void ZumbrilTracker::getAttributionTask_startAttempt() {
  // An answered query may ask to be asked again: a new one is made then.
  startAsCurrentNetTransaction(getAttributionTask(), "GetAttributionNetTransaction",
                               &ZumbrilTracker::getAttributionTaskDictionaryNetTransaction,
                               &ZumbrilTracker::setGetAttributionTaskDictionaryNetTransaction, false);
}

void ZumbrilTracker::getAttributionTask_didBecomeLifecycleCompleteBlock() {
  setGetAttributionTaskDictionaryNetTransaction(nullptr);
}

// --- 8: the end of the sequence

void ZumbrilTracker::basicInitializationSequenceFinishTask_startAttempt() {
  ZMNotificationCenter::defaultCenter().postNotificationName(kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName,
                                                             std::static_pointer_cast<void>(self()));
  if (const Task task = basicInitializationSequenceFinishTask()) task->endAttemptWithDoneBool(true, false, nullptr);
}
