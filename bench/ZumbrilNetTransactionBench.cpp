// The cost of one request end to end (construct with ~30 captured values, start, body, post,
// answer, complete) on a transport that answers at once, in virtual time; and the heap held by each
// transaction a queue holds, fresh or restored from its stored form.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMAnsweringTransport.hpp"
#include "testing/ZMHeapInUse.hpp"
#include "testing/ZMTestNetTransactions.hpp"
#include "testing/ZMTestQueueInstance.hpp"
#include "testing/ZMTestValues.hpp"

namespace {

class NullSendQueue final : public ZumbrilSendNetTransactionQueueInterface {
 public:
  void appendNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>&) override {}
  void didCompleteNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>&) override {}
  void didErrorNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>&) override {}
  void appendNetTransactionArrayWithDidPersistBlock(const std::vector<std::shared_ptr<ZumbrilNetTransaction>>&,
                                                    std::function<void()> didPersistBlock) override {
    if (didPersistBlock) didPersistBlock();
  }
};

// Virtual time, the answering transport, and a delegate whose registry holds a value for every
// "Tracker." entry of the Initial body (33 values).
struct Setting {
  Setting() {
    ZMScheduler::setBackend(scheduler);
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    ZMURLTransport::setDefaultTransport(std::make_shared<ZMAnsweringTransport>());
    auto registry = std::make_shared<ZumbrilValidArrayDictionary>();
    const auto& format = *delegate->specs->at("InitialNetTransaction")->requestBodyDictionaryFormat();
    for (const auto& entry : *format.dictionaryEntryFormatArray()) {
      const ZMObject& name = entry->valueValidNameString();
      if (!name.isString() || !name.stringValue().starts_with("Tracker.")) continue;
      (*registry)[name.stringValue()] = values.string(name.stringValue(), ZMObject("value of " + name.stringValue()));
    }
    delegate->registry = registry;
    delegate->sendQueue = std::make_shared<NullSendQueue>();
  }
  ~Setting() {
    scheduler->runUntilIdle();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMScheduler::setBackend(nullptr);
  }

  std::shared_ptr<ZumbrilDictionaryNetTransaction> initial(bool startBool) {
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
        ZMObject("InitialNetTransaction"), nullptr, delegate, startBool);
  }

  std::shared_ptr<ZMVirtualScheduler> scheduler = ZMVirtualScheduler::make();
  std::shared_ptr<ZMTestValidDelegate> validDelegate = std::make_shared<ZMTestValidDelegate>();
  ZMTestValues values{validDelegate};
  std::shared_ptr<ZMTestNetTransactionDelegate> delegate = std::make_shared<ZMTestNetTransactionDelegate>();
};

void BM_RequestEndToEnd(benchmark::State& state) {
  Setting setting;
  std::size_t iteration = 0;
  for (auto _ : state) {
    auto initial = setting.initial(true);
    setting.scheduler->runUntilIdle();
    if (!initial->completeBool()) {
      state.SkipWithError("the request did not complete");
      break;
    }
    // Lets the disarmed 120 s guards that are still scheduled go, as time would.
    if (++iteration % 1024 == 0) setting.scheduler->advanceBy(121);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestEndToEnd)->Unit(benchmark::kMicrosecond);

// The body of a full batch, as its start makes it: 25 events of ~1 kB of custom data each, made
// into one JSON text (their bodies, from the events' formats, then the writing).
void BM_BatchRequestBody(benchmark::State& state) {
  const auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  std::size_t bodyBytes = 0;
  {
    ZMTestQueueInstance instance("measure.example.com", 60.0, true);
    std::vector<std::shared_ptr<ZumbrilNetTransaction>> members;
    for (std::size_t i = 0; i < 25; ++i) {
      members.push_back(instance.eventWithData("purchase", ZMTestQueueInstance::customData(1024, i), false));
    }
    scheduler->runUntilIdle();
    const auto batch =
        ZumbrilArrayNetTransaction::arrayNetTransactionWithNetTransactionArray(members, instance.delegate, false);
    for (auto _ : state) {
      const std::optional<ZMBytes> body = batch->requestBodyData();
      bodyBytes = body ? body->size() : 0;
      benchmark::DoNotOptimize(bodyBytes);
    }
    scheduler->runUntilIdle();
  }
  state.counters["body_bytes"] = static_cast<double>(bodyBytes);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_BatchRequestBody)->Unit(benchmark::kMicrosecond);

// Heap bytes held by each of 1,000 transactions, made afresh (their captured records are the
// values' own) or restored from stored forms decoded one by one (each with records of its own, as
// after a restart).
void BM_HeldTransactionMemory(benchmark::State& state, bool restored) {
  Setting setting;
  auto sample = setting.initial(false);
  setting.scheduler->runUntilIdle();
  const std::string encoded = *ZMStoreEncoding::encode(sample->persistedDictionary());
  constexpr int kTransactions = 1000;
  double bytesPerTransaction = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<ZumbrilNetTransaction>> held;
    held.reserve(kTransactions);
    const std::size_t before = heapBytesInUse();
    for (int i = 0; i < kTransactions; ++i) {
      if (!restored) {
        held.push_back(setting.initial(false));
        continue;
      }
      // Decoded here and let go after the restore: a queue keeps the transactions, not the rows.
      const ZMObject stored = ZMStoreEncoding::decode(encoded);
      held.push_back(ZumbrilNetTransaction::netTransactionWithPersistedDictionary(stored, setting.delegate, false));
    }
    setting.scheduler->runUntilIdle();
    const std::size_t after = heapBytesInUse();
    bytesPerTransaction = (static_cast<double>(after) - static_cast<double>(before)) / kTransactions;
  }
  state.counters["bytes_per_transaction"] = bytesPerTransaction;
}
BENCHMARK_CAPTURE(BM_HeldTransactionMemory, fresh, false)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldTransactionMemory, restored, true)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
