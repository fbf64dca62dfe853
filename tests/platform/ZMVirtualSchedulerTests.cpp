/*
 * Drives queues, timers and both clocks under a scheduler whose time stands still until a test
 * moves it. Blocks posted to a queue or timer wait in the scheduler and run inside runUntilIdle,
 * advanceBy or runOnMainQueueAndWait, so the vectors and counters they write to are read after
 * such a call returns. runUntilIdle runs what is ready without moving time; advanceBy also moves
 * time and runs what falls due on the way. The seeded tests install a scheduler of their own
 * before each run.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMTimer.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

using VirtualTime = ZMVirtualTimeTest;

TEST_F(VirtualTime, NothingRunsUntilTheTestSaysSo) {
  ZMQueue queue = ZMQueue::serial("q");
  std::vector<int> order;
  // The block runs after the loop has ended, so i is captured by value; a reference to it would
  // dangle by then.
  for (int i = 0; i < 5; ++i) queue.async([&order, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(scheduler().hasReadyWork());
  EXPECT_EQ(runUntilIdle(), 5u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(scheduler().hasReadyWork());
}

TEST_F(VirtualTime, DelayedBlocksAndTimersFireInDueOrder) {
  std::vector<std::string> fired;
  ZMQueue queue = ZMQueue::serial("q");
  queue.after(30, [&] { fired.push_back("q30"); });
  ZMQueue::main().after(10, [&] { fired.push_back("main10"); });
  auto timer = ZMTimer::scheduledTimerWithTimeInterval(20, [&](const auto& t) {
    // A one-shot timer has already ended when its block is called.
    EXPECT_FALSE(t->isValid());
    EXPECT_TRUE(ZMQueue::main().isCurrent());
    fired.push_back("timer20");
  });
  // Due at the same moment: in the order they were scheduled.
  queue.after(10, [&] { fired.push_back("q10-first"); });
  ZMQueue::main().after(10, [&] { fired.push_back("main10-second"); });

  // Stops just short of 10, so nothing is due. The next 0.001 reaches 10 and runs three blocks
  // from two queues in scheduling order.
  advanceBy(9.999);
  EXPECT_TRUE(fired.empty());
  advanceBy(0.001);
  EXPECT_EQ(fired, (std::vector<std::string>{"main10", "q10-first", "main10-second"}));
  // One step passes both 20 and 30: the timer comes before q30, although q30 was scheduled first.
  advanceBy(100);
  EXPECT_EQ(fired, (std::vector<std::string>{"main10", "q10-first", "main10-second", "timer20", "q30"}));
  // Time goes on to the requested end, 10 + 100 = 110, and does not stop at the last block, due at
  // 30.
  EXPECT_DOUBLE_EQ(scheduler().elapsed(), 110.0);
}

TEST_F(VirtualTime, AnInvalidatedTimerNeverFiresAndReleasesItsTarget) {
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> weakTarget = target;
  bool fired = false;
  auto timer = ZMTimer::scheduledTimerWithTimeInterval(5, [&fired, target](const auto&) { fired = true; });
  // From here the timer's block holds the last strong reference, so weakTarget tells whether that
  // block still exists.
  target.reset();
  EXPECT_FALSE(weakTarget.expired()) << "a pending timer holds its target";
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(weakTarget.expired());
  advanceBy(10);
  EXPECT_FALSE(fired);
}

TEST_F(VirtualTime, AnHourPassesAtOnceAndTheWallClockFollows) {
  const double wallStart = ZMClock::now();
  EXPECT_DOUBLE_EQ(wallStart, ZMVirtualScheduler::kDefaultWallClockStart);
  int fired = 0;
  double firedAt = 0;
  ZMQueue::main().after(3600, [&] {
    ++fired;
    firedAt = ZMClock::monotonicNow();
  });
  advanceBy(3599.5);
  EXPECT_EQ(fired, 0);
  advanceBy(0.5);
  EXPECT_EQ(fired, 1);
  EXPECT_DOUBLE_EQ(firedAt, 3600.0);
  EXPECT_DOUBLE_EQ(ZMClock::now(), wallStart + 3600.0);
}

TEST_F(VirtualTime, AChangeOfTheWallClockNeitherFiresNorDelaysTimers) {
  int fired = 0;
  auto timer = ZMTimer::scheduledTimerWithTimeInterval(60, [&](const auto&) { ++fired; });
  // A day is far more than the timer's 60 seconds, so a timer that went by the wall clock would
  // fire in this runUntilIdle.
  scheduler().adjustWallClockBy(86400);
  runUntilIdle();
  EXPECT_EQ(fired, 0);
  // Leaves the wall clock a day behind its start; 60 seconds of elapsed time must still be enough.
  scheduler().adjustWallClockBy(-2 * 86400);
  advanceBy(60);
  EXPECT_EQ(fired, 1);
}

TEST_F(VirtualTime, WorkHandedOnContinuesOnTheOtherQueue) {
  ZMQueue a = ZMQueue::serial("a");
  ZMQueue b = ZMQueue::serial("b");
  std::vector<std::string> steps;
  a.async([&] {
    EXPECT_TRUE(a.isCurrent());
    EXPECT_FALSE(b.isCurrent());
    steps.push_back("a1");
    b.async([&] {
      EXPECT_TRUE(b.isCurrent());
      steps.push_back("b");
      a.async([&] { steps.push_back("a2"); });
    });
    steps.push_back("a1-end");  // the handed-on block never runs inside the call
  });
  runUntilIdle();
  EXPECT_EQ(steps, (std::vector<std::string>{"a1", "a1-end", "b", "a2"}));
  EXPECT_FALSE(a.isCurrent());
}

// Five queues of five blocks each, recorded as "queue.block".
std::vector<std::string> interleaving(ZMVirtualScheduler& scheduler) {
  std::vector<std::string> order;
  std::vector<ZMQueue> queues;
  for (int q = 0; q < 5; ++q) queues.push_back(ZMQueue::serial("q" + std::to_string(q)));
  // Blocks are the outer loop, so they become ready as 0.0, 1.0, 2.0, 3.0, 4.0, 0.1 and so on.
  for (int b = 0; b < 5; ++b) {
    for (int q = 0; q < 5; ++q) {
      queues[static_cast<std::size_t>(q)].async(
          [&order, q, b] { order.push_back(std::to_string(q) + "." + std::to_string(b)); });
    }
  }
  // The blocks refer to the local order, so they must have run before it is returned.
  scheduler.runUntilIdle();
  return order;
}

TEST_F(VirtualTime, SeedsGiveReproducibleAndDifferentInterleavings) {
  std::set<std::vector<std::string>> seen;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    installScheduler(seed);
    auto first = interleaving(scheduler());
    // A fresh scheduler starts the seed again; a second run on the used one would not repeat the
    // first.
    installScheduler(seed);
    auto second = interleaving(scheduler());
    EXPECT_EQ(first, second) << "seed " << seed;
    // Whatever the seed, each queue keeps its own order.
    for (int q = 0; q < 5; ++q) {
      int expected = 0;
      for (const std::string& entry : first) {
        if (entry[0] == static_cast<char>('0' + q)) {
          EXPECT_EQ(entry, std::to_string(q) + "." + std::to_string(expected++));
        }
      }
    }
    seen.insert(first);
  }
  // Two seeds may happen to give the same order, so more than 5 distinct results out of 10 are
  // enough.
  EXPECT_GT(seen.size(), 5u);
  installScheduler(std::nullopt);
  auto unseeded = interleaving(scheduler());
  EXPECT_EQ(unseeded.front(), "0.0");
  EXPECT_EQ(unseeded[1], "1.0");  // without a seed: the order in which blocks became ready
}

TEST_F(VirtualTime, RunOnMainQueueAndWaitRunsReadyWorkInOrderWithoutMovingTime) {
  std::vector<std::string> steps;
  ZMQueue::main().async([&] { steps.push_back("earlier"); });
  ZMQueue::main().after(1, [&] { steps.push_back("later"); });
  // "later" is due at 1 while time stays at 0, so it is left waiting.
  scheduler().runOnMainQueueAndWait([&] {
    EXPECT_TRUE(ZMQueue::main().isCurrent());
    steps.push_back("waited");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"earlier", "waited"}));
  EXPECT_DOUBLE_EQ(scheduler().elapsed(), 0.0);
}

TEST_F(VirtualTime, AnExceptionEscapingABlockReachesTheTest) {
  ZMQueue queue = ZMQueue::serial("q");
  int after = 0;
  queue.async([] { throw std::runtime_error("escaped"); });
  queue.async([&] { ++after; });
  EXPECT_THROW(runUntilIdle(), std::runtime_error);
  // The exception ended the first run, so what was queued behind the throwing block needs another.
  runUntilIdle();
  EXPECT_EQ(after, 1) << "the queue goes on after the escaped exception";
}

}  // namespace
