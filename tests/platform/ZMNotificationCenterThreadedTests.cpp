#include "platform/ZMNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A step number one thread publishes and another waits for (20 seconds at most).
class Steps {
 public:
  void publish(int step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    changed_.notify_all();
  }
  bool waitFor(int step) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return step_ >= step; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int step_ = 0;
};

TEST(ZMNotificationCenterThreaded, AnObserverAddedBeforeAPostIsCalledAndOneRemovedIsNot) {
  // One thread adds an observer of an object, another asks and posts about it once the add has
  // returned; then the first removes it and the second asks and posts again. Meanwhile other
  // threads keep adding and removing observers that the centre counts alongside: the same name
  // for other objects, and other names for the same objects.
  ZMNotificationCenter center;
  constexpr int kObjects = 64;
  constexpr int kRounds = 3000;
  std::vector<int> objects(kObjects);
  std::vector<int> others(kObjects);
  std::vector<int> calls(kObjects, 0);  // written by the observers, on the posting thread

  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int thread = 0; thread < 2; ++thread) {
    churn.emplace_back([&, thread] {
      const std::string otherName = "Other" + std::to_string(thread);
      for (int i = 0; !stop.load(); ++i) {
        auto sameName = center.addObserverForName("Name", &others[i % kObjects], [](const ZMNotification&) {});
        auto sameObject = center.addObserverForName(otherName, &objects[i % kObjects], [](const ZMNotification&) {});
        center.removeObserver(sameName);
        center.removeObserver(sameObject);
      }
    });
  }

  Steps made;
  Steps checked;
  std::thread registrar([&] {
    for (int round = 0; round < kRounds; ++round) {
      const int object = round % kObjects;
      auto token = center.addObserverForName("Name", &objects[object],
                                             [&calls, object](const ZMNotification&) { ++calls[object]; });
      made.publish(2 * round + 1);
      if (!checked.waitFor(2 * round + 1)) return;
      center.removeObserver(token);
      made.publish(2 * round + 2);
      if (!checked.waitFor(2 * round + 2)) return;
    }
  });

  int missed = 0;
  int late = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int object = round % kObjects;
    const std::shared_ptr<void> about(std::shared_ptr<void>(), &objects[object]);
    ASSERT_TRUE(made.waitFor(2 * round + 1));
    int before = calls[object];
    if (!center.hasObserversForName("Name", &objects[object])) ++missed;
    center.postNotificationName("Name", about);
    if (calls[object] != before + 1) ++missed;
    checked.publish(2 * round + 1);

    ASSERT_TRUE(made.waitFor(2 * round + 2));
    before = calls[object];
    if (center.hasObserversForName("Name", &objects[object])) ++late;
    center.postNotificationName("Name", about);
    if (calls[object] != before) ++late;
    checked.publish(2 * round + 2);
  }
  registrar.join();
  stop.store(true);
  for (auto& thread : churn) thread.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(late, 0);
}

}  // namespace
