// Integration tests of the threaded backend on real threads. They wait on conditions with a bound,
// never for a fixed time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "platform/ZMClock.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMTimer.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMThreadedTest.hpp"

namespace {

class ThreadedScheduler : public ZMThreadedTest {};

TEST_F(ThreadedScheduler, SerialQueuesKeepOrderAndNeverOverlapOnAPool) {
  constexpr int kQueues = 64;
  constexpr int kBlocks = 500;
  struct Record {
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCallerThread{false};
    std::vector<int> order;
  };
  std::vector<Record> records(kQueues);
  std::vector<ZMQueue> queues;
  for (int q = 0; q < kQueues; ++q) queues.push_back(ZMQueue::serial("q" + std::to_string(q)));
  std::atomic<int> finished{0};
  const auto caller = std::this_thread::get_id();
  // Submitted from several threads at once, each queue by one submitter so its order is defined.
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&, s] {
      for (int q = s; q < kQueues; q += 4) {
        Record& record = records[static_cast<std::size_t>(q)];
        for (int b = 0; b < kBlocks; ++b) {
          queues[static_cast<std::size_t>(q)].async([&, b, q] {
            if (record.inside.exchange(true)) record.overlapped = true;
            if (std::this_thread::get_id() == caller) record.onCallerThread = true;
            EXPECT_TRUE(queues[static_cast<std::size_t>(q)].isCurrent());
            record.order.push_back(b);
            record.inside = false;
            if (b == kBlocks - 1 && finished.fetch_add(1) + 1 == kQueues) notify();
          });
        }
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  ASSERT_TRUE(waitFor([&] { return finished.load() == kQueues; }));
  for (const Record& record : records) {
    EXPECT_FALSE(record.overlapped.load());
    EXPECT_FALSE(record.onCallerThread.load());
    ASSERT_EQ(record.order.size(), static_cast<std::size_t>(kBlocks));
    for (int b = 0; b < kBlocks; ++b) EXPECT_EQ(record.order[static_cast<std::size_t>(b)], b);
  }
}

// Rounds of work that each start on an idle pool: pushed by the host, by another thread, and by
// the blocks themselves, to serial queues and the global queue, so that pushes meet workers that
// spin, sleep, are being woken or are handing the watch on. Each round must run to its end.
TEST_F(ThreadedScheduler, EveryBlockRunsWhenWorkArrivesAtAnIdlePool) {
  constexpr int kRounds = 300;
  constexpr int kChain = 6;
  std::vector<ZMQueue> queues;
  for (int q = 0; q < 4; ++q) queues.push_back(ZMQueue::serial("round" + std::to_string(q)));
  queues.push_back(ZMQueue::global());
  std::atomic<int> ran{0};
  // Each link pushes the next to another queue.
  std::function<void(int)> link = [&](int left) {
    ran.fetch_add(1);
    notify();
    if (left > 0) queues[static_cast<std::size_t>(left) % queues.size()].async([&, left] { link(left - 1); });
  };
  for (int round = 0; round < kRounds; ++round) {
    const int before = ran.load();
    queues[static_cast<std::size_t>(round) % queues.size()].async([&] { link(kChain - 1); });
    std::thread other([&] { queues[static_cast<std::size_t>(round + 1) % queues.size()].async([&] { link(0); }); });
    other.join();
    ASSERT_TRUE(waitFor([&] { return ran.load() == before + kChain + 1; })) << "round " << round;
  }
  // The last link may still be on its way out once counted: the workers are joined before the
  // chain and its queues go.
  scheduler().shutdown();
}

// Two blocks that wait for a third, pushed right behind them while another worker is busy: the
// third must be taken by an idle worker, not left in the list for the busy ones, which wait for it.
TEST_F(ThreadedScheduler, WorkWaitingBesideBusyWorkersIsTakenByAnIdleOne) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> released{false};
    std::atomic<bool> timedOutBool{false};
    // Waits for the third block, bounded so that a stall fails the round instead of hanging.
    auto waiter = [&] {
      started.fetch_add(1);
      notify();
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!released.load()) {
        if (std::chrono::steady_clock::now() > bound) {
          timedOutBool.store(true);
          break;
        }
        std::this_thread::yield();
      }
      finished.fetch_add(1);
      notify();
    };
    ZMQueue::global().async(waiter);
    ASSERT_TRUE(waitFor([&] { return started.load() == 1; })) << "round " << round;
    ZMQueue::global().async(waiter);
    ZMQueue::global().async([&] { released.store(true); });
    ASSERT_TRUE(waitFor([&] { return finished.load() == 2; })) << "round " << round;
    ASSERT_FALSE(timedOutBool.load()) << "round " << round;
  }
}

// Waits on the calling thread, with a bound, until done() holds: for a block that waits for the pool.
template <class Done>
bool spinUntil(Done done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

// A block that pushes work while every other worker sleeps leaves their wake-up until it returns;
// a block that goes on waiting for what it pushed, or a round that goes on with more blocks, must
// not leave that work to itself: the other worker is woken for it.
TEST(ThreadedSchedulerWakeUps, WorkPushedByABlockThatGoesOnRunsBeforeTheBlockOrItsRoundEnds) {
  enum class GoesOn { WaitingThroughTheScheduler, WithTheNextBlockOfItsRound };
  for (GoesOn goesOn : {GoesOn::WaitingThroughTheScheduler, GoesOn::WithTheNextBlockOfItsRound}) {
    auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{2, false, nullptr});
    ZMScheduler::setBackend(scheduler);
    ASSERT_TRUE(spinUntil([&] { return scheduler->poolSleepingWorkerCount() == 2; }));
    std::atomic<bool> pushedRanBool{false};
    std::promise<bool> ranWhileGoingOn;
    // Pushes once the other worker sleeps, and returns whether that worker then ran it.
    const auto pushWhileTheOtherSleeps = [&] {
      if (!spinUntil([&] { return scheduler->poolSleepingWorkerCount() == 1; })) return false;
      ZMQueue::global().async([&] { pushedRanBool = true; });
      return true;
    };
    ZMQueue queue = ZMQueue::serial("goes-on");
    std::promise<void> open;
    std::atomic<bool> heldBool{false};
    std::atomic<bool> pushedBool{false};
    if (goesOn == GoesOn::WaitingThroughTheScheduler) {
      queue.async([&] {
        if (!pushWhileTheOtherSleeps()) return ranWhileGoingOn.set_value(false);
        ranWhileGoingOn.set_value(scheduler->waitUntil([&] { return pushedRanBool.load(); }, 5));
      });
    } else {
      // Held, so that the two blocks behind it run in one round.
      queue.async([&, opened = open.get_future().share()] {
        heldBool = true;
        opened.wait();
      });
      ASSERT_TRUE(spinUntil([&] { return heldBool.load(); }));
      queue.async([&] { pushedBool = pushWhileTheOtherSleeps(); });
      queue.async([&] { ranWhileGoingOn.set_value(pushedBool && spinUntil([&] { return pushedRanBool.load(); })); });
      open.set_value();
    }
    auto answer = ranWhileGoingOn.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answer.get()) << static_cast<int>(goesOn);
    scheduler->shutdown();
    ZMScheduler::setBackend(nullptr);
  }
}

// Two pools at once: a block on one pool's worker that pushes into the other pool, whose workers
// all sleep, wakes one of them at once; and one that waits through the other pool for what it
// pushed into its own wakes its own pool's sleeper, not the other's.
TEST(ThreadedSchedulerWakeUps, APushAcrossPoolsWakesTheSleeperOfThePoolItIsPushedInto) {
  enum class Push { IntoTheOtherPool, IntoItsOwnPoolThenWaitThroughTheOther };
  for (Push push : {Push::IntoTheOtherPool, Push::IntoItsOwnPoolThenWaitThroughTheOther}) {
    auto pushing = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{2, false, nullptr});
    auto other = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{2, false, nullptr});
    ASSERT_TRUE(spinUntil([&] { return pushing->poolSleepingWorkerCount() == 2 && other->poolSleepingWorkerCount() == 2; }));
    std::atomic<bool> pushedRanBool{false};
    std::promise<bool> ranInTime;
    pushing->globalQueue()->async([&] {
      if (push == Push::IntoTheOtherPool) {
        other->globalQueue()->async([&] { pushedRanBool = true; });
        ranInTime.set_value(spinUntil([&] { return pushedRanBool.load(); }));
      } else {
        if (!spinUntil([&] { return pushing->poolSleepingWorkerCount() == 1; })) return ranInTime.set_value(false);
        pushing->globalQueue()->async([&] { pushedRanBool = true; });
        ranInTime.set_value(other->waitUntil([&] { return pushedRanBool.load(); }, 5));
      }
    });
    auto answer = ranInTime.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(answer.get()) << static_cast<int>(push);
    pushing->shutdown();
    other->shutdown();
  }
}

// Blocks that a queue runs in one turn: each one's captured state is released once it has run, not
// when the last of them has (a finished request captured by a block of a long turn would live on).
TEST_F(ThreadedScheduler, ABlocksCapturesGoOnceItHasRunNotAtTheEndOfItsTurn) {
  for (ZMQueue queue : {ZMQueue::main(), ZMQueue::serial("turn")}) {
    // The queue is held in its first block while the next two are queued, so they run in one turn.
    std::promise<void> open;
    std::promise<void> holding;
    queue.async([opened = open.get_future().share(), &holding] {
      holding.set_value();
      opened.wait();
    });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watched = captured;
    std::promise<bool> goneBeforeTheNext;
    queue.async([captured = std::move(captured)] {});
    queue.async([&] { goneBeforeTheNext.set_value(watched.expired()); });
    open.set_value();
    auto answer = goneBeforeTheNext.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << queue.label();
    EXPECT_TRUE(answer.get()) << queue.label();
  }
}

TEST_F(ThreadedScheduler, TimersFireOnTheMainThread) {
  std::atomic<int> fired{0};
  std::thread::id mainThread;
  std::thread::id timerThread;
  std::shared_ptr<ZMTimer> timer;
  ZMQueue::main().async([&] {
    mainThread = std::this_thread::get_id();
    timer = ZMTimer::scheduledTimerWithTimeInterval(0.01, [&](const auto&) {
      timerThread = std::this_thread::get_id();
      EXPECT_TRUE(ZMQueue::main().isCurrent());
      fired = 1;
      notify();
    });
  });
  ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
  EXPECT_EQ(timerThread, mainThread);
  EXPECT_NE(mainThread, std::this_thread::get_id());
}

// Main-queue work given while the main loop runs a block, from its own thread and from others, runs
// once that block returns: the loop is not signalled then, and looks at its list before it waits.
TEST_F(ThreadedScheduler, MainQueueWorkGivenWhileTheMainLoopRunsABlockRunsAfterIt) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> pushedBool{false};
    std::atomic<int> ran{0};
    ZMQueue::main().async([&] {
      std::thread other([&] {
        ZMQueue::main().async([&] {
          ran.fetch_add(1);
          notify();
        });
        pushedBool = true;
      });
      other.join();
      ZMQueue::main().async([&] {
        ran.fetch_add(1);
        notify();
      });
      EXPECT_TRUE(pushedBool.load());
    });
    ASSERT_TRUE(waitFor([&] { return ran.load() == 2; })) << "round " << round;
  }
}

TEST_F(ThreadedScheduler, DelayedBlocksRunInDueOrder) {
  std::vector<int> order;  // written by the serial queue only
  std::atomic<int> count{0};
  ZMQueue queue = ZMQueue::serial("delayed");
  for (int i : {5, 1, 4, 2, 3}) {
    queue.after(0.01 * i, [&, i] {
      order.push_back(i);
      if (count.fetch_add(1) + 1 == 5) notify();
    });
  }
  ASSERT_TRUE(waitFor([&] { return count.load() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(ThreadedScheduler, ATimerInvalidatedWhileDueFiresOnceOrNotAtAll) {
  constexpr int kTimers = 200;
  std::vector<std::atomic<int>> fires(kTimers);
  std::vector<std::shared_ptr<ZMTimer>> timers(kTimers);
  std::atomic<int> scheduled{0};
  for (int i = 0; i < kTimers; ++i) {
    ZMQueue::main().async([&, i] {
      timers[static_cast<std::size_t>(i)] = ZMTimer::scheduledTimerWithTimeInterval(
          0.0005 * (i % 5), [&, i](const auto&) { fires[static_cast<std::size_t>(i)].fetch_add(1); });
      if (scheduled.fetch_add(1) + 1 == kTimers) notify();
    });
  }
  ASSERT_TRUE(waitFor([&] { return scheduled.load() == kTimers; }));
  std::thread invalidator([&] {
    for (auto& timer : timers) timer->invalidate();
  });
  invalidator.join();
  // Let every timer reach its due moment, then check: a marker block runs after all of them.
  std::atomic<bool> drained{false};
  ZMQueue::main().after(0.01, [&] {
    drained = true;
    notify();
  });
  ASSERT_TRUE(waitFor([&] { return drained.load(); }));
  for (auto& count : fires) EXPECT_LE(count.load(), 1);
  for (auto& timer : timers) EXPECT_FALSE(timer->isValid());
}

TEST_F(ThreadedScheduler, ADelayTooLongToRepresentWaitsWithoutHoldingUpShorterOnes) {
  std::atomic<bool> ranLong{false};
  std::atomic<bool> ranShort{false};
  ZMQueue queue = ZMQueue::serial("long delays");
  for (double seconds : {std::numeric_limits<double>::infinity(), 1e300, std::numeric_limits<double>::max(), 1e10}) {
    queue.after(seconds, [&] { ranLong = true; });
  }
  // The timer thread waits for the earliest of them, which must not overflow its clock.
  queue.after(0.001, [&] {
    ranShort = true;
    notify();
  });
  ASSERT_TRUE(waitFor([&] { return ranShort.load(); }));
  EXPECT_FALSE(ranLong.load());
}

TEST(SteadyTimePointAfter, SaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point from = Clock::now();
  const Clock::time_point last = Clock::time_point::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    Clock::time_point expected;
  } cases[] = {
      {1.5, from + std::chrono::milliseconds(1500)},
      {0, from},
      {-3, from},
      {nan, from},
      {-infinity, from},
      {infinity, last},
      {1e300, last},
      {1e10, last},  // about 317 years: beyond the clock's nanosecond ticks
      {std::numeric_limits<double>::max(), last},
  };
  for (const auto& c : cases) EXPECT_EQ(ZMClock::steadyTimePointAfter(from, c.seconds), c.expected) << c.seconds;
  EXPECT_EQ(ZMClock::steadyTimePointAfter(last, 1), last);
}

// A burst of blocks given to a serial queue while it has work hands the queue to the pool once, not
// once per block: the burst's callers wake no worker, and the queue runs the burst in the same turn
// on its worker, as nothing else waits for the pool.
TEST_F(ThreadedScheduler, ABurstOnASerialQueueWithWorkHandsItToThePoolOnce) {
  constexpr int kBlocks = 1000;
  ZMQueue queue = ZMQueue::serial("busy");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  queue.async([&, released] {
    started = true;
    notify();
    released.wait_for(std::chrono::seconds(20));
  });
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  const std::uint64_t before = scheduler().poolHandOverCount();
  for (int block = 0; block < kBlocks; ++block) {
    queue.async([&] {
      if (ran.fetch_add(1) + 1 == kBlocks) notify();
    });
  }
  EXPECT_EQ(scheduler().poolHandOverCount(), before);
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return ran.load() == kBlocks; }));
  EXPECT_EQ(scheduler().poolHandOverCount(), before);
}

// A serial queue that keeps being given work runs it on in its turn only while nothing else waits
// for the pool: work that arrives meanwhile runs after the queue's current round, and the queue
// takes its turn again after it.
TEST(ThreadedSchedulerTurns, AQueueWithMoreWorkLetsWorkWaitingForThePoolGoFirst) {
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{1, false, nullptr});
  ZMScheduler::setBackend(scheduler);
  constexpr int kPushingBlock = 3;
  constexpr int kMostBlocks = 1000;
  ZMQueue busy = ZMQueue::serial("busy");
  std::atomic<int> ran{0};
  std::promise<int> otherRan;
  std::future<int> ranBeforeOther = otherRan.get_future();
  // Each block of the busy queue gives it the next, one round each, until the other work has run.
  std::atomic<bool> otherDoneBool{false};
  std::function<void()> next = [&] {
    const int count = ran.fetch_add(1) + 1;
    if (count == kPushingBlock) {
      ZMQueue::global().async([&] {
        otherRan.set_value(ran.load());
        otherDoneBool = true;
      });
    }
    if (!otherDoneBool.load() && count < kMostBlocks) busy.async(next);
  };
  busy.async(next);
  const bool otherRanBool = ranBeforeOther.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(otherRanBool);
  if (otherRanBool) {
    EXPECT_EQ(ranBeforeOther.get(), kPushingBlock) << "the busy queue kept the only worker for its own rounds";
  }
  // Joins the worker before the blocks' state goes.
  scheduler->shutdown();
  ZMScheduler::setBackend(nullptr);
}

TEST_F(ThreadedScheduler, ShutdownJoinsEveryThreadAndDropsWhatHasNotRun) {
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> weak = released;
  std::atomic<bool> ran{false};
  ZMQueue::serial("late").after(3600, [released, &ran] { ran = true; });
  released.reset();
  scheduler().shutdown();
  EXPECT_TRUE(weak.expired()) << "a dropped block releases what it holds";
  ZMQueue::serial("after shutdown").async([&] { ran = true; });  // a no-op now
  EXPECT_FALSE(ran.load());
}

// An owner that holds its timer while the timer's block holds the owner is released when the
// scheduler stops before the timer fired.
TEST_F(ThreadedScheduler, ATimerDroppedAtShutdownReleasesItsBlock) {
  struct Owner {
    std::shared_ptr<ZMTimer> timer;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  owner->timer = ZMTimer::scheduledTimerWithTimeInterval(3600, [owner](const auto&) {});
  owner.reset();
  scheduler().shutdown();
  EXPECT_TRUE(weak.expired()) << "the timer and its owner hold each other after the shutdown";
}

// A block that holds its own queue, as the blocks of an object that owns its queue do, is released
// all the same when the scheduler stops before the block could run.
TEST(ThreadedSchedulerShutdown, ReleasesTheWaitingBlocksOfSerialQueues) {
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{1, false, nullptr});
  ZMScheduler::setBackend(scheduler);
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> weak = released;
  std::promise<bool> expiredAtShutdown;
  std::future<bool> result = expiredAtShutdown.get_future();
  // On the one worker, so the other queue's strand waits in the pool until the shutdown.
  ZMQueue::serial("shutting down").async([&] {
    ZMQueue waiting = ZMQueue::serial("waiting");
    waiting.async([waiting, held = std::move(released)] {});
    scheduler->shutdown();
    expiredAtShutdown.set_value(weak.expired());
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "the block that never ran still holds what it captured";
  ZMScheduler::setBackend(nullptr);
}

TEST_F(ThreadedScheduler, RunOnMainQueueAndWaitReturnsAfterTheBlockRan) {
  std::atomic<bool> ran{false};
  scheduler().runOnMainQueueAndWait([&] {
    EXPECT_TRUE(ZMQueue::main().isCurrent());
    ran = true;
  });
  EXPECT_TRUE(ran.load());
}

// The wall clock is the installed backend's, whichever was installed before it: the system's is
// read directly, a virtual one through its backend.
TEST(SchedulerWallClock, FollowsTheInstalledBackend) {
  const auto system = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const auto expectSystem = [&] {
    const double before = system();
    const double now = ZMClock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, system());
  };
  ZMScheduler::setBackend(ZMVirtualScheduler::make(std::nullopt, 1000));
  EXPECT_DOUBLE_EQ(ZMClock::now(), 1000);
  ZMScheduler::setBackend(ZMThreadedScheduler::make());
  expectSystem();
  auto virtualScheduler = ZMVirtualScheduler::make(std::nullopt, 2000);
  ZMScheduler::setBackend(virtualScheduler);
  virtualScheduler->advanceBy(5);
  EXPECT_DOUBLE_EQ(ZMClock::now(), 2005);
  ZMScheduler::setBackend(nullptr);
  expectSystem();
}

TEST(ThreadedSchedulerHostDriven, TheHostRunsTheMainQueueFromItsOwnLoop) {
  std::atomic<int> wakeups{0};
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{2, true, [&] { wakeups.fetch_add(1); }});
  ZMScheduler::setBackend(scheduler);
  std::vector<int> order;
  ZMQueue::main().async([&] {
    EXPECT_TRUE(ZMQueue::main().isCurrent());
    order.push_back(1);
  });
  EXPECT_GE(wakeups.load(), 1);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(scheduler->drainMainQueue(), 1u);
  // From the host's main thread, a waited block runs inline, after what was queued before it.
  ZMQueue::main().async([&] { order.push_back(2); });
  scheduler->runOnMainQueueAndWait([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ZMScheduler::setBackend(nullptr);
}

}  // namespace
