#pragma once
// ZMBlockPool: the library's own free lists for its small, short-lived objects (values' nodes,
// value records), apart from the host's allocator.
//
// Why: most of these objects are made on the host's thread (its data, its post) and freed on one
// of the library's threads once the request is delivered. A general-purpose allocator pays for
// each such free with a lock its owner's arena shares with the host's next allocations, so the
// host's own loop slows down with the library's frees. Here a freed block goes to the freeing
// thread's cache, and whole batches move between threads through one lock per batch.
//
// Blocks come in sizes of 16-byte steps up to kLargestBlock, aligned to 16; a larger request is
// passed on to operator new. Free blocks are kept for reuse, never given back: the pool holds what
// its users held at their peak. Under AddressSanitizer and ThreadSanitizer every request goes to
// operator new: they learn of a free from the allocator, so a block used after its free is still
// caught, and a lock in a new object is not taken for the one an earlier object had at its place.

#include <cstddef>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZM_BLOCK_POOL_PASSES_ON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZM_BLOCK_POOL_PASSES_ON 1
#endif
#endif

namespace ZMBlockPool {

#ifdef ZM_BLOCK_POOL_PASSES_ON
inline constexpr bool kPassesOnBool = true;
#else
inline constexpr bool kPassesOnBool = false;
#endif

inline constexpr std::size_t kLargestBlock = 1024;
inline constexpr std::size_t kBlockAlignment = 16;

void* allocate(std::size_t bytes);
// Takes a block of the size it was allocated with, from any thread.
void deallocate(void* block, std::size_t bytes) noexcept;

// What the pool holds, for measurements: the bytes of every block it has made (which the host's
// allocator counts as in use for good), and of those its users hold now. Both 0 when it passes
// every request on.
struct Statistics {
  std::size_t madeBytes = 0;
  std::size_t inUseBytes = 0;
};
Statistics statistics();

}  // namespace ZMBlockPool

// The standard allocator interface over the pool, for std::allocate_shared and the like.
template <class T>
struct ZMPoolAllocator {
  using value_type = T;
  static_assert(alignof(T) <= ZMBlockPool::kBlockAlignment, "the pool's blocks are aligned to 16 bytes");

  ZMPoolAllocator() noexcept = default;
  template <class U>
  ZMPoolAllocator(const ZMPoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(ZMBlockPool::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { ZMBlockPool::deallocate(block, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const ZMPoolAllocator&, const ZMPoolAllocator<U>&) noexcept {
    return true;
  }
};
