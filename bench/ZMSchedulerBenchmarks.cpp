// The cost of handing work to a queue, and of a queue that waits idle.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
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
  const std::uint64_t handOversBefore = scheduler->poolHandOverCount();
  const std::uint64_t sleepsBefore = scheduler->poolSleepCount();
  for (auto _ : state) queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["hand_overs_per_async"] = static_cast<double>(scheduler->poolHandOverCount() - handOversBefore) / iterations;
  state.counters["sleeps_per_async"] = static_cast<double>(scheduler->poolSleepCount() - sleepsBefore) / iterations;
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

// Keeps the calling thread busy for about that long: a block's own work.
void workFor(std::chrono::nanoseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

double processCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Items through a pipeline of serial queues, as a burst of host calls goes through the library:
// the host hands each item to one busy queue (a few microseconds of work each), which hands it to a
// queue of the item's own, which hands it to a shared third queue. The CPU of the whole process per
// item, less the items' own work, is what the scheduler costs; and how often a worker went to sleep.
void BM_ThreadedPipeline(benchmark::State& state) {
  constexpr int kItems = 20000;
  constexpr auto kFirstWork = std::chrono::microseconds(4);
  constexpr auto kItemWork = std::chrono::microseconds(2);
  constexpr auto kLastWork = std::chrono::microseconds(1);
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{8, false, nullptr});
  ZMScheduler::setBackend(scheduler);
  double overheadSeconds = 0;
  double sleeps = 0;
  double handOvers = 0;
  for (auto _ : state) {
    ZMQueue first = ZMQueue::serial("first");
    ZMQueue last = ZMQueue::serial("last");
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    const std::uint64_t sleepsBefore = scheduler->poolSleepCount();
    const std::uint64_t handOversBefore = scheduler->poolHandOverCount();
    const double cpuBefore = processCPUSeconds();
    for (int item = 0; item < kItems; ++item) {
      first.async([&] {
        workFor(kFirstWork);
        ZMQueue own = ZMQueue::serial("item");
        own.async([&] {
          workFor(kItemWork);
          last.async([&] {
            workFor(kLastWork);
            if (done.fetch_add(1) + 1 == kItems) {
              std::lock_guard<std::mutex> lock(mutex);
              finished.notify_one();
            }
          });
        });
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return done.load() == kItems; });
    }
    const double work = std::chrono::duration<double>(kFirstWork + kItemWork + kLastWork).count() * kItems;
    overheadSeconds += processCPUSeconds() - cpuBefore - work;
    sleeps += static_cast<double>(scheduler->poolSleepCount() - sleepsBefore);
    handOvers += static_cast<double>(scheduler->poolHandOverCount() - handOversBefore);
  }
  const double items = static_cast<double>(state.iterations()) * kItems;
  state.counters["overhead_cpu_us_per_item"] = overheadSeconds * 1e6 / items;
  state.counters["sleeps_per_item"] = sleeps / items;
  state.counters["hand_overs_per_item"] = handOvers / items;
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_ThreadedPipeline)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
