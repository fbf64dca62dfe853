// What a validated value costs per transaction: the lookup of a fresh cached value, and the capture
// (lookup and new record) of a synchronously calculated value with staleness 0, which every
// transaction pays for each device reading it carries.
#include <benchmark/benchmark.h>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMUserDefaults.hpp"

namespace {

class PermittingDelegate : public ZMValidDelegate {
 public:
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>&) override { return true; }
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject&) override { return ZMObject(); }
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>&) override {
    return nullptr;
  }
};

// The threaded backend (the change notifications go to its global queue) and an in-memory store.
class Environment {
 public:
  Environment() {
    ZMScheduler::setBackend(ZMThreadedScheduler::make());
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  }
  ~Environment() { ZMScheduler::setBackend(nullptr); }
  const std::shared_ptr<PermittingDelegate> delegate = std::make_shared<PermittingDelegate>();
};

std::shared_ptr<ZumbrilStringValid> makeValue(const std::shared_ptr<ZMValidDelegate>& delegate) {
  return ZumbrilStringValid::stringValidWithNameString("Bench.valueStringValid", ZMObject(), ZMObject(), std::nullopt,
                                                       std::nullopt, delegate);
}

const ZumbrilValidGetValidValueCompletionHandlerBlock& keepingHandler() {
  static const ZumbrilValidGetValidValueCompletionHandlerBlock handler =
      [](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& record, bool) {
        benchmark::DoNotOptimize(record.get());
      };
  return handler;
}

// A cached record that is still fresh: no delegate, block or store is consulted. Argument: the
// staleness (0 for none, so the record never expires; else seconds, so the clock is read).
void BM_LookupFreshCachedValue(benchmark::State& state) {
  Environment environment;
  auto valid = makeValue(environment.delegate);
  if (state.range(0) > 0) valid->setMaximumStalenessTimeIntervalNumber(ZMObject(state.range(0)));
  valid->setValueString("cached");
  for (auto _ : state) benchmark::DoNotOptimize(valid->validValueWithCompletionHandlerBlock(keepingHandler()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFreshCachedValue)->Arg(0)->Arg(3600);

// Staleness 0 and a synchronous block: every capture asks permission, runs the block, validates,
// caches a new record and announces it.
void BM_CaptureSynchronousValueStalenessZero(benchmark::State& state) {
  Environment environment;
  auto valid = makeValue(environment.delegate);
  valid->setMaximumStalenessTimeIntervalNumber(ZMObject(0));
  const ZMObject reading("iPhone14,2");
  valid->setSynchronousCalculatedRawValueObjectBlock([reading](const std::shared_ptr<ZumbrilValid>&) { return reading; });
  for (auto _ : state) {
    std::shared_ptr<ZumbrilValidValue> record = valid->validValueWithCompletionHandlerBlock(keepingHandler());
    benchmark::DoNotOptimize(record->valid_serverFormattedValueObject());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureSynchronousValueStalenessZero);

}  // namespace
