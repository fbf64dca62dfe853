#include "platform/ZMUserDefaults.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

using namespace std::string_literals;

ZMObject nested(ZMObject inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = i % 2 ? ZMObject(ZMArray{inner}) : ZMObject(ZMDictionary{{"in", inner}});
  return inner;
}

struct StoredCase {
  std::string key;
  ZMObject value;
};

std::vector<StoredCase> everyStorableKind() {
  ZMBytes allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<std::uint8_t>(b));
  return {
      {"null", ZMObject::null()},
      {"yes", true},
      {"no", false},
      {"integerMinimum", std::numeric_limits<std::int64_t>::min()},
      {"integerMaximum", std::numeric_limits<std::int64_t>::max()},
      {"minusOne", -1},
      {"unsignedMaximum", std::numeric_limits<std::uint64_t>::max()},
      {"unsignedOne", std::uint64_t{1}},
      {"real", 0.1},
      {"negativeZero", -0.0},
      {"notANumber", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"minusInfinity", -std::numeric_limits<double>::infinity()},
      {"smallestReal", std::numeric_limits<double>::denorm_min()},
      {"string", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"emptyString", ""},
      {"stringWithNul", "a\0b"s},
      {"date", ZMObject::date(1717750000.25)},
      {"data", ZMObject::data(allBytes)},
      {"emptyData", ZMObject::data(ZMBytes{})},
      {"array", ZMArray{1, ZMObject::null(), "x", ZMArray{}, ZMDictionary{}, std::uint64_t{2}, false}},
      {"dictionary", ZMDictionary{{"z", 1}, {"a", ZMObject::null()}, {"m", ZMDictionary{{"in", ZMArray{ZMObject::null()}}}}}},
      {"deepestReadable", nested(ZMObject::null(), ZMStoreEncoding::kMaximumDepth)},
      {"", "under the empty key"},
      {"key'); DROP TABLE entries; --", "keys are bound, never spliced into SQL"},
  };
}

TEST(ZMUserDefaults, HoldsEveryStorableKindExactlyAcrossAReopen) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("nested/folder/store.sqlite");
  const auto cases = everyStorableKind();
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->isPersistent());
    for (const auto& c : cases) {
      EXPECT_TRUE(store->setObject(c.value, c.key)) << c.key;
      EXPECT_TRUE(ZMObject::identical(store->objectForKey(c.key), c.value)) << c.key;  // visible at once
    }
    store->setObject("first", "overwritten");
    store->setObject("second", "overwritten");
    store->setObject("soon gone", "removed");
    store->removeObjectForKey("removed");
    store->setObject("also gone", "removedByNil");
    EXPECT_TRUE(store->setObject(ZMObject(), "removedByNil"));
    EXPECT_TRUE(store->objectForKey("removedByNil").isNil());
  }  // the end of the store writes what is pending
  auto reopened = ZMUserDefaults::userDefaultsWithPath(path);
  for (const auto& c : cases) {
    EXPECT_TRUE(exactlyEqual(reopened->objectForKey(c.key), c.value))
        << c.key << ": " << reopened->objectForKey(c.key).description();
  }
  EXPECT_EQ(reopened->objectForKey("overwritten"), ZMObject("second"));
  EXPECT_TRUE(reopened->objectForKey("removed").isNil());
  const ZMDictionary all = reopened->dictionaryRepresentation();
  ASSERT_EQ(all.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all.entries()[i].first, cases[i].key);  // first-set order
}

TEST(ZMUserDefaults, RefusesOpaqueObjectsAtAnyDepthAndWhatItCouldNotReadBack) {
  const ZMObject opaque = ZMObject::opaque(std::make_shared<int>(1), "<an error>");
  const struct {
    const char* name;
    ZMObject value;
    const char* reason;
  } cases[] = {
      {"opaque", opaque, "opaque"},
      {"in an array", ZMArray{1, opaque}, "opaque"},
      {"in a dictionary", ZMDictionary{{"a", 1}, {"b", opaque}}, "opaque"},
      {"deep inside", nested(ZMArray{"x", opaque}, 300), "opaque"},
      {"nested too deeply", nested(ZMObject(1), ZMStoreEncoding::kMaximumDepth + 1), "deeper"},
  };
  ZMTemporaryDirectory folder;
  auto store = ZMUserDefaults::userDefaultsWithPath(folder.file("store.sqlite"));
  store->setObject("before", "key");
  for (const auto& c : cases) {
    ConsoleCapture console;
    EXPECT_FALSE(store->setObject(c.value, "key")) << c.name;
    EXPECT_EQ(store->objectForKey("key"), ZMObject("before")) << c.name;
    EXPECT_EQ(console.countContaining(c.reason), 1u) << c.name;
  }
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(folder.file("store.sqlite"))["key"]), ZMObject("before"));
}

TEST(ZMUserDefaults, DurableAtSynchronizeAndWhenTheAppResignsActive) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  store->setObject("value", "synchronized");
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(path)["synchronized"]), ZMObject("value"));

  store->removeObjectForKey("synchronized");
  store->setObject(ZMArray{1, 2}, "resigned");
  ZMNotificationCenter::defaultCenter().postNotificationName(kZMApplicationWillResignActiveNotification);
  const auto rows = rowsOfStoreFile(path);
  EXPECT_EQ(rows.count("synchronized"), 0u);
  EXPECT_EQ(ZMStoreEncoding::decode(rows.at("resigned")), ZMObject(ZMArray{1, 2}));
}

TEST(ZMUserDefaults, WritesBehindWithoutBeingAsked) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  store->setObject(42, "behind");
  // The background writer's own time; bounded so that a writer that never writes fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rowsOfStoreFile(path).count("behind") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(path)["behind"]), ZMObject(42));
}

TEST(ZMUserDefaults, ACorruptRowIsSkippedWithAWarningAndNothingElseIsLost) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject(1, "a");
    store->setObject("two", "b");
    store->setObject(ZMArray{3}, "c");
  }
  ASSERT_TRUE(executeOnStoreFile(path, "UPDATE entries SET value = ?1 WHERE key = 'b'", {"\x09\x00"s}));
  ASSERT_TRUE(executeOnStoreFile(path, "INSERT INTO entries (key, value) VALUES ('d', ?1)", {"\x01\x09\x05"s}));
  {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_TRUE(console.contains("key \"b\""));
    EXPECT_TRUE(console.contains("key \"d\""));
    EXPECT_EQ(console.size(), 2u);
    EXPECT_TRUE(store->isPersistent());
    EXPECT_EQ(store->objectForKey("a"), ZMObject(1));
    EXPECT_TRUE(store->objectForKey("b").isNil());
    EXPECT_EQ(store->objectForKey("c"), ZMObject(ZMArray{3}));
    EXPECT_EQ(store->dictionaryRepresentation().size(), 2u);
    store->setObject("fresh", "b");
    store->removeObjectForKey("d");  // removes the unreadable row too
  }
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_EQ(store->objectForKey("b"), ZMObject("fresh"));
  EXPECT_EQ(rowsOfStoreFile(path).size(), 3u);
}

TEST(ZMUserDefaults, AGarbageFileIsSetAsideAndANewOneStarted) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  std::string garbage;
  for (int i = 0; i < 10000; ++i) garbage.push_back(static_cast<char>(i * 7919 % 251));
  std::ofstream(path, std::ios::binary) << garbage;
  {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_TRUE(store->isPersistent());
    EXPECT_TRUE(console.contains("damaged"));
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
    store->setObject("kept", "key");
  }
  std::vector<std::string> setAside;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("store.sqlite.damaged-", 0) == 0) setAside.push_back(entry.path().string());
  }
  ASSERT_EQ(setAside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(setAside[0]), garbage.size());
  std::string content(garbage.size(), '\0');
  std::ifstream(setAside[0], std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_EQ(content, garbage);
  ConsoleCapture console;
  EXPECT_EQ(ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("key"), ZMObject("kept"));
  EXPECT_EQ(console.size(), 0u);
}

TEST(ZMUserDefaults, StoreFilesAreCreatedForTheirOwnerOnly) {
  const mode_t savedMask = umask(022);
  ZMTemporaryDirectory folder;
  const auto modeOf = [](const std::string& file) {
    struct stat status {};
    return stat(file.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
  };
  // A new file, and one started in place of a damaged one.
  const std::string damaged = folder.file("damaged.sqlite");
  std::ofstream(damaged, std::ios::binary) << std::string(8192, '\x5A');
  for (const std::string& path : {folder.file("store.sqlite"), damaged}) {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject(1, "key");
    ASSERT_TRUE(store->synchronize());
    for (const std::string& file : {path, path + "-wal", path + "-shm", path + ".lock"}) {
      EXPECT_EQ(modeOf(file), 0600u) << file;
    }
  }
  umask(savedMask);
}

TEST(ZMUserDefaults, ALockFileThatIsALinkIsRefusedAndWhatItPointsAtIsKept) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  const std::string target = folder.file("precious.txt");
  std::ofstream(target) << "precious";
  std::filesystem::create_symlink(target, path + ".lock");
  ConsoleCapture console;
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_FALSE(store->isPersistent());
  EXPECT_TRUE(console.contains("symbolic link"));
  std::string kept(64, '\0');
  std::ifstream(target).read(kept.data(), static_cast<std::streamsize>(kept.size()));
  EXPECT_EQ(kept.c_str(), std::string("precious"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ZMUserDefaults, AFileThatCannotBeOpenedLeavesAStoreInMemory) {
  ZMTemporaryDirectory folder;
  ConsoleCapture console;
  // A folder where the file should be.
  std::filesystem::create_directory(folder.file("store.sqlite"));
  auto store = ZMUserDefaults::userDefaultsWithPath(folder.file("store.sqlite"));
  EXPECT_FALSE(store->isPersistent());
  EXPECT_TRUE(console.contains("kept in memory only"));
  EXPECT_TRUE(store->setObject(1, "key"));
  EXPECT_EQ(store->objectForKey("key"), ZMObject(1));
  EXPECT_FALSE(store->synchronize());  // meant to persist, and cannot

  auto memory = ZMUserDefaults::inMemoryUserDefaults();
  EXPECT_FALSE(memory->isPersistent());
  EXPECT_TRUE(memory->synchronize());
}

TEST(ZMUserDefaults, ManyThreadsAtOnce) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  constexpr int kThreads = 8;
  constexpr int kWrites = 300;
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        const std::string own = "thread" + std::to_string(t);
        for (int i = 0; i < kWrites; ++i) {
          store->setObject(ZMArray{t, i}, own);
          store->setObject(i, "shared");
          if (i % 50 == 0) store->synchronize();
          EXPECT_EQ(store->objectForKey(own), ZMObject(ZMArray{t, i}));
          EXPECT_LE(store->dictionaryRepresentation().size(), static_cast<std::size_t>(kThreads + 1));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store->objectForKey("thread" + std::to_string(t)), ZMObject(ZMArray{t, kWrites - 1}));
  }
  EXPECT_EQ(store->objectForKey("shared"), ZMObject(kWrites - 1));
}

TEST(ZMUserDefaults, TheStandardStoreOpensOnceAtTheHostsPathAndCanBeReplaced) {
  ZMTemporaryDirectory folder;
  ZMUserDefaults::setStandardStorePath(folder.file("standard.sqlite"));
  EXPECT_EQ(ZMUserDefaults::standardStorePath(), folder.file("standard.sqlite"));
  const auto standard = ZMUserDefaults::standardUserDefaults();
  EXPECT_TRUE(standard->isPersistent());
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), standard);
  standard->setObject("standard", "which");
  ASSERT_TRUE(standard->synchronize());
  EXPECT_EQ(rowsOfStoreFile(folder.file("standard.sqlite")).count("which"), 1u);

  const auto memory = ZMUserDefaults::inMemoryUserDefaults();
  ZMUserDefaults::setStandardUserDefaults(memory);
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), memory);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), standard);
  ZMUserDefaults::setStandardStorePath("");
}

TEST(ZMUserDefaults, TheDefaultPathLiesInTheUsersDataFolder) {
  const struct {
    const char* xdgDataHome;  // nullptr: unset
    const char* home;
    const char* path;
  } cases[] = {
      {"/data/home", "/home/user", "/data/home/ZumbrilTrackeriOS/UserDefaults.sqlite"},
      {nullptr, "/home/user", "/home/user/.local/share/ZumbrilTrackeriOS/UserDefaults.sqlite"},
      {"relative/is/ignored", "/home/user", "/home/user/.local/share/ZumbrilTrackeriOS/UserDefaults.sqlite"},
      {"", "/home/user", "/home/user/.local/share/ZumbrilTrackeriOS/UserDefaults.sqlite"},
  };
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  };
  const auto xdg = saved("XDG_DATA_HOME");
  const auto home = saved("HOME");
  for (const auto& c : cases) {
    restore("XDG_DATA_HOME", c.xdgDataHome ? std::optional<std::string>(c.xdgDataHome) : std::nullopt);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(ZMUserDefaults::defaultStorePath(), c.path);
    EXPECT_EQ(ZMUserDefaults::standardStorePath(), c.path);
  }
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
