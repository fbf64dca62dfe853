// A task's cost on its caller's thread: one whole lifecycle (start, completion, reset), as the send
// queue's flush task goes through on every append that finds it ended, and one failed attempt whose
// retry is armed on the main queue, with and without an observer of the log.
#include <benchmark/benchmark.h>

#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilTask.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMVirtualScheduler.hpp"

namespace {

std::shared_ptr<ZumbrilTask> makeTask() {
  return ZumbrilTask::taskWithNameString(
      "SendNetTransactionQueue.flush", {}, 0,
      ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMArray{10, 60, 300, 3600}, true),
      [](const std::shared_ptr<ZumbrilTask>&) { return true; },
      [](const std::shared_ptr<ZumbrilTask>& task) { benchmark::DoNotOptimize(task.get()); }, nullptr, nullptr);
}

void BM_TaskLifecycle(benchmark::State& state) {
  auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  auto task = makeTask();
  for (auto _ : state) {
    task->evaluate();
    task->completeIfNotCompleted();
    task->reset();
  }
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_TaskLifecycle);

void BM_TaskFailedAttemptWithRetry(benchmark::State& state) {
  auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMObserverToken token;
  if (state.range(0) != 0) {
    token = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr,
        [](const ZMNotification& notification) { benchmark::DoNotOptimize(notification.userInfo.count()); });
  }
  auto task = makeTask();
  for (auto _ : state) {
    task->evaluate();
    task->endAttemptWithDoneBool(false, true, nullptr);
    scheduler->runUntilIdle();  // the main queue arms the retry
    task->completeIfNotCompleted();
    task->reset();
  }
  if (token) ZMNotificationCenter::defaultCenter().removeObserver(token);
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_TaskFailedAttemptWithRetry)->ArgName("observed")->Arg(0)->Arg(1);

}  // namespace
