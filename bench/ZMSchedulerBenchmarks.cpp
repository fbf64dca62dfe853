// The cost of handing work to a queue, and of a queue that waits idle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMHeapInUse.hpp"

namespace {

// One async on a serial queue of the threaded backend: what a caller pays to hand off a block.
void BM_ThreadedSerialAsync(benchmark::State& state) {
  auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMQueue queue = ZMQueue::serial("bench");
  std::atomic<std::int64_t> ran{0};
  for (auto _ : state) queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  // Wait for the queue to drain so the next run starts clean.
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  queue.async([&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    drained.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  drained.wait(lock, [&] { return done; });
  state.SetItemsProcessed(state.iterations());
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_ThreadedSerialAsync);

// A block handed off and run, end to end, on the virtual backend (no threads).
void BM_VirtualAsyncAndRun(benchmark::State& state) {
  auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMQueue queue = ZMQueue::serial("bench");
  std::int64_t ran = 0;
  for (auto _ : state) {
    queue.async([&ran] { ++ran; });
    scheduler->runUntilIdle();
  }
  benchmark::DoNotOptimize(ran);
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_VirtualAsyncAndRun);

// A clock reading, which reads the process-wide backend: alone, and from several threads at once.
void BM_ClockReading(benchmark::State& state) {
  static const auto scheduler = [] {
    auto made = ZMThreadedScheduler::make();
    ZMScheduler::setBackend(made);
    return made;
  }();
  double sum = 0;
  for (auto _ : state) sum += ZMClock::monotonicNow();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockReading)->Threads(1)->Threads(4)->UseRealTime();

// Heap bytes held by each idle serial queue (thousands of values and transactions own one).
void BM_IdleSerialQueueMemory(benchmark::State& state) {
  auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);
  constexpr int kQueues = 10000;
  double bytesPerQueue = 0;
  for (auto _ : state) {
    std::vector<ZMQueue> queues;
    queues.reserve(kQueues);
    const std::size_t before = heapBytesInUse();
    for (int i = 0; i < kQueues; ++i) queues.push_back(ZMQueue::serial("Tracker.someValueName"));
    const std::size_t after = heapBytesInUse();
    bytesPerQueue = static_cast<double>(after - before) / kQueues;
  }
  state.counters["bytes_per_idle_queue"] = bytesPerQueue;
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_IdleSerialQueueMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
