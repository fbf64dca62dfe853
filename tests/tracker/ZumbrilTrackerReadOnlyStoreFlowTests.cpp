// Launches on a store file that cannot be written (mode 0444): the install keeps what the file
// holds, its identity and the server's settings, and keeps its changes in memory; the requests the
// file holds queued are not sent, at this launch or any later one.
#include <gmock/gmock.h>

#include <filesystem>

#include "core/ZumbrilTimeIntervalValid.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> eventNames(const std::vector<ZMObject>& bodies) {
  std::vector<std::string> names;
  for (const ZMObject& body : bodies) names.push_back(body.objectForKey("data").objectForKey("event_name").stringValue());
  return names;
}

// The superuser, whom a mode of 0444 does not stop, is kept out all the same: the store opens a
// file whose mode grants writing to no one read-only.
TEST_F(TrackerFlowTest, TwoLaunchesOnAReadOnlyStoreKeepTheInstallsIdentityAndSendNothingTwice) {
  ZMTemporaryDirectory folder;
  const std::string path = folder.file("store.sqlite");
  useStoreFile(path);
  setInitAnswer(initAnswer({{"zmtracker_wait", 20}}));
  launch();
  advanceBy(60);
  const ZMObject deviceId = tracker_->deviceIdString();
  ASSERT_FALSE(deviceId.stringValue().empty());
  // Left queued in the file: the server is away when they are sent.
  setServerReachableBool(false);
  tracker_->sendEventWithNameString(ZMObject("Queued In The File"), ZMObject());
  tracker_->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"email", "ada@example.com"}}));
  advanceBy(60);
  ASSERT_FALSE(storedQueueNtIds().empty());
  endLaunch();
  useStore();  // closes the file
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  setServerReachableBool(true);

  for (const std::string name : {"First Read-Only Launch", "Second Read-Only Launch"}) {
    SCOPED_TRACE(name);
    useStoreFile(path);
    EXPECT_FALSE(store_->isPersistent());
    launch();
    tracker_->sendEventWithNameString(ZMObject(name), ZMObject());
    advanceBy(60);
    // The identity and the settings the file holds: the same device id, no new init within the
    // init wait, no second Initial, and the server's batch wait.
    EXPECT_EQ(tracker_->deviceIdString(), deviceId);
    EXPECT_EQ(tracker_->batchFlushTimeIntervalValid()->valueTimeInterval(), 20);
    EXPECT_EQ(countOf("init"), 0u);
    EXPECT_EQ(countOf("initial"), 0u);
    // Only this launch's event: nothing the file holds queued, nothing an earlier launch sent.
    EXPECT_THAT(eventNames(bodiesOf("event")), ElementsAre(name));
    EXPECT_THAT(bodiesOf("identityLink"), IsEmpty());
    endLaunch();
  }
  useStore();
}

}  // namespace
