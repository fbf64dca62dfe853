// The queues, in virtual time on an in-memory store: the cost of storing the send queue as it holds
// 10 to 10,000 transactions (one store: every stored form, its check and its encoding for the
// store), the cost per post of holding a request in the send queue from its post to its
// completion, and the heap held per queued transaction (the transaction and its stored copy).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "platform/ZMConsole.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

// Virtual time, an in-memory store, the answering transport, and one launch's queues.
struct Setting {
  Setting() {
    // With answers that come at once, a flush may meet a request completed and not yet removed,
    // and warns: the warning is part of the cost, its console output is not.
    ZMConsole::setSink([](std::string_view) {});
    ZMScheduler::setBackend(scheduler);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
    instance = std::make_unique<ZMTestQueueInstance>("measure.example.com");
  }
  ~Setting() {
    instance.reset();
    scheduler->runUntilIdle();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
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
    const std::size_t before = mallinfo2().uordblks;
    setting.holdIdentityLinks(kTransactions);
    const std::size_t after = mallinfo2().uordblks;
    bytesPerTransaction = (static_cast<double>(after) - static_cast<double>(before)) / kTransactions;
    const ZMObject stored = setting.instance->sendQueue->persistedNetTransactionDictionaryArrayValid()->valueArray();
    storedBytesPerTransaction = static_cast<double>(ZMStoreEncoding::encode(stored)->size()) / kTransactions;
  }
  state.counters["bytes_per_transaction"] = bytesPerTransaction;
  state.counters["stored_bytes_per_transaction"] = storedBytesPerTransaction;
}
BENCHMARK(BM_QueuedTransactionMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
