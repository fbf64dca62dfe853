// Validated values on real threads: concurrent appends, an asynchronous calculation answered from
// another thread while several threads look the value up, and persistence across a reopen of a
// store file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/core/ZumbrilValidTestSupport.hpp"

namespace {

// Exercises values with real threads, real waits and a real store file. The first two tests share
// locals by reference with their threads, so they join them before returning, and the asynchronous
// one guards its counters with a single mutex that the handlers also take. The last test writes
// through one store object, lets it go and reads the same path through another. This bound limits
// the wait for answers, so a lost answer fails the test and does not hang it.
constexpr auto kBound = std::chrono::seconds(20);

// Derives from the plain test base, not the virtual-time fixture, so sleeps and waits take real
// time. The standard store is shared by the whole process, so a fresh in-memory one is installed
// before and after each test.
class ZumbrilValidThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override { ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults()); }
  void TearDown() override { ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults()); }
};

TEST_F(ZumbrilValidThreadedTest, ConcurrentAppendsAllTakeEffect) {
  auto list = ZumbrilArrayValid::arrayValidWithNameString("Test.concurrentArrayValid", ZMObject(), ZMObject(), nullptr);
  constexpr int kThreads = 8;
  constexpr int kAppends = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      // Thread t appends the numbers from t * 100 to t * 100 + 99, so thread 3 adds 300 to 399.
      // All 800 numbers differ, which lets a lost append be told by its number.
      for (int i = 0; i < kAppends; ++i) list->appendObject(t * kAppends + i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const ZMObject array = list->valueArray();
  ASSERT_EQ(array.count(), static_cast<std::size_t>(kThreads * kAppends));
  // With exactly 800 elements and all 800 slots marked, no number can be missing or doubled. The
  // at() call throws for a number outside the range.
  std::vector<bool> seen(kThreads * kAppends);
  for (const ZMObject& element : array.arrayValue()) seen.at(static_cast<std::size_t>(element.integerValue())) = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << i;
}

TEST_F(ZumbrilValidThreadedTest, AsynchronousAnswersFromAnotherThreadReachEveryHandler) {
  auto valid = ZumbrilStringValid::stringValidWithNameString("Test.measuredStringValid", ZMObject(), "none",
                                                             std::nullopt, std::nullopt, nullptr);
  // With zero staleness a record is expired from its own date on, so an earlier answer cannot
  // satisfy a later lookup from the cache.
  valid->setMaximumStalenessTimeIntervalNumber(0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> measurers;
  int measurements = 0;
  valid->setAsynchronousCalculatedRawValueObjectBlock(
      [&](const std::shared_ptr<ZumbrilValid>& asking, ZumbrilValidRawValueObjectCompletionBlock complete) {
        // Lookups on several threads may run this block, so the lock covers both the counter and
        // the vector. The number is copied into the new thread, which must not read the counter
        // unlocked.
        std::lock_guard<std::mutex> lock(mutex);
        const int number = ++measurements;
        // Answered from a thread of the "sensor", after the block has returned.
        measurers.emplace_back([asking, complete = std::move(complete), number] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          complete(asking, "measured " + std::to_string(number), false);
        });
      });

  constexpr int kLookups = 64;
  int answered = 0;
  int wellFormed = 0;
  std::vector<std::thread> lookups;
  for (int i = 0; i < kLookups; ++i) {
    lookups.emplace_back([&] {
      valid->validValueWithCompletionHandlerBlock(
          [&](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& record, bool synchronous) {
            std::lock_guard<std::mutex> lock(mutex);
            ++answered;
            // Searching backwards from position 0 is a prefix test: "measured 7" passes, the
            // default "none" does not.
            if (record && !synchronous && record->valueObject().stringValue().rfind("measured ", 0) == 0) ++wellFormed;
            changed.notify_all();
          });
    });
  }
  // Joining these threads shows just that the lookups were made. Their answers come from the
  // measurer threads, hence the wait that follows.
  for (std::thread& thread : lookups) thread.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return answered == kLookups; }));
    EXPECT_EQ(wellFormed, kLookups);
    EXPECT_GE(measurements, 1);
    // At most one measurement per lookup; fewer are allowed, since one answer may serve several
    // waiting lookups.
    EXPECT_LE(measurements, kLookups);
  }
  // Every measurer has answered by now; join them outside the lock they take.
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The last handler raises the count while its thread is still inside the callback, so that
    // thread may yet need the mutex to finish. Moving the handles out lets the joins run without
    // it.
    finished.swap(measurers);
  }
  for (std::thread& thread : finished) thread.join();
}

TEST_F(ZumbrilValidThreadedTest, RecordsSurviveAReopenOfTheStoreFile) {
  ZMTemporaryDirectory directory;
  const std::string path = directory.file("UserDefaults.sqlite");
  auto delegate = std::make_shared<ZMTestValidDelegate>();
  auto makeValid = [&delegate] {
    auto valid = ZumbrilStringValid::stringValidWithNameString("Test.keptStringValid", "keptKey", "default",
                                                               std::nullopt, std::nullopt, delegate);
    valid->setWatchBool(true);
    return valid;
  };
  ZMObject date;
  {
    // The store, the value and the standard-store setting all let go of the file by the end of
    // this block, so the reopen below reads what was written and not a live object.
    std::shared_ptr<ZMUserDefaults> store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->isPersistent());
    store->setObject("from an older version", "key.keptKey");
    ZMUserDefaults::setStandardUserDefaults(store);
    auto valid = makeValid();
    EXPECT_EQ(valid->valueString(), ZMObject("from an older version"));
    valid->setValueString("kept across launches");
    EXPECT_TRUE(valid->watchValidValueIndicatesValidValueChangedBool() == false) << "seeds the watch entry";
    date = valid->validValue()->valueDate();
    // Called while the file store is still the standard one; swapping the store first would leave
    // this call facing the empty in-memory store.
    ZumbrilValid::ensurePersisted();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  }
  std::shared_ptr<ZMUserDefaults> reopened = ZMUserDefaults::userDefaultsWithPath(path);
  ASSERT_TRUE(reopened->isPersistent());
  EXPECT_TRUE(reopened->objectForKey("key.keptKey").isNil()) << "the legacy entry was removed for good";
  ZMUserDefaults::setStandardUserDefaults(reopened);
  auto valid = makeValid();
  EXPECT_EQ(valid->valueString(), ZMObject("kept across launches"));
  // An equal date shows that the record itself came back, not just its text under a new date.
  EXPECT_EQ(valid->validValue()->valueDate(), date);
  EXPECT_FALSE(valid->watchValidValueIndicatesValidValueChangedBool());
  valid->setValueString("changed");
  EXPECT_TRUE(valid->watchValidValueIndicatesValidValueChangedBool());
}

}  // namespace
