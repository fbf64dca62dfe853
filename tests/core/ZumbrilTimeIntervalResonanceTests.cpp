/*
 * Pins how a schedule hands out a list of waits. An advancing read returns the wait at the current
 * index and then moves the index and the attempt count on; a plain read moves neither. Past the
 * last entry a read gives -1, or the last entry again when the final wait repeats, while attempts
 * keep counting. The table's steps read one schedule in turn, so each step rests on those before
 * it.
 */
#include "core/ZumbrilTimeIntervalResonance.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
  double wait;
  std::int64_t index;
  std::int64_t attempt;
  std::string progress;
};

struct ScheduleCase {
  const char* name;
  ZMObject list;
  bool repeat;
  std::vector<Step> steps;  // one advancing read each
};

// Takes the place of the total when the final wait repeats, even over an empty list, where the
// wait itself is still -1.
const std::string kInfinity = "\xE2\x88\x9E";

TEST(ZumbrilTimeIntervalResonance, WaitsAndProgressWhileAdvancing) {
  const ZMObject tenSixty(ZMArray{10, 60});
  const ScheduleCase cases[] = {
      {"list without repeat", tenSixty, false,
       {{10, 1, 1, "(1 of 2)"}, {60, 2, 2, "(2 of 2)"}, {-1, 2, 3, "(3 of 2)"}, {-1, 2, 4, "(4 of 2)"}}},
      {"list with repeat", tenSixty, true,
       {{10, 1, 1, "(1 of " + kInfinity + ")"}, {60, 2, 2, "(2 of " + kInfinity + ")"},
        {60, 2, 3, "(3 of " + kInfinity + ")"}, {60, 2, 4, "(4 of " + kInfinity + ")"}}},
      {"default transaction schedule", ZMObject(ZMArray{10, 60, 300, 3600}), true,
       {{10, 1, 1, "(1 of " + kInfinity + ")"}, {60, 2, 2, "(2 of " + kInfinity + ")"},
        {300, 3, 3, "(3 of " + kInfinity + ")"}, {3600, 4, 4, "(4 of " + kInfinity + ")"},
        {3600, 4, 5, "(5 of " + kInfinity + ")"}}},
      {"nil list", ZMObject(), false, {{-1, 0, 1, "(1 of 0)"}, {-1, 0, 2, "(2 of 0)"}}},
      {"empty list with repeat", ZMObject(ZMArray{}), true, {{-1, 0, 1, "(1 of " + kInfinity + ")"}}},
      {"negative and real entries", ZMObject(ZMArray{2.5, -3, 0}), false,
       {{2.5, 1, 1, "(1 of 3)"}, {-3, 2, 2, "(2 of 3)"}, {0, 3, 3, "(3 of 3)"}, {-1, 3, 4, "(4 of 3)"}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZumbrilTimeIntervalResonance schedule(c.list, c.repeat);
    for (const Step& step : c.steps) {
      // This read has to come first, as the three checks below see the state it leaves: for 10, 60
      // it returns 10 and the index is then already 1.
      EXPECT_EQ(schedule.currentTimeIntervalWithAdvanceBool(true), step.wait);
      EXPECT_EQ(schedule.currentIndex(), step.index);
      EXPECT_EQ(schedule.currentAttemptInteger(), step.attempt);
      EXPECT_EQ(schedule.currentAttemptString(), step.progress);
    }
  }
}

TEST(ZumbrilTimeIntervalResonance, ReadingWithoutAdvanceChangesNothing) {
  // Both waits are 5, so the value alone would hide a step to the second entry; the index and
  // attempt checks at the end would show it.
  auto schedule = ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMArray{5, 5}, false);
  EXPECT_EQ(schedule->currentAttemptString(), "(0 of 2)");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(schedule->currentTimeInterval(), 5.0);
    EXPECT_EQ(schedule->currentTimeIntervalWithAdvanceBool(false), 5.0);
  }
  EXPECT_EQ(schedule->currentIndex(), 0);
  EXPECT_EQ(schedule->currentAttemptInteger(), 0);
}

TEST(ZumbrilTimeIntervalResonance, ResetRestartsTheWaitsAndKeepsListAndRepeat) {
  const ZMObject list(ZMArray{10, 60});
  auto schedule = ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(list, true);
  // Five reads of two entries leave index 2 and attempt 5, so the reset has both to bring back.
  for (int i = 0; i < 5; ++i) schedule->currentTimeIntervalWithAdvanceBool(true);
  schedule->reset();
  EXPECT_EQ(schedule->currentIndex(), 0);
  EXPECT_EQ(schedule->currentAttemptInteger(), 0);
  EXPECT_EQ(schedule->currentTimeInterval(), 10.0);
  EXPECT_TRUE(ZMObject::identical(schedule->timeIntervalNumberArray(), list));
  EXPECT_TRUE(schedule->repeatFinalTimeIntervalBool());
  EXPECT_EQ(schedule->currentAttemptString(), "(0 of " + kInfinity + ")");
}

TEST(ZumbrilTimeIntervalResonance, PlainScheduleIsExhaustedFromTheStart) {
  // With no list and no repeat, the first read already gives -1.
  ZumbrilTimeIntervalResonance schedule;
  EXPECT_TRUE(schedule.timeIntervalNumberArray().isNil());
  EXPECT_FALSE(schedule.repeatFinalTimeIntervalBool());
  EXPECT_EQ(schedule.currentTimeInterval(), -1.0);
  EXPECT_EQ(schedule.currentAttemptString(), "(0 of 0)");
}

}  // namespace
