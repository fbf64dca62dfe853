// The library's part of a clean process exit (a return from main, exit()). What the host handed
// over is stored before the process ends, and no block of the library runs once the statics it
// reads are destroyed: a hook run by exit stops the library's threads first.
//
// Exit runs its hooks and the destructors of statics in the reverse order of their registration,
// so the hook is registered again at the end of each host configuration (a bounded number of
// times): by then the statics that the library's work reads exist, and they are destroyed only
// after the hook has run. The store's own exit hook, registered when it opened, writes it out
// after this one.
//
// At exit: a location lookup still waiting for a fix is answered with the fix held (a request is
// stored with what it has rather than lost), later lookups answer at once, the queues still
// restoring their stored lists finish (bounded), the work that is ready runs until none is left
// (bounded, and never waiting for the queue that called exit), then the
// scheduler and the default transport stop. Exchanges under way are cancelled; the requests they
// carry are in the stored queues and go out at the next launch.
#include <atomic>
#include <cstdlib>

#include "net/ZumbrilNetTransactionQueue.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMURLTransport.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

constexpr const char* kProcessWillExitSiteUUID = "e5da816c-0d5f-4615-b625-096f86aeb2fc";

// The longest the library's ready work may run on at exit, in seconds: the host's exit waits for
// this at most, however slow the network.
constexpr double kExitWorkTimeInterval = 1.5;
// The longest the exit waits first for the queues still restoring what a relaunch found stored:
// what the host handed over since waits behind that restore, which a configuration ran on the
// host's thread before; it is no exchange, and not counted in the time above.
constexpr double kExitRestoreTimeInterval = 5.0;
// How many times the hook is registered at most; the C library guarantees 32 registrations.
constexpr int kMostHookRegistrations = 16;

std::atomic<bool> gProcessExitingBool{false};
std::atomic<int> gHookRegistrations{0};

}  // namespace

void ZumbrilTracker::processExitHook_register() {
  if (gHookRegistrations.fetch_add(1) < kMostHookRegistrations) std::atexit(&ZumbrilTracker::processWillExit);
}

bool ZumbrilTracker::processExitingBool() { return gProcessExitingBool.load(std::memory_order_acquire); }

void ZumbrilTracker::processWillExit() {
  if (gProcessExitingBool.exchange(true)) return;  // registered several times: runs once
  ZumbrilTrackerLog::runGuarded(kProcessWillExitSiteUUID, [] {
    for (const std::shared_ptr<ZumbrilTracker>& tracker : liveTrackers()) tracker->deviceLocation_answerPendingLookUp();
    const auto backend = ZMScheduler::backendIfMade();
    if (backend) {
      backend->waitUntil([] { return !ZumbrilNetTransactionQueue::restoresToRunBool(); }, kExitRestoreTimeInterval);
    }
    if (backend && !backend->finishForExit(kExitWorkTimeInterval)) {
      ZumbrilTrackerLog::printWarning(
          "The process exits before the tracker's work has ended: a request handed over in the last moments may be "
          "lost.");
    }
    if (const auto transport = ZMURLTransport::defaultTransportIfMade()) transport->shutdown();
  });
}
