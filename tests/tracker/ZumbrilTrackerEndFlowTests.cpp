// The end of a tracker in virtual time: what the host handed over just before the tracker went is
// sent or stored for the next launch.
#include <gmock/gmock.h>

#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(TrackerFlowTest, RequestsHandedOverJustBeforeTheTrackerGoesAreSentOrStoredForTheNextLaunch) {
  launch();
  advanceBy(60);
  tracker_->sendEventWithNameString(ZMObject("Last Words"), ZMObject());
  tracker_->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"email", "ada@example.com"}}));
  tracker_->sendDeepLinkWithOpenURL(ZMObject("https://example.com/promo?id=42"), ZMObject("com.example.browser"));
  tracker_->invalidate();
  const std::weak_ptr<ZumbrilTracker> gone = tracker_;
  tracker_.reset();
  runUntilIdle();
  ASSERT_TRUE(gone.expired());

  // The next launch sends whatever was stored: each request at least once, always as itself.
  launch();
  advanceBy(120);
  std::vector<std::string> names;
  for (const ZMObject& body : bodiesOf("event")) {
    names.push_back(body.objectForKey("data").objectForKey("event_name").stringValue());
  }
  EXPECT_THAT(names, ElementsAre("Last Words"));
  for (const char* action : {"identityLink", "deeplink"}) {
    std::set<std::string> ids;
    for (const ZMObject& body : bodiesOf(action)) ids.insert(body.objectForKey("nt_id").stringValue());
    EXPECT_EQ(ids.size(), 1u) << action;
  }
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

}  // namespace
