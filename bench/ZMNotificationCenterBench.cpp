// The notification centre's question a poster asks before every post it may skip: whether anyone
// observes a name about an object, from 1 and 8 threads at once, while the name is observed for
// another object only (as a value's mutation is, for the one value a tracker watches).
#include <benchmark/benchmark.h>

#include "platform/ZMNotificationCenter.hpp"

namespace {

ZMNotificationCenter& centerObservingAnotherObject() {
  static ZMNotificationCenter* center = [] {
    auto* made = new ZMNotificationCenter();
    static int watched = 0;
    static ZMObserverToken token = made->addObserverForName("Valid.valueDidMutateNotification", &watched,
                                                            [](const ZMNotification&) {});
    return made;
  }();
  return *center;
}

void BM_HasObserversForNameAndObject(benchmark::State& state) {
  ZMNotificationCenter& center = centerObservingAnotherObject();
  int unwatched = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(center.hasObserversForName("Valid.valueDidMutateNotification", &unwatched));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HasObserversForNameAndObject)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
