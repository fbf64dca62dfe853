// A transaction's serial queue, there only while it has blocks to run: the blocks run in the order
// handed over, those handed over from a running block included, and once the last has run the queue
// is let go, so that the next block runs on a new one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ZumbrilNetTransactionSerialQueue.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

// What owns the queue; each block holds it, as a transaction's blocks hold the transaction.
struct Owner {
  ZumbrilNetTransactionSerialQueue serialQueue;
  std::vector<std::string> ran;
  std::vector<ZMQueue> ranOn;
};

class NetTransactionSerialQueue : public ZMVirtualTimeTest {};

TEST_F(NetTransactionSerialQueue, RunsItsBlocksInOrderAndHoldsNoQueueOnceTheyHaveRun) {
  auto owner = std::make_shared<Owner>();
  EXPECT_FALSE(owner->serialQueue.queue());
  const auto hand = [&owner](const std::string& name, std::function<void()> more = nullptr) {
    owner->serialQueue.async([owner, name, more] {
      EXPECT_TRUE(owner->serialQueue.queue().isCurrent()) << name;
      owner->ran.push_back(name);
      owner->ranOn.push_back(owner->serialQueue.queue());
      if (more) more();
    });
  };
  hand("first", [&] { hand("handed by the first"); });
  hand("second");
  EXPECT_TRUE(owner->serialQueue.queue());
  runUntilIdle();
  EXPECT_EQ(owner->ran, (std::vector<std::string>{"first", "second", "handed by the first"}));
  EXPECT_FALSE(owner->serialQueue.queue());
  // Nothing holds the owner any more: no block, no queue.
  EXPECT_EQ(owner.use_count(), 1);

  hand("later");
  runUntilIdle();
  ASSERT_EQ(owner->ranOn.size(), 4u);
  EXPECT_TRUE(owner->ranOn[0] == owner->ranOn[2]);
  EXPECT_FALSE(owner->ranOn[3] == owner->ranOn[0]);
  EXPECT_FALSE(owner->serialQueue.queue());
}

}  // namespace
