// The cost of a post on the host's thread, as the tracker will post: an Event transaction with
// ~1 kB of custom data made and set to start, on the threaded scheduler with the queues behind it
// (in-memory store, a transport that answers at once). One producer, and four at once; the
// percentiles of the single posts are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/ZMConsole.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLTransport.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

constexpr std::int64_t kPostsPerThread = 20000;

struct Setting {
  Setting() {
    ZMConsole::setSink([](std::string_view) {});
    ZMScheduler::setBackend(scheduler);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
    instance = std::make_unique<ZMTestQueueInstance>("measure.example.com", 60.0, true);
  }
  ~Setting() {
    // Everything posted is delivered before the next run.
    scheduler->waitUntil([this] { return instance->idleBool(); }, 60);
    instance.reset();
    scheduler->shutdown();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMScheduler::setBackend(nullptr);
    ZMConsole::setSink(nullptr);
  }

  std::shared_ptr<ZMThreadedScheduler> scheduler = ZMThreadedScheduler::make();
  std::unique_ptr<ZMTestQueueInstance> instance;
};

std::unique_ptr<Setting> gSetting;

double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

void BM_PostEvent(benchmark::State& state) {
  if (state.thread_index() == 0) gSetting = std::make_unique<Setting>();
  // The host's own data, made before the posts: building it is the host's cost.
  std::vector<ZMObject> data;
  for (std::int64_t i = 0; i < kPostsPerThread; ++i) {
    data.push_back(ZMTestQueueInstance::customData(1024, static_cast<std::size_t>(i)));
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(kPostsPerThread));
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gSetting->instance->eventWithData("purchase", data[next++]);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = benchmark::Counter(percentile(micros, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) gSetting.reset();
}
BENCHMARK(BM_PostEvent)->Iterations(kPostsPerThread)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
