// A task ended from a worker thread while its time-out fires on the main thread, on the threaded
// backend. The test waits on conditions with a bound, never for a fixed time.
#include "core/ZumbrilTask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMThreadedTest.hpp"

namespace {

class ZumbrilTaskThreaded : public ZMThreadedTest {};

TEST_F(ZumbrilTaskThreaded, EndFromAWorkerRacingTheTimeOutEndsTheLifecycleOnce) {
  constexpr int kRounds = 200;
  constexpr double kTimeout = 0.0005;
  ZMLogCapture capture;
  struct Counts {
    std::atomic<int> starts{0};
    std::atomic<int> completes{0};
    std::atomic<int> states{0};
  };

  for (int round = 0; round < kRounds; ++round) {
    auto counts = std::make_shared<Counts>();
    // The worker's end comes at a moment swept across the time-out from round to round.
    const double endDelay = (round % 10) * kTimeout / 5;
    auto task = ZumbrilTask::taskWithNameString(
        ZMObject("race." + std::to_string(round)), {}, kTimeout,
        ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMArray{0.0002}, true), nullptr,
        [counts, endDelay](const std::shared_ptr<ZumbrilTask>& started) {
          counts->starts.fetch_add(1);
          ZMQueue::global().async([weak = std::weak_ptr<ZumbrilTask>(started), endDelay] {
            const double until = ZMClock::monotonicNow() + endDelay;
            while (ZMClock::monotonicNow() < until) std::this_thread::yield();
            if (auto ending = weak.lock()) ending->endAttemptWithDoneBool(true, false, nullptr);
          });
        },
        [counts](const std::shared_ptr<ZumbrilTask>&) { counts->completes.fetch_add(1); },
        [counts, this](const std::shared_ptr<ZumbrilTask>&) {
          counts->states.fetch_add(1);
          notify();
        });
    task->evaluate();
    ASSERT_TRUE(waitFor([&] { return counts->states.load() > 0; })) << round;
    const int startsAtEnd = counts->starts.load();

    // Long enough for a stale retry or time-out of this task to have shown itself.
    std::atomic<bool> drained{false};
    ZMQueue::main().after(20 * kTimeout, [&] {
      drained = true;
      notify();
    });
    ASSERT_TRUE(waitFor([&] { return drained.load(); })) << round;

    EXPECT_EQ(counts->completes.load(), 1) << round;
    EXPECT_EQ(counts->states.load(), 1) << round;
    // An attempt begun just before the end may run its start block just after it (blocks run
    // outside the task's lock); no attempt begins after the end, which the log shows below.
    EXPECT_LE(counts->starts.load(), startsAtEnd + 1) << round;
    EXPECT_TRUE(task->lifecycleCompleteBool());
    EXPECT_TRUE(task->doneBool());
    EXPECT_FALSE(task->inProgressBool());
    EXPECT_EQ(task->retryTimer(), nullptr);
    EXPECT_EQ(task->attemptTimeoutTimer(), nullptr);
  }

  // Each task's entries: exactly one END, and it comes last.
  std::map<std::string, std::vector<std::string>> messages;
  for (const ZMObject& info : capture.userInfos()) {
    if (info.objectForKey("classNameString") != ZMObject("Task")) continue;
    messages[info.objectForKey("dictionary").objectForKey("nameString").stringValue()].push_back(
        info.objectForKey("formattedString").stringValue());
  }
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [name, list] : messages) {
    EXPECT_EQ(std::count(list.begin(), list.end(), "END"), 1) << name;
    EXPECT_EQ(list.back(), "END") << name;
    EXPECT_EQ(list.front(), "START") << name;
  }
}

}  // namespace
