// A waiting event's claim: a pool worker makes the request's values ahead only when it claims the
// event first, the serial queue takes whichever was made, and what it takes (values and warnings,
// in their order) is the same whether the worker came first, later, or not at all.
#include "tracker/ZumbrilWaitingEvent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/ZMQueue.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"
#include "tracker/ZumbrilWaitingEvents.hpp"

namespace {

using Fill = std::function<void(ZumbrilEvent&)>;

struct EventCase {
  const char* label;
  QVNEventTypeEnum eventTypeEnum;
  Fill fill;
  bool madeAheadBool;  // its data warns of nothing a worker would have to print meanwhile
};

const std::vector<EventCase>& eventCases() {
  static const std::vector<EventCase> cases{
      {"custom with info dictionary and receipt", QVNEventTypeEnumCustom,
       [](ZumbrilEvent& e) {
         e.setCustomEventNameString("Bought");
         e.setInfoDictionary(ZMDictionary{{"coins", 5}, {"hero", "ann"}, {"list", ZMArray{1}}});
         e.setAppStoreReceiptBase64EncodedString("UkVDRUlQVA==");
       },
       true},
      {"custom with the info text alone", QVNEventTypeEnumCustom,
       [](ZumbrilEvent& e) {
         e.setCustomEventNameString("Level Up");
         e.setInfoString("gold");
       },
       true},
      {"custom without a name: warns as it is taken", QVNEventTypeEnumCustom,
       [](ZumbrilEvent& e) { e.setInfoDictionary(ZMDictionary{{"k", "v"}}); }, true},
      {"standard with fields and a date", QVNEventTypeEnumPurchase,
       [](ZumbrilEvent& e) {
         e.setPriceDoubleNumber(9.99);
         e.setCurrencyString("EUR");
         e.setDate(ZMObject::date(1767225600.0));
       },
       true},
      {"standard with nothing", QVNEventTypeEnumAddToCart, [](ZumbrilEvent&) {}, true},
      {"an info key a standard entry has: renamed with a warning", QVNEventTypeEnumSearch,
       [](ZumbrilEvent& e) {
         e.setSearchTermString("boots");
         e.setInfoDictionary(ZMDictionary{{"search_term", "shoes"}});
       },
       false},
      {"a number that is no JSON: warns", QVNEventTypeEnumCustom,
       [](ZumbrilEvent& e) {
         e.setCustomEventNameString("Odd");
         e.setInfoDictionary(ZMDictionary{{"v", std::numeric_limits<double>::infinity()}});
       },
       false},
  };
  return cases;
}

ZumbrilEvent made(const EventCase& eventCase) {
  ZumbrilEvent event(eventCase.eventTypeEnum);
  eventCase.fill(event);
  return event;
}

// What the serial queue took, and the messages printed meanwhile, in order.
struct Taken {
  ZumbrilEventRequestValues values;
  std::vector<std::string> prints;
};

// The messages printed while the capture lived, in order.
std::vector<std::string> prints(const ZMLogCapture& capture) {
  std::vector<std::string> found;
  for (const ZMObject& userInfo : capture.userInfos()) found.push_back(userInfo.objectForKey("formattedString").stringValue());
  return found;
}

Taken taken(ZumbrilWaitingEvent& waiting) {
  ZMLogCapture capture;
  ZumbrilEventRequestValues values = waiting.take();
  return {std::move(values), prints(capture)};
}

// Made on the serial queue from the event itself, as before any worker.
Taken takenWithoutWaiting(const ZumbrilEvent& event) {
  ZMLogCapture capture;
  ZumbrilEventRequestValues values = ZumbrilWaitingEvent::requestValues(event);
  return {std::move(values), prints(capture)};
}

void expectSame(const Taken& taken, const Taken& expected) {
  EXPECT_EQ(taken.values.serverEventNameString, expected.values.serverEventNameString);
  EXPECT_EQ(taken.values.serverEventInfoObject, expected.values.serverEventInfoObject);
  EXPECT_EQ(taken.values.appStoreReceiptBase64EncodedString, expected.values.appStoreReceiptBase64EncodedString);
  EXPECT_EQ(taken.values.standardBool, expected.values.standardBool);
  EXPECT_EQ(taken.prints, expected.prints);
}

TEST(ZumbrilWaitingEvent, AWorkerThatClaimsFirstMakesTheValuesAndTheSerialQueueTakesThemWithTheSameWarnings) {
  for (const EventCase& eventCase : eventCases()) {
    SCOPED_TRACE(eventCase.label);
    const ZumbrilEvent event = made(eventCase);
    ZumbrilWaitingEvent waiting(event);
    {
      ZMLogCapture capture;
      EXPECT_EQ(waiting.makeAhead(), eventCase.madeAheadBool);
      EXPECT_TRUE(capture.userInfos().empty()) << "a worker prints nothing";
      // Made once: a second look by a worker makes nothing again.
      EXPECT_FALSE(waiting.makeAhead());
    }
    expectSame(taken(waiting), takenWithoutWaiting(event));
  }
}

TEST(ZumbrilWaitingEvent, AWorkerComingAfterTheSerialQueueMakesNothing) {
  for (const EventCase& eventCase : eventCases()) {
    SCOPED_TRACE(eventCase.label);
    const ZumbrilEvent event = made(eventCase);
    ZumbrilWaitingEvent waiting(event);
    expectSame(taken(waiting), takenWithoutWaiting(event));
    ZMLogCapture capture;
    EXPECT_FALSE(waiting.makeAhead());
    EXPECT_TRUE(capture.userInfos().empty());
  }
}

TEST(ZumbrilWaitingEvent, AnEventLetGoUnsentIsMadeByNobodyAndWarnsOfNothing) {
  ZMLogCapture capture;
  ZumbrilWaitingEvent waiting(made(eventCases()[2]));  // it would warn as it is taken
  waiting.letGo();
  EXPECT_FALSE(waiting.makeAhead());
  EXPECT_TRUE(capture.userInfos().empty());
}

TEST(ZumbrilWaitingEvent, TheEventChangedByTheHostAfterItsHandOverIsMadeAsItWasThen) {
  auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
  event->setPriceDoubleNumber(9.99);
  const ZumbrilEvent asHandedOver = *event;
  ZumbrilWaitingEvent aheadOfTheSerialQueue(*event);
  ZumbrilWaitingEvent madeByTheSerialQueue(*event);
  event->setPriceDoubleNumber(1.0);
  event->setEventTypeEnum(QVNEventTypeEnumView);
  EXPECT_TRUE(aheadOfTheSerialQueue.makeAhead());
  expectSame(taken(aheadOfTheSerialQueue), takenWithoutWaiting(asHandedOver));
  expectSame(taken(madeByTheSerialQueue), takenWithoutWaiting(asHandedOver));
}

// The worker's list while hosts go on adding to it as fast as it makes them: it makes the events in
// turns, each a block of the pool's, and once the process exits it makes no more and its last turn
// ends, though the hosts still add (before, its one block went on for as long as they did, and a
// pool stopping at the exit waited for it without end).
class ZumbrilWaitingEventsTest : public ZMVirtualTimeTest {};

TEST_F(ZumbrilWaitingEventsTest, AWorkerMakesInTurnsAndNoMoreOnceTheProcessExitsWhileHostsStillAdd) {
  constexpr std::size_t kMadeBeforeTheExit = 20;
  constexpr std::size_t kMostAdded = 5000;
  std::vector<std::shared_ptr<ZumbrilWaitingEvent>> added;
  std::shared_ptr<ZumbrilWaitingEvents> events;
  const auto addOne = [&] {
    auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumView);
    event->setInfoString("n" + std::to_string(added.size()));
    added.push_back(std::make_shared<ZumbrilWaitingEvent>(*event));
    events->add(added.back());
  };
  std::size_t asked = 0;
  events = std::make_shared<ZumbrilWaitingEvents>(ZMQueue::global(), [&] {
    // Asked as each event is come to, and after each turn: a host adds one more meanwhile.
    if (added.size() < kMostAdded) addOne();
    return ++asked > kMadeBeforeTheExit;
  });
  for (int i = 0; i < 8; ++i) addOne();
  events->makeAheadWhenWaiting();
  const std::size_t blocks = runUntilIdle();
  EXPECT_GT(blocks, 1u) << "the events listed meanwhile are a turn of their own";
  EXPECT_LT(added.size(), kMostAdded) << "the last turn ended at the exit";
  std::size_t madeAhead = 0;
  for (const auto& event : added) madeAhead += event->makeAhead() ? 0 : 1;
  // The first turn's at least, and none after the exit.
  EXPECT_GE(madeAhead, 8u);
  EXPECT_LE(madeAhead, kMadeBeforeTheExit);
}

}  // namespace
