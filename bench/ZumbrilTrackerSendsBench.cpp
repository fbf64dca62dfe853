// The host-thread cost of sendEvent with a 1 KB info dictionary: what the host's call pays before it
// returns (the copy of the event and the hand-over to the tracker's serial queue), timed call by
// call on the production scheduler while the tracker's queue works through the events behind it,
// from 1 and from 4 host threads. Reported per call: p50 and p99 over the run ("warm"), and p50 and
// p99 of the first calls a freshly configured tracker takes ("cold"). Beside it, what one event
// request costs the library once it is made: the capture of its values and its body, as the
// tracker's values and answers give them, from 1 and from 4 threads at once.
//
// The tracker runs against a transport that answers every request at once, on an in-memory store,
// with the Linux readings of the running machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tracker/ZumbrilEvent.hpp"
#include "tracker/ZumbrilTracker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A custom event whose info dictionary writes about 1 KB of JSON.
std::shared_ptr<ZumbrilEvent> eventWithOneKilobyteOfInfo() {
  ZMDictionary info;
  for (int i = 0; i < 16; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key_%02d", i);
    info.setObject(ZMObject(std::string(52, static_cast<char>('a' + i))), key);
  }
  auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);
  event->setCustomEventNameString(ZMObject("Level Complete With Info"));
  event->setInfoDictionary(ZMObject(std::move(info)));
  return event;
}

// Waits, for at most a minute, until the condition holds; the blocks that change it call wake().
class Waiter {
 public:
  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), done);
  }
  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The production scheduler, the answering transport and the in-memory store, for the whole program.
struct Setting {
  Setting() {
    ZMScheduler::setBackend(scheduler);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
  }

  // A configured tracker of its own storage id whose start-up sequence has ended.
  std::shared_ptr<ZumbrilTracker> readyTracker() {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const ZMObserverToken observer = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
        [this, finished](const ZMNotification&) {
          finished->store(true);
          waiter.wake();
        });
    auto tracker = ZumbrilTracker::initWithParametersDictionary(
        ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, "bench-app-guid"},
                              {kZMBParamLogLevelEnumKey, "error"},
                              {"storageIdString", "bench-" + std::to_string(trackers++)}}),
        nullptr);
    waiter.waitFor([&] { return finished->load(); });
    ZMNotificationCenter::defaultCenter().removeObserver(observer);
    return tracker;
  }

  // Waits until the tracker's serial queue has run everything queued on it so far; false when it
  // did not within the bound.
  bool drain(const std::shared_ptr<ZumbrilTracker>& tracker) {
    auto drained = std::make_shared<std::atomic<bool>>(false);
    internals(tracker).serial_dispatch_queue_t().async([this, drained] {
      drained->store(true);
      waiter.wake();
    });
    return waiter.waitFor([&] { return drained->load(); });
  }

  std::shared_ptr<ZMThreadedScheduler> scheduler = ZMThreadedScheduler::make();
  Waiter waiter;
  int trackers = 0;
};

Setting& setting() {
  static Setting* const instance = new Setting();  // kept: the scheduler's threads run until exit
  return *instance;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

void report(benchmark::State& state, const std::vector<double>& microseconds, const char* prefix) {
  const auto perThread = benchmark::Counter::kAvgThreads;
  state.counters[std::string(prefix) + "p50_us"] = benchmark::Counter(percentile(microseconds, 0.50), perThread);
  state.counters[std::string(prefix) + "p99_us"] = benchmark::Counter(percentile(microseconds, 0.99), perThread);
}

std::shared_ptr<ZumbrilTracker> sharedTracker;

// Each host thread times its own calls; the tracker is shared by the threads of one run.
template <class Call>
void timeCallsOnASharedTracker(benchmark::State& state, const Call& call) {
  if (state.thread_index() == 0) sharedTracker = setting().readyTracker();
  std::vector<double> microseconds;
  microseconds.reserve(static_cast<std::size_t>(state.max_iterations));
  // Taken inside the loop: the threads meet at its start, once the first one has made the tracker.
  std::shared_ptr<ZumbrilTracker> tracker;
  for (auto _ : state) {
    if (!tracker) tracker = sharedTracker;
    const auto start = Clock::now();
    call(*tracker);
    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, microseconds, "");
  state.SetItemsProcessed(state.iterations());
  // The queue catches up outside the timed loop, so that one run's backlog does not weigh on the next.
  if (!setting().drain(tracker)) state.SkipWithError("the tracker's queue did not catch up within a minute");
  if (state.thread_index() == 0) {
    sharedTracker->invalidate();
    sharedTracker.reset();
  }
}

void BM_SendEventWithOneKilobyteInfo(benchmark::State& state) {
  const std::shared_ptr<const ZumbrilEvent> event = eventWithOneKilobyteOfInfo();
  timeCallsOnASharedTracker(state, [&](ZumbrilTracker& tracker) { tracker.sendEvent(event); });
}
BENCHMARK(BM_SendEventWithOneKilobyteInfo)->Iterations(20000)->Threads(1)->Threads(4)->UseRealTime();

// The first calls a freshly configured tracker takes, from one host thread.
void BM_SendEventWithOneKilobyteInfoCold(benchmark::State& state) {
  constexpr int kCallsPerTracker = 50;
  const std::shared_ptr<const ZumbrilEvent> event = eventWithOneKilobyteOfInfo();
  std::vector<double> microseconds;
  for (auto _ : state) {
    state.PauseTiming();
    auto tracker = setting().readyTracker();
    state.ResumeTiming();
    for (int call = 0; call < kCallsPerTracker; ++call) {
      const auto start = Clock::now();
      tracker->sendEvent(event);
      microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.PauseTiming();
    if (!setting().drain(tracker)) state.SkipWithError("the tracker's queue did not catch up within a minute");
    tracker->invalidate();
    state.ResumeTiming();
  }
  report(state, microseconds, "cold_");
}
BENCHMARK(BM_SendEventWithOneKilobyteInfoCold)->Iterations(40)->UseRealTime();

// The convenience form, which also makes the event on the host's thread.
void BM_SendEventWithNameStringAndOneKilobyteInfo(benchmark::State& state) {
  const ZMObject info = eventWithOneKilobyteOfInfo()->infoDictionary();
  const ZMObject name("Level Complete With Info");
  timeCallsOnASharedTracker(state, [&](ZumbrilTracker& tracker) { tracker.sendEventWithNameString(name, info); });
}
BENCHMARK(BM_SendEventWithNameStringAndOneKilobyteInfo)->Iterations(20000)->Threads(1)->Threads(4)->UseRealTime();

// An event request's capture (at construction) and its body, not sent: the per-value checks and
// the wire forms of every value it carries, on a tracker that several threads share.
void BM_EventRequestCaptureAndBody(benchmark::State& state) {
  if (state.thread_index() == 0) sharedTracker = setting().readyTracker();
  std::shared_ptr<ZumbrilTracker> tracker;
  for (auto _ : state) {
    if (!tracker) tracker = sharedTracker;
    const auto request =
        internals(tracker).dictionaryNetTransactionWithSpecNameString(ZMObject("EventNetTransaction"), nullptr, false);
    benchmark::DoNotOptimize(request->requestBodyObject());
  }
  state.SetItemsProcessed(state.iterations());
  if (!setting().drain(tracker)) state.SkipWithError("the tracker's queue did not catch up within a minute");
  if (state.thread_index() == 0) {
    sharedTracker->invalidate();
    sharedTracker.reset();
  }
}
BENCHMARK(BM_EventRequestCaptureAndBody)->Iterations(20000)->Threads(1)->Threads(4)->UseRealTime();

// What one event costs the tracker's serial queue, where a burst of host calls waits: the request's
// own values, the info text, the capture and the hand-over, timed inside one block of that queue
// while the events made before it are sent behind it.
void BM_SendEventSerialQueueWork(benchmark::State& state) {
  constexpr int kEventsPerBlock = 500;
  const std::shared_ptr<const ZumbrilEvent> event = eventWithOneKilobyteOfInfo();
  auto tracker = setting().readyTracker();
  for (auto _ : state) {
    auto seconds = std::make_shared<std::atomic<double>>(-1);
    internals(tracker).serial_dispatch_queue_t().async([tracker, event, seconds] {
      const auto start = Clock::now();
      for (int i = 0; i < kEventsPerBlock; ++i) internals(tracker).sendEvent_run(event.get());
      seconds->store(std::chrono::duration<double>(Clock::now() - start).count());
      setting().waiter.wake();
    });
    if (!setting().waiter.waitFor([&] { return seconds->load() >= 0; })) {
      state.SkipWithError("the tracker's queue did not run the block within a minute");
      break;
    }
    state.SetIterationTime(seconds->load());
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerBlock);
  if (!setting().drain(tracker)) state.SkipWithError("the tracker's queue did not catch up within a minute");
  tracker->invalidate();
}
BENCHMARK(BM_SendEventSerialQueueWork)->Iterations(40)->UseManualTime();

}  // namespace
