#include "platform/ZMThreadedScheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "platform/ZMAdaptiveMutex.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMDelayedBlocks.hpp"
#include "platform/ZMThreadName.hpp"

namespace {

// The longest single wait of the timer thread, in seconds.
constexpr double kLongestTimerWaitTimeInterval = 86400;
// How long a lookout looks at the list for new work before it sleeps: a worker that goes to sleep
// and is woken again costs some microseconds of both threads, a little more than this spin.
constexpr auto kLookoutSpinDuration = std::chrono::microseconds(20);

// Tells the processor that this thread is waiting in a loop, without giving up its time slice.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// The queue whose block the calling thread is running, if any.
thread_local const ZMQueueCore* tCurrentQueue = nullptr;
// The pool whose worker the calling thread is, if any: another pool's push from it is not this
// worker's to finish, and wakes a sleeper of that pool at once.
thread_local ZMThreadedScheduler::State* tPoolWorkerState = nullptr;
// Set on a worker whose block pushed work that no lookout was there to take: the wake-up of a
// sleeper for it is left until the block has returned (see pushPoolWork).
thread_local bool tWakeOwedBool = false;

// Runs one block as a block of `queue`, then lets it go: what it captured goes as soon as it has run,
// not once the whole turn it ran in has. An exception that escapes it is reported, never rethrown
// into a worker thread.
void runBlock(const ZMQueueCore* queue, ZMBlock& block) {
  const ZMQueueCore* previous = tCurrentQueue;
  tCurrentQueue = queue;
  try {
    block();
  } catch (...) {
    ZMConsole::write("ZMQueue: an exception escaped a block of queue \"" + queue->label() + "\"");
  }
  tCurrentQueue = previous;
  block = nullptr;
}

class ThreadedCore : public ZMQueueCore, public std::enable_shared_from_this<ThreadedCore> {
 public:
  // Cores refer to the scheduler's state weakly: the state holds the global and main cores.
  ThreadedCore(std::string label, const std::shared_ptr<ZMThreadedScheduler::State>& state)
      : ZMQueueCore(std::move(label)), state_(state) {}

  void after(double seconds, ZMBlock block) override;
  bool isCurrent() const override { return tCurrentQueue == this; }

 protected:
  const std::weak_ptr<ZMThreadedScheduler::State> state_;
};

class SerialCore;

// One unit of pool work: a strand to serve, or a single block of the global queue.
struct PoolWork {
  std::shared_ptr<SerialCore> strand;
  ZMBlock block;
};

using Delayed = ZMDelayedBlock<ThreadedCore>;
using DelayedBlocks = ZMDelayedBlocks<ThreadedCore>;

}  // namespace

struct ZMThreadedScheduler::State {
  Options options;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::atomic<bool> stopping{false};

  // Where one worker sleeps: a word of its own that it waits on, with no lock. One wait that all
  // the workers shared could block its signaller (often the host's thread) while workers come to
  // wait and leave, and a lock beside the word would be met by the waker as the worker wakes.
  struct Parking {
    std::atomic<std::uint32_t> parked{0};  // 1 while asleep: cleared by whoever wakes the worker
    std::atomic<bool> lookoutBool{false};  // woken to be a lookout (see lookoutWorkers): set before parked is cleared
  };

  ZMAdaptiveMutex poolMutex;
  std::deque<PoolWork> poolWork;
  // One per worker, made before the workers start.
  std::vector<std::unique_ptr<Parking>> parkings;
  // The workers asleep and not yet woken, under poolMutex: a pusher takes one off to wake it, so
  // that each sleeper is woken once. The last to sleep is woken first.
  std::vector<std::size_t> sleepingWorkers;
  // Read without the lock by workers that spin before they sleep.
  std::atomic<std::size_t> poolWorkCount{0};
  // Every unit pushed, under poolMutex.
  std::atomic<std::uint64_t> handOverCount{0};
  // Every time a worker went to sleep, under poolMutex.
  std::atomic<std::uint64_t> sleepCount{0};
  // Workers running a unit of work: counted up with the unit's removal from the list, under the
  // lock, so that a unit is always in the list or counted here.
  std::atomic<std::size_t> busyWorkerCount{0};
  // The lookouts: workers that will look at the list before they sleep, because they spin on it
  // or were woken to. A pusher wakes a sleeper only when there is none, and the sleeper it wakes
  // is the lookout (a block on a worker that pushes leaves that wake-up until it returns). A lookout that takes work may hand the part to a sleeper, waking it itself
  // (see workerLoop). Lowered under poolMutex only, except that an idle worker may make itself the
  // lookout when there is none. (More lookouts at once were tried: they cut the sleeps a little
  // further, but their spinning cost more CPU than the sleeps saved, much of it the host's.)
  std::atomic<int> lookoutWorkers{0};

  std::mutex timerMutex;
  std::condition_variable timerWake;
  DelayedBlocks delayed;
  std::uint64_t nextSequence = 0;

  std::mutex mainMutex;
  std::condition_variable mainWake;
  std::deque<ZMBlock> mainBlocks;
  // Set, under mainMutex, while the main loop runs the blocks it took.
  bool mainBusyBool = false;
  std::thread::id hostMainThread;

  std::shared_ptr<ThreadedCore> globalCore;
  std::shared_ptr<ThreadedCore> mainCore;

  std::mutex threadsMutex;
  std::vector<std::thread> threads;

  double monotonicNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  }

  // False when the pool has stopped and the work was not taken.
  bool pushPoolWork(PoolWork work) {
    Parking* woken = nullptr;
    {
      std::lock_guard<ZMAdaptiveMutex> lock(poolMutex);
      if (stopping.load()) return false;
      poolWork.push_back(std::move(work));
      poolWorkCount.fetch_add(1);
      handOverCount.fetch_add(1, std::memory_order_relaxed);
      // A lookout takes the work by itself. A lookout stops being one under the lock, and only
      // when the list is empty or it has taken work, so no push is missed.
      if (lookoutWorkers.load() == 0 && !sleepingWorkers.empty()) {
        if (tPoolWorkerState == this) {
          // Pushed by a block on one of this pool's workers: a sleeper takes some tens of microseconds to wake, by
          // which time this worker or another busy one has most often finished and taken the
          // work itself. The wake-up is left until the block returns, and made then only if the
          // work still waits with no lookout (see wakeOwed); a block that waits for what it
          // pushed makes it first (see waitUntil).
          tWakeOwedBool = true;
        } else {
          woken = takeSleepingWorker();
          lookoutWorkers.fetch_add(1);
        }
      }
    }
    if (woken) unpark(*woken, true);
    return true;
  }

  // After a block on a worker that pushed work with no lookout there: a sleeper is woken as the
  // lookout when the work still waits and nobody looks out for it.
  void wakeOwed() {
    tWakeOwedBool = false;
    if (poolWorkCount.load() == 0 || lookoutWorkers.load() != 0) return;
    Parking* woken = nullptr;
    {
      std::lock_guard<ZMAdaptiveMutex> lock(poolMutex);
      if (poolWork.empty() || lookoutWorkers.load() != 0 || sleepingWorkers.empty()) return;
      woken = takeSleepingWorker();
      lookoutWorkers.fetch_add(1);
    }
    unpark(*woken, true);
  }

  // Under poolMutex; a sleeper is there.
  Parking* takeSleepingWorker() {
    Parking* woken = parkings[sleepingWorkers.back()].get();
    sleepingWorkers.pop_back();
    return woken;
  }

  void pushMain(ZMBlock block) {
    bool wakeBool;
    {
      std::lock_guard<std::mutex> lock(mainMutex);
      if (stopping.load()) return;
      mainBlocks.push_back(std::move(block));
      // A main loop running the blocks it took looks at the list again before it waits.
      wakeBool = !mainBusyBool;
    }
    if (wakeBool) mainWake.notify_one();
    if (options.hostDrivesMainQueue && options.mainQueueWakeup) options.mainQueueWakeup();
  }

  void pushDelayed(double seconds, std::shared_ptr<ThreadedCore> queue, ZMBlock block) {
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(timerMutex);
      if (stopping.load()) return;
      double due = monotonicNow() + std::max(0.0, seconds);
      earliest = delayed.empty() || due < delayed.top().due;
      delayed.push(Delayed{due, nextSequence++, std::move(queue), std::move(block)});
    }
    if (earliest) timerWake.notify_one();
  }

  static void unpark(Parking& parking, bool lookoutBool) {
    parking.lookoutBool.store(lookoutBool);
    parking.parked.store(0);
    parking.parked.notify_one();
  }

  void workerLoop(std::size_t index);
  void mainLoop();
  void timerLoop();
};

namespace {

class SerialCore final : public ThreadedCore {
 public:
  using ThreadedCore::ThreadedCore;

  // The largest capacity a served list hands back to the pending list.
  static constexpr std::size_t kKeptPendingCapacity = 64;
  // The most rounds of pending blocks a queue runs in one turn on a worker.
  static constexpr int kMostRoundsPerTurn = 32;

  void async(ZMBlock block) override {
    auto state = state_.lock();
    if (!state) return;
    {
      std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
      if (state->stopping.load()) return;
      pending_.push_back(std::move(block));
      if (scheduled_) return;
      scheduled_ = true;
    }
    // Handed to the pool outside the strand's lock: the worker it wakes takes that lock at once,
    // and would otherwise wait for it, and be woken a second time.
    if (state->pushPoolWork(PoolWork{std::static_pointer_cast<SerialCore>(shared_from_this()), nullptr})) return;
    // The pool stopped meanwhile: nothing will serve the strand. Its blocks are released after
    // the lock.
    std::vector<ZMBlock> dropped;
    std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
    scheduled_ = false;
    dropped.swap(pending_);
  }

  // Once the pool has stopped: the blocks that will never run, for the caller to release outside
  // every lock. They often hold their own queue (through the object that owns it), which would
  // otherwise keep both alive for ever.
  std::vector<ZMBlock> takeDropped() {
    std::vector<ZMBlock> dropped;
    std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
    dropped.swap(pending_);
    return dropped;
  }

  // Runs what is pending, one block at a time, round after round on this worker while more arrives
  // and no other work waits for the pool (at most kMostRoundsPerTurn rounds); then hands the strand
  // back to the pool when more is pending, so that busy queues take turns.
  void serve(ZMThreadedScheduler::State& state) {
    std::vector<ZMBlock> batch;
    {
      std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
      batch.swap(pending_);
    }
    for (int round = 1;; ++round) {
      for (ZMBlock& block : batch) {
        runBlock(this, block);
        // A wake-up this block left is made before the next block of the round: the round may
        // run long, and the worker takes no work of the pool before its end.
        if (tWakeOwedBool && &block != &batch.back()) state.wakeOwed();
      }
      batch.clear();
      std::lock_guard<ZMAdaptiveMutex> lock(mutex_);
      if (pending_.empty()) {
        scheduled_ = false;
        // The list keeps a small capacity for the next block, rather than allocating again on the
        // pushing thread and freeing on this one at every turn.
        if (batch.capacity() <= kKeptPendingCapacity) pending_.swap(batch);
        return;
      }
      if (state.stopping.load()) {
        scheduled_ = false;
        batch.swap(pending_);  // never to run: released, after the lock, with the batch
        return;
      }
      if (round < kMostRoundsPerTurn && state.poolWorkCount.load() == 0) {
        batch.swap(pending_);  // the next round, with no hand-over and no wake-up
        tWakeOwedBool = false;  // what the last block pushed has been taken
        continue;
      }
      if (!state.pushPoolWork(PoolWork{std::static_pointer_cast<SerialCore>(shared_from_this()), nullptr})) {
        scheduled_ = false;
        batch.swap(pending_);
      }
      return;
    }
  }

 private:
  ZMAdaptiveMutex mutex_;
  std::vector<ZMBlock> pending_;
  bool scheduled_ = false;
};

class GlobalCore final : public ThreadedCore {
 public:
  using ThreadedCore::ThreadedCore;
  // Concurrent: a block may run on any worker, so "current" means "running a global block".
  void async(ZMBlock block) override {
    if (auto state = state_.lock()) state->pushPoolWork(PoolWork{nullptr, std::move(block)});
  }
};

class MainCore final : public ThreadedCore {
 public:
  using ThreadedCore::ThreadedCore;
  void async(ZMBlock block) override {
    if (auto state = state_.lock()) state->pushMain(std::move(block));
  }
};

void ThreadedCore::after(double seconds, ZMBlock block) {
  if (auto state = state_.lock()) state->pushDelayed(seconds, shared_from_this(), std::move(block));
}

}  // namespace

void ZMThreadedScheduler::State::workerLoop(std::size_t index) {
  tPoolWorkerState = this;
  ZMNameCurrentThread("zumbril-pool-" + std::to_string(index));
  Parking& parking = *parkings[index];
  bool lookoutBool = false;
  std::chrono::steady_clock::time_point spinEnd;
  for (;;) {
    // Back from its work, the worker looks at the list itself: a wake-up its block left is not
    // needed for the first unit waiting, and one more waiting wakes a sleeper as it is taken.
    tWakeOwedBool = false;
    int expected = 0;
    if (!lookoutBool && poolWorkCount.load() == 0 && lookoutWorkers.compare_exchange_strong(expected, 1)) {
      lookoutBool = true;
      spinEnd = std::chrono::steady_clock::now() + kLookoutSpinDuration;
    }
    if (lookoutBool) {
      for (unsigned round = 1; poolWorkCount.load() == 0 && !stopping.load(); ++round) {
        cpuRelax();
        if (round % 32 == 0 && std::chrono::steady_clock::now() >= spinEnd) break;
      }
    }
    PoolWork work;
    Parking* nextLookout = nullptr;
    {
      std::unique_lock<ZMAdaptiveMutex> lock(poolMutex);
      if (stopping.load()) return;
      if (poolWork.empty()) {
        // Another worker took what this one saw: it looks on until its time is up.
        if (lookoutBool && std::chrono::steady_clock::now() < spinEnd) continue;
        if (lookoutBool) {
          lookoutWorkers.fetch_sub(1);
          lookoutBool = false;
        }
        parking.parked.store(1);
        sleepingWorkers.push_back(index);
        sleepCount.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        while (parking.parked.load() != 0) parking.parked.wait(1);
        lookoutBool = parking.lookoutBool.exchange(false);
        if (lookoutBool) spinEnd = std::chrono::steady_clock::now() + kLookoutSpinDuration;
        continue;  // a lookout spins first; any worker looks at the list again
      }
      work = std::move(poolWork.front());
      poolWork.pop_front();
      busyWorkerCount.fetch_add(1);
      poolWorkCount.fetch_sub(1);
      const bool wasLookoutBool = lookoutBool;
      if (lookoutBool) {
        lookoutBool = false;
        lookoutWorkers.fetch_sub(1);
      }
      // When no lookout is left, a sleeper is woken as the next one: for work still waiting, which
      // is never left to the busy workers (their blocks may run long or wait for that very work);
      // and by a lookout that is now the only busy worker, so that what its block pushes finds a
      // lookout, and the wake-up falls on the workers rather than on the thread that pushes (often
      // the host's). Workers busy besides become lookouts as they finish.
      if (lookoutWorkers.load() == 0 && !sleepingWorkers.empty() &&
          (!poolWork.empty() || (wasLookoutBool && busyWorkerCount.load() <= 1))) {
        nextLookout = takeSleepingWorker();
        lookoutWorkers.fetch_add(1);
      }
    }
    if (nextLookout) unpark(*nextLookout, true);
    if (work.strand) {
      work.strand->serve(*this);
    } else {
      runBlock(globalCore.get(), work.block);
    }
    work = PoolWork{};
    busyWorkerCount.fetch_sub(1);
  }
}

void ZMThreadedScheduler::State::mainLoop() {
  ZMNameCurrentThread("zumbril-main");
  for (;;) {
    std::deque<ZMBlock> ready;
    {
      std::unique_lock<std::mutex> lock(mainMutex);
      mainBusyBool = false;
      mainWake.wait(lock, [this] { return stopping.load() || !mainBlocks.empty(); });
      if (stopping.load()) return;
      ready.swap(mainBlocks);
      mainBusyBool = true;
    }
    for (ZMBlock& block : ready) {
      if (stopping.load()) return;
      runBlock(mainCore.get(), block);
    }
  }
}

void ZMThreadedScheduler::State::timerLoop() {
  ZMNameCurrentThread("zumbril-timer");
  std::unique_lock<std::mutex> lock(timerMutex);
  for (;;) {
    if (stopping.load()) return;
    if (delayed.empty()) {
      timerWake.wait(lock);
      continue;
    }
    double wait = delayed.top().due - monotonicNow();
    if (wait > 0) {
      // At most a day at a time: the wait becomes integer nanoseconds, which a delay of centuries
      // (or an infinite one) would overflow. The loop looks again after each wake.
      timerWake.wait_for(lock, std::chrono::duration<double>(std::min(wait, kLongestTimerWaitTimeInterval)));
      continue;
    }
    // Due items leave in (due, sequence) order, so blocks due together keep their order.
    Delayed item = delayed.top();
    delayed.pop();
    lock.unlock();
    item.queue->async(std::move(item.block));
    item = Delayed{};
    lock.lock();
  }
}

std::shared_ptr<ZMThreadedScheduler> ZMThreadedScheduler::make() { return make(Options{}); }

std::shared_ptr<ZMThreadedScheduler> ZMThreadedScheduler::make(Options options) {
  return std::shared_ptr<ZMThreadedScheduler>(new ZMThreadedScheduler(std::move(options)));
}

ZMThreadedScheduler::ZMThreadedScheduler(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->globalCore = std::make_shared<GlobalCore>("global", state_);
  state_->mainCore = std::make_shared<MainCore>("main", state_);

  unsigned workers = state_->options.workerThreadCount;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  // Each thread keeps the state alive until it has returned.
  std::shared_ptr<State> state = state_;
  std::lock_guard<std::mutex> lock(state_->threadsMutex);
  for (unsigned i = 0; i < workers; ++i) state_->parkings.push_back(std::make_unique<State::Parking>());
  for (unsigned i = 0; i < workers; ++i) state_->threads.emplace_back([state, i] { state->workerLoop(i); });
  state_->threads.emplace_back([state] { state->timerLoop(); });
  if (!state_->options.hostDrivesMainQueue) state_->threads.emplace_back([state] { state->mainLoop(); });
}

ZMThreadedScheduler::~ZMThreadedScheduler() { shutdown(); }

void ZMThreadedScheduler::shutdown() {
  State& state = *state_;
  {
    // Each lock is taken so that no thread misses the flag between its test and its wait.
    std::scoped_lock lock(state.poolMutex, state.timerMutex, state.mainMutex);
    state.stopping.store(true);
  }
  {
    // No worker parks once the flag is set: each one parked now is woken.
    std::lock_guard<std::mutex> lock(state.threadsMutex);
    for (const auto& parking : state.parkings) State::unpark(*parking, false);
  }
  state.timerWake.notify_all();
  state.mainWake.notify_all();

  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state.threadsMutex);
    threads.swap(state.threads);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // shut down from one of our own blocks: that thread ends when it returns
    } else {
      thread.join();
    }
  }

  // Blocks that never ran are released here, outside every lock.
  std::deque<PoolWork> work;
  std::deque<ZMBlock> main;
  DelayedBlocks delayed;
  {
    std::scoped_lock lock(state.poolMutex, state.timerMutex, state.mainMutex);
    work.swap(state.poolWork);
    main.swap(state.mainBlocks);
    delayed.swap(state.delayed);
  }
  std::vector<std::vector<ZMBlock>> pending;
  for (PoolWork& item : work) {
    if (item.strand) pending.push_back(item.strand->takeDropped());
  }
}

std::size_t ZMThreadedScheduler::drainMainQueue() {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mainMutex);
    state.hostMainThread = std::this_thread::get_id();
  }
  std::size_t count = 0;
  for (;;) {
    std::deque<ZMBlock> ready;
    {
      std::lock_guard<std::mutex> lock(state.mainMutex);
      if (state.stopping.load() || state.mainBlocks.empty()) return count;
      ready.swap(state.mainBlocks);
    }
    for (ZMBlock& block : ready) {
      runBlock(state.mainCore.get(), block);
      ++count;
    }
  }
}

std::uint64_t ZMThreadedScheduler::poolHandOverCount() const { return state_->handOverCount.load(); }

std::uint64_t ZMThreadedScheduler::poolSleepCount() const { return state_->sleepCount.load(); }

std::size_t ZMThreadedScheduler::poolSleepingWorkerCount() const {
  std::lock_guard<ZMAdaptiveMutex> lock(state_->poolMutex);
  return state_->sleepingWorkers.size();
}

double ZMThreadedScheduler::wallClockNow() { return ZMScheduler::systemWallClockNow(); }

double ZMThreadedScheduler::monotonicNow() { return state_->monotonicNow(); }

std::shared_ptr<ZMQueueCore> ZMThreadedScheduler::makeSerialQueue(std::string label) {
  return std::allocate_shared<SerialCore>(ZMPoolAllocator<SerialCore>(), std::move(label), state_);
}

std::shared_ptr<ZMQueueCore> ZMThreadedScheduler::globalQueue() { return state_->globalCore; }

std::shared_ptr<ZMQueueCore> ZMThreadedScheduler::mainQueue() { return state_->mainCore; }

void ZMThreadedScheduler::runOnMainQueueAndWait(ZMBlock block) {
  State& state = *state_;
  if (state.mainCore->isCurrent()) {
    block();
    return;
  }
  bool onHostMainThread;
  {
    std::lock_guard<std::mutex> lock(state.mainMutex);
    onHostMainThread = state.options.hostDrivesMainQueue && state.hostMainThread == std::this_thread::get_id();
  }
  if (onHostMainThread) {
    // The caller is the thread that drains the main queue: run what is queued first, then the block.
    drainMainQueue();
    runBlock(state.mainCore.get(), block);
    return;
  }
  if (tWakeOwedBool) tPoolWorkerState->wakeOwed();  // the block may wait for what it pushed
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  state.pushMain([block = std::move(block), done] {
    try {
      block();
    } catch (...) {
      done->set_value();
      throw;
    }
    done->set_value();
  });
  // When the scheduler stops first, the block is dropped and the promise broken: stop waiting.
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (state.stopping.load()) return;
  }
}

bool ZMThreadedScheduler::finishForExit(double timeoutSeconds) {
  State& state = *state_;
  // A block that ends the process waits for the others, not for itself or its queue.
  const std::size_t ownCount = tPoolWorkerState == &state ? 1 : 0;
  const bool onMainQueueBool = state.mainCore->isCurrent();
  bool drainsMainQueueBool = false;
  {
    std::lock_guard<std::mutex> lock(state.mainMutex);
    drainsMainQueueBool = state.options.hostDrivesMainQueue && state.hostMainThread == std::this_thread::get_id();
  }
  // A main queue that the host drives runs only when the exiting thread is the host's: it is run
  // here then, and otherwise not waited for. Work often passes through the main queue on its way.
  const bool waitsForMainQueueBool = !onMainQueueBool && (!state.options.hostDrivesMainQueue || drainsMainQueueBool);
  const bool idleBool = waitUntil(
      [&] {
        if (drainsMainQueueBool && !onMainQueueBool) drainMainQueue();
        if (state.poolWorkCount.load() != 0 || state.busyWorkerCount.load() > ownCount) return false;
        if (!waitsForMainQueueBool) return true;
        std::lock_guard<std::mutex> lock(state.mainMutex);
        return state.mainBlocks.empty() && !state.mainBusyBool;
      },
      timeoutSeconds);
  shutdown();
  return idleBool;
}

bool ZMThreadedScheduler::waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
  if (tWakeOwedBool) tPoolWorkerState->wakeOwed();  // a block that waits may wait for what it pushed
  const auto deadline = ZMClock::steadyTimePointAfter(std::chrono::steady_clock::now(), timeoutSeconds);
  auto pause = std::chrono::microseconds(200);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  return true;
}
