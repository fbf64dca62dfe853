/*
 * The tests register observers with a notification centre under a name and, optionally, an
 * object's address, then post and count the calls. A post runs the matching handlers on the
 * posting thread before it returns, so plain locals can be checked right after it. The token from
 * a registration is what removes it later. The question whether a name has observers must agree
 * with what a post would deliver, and the tests ask both, also after repeated removals. The last
 * test posts from several threads at once.
 */
#include "platform/ZMNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(ZMNotificationCenter, DeliversSynchronouslyInOrderOfRegistration) {
  ZMNotificationCenter center;
  std::vector<std::string> calls;
  const auto caller = std::this_thread::get_id();
  auto first = center.addObserverForName("Name", nullptr, [&](const ZMNotification& n) {
    // Comparing thread ids inside the handler proves that it runs on the posting thread and is not
    // handed to another.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls.push_back("first:" + n.userInfo.objectForKey("k").description());
  });
  auto second = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { calls.push_back("second"); });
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
  // An observer registered with a null object matches every object, so it has to go before the
  // centre can answer no for the unwatched one.
  center.removeObserver(b);
  EXPECT_FALSE(center.hasObserversForName("Name", unwatched.get()));
  b = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { ++forAll; });
  EXPECT_TRUE(center.hasObserversForName("Name", unwatched.get()));
  center.postNotificationName("Name", watched);
  center.postNotificationName("Name", unwatched);
  center.postNotificationName("Name");
  EXPECT_EQ(forWatched, 1);
  // The three posts carry the watched object, the unwatched one and none. The unfiltered observer
  // gets all three, the filtered one just the first.
  EXPECT_EQ(forAll, 3);
}

TEST(ZMNotificationCenter, RemovalEndsDeliveryEvenDuringADelivery) {
  ZMNotificationCenter center;
  int laterCalls = 0;
  // Both tokens are declared ahead of the handler that captures them by reference, because they
  // are filled in only after it is registered: one below, the other during the first post.
  ZMObserverToken later;
  ZMObserverToken added;
  auto remover = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) {
    center.removeObserver(later);
    // An observer added during a delivery takes part from the next post on.
    if (!added) added = center.addObserverForName("Name", nullptr, [&](const ZMNotification&) { ++laterCalls; });
  });
  // Adding 100 tells a stray call to this observer apart from a call to the one added during
  // delivery, which adds 1. It is registered after the remover, so the remover's handler runs
  // first and can still stop it within the same post.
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

TEST(ZMNotificationCenter, AnswersStayExactWhileObserversComeAndGo) {
  // Enough observed objects that many share what the centre counts them by; removed in a seeded
  // order, after each removal every object's question and post answer as the observers registered.
  ZMNotificationCenter center;
  constexpr int kObjects = 600;
  std::vector<int> objects(kObjects);
  std::vector<int> calls(kObjects, 0);
  std::vector<ZMObserverToken> tokens;
  for (int i = 0; i < kObjects; ++i) {
    // The index is captured by value, as the loop variable has changed by the time the handler
    // runs; the counts are shared by reference.
    tokens.push_back(center.addObserverForName("Name", &objects[i], [&calls, i](const ZMNotification&) { ++calls[i]; }));
  }
  std::vector<bool> observed(kObjects, true);
  std::vector<int> order(kObjects);
  for (int i = 0; i < kObjects; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // The name worked out once answers as the name given each time.
  const ZMNotificationCenter::Name name("Name");
  for (std::size_t step = 0; step < order.size(); ++step) {
    center.removeObserver(tokens[order[step]]);
    center.removeObserver(tokens[order[step]]);  // a second removal changes nothing
    observed[order[step]] = false;
    // Checking all objects after each removal would take 360,000 posts. The checks run at steps 0,
    // 37 and so on to 592, and at the last step, 18 times in all.
    if (step % 37 != 0 && step + 1 != order.size()) continue;
    for (int i = 0; i < kObjects; ++i) {
      const int before = calls[i];
      ASSERT_EQ(center.hasObserversForName("Name", &objects[i]), observed[i]) << "step " << step << " object " << i;
      ASSERT_EQ(center.hasObserversForName(name, &objects[i]), observed[i]) << "step " << step << " object " << i;
      // This form of shared_ptr carries the element's address but owns nothing, so no one tries to
      // delete a part of the vector.
      center.postNotificationName("Name", std::shared_ptr<void>(std::shared_ptr<void>(), &objects[i]));
      ASSERT_EQ(calls[i], before + (observed[i] ? 1 : 0)) << "step " << step << " object " << i;
    }
    // Some observer is left after each checked step but the last, where the answer for the bare
    // name must turn to no.
    EXPECT_EQ(center.hasObserversForName("Name"), step + 1 != order.size());
  }

  // Two observers of every object under one name: removing one of them twice leaves the other.
  int left = 0;
  auto first = center.addObserverForName("Twice", nullptr, [](const ZMNotification&) {});
  auto second = center.addObserverForName("Twice", nullptr, [&left](const ZMNotification&) { ++left; });
  center.removeObserver(first);
  center.removeObserver(first);
  EXPECT_TRUE(center.hasObserversForName("Twice"));
  // The remaining observer names no object, so it also counts when a particular object is asked
  // about.
  EXPECT_TRUE(center.hasObserversForName("Twice", &objects[0]));
  center.postNotificationName("Twice");
  EXPECT_EQ(left, 1);
  center.removeObserver(second);
  EXPECT_FALSE(center.hasObserversForName("Twice"));
}

TEST(ZMNotificationCenter, PostsFromManyThreadsAtOnce) {
  ZMNotificationCenter center;
  // The handler runs on whichever thread posts, so eight threads may raise this count at the same
  // moment.
  std::atomic<int> received{0};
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
        // Removals come less often than additions: each thread adds 40 observers and removes 27,
        // the newest first, so the set of registered names keeps changing while posts go on.
        if (i % 75 == 0 && !churn.empty()) {
          center.removeObserver(churn.back());
          churn.pop_back();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The observer of this name stays registered throughout, so the changes under other names must
  // not cost it a single one of the 16,000 posts.
  EXPECT_EQ(received.load(), kThreads * kPosts);
}

}  // namespace
