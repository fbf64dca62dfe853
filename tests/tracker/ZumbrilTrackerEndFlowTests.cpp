// The end of a tracker in virtual time: what the host handed over just before the tracker went is
// sent or stored for the next launch.
#include <gmock/gmock.h>

#include <set>
#include <string>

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

// The host ends the shared tracker and configures its successor from inside the attribution
// callback, on the main queue: the successor is configured, the callback waits for nothing (no
// time passes inside it), and the events of both trackers are delivered once.
class SuccessorFromTheCallback final : public ZumbrilTrackerDelegate {
 public:
  explicit SuccessorFromTheCallback(ZMObject parameters) : parameters_(std::move(parameters)) {}
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                const ZMObject&) override {
    if (successor) return;
    const double start = ZMClock::monotonicNow();
    tracker->sendEventWithNameString(ZMObject("From The Callback"), ZMObject());
    tracker->invalidate();
    successor = ZumbrilTracker::shared();
    successor->configureWithParametersDictionary(parameters_, nullptr);
    successor->sendEventWithNameString(ZMObject("From The Successor"), ZMObject());
    blockTimeInterval = ZMClock::monotonicNow() - start;
  }
  std::shared_ptr<ZumbrilTracker> successor;
  double blockTimeInterval = -1;

 private:
  ZMObject parameters_;
};

TEST_F(TrackerFlowTest, ASuccessorConfiguredFromTheAttributionCallbackIsConfiguredAndTheMainQueueNeverWaits) {
  auto host = std::make_shared<SuccessorFromTheCallback>(flowParameters());
  const std::weak_ptr<ZumbrilTracker> earlier = ZumbrilTracker::shared();
  ZumbrilTracker::shared()->configureWithParametersDictionary(flowParameters(), host);
  ZMApplication::sharedApplication().didFinishLaunching();
  ZMApplication::sharedApplication().didBecomeActive();
  advanceBy(60);

  ASSERT_NE(host->successor, nullptr);
  EXPECT_TRUE(host->successor->configurationGuardCheckSuccessfulBool());
  EXPECT_EQ(ZumbrilTracker::shared(), host->successor);
  EXPECT_EQ(host->blockTimeInterval, 0.0);
  EXPECT_TRUE(earlier.expired());

  advanceBy(120);
  std::multiset<std::string> names;
  for (const ZMObject& body : bodiesOf("event")) names.insert(body.objectForKey("data").objectForKey("event_name").stringValue());
  EXPECT_EQ(names, (std::multiset<std::string>{"From The Callback", "From The Successor"}));
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
  host->successor->invalidate();
}

}  // namespace
