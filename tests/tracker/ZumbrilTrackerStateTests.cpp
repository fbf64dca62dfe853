// The tracker's state across launches, on a real store file: what it learned and what it was told
// comes back at the next launch under its storage id, what lives in memory starts afresh, the
// first-initial flag is grandfathered in from older installs, and the requests an earlier launch
// left in both queues are restored into them, every one with its own id.
#include <gmock/gmock.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestTrackerRequests.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each launch opens the store on the same file; between launches the trackers are gone and the
// store is closed. The server does not answer within a launch, so that what the test sets and the
// requests it queues stay as it left them.
class TrackerAcrossLaunchesTest : public TrackerTest {
 protected:
  // Runs after the base fixture's SetUp because that call creates transport_ and gives it an
  // answer without delay. The line below it swaps in the same answer held back by 3600, so the
  // order of the two cannot be turned round.
  void SetUp() override {
    TrackerTest::SetUp();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})").after(3600));
  }
  // Puts the file store in place of whatever store is current, always at the same path, so a later
  // launch reads what an earlier one wrote. The assertion here ends only this helper, not the test
  // that called it.
  void launch() {
    useStore(ZMUserDefaults::userDefaultsWithPath(folder_.file("store.sqlite")));
    ASSERT_TRUE(store_->isPersistent());
  }
  // A test must drop its own tracker pointers before calling this: releaseTrackers() lets go only
  // of the fixture's references, and a tracker that is still held keeps its storage id taken for
  // the next launch.
  void endLaunch() {
    releaseTrackers();
    ZumbrilTracker::shared()->invalidate();
    runUntilIdle();
    // Has to come while store_ is still the file store; after useStore() below, store_ is an empty
    // one in memory and the call would check nothing about the file.
    EXPECT_TRUE(store_->synchronize());
    useStore();  // closes the file
  }

  void queueInALaunch(std::set<std::string>& sent, std::set<std::string>& batched);

  // Lives as long as the fixture, so every launch of one test shares the folder, while another
  // test starts with its own and no stored state.
  ZMTemporaryDirectory folder_;
};

ZMObject dictionary(std::initializer_list<ZMDictionary::Entry> entries) { return ZMObject(ZMDictionary(entries)); }

TEST_F(TrackerAcrossLaunchesTest, StoredStateComesBackUnderItsStorageIdAndTheRestStartsAfresh) {
  launch();
  auto first = configuredTracker(parameters({{"storageIdString", ZMObject("abc")},
                                             {"limitAdTracking", ZMObject(true)},
                                             {"retrieveAttribution", ZMObject(true)},
                                             {"customIdString", ZMObject("c-1")},
                                             {"identityLink", dictionary({{"email", ZMObject("first@example.com")}})}}));
  ASSERT_TRUE(first);
  serverConfigure(first, dictionary({{"flags", dictionary({{"zmtracker_wait", ZMObject(120)},
                                                           {"zumbril_device_id", ZMObject("dev-1")},
                                                           {"zumbril_app_id", ZMObject("server-guid")},
                                                           {"session_tracking", ZMObject("none")},
                                                           {"location_accuracy", ZMObject(100)},
                                                           {"send_id_updates", ZMObject(true)}})},
                                     {"blacklist", ZMObject(ZMArray{ZMObject("custom_id")})},
                                     {"whitelist", ZMObject(ZMArray{ZMObject("location")})}}));
  internals(first).attributionDictionaryValid()->setValueObject(dictionary({{"campaign", ZMObject("spring")}}));
  internals(first).userAgentStringValid()->setValueObject(ZMObject("Agent/1.0"));
  internals(first).pairedAppleWatchStringArrayValid()->setValueObject(ZMObject(ZMArray{ZMObject("watch-1")}));
  internals(first).netTransactionLastElapsedTimeIntervalValid()->setValueTimeInterval(1.5);
  internals(first).trackerInitNetTransactionLastCompletedDateValid_setToNow();
  internals(first).initialNetTransactionFirstCompletedBoolValid()->setValueBool(true);
  internals(first).initialNetTransactionPendingBoolValid()->setValueBool(false);
  internals(first).trackerInitNetTransactionThisLoadCompletedBoolValid()->setValueBool(true);
  const ZMObject lastInitDate = internals(first).trackerInitNetTransactionLastCompletedDateValid()->valueDate();
  const ZMObject firstConfiguredDate = internals(first).configuredDate();
  ASSERT_TRUE(lastInitDate.isDate());
  first.reset();
  endLaunch();
  advanceBy(3600);

  launch();
  // The last elapsed time expires at once (every lookup takes a new record): it is looked for in the
  // store file, as the earlier launch left it.
  EXPECT_EQ(storedRawValue("Tracker.netTransactionLastElapsedTimeIntervalValid", "abc"), ZMObject(1.5));
  log_.clear();
  auto tracker = configuredTracker(
      parameters({{"storageIdString", ZMObject("abc")},
                  {"appGUIDString", ZMObject("new-guid")},
                  {"identityLink", dictionary({{"email", ZMObject("second@example.com")}})}}));
  ASSERT_TRUE(tracker);
  // Stored, and not replaced by what this launch's host passed.
  EXPECT_TRUE(internals(tracker).appLimitAdTrackingBoolValid()->valueBool());
  EXPECT_TRUE(internals(tracker).attributionRequestedBoolValid()->valueBool());
  EXPECT_EQ(internals(tracker).initialIdentityLinkDictionaryValid()->valueDictionary(),
            dictionary({{"email", ZMObject("first@example.com")}}));
  EXPECT_EQ(internals(tracker).appGUIDPassedParameterStringValid()->valueString(), ZMObject("new-guid"));
  EXPECT_EQ(internals(tracker).appGUIDStringValid()->valueString(), ZMObject("server-guid"));
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString(), ZMObject("dev-1"));
  EXPECT_EQ(internals(tracker).batchFlushTimeIntervalValid()->valueTimeInterval(), 120);
  EXPECT_EQ(internals(tracker).sessionTrackingEnumValid()->valueInteger(), 2);
  EXPECT_TRUE(internals(tracker).updateNetTransactionsIncludeIDFABoolValid()->valueBool());
  EXPECT_FALSE(internals(tracker).initialNetTransactionPendingBoolValid()->valueBool());
  EXPECT_EQ(internals(tracker).blacklistedDeviceIdentifierStringArrayValid()->valueArray(),
            ZMObject(ZMArray{ZMObject("custom_id")}));
  // The state.
  EXPECT_EQ(internals(tracker).attributionDictionaryValid()->valueDictionary(), dictionary({{"campaign", ZMObject("spring")}}));
  EXPECT_EQ(internals(tracker).userAgentStringValid()->valueString(), ZMObject("Agent/1.0"));
  EXPECT_EQ(internals(tracker).pairedAppleWatchStringArrayValid()->valueArray(), ZMObject(ZMArray{ZMObject("watch-1")}));
  EXPECT_TRUE(internals(tracker).trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  EXPECT_EQ(internals(tracker).trackerInitNetTransactionLastCompletedDateValid()->valueDate(), lastInitDate);
  EXPECT_TRUE(internals(tracker).initialNetTransactionFirstCompletedBoolValid()->valueBool());
  EXPECT_EQ(count("initialNetTransactionFirstCompletedBoolValid was just set to true."), 0u);
  // In memory only, or measured from this launch's configuration.
  const ZMObject configuredDate = internals(tracker).configuredDate();
  EXPECT_EQ(configuredDate.dateValue(), firstConfiguredDate.dateValue() + 3600);
  EXPECT_FALSE(internals(tracker).trackerInitNetTransactionThisLoadCompletedBoolValid()->valueBool());
  EXPECT_EQ(internals(tracker).uptimeDeltaLastMeasuredDateValid()->valueDate(), configuredDate);
  EXPECT_EQ(internals(tracker).appDidBecomeActiveDateValid()->valueDate(), configuredDate);
  EXPECT_TRUE(internals(tracker).customIdStringValid()->valueString().isNil());
  EXPECT_EQ(internals(tracker).deviceLocationAccuracyMetersNumberValid()->valueNumber(), ZMObject(50));
  EXPECT_TRUE(internals(tracker).whitelistArrayValid()->valueArray().isNil());
  EXPECT_EQ(internals(tracker).trackerInitNetTransactionResonanceCascadeTimeIntervalResonance()->timeIntervalNumberArray(),
            ZMObject(ZMArray{10, 20, 30, 60}));

  // Every key the tracker stored ends with its storage id.
  const std::string prefix = std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker.";
  std::size_t stored = 0;
  for (const auto& [key, value] : store_->dictionaryRepresentation()) {
    if (!key.starts_with(prefix)) continue;
    ++stored;
    EXPECT_TRUE(key.ends_with(".abc")) << key;
  }
  EXPECT_GE(stored, 15u);
  tracker.reset();
  endLaunch();

  // Under another storage id none of it is there.
  launch();
  auto other = configuredTracker(parameters({{"storageIdString", ZMObject("other")}}));
  ASSERT_TRUE(other);
  EXPECT_NE(internals(other).deviceIdStringValid()->valueString(), ZMObject("dev-1"));
  EXPECT_EQ(internals(other).appGUIDStringValid()->valueString(), ZMObject("app-guid"));
  EXPECT_TRUE(internals(other).attributionDictionaryValid()->valueDictionary().isNil());
  EXPECT_FALSE(internals(other).trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  other.reset();
  endLaunch();
}

TEST_F(TrackerAcrossLaunchesTest, ValuesStoredByAnOlderReleaseUnderTheirLegacyKeysAreConvertedOnce) {
  launch();
  store_->setObject(ZMObject("legacy-device"), storedKey("deviceId", "abc"));
  store_->setObject(ZMObject("legacy-agent"), storedKey("userAgent", "abc"));
  store_->setObject(ZMObject(true), storedKey("firstInitReceived", "abc"));
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString(), ZMObject("legacy-device"));
  EXPECT_EQ(internals(tracker).userAgentStringValid()->valueString(), ZMObject("legacy-agent"));
  EXPECT_TRUE(internals(tracker).trackerInitNetTransactionFirstCompletedBoolValid()->valueBool());
  for (const char* legacy : {"deviceId", "userAgent", "firstInitReceived"}) {
    EXPECT_TRUE(store_->objectForKey(storedKey(legacy, "abc")).isNil()) << legacy;
  }
  EXPECT_EQ(storedRawValue("Tracker.deviceIdStringValid", "abc"), ZMObject("legacy-device"));
  tracker.reset();
  endLaunch();

  launch();
  tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  EXPECT_EQ(internals(tracker).deviceIdStringValid()->valueString(), ZMObject("legacy-device"));
  tracker.reset();
  endLaunch();
}

// The first-initial flag of an install that sent its initial before the flag existed.
TEST_F(TrackerTest, TheFirstInitialFlagIsGrandfatheredInOnlyWhereAnInitialWasSent) {
  const std::string prefix = ZumbrilTrackerBuildSettings::reverseDNSPrefixString();
  constexpr const char* kUpgradeEntry =
      "initialNetTransactionFirstCompletedBoolValid was just set to true.  An old watchProperties persisted value "
      "was found, indicating that this was an upgrade from an SDK prior to 3.0.0 and this valid must have its value "
      "grandfathered in.";
  constexpr const char* kNotPendingEntry =
      "initialNetTransactionFirstCompletedBoolValid was just set to true.  initialNetTransactionPendingBoolValid was "
      "found to be false.  Without an initial being sent, this condition would not have resolved itself.";
  struct Install {
    const char* what;
    std::vector<std::pair<std::string, ZMObject>> stored;
    bool expected;
    const char* entry;  // nullptr: none
  };
  const std::vector<Install> installs = {
      {"a first launch", {}, false, nullptr},
      {"an upgrade from a release before 3.0.0", {{prefix + ".ZumbrilTracker.watchProperties", ZMObject(ZMDictionary{})}},
       true, kUpgradeEntry},
      {"the old key with a storage id is not the old key",
       {{prefix + ".ZumbrilTracker.watchProperties.abc", ZMObject(ZMDictionary{})}}, false, nullptr},
      {"no initial owed", {{storedKey("sendInitial", "abc"), ZMObject(false)}}, true, kNotPendingEntry},
      {"an initial owed", {{storedKey("sendInitial", "abc"), ZMObject(true)}}, false, nullptr},
      {"the flag lost, no initial owed",
       {{storedKey("initialNetTransactionFirstCompletedBoolValid", "abc"), ZMObject(false)},
        {storedKey("sendInitial", "abc"), ZMObject(false)}},
       true, kNotPendingEntry},
      {"already set, with the old key",
       {{storedKey("initialNetTransactionFirstCompletedBoolValid", "abc"), ZMObject(true)},
        {prefix + ".ZumbrilTracker.watchProperties", ZMObject("x")},
        {storedKey("sendInitial", "abc"), ZMObject(false)}},
       true, nullptr},
  };
  for (const Install& install : installs) {
    SCOPED_TRACE(install.what);
    useStore();
    for (const auto& [key, value] : install.stored) store_->setObject(value, key);
    log_.clear();
    auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
    ASSERT_TRUE(tracker);
    EXPECT_EQ(internals(tracker).initialNetTransactionFirstCompletedBoolValid()->valueBool(), install.expected);
    EXPECT_EQ(storedRecord("Tracker.initialNetTransactionFirstCompletedBoolValid", "abc").objectForKey("valueObject"),
              ZMObject(install.expected));
    const auto said = entries("initialNetTransactionFirstCompletedBoolValid was just set to true.");
    if (install.entry) {
      ASSERT_THAT(said, SizeIs(1));
      EXPECT_EQ(said[0].objectForKey("formattedString"), ZMObject(install.entry));
      EXPECT_EQ(said[0].objectForKey("logLevelEnum"), ZMObject(6));
      EXPECT_EQ(said[0].objectForKey("classNameString"), ZMObject("Tracker"));
    } else {
      EXPECT_THAT(said, IsEmpty());
    }
    // A later server configuration does not grandfather again.
    serverConfigure(tracker, dictionary({}));
    EXPECT_EQ(count("initialNetTransactionFirstCompletedBoolValid was just set to true."), install.entry ? 1u : 0u);
    releaseTrackers();
  }
}

// The ids of a queue's requests, a batch by its members' ids.
std::set<std::string> heldUUIDStrings(const std::vector<std::shared_ptr<ZumbrilNetTransaction>>& held,
                                      std::size_t* batches = nullptr) {
  // A set hides duplicates, so a request held twice looks the same as one held once; the caller
  // checks the queue's length as well for that reason.
  std::set<std::string> found;
  for (const auto& netTransaction : held) {
    if (const auto batch = std::dynamic_pointer_cast<ZumbrilArrayNetTransaction>(netTransaction)) {
      // Adds to the caller's counter without resetting it, so the caller has to start it at zero.
      if (batches) ++*batches;
      for (const auto& member : batch->netTransactionArray()) found.insert(member->uuidString());
    } else {
      found.insert(netTransaction->uuidString());
    }
  }
  return found;
}

// A launch that leaves requests in both queues of storage id "abc": those of the send queue (three
// identity links and a batch of 25 events) in `sent`, the 5 events the batch queue gathered in
// `batched`.
void TrackerAcrossLaunchesTest::queueInALaunch(std::set<std::string>& sent, std::set<std::string>& batched) {
  launch();
  {
    auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
    ASSERT_TRUE(tracker);
    // No init has completed in this launch: none may start, so each waits in a queue. 25 events
    // make a batch, which the send queue takes; 5 more stay gathered.
    for (int i = 0; i < 3; ++i) {
      sent.insert(ZMTestTrackerRequests::identityLink(tracker, "person" + std::to_string(i) + "@example.com")->uuidString());
    }
    for (int i = 0; i < 25; ++i) {
      sent.insert(ZMTestTrackerRequests::event(tracker, "event " + std::to_string(i))->uuidString());
    }
    runUntilIdle();
    for (int i = 25; i < 30; ++i) {
      batched.insert(ZMTestTrackerRequests::event(tracker, "event " + std::to_string(i))->uuidString());
    }
    runUntilIdle();
    ASSERT_EQ(heldUUIDStrings(internals(tracker).sendNetTransactionQueue()->netTransactionArray()), sent);
    ASSERT_EQ(heldUUIDStrings(internals(tracker).batchNetTransactionQueue()->netTransactionArray()), batched);
    // Stored under the tracker's keys.
    for (const char* queue : {"SendNetTransactionQueue", "BatchNetTransactionQueue"}) {
      EXPECT_TRUE(storedRawValue(std::string(queue) + ".netTransactionArrayValid", "abc").isArray()) << queue;
    }
  }
  endLaunch();
}

TEST_F(TrackerAcrossLaunchesTest, RequestsAnEarlierLaunchLeftInBothQueuesAreRestoredIntoThemWithTheirIds) {
  std::set<std::string> sent;
  std::set<std::string> batched;
  queueInALaunch(sent, batched);

  launch();
  log_.clear();
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  // The file as a crash just after the configuration returned would leave it, the queues' serial
  // queues not having restored their lists yet: it still holds every request.
  const std::string crashed = folder_.file("crashed.sqlite");
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(folder_.file(std::string("store.sqlite") + suffix), crashed + suffix);
  }
  {
    const auto afterCrash = ZMUserDefaults::userDefaultsWithPath(crashed);
    for (const char* queue : {"SendNetTransactionQueue", "BatchNetTransactionQueue"}) {
      const std::string key = storedKey(std::string(queue) + ".netTransactionArrayValid", "abc");
      const ZMObject list = afterCrash->objectForKey(key).objectForKey("rawValueObject");
      EXPECT_EQ(list.count(), std::string(queue) == "SendNetTransactionQueue" ? 4u : batched.size()) << queue;
      EXPECT_TRUE(ZMObject::sameContent(list, storedRawValue(std::string(queue) + ".netTransactionArrayValid", "abc")))
          << queue;
    }
  }
  runUntilIdle();  // the queues' serial queues restore their stored lists
  std::size_t batches = 0;
  EXPECT_EQ(heldUUIDStrings(internals(tracker).sendNetTransactionQueue()->netTransactionArray(), &batches), sent);
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(internals(tracker).sendNetTransactionQueue()->netTransactionArrayCount(), 4u);
  EXPECT_EQ(heldUUIDStrings(internals(tracker).batchNetTransactionQueue()->netTransactionArray()), batched);
  EXPECT_EQ(count("WARNING - persisted netTransaction could not be restored"), 0u);
  EXPECT_EQ(count("WARNING - A public method was called before"), 0u);
  // Each restored request has the tracker as its delegate.
  for (const auto& netTransaction : internals(tracker).sendNetTransactionQueue()->netTransactionArray()) {
    EXPECT_EQ(netTransaction->netTransactionDelegate(), tracker);
  }
  tracker.reset();
  endLaunch();
}

// A relaunch's tracker invalidated as soon as its configuration returns, before its queues have
// restored their lists, and a successor configured on its storage id: the successor takes the
// queues over and holds every request restored, once, as its own.
TEST_F(TrackerAcrossLaunchesTest, ASuccessorOfATrackerInvalidatedAsItsRelaunchConfiguredHoldsEveryRestoredRequestOnce) {
  std::set<std::string> sent;
  std::set<std::string> batched;
  queueInALaunch(sent, batched);

  launch();
  auto first = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(first);
  first->invalidate();
  auto successor = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(successor);
  runUntilIdle();
  const auto sendQueue = internals(successor).sendNetTransactionQueue();
  const auto batchQueue = internals(successor).batchNetTransactionQueue();
  EXPECT_EQ(sendQueue, internals(first).sendNetTransactionQueue());
  EXPECT_EQ(heldUUIDStrings(sendQueue->netTransactionArray()), sent);
  EXPECT_EQ(sendQueue->netTransactionArrayCount(), 4u);
  EXPECT_EQ(heldUUIDStrings(batchQueue->netTransactionArray()), batched);
  EXPECT_EQ(batchQueue->netTransactionArrayCount(), batched.size());
  for (const auto& netTransaction : sendQueue->netTransactionArray()) {
    EXPECT_EQ(netTransaction->netTransactionDelegate(), successor);
  }
  EXPECT_EQ(count("WARNING - persisted netTransaction could not be restored"), 0u);
  first.reset();
  successor.reset();
  endLaunch();
}

}  // namespace
