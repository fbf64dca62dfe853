// The store across processes: a crash part-way, a second owner of the file, the end of a process.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/platform/ZMStoreScript.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

// The helper program (ZMStoreHelper.cpp) in a mode, on a store file.
class HelperProcess : public ZMHelperProcess {
 public:
  HelperProcess(std::string mode, std::string path) : ZMHelperProcess(ZM_STORE_HELPER, {std::move(mode), std::move(path)}) {}
};

// The longest n for which the state after the first n steps is the found state.
std::optional<std::size_t> longestMatchingPrefix(const std::vector<ZMStoreScriptStep>& steps, const ZMDictionary& found) {
  ZMDictionary state;
  // Equal sizes and an equal value for each found key together mean both dictionaries hold the
  // same entries, so the second loop need not run the other way too. Order is not compared.
  const auto matches = [&] {
    if (state.size() != found.size()) return false;
    for (const auto& [key, value] : found) {
      const ZMObject* expected = state.find(key);
      if (expected == nullptr || !(*expected == value)) return false;
    }
    return true;
  };
  std::optional<std::size_t> longest;
  if (matches()) longest = 0;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    if (steps[n].action == ZMStoreScriptStep::Action::Set) state.setObject(steps[n].value, steps[n].key);
    if (steps[n].action == ZMStoreScriptStep::Action::Remove) state.removeObjectForKey(steps[n].key);
    // The scan goes on after a match because a state can come back: setting a key and then
    // removing it makes the empty state match at 0 and again at 2. Taking the last match keeps the
    // comparison with the synchronized count from failing on an equal but earlier state.
    if (matches()) longest = n + 1;
  }
  return longest;
}

TEST(ZMUserDefaultsProcesses, AfterAKillTheFileHoldsAPrefixOfTheChanges) {
  const auto steps = ZMStoreScript();
  // Lines of the helper after which it is killed: early, amid the writes behind, during and right
  // after a synchronize, at the end.
  for (const std::string killAt : {"1", "700", "2000", "syncing 2500", "synced 2500", "2501", "4000",
                                   "syncing 5000", "6200", "7777", "9000", "done"}) {
    SCOPED_TRACE("killed after \"" + killAt + "\"");
    ZMTemporaryDirectory folder;
    const std::string path = folder.file("store.sqlite");
    HelperProcess helper("script", path);
    std::size_t synchronized = 0;
    for (;;) {
      const auto line = helper.readLine();
      ASSERT_TRUE(line.has_value());
      // "synced 2500" gives 2500, the text after its seven leading characters. "syncing 2500" does
      // not match, since that synchronize had not returned yet and promises nothing.
      if (line->rfind("synced ", 0) == 0) synchronized = std::stoul(line->substr(7));
      if (*line == killAt) break;
    }
    helper.kill();
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->isPersistent());
    const auto prefix = longestMatchingPrefix(steps, store->dictionaryRepresentation());
    ASSERT_TRUE(prefix.has_value()) << "the file holds no prefix of the changes";
    // The file may be ahead of the last finished synchronize through writes behind, but never
    // short of it. Killed after "synced 2500", it must hold at least the first 2500 steps.
    EXPECT_GE(*prefix, synchronized);
  }
}

TEST(ZMUserDefaultsProcesses, ASecondProcessOnTheSameFileRunsInMemory) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  HelperProcess holder("hold", path);
  // Waiting for this line makes sure the helper has the file before the second store tries to open
  // it.
  ASSERT_EQ(holder.readLine(), "ready 1");
  {
    ConsoleCapture console;
    auto second = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_FALSE(second->isPersistent());
    EXPECT_TRUE(console.contains("in use by process " + std::to_string(holder.pid())));
    EXPECT_TRUE(second->setObject("mine", "second"));
    EXPECT_EQ(second->objectForKey("second"), ZMObject("mine"));
    EXPECT_TRUE(second->objectForKey("holder").isNil());
  }
  // Taken while the helper still runs, and widened to the signed 64-bit integer it is compared
  // with below.
  const auto holderPid = static_cast<std::int64_t>(holder.pid());
  holder.closeInput();
  // The file is opened again only once the helper has ended, so that nobody else holds it.
  ASSERT_EQ(holder.wait(), 0);
  auto after = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_TRUE(after->isPersistent());
  EXPECT_EQ(after->objectForKey("holder"), ZMObject(holderPid));
  // What the in-memory store took stayed in memory and never reached the file.
  EXPECT_TRUE(after->objectForKey("second").isNil());
}

TEST(ZMUserDefaultsProcesses, TheStandardStoreWritesWhatIsPendingWhenTheProcessExits) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("standard.sqlite");
  HelperProcess helper("exit", path);
  // A zero exit is required first; then all 100 keys must be in the file.
  ASSERT_EQ(helper.wait(), 0);
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  ASSERT_EQ(store->dictionaryRepresentation().size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(store->objectForKey("k" + std::to_string(i)), ZMObject(i));
}

}  // namespace
