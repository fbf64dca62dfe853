// A waiting event's claim raced on real threads: a worker makes events ahead while the serial
// queue takes them, each side at its own pace, so that some events are made ahead, some by the
// serial queue alone, and some by both at once. Every event is taken with its own values and its
// warnings, in order, whichever side made it.
#include "tracker/ZumbrilWaitingEvent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/ZMLogCapture.hpp"

namespace {

// Event i: a custom event, every third without a name (it warns as it is taken), with an info
// dictionary of its own.
ZumbrilEvent eventNumber(std::size_t i) {
  ZumbrilEvent event(QVNEventTypeEnumCustom);
  if (i % 3 != 0) event.setCustomEventNameString(ZMObject("E" + std::to_string(i)));
  event.setInfoDictionary(ZMDictionary{{"i", static_cast<std::int64_t>(i)}, {"text", std::string(64, 'x')}});
  return event;
}

TEST(ZumbrilWaitingEventThreaded, EachEventIsTakenWithItsOwnValuesAndWarningsWhicheverSideMadeIt) {
  constexpr std::size_t kEvents = 3000;
  std::vector<ZumbrilEventRequestValues> expected;
  std::vector<std::shared_ptr<ZumbrilWaitingEvent>> waiting;
  for (std::size_t i = 0; i < kEvents; ++i) {
    const ZumbrilEvent event = eventNumber(i);
    ZMLogCapture quiet;
    expected.push_back(ZumbrilWaitingEvent::requestValues(event));
    waiting.push_back(std::make_shared<ZumbrilWaitingEvent>(event));
  }

  ZMLogCapture capture;
  std::atomic<std::size_t> madeAhead{0};
  std::thread worker([&] {
    for (const auto& event : waiting) madeAhead += event->makeAhead() ? 1 : 0;
  });
  std::vector<ZumbrilEventRequestValues> taken;
  for (const auto& event : waiting) taken.push_back(event->take());
  worker.join();

  ASSERT_EQ(taken.size(), kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].serverEventNameString, expected[i].serverEventNameString);
    EXPECT_EQ(taken[i].serverEventInfoObject, expected[i].serverEventInfoObject);
    EXPECT_EQ(taken[i].standardBool, expected[i].standardBool);
  }
  // One warning per event without a name, each printed as it was taken (on this thread).
  EXPECT_EQ(capture.userInfos().size(), (kEvents + 2) / 3);
  // Made ahead at most once each; a later look by the worker makes nothing.
  EXPECT_LE(madeAhead.load(), kEvents);
  for (const auto& event : waiting) EXPECT_FALSE(event->makeAhead());
}

}  // namespace
