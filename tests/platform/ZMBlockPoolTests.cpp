#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/ZMBlockPool.hpp"

namespace {

// Fills a block with a pattern of its own, and checks it.
void fill(void* block, std::size_t bytes, std::uint8_t mark) { std::memset(block, mark, bytes); }
bool holds(const void* block, std::size_t bytes, std::uint8_t mark) {
  const auto* at = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (at[i] != mark) return false;
  }
  return true;
}

}  // namespace

// Blocks of every size, the pool's and larger, are aligned and never overlap, when new and when
// made again from freed ones.
TEST(ZMBlockPool, BlocksAreAlignedAndApartWhenNewAndWhenReused) {
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{80}, std::size_t{255},
                                  ZMBlockPool::kLargestBlock, ZMBlockPool::kLargestBlock + 1, std::size_t{2000}}) {
    SCOPED_TRACE(bytes);
    std::vector<void*> blocks;
    const auto mark = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 1); };
    for (std::size_t i = 0; i < 200; ++i) {
      void* block = ZMBlockPool::allocate(bytes);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % ZMBlockPool::kBlockAlignment, 0u);
      fill(block, bytes, mark(i));
      blocks.push_back(block);
    }
    // Every other block freed and made again: the new ones land in the freed places only.
    for (std::size_t i = 0; i < blocks.size(); i += 2) ZMBlockPool::deallocate(blocks[i], bytes);
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      blocks[i] = ZMBlockPool::allocate(bytes);
      fill(blocks[i], bytes, mark(i));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(holds(blocks[i], bytes, mark(i))) << "block " << i;
    for (void* block : blocks) ZMBlockPool::deallocate(block, bytes);
  }
}

// What the pool's users hold is counted as they allocate and free.
TEST(ZMBlockPool, CountsWhatItsUsersHold) {
  if (ZMBlockPool::kPassesOnBool) GTEST_SKIP() << "every request goes to operator new";
  const ZMBlockPool::Statistics before = ZMBlockPool::statistics();
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(ZMBlockPool::allocate(100));  // blocks of 112 bytes
  const ZMBlockPool::Statistics holding = ZMBlockPool::statistics();
  EXPECT_EQ(holding.inUseBytes - before.inUseBytes, 100u * 112u);
  EXPECT_GE(holding.madeBytes, holding.inUseBytes);
  for (void* block : blocks) ZMBlockPool::deallocate(block, 100);
  EXPECT_EQ(ZMBlockPool::statistics().inUseBytes, before.inUseBytes);
}

// With the standard allocator interface: containers and shared objects.
TEST(ZMBlockPool, ServesTheStandardAllocatorInterface) {
  struct Record {
    std::uint64_t words[9];
  };
  auto shared = std::allocate_shared<Record>(ZMPoolAllocator<Record>(), Record{{1, 2, 3, 4, 5, 6, 7, 8, 9}});
  std::vector<std::uint32_t, ZMPoolAllocator<std::uint32_t>> numbers;
  for (std::uint32_t i = 0; i < 1000; ++i) numbers.push_back(i);  // grows past the largest block
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(numbers[i], i);
  EXPECT_EQ(shared->words[8], 9u);
  EXPECT_THROW(ZMPoolAllocator<Record>().allocate(std::numeric_limits<std::size_t>::max() / 8),
               std::bad_array_new_length);
}
