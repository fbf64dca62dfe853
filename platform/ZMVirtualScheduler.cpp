#include "platform/ZMVirtualScheduler.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/ZMDelayedBlocks.hpp"

namespace {

thread_local const ZMQueueCore* tCurrentQueue = nullptr;

// More steps than this in one call means blocks keep making each other ready for ever.
constexpr std::size_t kStepLimit = 50'000'000;

class VirtualCore;

using Delayed = ZMDelayedBlock<VirtualCore>;
using DelayedBlocks = ZMDelayedBlocks<VirtualCore>;

}  // namespace

struct ZMVirtualScheduler::State {
  mutable std::mutex mutex;
  double now = 0.0;
  double wallClockStart = 0.0;
  double wallClockAdjustment = 0.0;
  std::uint64_t nextSequence = 0;
  std::optional<std::mt19937_64> random;
  // Queues with pending blocks, in no particular order.
  std::vector<std::shared_ptr<VirtualCore>> ready;
  DelayedBlocks delayed;
  std::shared_ptr<VirtualCore> globalCore;
  std::shared_ptr<VirtualCore> mainCore;
  // Set when the scheduler goes: a block given after that is let go at once, not kept in a queue
  // that nothing will run (it could hold that queue, and both would live for ever).
  bool stopped = false;

  void enqueue(const std::shared_ptr<VirtualCore>& queue, ZMBlock block);
  void promoteDueLocked();
};

namespace {

class VirtualCore final : public ZMQueueCore, public std::enable_shared_from_this<VirtualCore> {
 public:
  VirtualCore(std::string label, const std::shared_ptr<ZMVirtualScheduler::State>& state)
      : ZMQueueCore(std::move(label)), state_(state) {}

  void async(ZMBlock block) override {
    if (auto state = state_.lock()) state->enqueue(shared_from_this(), std::move(block));
  }

  void after(double seconds, ZMBlock block) override {
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped) return;  // the block is let go after the lock
    state->delayed.push(Delayed{state->now + std::max(0.0, seconds), state->nextSequence++, shared_from_this(),
                                std::move(block)});
  }

  bool isCurrent() const override { return tCurrentQueue == this; }

  // Guarded by the state's mutex. A list: it takes no memory while empty, as most queues are
  // (each transaction and each value has one), where a deque holds a block of its own at once.
  std::list<std::pair<std::uint64_t, ZMBlock>> pending;
  bool inReadyList = false;
  bool running = false;

 private:
  const std::weak_ptr<ZMVirtualScheduler::State> state_;
};

}  // namespace

void ZMVirtualScheduler::State::enqueue(const std::shared_ptr<VirtualCore>& queue, ZMBlock block) {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped) return;  // the block is let go after the lock
  queue->pending.emplace_back(nextSequence++, std::move(block));
  if (!queue->inReadyList) {
    queue->inReadyList = true;
    ready.push_back(queue);
  }
}

void ZMVirtualScheduler::State::promoteDueLocked() {
  while (!delayed.empty() && delayed.top().due <= now) {
    Delayed item = delayed.top();
    delayed.pop();
    item.queue->pending.emplace_back(nextSequence++, std::move(item.block));
    if (!item.queue->inReadyList) {
      item.queue->inReadyList = true;
      ready.push_back(item.queue);
    }
  }
}

std::shared_ptr<ZMVirtualScheduler> ZMVirtualScheduler::make(std::optional<std::uint64_t> seed, double wallClockStart) {
  return std::shared_ptr<ZMVirtualScheduler>(new ZMVirtualScheduler(seed, wallClockStart));
}

ZMVirtualScheduler::ZMVirtualScheduler(std::optional<std::uint64_t> seed, double wallClockStart)
    : state_(std::make_shared<State>()) {
  state_->wallClockStart = wallClockStart;
  if (seed) state_->random.emplace(*seed);
  state_->globalCore = std::make_shared<VirtualCore>("global", state_);
  state_->mainCore = std::make_shared<VirtualCore>("main", state_);
}

ZMVirtualScheduler::~ZMVirtualScheduler() {
  // Blocks that never ran are released outside the lock (they may hold queues of this scheduler).
  std::vector<std::shared_ptr<VirtualCore>> ready;
  DelayedBlocks delayed;
  std::vector<std::list<std::pair<std::uint64_t, ZMBlock>>> pending;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    ready.swap(state_->ready);
    delayed.swap(state_->delayed);
    for (auto& queue : ready) pending.push_back(std::move(queue->pending));
  }
}

bool ZMVirtualScheduler::runOneStep() {
  std::shared_ptr<VirtualCore> queue;
  ZMBlock block;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->promoteDueLocked();
    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < state_->ready.size(); ++i) {
      if (!state_->ready[i]->running) eligible.push_back(i);
    }
    if (eligible.empty()) return false;
    std::size_t chosen;
    if (state_->random) {
      chosen = eligible[std::uniform_int_distribution<std::size_t>(0, eligible.size() - 1)(*state_->random)];
    } else {
      // The queue whose next block became ready first.
      chosen = *std::min_element(eligible.begin(), eligible.end(), [this](std::size_t a, std::size_t b) {
        return state_->ready[a]->pending.front().first < state_->ready[b]->pending.front().first;
      });
    }
    queue = state_->ready[chosen];
    block = std::move(queue->pending.front().second);
    queue->pending.pop_front();
    queue->running = true;
  }

  const ZMQueueCore* previous = tCurrentQueue;
  tCurrentQueue = queue.get();
  auto finish = [&] {
    tCurrentQueue = previous;
    block = nullptr;  // captured state is released before the queue takes its next block
    std::lock_guard<std::mutex> lock(state_->mutex);
    queue->running = false;
    if (queue->pending.empty()) {
      queue->inReadyList = false;
      auto& ready = state_->ready;
      ready.erase(std::find(ready.begin(), ready.end(), queue));
    }
  };
  try {
    block();
  } catch (...) {
    // An exception that escapes a block is a fault of the code under test: let the test see it.
    finish();
    throw;
  }
  finish();
  return true;
}

std::size_t ZMVirtualScheduler::runUntilIdle() {
  std::size_t steps = 0;
  while (runOneStep()) {
    if (++steps > kStepLimit) throw std::runtime_error("ZMVirtualScheduler: blocks never stop making work");
  }
  return steps;
}

std::size_t ZMVirtualScheduler::advanceBy(double seconds) {
  double target;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    target = state_->now + std::max(0.0, seconds);
  }
  std::size_t steps = runUntilIdle();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->delayed.empty() || state_->delayed.top().due > target) {
        state_->now = std::max(state_->now, target);
        break;
      }
      state_->now = std::max(state_->now, state_->delayed.top().due);
    }
    steps += runUntilIdle();
  }
  return steps + runUntilIdle();
}

bool ZMVirtualScheduler::advanceToNextDelayed() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->delayed.empty()) return false;
    state_->now = std::max(state_->now, state_->delayed.top().due);
  }
  runUntilIdle();
  return true;
}

void ZMVirtualScheduler::adjustWallClockBy(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wallClockAdjustment += seconds;
}

double ZMVirtualScheduler::elapsed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->now;
}

bool ZMVirtualScheduler::hasReadyWork() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->ready.empty() || (!state_->delayed.empty() && state_->delayed.top().due <= state_->now);
}

std::size_t ZMVirtualScheduler::delayedCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delayed.size();
}

std::optional<double> ZMVirtualScheduler::secondsUntilNextDelayed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->delayed.empty()) return std::nullopt;
  return std::max(0.0, state_->delayed.top().due - state_->now);
}

double ZMVirtualScheduler::wallClockNow() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wallClockStart + state_->now + state_->wallClockAdjustment;
}

double ZMVirtualScheduler::monotonicNow() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->now;
}

std::shared_ptr<ZMQueueCore> ZMVirtualScheduler::makeSerialQueue(std::string label) {
  return std::make_shared<VirtualCore>(std::move(label), state_);
}

std::shared_ptr<ZMQueueCore> ZMVirtualScheduler::globalQueue() { return state_->globalCore; }

std::shared_ptr<ZMQueueCore> ZMVirtualScheduler::mainQueue() { return state_->mainCore; }

void ZMVirtualScheduler::runOnMainQueueAndWait(ZMBlock block) {
  if (state_->mainCore->isCurrent()) {
    block();
    return;
  }
  // Like a host thread that waits for the main thread: what is ready runs, in its order, until
  // the block has run. Time does not move.
  auto done = std::make_shared<bool>(false);
  state_->enqueue(state_->mainCore, [block = std::move(block), done] {
    *done = true;
    block();
  });
  while (!*done && runOneStep()) {
  }
}

bool ZMVirtualScheduler::waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
  double deadline;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    deadline = state_->now + std::max(0.0, timeoutSeconds);
  }
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->delayed.empty() || state_->delayed.top().due > deadline) {
        state_->now = std::max(state_->now, deadline);
        break;
      }
      state_->now = std::max(state_->now, state_->delayed.top().due);
    }
  }
  runUntilIdle();
  return done();
}
