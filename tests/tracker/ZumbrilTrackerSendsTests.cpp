// The tracker's send operations through its real spec table, in virtual time against the fake
// transport: the body each send puts on the wire, updates of the watched values that changed, the
// watch pairing and the limit-ad-tracking setter, and the inputs they refuse.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "platform/ZMQueue.hpp"
#include "testing/ZumbrilTrackerTestAccess.hpp"
#include "tests/tracker/ZumbrilTrackerRequestsTestSupport.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"
#include "tracker/ZumbrilEvent.hpp"

namespace {

using TrackerRequests::canonical;
using TrackerRequests::canonicalJSON;

// The header every body of the sends carries, with the device id the server's answer fixed.
std::string header(std::string_view action) {
  // This is a fragment without the outer braces, so callers wrap it and append their own "data"
  // part. header("event") begins with "action":"event" and ends after the device id, with no
  // trailing comma.
  return R"("action":")" + std::string(action) +
         R"(","sdk_protocol":"6","sdk_version":"libZumbrilTrackeriOS 3.1.4","zumbril_app_id":"app-guid",)"
         R"("zumbril_device_id":"ZITESTDEVICE")";
}
// The time entries of a body made 30 s after the start-up sequence. "updelta" counts from the
// previous measurement, whichever request made it: of several bodies made at one moment only the
// first has 30, so the bodies of the device set are compared with it as "(measured)".
constexpr const char* kTimes = R"json("usertime":1767225630,"uptime":30,"updelta":"(measured)","last_post_time":0)json";

// The body with a number under "data"/"updelta" shown as "(measured)".
ZMObject measured(const ZMObject& body) {
  // The body comes in by const reference, so the change is made on a copy of "data" that is then
  // put back into a copy of the whole.
  ZMDictionary data = body.objectForKey("data").dictionaryValue();
  // Only a number is replaced: 30 and 0 both become "(measured)", while a missing entry or one of
  // another type stays as it is and makes the comparison with kTimes fail.
  if (data.objectForKey("updelta").isNumber()) data.setObject(ZMObject("(measured)"), "updelta");
  ZMDictionary whole = body.dictionaryValue();
  whole.setObject(ZMObject(std::move(data)), "data");
  return ZMObject(std::move(whole));
}
// The fixed readings of the test's platform, in the device set's order, around the place where a
// deep link or a session puts its own entries.
constexpr const char* kDeviceBefore =
    R"("screen_brightness":0.75,"device_orientation":"portrait","network_conn_type":"wifi","device":"x86_64",)"
    R"("disp_h":2688,"disp_w":1242,"app_version":"42","app_short_string":"4.2","os_version":"TestOS 1.0")";
// Neither half of the device set has a comma at its ends. deviceSetBody puts in the joining
// commas, because something may or may not stand between the halves.
constexpr const char* kDeviceAfter = R"("volume":0.25,"battery_level":50)";

// A body of the device set: the header, the times, the entries before the device set, the device
// set with `inserted` in its middle.
std::string deviceSetBody(std::string_view action, std::string_view before, std::string_view inserted = {}) {
  // The pieces are joined as text, and an empty piece is skipped together with its comma, since
  // ",," would not be valid JSON. With before empty and inserted "state":"pause" the data runs:
  // times, brightness to os_version, state, volume, battery_level.
  std::string data = std::string(kTimes) + ",";
  if (!before.empty()) data += std::string(before) + ",";
  data += kDeviceBefore;
  if (!inserted.empty()) data += "," + std::string(inserted);
  data += std::string(",") + kDeviceAfter;
  // The two closing braces end "data" first and then the body.
  return "{" + header(action) + R"(,"data":{)" + data + "}}";
}

class TrackerSendsTest : public TrackerTest {
 protected:
  // The device id given here is the one header expects in every body, so the two texts must change
  // together.
  static constexpr const char* kInitAnswer = R"({"success": true, "flags": {"zumbril_device_id": "ZITESTDEVICE"}})";

  // A tracker whose start-up sequence has ended 30 s ago; the requests it made are set aside.
  std::shared_ptr<ZumbrilTracker> readyTracker() {
    transport_->enqueueAnswer("/track/zminit", ZMFakeAnswer::json(200, kInitAnswer));
    auto tracker = configuredTracker();
    runUntilIdle();
    EXPECT_TRUE(internals(tracker).initialNetTransactionFirstCompletedBoolValid()->valueBool());
    advanceBy(30);
    seen_ = transport_->requests().size();
    return tracker;
  }
  // Lets the batch queue's quiet interval pass, so that batched requests go out.
  void flushBatches() { advanceBy(61); }

  // The bodies of one action posted since the tracker was ready, without their transaction ids.
  std::vector<ZMObject> sent(std::string_view action) const {
    // Kept in one local so that the begin and end iterators below belong to the same container.
    const auto all = transport_->requests();
    const std::vector<ZMFakeRequestRecord> since(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    std::vector<ZMObject> found;
    // A batch is one request with an array of bodies. They are handed back one by one here, which
    // is why tests can count bodies and requests separately.
    for (const ZMObject& body : TrackerRequests::bodiesWithAction(since, action)) {
      found.push_back(TrackerRequests::withoutTransactionId(body));
    }
    return found;
  }
  // Each event's name and data ("-" for none), in the order posted.
  std::vector<std::pair<std::string, std::string>> sentEvents() const {
    std::vector<std::pair<std::string, std::string>> events;
    for (const ZMObject& body : sent("event")) {
      const ZMObject data = body.objectForKey("data");
      const ZMObject info = data.objectForKey("event_data");
      // Only a missing "event_data" becomes "-". An entry that is present but has empty text keeps
      // that text, so the two cases stay distinct in the expected lists.
      events.emplace_back(data.objectForKey("event_name").stringValue(), info.isNil() ? "-" : info.stringValue());
    }
    return events;
  }

  // Number of requests already made when the tracker became ready. It is also the expected total
  // in tests where nothing may be sent.
  std::size_t seen_ = 0;
};

// --- Events

struct EventCase {
  const char* label;
  // Makes exactly one send on the ready tracker, since the test expects as many bodies as there
  // are cases.
  std::function<void(ZumbrilTracker&)> send;
  const char* ownEntries;  // the event's entries of "data", before the device set
};

std::shared_ptr<ZumbrilEvent> purchase() {
  // Currency and price travel together as JSON text in "event_data", whereas the receipt gets an
  // entry of its own beside it.
  auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
  event->setPriceDoubleNumber(ZMObject(9.99));
  event->setCurrencyString(ZMObject("EUR"));
  event->setAppStoreReceiptBase64EncodedString(ZMObject("UkVDRUlQVA=="));
  return event;
}

TEST_F(TrackerSendsTest, EachEventSendPutsItsNameDataReceiptAndStandardFlagBeforeTheDeviceSet) {
  // Each case needs an event name of its own, because the test finds a body by its name. The cases
  // differ in what becomes of the info: text goes out unchanged, a dictionary is written as JSON
  // text, and another kind, such as the number 5, leaves out "event_data" while the event is still
  // sent.
  const std::vector<EventCase> cases{
      {"CustomWithInfoTextAndReceipt",
       [](ZumbrilTracker& tracker) {
         tracker.sendEventWithNameString(ZMObject("Level Up"), ZMObject("gold"), ZMObject("UkVDRUlQVA=="));
       },
       R"("event_name":"Level Up","event_data":"gold","receipt":"UkVDRUlQVA==","event_standard":false)"},
      {"CustomWithInfoDictionary",
       [](ZumbrilTracker& tracker) {
         tracker.sendEventWithNameString(ZMObject("Bought Coins"),
                                         ZMObject(ZMDictionary{{"coins", 5}, {"hero", "ann"}}));
       },
       R"("event_name":"Bought Coins","event_data":"{\"coins\":5,\"hero\":\"ann\"}","event_standard":false)"},
      {"CustomWithInfoOfAnotherKind",
       [](ZumbrilTracker& tracker) { tracker.sendEventWithNameString(ZMObject("Tapped"), ZMObject(5)); },
       R"("event_name":"Tapped","event_standard":false)"},
      {"StandardWithFieldsAndReceipt", [](ZumbrilTracker& tracker) { tracker.sendEvent(purchase()); },
       R"("event_name":"Purchase","event_data":"{\"currency\":\"EUR\",\"price\":9.99}","receipt":"UkVDRUlQVA==",)"
       R"("event_standard":true)"},
      {"StandardWithNothingElse",
       [](ZumbrilTracker& tracker) { tracker.sendEvent(ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumAddToCart)); },
       R"("event_name":"Add to Cart","event_standard":true)"},
      {"StandardWithAnInfoDictionary",
       [](ZumbrilTracker& tracker) {
         // An info dictionary on a standard event is merged with the event's own fields into one
         // "event_data", and "event_standard" turns false although the name is still the standard
         // "Search".
         auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumSearch);
         event->setSearchTermString(ZMObject("boots"));
         event->setInfoDictionary(ZMObject(ZMDictionary{{"page", 2}}));
         tracker.sendEvent(event);
       },
       R"("event_name":"Search","event_data":"{\"search_term\":\"boots\",\"page\":2}","event_standard":false)"},
  };
  auto tracker = readyTracker();
  // All sends happen at the same virtual moment, so only the first body measures 30 seconds since
  // the last one; measured evens that out before the comparison.
  for (const EventCase& eventCase : cases) eventCase.send(*tracker);
  // The times in a body are taken at the send and not when the batch leaves: after these 61
  // further seconds the expected "uptime" is still 30.
  flushBatches();

  const auto bodies = sent("event");
  // Together with the lookup by distinct names below, the equal count leaves no room for an extra
  // or repeated event.
  ASSERT_EQ(bodies.size(), cases.size());
  for (const EventCase& eventCase : cases) {
    SCOPED_TRACE(eventCase.label);
    const std::string expected = deviceSetBody("event", eventCase.ownEntries);
    // The name is read from the expected entries themselves, so a case states it only once.
    const std::string name = ZMJSON::read("{" + std::string(eventCase.ownEntries) + "}").objectForKey("event_name").stringValue();
    const auto body = std::find_if(bodies.begin(), bodies.end(), [&](const ZMObject& sentBody) {
      return sentBody.objectForKey("data").objectForKey("event_name") == ZMObject(name);
    });
    // Fatal, because the iterator is dereferenced on the next line.
    ASSERT_NE(body, bodies.end());
    EXPECT_EQ(canonical(measured(*body)), canonicalJSON(expected));
  }
  // They went out together, as one batch.
  const auto requests = transport_->requests();
  // One request more than the start-up made means the six events shared a single post, and the
  // next check counts them inside its array.
  ASSERT_EQ(requests.size(), seen_ + 1);
  EXPECT_EQ(ZMJSON::read(requests.back().bodyText()).arrayValue().size(), cases.size());
}

TEST_F(TrackerSendsTest, AnEventChangedOrReusedAfterItsSendIsSentAsItWasWhenSent) {
  auto tracker = readyTracker();
  auto event = purchase();
  tracker->sendEvent(event);
  // The event is changed after its send but before the batch goes out. If the tracker kept a
  // reference and wrote the body late, both bodies would show the new values.
  event->setEventTypeEnum(QVNEventTypeEnumView);
  event->setPriceDoubleNumber(ZMObject(1.0));
  // A nil receipt removes the entry from the second body altogether. The currency is not touched,
  // so it is still there beside the new price.
  event->setAppStoreReceiptBase64EncodedString(ZMObject());
  tracker->sendEvent(event);
  flushBatches();
  const auto bodies = sent("event");
  ASSERT_EQ(bodies.size(), 2u);
  // Bodies are taken by position here, so this test also relies on events leaving in the order
  // they were sent.
  EXPECT_EQ(canonical(measured(bodies[0])),
            canonicalJSON(deviceSetBody("event", R"("event_name":"Purchase","event_data":"{\"currency\":\"EUR\",\"price\":9.99}",)"
                                             R"("receipt":"UkVDRUlQVA==","event_standard":true)")));
  EXPECT_EQ(canonical(measured(bodies[1])),
            canonicalJSON(deviceSetBody("event", R"("event_name":"View","event_data":"{\"currency\":\"EUR\",\"price\":1}",)"
                                             R"("event_standard":true)")));
}

// The events of a burst have their request's values made ahead of the serial queue by a pool
// worker; each is still sent, and warns, as the serial queue would have made it alone.
TEST_F(TrackerSendsTest, EventsMadeAheadOfTheSerialQueueAreSentAndWarnAsIfTheSerialQueueMadeThem) {
  const std::vector<std::function<std::shared_ptr<ZumbrilEvent>()>> events{
      [] { return purchase(); },
      [] {
        auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);  // no name: warns
        event->setInfoDictionary(ZMObject(ZMDictionary{{"coins", 5}, {"hero", "ann"}}));
        return event;
      },
      [] {
        auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumSearch);  // renamed: warns
        event->setSearchTermString(ZMObject("boots"));
        event->setInfoDictionary(ZMObject(ZMDictionary{{"search_term", "shoes"}, {"page", 2}}));
        return event;
      },
      [] {
        auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);
        event->setCustomEventNameString(ZMObject("Level Up"));
        event->setInfoString(ZMObject("gold"));
        return event;
      },
  };
  auto tracker = readyTracker();
  const auto warnings = [this](std::size_t from) {
    std::vector<std::string> found;
    const auto records = log_.records();
    for (std::size_t i = from; i < records.size(); ++i) {
      if (records[i].find("WARNING") != std::string::npos) found.push_back(records[i]);
    }
    return found;
  };
  // One at a time: the serial queue takes each before a worker looks at it.
  const std::size_t alone = log_.records().size();
  for (const auto& event : events) {
    tracker->sendEvent(event());
    runUntilIdle();
  }
  const std::vector<std::string> warningsAlone = warnings(alone);
  ASSERT_EQ(warningsAlone.size(), 2u);
  // A burst of four rounds of them. The first block finds enough events waiting and hands them to
  // a worker, which runs (it became ready first) before the events the host sends from its other
  // thread are taken, and makes those ahead.
  constexpr std::size_t kRounds = 4;
  const std::size_t half = kRounds * events.size() / 2;
  const std::size_t burst = log_.records().size();
  for (std::size_t i = 0; i < half; ++i) tracker->sendEvent(events[i % events.size()]());
  ZMQueue host = ZMQueue::serial("test.host");
  host.async([&] {
    for (std::size_t i = half; i < 2 * half; ++i) tracker->sendEvent(events[i % events.size()]());
  });
  runUntilIdle();
  std::vector<std::string> warningsExpected;
  for (std::size_t round = 0; round < kRounds; ++round) {
    warningsExpected.insert(warningsExpected.end(), warningsAlone.begin(), warningsAlone.end());
  }
  EXPECT_EQ(warnings(burst), warningsExpected);
  flushBatches();

  const auto bodies = sent("event");
  ASSERT_EQ(bodies.size(), (1 + kRounds) * events.size());
  for (std::size_t i = events.size(); i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(canonical(measured(bodies[i])), canonical(measured(bodies[i % events.size()])));
  }
}

// --- Identity links, deep links, sessions

TEST_F(TrackerSendsTest, AnIdentityLinkMergesItsPairsIntoTheDataBesideTheTimesAndReplacesATimeOfTheSameKey) {
  auto tracker = readyTracker();
  tracker->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"email", "a@b.c"}, {"uptime", "host's"}}));
  // No quiet interval has to pass: an identity link goes out without waiting for the batch queue.
  runUntilIdle();
  const auto bodies = sent("identityLink");
  ASSERT_EQ(bodies.size(), 1u);
  // With a single body the exact "updelta" of 30 can be checked, so measured is not applied. The
  // pair "uptime" from the dictionary wins over the tracker's own 30, and "email" is added as a
  // new entry.
  EXPECT_EQ(canonical(bodies[0]),
            canonicalJSON("{" + header("identityLink") +
                      R"(,"data":{"usertime":1767225630,"uptime":"host's","updelta":30,"last_post_time":0,"email":"a@b.c"}})"));
}

struct LinkCase {
  const char* label;
  ZMObject openURL;
  ZMObject sourceApplication;
  // Entries expected in the middle of the device set; empty when the link has neither URL nor
  // source app.
  const char* inserted;
};

TEST_F(TrackerSendsTest, ADeepLinkCarriesItsURLAndSourceAppWhenGivenAndIsSentWithoutThem) {
  // A nil argument leaves out its entry and does not stop the send, so even the case with neither
  // gives a body.
  const std::vector<LinkCase> cases{
      {"Both", ZMObject("https://example.com/promo?code=7"), ZMObject("com.example.mail"),
       R"("uri":"https://example.com/promo?code=7","source_app":"com.example.mail")"},
      {"URLOnly", ZMObject("myapp://open"), ZMObject(), R"("uri":"myapp://open")"},
      {"Neither", ZMObject(), ZMObject(), ""},
  };
  auto tracker = readyTracker();
  for (const LinkCase& linkCase : cases) tracker->sendDeepLinkWithOpenURL(linkCase.openURL, linkCase.sourceApplication);
  flushBatches();
  const auto bodies = sent("deeplink");
  ASSERT_EQ(bodies.size(), cases.size());
  std::vector<std::string> actual;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    actual.push_back(canonical(measured(bodies[i])));
    expected.push_back(canonicalJSON(deviceSetBody("deeplink", "", cases[i].inserted)));
  }
  // The bodies share one action and have no name to look up, so both lists are sorted and compared
  // as a whole, independent of the order within the batch.
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(actual, expected);
}

TEST_F(TrackerSendsTest, ASessionCarriesResumePauseOrNoneAsItsState) {
  auto tracker = readyTracker();
  for (std::uint64_t state : {1, 2, 3}) internals(tracker).sendSessionNetTransactionWithSessionStateChangeEnum(state);
  flushBatches();
  const auto bodies = sent("session");
  std::vector<std::string> actual;
  for (const ZMObject& body : bodies) actual.push_back(canonical(measured(body)));
  std::sort(actual.begin(), actual.end());
  std::vector<std::string> expected;
  for (const char* state : {"resume", "pause", "none"}) {
    expected.push_back(canonicalJSON(deviceSetBody("session", "", std::string(R"("state":")") + state + "\"")));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(actual, expected);
}

// --- Refused sends

TEST_F(TrackerSendsTest, ANilEventOrIdentityLinkIsRefusedWithAWarningAndSendsNothing) {
  auto tracker = readyTracker();
  tracker->sendEvent(nullptr);
  tracker->sendIdentityLinkWithDictionary(ZMObject());
  // The quiet interval is passed as well, since a batched request would otherwise not have shown
  // up yet in the count below.
  flushBatches();
  EXPECT_EQ(count("WARNING - sendEvent passed no event"), 1u);
  EXPECT_EQ(count("WARNING - Parameter identityLinkDictionary not provided"), 1u);
  EXPECT_EQ(transport_->requests().size(), seen_);
}

// An identity link is a dictionary: anything else is refused with the warning, and nothing is
// posted; a dictionary, empty or not, is sent with its pairs in the data.
TEST_F(TrackerSendsTest, AnIdentityLinkThatIsNoDictionaryIsRefusedAndAnyDictionaryIsSent) {
  struct IdentityLinkCase {
    const char* label;
    ZMObject identityLink;
    const char* pairs;  // what the body's data carries beside the times; nullptr: refused
  };
  const std::vector<IdentityLinkCase> cases{
      {"Text", ZMObject("ada@example.com"), nullptr},
      {"Number", ZMObject(42), nullptr},
      {"Array", ZMObject(ZMArray{ZMObject("ada@example.com")}), nullptr},
      {"Nil", ZMObject(), nullptr},
      {"Empty", ZMObject(ZMDictionary{}), ""},
      {"Pairs", ZMObject(ZMDictionary{{"email", "ada@example.com"}}), R"(,"email":"ada@example.com")"},
  };
  auto tracker = readyTracker();
  for (const IdentityLinkCase& identityLinkCase : cases) {
    SCOPED_TRACE(identityLinkCase.label);
    log_.clear();
    const std::size_t before = sent("identityLink").size();
    tracker->sendIdentityLinkWithDictionary(identityLinkCase.identityLink);
    runUntilIdle();
    const auto bodies = sent("identityLink");
    if (!identityLinkCase.pairs) {
      EXPECT_EQ(count("WARNING"), 1u);
      EXPECT_EQ(count("WARNING - Parameter identityLinkDictionary not provided"), 1u);
      EXPECT_EQ(bodies.size(), before) << "nothing is posted";
      continue;
    }
    EXPECT_EQ(count("WARNING"), 0u);
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(canonical(measured(bodies.back())),
              canonicalJSON("{" + header("identityLink") + R"(,"data":{)" + kTimes + identityLinkCase.pairs + "}}"));
  }
  EXPECT_EQ(transport_->requests().size(), seen_ + 2);
}

TEST_F(TrackerSendsTest, AnUnconfiguredTrackerDropsEachSendWithTheGuardsWarning) {
  auto tracker = keep(ZumbrilTracker::init());
  constexpr const char* kGuard = "WARNING - A public method was called before the designated initializer was used.";
  // Checked on the caller's thread: nothing is queued.
  tracker->sendEventWithNameString(ZMObject("E"), ZMObject("i"));
  tracker->handleWatchEventsWithWatchIdString(ZMObject("W"));
  tracker->setAppLimitAdTrackingBool(true);
  EXPECT_EQ(count(kGuard), 3u);
  // Checked in the queued block.
  tracker->sendEvent(ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumView));
  tracker->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"a", "b"}}));
  tracker->sendDeepLinkWithOpenURL(ZMObject("u"), ZMObject());
  internals(tracker).sendSessionNetTransactionWithSessionStateChangeEnum(1);
  internals(tracker).sendUpdateNetTransaction();
  EXPECT_EQ(count(kGuard), 3u);
  runUntilIdle();
  EXPECT_EQ(count(kGuard), 8u);
  EXPECT_TRUE(transport_->requests().empty());
}

// --- Updates: only the watched values that changed since the server last acknowledged them.

struct UpdateCase {
  const char* label;
  // Applied to the platform's readings between the two launches, so that the second one finds
  // values different from those acknowledged in the first.
  std::function<void(ZumbrilFixedReadings&)> change;
  // Must begin with a comma when not empty, because it is appended directly after "success": true
  // inside the answer's object.
  const char* initAnswerExtra;  // entries added to the second launch's init answer
  const char* ownEntries;       // the update's entries of "data"; nullptr: no update is sent
};

class UpdateTest : public TrackerSendsTest, public ::testing::WithParamInterface<UpdateCase> {};

void newVersionsAndIdfa(ZumbrilFixedReadings& readings) {
  // The body shows the system name in front of this, so "2.0" is expected as "TestOS 2.0".
  readings.systemVersion = "2.0";
  // The whole dictionary is replaced, so the unchanged bundle identifier has to be given again.
  readings.infoDictionary = ZMDictionary{{"CFBundleIdentifier", "com.example.app"},
                                         {"CFBundleVersion", "43"},
                                         {"CFBundleShortVersionString", "4.3"}};
  readings.advertisingIdentifier = ZMUUID::fromString("99999999-2222-4333-8444-555555555555");
}

TEST_P(UpdateTest, TheNextLaunchSendsTheChangedWatchedValuesOnceOrDropsAnUpdateWithNothingToSend) {
  const UpdateCase& param = GetParam();
  {
    // The first launch sends the Initial, whose success acknowledges every watched value.
    auto first = readyTracker();
    first->invalidate();
    trackers_.clear();
  }
  runUntilIdle();
  advanceBy(100);  // past the init wait: the next launch sends its init
  adapters_->set(param.change);
  transport_->enqueueAnswer("/track/zminit",
                            ZMFakeAnswer::json(200, std::string(R"({"success": true)") + param.initAnswerExtra + "}"));
  const std::size_t before = transport_->requests().size();
  auto tracker = configuredTracker();
  ASSERT_TRUE(tracker);
  runUntilIdle();

  const auto all = transport_->requests();
  const auto updates =
      TrackerRequests::bodiesWithAction(std::vector<ZMFakeRequestRecord>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                                        "update");
  const auto task = internals(tracker).updateNetTransactionTask();
  EXPECT_TRUE(task->doneBool());
  if (!param.ownEntries) {
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(count("UpdateNetTransaction didCompleteSuccessfullyByDropping"), 1u);
  } else {
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(canonical(TrackerRequests::withoutTransactionId(updates[0])),
              canonicalJSON("{" + header("update") +
                        R"(,"data":{"usertime":1767225730,"uptime":0,"updelta":0,"last_post_time":0,)" +
                        param.ownEntries + "}}"));
  }
  // What was sent is acknowledged: asked again, the update has nothing to send.
  internals(tracker).sendUpdateNetTransaction();
  runUntilIdle();
  EXPECT_EQ(transport_->requests().size(), all.size());
  EXPECT_EQ(count("UpdateNetTransaction didCompleteSuccessfullyByDropping"), param.ownEntries ? 1u : 2u);
}

// The pairs of cases with the same change show what the server decides: a new idfa is sent only
// with "send_id_updates", and a blacklisted "os_version" is left out while the other changes still
// go. A case with nullptr had nothing left to send.
INSTANTIATE_TEST_SUITE_P(
    Changes, UpdateTest,
    ::testing::Values(
        UpdateCase{"VersionsButNotTheIdfa", newVersionsAndIdfa, "",
                   R"("app_version":"43","app_short_string":"4.3","os_version":"TestOS 2.0")"},
        UpdateCase{"VersionsAndTheIdfaWithIdUpdates", newVersionsAndIdfa, R"(, "flags": {"send_id_updates": true})",
                   R"("idfa":"99999999-2222-4333-8444-555555555555","app_version":"43","app_short_string":"4.3",)"
                   R"("os_version":"TestOS 2.0")"},
        UpdateCase{"OnlyTheIdfa",
                   [](ZumbrilFixedReadings& readings) {
                     // The idfa is the only change and the flag is absent, so the update is
                     // dropped and not sent empty.
                     readings.advertisingIdentifier = ZMUUID::fromString("99999999-2222-4333-8444-555555555555");
                   },
                   "", nullptr},
        UpdateCase{"OnlyTheIdfaWithIdUpdates",
                   [](ZumbrilFixedReadings& readings) {
                     readings.advertisingIdentifier = ZMUUID::fromString("99999999-2222-4333-8444-555555555555");
                   },
                   R"(, "flags": {"send_id_updates": true})", R"("idfa":"99999999-2222-4333-8444-555555555555")"},
        UpdateCase{"LanguageAndDeviceLimitTracking",
                   [](ZumbrilFixedReadings& readings) {
                     readings.preferredLanguages = {"fr-FR"};
                     // The sense is reversed on the wire: tracking no longer enabled becomes
                     // "device_limit_tracking":true.
                     readings.advertisingTrackingEnabled = false;
                   },
                   "", R"("device_limit_tracking":true,"language":"fr-FR")"},
        UpdateCase{"AChangeTheBlacklistRefuses", newVersionsAndIdfa, R"(, "blacklist": ["os_version"])",
                   R"("app_version":"43","app_short_string":"4.3")"},
        UpdateCase{"Nothing", [](ZumbrilFixedReadings&) {}, "", nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// --- The app's limit-ad-tracking choice

TEST_F(TrackerSendsTest, TheLimitAdTrackingSetterSendsOneUpdatePerChange) {
  auto tracker = readyTracker();
  tracker->setAppLimitAdTrackingBool(false);  // already held
  runUntilIdle();
  EXPECT_TRUE(sent("update").empty());

  tracker->setAppLimitAdTrackingBool(true);
  // Changed and stored on the caller's thread; the update follows on the serial queue.
  EXPECT_TRUE(internals(tracker).appLimitAdTrackingBoolValid()->valueBool());
  EXPECT_EQ(storedRawValue("Tracker.appLimitAdTrackingBoolValid"), ZMObject(true));
  tracker->setAppLimitAdTrackingBool(true);
  runUntilIdle();
  tracker->setAppLimitAdTrackingBool(true);
  runUntilIdle();
  auto updates = sent("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(canonical(TrackerRequests::ownData(updates[0])), canonicalJSON(R"({"app_limit_tracking": true})"));

  tracker->setAppLimitAdTrackingBool(false);
  runUntilIdle();
  updates = sent("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(canonical(TrackerRequests::ownData(updates[1])), canonicalJSON(R"({"app_limit_tracking": false})"));
}

// --- Watches

struct WatchCase {
  const char* label;
  const char* storedListJSON;  // the paired-watch list before; nullptr: never set
  // May call the tracker several times; the lists below describe the result of all the calls
  // together.
  std::function<void(ZumbrilTracker&)> calls;
  const char* expectedListJSON;
  std::vector<std::pair<std::string, std::string>> events;  // name and data, in order
  // The values also tell the ways of pairing apart: an id for a named watch, "paired" for one
  // without an id, "paired_passively" when a watch event caused it.
  std::vector<std::string> pairings;                        // "Apple Watch" of each identity link
};

class WatchPairingTest : public TrackerSendsTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchPairingTest, EachWatchIsPairedOnceWithAnInstallEventAndAnIdentityLink) {
  const WatchCase& param = GetParam();
  auto tracker = readyTracker();
  if (param.storedListJSON) {
    internals(tracker).pairedAppleWatchStringArrayValid()->setValueArray(ZMJSON::read(param.storedListJSON));
  }
  param.calls(*tracker);
  const ZMObject expectedList = ZMJSON::read(param.expectedListJSON);
  // Paired and stored on the caller's thread.
  EXPECT_EQ(internals(tracker).pairedAppleWatchStringArrayValid()->valueArray(), expectedList);
  EXPECT_EQ(storedRawValue("Tracker.pairedAppleWatchStringArrayValid"), expectedList);
  flushBatches();

  EXPECT_EQ(sentEvents(), param.events);
  std::vector<std::string> pairings;
  for (const ZMObject& body : sent("identityLink")) {
    EXPECT_EQ(TrackerRequests::ownData(body).dictionaryValue().size(), 1u);
    pairings.push_back(body.objectForKey("data").objectForKey("Apple Watch").stringValue());
  }
  EXPECT_EQ(pairings, param.pairings);
}

using Events = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchPairingTest,
    ::testing::Values(
        WatchCase{"ANewIdOnce", nullptr,
                  [](ZumbrilTracker& tracker) {
                    tracker.handleWatchEventsWithWatchIdString(ZMObject("W1"));
                    // The first call has already put "W1" in the list, so this one adds no entry,
                    // event or link.
                    tracker.handleWatchEventsWithWatchIdString(ZMObject("W1"));
                  },
                  R"(["W1"])", Events{{"Watch Install", "W1"}}, {"W1"}},
        WatchCase{"TwoIds", nullptr,
                  [](ZumbrilTracker& tracker) {
                    tracker.handleWatchEventsWithWatchIdString(ZMObject("W1"));
                    tracker.handleWatchEventsWithWatchIdString(ZMObject("W2"));
                  },
                  R"(["W1", "W2"])", Events{{"Watch Install", "W1"}, {"Watch Install", "W2"}}, {"W1", "W2"}},
        WatchCase{"WithoutAnIdOnce", nullptr,
                  [](ZumbrilTracker& tracker) {
                    tracker.handleWatchEvents();
                    // Pairing without an id leaves its own entry in the list, and that entry stops
                    // the second call.
                    tracker.handleWatchEvents();
                  },
                  R"([""])", Events{{"Watch Install", ""}}, {"paired"}},
        WatchCase{"AWatchEventPairsPassivelyFirst", nullptr,
                  [](ZumbrilTracker& tracker) {
                    // The list is unset, so the watch is paired before the event itself: "Watch
                    // Install" is posted ahead of "Tap". The second event finds the list set and
                    // sends only itself.
                    tracker.sendWatchEventWithNameString(ZMObject("Tap"), ZMObject("t1"));
                    tracker.sendWatchEventWithNameString(ZMObject("Tap"), ZMObject("t2"));
                  },
                  R"([""])", Events{{"Watch Install", ""}, {"Tap", "t1"}, {"Tap", "t2"}}, {"paired_passively"}},
        WatchCase{"AWatchEventWithAStoredEmptyListPairsNothing", "[]",
                  [](ZumbrilTracker& tracker) { tracker.sendWatchEventWithNameString(ZMObject("Tap"), ZMObject("t")); },
                  "[]", Events{{"Tap", "t"}}, {}},
        WatchCase{"AStoredIdIsNotPairedAgain", R"(["W1"])",
                  [](ZumbrilTracker& tracker) { tracker.handleWatchEventsWithWatchIdString(ZMObject("W1")); },
                  R"(["W1"])", Events{}, {}},
        WatchCase{"ANumberInTheListIsNoId", "[5]",
                  [](ZumbrilTracker& tracker) { tracker.handleWatchEventsWithWatchIdString(ZMObject("5")); },
                  R"([5, "5"])", Events{{"Watch Install", "5"}}, {"5"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

}  // namespace
