#include "platform/ZMBlockPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ZMBlockPool {
namespace {

constexpr std::size_t kClassCount = kLargestBlock / kBlockAlignment;
// Blocks moved between a thread's cache and the shared lists at once, and the most a cache holds
// of one size before it hands a batch on.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kCacheRoom = 2 * kBatch;
constexpr std::align_val_t kAlignment{kBlockAlignment};

// A free block: the next free block of its list, and in the first block of a batch on the shared
// lists, the next batch. Every block has room for both.
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;
};
static_assert(sizeof(FreeBlock) <= kBlockAlignment);

std::size_t classOf(std::size_t bytes) { return (bytes == 0 ? 0 : bytes - 1) / kBlockAlignment; }
std::size_t classBytes(std::size_t sizeClass) { return (sizeClass + 1) * kBlockAlignment; }

struct SharedClass {
  std::mutex mutex;
  FreeBlock* batches = nullptr;
};

void lockAll();
void unlockAll();

// Never destroyed: blocks are freed until the process ends, static destructors included.
std::array<SharedClass, kClassCount>& sharedClasses() {
  static auto* classes = [] {
    auto* made = new std::array<SharedClass, kClassCount>;
    // A child forked while another thread holds one of the locks would wait on it for ever.
    pthread_atfork(lockAll, unlockAll, unlockAll);
    return made;
  }();
  return *classes;
}

void pushBatch(std::size_t sizeClass, FreeBlock* batch) {
  SharedClass& shared = sharedClasses()[sizeClass];
  std::lock_guard<std::mutex> lock(shared.mutex);
  batch->nextBatch = shared.batches;
  shared.batches = batch;
}

FreeBlock* popBatch(std::size_t sizeClass) {
  SharedClass& shared = sharedClasses()[sizeClass];
  std::lock_guard<std::mutex> lock(shared.mutex);
  FreeBlock* batch = shared.batches;
  if (batch) shared.batches = batch->nextBatch;
  return batch;
}

std::atomic<std::size_t> gMadeBytes{0};

// New blocks of one size, from operator new, in one piece, linked; never given back.
FreeBlock* carveBatch(std::size_t sizeClass) {
  const std::size_t size = classBytes(sizeClass);
  const std::size_t slabBytes = kBatch * size;
  auto* slab = static_cast<char*>(::operator new(slabBytes, kAlignment));
  gMadeBytes.fetch_add(slabBytes, std::memory_order_relaxed);
  FreeBlock* head = nullptr;
  for (std::size_t i = kBatch; i-- > 0;) head = ::new (slab + i * size) FreeBlock{head, nullptr};
  return head;
}

struct ThreadCache {
  struct Class {
    FreeBlock* head = nullptr;
    // About how many blocks the list holds: a batch taken from the shared lists counts as full.
    std::size_t count = 0;
  };
  std::array<Class, kClassCount> classes{};
  // Bytes this thread has allocated less those it has freed (negative for a thread that frees what
  // others made): the sum over all threads is what the pool's users hold. Written by its thread
  // only, read by statistics().
  std::atomic<std::int64_t> inUseBytes{0};
  // Once the thread's exit has handed the cache on, the thread's last frees and allocations go to
  // the shared lists directly.
  bool goneBool = false;
  // Whether the cache is registered and its hand-on at the thread's exit is armed.
  bool armedBool = false;
};

// The caches of the threads that use the pool, and what the ended ones left in use.
struct Registry {
  std::mutex mutex;
  std::vector<const ThreadCache*> caches;
  std::int64_t endedInUseBytes = 0;
};
Registry& registry() {
  static auto* made = new Registry;  // never destroyed, as the shared lists
  return *made;
}

// Made before main, while one thread runs. Made at a first use on some thread instead, they could be
// half made when another thread forks, and the child would wait for the maker for ever.
[[maybe_unused]] const bool kMadeBeforeMainBool = (sharedClasses(), registry(), true);

// Around a fork: every lock of the pool is held, so that none is held by a thread the child lacks.
void lockAll() {
  registry().mutex.lock();
  for (SharedClass& shared : sharedClasses()) shared.mutex.lock();
}
void unlockAll() {
  for (SharedClass& shared : sharedClasses()) shared.mutex.unlock();
  registry().mutex.unlock();
}

void count(ThreadCache& cache, std::int64_t bytes) {
  cache.inUseBytes.store(cache.inUseBytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

// For a thread whose cache is gone.
void countEnded(std::int64_t bytes) {
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.endedInUseBytes += bytes;
}

// Cuts the first batch (at most kBatch blocks) off a list: its head, and the list's rest.
FreeBlock* cutBatch(FreeBlock*& list) {
  FreeBlock* batch = list;
  FreeBlock* last = batch;
  for (std::size_t i = 1; i < kBatch && last->next; ++i) last = last->next;
  list = last->next;
  last->next = nullptr;
  return batch;
}

void handOn(ThreadCache& cache) {
  for (std::size_t sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
    ThreadCache::Class& mine = cache.classes[sizeClass];
    while (mine.head) pushBatch(sizeClass, cutBatch(mine.head));
    mine.count = 0;
  }
  cache.goneBool = true;
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.endedInUseBytes += cache.inUseBytes.load(std::memory_order_relaxed);
  all.caches.erase(std::remove(all.caches.begin(), all.caches.end(), &cache), all.caches.end());
}

// Initialised before any use, so that reading it takes no check of whether it has been made: it is
// read at every allocation and free.
constinit thread_local ThreadCache tCache;

// Hands the thread's cache on when the thread ends. Made at the thread's first use of the pool.
struct CacheOwner {
  bool armedBool = false;
  ~CacheOwner() { handOn(tCache); }
};
thread_local CacheOwner tCacheOwner;

// Registers the thread's cache and arms its hand-on, at the thread's first use of the pool; false
// when it cannot (out of memory: the thread then goes to the shared lists, as an ended one does).
// Kept out of line: cacheOf runs at every allocation and free.
[[gnu::noinline]] bool armCache() {
  tCache.armedBool = true;
  tCacheOwner.armedBool = true;  // made now: its end hands the cache on
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  try {
    all.caches.push_back(&tCache);
  } catch (...) {
    tCache.goneBool = true;
    return false;
  }
  return true;
}

ThreadCache::Class* cacheOf(std::size_t sizeClass) {
  if (tCache.goneBool || (!tCache.armedBool && !armCache())) return nullptr;
  return &tCache.classes[sizeClass];
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (kPassesOnBool || bytes > kLargestBlock) return ::operator new(bytes, kAlignment);
  const std::size_t sizeClass = classOf(bytes);
  ThreadCache::Class* mine = cacheOf(sizeClass);
  if (!mine) {
    // The thread is ending: one block, the rest of its batch back to the shared lists.
    FreeBlock* batch = popBatch(sizeClass);
    if (!batch) batch = carveBatch(sizeClass);
    if (FreeBlock* rest = batch->next) pushBatch(sizeClass, rest);
    countEnded(static_cast<std::int64_t>(classBytes(sizeClass)));
    return batch;
  }
  if (!mine->head) {
    mine->head = popBatch(sizeClass);
    if (!mine->head) mine->head = carveBatch(sizeClass);
    mine->count = kBatch;
  }
  FreeBlock* block = mine->head;
  mine->head = block->next;
  if (mine->count > 0) --mine->count;
  count(tCache, static_cast<std::int64_t>(classBytes(sizeClass)));
  // The next block was most likely freed on another thread: its line is fetched while this one is
  // in use, not when the next allocation waits for it.
  if (mine->head) __builtin_prefetch(mine->head, 1);
  return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (kPassesOnBool || bytes > kLargestBlock) {
    ::operator delete(block, kAlignment);
    return;
  }
  const std::size_t sizeClass = classOf(bytes);
  ThreadCache::Class* mine = cacheOf(sizeClass);
  if (!mine) {
    pushBatch(sizeClass, ::new (block) FreeBlock{nullptr, nullptr});
    countEnded(-static_cast<std::int64_t>(classBytes(sizeClass)));
    return;
  }
  mine->head = ::new (block) FreeBlock{mine->head, nullptr};
  count(tCache, -static_cast<std::int64_t>(classBytes(sizeClass)));
  if (++mine->count >= kCacheRoom) {
    pushBatch(sizeClass, cutBatch(mine->head));
    mine->count -= kBatch;
  }
}

Statistics statistics() {
  Statistics found;
  found.madeBytes = gMadeBytes.load(std::memory_order_relaxed);
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::int64_t inUse = all.endedInUseBytes;
  for (const ThreadCache* cache : all.caches) inUse += cache->inUseBytes.load(std::memory_order_relaxed);
  found.inUseBytes = inUse > 0 ? static_cast<std::size_t>(inUse) : 0;
  return found;
}

}  // namespace ZMBlockPool
