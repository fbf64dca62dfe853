// The store's limit on one value. A value of a gigabyte is more than ThreadSanitizer's shadow memory
// should follow, so this runs beside the single-threaded suites rather than the threaded one.
#include <gtest/gtest.h>

#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

TEST(ZMUserDefaultsLimits, AValueTooLargeForTheFileIsRefusedAndLaterWritesGoOn) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ConsoleCapture console;
    // A row of the file holds at most a billion bytes, key and encoding included.
    EXPECT_FALSE(store->setObject(ZMObject(std::string(1'000'000'000, 'x')), "huge"));
    EXPECT_EQ(console.countContaining("key \"huge\""), 1u);
    EXPECT_TRUE(store->objectForKey("huge").isNil());
    for (int i = 0; i < 50; ++i) store->setObject(i, "small" + std::to_string(i));
    EXPECT_TRUE(store->synchronize());
  }
  auto reopened = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_EQ(reopened->dictionaryRepresentation().size(), 50u);
  EXPECT_EQ(reopened->objectForKey("small49"), ZMObject(49));
}

}  // namespace
