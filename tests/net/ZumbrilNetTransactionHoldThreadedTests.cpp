// A request letting its records go into its stored form on one thread while another thread makes
// its stored form again: the records are never lost between the two.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/net/ZumbrilNetTransactionQueueTestSupport.hpp"

namespace {

class NetTransactionHoldThreaded : public NetTransactionQueueTest {
 protected:
  void SetUp() override {
    NetTransactionQueueTest::SetUp();
    queue_ = makeSendQueue();
  }
  std::shared_ptr<ZumbrilSendNetTransactionQueue> queue_;
};

TEST_F(NetTransactionHoldThreaded, AStoredFormMadeWhileTheRecordsAreHeldKeepsThem) {
  constexpr int kRounds = 6000;
  for (int round = 0; round < kRounds; ++round) {
    // Started, as the tracker starts it: it lets its own values go on its way to the batch queue.
    const auto event = makeEvent("e" + std::to_string(round), true);
    runUntilIdle();
    const auto captured = event->validValueArrayDictionary();
    ASSERT_TRUE(captured && !captured->empty());
    const std::size_t records = captured->size();
    std::atomic<bool> goBool{false};
    std::thread holder([&] {
      while (!goBool.load()) std::this_thread::yield();
      event->validValueArrayDictionary_holdEncoded();
    });
    goBool.store(true);
    // A change of what the stored form says makes it again, racing the hold.
    for (int i = 0; i < 4; ++i) {
      event->setCompleteBool(i % 2 == 0);
      (void)event->storedForm();
    }
    holder.join();
    const auto after = event->validValueArrayDictionary();
    ASSERT_TRUE(after) << "round " << round;
    ASSERT_EQ(after->size(), records) << "round " << round;
  }
}

}  // namespace
