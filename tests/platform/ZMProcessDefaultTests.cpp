// A process-wide default replaced while other threads read it: every read gives a whole object, the
// made default or one put in place, and a replaced one is released once nobody holds it.
#include "platform/ZMProcessDefault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Named {
  explicit Named(int value) : number(value) {}
  const int number;
};

TEST(ZMProcessDefault, ReadsWhileItIsReplacedGiveWholeObjects) {
  static auto* slot = new ZMProcessDefault<Named>([] { return std::make_shared<Named>(0); });
  constexpr int kReplacements = 2000;
  std::atomic<bool> replacing{true};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (replacing.load()) {
        const std::shared_ptr<Named> read = slot->get();
        if (!read || read->number < 0 || read->number > kReplacements) ++badReads;
      }
    });
  }
  std::weak_ptr<Named> first;
  for (int i = 1; i <= kReplacements; ++i) {
    auto replacement = std::make_shared<Named>(i);
    if (i == 1) first = replacement;
    slot->set(i % 100 == 0 ? nullptr : std::move(replacement));  // now and then back to a made default
  }
  replacing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(slot->get()->number, 0);  // the last set was nullptr: a made default
}

}  // namespace
