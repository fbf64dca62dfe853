// The cost of storing values durably: setObject then synchronize, on a store file in a temporary
// folder; the cost of setObject alone on the caller's thread, with the file written behind; and the
// open of a file that holds a queue of stored requests, with the file's bytes and the heap the open
// store holds per request.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/ZMBenchFiles.hpp"
#include "platform/ZMStoredList.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMHeapInUse.hpp"
#include "testing/ZMStoredRequestSample.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

ZMObject kilobyte(int seed) { return ZMObject(std::string(1024, static_cast<char>('a' + seed % 26))); }

ZMObject arrayOfKilobytes(int count, int seed) {
  ZMArray array;
  for (int i = 0; i < count; ++i) array.push_back(kilobyte(seed + i));
  return ZMObject(std::move(array));
}

// Alternates between two values: SQLite skips writing a row that does not change.
void storeDurably(benchmark::State& state, const ZMObject (&values)[2], std::size_t bytes) {
  ZMTemporaryDirectory folder;
  auto store = ZMUserDefaults::userDefaultsWithPath(folder.file("bench.sqlite"));
  if (!store->isPersistent()) state.SkipWithError("the store file cannot be opened");
  std::size_t turn = 0;
  for (auto _ : state) {
    store->setObject(values[++turn % 2], "value");
    if (!store->synchronize()) state.SkipWithError("synchronize failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SetObjectAndSynchronize_1KB(benchmark::State& state) {
  const ZMObject values[2] = {kilobyte(0), kilobyte(1)};
  storeDurably(state, values, 1024);
}
BENCHMARK(BM_SetObjectAndSynchronize_1KB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SetObjectAndSynchronize_ArrayOf1000x1KB(benchmark::State& state) {
  const ZMObject values[2] = {arrayOfKilobytes(1000, 0), arrayOfKilobytes(1000, 1)};
  storeDurably(state, values, 1000 * 1024);
}
BENCHMARK(BM_SetObjectAndSynchronize_ArrayOf1000x1KB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the caller's thread pays when the file is written behind.
void writtenBehind(benchmark::State& state, const ZMObject& value) {
  ZMTemporaryDirectory folder;
  auto store = ZMUserDefaults::userDefaultsWithPath(folder.file("bench.sqlite"));
  for (auto _ : state) store->setObject(value, "value");
}

void BM_SetObjectWrittenBehind_1KB(benchmark::State& state) { writtenBehind(state, kilobyte(0)); }
BENCHMARK(BM_SetObjectWrittenBehind_1KB)->Unit(benchmark::kMicrosecond);

void BM_SetObjectWrittenBehind_ArrayOf1000x1KB(benchmark::State& state) {
  writtenBehind(state, arrayOfKilobytes(1000, 0));
}
BENCHMARK(BM_SetObjectWrittenBehind_ArrayOf1000x1KB)->Unit(benchmark::kMicrosecond);

void BM_ObjectForKey(benchmark::State& state) {
  auto store = ZMUserDefaults::inMemoryUserDefaults();
  for (int i = 0; i < 50; ++i) store->setObject(i, "key" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(store->objectForKey("key25"));
}
BENCHMARK(BM_ObjectForKey);

// A relaunch's open of a file holding `requests` queued requests (the first 25 alone, the rest in
// batches of 25, as a queue holds them), until every value can be read.
void BM_OpenStoreOfQueuedRequests(benchmark::State& state) {
  const auto requests = static_cast<int>(state.range(0));
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("queued.sqlite");
  {
    ZMStoredList list;
    for (int n = 0; n < std::min(requests, 25); ++n) list.append(zmStoredRequestSample(n));
    for (int n = 25; n < requests; n += 25) {
      ZMArray batch;
      for (int member = n; member < std::min(requests, n + 25); ++member) batch.push_back(zmStoredRequestSample(member));
      list.append(ZMObject(ZMDictionary{{"classNameString", "ArrayNetTransaction"},
                                        {"netTransactionPersistedDictionaryArray", ZMObject(std::move(batch))}}));
    }
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject(ZMObject(ZMDictionary{{"rawValueObject", list.value()}, {"valueObject", list.value()}}), "queue");
    if (!store->synchronize()) state.SkipWithError("synchronize failed");
  }
  std::size_t heldBytes = 0;
  for (auto _ : state) {
    const std::size_t before = heapBytesInUse();
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    benchmark::DoNotOptimize(store->objectForKey("queue").objectForKey("rawValueObject").count());
    heldBytes = heapBytesInUse() - before;
  }
  state.counters["file_B_per_request"] =
      static_cast<double>(fileSize(path) + fileSize(path + "-wal")) / static_cast<double>(requests);
  // What the open store holds per request, until the requests are read.
  state.counters["heap_B_per_request"] = static_cast<double>(heldBytes) / static_cast<double>(requests);
}
BENCHMARK(BM_OpenStoreOfQueuedRequests)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

