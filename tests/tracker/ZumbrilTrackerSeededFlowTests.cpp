// A first launch's batches under many interleavings of the virtual scheduler's ready queues: each
// seed orders the queues' blocks differently, and every order must send each event once, in one
// batch, with nothing printed for the host and nothing left stored.
#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "tests/tracker/ZumbrilTrackerFlowTestSupport.hpp"

namespace {

using ::testing::IsEmpty;

enum class Flush { QuietTimer, Resign };

void PrintTo(Flush flush, std::ostream* out) { *out << (flush == Flush::QuietTimer ? "QuietTimer" : "Resign"); }

class TrackerSeededFlowTest : public TrackerFlowTest,
                              public ::testing::WithParamInterface<std::tuple<Flush, std::uint64_t>> {
 protected:
  std::optional<std::uint64_t> schedulerSeed() const override { return std::get<1>(GetParam()); }
};

TEST_P(TrackerSeededFlowTest, AnEventGoesOutOnceInOneBatchWithoutAWarning) {
  launch();
  advanceBy(60);  // the Initial has succeeded
  const std::size_t batchesBefore = countOf("batch");
  tracker_->sendEventWithNameString(ZMObject("Level Up"), ZMObject("7"));
  if (std::get<0>(GetParam()) == Flush::Resign) {
    runUntilIdle();
    ZMApplication::sharedApplication().willResignActive();
  }
  advanceBy(60);

  std::size_t batchesWithTheEvent = 0;
  for (const FlowRequest& request : sent()) {
    if (request.action() != "batch") continue;
    for (const ZMObject& body : request.bodies()) {
      if (body.objectForKey("action").stringValue() == "event") ++batchesWithTheEvent;
    }
  }
  EXPECT_EQ(batchesWithTheEvent, 1u);
  EXPECT_EQ(bodiesOf("event").size(), 1u);
  EXPECT_EQ(countOf("batch") - batchesBefore, 1u);
  for (const std::string& record : log_.records()) {
    EXPECT_EQ(record.find("WARNING"), std::string::npos) << record;
  }
  EXPECT_THAT(storedQueueNtIds(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrackerSeededFlowTest,
                         ::testing::Combine(::testing::Values(Flush::QuietTimer, Flush::Resign),
                                            ::testing::Range<std::uint64_t>(1, 101)),
                         [](const ::testing::TestParamInfo<std::tuple<Flush, std::uint64_t>>& parameter) {
                           return std::string(std::get<0>(parameter.param) == Flush::QuietTimer ? "QuietTimer"
                                                                                                : "Resign") +
                                  "_" + std::to_string(std::get<1>(parameter.param));
                         });

}  // namespace
