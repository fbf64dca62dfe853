#pragma once
// Heap bytes in use, for the memory benchmarks: what the allocator counts as allocated, less the
// free blocks the library's block pool keeps for reuse (to the allocator, those stay allocated).

#include <malloc.h>

#include <cstddef>

#include "platform/ZMBlockPool.hpp"

inline std::size_t heapBytesInUse() {
  const ZMBlockPool::Statistics pool = ZMBlockPool::statistics();
  return mallinfo2().uordblks - (pool.madeBytes - pool.inUseBytes);
}
