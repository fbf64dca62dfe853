/*
 * Runs the store over SQLite files in temporary folders and checks what survives in memory, in the
 * file's rows and across a reopen. The usual path is to set values through a store, let it
 * synchronize or end, then read them back through a second store on the same path or by plain SQL
 * on the file. Builders such as nested, element, recordOf, StoredQueue and fill make contents that
 * can be computed again, so expected values need no copy kept. Console captures count the
 * warnings, because the number of warnings is part of what is checked. Some tests change
 * process-wide state (the scheduler backend, the console sink, the umask, the environment, the
 * standard store) and put it back at their end, so the order of those last steps matters.
 */
#include "platform/ZMUserDefaults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMStoredList.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

using namespace std::string_literals;

// Wraps from the inside outwards, a dictionary at even steps and an array at odd ones, so that
// both containers count towards the depth: nested(x, 3) gives {"in": [{"in": x}]}. With levels 0
// the value comes back as it was.
ZMObject nested(ZMObject inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = i % 2 ? ZMObject(ZMArray{inner}) : ZMObject(ZMDictionary{{"in", inner}});
  return inner;
}

// One entry to store. The position in the vector matters as well, since the reopen test compares
// the order of the stored keys with it.
struct StoredCase {
  std::string key;
  ZMObject value;
};

// The keys must stay distinct: the reopen test expects one stored entry per case, and a repeated
// key would overwrite the earlier one and break both the count and the order.
std::vector<StoredCase> everyStorableKind() {
  ZMBytes allBytes;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<std::uint8_t>(b));
  // Several cases differ in ways that a plain == hides: -0.0 equals 0.0, a NaN does not equal
  // itself, and an unsigned 1 can pass for a signed one. This is why the values are compared with
  // exactlyEqual after a reopen. The s suffix on "a\0b" keeps all three characters, where a plain
  // literal would end at the NUL. The deepest case sits exactly at kMaximumDepth; the test of
  // refusals takes one level more.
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

// Two stores follow each other on one path. The first lives in its own block, without any
// synchronize, so what the second one finds was written at the latest by the first one's end.
TEST(ZMUserDefaults, HoldsEveryStorableKindExactlyAcrossAReopen) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("nested/folder/store.sqlite");
  const auto cases = everyStorableKind();
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->isPersistent());
    for (const auto& c : cases) {
      EXPECT_TRUE(store->setObject(c.value, c.key)) << c.key;
      // Memory has to give back the very value that was set. After the reopen the values are built
      // anew from bytes, so there the contents are compared instead.
      EXPECT_TRUE(ZMObject::identical(store->objectForKey(c.key), c.value)) << c.key;  // visible at once
    }
    store->setObject("first", "overwritten");
    store->setObject("second", "overwritten");
    store->setObject("soon gone", "removed");
    store->removeObjectForKey("removed");
    // Setting nil counts as a removal and still returns true. It differs from ZMObject::null(),
    // which is a value of its own and is stored under "null" above.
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
  // The 25 cases and "overwritten" make 26. The keys "removed" and "removedByNil" must not count.
  ASSERT_EQ(all.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all.entries()[i].first, cases[i].key);  // first-set order
}

// A store on a file writes on a thread of its own, named as the library's other threads are.
TEST(ZMUserDefaults, WritesOnAThreadNamedForIt) {
  // Looks through the threads of this process in Linux's procfs, where each has a comm file with
  // its name and a newline, which getline drops. The kernel keeps at most 15 characters of a
  // thread name, and "zumbril-store" has 13, so it can be compared whole. If a thread has ended
  // before its comm is opened, getline fails and the thread is passed over.
  const auto storeThreadRuns = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "zumbril-store") return true;
    }
    return false;
  };
  ZMTemporaryDirectory folder;
  auto store = ZMUserDefaults::userDefaultsWithPath(folder.file("store.sqlite"));
  ASSERT_TRUE(store->isPersistent());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The thread may take its name a little after the store has been handed out, so the check is
  // repeated for up to ten seconds rather than made once.
  while (!storeThreadRuns() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(storeThreadRuns());
}

// A refusal has three sides that are checked together: setObject returns false, the earlier value
// of the key stays, and one warning names the reason.
TEST(ZMUserDefaults, RefusesOpaqueObjectsAtAnyDepthAndWhatItCouldNotReadBack) {
  const ZMObject opaque = ZMObject::opaque(std::make_shared<int>(1), "<an error>");
  // The reason is a word that the warning must contain. The case 300 levels down must still be
  // refused for its opaque object, and the last case is one level beyond the deepest value that
  // everyStorableKind stores, which pins the limit from both sides.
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
    // A new capture for each case, so that the count below is of this case's warnings alone.
    ConsoleCapture console;
    EXPECT_FALSE(store->setObject(c.value, "key")) << c.name;
    EXPECT_EQ(store->objectForKey("key"), ZMObject("before")) << c.name;
    EXPECT_EQ(console.countContaining(c.reason), 1u) << c.name;
  }
  ASSERT_TRUE(store->synchronize());
  // The file is read as well as the memory: a refused value must not have reached the row of "key"
  // either.
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(folder.file("store.sqlite"))["key"]), ZMObject("before"));
}

// The rows are read from the file while the store is still open, so what is found there cannot be
// owed to the writing that the store does at its end.
TEST(ZMUserDefaults, DurableAtSynchronizeAndWhenTheAppResignsActive) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  store->setObject("value", "synchronized");
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(path)["synchronized"]), ZMObject("value"));

  store->removeObjectForKey("synchronized");
  store->setObject(ZMArray{1, 2}, "resigned");
  // There is no synchronize between the two changes and this post, and the rows are read straight
  // after it. The writing must therefore be finished by the time the post returns, for a removal
  // as well as for a new value.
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
  // Each turn reads the file itself, not the store, whose memory shows 42 at once. The loop ends
  // when the row is there or after ten seconds.
  while (rowsOfStoreFile(path).count("behind") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ZMStoreEncoding::decode(rowsOfStoreFile(path)["behind"]), ZMObject(42));
}

// Four rows, two of them unreadable, take three stores: one to write, one to meet the damage and
// repair it through ordinary calls, and one to read the result.
TEST(ZMUserDefaults, ACorruptRowIsSkippedWithAWarningAndNothingElseIsLost) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject(1, "a");
    store->setObject("two", "b");
    store->setObject(ZMArray{3}, "c");
  }
  // The s suffix makes this a string of two bytes. As a plain literal it would end before its zero
  // byte and another value would be bound.
  ASSERT_TRUE(executeOnStoreFile(path, "UPDATE entries SET value = ?1 WHERE key = 'b'", {"\x09\x00"s}));
  ASSERT_TRUE(executeOnStoreFile(path, "INSERT INTO entries (key, value) VALUES ('d', ?1)", {"\x01\x09\x05"s}));
  {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_TRUE(console.contains("key \"b\""));
    EXPECT_TRUE(console.contains("key \"d\""));
    // One warning for each of the two unreadable rows, and none for the readable ones.
    EXPECT_EQ(console.size(), 2u);
    EXPECT_TRUE(store->isPersistent());
    EXPECT_EQ(store->objectForKey("a"), ZMObject(1));
    EXPECT_TRUE(store->objectForKey("b").isNil());
    EXPECT_EQ(store->objectForKey("c"), ZMObject(ZMArray{3}));
    EXPECT_EQ(store->dictionaryRepresentation().size(), 2u);
    // A key whose row was skipped takes a new value like any other key, and the write replaces the
    // unreadable row.
    store->setObject("fresh", "b");
    store->removeObjectForKey("d");  // removes the unreadable row too
  }
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_EQ(store->objectForKey("b"), ZMObject("fresh"));
  // The rows of "a", "b" and "c". The store held no value for "d", and still the removal had to
  // reach the file.
  EXPECT_EQ(rowsOfStoreFile(path).size(), 3u);
}

// A record holding a list twice, as a queue's stored value holds its list.
ZMObject recordOf(const ZMStoredList& list) {
  // value() is asked once, so both members hold the one array. The tests below expect the same
  // after loading: one array, shared by both members.
  const ZMObject array = list.value();
  return ZMObject(ZMDictionary{{"name", "queue"}, {"rawValueObject", array}, {"valueObject", array}});
}

// The letter of the body repeats every 26 elements, so element(0) and element(26) have equal
// bodies and differ by their "uuidString". The same arguments give an equal element each time,
// which lets expected values be built again instead of being kept.
ZMObject element(int i, std::size_t bytes = 1000) {
  return ZMObject(ZMDictionary{{"uuidString", "id-" + std::to_string(i)}, {"body", std::string(bytes, 'a' + i % 26)}});
}

// Measures the cost of a change by the store's own write statistics, then checks that the rows
// make up the same list after a reopen, also when one of them has been damaged.
TEST(ZMUserDefaults, AListIsKeptOneRowPerElementAndAChangeWritesOnlyWhatChanged) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  ZMStoredList list;
  std::vector<ZMStoredList::ElementId> ids;
  // Appending in order makes ids[i] the id of element(i). The vector keeps removed ids too, so
  // these positions stay valid for the rest of the test.
  for (int i = 0; i < 1000; ++i) ids.push_back(*list.append(element(i)));
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->setObject(recordOf(list), "queue"));
    // Gets the first thousand rows into the file before anything is measured; otherwise they would
    // count towards the first change.
    ASSERT_TRUE(store->synchronize());
    // Runs a change and returns the rows and bytes written for it. The statistics are running
    // totals, so the difference between before and after is what counts, and the synchronize in
    // between makes sure that the change has been written when they are read again.
    const auto written = [&store](const std::function<void()>& change) {
      const auto before = store->writeStatistics();
      change();
      EXPECT_TRUE(store->synchronize());
      const auto after = store->writeStatistics();
      return std::pair(after.rowCount - before.rowCount, after.byteCount - before.byteCount);
    };
    // With 1,000 held, one more element: its row and the value's own small row.
    const auto [appendRows, appendBytes] = written([&] {
      ids.push_back(*list.append(element(1000)));
      store->setObject(recordOf(list), "queue");
    });
    EXPECT_EQ(appendRows, 2u);
    // One element has a body of 1,000 bytes, so the limit leaves less than 200 for everything
    // else. Writing the list again would take about a megabyte.
    EXPECT_LT(appendBytes, 1200u);
    // Removes one element at the front and one in the middle, so that a store which could only
    // drop elements from an end would show in the count.
    const auto [removeRows, removeBytes] = written([&] {
      list.remove(ids.front());
      list.remove(ids[500]);
      store->setObject(recordOf(list), "queue");
    });
    // Two rows of elements removed and the value's own row written.
    EXPECT_EQ(removeRows, 3u);
    // A removal needs no contents: the bytes of the two removed elements must not be counted or
    // written again.
    EXPECT_LT(removeBytes, 200u);
    // Nothing changed: only the value's row.
    EXPECT_EQ(written([&] { store->setObject(recordOf(list), "queue"); }).first, 1u);
  }
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  const ZMObject loaded = store->objectForKey("queue");
  EXPECT_TRUE(exactlyEqual(loaded, ZMObject(ZMDictionary{{"name", "queue"},
                                                         {"rawValueObject", list.value().arrayValue()},
                                                         {"valueObject", list.value().arrayValue()}})));
  // 1,000 elements, one more appended, two removed.
  EXPECT_EQ(loaded.objectForKey("rawValueObject").count(), 999u);
  // Stored once, read back once: both members are the one array, compared without a walk.
  EXPECT_TRUE(ZMObject::identical(loaded.objectForKey("rawValueObject"), loaded.objectForKey("valueObject")));

  // An element that cannot be read is skipped once, with one warning, from both.
  store.reset();
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  // The id that append returned is also the id of the element's row. ids[0] has been removed, so
  // ids[1] belongs to the first element still in the list.
  const std::string damage = "UPDATE list_elements SET value = x'0163' WHERE id = " + std::to_string(ids[1]);  // tag 99
  ASSERT_EQ(sqlite3_exec(database, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Makes sure that the damage hit a row. With an id that matches none the UPDATE would succeed
  // too, and the checks below would fail for a misleading reason.
  EXPECT_EQ(sqlite3_changes(database), 1);
  sqlite3_close(database);
  ConsoleCapture console;
  // The store is a temporary and ends with this statement; the value read from it lives on.
  const ZMObject damaged = ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("queue");
  EXPECT_EQ(console.countContaining("ignored an element of the stored list of key \"queue\""), 1u);
  // The 999 of before without the damaged one. Both members refer to the same elements, so the
  // loss shows in both while the warning comes once.
  EXPECT_EQ(damaged.objectForKey("rawValueObject").count(), 998u);
  EXPECT_TRUE(ZMObject::identical(damaged.objectForKey("rawValueObject"), damaged.objectForKey("valueObject")));
}

// A stored list of elements of 1 kB between two plain values; its elements as they were set.
struct StoredQueue {
  ZMStoredList list;
  std::vector<ZMStoredList::ElementId> ids;
  // The store is local to the constructor, so the file is written and let go before the object can
  // be used. The list and the ids stay, for tests that damage a certain element or set the list
  // again. The keys are set in the order "a", "queue", "z", which a later check of the key order
  // relies on.
  explicit StoredQueue(const std::string& path, int count = 200) {
    for (int i = 0; i < count; ++i) ids.push_back(*list.append(element(i)));
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject("before", "a");
    store->setObject(recordOf(list), "queue");
    store->setObject("after", "z");
  }
  // Builds the record from element(i) rather than from the list, so it does not depend on what the
  // store or the list did. The default matches no index and leaves nothing out; expected(3) leaves
  // out the element of ids[3].
  ZMObject expected(std::size_t skipped = SIZE_MAX) const {
    ZMArray elements;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != skipped) elements.push_back(element(static_cast<int>(i)));
    }
    return ZMObject(ZMDictionary{{"name", "queue"}, {"rawValueObject", elements}, {"valueObject", elements}});
  }
};

// A value holding lists is decoded at its first read, not at the open: the same elements, read once
// whatever reads it first, its place among the keys kept; one that cannot be read is gone as before.
TEST(ZMUserDefaults, AValueHoldingListsIsDecodedAtItsFirstReadAsTheOpenWouldHaveIt) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  const StoredQueue stored(path);
  // Damages element 3 before the first open. Each store below meets it again, since skipping an
  // element when reading does not change its row.
  ASSERT_TRUE(executeOnStoreFile(
      path, ("UPDATE list_elements SET value = x'0163' WHERE id = " + std::to_string(stored.ids[3])).c_str()));
  // The two ways in which a value can be read for the first time: by its key, or as part of the
  // whole dictionary. Each gets a store of its own, because in one store only the first read
  // decodes.
  const std::vector<std::function<ZMObject(ZMUserDefaults&)>> firstReads = {
      [](ZMUserDefaults& store) { return store.objectForKey("queue"); },
      [](ZMUserDefaults& store) { return store.dictionaryRepresentation().objectForKey("queue"); },
  };
  for (const auto& firstRead : firstReads) {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_EQ(console.size(), 0u) << "nothing of the list is decoded at the open";
    EXPECT_EQ(store->objectForKey("a"), ZMObject("before"));
    const ZMObject first = firstRead(*store);
    EXPECT_TRUE(exactlyEqual(first, stored.expected(3)));
    EXPECT_TRUE(ZMObject::identical(first.objectForKey("rawValueObject"), first.objectForKey("valueObject")));
    // The first read may have gone through the dictionary while this one goes by the key. Both
    // must give the one value that was decoded.
    EXPECT_TRUE(ZMObject::identical(store->objectForKey("queue"), first)) << "decoded once, then held";
    EXPECT_EQ(console.countContaining("ignored an element of the stored list of key \"queue\""), 1u);
    // The value is decoded later than its neighbours, yet it must keep its place between them and
    // not move to the end.
    std::vector<std::string> keys;
    for (const auto& [key, value] : store->dictionaryRepresentation()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "queue", "z"}));
  }

  // The value's own bytes unreadable, its elements still in the file: nil, a warning, and the key
  // takes a new value.
  ASSERT_TRUE(executeOnStoreFile(path, "UPDATE entries SET value = ?1 WHERE key = 'queue'", {"\x09\x00"s}));
  {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    // Only "a" and "z" are left. This call is also the first read of "queue", so it is the one
    // that finds the value unreadable.
    EXPECT_EQ(store->dictionaryRepresentation().size(), 2u);
    EXPECT_TRUE(store->objectForKey("queue").isNil());
    EXPECT_EQ(console.countContaining("ignored the stored value of key \"queue\""), 1u);
    // The warning of the first read is the only one: asking for the key again gives nil without
    // another warning.
    EXPECT_EQ(console.size(), 1u);
    store->setObject("fresh", "queue");
  }
  EXPECT_EQ(ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("queue"), ZMObject("fresh"));
}

// Readers on other threads while the value is decoded (by them and the pool's workers, who meet
// in a list of some sixty runs) get that one value, the others' keys are read meanwhile, and a
// write made meanwhile is never undone by the decoding's end.
TEST(ZMUserDefaults, ReadsAndWritesFromOtherThreadsDuringTheFirstDecode) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  // Ten times the usual number of elements, so that the decoding lasts long enough for the other
  // threads to fall into it.
  const StoredQueue stored(path, 2000);
  auto scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr});
  // The backend is process-wide. It is taken back at the end of the test, so that later tests do
  // not run on a scheduler that has been shut down.
  ZMScheduler::setBackend(scheduler);
  // Each round opens a new store, since a value is decoded for the first time only once per store.
  // Odd rounds also replace the value while it may be being decoded; even rounds leave it alone.
  for (int round = 0; round < 20; ++round) {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    constexpr int kReaders = 4;
    std::vector<ZMObject> read(kReaders);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Holds each thread until all six have arrived: the four readers, the reader of "z" and the
    // writer. This makes their calls overlap as far as possible. The number must match the threads
    // started below, since with fewer of them the wait would not end.
    const auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < kReaders + 2) std::this_thread::yield();
    };
    for (int t = 0; t < kReaders; ++t) {
      // t is captured by value because the loop goes on changing it. Each reader writes to its own
      // element of read, and the vector is not resized meanwhile, so the threads need no lock for
      // it.
      threads.emplace_back([&, t] {
        together();
        read[t] = store->objectForKey("queue");
      });
    }
    threads.emplace_back([&] {
      together();
      EXPECT_EQ(store->objectForKey("z"), ZMObject("after"));
    });
    threads.emplace_back([&] {
      together();
      store->setObject("written", "a");
      if (round % 2) store->setObject("replaced", "queue");
    });
    // The joins come before read is looked at: they make what the readers wrote visible to this
    // thread.
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < kReaders; ++t) {
      // A read after the write sees it; all the others the one value decoded.
      if (read[t].isString() || read[0].isString()) continue;
      EXPECT_TRUE(ZMObject::identical(read[t], read[0]));
    }
    // In an odd round a reader may get either the decoded value or the string "replaced",
    // depending on which came first. What is not the string must be the whole list, never a part
    // of it.
    for (const ZMObject& value : read) {
      if (!value.isString()) {
        EXPECT_TRUE(exactlyEqual(value, stored.expected()));
      }
    }
    // The write to "a" was made while "queue" was being decoded and must still stand once the
    // decoding has ended.
    EXPECT_EQ(store->objectForKey("a"), ZMObject("written"));
    if (round % 2) {
      EXPECT_EQ(store->objectForKey("queue"), ZMObject("replaced"));
    } else {
      EXPECT_TRUE(exactlyEqual(store->objectForKey("queue"), stored.expected()));
    }
    // Ends this store, and with it the writing of what is pending, before another one is opened on
    // the same path.
    store.reset();
    if (round % 2) {
      // Put back for the next round.
      auto again = ZMUserDefaults::userDefaultsWithPath(path);
      // The list in stored was never changed, so setting it again gives back the contents of the
      // first round.
      again->setObject(recordOf(stored.list), "queue");
    }
  }
  // The scheduler is shut down first and then taken out as the backend.
  scheduler->shutdown();
  ZMScheduler::setBackend(nullptr);
}

// A log sink that throws at a warning of the first decode: that read throws, the next one gets the
// whole value all the same (before, the elements the first read had taken were lost), with or
// without the pool's workers checking ahead.
TEST(ZMUserDefaults, AReadAfterASinkThrewAtTheFirstDecodesWarningGetsTheWholeValue) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  // Elements that repeat their keys are stored compact, the form whose bytes a reader takes.
  const auto element = [](int i) {
    ZMArray body;
    for (int b = 0; b < 40; ++b) {
      const std::string word = "word-" + std::to_string(i) + "-" + std::to_string(b);
      body.push_back(ZMObject(ZMDictionary{{"validNameString", word}, {"rawValueObject", word + "x"}}));
    }
    return ZMObject(ZMDictionary{{"uuidString", "id-" + std::to_string(i)}, {"body", body}});
  };
  ZMStoredList list;
  std::vector<ZMStoredList::ElementId> ids;
  // What a reader should get: the elements without number 3, whose row is damaged below.
  ZMArray kept;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(*list.append(element(i)));
    if (i != 3) kept.push_back(element(i));
  }
  // The store is a temporary, so its pending writes are done when the statement ends and the
  // UPDATE below finds the rows.
  ZMUserDefaults::userDefaultsWithPath(path)->setObject(recordOf(list), "queue");
  ASSERT_TRUE(executeOnStoreFile(
      path, ("UPDATE list_elements SET value = x'0163' WHERE id = " + std::to_string(ids[3])).c_str()));
  const ZMObject expected(ZMDictionary{{"name", "queue"}, {"rawValueObject", kept}, {"valueObject", kept}});
  // The same steps once with no backend set and once with the threaded one, so that both ways of
  // decoding meet the throwing sink.
  for (const bool workersBool : {false, true}) {
    std::shared_ptr<ZMThreadedScheduler> scheduler;
    if (workersBool) {
      scheduler = ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr});
      ZMScheduler::setBackend(scheduler);
    }
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    std::atomic<int> warnings{0};
    // fetch_add returns the count before adding, so the sink throws at the first warning alone.
    // Any later ones are counted and let through, which keeps a repeated warning visible in the
    // check at the end.
    ZMConsole::setSink([&warnings](std::string_view) {
      if (warnings.fetch_add(1) == 0) throw std::runtime_error("the host's sink");
    });
    EXPECT_THROW((void)store->objectForKey("queue"), std::runtime_error) << workersBool;
    const ZMObject again = store->objectForKey("queue");
    // The sink refers to warnings, which ends with this turn of the loop, so it has to be taken
    // out before that.
    ZMConsole::setSink(nullptr);
    EXPECT_TRUE(exactlyEqual(again, expected)) << workersBool;
    // The damaged element was reported before the sink threw. The second read skips it without
    // another warning, so the count stays at 1.
    EXPECT_EQ(warnings.load(), 1) << "the one unreadable element, warned of once";
    // Undone within the turn, so that nothing of this scheduler is left when its pointer goes out
    // of scope.
    if (scheduler) {
      scheduler->shutdown();
      ZMScheduler::setBackend(nullptr);
    }
  }
}

// A new file is made in one go: as the store opens it, it is already in the modes it is kept in
// (a write-ahead log, free pages given back on request) and has its tables; what is written then
// is there at the next open.
TEST(ZMUserDefaults, ANewFileIsMadeInItsModesWithItsTablesAndKeepsWhatIsWritten) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->isPersistent());
    sqlite3* database = nullptr;
    // A second connection, opened read-only, looks at the file while the store is still running on
    // it and before any value has been set, so what it sees was made by the opening.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Gives the first column of the first row as text, or an empty string if the statement fails
    // or has no row. The text is copied before the finalize, because SQLite's pointer is valid
    // only as long as the statement.
    const auto answer = [database](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string text;
      if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      return text;
    };
    EXPECT_EQ(answer("PRAGMA journal_mode"), "wal");
    // 2 is SQLite's number for the incremental mode, in which free pages are given back when asked
    // for.
    EXPECT_EQ(answer("PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(answer("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
              "entries,list_elements");
    // Closed before the store writes, so this connection cannot hold the write up.
    sqlite3_close(database);
    ASSERT_TRUE(store->setObject(ZMObject("kept"), "key"));
    ASSERT_TRUE(store->synchronize());
  }
  EXPECT_EQ(ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("key"), ZMObject("kept"));
}

// The file is built by hand with SQL instead of by a store: without the table of list elements and
// without the auto-vacuum setting. The store has to read it, and to take a list into it
// afterwards.
TEST(ZMUserDefaults, AFileInTheFormerOneRowPerKeyFormLoadsAndTakesListsFromThen) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  // The file as the store wrote it before lists: one table, each value in its key's row.
  const ZMObject former(ZMDictionary{{"name", "queue"}, {"rawValueObject", ZMArray{element(1), element(2)}}});
  {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database,
                           "PRAGMA journal_mode=WAL; CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
  }
  // The bytes of the plain encoder go straight into the row, so "queue" holds its array within its
  // own value.
  ASSERT_TRUE(executeOnStoreFile(path, "INSERT INTO entries (key, value) VALUES ('queue', ?1)",
                                 {*ZMStoreEncoding::encode(former)}));
  ASSERT_TRUE(executeOnStoreFile(path, "INSERT INTO entries (key, value) VALUES ('plain', ?1)",
                                 {*ZMStoreEncoding::encode(ZMObject(42))}));
  ZMStoredList list;
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_TRUE(exactlyEqual(store->objectForKey("queue"), former));
    EXPECT_EQ(store->objectForKey("plain"), ZMObject(42));
    // The array read from the old row is plain data. Appending its elements to a ZMStoredList
    // turns them into elements of a list, which is what makes the store keep them in rows of their
    // own from then on.
    for (const ZMObject& stored : former.objectForKey("rawValueObject").arrayValue()) list.append(stored);
    list.append(element(3));
    store->setObject(recordOf(list), "queue");
  }
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  // The two elements that came from the old form and the one added since, in that order.
  EXPECT_TRUE(exactlyEqual(store->objectForKey("queue").objectForKey("rawValueObject"),
                           ZMObject(ZMArray{element(1), element(2), element(3)})));
  EXPECT_EQ(store->objectForKey("plain"), ZMObject(42));
  // Values without lists keep the former encoding.
  EXPECT_EQ(rowsOfStoreFile(path).at("plain"), *ZMStoreEncoding::encode(ZMObject(42)));
}

// Puts every row of a store file back in the plain encoding, as the store wrote its files before
// it wrote them compact (the compact form expands to those bytes exactly); the bytes of the list
// elements, before and after.
std::pair<std::size_t, std::size_t> writeRowsPlain(const std::string& path) {
  // The first number counts the elements' bytes as they were stored, the second the same elements
  // expanded. Rows of entries are rewritten as well but not counted.
  std::pair<std::size_t, std::size_t> elementBytes{0, 0};
  sqlite3* database = nullptr;
  sqlite3_open(path.c_str(), &database);
  for (const char* table : {"entries", "list_elements"}) {
    const bool elementsBool = std::string(table) == "list_elements";
    // All rows are collected before the first is updated, so the table is not changed while a
    // SELECT is still stepping through it.
    std::vector<std::pair<std::int64_t, std::string>> plain;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(database, (std::string("SELECT rowid, value FROM ") + table).c_str(), -1, &select, nullptr);
    // The elements are addressed by their own id instead of the rowid. The first statement is
    // finalized before its pointer is used for the second, otherwise it would stay open and the
    // connection could not be closed.
    if (elementsBool) {
      sqlite3_finalize(select);
      sqlite3_prepare_v2(database, "SELECT id, value FROM list_elements", -1, &select, nullptr);
    }
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::string bytes(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
      // The first byte of a row tells its form. A row that is already plain is taken as it is, so
      // running this twice changes nothing more.
      const std::string expanded = bytes[0] == ZMStoreEncoding::kVersionCompact ? *ZMStoreEncoding::expand(bytes) : bytes;
      if (elementsBool) {
        elementBytes.first += bytes.size();
        elementBytes.second += expanded.size();
      }
      plain.emplace_back(sqlite3_column_int64(select, 0), expanded);
    }
    sqlite3_finalize(select);
    // One prepared statement serves all rows of the table. ?1 and ?2 are bound by their numbers,
    // so it makes no difference that ?2 stands first in the text.
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(database,
                       elementsBool ? "UPDATE list_elements SET value = ?2 WHERE id = ?1"
                                    : "UPDATE entries SET value = ?2 WHERE rowid = ?1",
                       -1, &update, nullptr);
    for (const auto& [id, bytes] : plain) {
      sqlite3_bind_int64(update, 1, id);
      sqlite3_bind_blob(update, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(update);
      // A statement that has been stepped must be reset before new values can be bound for the
      // next row.
      sqlite3_reset(update);
    }
    sqlite3_finalize(update);
  }
  sqlite3_close(database);
  return elementBytes;
}

// The rows of a file written before rows were compact load exactly; rows written from then on are
// compact, and a stored request takes a fraction of its plain bytes.
TEST(ZMUserDefaults, AFileOfPlainRowsLoadsExactlyAndTheRowsWrittenFromThenAreCompact) {
  // Goes through three states of one file: written compact by a store, put back in the plain form
  // by writeRowsPlain, then opened and partly changed by a store again.
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  ZMStoredList list;
  for (int n = 0; n < 20; ++n) list.append(zmStoredRequestSample(n));
  // The batch holds the twenty samples once more inside a single element, so the list also has an
  // element that is itself a long array. With it there are 21 elements.
  const ZMObject batch(ZMDictionary{{"netTransactionPersistedDictionaryArray", list.value().arrayValue()}});
  list.append(batch);
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    for (const StoredCase& c : everyStorableKind()) ASSERT_TRUE(store->setObject(c.value, c.key)) << c.key;
    ASSERT_TRUE(store->setObject(recordOf(list), "queue"));
    ASSERT_TRUE(store->synchronize());
  }
  // The store above has ended by now, so the rows are complete and no store is at work on the file
  // while they are rewritten.
  const auto [compactBytes, plainBytes] = writeRowsPlain(path);
  // With 30,000 plain bytes, for example, the compact rows must take less than 10,000.
  EXPECT_LT(compactBytes, plainBytes / 3);
  // Checks the starting point of what follows: if a compact row were left, the load below would
  // not be one of a plain file.
  for (const auto& [key, bytes] : rowsOfStoreFile(path)) EXPECT_NE(bytes[0], ZMStoreEncoding::kVersionCompact) << key;
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    for (const StoredCase& c : everyStorableKind()) EXPECT_TRUE(exactlyEqual(store->objectForKey(c.key), c.value)) << c.key;
    const ZMObject loaded = store->objectForKey("queue").objectForKey("rawValueObject");
    ASSERT_EQ(loaded.count(), 21u);
    // Checked at the open, made only when read.
    for (const ZMObject& stored : loaded.arrayValue()) EXPECT_NE(stored.deferredSource(), nullptr);
    EXPECT_TRUE(exactlyEqual(loaded, list.value()));
    // A new list made of the loaded elements, as a queue does when it restores itself. The same
    // sample is appended to list too, so that list stays the expected value for the last
    // comparison.
    ZMStoredList again;
    for (const ZMObject& stored : loaded.arrayValue()) again.append(stored);
    again.append(zmStoredRequestSample(99));
    list.append(zmStoredRequestSample(99));
    ASSERT_TRUE(store->setObject(recordOf(again), "queue"));
    // Replaces a plain string by an array that holds the same string twice, a value with something
    // to gain from the compact form.
    ASSERT_TRUE(store->setObject(ZMArray{"changed", "changed"}, "string"));
    ASSERT_TRUE(store->synchronize());
  }
  const std::map<std::string, std::string> rows = rowsOfStoreFile(path);
  // The form is chosen for each row: the array with the repeated string is compact, while the
  // single real keeps the plain version byte. One file can hold both.
  EXPECT_EQ(rows.at("string")[0], ZMStoreEncoding::kVersionCompact);
  EXPECT_EQ(rows.at("real")[0], ZMStoreEncoding::kVersion);
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  const ZMObject loaded = store->objectForKey("queue").objectForKey("rawValueObject");
  // The elements are still deferred after being read from compact rows, and the comparison that
  // follows is what makes them.
  for (const ZMObject& stored : loaded.arrayValue()) EXPECT_NE(stored.deferredSource(), nullptr);
  EXPECT_TRUE(exactlyEqual(loaded, list.value()));
  EXPECT_TRUE(exactlyEqual(store->objectForKey("string"), ZMArray{"changed", "changed"}));
}

// Counts how often its value is made.
class CountingSource final : public ZMDeferredValue {
 public:
  // Mutable because make() is const, and atomic because the store's writer may call make() on its
  // own thread while the test reads the count.
  mutable std::atomic<int> made{0};
  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Array; }
  ZMObject make() const override {
    ++made;
    return ZMObject(ZMArray{element(0)});
  }
  // kind, count, storable and depth answer for the value without making it, so they have to agree
  // with what make() returns: an array of one element, storable, and two levels deep since the
  // element is a dictionary.
  std::size_t count() const noexcept override { return 1; }
  bool storable() const noexcept override { return true; }
  int depth() const noexcept override { return 2; }
};

// The first part uses a store in memory, which has no file to write and so no reason of its own to
// make the value. The second uses a file, where writing needs the contents.
TEST(ZMUserDefaults, ADeferredValueIsMadeOnlyWhenReadOrWrittenToTheFile) {
  auto source = std::make_shared<CountingSource>();
  auto memory = ZMUserDefaults::inMemoryUserDefaults();
  // The deferred value sits inside a dictionary, so the check of what may be stored has to pass
  // through a container and take the source's own answers for it.
  ASSERT_TRUE(memory->setObject(ZMObject(ZMDictionary{{"list", ZMObject::deferred(source)}}), "key"));
  EXPECT_EQ(memory->objectForKey("key").objectForKey("list").count(), 1u);
  EXPECT_EQ(source->made, 0) << "setting, checking and counting make nothing";
  EXPECT_EQ(memory->objectForKey("key").objectForKey("list").arrayValue().size(), 1u);
  EXPECT_EQ(source->made, 1);

  ZMTemporaryDirectory folder;
  auto file = ZMUserDefaults::userDefaultsWithPath(folder.file("store.sqlite"));
  auto written = std::make_shared<CountingSource>();
  // A second source with its own counter, so that the numbers below are not mixed with those of
  // the store in memory.
  const ZMObject value = ZMObject::deferred(written);
  ASSERT_TRUE(file->setObject(value, "key"));
  ASSERT_TRUE(file->synchronize());
  EXPECT_EQ(written->made, 1) << "made by the writer for the file";
  // And not kept made by it: the value is made again when read.
  EXPECT_EQ(value.arrayValue().size(), 1u);
  // One make for the file and one for this read.
  EXPECT_EQ(written->made, 2);
}

// Fills the file, drains it one element at a time as a queue would, and compares the sizes on
// disk. The store stays open throughout, so the space must come back while it runs and not only at
// its closing.
TEST(ZMUserDefaults, TheFileGivesBackTheSpaceOfAListThatDrained) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  ZMStoredList list;
  std::vector<ZMStoredList::ElementId> ids;
  for (int i = 0; i < 400; ++i) {
    ids.push_back(*list.append(element(i, 40000)));
    // Sets the list at 0, 50, 100 and so on up to 350, so it grows over several writes instead of
    // arriving in one.
    if (i % 50 == 0) store->setObject(recordOf(list), "queue");
  }
  store->setObject(recordOf(list), "queue");
  ASSERT_TRUE(store->synchronize());
  // 400 bodies of 40,000 bytes make 16,000,000, and the rest of each element adds to that. The
  // file and its log are taken together because the pages may still lie in either.
  EXPECT_GT(std::filesystem::file_size(path) + std::filesystem::file_size(path + "-wal"), 16'000'000u);
  // Every removal is followed by a set of its own, which gives 400 small changes rather than one
  // large one.
  for (const auto id : ids) {
    list.remove(id);
    store->setObject(recordOf(list), "queue");
  }
  ASSERT_TRUE(store->synchronize());
  EXPECT_LT(std::filesystem::file_size(path), 2'000'000u);
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 6'000'000u);
  // A drained list is an empty list under its key: the value itself is not gone.
  EXPECT_EQ(store->objectForKey("queue").objectForKey("rawValueObject").count(), 0u);
}

// The old bytes must be kept whole under another name, and the path must be usable again at once.
TEST(ZMUserDefaults, AGarbageFileIsSetAsideAndANewOneStarted) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  std::string garbage;
  // Gives the same 10,000 bytes in every run. The first is 0, so the file does not begin with the
  // header that SQLite looks for.
  for (int i = 0; i < 10000; ++i) garbage.push_back(static_cast<char>(i * 7919 % 251));
  // The stream is a temporary and is closed at the end of the statement, so all bytes are in the
  // file before the store opens it.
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
    // rfind with position 0 tests for the prefix alone, without searching the rest of the name.
    if (name.rfind("store.sqlite.damaged-", 0) == 0) setAside.push_back(entry.path().string());
  }
  ASSERT_EQ(setAside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(setAside[0]), garbage.size());
  std::string content(garbage.size(), '\0');
  std::ifstream(setAside[0], std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_EQ(content, garbage);
  // The next open finds an ordinary store file and has nothing to warn of.
  ConsoleCapture console;
  EXPECT_EQ(ZMUserDefaults::userDefaultsWithPath(path)->objectForKey("key"), ZMObject("kept"));
  EXPECT_EQ(console.size(), 0u);
}

// A closed store file of many rows over many pages.
constexpr std::size_t kFilledKeys = 400;
// 400 values of a little over 300 characters come to about 120 kB, which needs many pages.
constexpr std::size_t kFilledValueBytes = 300;

// The value can be worked out from the key's number: filledValue(27) is "27" followed by 300 times
// 'b'. The number in front keeps values with the same letter apart, so a row that turned up under
// a wrong key would be noticed.
ZMObject filledValue(std::size_t i) {
  return ZMObject(std::to_string(i) + std::string(kFilledValueBytes, static_cast<char>('a' + i % 26)));
}

// Sets k0 to k399 in memory and leaves the writing to the caller, who either synchronizes or lets
// the store end.
void fill(ZMUserDefaults& store) {
  for (std::size_t i = 0; i < kFilledKeys; ++i) store.setObject(filledValue(i), "k" + std::to_string(i));
}

// Every key of a filled store holds its value, but for the keys listed as gone.
void expectFilled(const ZMUserDefaults& store, const std::set<std::string>& gone = {}) {
  for (std::size_t i = 0; i < kFilledKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The listed keys are passed over, not checked to be absent. A caller that needs them gone or
    // changed has to check that itself.
    if (gone.count(key)) continue;
    EXPECT_EQ(store.objectForKey(key), filledValue(i)) << key;
  }
}

// The store on the file again, which opens without a warning.
std::shared_ptr<ZMUserDefaults> reopenedQuietly(const std::string& path) {
  // The capture ends when the function returns, so it covers the opening alone. A warning that
  // comes with a later first read of a list is outside it.
  ConsoleCapture console;
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_EQ(console.size(), 0u) << path;
  return store;
}

std::int64_t pageSizeOf(const std::string& path) { return integerOfStoreFile(path, "PRAGMA page_size"); }

// SQLite makes this index by itself for the TEXT primary key of entries and gives it this name.
// The number is that of the index's root page, counted from 1, as damagePageOfStoreFile takes it.
std::int64_t keyIndexPageOf(const std::string& path) {
  return integerOfStoreFile(path, "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_entries_1'");
}

// Opening a store file that exists writes nothing to it: no commit, no sync.
TEST(ZMUserDefaults, OpeningAFileThatExistsWritesNothing) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  ASSERT_TRUE(ZMUserDefaults::userDefaultsWithPath(path)->setObject(ZMObject("kept"), "key"));
  // A log that does not exist counts as 0 bytes, the same as an empty one: either way nothing was
  // written.
  const auto logBytes = [&path] {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path + "-wal", error);
    return error ? 0 : bytes;
  };
  const auto store = reopenedQuietly(path);
  EXPECT_EQ(store->objectForKey("key"), ZMObject("kept"));
  EXPECT_EQ(logBytes(), 0u);
  EXPECT_EQ(integerOfStoreFile(path, "PRAGMA auto_vacuum"), 2) << "the mode it was made in";
}

// The damage lies in the index and not in the rows, so every value can still be read. The store
// has to notice it at the open all the same, before a write runs into it.
TEST(ZMUserDefaults, DamageThatTheReadingMissesIsFoundAtOpenAndNothingIsLost) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  // The store ends with this statement, so the damage below is done to a file that no store has
  // open.
  fill(*ZMUserDefaults::userDefaultsWithPath(path));
  // Reading every row walks the table alone; only a write would meet the key index.
  damagePageOfStoreFile(path, keyIndexPageOf(path), pageSizeOf(path));
  {
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_EQ(console.countContaining("is damaged"), 1u);
    EXPECT_EQ(store->dictionaryRepresentation().size(), kFilledKeys);
    store->setObject("later", "later");
    // A change to one of the keys that were taken over, next to the new key before it: both kinds
    // of write have to work on the new file.
    store->setObject("changed", "k1");
    EXPECT_TRUE(store->synchronize());
  }
  EXPECT_EQ(setAsideStoreFiles(path, "damaged").size(), 1u);
  auto reopened = reopenedQuietly(path);
  // The 400 filled keys and "later". "k1" was changed, not added.
  EXPECT_EQ(reopened->dictionaryRepresentation().size(), kFilledKeys + 1);
  expectFilled(*reopened, {"k1"});
  EXPECT_EQ(reopened->objectForKey("k1"), ZMObject("changed"));
  EXPECT_EQ(reopened->objectForKey("later"), ZMObject("later"));
}

TEST(ZMUserDefaults, DamageThatAWriteMeetsSetsTheFileAsideAndTheNewOneHoldsEverything) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  fill(*store);
  ASSERT_TRUE(store->synchronize());
  // The disk goes bad under the running store: its pages all in the file, one of them damaged, and
  // a change by another connection so that the store reads the file again.
  ASSERT_TRUE(executeOnStoreFile(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
  // Done after the checkpoint, since a copy of the page still in the log would be read in place of
  // the damaged one.
  damagePageOfStoreFile(path, keyIndexPageOf(path), pageSizeOf(path));
  ASSERT_TRUE(executeOnStoreFile(path, "PRAGMA user_version = 7"));
  {
    ConsoleCapture console;
    store->setObject("later", "later");
    store->removeObjectForKey("k0");
    // Returns true although the write met the damage: what was asked for is in the new file by
    // then.
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(console.countContaining("is damaged"), 1u);
    // A further write goes to the new file and must bring no second warning.
    store->setObject("after", "after");
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(console.size(), 1u);
  }
  store.reset();
  EXPECT_EQ(setAsideStoreFiles(path, "damaged").size(), 1u);
  auto reopened = reopenedQuietly(path);
  // 400 keys without "k0" and with "later" and "after" make 401.
  EXPECT_EQ(reopened->dictionaryRepresentation().size(), kFilledKeys + 1);
  expectFilled(*reopened, {"k0"});
  EXPECT_TRUE(reopened->objectForKey("k0").isNil());
  EXPECT_EQ(reopened->objectForKey("after"), ZMObject("after"));
}

// The new file started after a write met damage holds a value that was never read whole.
TEST(ZMUserDefaults, ANewFileAfterDamageHoldsAValueNotDecodedYet) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  const StoredQueue stored(path);
  // A second store on the same path adds the filled keys to those of the queue, which makes the
  // key index more than a single small page.
  fill(*ZMUserDefaults::userDefaultsWithPath(path));
  // From here to the damage nothing asks this store for "queue", so it is still undecoded when the
  // new file is made.
  auto store = reopenedQuietly(path);
  ASSERT_TRUE(executeOnStoreFile(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
  damagePageOfStoreFile(path, keyIndexPageOf(path), pageSizeOf(path));
  ASSERT_TRUE(executeOnStoreFile(path, "PRAGMA user_version = 7"));
  {
    ConsoleCapture console;
    // A write to another key is what runs into the damaged index.
    store->setObject("later", "later");
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(console.countContaining("is damaged"), 1u);
  }
  store.reset();
  EXPECT_EQ(setAsideStoreFiles(path, "damaged").size(), 1u);
  auto reopened = reopenedQuietly(path);
  // The whole list, elements included, has to be in the new file, not just the value's own row
  // referring to them.
  EXPECT_TRUE(exactlyEqual(reopened->objectForKey("queue"), stored.expected()));
  expectFilled(*reopened);
}

// Damages one leaf at a time, each in a fresh copy of the same file, and bounds the loss by the
// number of rows that fit on a page.
TEST(ZMUserDefaults, ADamagedPageLosesOnlyTheRowsOnIt) {
  ZMTemporaryDirectory folder;
  const std::string original = folder.file("original.sqlite");
  fill(*ZMUserDefaults::userDefaultsWithPath(original));
  const std::int64_t pageSize = pageSizeOf(original);
  const std::int64_t pageCount = integerOfStoreFile(original, "PRAGMA page_count");
  // The leaves of the rows' table (page type 13); page 1 is the schema's.
  std::vector<std::int64_t> leaves;
  // The first byte of a page tells its type, except on page 1, which begins with the header of the
  // file. Therefore the search starts at 2.
  for (std::int64_t page = 2; page <= pageCount; ++page) {
    if (pageOfStoreFile(original, page, pageSize)[0] == '\x0D') leaves.push_back(page);
  }
  // The choice of a middle page below needs at least three leaves. Having more than ten also shows
  // that the rows really are spread out.
  ASSERT_GT(leaves.size(), 10u);
  std::mt19937 random(21);
  // An upper limit for the rows on one page, as each holds a value of over 300 characters. With
  // pages of 4,096 bytes it is 4096 / 300 + 1 = 14, so at least 386 of the 400 keys must be kept.
  const std::size_t rowsPerPage = static_cast<std::size_t>(pageSize) / kFilledValueBytes + 1;
  // The first leaf, one in between and the last. 1 + random() % (n - 2) lies between 1 and n - 2,
  // so with 12 leaves it picks one of 1 to 10 and neither end. The fixed seed makes it the same
  // page in every run.
  for (const std::int64_t page : {leaves.front(), leaves[1 + random() % (leaves.size() - 2)], leaves.back()}) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string path = folder.file(std::to_string(page) + ".sqlite");
    std::filesystem::copy_file(original, path);
    damagePageOfStoreFile(path, page, pageSize);
    ZMDictionary kept;
    {
      ConsoleCapture console;
      kept = ZMUserDefaults::userDefaultsWithPath(path)->dictionaryRepresentation();
      EXPECT_EQ(console.countContaining("is damaged"), 1u);
    }
    EXPECT_LT(kept.size(), kFilledKeys);
    EXPECT_GE(kept.size(), kFilledKeys - rowsPerPage);
    // The key gives the number back, "k17" for example 17, so each row that was kept is checked
    // against its own value and not merely counted.
    for (const auto& [key, value] : kept) EXPECT_EQ(value, filledValue(std::stoul(key.substr(1)))) << key;
    // What the first open rescued is what the file then holds: the next open finds the same
    // entries and has nothing to warn of.
    EXPECT_EQ(ZMObject(reopenedQuietly(path)->dictionaryRepresentation()), ZMObject(kept));
  }
}

// The file is a sound database here, only not one of the store's. It is set aside under "foreign"
// and not under "damaged".
TEST(ZMUserDefaults, ADatabaseOfAnotherSchemaIsSetAsideUntouchedAndANewOneStarted) {
  // The second case has a table with the expected name but other columns, so looking for the name
  // alone would not be enough.
  const struct {
    const char* name;
    const char* schema;
  } cases[] = {
      {"tables of its own", "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"},
      {"entries of another shape", "CREATE TABLE entries (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZMTemporaryDirectory folder;
    const std::string path = folder.file("store.sqlite");
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, c.schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(database);
    {
      ConsoleCapture console;
      auto store = ZMUserDefaults::userDefaultsWithPath(path);
      EXPECT_TRUE(store->isPersistent());
      EXPECT_EQ(console.countContaining("not a store file"), 1u);
      store->setObject("mine", "key");
    }
    const auto aside = setAsideStoreFiles(path, "foreign");
    ASSERT_EQ(aside.size(), 1u);
    // The one entry is the table from the case itself; its INTEGER PRIMARY KEY needs no index of
    // its own. Tables of the store would raise the count.
    EXPECT_EQ(integerOfStoreFile(aside[0], "SELECT count(*) FROM sqlite_master"), 1);  // nothing added to it
    EXPECT_EQ(reopenedQuietly(path)->objectForKey("key"), ZMObject("mine"));
  }
}

TEST(ZMUserDefaults, AChangeTheFileRefusesIsLeftOutAndTheRestOfItsBatchIsWritten) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  // Gets the file and its tables made before the trigger is added, with a first row that the
  // trigger cannot touch.
  store->setObject(0, "first");
  ASSERT_TRUE(store->synchronize());
  // A trigger makes SQLite fail the insert of a single key while all others go through, which
  // gives a refused write without any damage to the file.
  ASSERT_TRUE(executeOnStoreFile(path,
                                 "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.key = 'refused' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused by the file'); END"));
  {
    ConsoleCapture console;
    store->setObject(1, "before");
    store->setObject(2, "refused");
    store->setObject(3, "after");
    // True although one change was left out: the refusal is reported by the warning, not by the
    // result.
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(console.countContaining("key \"refused\""), 1u);
    store->setObject(4, "later");
    EXPECT_TRUE(store->synchronize());
    // The refused change is not tried again with the next batch, otherwise a second warning would
    // appear here.
    EXPECT_EQ(console.size(), 1u);
  }
  EXPECT_EQ(store->objectForKey("refused"), ZMObject(2));  // memory keeps it
  const auto rows = rowsOfStoreFile(path);
  for (const char* key : {"first", "before", "after", "later"}) EXPECT_EQ(rows.count(key), 1u) << key;
  EXPECT_EQ(rows.count("refused"), 0u);
}

TEST(ZMUserDefaults, StoreFilesAreCreatedForTheirOwnerOnly) {
  // Under this mask an ordinary new file would get mode 0644, so the 0600 expected below must come
  // from the store itself. The mask belongs to the whole process and is put back at the end.
  const mode_t savedMask = umask(022);
  ZMTemporaryDirectory folder;
  // The permission bits without the file type. A file that is missing gives 0 and so fails the
  // comparison.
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
    // Checked while the store is open, because SQLite's -wal and -shm files exist beside the
    // database while it is in use.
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
  // The link stands where the store makes its lock file, so opening it would reach precious.txt.
  std::filesystem::create_symlink(target, path + ".lock");
  ConsoleCapture console;
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  EXPECT_FALSE(store->isPersistent());
  EXPECT_TRUE(console.contains("symbolic link"));
  // The buffer is larger than the eight characters and filled with zeros. Through c_str() the
  // comparison ends at the first zero, so text added to the file or cut from it would both be
  // noticed.
  std::string kept(64, '\0');
  std::ifstream(target).read(kept.data(), static_cast<std::streamsize>(kept.size()));
  EXPECT_EQ(kept.c_str(), std::string("precious"));
  // The refusal comes before anything is made: no database has been started at the path.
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
  // Without its file the store still works as one in memory.
  EXPECT_TRUE(store->setObject(1, "key"));
  EXPECT_EQ(store->objectForKey("key"), ZMObject(1));
  EXPECT_FALSE(store->synchronize());  // meant to persist, and cannot

  auto memory = ZMUserDefaults::inMemoryUserDefaults();
  EXPECT_FALSE(memory->isPersistent());
  // A store that was made for memory has no file to fall behind, so its synchronize succeeds.
  EXPECT_TRUE(memory->synchronize());
}

// A file of mode 0444 is read, and nothing is written to it or beside it, also by the superuser,
// whom the mode alone would not stop: the store opens it read-only. A value that refers to lists
// (a queue's) is left out: a removal from it could not be recorded.
TEST(ZMUserDefaults, AReadOnlyFileIsReadAndNeverWrittenAndItsListsAreLeftOut) {
  ZMTemporaryDirectory folder;
  // '#', '?' and '%' have a meaning in SQLite's URI file names. The store has to open the file by
  // its exact name all the same.
  const std::string path = folder.file("read only #1?%.sqlite");
  const ZMObject settings(ZMDictionary{{"zmtracker_wait", 30}, {"id", "ZI0123"}});
  ZMStoredList list;
  for (int i = 0; i < 3; ++i) list.append(element(i));
  {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    ASSERT_TRUE(store->setObject(settings, "settings"));
    ASSERT_TRUE(store->setObject(true, "flag"));
    ASSERT_TRUE(store->setObject(recordOf(list), "queue"));
    ASSERT_TRUE(store->synchronize());
  }
  // Maps each file name in the folder to its whole contents, so a changed byte shows as well as a
  // log or lock file that was added.
  const auto folderContents = [&folder] {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      std::string bytes(std::filesystem::file_size(entry.path()), '\0');
      std::ifstream(entry.path(), std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      contents[entry.path().filename().string()] = bytes;
    }
    return contents;
  };
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  const auto before = folderContents();
  // Two openings in a row: the second shows that the change made in memory by the first left no
  // trace.
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    ConsoleCapture console;
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    EXPECT_FALSE(store->isPersistent());
    // The full path is part of the expected text, which also shows that its special characters
    // come through unchanged.
    EXPECT_EQ(console.countContaining("cannot write the store file " + path + " (it is read-only)"), 1u);
    EXPECT_TRUE(console.contains("no queued request is restored from it"));
    EXPECT_TRUE(console.contains("(1 stored lists left out)"));
    EXPECT_EQ(store->objectForKey("settings"), settings);
    EXPECT_EQ(store->objectForKey("flag"), ZMObject(true));
    EXPECT_TRUE(store->objectForKey("queue").isNil());
    // A change is kept in memory only: the next launch reads the file as it was.
    EXPECT_TRUE(store->objectForKey("changed").isNil());
    EXPECT_TRUE(store->setObject("in memory", "changed"));
    EXPECT_EQ(store->objectForKey("changed"), ZMObject("in memory"));
    EXPECT_FALSE(store->synchronize());
    // Resigning active makes an ordinary store write, as tested above. Here it must leave the
    // folder as it was.
    ZMNotificationCenter::defaultCenter().postNotificationName(kZMApplicationWillResignActiveNotification);
  }
  // Compared whole, not printed: a difference would print the file.
  EXPECT_TRUE(folderContents() == before) << "the folder changed";
}

// What a crash left in the write-ahead log of a file that is now read-only is read too.
TEST(ZMUserDefaults, AReadOnlyFileIsReadWithTheLogACrashLeft) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  const std::string copy = folder.file("copy.sqlite");
  auto store = ZMUserDefaults::userDefaultsWithPath(path);
  ASSERT_TRUE(store->setObject("in the log", "late"));
  ASSERT_TRUE(store->synchronize());
  // The files as a crash would leave them, the log not yet written back.
  std::filesystem::copy_file(path, copy);
  // Copied while the store is still open, since the log would be written back and removed when its
  // last connection closes in an orderly way.
  std::filesystem::copy_file(path + "-wal", copy + "-wal");
  // Guards the test itself: with an empty log there would be nothing left for the read-only open
  // to take from it.
  ASSERT_GT(std::filesystem::file_size(copy + "-wal"), 0u);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read);
  ConsoleCapture console;
  auto readOnly = ZMUserDefaults::userDefaultsWithPath(copy);
  EXPECT_FALSE(readOnly->isPersistent());
  EXPECT_EQ(readOnly->objectForKey("late"), ZMObject("in the log"));
  EXPECT_TRUE(console.contains("(it is read-only)"));
}

// Eight threads share one store. Each has a key of its own, and all of them write to one common
// key, with reads and synchronizes in between.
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
          // At 0, 50, 100, 150, 200 and 250, which is six times per thread, so that synchronizes
          // from several threads meet each other and the background writing.
          if (i % 50 == 0) store->synchronize();
          // No other thread writes this key, so the read must give what this thread has just set,
          // whatever the others do.
          EXPECT_EQ(store->objectForKey(own), ZMObject(ZMArray{t, i}));
          // At most the eight keys of the threads and "shared", which makes nine.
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
  // Whichever thread wrote last, its last write was 299, so the outcome is the same for every
  // order of the threads.
  EXPECT_EQ(store->objectForKey("shared"), ZMObject(kWrites - 1));
}

TEST(ZMUserDefaults, TheStandardStoreOpensOnceAtTheHostsPathAndCanBeReplaced) {
  ZMTemporaryDirectory folder;
  // The path is set before the standard store is first asked for, as that is when it is opened.
  ZMUserDefaults::setStandardStorePath(folder.file("standard.sqlite"));
  EXPECT_EQ(ZMUserDefaults::standardStorePath(), folder.file("standard.sqlite"));
  const auto standard = ZMUserDefaults::standardUserDefaults();
  EXPECT_TRUE(standard->isPersistent());
  // The same object again, not a second store on the same file.
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), standard);
  standard->setObject("standard", "which");
  ASSERT_TRUE(standard->synchronize());
  EXPECT_EQ(rowsOfStoreFile(folder.file("standard.sqlite")).count("which"), 1u);

  const auto memory = ZMUserDefaults::inMemoryUserDefaults();
  ZMUserDefaults::setStandardUserDefaults(memory);
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), memory);
  // Passing nullptr ends the replacement and brings back the store that was opened before, not a
  // new one.
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  EXPECT_EQ(ZMUserDefaults::standardUserDefaults(), standard);
  // The path lies in this test's temporary folder, so it must not stay set for the tests that
  // follow.
  ZMUserDefaults::setStandardStorePath("");
}

TEST(ZMUserDefaults, TheDefaultPathLiesInTheUsersDataFolder) {
  // The first case has an absolute XDG_DATA_HOME and uses it. In the other three it is unset,
  // relative or empty, and the path falls back to .local/share in the home folder.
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
  // Copies the value, since the pointer from getenv may no longer be valid once setenv has changed
  // the variable. An unset variable is kept apart from an empty one.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Sets the variable or, without a value, removes it. The loop uses it for its cases too, which
  // is how the case with an unset variable is made.
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  };
  const auto xdg = saved("XDG_DATA_HOME");
  const auto home = saved("HOME");
  for (const auto& c : cases) {
    restore("XDG_DATA_HOME", c.xdgDataHome ? std::optional<std::string>(c.xdgDataHome) : std::nullopt);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(ZMUserDefaults::defaultStorePath(), c.path);
    // With no path given by the host, the standard store's path is the default one, and it follows
    // the environment from one case to the next.
    EXPECT_EQ(ZMUserDefaults::standardStorePath(), c.path);
  }
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
