// The tracker's start-up: the time from constructing a tracker with the host's parameters
// (initWithParametersDictionary) to its "INITIALIZED" entry, on an empty store and on a store in
// which an earlier launch left 1,000 queued requests (500 identity links and 500 events in 20
// batches, in the send queue), both on a store file opened beforehand; and on an empty store with
// the threaded scheduler; and both again on a store in memory, which leaves out the store's flush
// to disk. The span includes the configuration routine's store flush; the opening of the store,
// and what follows the entry (the trace-level dump), are outside it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/ZumbrilLogController.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestTrackerRequests.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const ZMObject& hostParameters() {
  static const ZMObject* const parameters =
      new ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")},
                                {kZMBParamRetrieveAttributionBoolKey, ZMObject(true)},
                                {kZMBParamLogLevelEnumKey, ZMObject(kZMBLogLevelEnumInfo)}});
  return *parameters;
}

// The moment the "INITIALIZED" entry was printed.
class InitializedWatch {
 public:
  InitializedWatch()
      : observer_(ZMNotificationCenter::defaultCenter().addObserverForName(
            kZumbrilLogControllerDidPrintNotificationName, nullptr, [this](const ZMNotification& notification) {
              if (notification.userInfo.objectForKey("formattedString").stringValue().starts_with("INITIALIZED")) {
                at_ = Clock::now();
                seen_ = true;
              }
            })) {}
  ~InitializedWatch() { ZMNotificationCenter::defaultCenter().removeObserver(observer_); }
  InitializedWatch(const InitializedWatch&) = delete;
  InitializedWatch& operator=(const InitializedWatch&) = delete;

  void reset() { seen_ = false; }
  bool seen() const { return seen_; }
  Clock::time_point at() const { return at_; }

 private:
  std::atomic<bool> seen_{false};
  Clock::time_point at_;
  ZMObserverToken observer_;
};

// What an earlier launch left in the store: its settings and state, and the queued requests.
ZMDictionary earlierLaunchWithQueuedRequests(std::size_t identityLinks, std::size_t events) {
  auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  auto store = ZMUserDefaults::inMemoryUserDefaults();
  ZMUserDefaults::setStandardUserDefaults(store);
  {
    auto tracker = ZumbrilTracker::initWithParametersDictionary(hostParameters(), nullptr);
    // No init has completed in that launch: none may start, so every one waits in a queue.
    for (std::size_t i = 0; i < identityLinks; ++i) {
      ZMTestTrackerRequests::identityLink(tracker, "person" + std::to_string(i) + "@example.com");
    }
    for (std::size_t i = 0; i < events; ++i) ZMTestTrackerRequests::event(tracker, "event " + std::to_string(i));
    scheduler->runUntilIdle();
    tracker->invalidate();
  }
  scheduler->runUntilIdle();
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMScheduler::setBackend(nullptr);
  return store->dictionaryRepresentation();
}

// A new store file holding the entries, opened as a launch opens it.
std::shared_ptr<ZMUserDefaults> storeFile(const ZMTemporaryDirectory& folder, std::size_t number,
                                          const ZMDictionary& entries) {
  const std::string path = folder.file("store-" + std::to_string(number) + ".sqlite");
  if (!entries.empty()) {
    auto writing = ZMUserDefaults::userDefaultsWithPath(path);
    for (const auto& [key, value] : entries) writing->setObject(value, key);
    writing->synchronize();
  }
  return ZMUserDefaults::userDefaultsWithPath(path);
}

enum class Backend { Virtual, Threaded };
enum class Store { File, Memory };

void BM_TrackerConstructionToInitialized(benchmark::State& state, std::size_t queuedRequests, Backend backend,
                                         Store storeKind) {
  ZMConsole::setSink([](std::string_view) {});
  ZMURLTransport::setDefaultTransport(ZMFakeTransport::make());
  const ZMDictionary entries =
      queuedRequests ? earlierLaunchWithQueuedRequests(queuedRequests / 2, queuedRequests / 2) : ZMDictionary();
  std::shared_ptr<ZMVirtualScheduler> virtualScheduler;
  std::shared_ptr<ZMThreadedScheduler> threadedScheduler;
  if (backend == Backend::Threaded) {
    threadedScheduler = ZMThreadedScheduler::make();
    ZMScheduler::setBackend(threadedScheduler);
  } else {
    virtualScheduler = ZMVirtualScheduler::make();
    ZMScheduler::setBackend(virtualScheduler);
  }
  ZMTemporaryDirectory folder;
  InitializedWatch watch;
  std::size_t number = 0;
  std::size_t restored = 0;
  for (auto _ : state) {
    std::shared_ptr<ZMUserDefaults> store;
    if (storeKind == Store::File) {
      store = storeFile(folder, ++number, entries);
    } else {
      store = ZMUserDefaults::inMemoryUserDefaults();
      for (const auto& [key, value] : entries) store->setObject(value, key);
    }
    if (storeKind == Store::File && !store->isPersistent()) {
      state.SkipWithError("the store file cannot be opened");
      break;
    }
    ZMUserDefaults::setStandardUserDefaults(store);
    watch.reset();
    const Clock::time_point start = Clock::now();
    std::shared_ptr<ZumbrilTracker> tracker = ZumbrilTracker::initWithParametersDictionary(hostParameters(), nullptr);
    if (!tracker || !watch.seen()) {
      state.SkipWithError("no INITIALIZED entry");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(watch.at() - start).count());
    restored = internals(tracker).sendNetTransactionQueue()->netTransactionArrayCount();
    tracker->invalidate();
    // This launch ends: its tracker is gone before the next one claims the same storage id.
    std::weak_ptr<ZumbrilTracker> gone = tracker;
    tracker.reset();
    if (virtualScheduler) virtualScheduler->runUntilIdle();
    if (threadedScheduler && !threadedScheduler->waitUntil([&] { return gone.expired(); }, 20)) {
      state.SkipWithError("the tracker did not go");
      break;
    }
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    store.reset();
  }
  state.counters["restored_send_queue_entries"] = static_cast<double>(restored);
  if (threadedScheduler) threadedScheduler->shutdown();
  ZMScheduler::setBackend(nullptr);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMURLTransport::setDefaultTransport(nullptr);
  ZMConsole::setSink(nullptr);
  ZumbrilLogController::shared().configureWithLogLevelEnum(3, true);
}
BENCHMARK_CAPTURE(BM_TrackerConstructionToInitialized, empty_store, 0, Backend::Virtual, Store::File)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TrackerConstructionToInitialized, store_with_1000_queued_requests, 1000, Backend::Virtual,
                  Store::File)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TrackerConstructionToInitialized, empty_store_threaded, 0, Backend::Threaded, Store::File)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// The same without a file: the tracker's own work, without the store's flush to disk.
BENCHMARK_CAPTURE(BM_TrackerConstructionToInitialized, empty_store_in_memory, 0, Backend::Virtual, Store::Memory)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TrackerConstructionToInitialized, store_with_1000_queued_requests_in_memory, 1000,
                  Backend::Virtual, Store::Memory)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
