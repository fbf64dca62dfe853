// Deeply nested values from the host, through each public entry that takes one: an event's info
// dictionary, an identity link and the "identityLink" parameter. Nothing ends the process; a value
// within the limit goes out whole (after a relaunch too), one beyond it is left out with a warning.
#include <gmock/gmock.h>

#include <filesystem>

#include "platform/ZMStoreEncoding.hpp"
#include "testing/ZMNestedValue.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

constexpr int kLimit = ZMStoreEncoding::kMaximumHostValueDepth;

class TrackerDeepValueTest : public TrackerFlowTest {
 protected:
  void openStore() {
    useStoreFile(folder_.file("store.sqlite"));
    ASSERT_TRUE(store_->isPersistent());
  }
  // The dictionaries of the Valid warnings about the value of that name.
  std::vector<ZMObject> validWarnings(std::string_view name) const {
    std::vector<ZMObject> found;
    for (const ZMObject& entry : entries("WARNING")) {
      const ZMObject dictionary = entry.objectForKey("dictionary");
      if (dictionary.objectForKey("nameString").stringValue() == name) found.push_back(dictionary);
    }
    return found;
  }

  ZMTemporaryDirectory folder_;
};

TEST_F(TrackerDeepValueTest, EachEntryTakesAValueWithinTheLimitWholeAndLeavesOutOneBeyondIt) {
  for (const int levels : {kLimit, kLimit + 1, 10000, 100000}) {
    SCOPED_TRACE(levels);
    const bool withinBool = levels <= kLimit;
    const ZMObject deep = zmNestedDictionary(levels);
    openStore();
    log_.clear();
    // Also under a text setting's key and under a key the tracker does not know.
    launch(flowParameters({{kZMBParamIdentityLinkDictionaryKey, deep}, {kZMBParamCustomIdStringKey, deep},
                           {"somethingElse", deep}}));
    tracker_->sendEventWithNameString(ZMObject("Deep"), ZMObject(ZMDictionary{{"deep", deep}, {"plain", "kept"}}));
    tracker_->sendIdentityLinkWithDictionary(deep);
    advanceBy(60);

    // The event goes out in any case, without the value, which is no text or number.
    const auto events = bodiesOf("event");
    EXPECT_EQ(events.size(), 1u);
    for (const ZMObject& event : events) {
      EXPECT_EQ(event.objectForKey("data").objectForKey("event_data"), ZMObject(R"({"plain":"kept"})"));
    }

    const auto identityLinks = bodiesOf("identityLink");
    const auto initials = bodiesOf("initial");
    ASSERT_EQ(initials.size(), 1u);
    const ZMObject initialIdentityLink = initials[0].objectForKey("data").objectForKey("identity_link");
    if (withinBool) {
      ASSERT_EQ(identityLinks.size(), 1u);
      EXPECT_EQ(identityLinks[0].objectForKey("data").objectForKey("in").depth(), levels - 1);
      EXPECT_EQ(initialIdentityLink, deep);
      EXPECT_EQ(count("WARNING - Parameter identityLinkDictionary refused"), 0u);
      EXPECT_TRUE(validWarnings("Tracker.initialIdentityLinkDictionaryValid").empty());
    } else {
      EXPECT_TRUE(identityLinks.empty());
      EXPECT_EQ(count("WARNING - Parameter identityLinkDictionary refused: it nests deeper than 256 levels"), 1u);
      // The parameter gives way to the setting's default, none.
      EXPECT_TRUE(initialIdentityLink.isNil());
      const auto warnings = validWarnings("Tracker.initialIdentityLinkDictionaryValid");
      EXPECT_EQ(warnings.size(), 1u);
      for (const ZMObject& warning : warnings) {
        EXPECT_EQ(warning.objectForKey("problemString"), ZMObject("Value nests deeper than 256 levels"));
        EXPECT_EQ(warning.objectForKey("resolutionString"), ZMObject("Will use defaultValueObject"));
      }
    }
    EXPECT_TRUE(initials[0].objectForKey("data").objectForKey("custom_id").isNil());
    EXPECT_EQ(count("WARNING - refused the value"), 0u) << "the store refused nothing";
    endLaunch();
    useStore();
    std::filesystem::remove_all(folder_.path());  // the next depth starts as a new install
  }
}

TEST_F(TrackerDeepValueTest, AnIdentityLinkJustWithinTheLimitQueuedWithTheServerDownIsSentAfterARelaunch) {
  const ZMObject deep = zmNestedDictionary(kLimit);
  openStore();
  setServerReachableBool(false);
  launch(flowParameters({{kZMBParamIdentityLinkDictionaryKey, deep}}));
  tracker_->sendIdentityLinkWithDictionary(deep);
  advanceBy(60);
  endLaunch();
  ASSERT_TRUE(store_->synchronize());
  EXPECT_EQ(count("WARNING - refused the value"), 0u);
  EXPECT_EQ(count("WARNING - netTransaction could not be stored"), 0u);

  openStore();
  setServerReachableBool(true);
  launch();
  advanceBy(60);
  const auto identityLinks = bodiesOf("identityLink");
  ASSERT_EQ(identityLinks.size(), 1u);
  EXPECT_EQ(identityLinks[0].objectForKey("data").objectForKey("in").depth(), kLimit - 1);
  const auto initials = bodiesOf("initial");
  ASSERT_EQ(initials.size(), 1u);
  EXPECT_EQ(initials[0].objectForKey("data").objectForKey("identity_link"), deep);
}

}  // namespace
