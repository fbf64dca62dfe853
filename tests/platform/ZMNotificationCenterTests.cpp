/*
 * Checks the contract between posting and observing on a notification center that each test
 * creates for itself. A block registered under a name, with an optional object to filter by, runs
 * inside the post call on the posting thread, in registration order. The token returned at
 * registration is what removal takes, and blocks may add or remove observers while a delivery is
 * running. The blocks report through captured locals, which must outlive every post that can reach
 * them.
 */
#include "platform/ZMNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ZMNotificationCenter, DeliversSynchronouslyInOrderOfRegistration) {
  ZMNotificationCenter center;
  std::vector<std::string> calls;
  const auto caller = std::this_thread::get_id();
  auto first = center.addObserverForName("Name", nullptr, [&](const ZMNotification& n) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls.push_back("first:" + n.userInfo.objectForKey("k").description());
  });
  auto second = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { calls.push_back("second"); });
  // Registered under another name, so the post must leave it alone, yet it still counts when
  // observers of "Other" are asked for.
  auto other = center.addObserverForName("Other", nullptr, [&](const ZMNotification&) { calls.push_back("other"); });
  center.postNotificationName("Name", nullptr, ZMDictionary{{"k", "v"}});
  EXPECT_EQ(calls, (std::vector<std::string>{"first:v", "second"}));
  EXPECT_TRUE(center.hasObserversForName("Other"));
  EXPECT_FALSE(center.hasObserversForName("Nobody"));
}

TEST(ZMNotificationCenter, ObjectFilter) {
  ZMNotificationCenter center;
  auto watched = std::make_shared<int>(1);
  auto unwatched = std::make_shared<int>(2);
  int forWatched = 0;
  int forAll = 0;
  auto a = center.addObserverForName("Name", watched.get(), [&](const ZMNotification& n) {
    EXPECT_EQ(n.object.get(), watched.get());
    ++forWatched;
  });
  auto b = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { ++forAll; });
  EXPECT_TRUE(center.hasObserversForName("Name", watched.get()));
  // An observer without a filter answers for every object, so b has to go before the query for
  // unwatched can be false. Registering it again turns that answer true.
  center.removeObserver(b);
  EXPECT_FALSE(center.hasObserversForName("Name", unwatched.get()));
  b = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { ++forAll; });
  EXPECT_TRUE(center.hasObserversForName("Name", unwatched.get()));
  center.postNotificationName("Name", watched);
  center.postNotificationName("Name", unwatched);
  // A post without an object reaches only the unfiltered observer, so forAll ends at 3 and
  // forWatched stays at 1.
  center.postNotificationName("Name");
  EXPECT_EQ(forWatched, 1);
  EXPECT_EQ(forAll, 3);
}

TEST(ZMNotificationCenter, RemovalEndsDeliveryEvenDuringADelivery) {
  ZMNotificationCenter center;
  int laterCalls = 0;
  // Declared ahead of the observers because the first block captures both by reference, and later
  // gets its token only after that block is registered.
  ZMObserverToken later;
  ZMObserverToken added;
  auto remover = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) {
    center.removeObserver(later);
    // An observer added during a delivery takes part from the next post on.
    if (!added) added = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { ++laterCalls; });
  });
  // Adding 100 keeps a stray call here distinguishable from the single steps of the added
  // observer.
  later = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { laterCalls += 100; });
  center.postNotificationName("Name");
  EXPECT_EQ(laterCalls, 0);
  center.postNotificationName("Name");
  EXPECT_EQ(laterCalls, 1);
  center.removeObserver(remover);
  center.removeObserver(added);
  center.postNotificationName("Name");
  EXPECT_EQ(laterCalls, 1);
  EXPECT_FALSE(center.hasObserversForName("Name"));
  center.removeObserver(remover);  // a second removal is harmless
  center.removeObserver(nullptr);
}

TEST(ZMNotificationCenter, PostsFromManyThreadsAtOnce) {
  ZMNotificationCenter center;
  std::atomic<int> received{0};
  // The block runs on whichever thread posts, so eight may be in it at once and the counter must
  // be atomic.
  auto token = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { received.fetch_add(1); });
  constexpr int kThreads = 8;
  constexpr int kPosts = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&center, t] {
      std::vector<ZMObserverToken> churn;
      for (int i = 0; i < kPosts; ++i) {
        center.postNotificationName("Name", nullptr, ZMObject(i));
        // Observers of another name come and go meanwhile.
        if (i % 50 == 0) churn.push_back(center.addObserverForName("Churn" + std::to_string(t), nullptr,
                                                                   [](const ZMNotification&) {}));
        if (i % 75 == 0 && !churn.empty()) {
          center.removeObserver(churn.back());
          churn.pop_back();
        }
      }
    });
  }
  // Delivery happens inside each post, so once the threads are joined all 8 * 2000 = 16000 calls
  // have been counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received.load(), kThreads * kPosts);
}

}  // namespace
