// How a tracker comes into being and ends: the entries and the parameters they refuse, the
// deprecated app id, the host's one configuration, the guard before it, the server's configuration,
// invalidate, the "INITIALIZED" entry at each level, the Xamarin entry and the rule of one tracker
// per storage id.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The tests count log entries by these texts. If the tracker's wording changes, change it here
// too: a count expected to be 1 then fails, but one expected to be 0 passes without checking
// anything.
constexpr const char* kNoDictionaryError =
    "ERROR - The initialization of the tracker failed because you MUST provide a parametersDictionary";
// Expected for a dictionary that names nobody, including one whose app GUID is empty or an array,
// or whose partner name is empty: an unusable value counts as a missing one.
constexpr const char* kNoAppIdError =
    "ERROR - The initialization of the tracker failed because you MUST provide an app id OR a partner name";
// Each of the two guard checks adds this entry when it fails, so the guard test can follow its
// calls by the running count.
constexpr const char* kGuardWarning =
    "WARNING - A public method was called before the designated initializer was used.  Request dropped.";
constexpr const char* kMultipleConfigureWarning =
    "WARNING - The configure method was attempted to be called multiple times from the host app.";
constexpr const char* kDeprecatedAppIdEntry = "WARNING - The deprecated key 'zumbrilAppId' was found";
constexpr const char* kStorageIdInUseError =
    "ERROR - The configuration of the tracker was refused because another tracker of this process uses the same "
    "storage id.";

// Overrides nothing. The tests use it for its address, to see which delegate a tracker holds or
// that it holds none.
class RecordingDelegate : public ZumbrilTrackerDelegate {};

// The same storage id is needed to read the value back: the app GUID is looked up in the store
// under "abc", which shows that the setting was stored for that id and not just kept in memory.
TEST_F(TrackerTest, AHostConfigurationMakesTheTrackerConfiguredWithItsSettings) {
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  EXPECT_TRUE(tracker->configuredBool());
  EXPECT_EQ(internals(tracker).appGUIDStringValid()->valueString(), ZMObject("app-guid"));
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString().stringValue().size(), 34u);
  EXPECT_EQ(storedRawValue("Tracker.appGUIDStringValid", "abc"), ZMObject("app-guid"));
  EXPECT_EQ(count("INITIALIZED"), 1u);
}

// The host's four ways in, each given the same refused and accepted dictionaries.
struct Entry {
  // Goes into the trace of a failing round, together with the name of the parameters case.
  const char* name;
  // The configured tracker, or nullptr.
  std::function<std::shared_ptr<ZumbrilTracker>(const ZMObject&)> configure;
};

// Wraps the entries in one signature so that a single loop can drive them. None is given a
// delegate, and the list is built once, on the first call.
const std::vector<Entry>& hostEntries() {
  static const std::vector<Entry> entries = {
      {"initWithParametersDictionary",
       [](const ZMObject& parameters) { return ZumbrilTracker::initWithParametersDictionary(parameters, nullptr); }},
      {"initXamarinWithParametersDictionary",
       [](const ZMObject& parameters) {
         return ZumbrilTracker::initXamarinWithParametersDictionary(parameters, nullptr);
       }},
      {"initZumbrilWithParams",
       [](const ZMObject& parameters) { return ZumbrilTracker::initZumbrilWithParams(parameters); }},
      {"shared and configure",
       [](const ZMObject& parameters) {
         // configureWithParametersDictionary reports no result here, so the outcome is read from
         // configuredBool(). A refused shared tracker is turned into nullptr, which is how the
         // three init entries show a refusal.
         auto tracker = ZumbrilTracker::shared();
         tracker->configureWithParametersDictionary(parameters, nullptr);
         return tracker->configuredBool() ? tracker : nullptr;
       }},
  };
  return entries;
}

// Runs 4 entries with 9 dictionaries each, 36 rounds in all. Six of the dictionaries are refused
// and three accepted, and every entry must agree on which.
TEST_F(TrackerTest, EachEntryRefusesMissingParametersAndTakesAnAppGUIDOrAPartnerName) {
  struct Parameters {
    const char* what;
    ZMObject parameters;
    // The log text expected exactly once when the dictionary is refused.
    const char* error;  // nullptr: accepted
  };
  // The first two cases fail for want of a dictionary, the next four because the dictionary has no
  // usable app GUID or partner name. In the seventh an empty app GUID does no harm, since the
  // partner name is enough by itself.
  const std::vector<Parameters> cases = {
      {"no dictionary", ZMObject(), kNoDictionaryError},
      {"not a dictionary", ZMObject("app-guid"), kNoDictionaryError},
      {"empty", ZMObject(ZMDictionary{}), kNoAppIdError},
      {"an empty app GUID", ZMObject(ZMDictionary{{"appGUIDString", ZMObject("")}}), kNoAppIdError},
      {"an app GUID of the wrong kind", ZMObject(ZMDictionary{{"appGUIDString", ZMObject(ZMArray{"a"})}}),
       kNoAppIdError},
      {"an empty partner name", ZMObject(ZMDictionary{{"partnerNameString", ZMObject("")}}), kNoAppIdError},
      {"an empty app GUID and a partner name",
       ZMObject(ZMDictionary{{"appGUIDString", ZMObject("")}, {"partnerNameString", ZMObject("partner")}}), nullptr},
      {"an app GUID", parameters(), nullptr},
      {"only the deprecated app id", ZMObject(ZMDictionary{{"zumbrilAppId", ZMObject("old-guid")}}), nullptr},
  };
  for (const Entry& entry : hostEntries()) {
    for (const Parameters& parametersCase : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + parametersCase.what);
      // The counts below are exact, so the entries of the round before have to go first.
      log_.clear();
      const auto tracker = keep(entry.configure(parametersCase.parameters));
      if (parametersCase.error) {
        EXPECT_FALSE(tracker);
        EXPECT_EQ(count(parametersCase.error), 1u);
        EXPECT_EQ(count("INITIALIZED"), 0u);
        // For the three init entries this shows that the refusal did not configure the shared
        // tracker in passing. For the fourth it asks the very tracker that was refused.
        EXPECT_FALSE(ZumbrilTracker::shared()->configuredBool());
      } else {
        ASSERT_TRUE(tracker);
        EXPECT_TRUE(tracker->configuredBool());
        // The deprecated app id is accepted with a warning, so no accepted case may log an error.
        EXPECT_EQ(count("ERROR"), 0u);
        EXPECT_EQ(count("INITIALIZED"), 1u);
      }
      // Both kinds of tracker are ended before the next round. The accepted dictionaries carry no
      // storage id, so a tracker still holding that claim would have the next one refused, and
      // shared() would hand out the configured tracker again.
      releaseTrackers();
      ZumbrilTracker::shared()->invalidate();
      runUntilIdle();
      useStore();
    }
  }
}

// Checks the old key alone and then beside an app GUID. The warning comes in both halves, but the
// old value is used in the first one only.
TEST_F(TrackerTest, TheDeprecatedAppIdStandsInForAnAbsentAppGUIDWithItsWarning) {
  auto tracker = configuredTracker(ZMObject(ZMDictionary{{"zumbrilAppId", ZMObject("old-guid")}}));
  ASSERT_TRUE(tracker);
  ASSERT_EQ(count(kDeprecatedAppIdEntry), 1u);
  // 3 is the level of a warning: the entry belongs to the tracker's ordinary warnings and does not
  // stop the configuration.
  EXPECT_EQ(entries(kDeprecatedAppIdEntry).at(0).objectForKey("logLevelEnum"), ZMObject(3));
  // The old value takes the place of the passed parameter itself, and the app GUID setting then
  // gets its value from there.
  EXPECT_EQ(internals(tracker).appGUIDPassedParameterStringValid()->valueString(), ZMObject("old-guid"));
  EXPECT_EQ(internals(tracker).appGUIDStringValid()->valueString(), ZMObject("old-guid"));

  // Beside an app GUID it is still warned about, and the app GUID wins.
  tracker.reset();
  // The first half has stored "old-guid", and a stored app GUID takes precedence over a passed
  // one. The second half therefore starts on another store, with the first tracker let go.
  releaseTrackers();
  useStore();
  log_.clear();
  tracker = configuredTracker(parameters({{"zumbrilAppId", ZMObject("old-guid")}}));
  ASSERT_TRUE(tracker);
  EXPECT_EQ(count(kDeprecatedAppIdEntry), 1u);
  EXPECT_EQ(internals(tracker).appGUIDPassedParameterStringValid()->valueString(), ZMObject("app-guid"));
}

// The second dictionary differs from the first in every value it shares with it and adds a storage
// id, so whichever part of it got through would show in one of the checks.
TEST_F(TrackerTest, ASecondHostConfigurationChangesNothing) {
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  auto tracker = ZumbrilTracker::shared();
  tracker->configureWithParametersDictionary(
      parameters({{"customIdString", ZMObject("c-1")}, {"logLevelEnum", ZMObject(5)}}), first);
  ASSERT_TRUE(tracker->configuredBool());
  // Taken before the second call, to be compared with what the tracker holds after it.
  const ZMObject configuredDate = internals(tracker).configuredDate();
  const ZMObject deviceId = internals(tracker).deviceIdStringValid()->valueString();
  // Moves the virtual clock on. Without this a configured date written anew by the second call
  // would equal the first one and go unnoticed.
  advanceBy(5);
  log_.clear();

  tracker->configureWithParametersDictionary(
      ZMObject(ZMDictionary{{"appGUIDString", ZMObject("other-guid")},
                            {"customIdString", ZMObject("c-2")},
                            {"logLevelEnum", ZMObject(2)},
                            {"storageIdString", ZMObject("other")}}),
      second);
  // The repeated call is answered with a warning and no second "INITIALIZED" entry, so it stops
  // before the end of a host configuration.
  EXPECT_EQ(count(kMultipleConfigureWarning), 1u);
  EXPECT_EQ(count("INITIALIZED"), 0u);
  // The delegate passed with the ignored call is ignored as well; the first one goes on being
  // told.
  EXPECT_EQ(tracker->trackerDelegate(), first);
  EXPECT_EQ(internals(tracker).configuredDate(), configuredDate);
  EXPECT_EQ(internals(tracker).customIdStringValid()->valueString(), ZMObject("c-1"));
  EXPECT_EQ(internals(tracker).logLevelEnumValid()->valueInteger(), 5);
  // The log controller is shared by the whole process, so the level is checked there too: it must
  // stay 5 and not become the 2 of the second call.
  EXPECT_EQ(ZumbrilLogController::shared().logLevelEnum(), 5u);
  EXPECT_EQ(internals(tracker).appGUIDPassedParameterStringValid()->valueString(), ZMObject("app-guid"));
  // The first dictionary had no storage id. Had "other" been taken, the tracker would go on with
  // another set of stored values, which the unchanged device id below rules out as well.
  EXPECT_TRUE(internals(tracker).storageIdStringValid()->valueString().isNil());
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString(), deviceId);
}

TEST_F(TrackerTest, TheGuardDropsCallsBeforeTheHostConfigurationWithItsWarning) {
  auto tracker = ZumbrilTracker::shared();
  // Each failed check logs one warning: two for this pair, then a third after the refused
  // configuration. The log is not cleared in between, so the expected counts add up.
  EXPECT_FALSE(internals(tracker).configurationGuardCheckSuccessfulBool());
  EXPECT_FALSE(internals(tracker).netTransaction_configurationGuardCheckSuccessfulBool(nullptr));
  EXPECT_EQ(count(kGuardWarning), 2u);
  // A refused configuration leaves it closed.
  tracker->configureWithParametersDictionary(ZMObject(ZMDictionary{}), nullptr);
  EXPECT_FALSE(internals(tracker).configurationGuardCheckSuccessfulBool());
  EXPECT_EQ(count(kGuardWarning), 3u);

  // The same tracker object can be configured after a refusal, and that opens both guards.
  tracker->configureWithParametersDictionary(parameters(), nullptr);
  log_.clear();
  EXPECT_TRUE(internals(tracker).configurationGuardCheckSuccessfulBool());
  EXPECT_TRUE(internals(tracker).netTransaction_configurationGuardCheckSuccessfulBool(nullptr));
  EXPECT_EQ(count(kGuardWarning), 0u);
}

// The value stored for a key, read from the store's file behind the store's back.
ZMObject storedOnDisk(const std::string& path, const std::string& key) {
  // Opens a second, read-only connection, so it sees what has been committed to the file and not
  // what the store object still holds in memory. A failed open, a failed statement or a missing
  // row gives nil, which then fails the caller's comparison.
  sqlite3* database = nullptr;
  ZMObject found;
  if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT value FROM entries WHERE key = ?1", -1, &statement, nullptr) ==
        SQLITE_OK) {
      // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite take its own copy of the key,
      // and -1 means that the text runs up to its terminating zero.
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        // The blob is taken with its byte count, so zero bytes inside it do not end it. It belongs
        // to the statement and is gone after sqlite3_finalize, so it has to be decoded before
        // that.
        found = ZMStoreEncoding::decode(std::string_view(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
      }
    }
    // Reached after a failed prepare too: the statement is then null, for which SQLite does
    // nothing.
    sqlite3_finalize(statement);
  }
  // Also needed when the open failed, since SQLite usually hands back a handle in that case too.
  sqlite3_close(database);
  return found;
}

// The server's configuration goes through the tracker after the host's. It may change settings,
// but it must not repeat what belongs to the host's call: the two log entries, the configured date
// and the check for a second configuration.
TEST_F(TrackerTest, TheServerConfigurationSetsAndStoresTheInitFlagWithoutTheHostsEnding) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  // The store needs a file of a known path here, because storedOnDisk reads that file through a
  // connection of its own.
  useStore(ZMUserDefaults::userDefaultsWithPath(path));
  // Level 6 is trace, the level at which the user defaults are dumped. With the dump counted once
  // here, a second one caused by the server's configuration would be seen below.
  auto tracker = configuredTracker(parameters({{"logLevelEnum", ZMObject(6)}}));
  ASSERT_TRUE(tracker);
  ASSERT_EQ(count("INITIALIZED"), 1u);
  ASSERT_EQ(count("STARTING STANDARD USER DEFAULTS"), 1u);
  // False before the server's configuration, so the true found afterwards must come from it.
  EXPECT_FALSE(internals(tracker).trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  const ZMObject configuredDate = internals(tracker).configuredDate();

  // The dictionary has the shape of an init answer: the settings sit under "flags". The wait of 30
  // has to arrive in the batch flush interval, which is read back from the file below.
  serverConfigure(tracker, ZMObject(ZMDictionary{{"flags", ZMObject(ZMDictionary{{"zmtracker_wait", 30}})}}));
  EXPECT_TRUE(internals(tracker).trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  // Written out at once, not behind.
  const std::string key = storedKey("Tracker.trackerInitNetTransactionFirstCompletedBoolValid");
  // A setting is stored as a dictionary with the value under "valueObject". The test runs no queue
  // between the configuration and this read, so a write put off until later would be missed and
  // fail here.
  EXPECT_EQ(storedOnDisk(path, key).objectForKey("valueObject"), ZMObject(true));
  EXPECT_EQ(storedOnDisk(path, storedKey("Tracker.batchFlushTimeIntervalValid")).objectForKey("valueObject"),
            ZMObject(30));
  EXPECT_EQ(count("INITIALIZED"), 1u);
  EXPECT_EQ(count("STARTING STANDARD USER DEFAULTS"), 1u);
  // The rule of one configuration is for the host: the server's must not be taken for a second
  // attempt.
  EXPECT_EQ(count(kMultipleConfigureWarning), 0u);
  EXPECT_TRUE(tracker->configuredBool());
  EXPECT_EQ(internals(tracker).configuredDate(), configuredDate);
  // Lets the trackers go while the folder with the store's file still exists; the folder is
  // destroyed when the test returns.
  releaseTrackers();
}

TEST_F(TrackerTest, TheUserDefaultsAreDumpedAtTraceOnTheHostsConfiguration) {
  // A key of the host's own, which the tracker has no use for. Finding it in the dump shows that
  // the dump takes in the whole store and not just the tracker's settings.
  store_->setObject(ZMObject("kept"), "host.key");
  // The level is given by name here, and the entry below carries its number, 6.
  auto tracker = configuredTracker(parameters({{"logLevelEnum", ZMObject("trace")}}));
  ASSERT_TRUE(tracker);
  const auto dumps = entries("STARTING STANDARD USER DEFAULTS");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].objectForKey("logLevelEnum"), ZMObject(6));
  EXPECT_EQ(dumps[0].objectForKey("classNameString"), ZMObject("Tracker"));
  const ZMObject dumped = dumps[0].objectForKey("dictionary").objectForKey("standardUserDefaultsDictionary");
  EXPECT_EQ(dumped.objectForKey("host.key"), ZMObject("kept"));
  // The device id is already in the dump, so the dump is taken after the tracker has stored its
  // settings.
  EXPECT_TRUE(dumped.objectForKey(storedKey("Tracker.deviceIdStringValid")).isDictionary());
}

// Invalidating drops the delegate of either kind of tracker. The place of the shared tracker is
// vacated only by the tracker that holds it at that moment.
TEST_F(TrackerTest, InvalidateOfTheSharedTrackerLetsSharedMakeANewOneAndOfAnOwnTrackerLeavesItAlone) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto shared = ZumbrilTracker::shared();
  EXPECT_EQ(ZumbrilTracker::shared(), shared);
  shared->configureWithParametersDictionary(parameters(), delegate);
  ASSERT_TRUE(shared->configuredBool());
  shared->invalidate();
  EXPECT_TRUE(shared->invalidatedBool());
  EXPECT_EQ(shared->trackerDelegate(), nullptr);
  EXPECT_TRUE(shared->configuredBool()) << "it keeps its settings and stored values";
  // The vacated place is filled by the next call of shared(), with a tracker that is neither
  // configured nor invalidated and needs a configuration of its own.
  auto next = ZumbrilTracker::shared();
  EXPECT_NE(next, shared);
  EXPECT_FALSE(next->configuredBool());
  EXPECT_FALSE(next->invalidatedBool());
  shared->invalidate();  // no longer the shared one: changes nothing
  EXPECT_EQ(ZumbrilTracker::shared(), next);

  // A tracker made by an init entry never held the shared place, so ending it must leave the
  // current shared tracker in place and valid.
  auto own = configuredTracker(parameters({{"storageIdString", ZMObject("own")}}), delegate);
  ASSERT_TRUE(own);
  own->invalidate();
  EXPECT_TRUE(own->invalidatedBool());
  EXPECT_EQ(own->trackerDelegate(), nullptr);
  EXPECT_EQ(ZumbrilTracker::shared(), next);
  EXPECT_FALSE(next->invalidatedBool());
}

TEST_F(TrackerTest, AReleasedTrackerSaysItWillDealloc) {
  {
    // Not passed through keep(), unlike in most tests here: this variable is the test's one
    // reference, and leaving the block gives it up.
    auto tracker = ZumbrilTracker::initWithParametersDictionary(parameters(), nullptr);
    ASSERT_TRUE(tracker);
    log_.clear();
  }
  // The entry is looked for once the queued work has run, since work still under way may hold the
  // tracker beyond the block.
  runUntilIdle();
  const auto said = entries("WARNING - WILL DEALLOC");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].objectForKey("logLevelEnum"), ZMObject(3));
  EXPECT_THAT(said[0].objectForKey("dictionary").objectForKey("discussionString").stringValue(),
              ::testing::StartsWith("If you did not intend for the tracker to dealloc"));
}

// The "INITIALIZED" entry's sections at each log level.
TEST_F(TrackerTest, TheInitializedEntryAtEachLevel) {
  // Each list extends the one before: 2 sections at info, 6 at debug, 8 at trace.
  const std::vector<std::string> info = {"versionString", "logLevelEnumNameString"};
  std::vector<std::string> debug = info;
  debug.insert(debug.end(), {"isSharedInstanceBool", "requestedAppGUIDString", "appGUIDString", "deviceIdString"});
  std::vector<std::string> trace = debug;
  trace.insert(trace.end(), {"idfaString", "idfvString"});
  struct Level {
    ZMObject logLevelEnum;
    // Whether the entry is printed. It is found by entries() at every level tested, even where the
    // level keeps it from being written out.
    bool written;
    // Points at one of the three lists above and is compared by address further down, so a row
    // must name the list itself and not a copy of it.
    const std::vector<std::string>* sections;
    const char* levelName;
  };
  // Levels are given by name and by number in turn, so both forms are tried. The "warn" row needs
  // a list too, but its sections are not looked at, as nothing is printed.
  const std::vector<Level> levels = {
      {ZMObject("warn"), false, &info, "warn"},
      {ZMObject(4), true, &info, "info"},
      {ZMObject("debug"), true, &debug, "debug"},
      {ZMObject(6), true, &trace, "trace"},
  };
  for (const Level& level : levels) {
    SCOPED_TRACE(level.levelName);
    useStore();
    // An app GUID stored by an earlier release differs from the one passed: the requested one is
    // shown too.
    store_->setObject(ZMObject("stored-guid"), storedKey("appId", "abc"));
    // Clears what the steps before have logged, since exactly one "INITIALIZED" entry is expected.
    log_.clear();
    auto tracker = ZumbrilTracker::shared();
    tracker->configureWithParametersDictionary(
        parameters({{"logLevelEnum", level.logLevelEnum}, {"storageIdString", ZMObject("abc")}}), nullptr);
    ASSERT_TRUE(tracker->configuredBool());
    const auto found = entries("INITIALIZED");
    ASSERT_EQ(found.size(), 1u);
    const ZMObject entry = found[0];
    // The entry itself has level 4, info. A tracker set to warn, 3, therefore does not print it,
    // while 4, 5 and 6 do.
    EXPECT_EQ(entry.objectForKey("logLevelEnum"), ZMObject(4));
    EXPECT_EQ(entry.objectForKey("classNameString"), ZMObject("ZumbrilTracker"));
    // The storage id follows the word in brackets, which tells the trackers of one process apart
    // in the log.
    EXPECT_THAT(entry.objectForKey("formattedString").stringValue(), ::testing::StartsWith("INITIALIZED (abc)"));
    bool printed = false;
    // records() holds what was really printed, so this is where the log level shows its effect.
    for (const std::string& record : log_.records()) printed = printed || record.find("INITIALIZED") != std::string::npos;
    EXPECT_EQ(printed, level.written);
    if (level.written) {
      std::vector<std::string> names;
      for (const auto& [name, detail] : entry.objectForKey("dictionary").dictionaryValue()) names.push_back(name);
      // Compared as a whole and in any order: a section too many, such as the device id at info,
      // fails as much as a missing one.
      EXPECT_THAT(names, UnorderedElementsAreArray(*level.sections));
      const ZMObject sections = entry.objectForKey("dictionary");
      EXPECT_EQ(sections.objectForKey("versionString"), tracker->sdkVersionString());
      EXPECT_EQ(sections.objectForKey("logLevelEnumNameString"), ZMObject(level.levelName));
      // True for debug and trace, whose lists are not the info list. At info these sections do not
      // exist.
      if (level.sections != &info) {
        EXPECT_EQ(sections.objectForKey("isSharedInstanceBool"), ZMObject(true));
        // The passed value is "app-guid" but the stored "stored-guid" is the one in use. The
        // requested one is shown because the two differ.
        EXPECT_EQ(sections.objectForKey("requestedAppGUIDString"), ZMObject("app-guid"));
        EXPECT_EQ(sections.objectForKey("appGUIDString"), ZMObject("stored-guid"));
        EXPECT_EQ(sections.objectForKey("deviceIdString"), internals(tracker).deviceIdStringValid()->valueString());
      }
      // The advice about a released app belongs to debug and trace. The search looks for the whole
      // sentence, so a change of its wording has to be made here too.
      const bool advised = entry.objectForKey("formattedString").stringValue().find(
                               "Please be advised that your log level is set higher than is recommended for a "
                               "released app.") != std::string::npos;
      EXPECT_EQ(advised, level.sections != &info);
    }
    // All four rounds use the shared tracker and the storage id "abc". Without ending this one,
    // the next round's configuration would be a second one on the same tracker and change nothing.
    tracker->invalidate();
    tracker.reset();
    runUntilIdle();
  }
}

// The opposite of the case before: no storage id gives no brackets, and a tracker from an init
// entry is not the shared one.
TEST_F(TrackerTest, TheInitializedEntryOfAnOwnTrackerWithoutAStorageIdAndWithTheSameAppGUID) {
  auto tracker = configuredTracker(parameters({{"logLevelEnum", ZMObject(5)}}));
  ASSERT_TRUE(tracker);
  const auto found = entries("INITIALIZED");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].objectForKey("formattedString").stringValue().find("INITIALIZED ("), std::string::npos);
  const ZMObject sections = found[0].objectForKey("dictionary");
  EXPECT_EQ(sections.objectForKey("isSharedInstanceBool"), ZMObject(false));
  // Passed and used app GUID are the same here, so the requested one is left out although the
  // level is debug.
  EXPECT_TRUE(sections.objectForKey("requestedAppGUIDString").isNil());
  EXPECT_EQ(sections.objectForKey("appGUIDString"), ZMObject("app-guid"));
}

TEST_F(TrackerTest, TheXamarinEntryMarksTheVersionExtensionOverTheHosts) {
  auto tracker = keep(ZumbrilTracker::initXamarinWithParametersDictionary(
      parameters({{"versionExtension", ZMObject(" (Unity)")}, {"logLevelEnum", ZMObject(4)}}), nullptr));
  ASSERT_TRUE(tracker);
  // The entry replaces the host's extension and does not append to it: the setting equals the
  // entry's own text exactly.
  EXPECT_EQ(internals(tracker).versionExtensionStringValid()->valueString(), ZMObject(" (Xamarin)"));
  EXPECT_THAT(tracker->sdkVersionString().stringValue(), ::testing::EndsWith(" (Xamarin)"));
  EXPECT_EQ(entries("INITIALIZED").at(0).objectForKey("dictionary").objectForKey("versionString"),
            tracker->sdkVersionString());
}

// Two trackers on one storage id would own the same stored queue lists: the later host
// configuration is refused while the tracker that claimed the id is alive.
TEST_F(TrackerTest, ALaterTrackerOnAStorageIdInUseIsRefusedUntilTheFirstIsInvalidatedAndThenTakesItsQueuesOver) {
  // Claims the storage id "s" and holds it until it is invalidated further down.
  auto first = configuredTracker(parameters({{"storageIdString", ZMObject("s")}}));
  ASSERT_TRUE(first);
  log_.clear();
  // An init entry answers a refusal with nullptr, so the host is left with no half-configured
  // tracker.
  EXPECT_FALSE(ZumbrilTracker::initWithParametersDictionary(parameters({{"storageIdString", ZMObject("s")}}), nullptr));
  ASSERT_EQ(count(kStorageIdInUseError), 1u);
  // The error names the storage id, so that a host with several trackers can tell which one
  // clashed.
  EXPECT_EQ(entries(kStorageIdInUseError).at(0).objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"storageIdString", ZMObject("s")}}));
  EXPECT_EQ(count("INITIALIZED"), 0u);
  // Other storage ids are free.
  EXPECT_TRUE(configuredTracker(parameters({{"storageIdString", ZMObject("t")}})));
  // Having no storage id counts as an id of its own, apart from "s" and "t".
  EXPECT_TRUE(configuredTracker(parameters()));

  // Refused, it stays unconfigured and may be configured later.
  auto delegate = std::make_shared<RecordingDelegate>();
  // init() gives a tracker without configuring it. The test needs such an object to see what a
  // refusal leaves behind and to configure the same one again later.
  auto later = keep(ZumbrilTracker::init());
  later->configureWithParametersDictionary(parameters({{"storageIdString", ZMObject("s")}}), delegate);
  EXPECT_FALSE(later->configuredBool());
  EXPECT_TRUE(internals(later).configuredDate().isNil());
  EXPECT_FALSE(internals(later).configurationGuardCheckSuccessfulBool());
  // The delegate passed with the refused call is not kept either, so it gets no calls from a
  // tracker that never started.
  EXPECT_EQ(later->trackerDelegate(), nullptr);
  // The second refusal in this test; the log has not been cleared since the first.
  EXPECT_EQ(count(kStorageIdInUseError), 2u);

  // Invalidated, the first one may live on a while: the later one does not wait for it, and goes
  // on with its queues (one set of queues for the storage id).
  first->invalidate();
  log_.clear();
  // The test still holds the first tracker, so what frees the storage id is its invalidation and
  // not its destruction.
  later->configureWithParametersDictionary(parameters({{"storageIdString", ZMObject("s")}}), delegate);
  EXPECT_TRUE(later->configuredBool());
  EXPECT_TRUE(internals(later).configurationGuardCheckSuccessfulBool());
  EXPECT_EQ(later->trackerDelegate(), delegate);
  EXPECT_EQ(count("INITIALIZED"), 1u);
  EXPECT_EQ(count(kStorageIdInUseError), 0u);
  // The very same queue objects, not new ones reading the same stored lists: two sets on one
  // storage id would each own those lists. The invalidated tracker still refers to them.
  EXPECT_EQ(internals(later).batchNetTransactionQueue(), internals(first).batchNetTransactionQueue());
  EXPECT_EQ(internals(later).sendNetTransactionQueue(), internals(first).sendNetTransactionQueue());
  // The queue knows its delegate by an interface, hence the cast. Taking the queues over includes
  // this link: it now leads to the later tracker although the first is still alive.
  EXPECT_EQ(std::dynamic_pointer_cast<ZumbrilTracker>(internals(later).sendNetTransactionQueue()->netTransactionQueueDelegate()),
            later);
}

// Neither tracker has a storage id, so they share the one that stands for none. The same takeover
// as above must work when shared() supplies the successor.
TEST_F(TrackerTest, TheSharedTrackersSuccessorIsConfiguredAtOnceWhileTheInvalidatedOneLives) {
  auto earlier = ZumbrilTracker::shared();
  earlier->configureWithParametersDictionary(parameters(), nullptr);
  ASSERT_TRUE(earlier->configuredBool());
  earlier->invalidate();

  log_.clear();
  // shared() makes a new tracker here, as the earlier one was invalidated. The earlier one is
  // still held by the test, which is the case in question.
  ZumbrilTracker::shared()->configureWithParametersDictionary(parameters(), nullptr);
  EXPECT_TRUE(internals(ZumbrilTracker::shared()).configurationGuardCheckSuccessfulBool());
  EXPECT_EQ(count(kStorageIdInUseError), 0u);
  EXPECT_EQ(internals(ZumbrilTracker::shared()).batchNetTransactionQueue(), internals(earlier).batchNetTransactionQueue());

  // The queues outlive the earlier tracker and answer to the successor.
  const std::weak_ptr<ZumbrilTracker> gone = earlier;
  // Once the test lets go, nothing else may keep the earlier tracker alive, neither the queues nor
  // the successor.
  earlier.reset();
  runUntilIdle();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(std::dynamic_pointer_cast<ZumbrilTracker>(
                internals(ZumbrilTracker::shared()).batchNetTransactionQueue()->netTransactionQueueDelegate()),
            ZumbrilTracker::shared());
}

// Three shared trackers on one storage id, one after the other: an older one that a sender may still
// hold, invalidated, the one between, invalidated and gone, and the last.
class TrackerSuccessionTest : public TrackerTest {
 protected:
  // The older tracker, once the one between has gone.
  std::shared_ptr<ZumbrilTracker> olderOnceTheOneBetweenHasGone() {
    // Builds the succession in order: the older tracker must be invalidated before shared() makes
    // the next one, or both lines would get the same tracker.
    auto older = ZumbrilTracker::shared();
    older->configureWithParametersDictionary(parameters(), nullptr);
    EXPECT_TRUE(older->configuredBool());
    older->invalidate();
    // Held weakly on purpose. Until it is invalidated the shared place keeps this tracker alive,
    // so lock() succeeds on the next two lines; a strong pointer here would keep it from going at
    // all.
    std::weak_ptr<ZumbrilTracker> between = ZumbrilTracker::shared();
    between.lock()->configureWithParametersDictionary(parameters(), nullptr);
    between.lock()->invalidate();
    // Lets the work queued by the configuration finish, so that its references to the tracker
    // between go too.
    runUntilIdle();
    EXPECT_TRUE(between.expired());
    // From here on the older tracker is what keeps the set of queues alive, while the tracker they
    // answered to last is gone.
    return older;
  }
  // The last tracker, configured.
  static std::shared_ptr<ZumbrilTracker> configuredLast() {
    // With the shared place vacated, shared() makes the third tracker, and its configuration takes
    // over the queues if they still exist.
    auto last = ZumbrilTracker::shared();
    last->configureWithParametersDictionary(parameters(), nullptr);
    EXPECT_TRUE(internals(last).configurationGuardCheckSuccessfulBool());
    return last;
  }
  // Every request body the server received once the tracker's two queues were flushed.
  std::string receivedTextAfterFlushing(const ZumbrilTracker& tracker) {
    // The events just handed over have to reach the queues first, or the flush would find nothing
    // of them. The second run after the flushes lets the requests go out and be answered.
    runUntilIdle();
    // Both queues are flushed because events wait in the batch queue, while identity links go
    // through the other one.
    internals(tracker).batchNetTransactionQueue()->flush();
    internals(tracker).sendNetTransactionQueue()->flush();
    runUntilIdle();
    std::string text;
    for (const auto& request : transport_->requests()) text += request.bodyText();
    return text;
  }
};

// A sender may still hold an older invalidated tracker while the one after it has already gone:
// the next successor still goes on with the one set of queues, and delivers what the older
// tracker is handed.
TEST_F(TrackerSuccessionTest, ASuccessorTakesTheQueuesOverFromAnOlderTrackerWhenTheOneBetweenIsGone) {
  // The takeover has to find the queues through the older tracker, as the one directly before the
  // successor no longer exists.
  auto older = olderOnceTheOneBetweenHasGone();
  const auto last = configuredLast();
  EXPECT_EQ(internals(last).batchNetTransactionQueue(), internals(older).batchNetTransactionQueue());
  EXPECT_EQ(internals(last).sendNetTransactionQueue(), internals(older).sendNetTransactionQueue());

  // The older tracker is invalidated but was configured, so it still accepts the event and puts it
  // into the queues it shares with the last one.
  older->sendEventWithNameString(ZMObject("Held-Older."), ZMObject());
  // Released before the flush, so the delivery cannot depend on the tracker that was handed the
  // event.
  older.reset();
  EXPECT_NE(receivedTextAfterFlushing(*last).find("Held-Older."), std::string::npos);
}

// The queues may be handed requests after the tracker that owned them last has gone and before a
// successor takes them over (an older tracker, or its work under way, still hands them over).
// What they are handed then is stored where the storage id's lists are: should the queues end
// before a successor comes, the successor restores it from the store and delivers it.
TEST_F(TrackerSuccessionTest, WhatTheQueuesAreHandedWhileNoTrackerOwnsThemIsStoredAndDeliveredByTheSuccessor) {
  // With the server out of reach nothing can be delivered early: the requests have to stay queued
  // and be stored.
  transport_->setDefaultAnswer(ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  auto older = olderOnceTheOneBetweenHasGone();
  // Handed over while the queues answer to nobody: an event (batched) and an identity link (sent
  // without batching), neither delivered while the server cannot be reached.
  older->sendEventWithNameString(ZMObject("Event-Between."), ZMObject());
  older->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"tag", ZMObject("Link-Between.")}}));
  runUntilIdle();
  // Weak pointers, since the test itself must not keep the queues alive. They have to be taken
  // before the older tracker is released, as the queues are reached through it.
  const std::weak_ptr<ZumbrilSendNetTransactionQueue> sendQueue = internals(older).sendNetTransactionQueue();
  const std::weak_ptr<ZumbrilBatchNetTransactionQueue> batchQueue = internals(older).batchNetTransactionQueue();
  older.reset();
  runUntilIdle();
  // The test rests on this: if a queue lived on, the successor would take it over with its
  // requests in memory, and restoring them from the store would not be tried.
  ASSERT_TRUE(sendQueue.expired());
  ASSERT_TRUE(batchQueue.expired());

  // Set before the successor is configured, so that what it sends from its start on is accepted.
  transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
  // The temporary pointer lives until the end of this statement, so the tracker exists for the
  // whole of the flush.
  const std::string text = receivedTextAfterFlushing(*configuredLast());
  EXPECT_NE(text.find("Event-Between."), std::string::npos);
  EXPECT_NE(text.find("Link-Between."), std::string::npos);
}

// A refused configuration leaves nothing of its dictionary behind: the next one is a first one.
TEST_F(TrackerTest, AConfigurationAfterARefusedOneTakesOnlyItsOwnParameters) {
  // Claims "s", so that the configuration below is refused for its storage id although its app
  // GUID is fine.
  auto holder = configuredTracker(parameters({{"storageIdString", ZMObject("s")}}));
  ASSERT_TRUE(holder);
  auto tracker = keep(ZumbrilTracker::init());
  // Carries a log level of 6 and single-line logging, both unlike the holder's settings, so that a
  // leftover of either would show in the checks that follow.
  tracker->configureWithParametersDictionary(
      parameters({{"storageIdString", ZMObject("s")}, {"logLevelEnum", ZMObject(6)}, {"logMultiLineBool", false}}),
      nullptr);
  ASSERT_FALSE(tracker->configuredBool());
  // The refused configuration changed nothing process-wide: the logger is the holder's.
  EXPECT_EQ(ZumbrilLogController::shared().logLevelEnum(), 4u);
  // The log settings must not be applied before the storage id is known to be free, or a refused
  // tracker would change the logging of the one in use.
  EXPECT_TRUE(ZumbrilLogController::shared().logMultiLineBool());

  log_.clear();
  // Names no storage id, level or line setting. A remainder of the refused dictionary would appear
  // as the id "s", and so as another refusal, as level 6, or as multi-line logging turned off.
  tracker->configureWithParametersDictionary(parameters(), nullptr);
  EXPECT_TRUE(tracker->configuredBool());
  EXPECT_EQ(count(kStorageIdInUseError), 0u);
  EXPECT_TRUE(internals(tracker).storageIdStringValid()->valueString().isNil());
  EXPECT_EQ(internals(tracker).logLevelEnumValid()->valueInteger(), 4);
  EXPECT_TRUE(internals(tracker).logMultiLineBoolValid()->valueBool());
  EXPECT_EQ(ZumbrilLogController::shared().logLevelEnum(), 4u);
  // Looked up under the key without a storage id: the values are stored where this configuration
  // puts them and not under "s".
  EXPECT_TRUE(store_->objectForKey(storedKey("Tracker.deviceIdStringValid")).isDictionary());
}

// Needs no fixture, as the conversions are static and use neither store nor log. 1 and 2 have wire
// texts; 0 and the 3 just above the range both give "none".
TEST(TrackerSessionState, TheWireTextsAndTheNumbers) {
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::serverJSONObjectWithSessionStateChangeEnum(1), ZMObject("resume"));
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::serverJSONObjectWithSessionStateChangeEnum(2), ZMObject("pause"));
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::serverJSONObjectWithSessionStateChangeEnum(0), ZMObject("none"));
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::serverJSONObjectWithSessionStateChangeEnum(3), ZMObject("none"));
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::sessionStateChangeEnumWithSessionStateChangeEnumNumber(ZMObject(2)), 2u);
  // A missing number becomes 0, which the conversion to the wire text turns into "none".
  EXPECT_EQ(ZumbrilTrackerTestAccess<>::sessionStateChangeEnumWithSessionStateChangeEnumNumber(ZMObject()), 0u);
}

// One version everywhere: the compile-time header a host reads, the banner and the requests' SDK
// version; the version number is the constant 1.0.
TEST_F(TrackerTest, TheVersionHeaderTheBannerAndTheSDKVersionAreOneVersion) {
  // The version is written out here on purpose, so a new release has to change it in this test as
  // well: in this line, in the banner and in the SDK version at the end.
  EXPECT_STREQ(ZUMBRILTRACKERIOS_VERSION_STRING, "3.1.4");
  // Puts the text together from the three numbers, so a release that raises the numbers but not
  // the text, or the reverse, fails.
  EXPECT_EQ(std::to_string(ZUMBRILTRACKERIOS_VERSION_MAJOR) + "." + std::to_string(ZUMBRILTRACKERIOS_VERSION_MINOR) +
                "." + std::to_string(ZUMBRILTRACKERIOS_VERSION_PATCH),
            ZUMBRILTRACKERIOS_VERSION_STRING);
  EXPECT_STREQ(ZumbrilTrackeriOSVersionString, "ZumbrilTrackeriOS 3.1.4");
  // Stays 1.0 whatever the version text says, so it cannot be used to tell releases apart.
  EXPECT_EQ(ZumbrilTrackeriOSVersionNumber, 1.0);
  const auto tracker = configuredTracker();
  // The SDK version has the prefix "lib", which the banner lacks; the number after it must be the
  // same. No extension follows, as none was passed.
  EXPECT_EQ(tracker->sdkVersionString(), ZMObject("libZumbrilTrackeriOS 3.1.4"));
}

}  // namespace
