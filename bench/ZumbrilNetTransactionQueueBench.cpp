// The queues, in virtual time: the cost of storing the send queue as it holds 10 to 10,000
// transactions (one store, and one change with its store on the in-memory store and on a file),
// the cost per post of holding a request in the send queue from its post to its completion, and
// the heap held per queued transaction (an identity link; an event with 1 kB of custom data, fresh
// and restored).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ZMConsole.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZMHeapInUse.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

// Virtual time, an in-memory store (or a store file), the answering transport, and one launch's
// queues.
struct Setting {
  explicit Setting(bool fileBool = false, bool eventRegistryBool = false) {
    // With answers that come at once, a flush may meet a request completed and not yet removed,
    // and warns: the warning is part of the cost, its console output is not.
    ZMConsole::setSink([](std::string_view) {});
    ZMScheduler::setBackend(scheduler);
    if (fileBool) folder.emplace();
    store = fileBool ? ZMUserDefaults::userDefaultsWithPath(folder->file("bench.sqlite"))
                     : ZMUserDefaults::inMemoryUserDefaults();
    ZMUserDefaults::setStandardUserDefaults(store);
    ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
    instance = std::make_unique<ZMTestQueueInstance>("measure.example.com", 60.0, eventRegistryBool);
  }
  ~Setting() {
    instance.reset();
    scheduler->runUntilIdle();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    store.reset();
    ZMScheduler::setBackend(nullptr);
    ZMConsole::setSink(nullptr);
  }

  // Identity links that may not start yet: each waits in the send queue.
  void holdIdentityLinks(std::size_t count) {
    instance->delegate->mayStartBool = false;
    for (std::size_t i = 0; i < count; ++i) instance->identityLink("person" + std::to_string(i) + "@example.com");
    scheduler->runUntilIdle();
  }

  std::shared_ptr<ZMVirtualScheduler> scheduler = ZMVirtualScheduler::make();
  std::optional<ZMTemporaryDirectory> folder;
  std::shared_ptr<ZMUserDefaults> store;
  std::unique_ptr<ZMTestQueueInstance> instance;
};

void BM_SendQueuePersist(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Setting setting;
  setting.holdIdentityLinks(count);
  if (setting.instance->sendQueue->netTransactionArrayCount() != count) {
    state.SkipWithError("the send queue does not hold them all");
    return;
  }
  for (auto _ : state) setting.instance->sendQueue->netTransactionArray_persist();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SendQueuePersist)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond)->Complexity();

// Two changes of the send queue holding `count` requests, each stored: one more is appended, then
// removed. On a file, each change is also written to the file at once (synchronize), so that the
// file's work counts.
void BM_SendQueueChange(benchmark::State& state, bool fileBool) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Setting setting(fileBool);
  setting.holdIdentityLinks(count);
  const auto extra = setting.instance->identityLink("extra@example.com", false);
  setting.scheduler->runUntilIdle();
  if (setting.instance->sendQueue->netTransactionArrayCount() != count ||
      setting.store->isPersistent() != fileBool) {
    state.SkipWithError("the send queue does not hold them all, or the store is not the one asked for");
    return;
  }
  setting.store->synchronize();
  const auto& queue = setting.instance->sendQueue;
  const auto before = setting.store->writeStatistics();
  for (auto _ : state) {
    queue->appendNetTransaction(extra);
    setting.scheduler->runUntilIdle();
    if (fileBool) setting.store->synchronize();
    queue->removeNetTransaction(extra);
    setting.scheduler->runUntilIdle();
    if (fileBool) setting.store->synchronize();
  }
  state.counters["changes"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate);
  if (fileBool) {
    // What the file was given per change: rows set or removed, and the bytes of what was set.
    const auto after = setting.store->writeStatistics();
    const double changes = 2.0 * static_cast<double>(state.iterations());
    state.counters["rows_per_change"] = static_cast<double>(after.rowCount - before.rowCount) / changes;
    state.counters["bytes_per_change"] = static_cast<double>(after.byteCount - before.byteCount) / changes;
  }
}
BENCHMARK_CAPTURE(BM_SendQueueChange, in_memory, false)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SendQueueChange, file, true)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);

// One identity link from its post to its completion: with the send queue holding it meanwhile
// (appended and stored at the post, removed and stored at the completion), and without a send
// queue, so that the difference is the cost of holding it.
void BM_PostHeldRequest(benchmark::State& state, bool heldBool) {
  Setting setting;
  if (!heldBool) setting.instance->delegate->sendQueue = nullptr;
  std::size_t iteration = 0;
  for (auto _ : state) {
    auto link = setting.instance->identityLink("person@example.com");
    setting.scheduler->runUntilIdle();
    if (!link->completeBool() || setting.instance->sendQueue->netTransactionArrayCount() != 0) {
      state.SkipWithError("the request did not complete");
      break;
    }
    // Lets the disarmed 120 s guards that are still scheduled go, as time would.
    if (++iteration % 1024 == 0) setting.scheduler->advanceBy(121);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_PostHeldRequest, held_in_send_queue, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PostHeldRequest, without_send_queue, false)->Unit(benchmark::kMicrosecond);

// Heap bytes per transaction that the send queue holds and has stored, and the stored form's size.
void BM_QueuedTransactionMemory(benchmark::State& state) {
  constexpr std::size_t kTransactions = 1000;
  double bytesPerTransaction = 0;
  double storedBytesPerTransaction = 0;
  for (auto _ : state) {
    Setting setting;
    setting.scheduler->runUntilIdle();
    const std::size_t before = heapBytesInUse();
    setting.holdIdentityLinks(kTransactions);
    const std::size_t after = heapBytesInUse();
    bytesPerTransaction = (static_cast<double>(after) - static_cast<double>(before)) / kTransactions;
    const ZMObject stored = setting.instance->sendQueue->persistedNetTransactionDictionaryArrayValid()->valueArray();
    storedBytesPerTransaction = static_cast<double>(ZMStoreEncoding::encode(stored)->size()) / kTransactions;
  }
  state.counters["bytes_per_transaction"] = bytesPerTransaction;
  state.counters["stored_bytes_per_transaction"] = storedBytesPerTransaction;
}
BENCHMARK(BM_QueuedTransactionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap bytes per event queued while the server cannot be reached (events of ~1 kB of custom data
// and every value the tracker captures, gathered into batches the send queue holds), beside the
// size of one event's JSON body; fresh, and restored by the next launch from the store file (once
// its first store after the launch has let the file's decoded list go, as the first change does);
// and fresh with every other event made without custom data, two shapes of request queued in turn.
void BM_QueuedEventMemory(benchmark::State& state, bool restoredBool, bool mixedBool) {
  const auto events = static_cast<std::size_t>(state.range(0));
  double bytesPerEvent = 0;
  double bodyBytes = 0;
  for (auto _ : state) {
    auto setting = std::make_unique<Setting>(true, true);
    setting->instance->delegate->mayStartBool = false;
    setting->scheduler->runUntilIdle();
    // Before the host's data: what of it a queued event keeps counts as the event's.
    std::size_t before = heapBytesInUse();
    std::vector<ZMObject> data;
    for (std::size_t i = 0; i < events; ++i) data.push_back(ZMTestQueueInstance::customData(1024, i));
    // One event of each shape, for the mean body; the second shape has no custom data at all.
    std::shared_ptr<ZumbrilNetTransaction> samples[2];
    for (std::size_t i = 0; i < events; ++i) {
      samples[i % 2] = mixedBool && i % 2 == 1 ? setting->instance->event("purchase")
                                                : setting->instance->eventWithData("purchase", data[i]);
    }
    data.clear();  // the host lets its own copy go
    setting->scheduler->runUntilIdle();
    setting->store->synchronize();
    std::size_t after = heapBytesInUse();
    const double bodies[2] = {static_cast<double>(samples[0]->requestBodyData()->size()),
                              static_cast<double>(samples[1]->requestBodyData()->size())};
    bodyBytes = (bodies[0] + bodies[1]) / 2;
    for (auto& sample : samples) sample.reset();
    if (restoredBool) {
      // The next launch: the same file, new values, the queues restored from the file.
      const std::string path = setting->folder->file("bench.sqlite");
      ZMTemporaryDirectory keep;
      setting->store->synchronize();
      setting->instance.reset();
      setting->scheduler->runUntilIdle();
      ZMUserDefaults::setStandardUserDefaults(nullptr);
      setting->store.reset();
      std::filesystem::copy_file(path, keep.file("bench.sqlite"));
      setting.reset();
      Setting next(false, false);
      next.instance.reset();
      before = heapBytesInUse();
      next.store = ZMUserDefaults::userDefaultsWithPath(keep.file("bench.sqlite"));
      ZMUserDefaults::setStandardUserDefaults(next.store);
      next.instance = std::make_unique<ZMTestQueueInstance>("measure.example.com", 60.0, true);
      next.instance->sendQueue->netTransactionArray_persist();
      next.instance->batchQueue->netTransactionArray_persist();
      next.scheduler->runUntilIdle();
      next.store->synchronize();
      after = heapBytesInUse();
      if (next.instance->sendQueue->netTransactionArrayCount() != events / 25) state.SkipWithError("not all restored");
    } else if (setting->instance->sendQueue->netTransactionArrayCount() != events / 25) {
      state.SkipWithError("the events are not all held");
    }
    bytesPerEvent = (static_cast<double>(after) - static_cast<double>(before)) / events;
  }
  state.counters["bytes_per_event"] = bytesPerEvent;
  state.counters["body_bytes"] = bodyBytes;
  state.counters["beyond_body"] = bytesPerEvent - bodyBytes;
}
// At 1,000 events and at 10,000: the store's own caches (SQLite's page cache, some 2 MB at most)
// weigh on the smaller figure, and hardly on the larger.
BENCHMARK_CAPTURE(BM_QueuedEventMemory, fresh, false, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueuedEventMemory, fresh_two_shapes, false, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueuedEventMemory, restored, true, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
