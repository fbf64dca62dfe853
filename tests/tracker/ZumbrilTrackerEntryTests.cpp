#include "core/ZumbrilStringValid.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

TEST_F(TrackerTest, AHostConfigurationMakesTheTrackerConfiguredWithItsSettings) {
  auto tracker = configuredTracker(parameters({{"storageIdString", ZMObject("abc")}}));
  ASSERT_TRUE(tracker);
  EXPECT_TRUE(tracker->configuredBool());
  EXPECT_EQ(tracker->appGUIDStringValid()->valueString(), ZMObject("app-guid"));
  EXPECT_EQ(tracker->deviceIdStringValid()->valueString().stringValue().size(), 34u);
  EXPECT_EQ(storedRawValue("Tracker.appGUIDStringValid", "abc"), ZMObject("app-guid"));
  EXPECT_EQ(count("INITIALIZED"), 1u);
}
