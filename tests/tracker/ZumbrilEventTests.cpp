/*
 * Pins down what a ZumbrilEvent gives for sending: a server name, event data as a JSON text (or
 * the bare info text), and whether it counts as standard or custom. Tests set fields through the
 * setters and then read serverEventNameString, serverEventInfoObject and standardBool, which
 * follow the fields as they are at the time of the call. Warnings are raised while the event data
 * is built and are read back through a ZMLogCapture, which therefore has to exist before that
 * call. Most tests walk a table of cases, with SCOPED_TRACE naming the row that failed.
 */
#include "tracker/ZumbrilEvent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "testing/ZMLogCapture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// UTF-8 bytes of the no-break space that ends an expected log record, written as escapes because
// in the source it would look like an ordinary space.
const std::string kNBSP = "\xC2\xA0";

using Setter = void (ZumbrilEvent::*)(ZMObject);
using Getter = const ZMObject& (ZumbrilEvent::*)() const;
using Fill = std::function<void(ZumbrilEvent&)>;

// The "classNameString" and "formattedString" of every print, in order.
std::vector<std::pair<ZMObject, ZMObject>> printed(const ZMLogCapture& capture) {
  std::vector<std::pair<ZMObject, ZMObject>> prints;
  for (const ZMObject& userInfo : capture.userInfos()) {
    // Just these two entries are kept, so a print compares equal with or without a "dictionary"
    // entry. Tests that care about that entry read userInfos() themselves.
    prints.emplace_back(userInfo.objectForKey("classNameString"), userInfo.objectForKey("formattedString"));
  }
  return prints;
}

const std::pair<ZMObject, ZMObject> kCustomNameWarning{
    "Event", "WARNING - Parameter customEventNameString not provided for a custom event"};

// --- types and their names

TEST(ZumbrilEvent, EveryTypeWithItsPersistedAndServerName) {
  ZMLogCapture capture;
  // The raw number stands beside the enumerator, so renumbering an enumerator fails here even if
  // its names stay right. The listed values are 0, 1 and 100 to 110; the rows after them probe the
  // gaps and both sides of that range.
  const struct {
    QVNEventTypeEnum eventTypeEnum;
    std::uint64_t value;
    const char* persistedName;
    const char* serverName;
  } cases[] = {
      {QVNEventTypeEnumUndefined, 0, "Undefined", "Undefined"},
      {QVNEventTypeEnumCustom, 1, "Custom", "Custom"},
      {QVNEventTypeEnumAddToCart, 100, "AddToCart", "Add to Cart"},
      {QVNEventTypeEnumAddToWishList, 101, "AddToWishList", "Add to Wish List"},
      {QVNEventTypeEnumAchievement, 102, "Achievement", "Achievement"},
      {QVNEventTypeEnumCheckoutStart, 103, "CheckoutStart", "Checkout Start"},
      {QVNEventTypeEnumLevelComplete, 104, "LevelComplete", "Level Complete"},
      {QVNEventTypeEnumPurchase, 105, "Purchase", "Purchase"},
      {QVNEventTypeEnumRating, 106, "Rating", "Rating"},
      {QVNEventTypeEnumRegistrationComplete, 107, "RegistrationComplete", "Registration Complete"},
      {QVNEventTypeEnumSearch, 108, "Search", "Search"},
      {QVNEventTypeEnumTutorialComplete, 109, "TutorialComplete", "Tutorial Complete"},
      {QVNEventTypeEnumView, 110, "View", "View"},
      // Unlisted values are held as they are and behave as Undefined.
      {QVNEventTypeEnum{2}, 2, "Undefined", "Undefined"},
      {QVNEventTypeEnum{7}, 7, "Undefined", "Undefined"},
      {QVNEventTypeEnum{99}, 99, "Undefined", "Undefined"},
      {QVNEventTypeEnum{111}, 111, "Undefined", "Undefined"},
      {QVNEventTypeEnum{std::numeric_limits<std::uint64_t>::max()}, std::numeric_limits<std::uint64_t>::max(),
       "Undefined", "Undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(static_cast<std::uint64_t>(c.eventTypeEnum), c.value);
    EXPECT_EQ(ZumbrilEvent::eventTypeEnumPersistedNameStringFromQVNEventTypeEnum(c.eventTypeEnum), c.persistedName);

    // The enum value comes back unchanged even when it is unlisted: 7 stays 7, though both of its
    // names read "Undefined".
    const auto event = ZumbrilEvent::eventWithEventTypeEnum(c.eventTypeEnum);
    EXPECT_EQ(event->eventTypeEnum(), c.eventTypeEnum);
    EXPECT_EQ(event->eventTypeEnum_eventTypeEnumPersistedNameString(), c.persistedName);
    EXPECT_EQ(event->serverEventNameString(), ZMObject(c.serverName));
    EXPECT_EQ(event->serverEventActionString(), "event");
    // Nothing set: a standard event without event data.
    EXPECT_TRUE(event->standardBool());
    EXPECT_TRUE(event->serverEventInfoObject().isNil());
    // Custom is left out because no custom name has been set, so building its event data just
    // above printed a warning.
    if (c.eventTypeEnum != QVNEventTypeEnumCustom) {
      EXPECT_THAT(printed(capture), IsEmpty());
    }
    // One capture serves the whole loop. Without this the warning of the Custom row would still be
    // there when the AddToCart row expects no prints.
    capture.clear();

    // A listed type is found again from its persisted name.
    if (c.value <= 1 || (c.value >= 100 && c.value <= 110)) {
      EXPECT_EQ(ZumbrilEvent::eventTypeEnumFromQVNEventTypeEnumInterfaceObject(ZMObject(c.persistedName)),
                c.eventTypeEnum);
    }
  }

  // The default constructor gives Undefined, and the names follow a type set later as well as one
  // given to a constructor.
  ZumbrilEvent plain;
  EXPECT_EQ(plain.eventTypeEnum(), QVNEventTypeEnumUndefined);
  plain.setEventTypeEnum(QVNEventTypeEnumView);
  EXPECT_EQ(plain.serverEventNameString(), ZMObject("View"));
  EXPECT_EQ(ZumbrilEvent(QVNEventTypeEnumSearch).eventTypeEnum(), QVNEventTypeEnumSearch);
}

TEST(ZumbrilEvent, TypeLookUpIsExactCaseSensitiveAndOnlyForText) {
  // Near misses fall back to Undefined instead of failing: other letter case, a space before or
  // after, the server's spelling. Objects of another kind do too, even when their content would
  // fit, such as the number 100 or the bytes of "AddToCart".
  const std::pair<ZMObject, QVNEventTypeEnum> cases[] = {
      {"AddToCart", QVNEventTypeEnumAddToCart},
      {"Custom", QVNEventTypeEnumCustom},
      {"View", QVNEventTypeEnumView},
      {"Undefined", QVNEventTypeEnumUndefined},
      {"addtocart", QVNEventTypeEnumUndefined},
      {"ADDTOCART", QVNEventTypeEnumUndefined},
      {"Add to Cart", QVNEventTypeEnumUndefined},  // a server name is no persisted name
      {" AddToCart", QVNEventTypeEnumUndefined},
      {"AddToCart ", QVNEventTypeEnumUndefined},
      {"Bogus", QVNEventTypeEnumUndefined},
      {"", QVNEventTypeEnumUndefined},
      {ZMObject(100), QVNEventTypeEnumUndefined},
      {ZMObject(ZMArray{"AddToCart"}), QVNEventTypeEnumUndefined},
      {ZMObject::data(std::string_view("AddToCart")), QVNEventTypeEnumUndefined},
      {ZMObject::null(), QVNEventTypeEnumUndefined},
      {ZMObject(), QVNEventTypeEnumUndefined},
  };
  for (const auto& [object, expected] : cases) {
    SCOPED_TRACE(object.description());
    EXPECT_EQ(ZumbrilEvent::eventTypeEnumFromQVNEventTypeEnumInterfaceObject(object), expected);
    // The factory that takes a name must agree with the bare look-up, so a bad name still gives an
    // event, of type Undefined.
    EXPECT_EQ(ZumbrilEvent::eventWithEventTypeEnumNameString(object)->eventTypeEnum(), expected);
  }
}

// --- fields

// Every field, a value of its kind and a value of another kind.
struct PropertyCase {
  // Shown by SCOPED_TRACE when a row fails; it takes no part in the checks.
  const char* name;
  // Setter and getter of the same field. As member pointers they let one loop drive fields of
  // different kinds, since text, number, date and dictionary fields share the ZMObject signature.
  Setter setter;
  Getter getter;
  ZMObject value;
  // Something the setter must ignore. It is often a near miss, such as the text "9.99" for a price
  // or the number 3 for a level, to show that nothing is converted.
  ZMObject otherKind;
};

// Builds the table afresh for the caller. Some rows mark the edges between kinds: true is accepted
// by a number field but refused by a text field, a plain number of seconds is no date, and
// ZMObject::null() is another kind to be ignored, unlike nil, which clears a field.
std::vector<PropertyCase> propertyCases() {
  const ZMObject text("text");
  const ZMObject number(1.5);
  const ZMObject date = ZMObject::date(1700000000.0);
  return {
      {"appStoreReceiptBase64EncodedString", &ZumbrilEvent::setAppStoreReceiptBase64EncodedString,
       &ZumbrilEvent::appStoreReceiptBase64EncodedString, text, number},
      {"checkoutAsGuestString", &ZumbrilEvent::setCheckoutAsGuestString, &ZumbrilEvent::checkoutAsGuestString, text,
       ZMObject(true)},
      {"contentIdString", &ZumbrilEvent::setContentIdString, &ZumbrilEvent::contentIdString, text, number},
      {"contentTypeString", &ZumbrilEvent::setContentTypeString, &ZumbrilEvent::contentTypeString, text, date},
      {"currencyString", &ZumbrilEvent::setCurrencyString, &ZumbrilEvent::currencyString, text, ZMObject::null()},
      {"customEventNameString", &ZumbrilEvent::setCustomEventNameString, &ZumbrilEvent::customEventNameString, text,
       number},
      {"date", &ZumbrilEvent::setDate, &ZumbrilEvent::date, date, ZMObject(1700000000.0)},
      {"dateString", &ZumbrilEvent::setDateString, &ZumbrilEvent::dateString, text, date},
      {"descriptionString", &ZumbrilEvent::setDescriptionString, &ZumbrilEvent::descriptionString, text, number},
      {"destinationString", &ZumbrilEvent::setDestinationString, &ZumbrilEvent::destinationString, text, number},
      {"durationTimeIntervalNumber", &ZumbrilEvent::setDurationTimeIntervalNumber,
       &ZumbrilEvent::durationTimeIntervalNumber, number, text},
      {"endDate", &ZumbrilEvent::setEndDate, &ZumbrilEvent::endDate, date, text},
      {"endDateString", &ZumbrilEvent::setEndDateString, &ZumbrilEvent::endDateString, text, date},
      {"infoDictionary", &ZumbrilEvent::setInfoDictionary, &ZumbrilEvent::infoDictionary,
       ZMObject(ZMDictionary{{"a", 1}}), ZMObject(ZMArray{1})},
      {"infoString", &ZumbrilEvent::setInfoString, &ZumbrilEvent::infoString, text, ZMObject(ZMDictionary{{"a", 1}})},
      {"itemAddedFromString", &ZumbrilEvent::setItemAddedFromString, &ZumbrilEvent::itemAddedFromString, text, number},
      {"levelString", &ZumbrilEvent::setLevelString, &ZumbrilEvent::levelString, text, ZMObject(3)},
      {"maxRatingValueDoubleNumber", &ZumbrilEvent::setMaxRatingValueDoubleNumber,
       &ZumbrilEvent::maxRatingValueDoubleNumber, ZMObject(5), text},
      {"nameString", &ZumbrilEvent::setNameString, &ZumbrilEvent::nameString, text, number},
      {"orderIdString", &ZumbrilEvent::setOrderIdString, &ZumbrilEvent::orderIdString, text, number},
      {"originString", &ZumbrilEvent::setOriginString, &ZumbrilEvent::originString, text, number},
      {"priceDoubleNumber", &ZumbrilEvent::setPriceDoubleNumber, &ZumbrilEvent::priceDoubleNumber, number,
       ZMObject("9.99")},
      {"quantityDoubleNumber", &ZumbrilEvent::setQuantityDoubleNumber, &ZumbrilEvent::quantityDoubleNumber,
       ZMObject(true), date},
      {"ratingValueDoubleNumber", &ZumbrilEvent::setRatingValueDoubleNumber, &ZumbrilEvent::ratingValueDoubleNumber,
       number, ZMObject::null()},
      {"receiptIdString", &ZumbrilEvent::setReceiptIdString, &ZumbrilEvent::receiptIdString, text, number},
      {"referralFromString", &ZumbrilEvent::setReferralFromString, &ZumbrilEvent::referralFromString, text, number},
      {"registrationMethodString", &ZumbrilEvent::setRegistrationMethodString, &ZumbrilEvent::registrationMethodString,
       text, number},
      {"resultsString", &ZumbrilEvent::setResultsString, &ZumbrilEvent::resultsString, text, number},
      {"scoreString", &ZumbrilEvent::setScoreString, &ZumbrilEvent::scoreString, text, ZMObject(100)},
      {"searchTermString", &ZumbrilEvent::setSearchTermString, &ZumbrilEvent::searchTermString, text, number},
      {"spatialXDoubleNumber", &ZumbrilEvent::setSpatialXDoubleNumber, &ZumbrilEvent::spatialXDoubleNumber, number,
       text},
      {"spatialYDoubleNumber", &ZumbrilEvent::setSpatialYDoubleNumber, &ZumbrilEvent::spatialYDoubleNumber, number,
       text},
      {"spatialZDoubleNumber", &ZumbrilEvent::setSpatialZDoubleNumber, &ZumbrilEvent::spatialZDoubleNumber, number,
       text},
      {"startDate", &ZumbrilEvent::setStartDate, &ZumbrilEvent::startDate, date, text},
      {"startDateString", &ZumbrilEvent::setStartDateString, &ZumbrilEvent::startDateString, text, date},
      {"successString", &ZumbrilEvent::setSuccessString, &ZumbrilEvent::successString, text, ZMObject(true)},
      {"userIdString", &ZumbrilEvent::setUserIdString, &ZumbrilEvent::userIdString, text, number},
      {"userNameString", &ZumbrilEvent::setUserNameString, &ZumbrilEvent::userNameString, text, number},
      {"validatedString", &ZumbrilEvent::setValidatedString, &ZumbrilEvent::validatedString, text, ZMObject(false)},
  };
}

TEST(ZumbrilEvent, FieldsStartNilHoldTheirOwnKindAndIgnoreAnother) {
  const std::vector<PropertyCase> cases = propertyCases();
  // Guards the table itself: a row lost or added by accident fails here, while the loop alone
  // would pass with fewer fields checked.
  EXPECT_EQ(cases.size(), 39u);
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZumbrilEvent event;
    EXPECT_TRUE((event.*c.getter)().isNil());
    (event.*c.setter)(c.value);
    // What comes back has to be identical to what was set, so a setter may not normalise the value
    // on its way in.
    EXPECT_TRUE(ZMObject::identical((event.*c.getter)(), c.value));
    (event.*c.setter)(c.otherKind);
    // A refused value leaves the earlier one in place; it neither replaces nor clears it.
    EXPECT_TRUE(ZMObject::identical((event.*c.getter)(), c.value));
    (event.*c.setter)(ZMObject());
    // Nil is not treated as another kind: it is how a field is emptied again.
    EXPECT_TRUE((event.*c.getter)().isNil());
  }
}

TEST(ZumbrilEvent, EveryFieldBecomesItsKeyInTheEventDataOrder) {
  ZMLogCapture capture;
  // Rows stand in the order the event data must have, so a new field belongs at its place in that
  // order, not at the end. Some rows also fix the form of a value: a date becomes a quoted text of
  // whole seconds (1700000000.75 gives "1700000000"), a number stays unquoted, true in a number
  // field is written as true, and an empty text is still sent.
  const struct {
    Setter setter;
    ZMObject value;
    const char* entry;
  } cases[] = {
      {&ZumbrilEvent::setCheckoutAsGuestString, "yes", R"("checkout_as_guest":"yes")"},
      {&ZumbrilEvent::setContentIdString, "c-1", R"("content_id":"c-1")"},
      {&ZumbrilEvent::setContentTypeString, "shoe", R"("content_type":"shoe")"},
      {&ZumbrilEvent::setCurrencyString, "EUR", R"("currency":"EUR")"},
      {&ZumbrilEvent::setDate, ZMObject::date(1700000000.75), R"("date":"1700000000")"},
      {&ZumbrilEvent::setDescriptionString, "red", R"("description":"red")"},
      {&ZumbrilEvent::setDestinationString, "Oslo", R"("destination":"Oslo")"},
      {&ZumbrilEvent::setDurationTimeIntervalNumber, 12.5, R"("duration":12.5)"},
      {&ZumbrilEvent::setEndDate, ZMObject::date(1700000100.0), R"("end_date":"1700000100")"},
      {&ZumbrilEvent::setInfoString, "note", R"("infoString":"note")"},
      {&ZumbrilEvent::setItemAddedFromString, "list", R"("item_added_from":"list")"},
      {&ZumbrilEvent::setLevelString, "3", R"("level":"3")"},
      {&ZumbrilEvent::setMaxRatingValueDoubleNumber, 5, R"("max_rating_value":5)"},
      {&ZumbrilEvent::setNameString, "Ada", R"("name":"Ada")"},
      {&ZumbrilEvent::setOrderIdString, "A-1001", R"("order_id":"A-1001")"},
      {&ZumbrilEvent::setOriginString, "Rome", R"("origin":"Rome")"},
      {&ZumbrilEvent::setPriceDoubleNumber, 9.99, R"("price":9.99)"},
      {&ZumbrilEvent::setQuantityDoubleNumber, 2, R"("quantity":2)"},
      {&ZumbrilEvent::setRatingValueDoubleNumber, 4.5, R"("rating_value":4.5)"},
      {&ZumbrilEvent::setReceiptIdString, "r-9", R"("receipt_id":"r-9")"},
      {&ZumbrilEvent::setReferralFromString, "friend", R"("referral_from":"friend")"},
      {&ZumbrilEvent::setRegistrationMethodString, "email", R"("registration_method":"email")"},
      {&ZumbrilEvent::setResultsString, "12", R"("results":"12")"},
      {&ZumbrilEvent::setScoreString, "990", R"("score":"990")"},
      {&ZumbrilEvent::setSearchTermString, "boots", R"("search_term":"boots")"},
      {&ZumbrilEvent::setSpatialXDoubleNumber, -1.25, R"("spatial_x":-1.25)"},
      {&ZumbrilEvent::setSpatialYDoubleNumber, 0, R"("spatial_y":0)"},
      {&ZumbrilEvent::setSpatialZDoubleNumber, true, R"("spatial_z":true)"},
      {&ZumbrilEvent::setStartDate, ZMObject::date(1699999999.0), R"("start_date":"1699999999")"},
      {&ZumbrilEvent::setSuccessString, "", R"("success":"")"},
      {&ZumbrilEvent::setUserIdString, "u-7", R"("user_id":"u-7")"},
      {&ZumbrilEvent::setUserNameString, "ada", R"("user_name":"ada")"},
      {&ZumbrilEvent::setValidatedString, "no", R"("validated":"no")"},
  };
  // Set in the opposite order: the event data keeps its own order, not the order of setting.
  ZumbrilEvent event(QVNEventTypeEnumPurchase);
  std::string expected = "{";
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) (event.*c->setter)(c->value);
  // While expected is just "{" its size is 1 and no comma is added; from the second entry on it is
  // longer and each entry gets one in front.
  for (const auto& c : cases) expected += std::string(expected.size() > 1 ? "," : "") + c.entry;
  expected += "}";
  // The receipt goes beside the event data, not into it.
  event.setAppStoreReceiptBase64EncodedString("cmVjZWlwdA==");

  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(expected));
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Purchase"));
  EXPECT_FALSE(event.standardBool());  // the info text makes it custom
  EXPECT_THAT(printed(capture), IsEmpty());
}

TEST(ZumbrilEvent, DatesAreWholeUnixSecondsAndTheirTextTwinsStandInForThem) {
  // Each row fills some dates and text twins and gives the whole event data expected. A twin goes
  // out under the key of its date, unchanged and without being checked as a date, so "soon" is as
  // good as "2024-05-01".
  const struct {
    const char* name;
    Fill fill;
    const char* eventData;
  } cases[] = {
      {"date wins over its text",
       [](ZumbrilEvent& e) {
         // The fraction is cut, not rounded: 59.9 gives "59". The twin set next is dropped because
         // the date itself is there.
         e.setDate(ZMObject::date(59.9));
         e.setDateString("yesterday");
       },
       R"j({"date":"59"})j"},
      {"a text twin alone", [](ZumbrilEvent& e) { e.setDateString("2024-05-01"); }, R"j({"date":"2024-05-01"})j"},
      {"only the end date's text", [](ZumbrilEvent& e) { e.setEndDateString("soon"); }, R"j({"end_date":"soon"})j"},
      {"only the start date's text, no end date", [](ZumbrilEvent& e) { e.setStartDateString("then"); },
       R"j({"start_date":"then"})j"},
      {"an empty twin is set", [](ZumbrilEvent& e) { e.setEndDateString(""); }, R"j({"end_date":""})j"},
      {"each date with its own twin",
       [](ZumbrilEvent& e) {
         // Cut again: .999 does not carry over to 1700000001. The start date hides its own twin
         // but has no effect on the end date or the date, which have just their texts and use
         // them.
         e.setStartDate(ZMObject::date(1700000000.999));
         e.setStartDateString("ignored");
         e.setEndDateString("open");
         e.setDateString("today");
       },
       R"j({"date":"today","end_date":"open","start_date":"1700000000"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZumbrilEvent event(QVNEventTypeEnumView);
    c.fill(event);
    EXPECT_EQ(event.serverEventInfoObject(), ZMObject(c.eventData));
    // Neither dates nor their twins make an event custom.
    EXPECT_TRUE(event.standardBool());
  }
}

// --- custom and standard events

TEST(ZumbrilEvent, TheCustomNameTheInfoTextOrTheInfoDictionaryMakeAnEventCustomEvenWhenEmpty) {
  ZMLogCapture capture;
  // What counts is whether a field is set, not whether it holds anything: an empty custom name,
  // info text or info dictionary is enough to make the event custom. Standard fields and the
  // receipt do not, whatever they hold. The expected event data shows that the two questions are
  // separate, since a custom event may well have none.
  const struct {
    const char* name;
    Fill fill;
    bool standardBool;
    ZMObject eventData;
  } cases[] = {
      {"nothing set", [](ZumbrilEvent&) {}, true, ZMObject()},
      {"an empty custom name", [](ZumbrilEvent& e) { e.setCustomEventNameString(""); }, false, ZMObject()},
      {"an empty info text, sent alone", [](ZumbrilEvent& e) { e.setInfoString(""); }, false, ZMObject("")},
      {"an empty info dictionary", [](ZumbrilEvent& e) { e.setInfoDictionary(ZMDictionary{}); }, false, ZMObject()},
      {"an info dictionary of nothing it takes",
       [](ZumbrilEvent& e) {
         // An array is not taken into the event data, so nothing is sent, yet the dictionary is
         // set and the event is custom.
         e.setInfoDictionary(ZMDictionary{{"list", ZMArray{1}}});
       },
       false, ZMObject()},
      {"a standard field, empty", [](ZumbrilEvent& e) { e.setCurrencyString(""); }, true, R"j({"currency":""})j"},
      {"a standard number 0", [](ZumbrilEvent& e) { e.setPriceDoubleNumber(0); }, true, R"j({"price":0})j"},
      {"a receipt", [](ZumbrilEvent& e) { e.setAppStoreReceiptBase64EncodedString("cmVj"); }, true, ZMObject()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZumbrilEvent event(QVNEventTypeEnumPurchase);
    c.fill(event);
    EXPECT_EQ(event.standardBool(), c.standardBool);
    EXPECT_EQ(event.customBool(), !c.standardBool);
    const ZMObject eventData = event.serverEventInfoObject();
    // Nil means there is no event data, while "" is event data that is empty. Comparing the kinds
    // first makes a mix-up of the two show as such.
    EXPECT_EQ(eventData.kind(), c.eventData.kind());
    EXPECT_EQ(eventData, c.eventData);
    // A standard type keeps its name, whatever makes the event custom.
    EXPECT_EQ(event.serverEventNameString(), ZMObject("Purchase"));
  }
  EXPECT_THAT(printed(capture), IsEmpty());
}

TEST(ZumbrilEvent, ACustomEventWithoutANameWarnsOncePerBuildOfItsEventData) {
  ZMLogCapture capture;
  // The type is Custom but no custom name is set, which is the one combination that warns here.
  ZumbrilEvent event(QVNEventTypeEnumCustom);
  event.setPriceDoubleNumber(1);
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Custom"));
  EXPECT_THAT(printed(capture), IsEmpty());  // naming the event does not warn

  // The missing name does not hold the event data back; the warning comes beside it.
  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(R"j({"price":1})j"));
  EXPECT_THAT(printed(capture), ElementsAre(kCustomNameWarning));
  EXPECT_THAT(capture.records(),
              ElementsAre("\nZUMBRIL EVENT - WARNING - Parameter customEventNameString not provided for a custom "
                          "event\n" +
                          kNBSP));
  // This warning has nothing to list, so its user info has no "dictionary" entry and the record
  // above goes from the text straight to its last line.
  EXPECT_FALSE(capture.userInfos()[0].dictionaryValue().contains("dictionary"));
  // The event does not remember having warned, so a second build prints a second warning. A caller
  // that wants one warning per event must build the event data once and keep it.
  EXPECT_TRUE(event.serverEventInfoObject().isString());
  EXPECT_THAT(printed(capture), ElementsAre(kCustomNameWarning, kCustomNameWarning));

  // An empty name is still "Custom" on the wire, without the warning; so is another type without a name.
  capture.clear();
  // Set but empty counts as provided, which silences the warning, but it is no usable name, so the
  // type's name is sent instead.
  event.setCustomEventNameString("");
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Custom"));
  event.serverEventInfoObject();
  ZumbrilEvent(QVNEventTypeEnumRating).serverEventInfoObject();
  EXPECT_THAT(printed(capture), IsEmpty());

  // With a name the event is sent under it; a name on a standard type leaves the type's name.
  event.setCustomEventNameString("Level Up");
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Level Up"));
  // The custom name stays set and merely stops being used for the server name, which is why the
  // event is still not standard afterwards.
  event.setEventTypeEnum(QVNEventTypeEnumAchievement);
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Achievement"));
  EXPECT_FALSE(event.standardBool());
}

TEST(ZumbrilEvent, TheInfoTextAloneIsTheEventDataAsItStands) {
  ZMLogCapture capture;
  ZumbrilEvent event(QVNEventTypeEnumCustom);
  event.setCustomEventNameString("Watch Install");
  // Chosen to look like JSON: the text must be passed on as it is, neither parsed nor quoted and
  // escaped, as long as it is the sole entry.
  event.setInfoString(R"j({"looks":"like JSON"})j");
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Watch Install"));
  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(R"j({"looks":"like JSON"})j"));
  EXPECT_FALSE(event.standardBool());

  // Entries the info dictionary does not take leave the text alone.
  event.setInfoDictionary(ZMDictionary{{"when", ZMObject::date(1.0)}});
  // The date in the dictionary is not taken, so the text still counts as alone. What decides is
  // the number of entries that end up in the event data, not whether a dictionary is set.
  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(R"j({"looks":"like JSON"})j"));

  // With any other entry the text is one entry of a JSON object.
  event.setInfoString("hi");
  event.setPriceDoubleNumber(1.5);
  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(R"j({"infoString":"hi","price":1.5})j"));
  // Clears the price, so that the next check has the dictionary alone to turn the info text into
  // an entry. The setInfoDictionary after it replaces the one that held the date.
  event.setPriceDoubleNumber(ZMObject());
  event.setInfoDictionary(ZMDictionary{{"k", "v"}});
  EXPECT_EQ(event.serverEventInfoObject(), ZMObject(R"j({"infoString":"hi","k":"v"})j"));
  EXPECT_THAT(printed(capture), IsEmpty());
}

// --- the info dictionary

TEST(ZumbrilEvent, TheInfoDictionaryGivesItsTextAndNumberEntriesInItsOwnOrder) {
  ZMLogCapture capture;
  ZumbrilEvent event(QVNEventTypeEnumPurchase);
  // Of these 11 entries 6 are kept: texts, numbers, the flag and the one with an empty key. The
  // date, the array, the nested dictionary, null and the bytes are dropped, although a date given
  // through setDate would be sent. The largest 64-bit value must come out digit for digit, which a
  // detour through double would not give.
  event.setInfoDictionary(ZMDictionary{
      {"zeta", "text"},
      {"when", ZMObject::date(1700000000.0)},
      {"count", 7},
      {"list", ZMArray{"a", 1}},
      {"ratio", 2.5},
      {"nested", ZMDictionary{{"a", 1}}},
      {"flag", true},
      {"none", ZMObject::null()},
      {"bytes", ZMObject::data(std::string_view("ab"))},
      {"huge", std::numeric_limits<std::uint64_t>::max()},
      {"", "empty key"},
  });
  EXPECT_EQ(event.serverEventNameString(), ZMObject("Purchase"));
  EXPECT_FALSE(event.standardBool());
  EXPECT_EQ(
      event.serverEventInfoObject(),
      ZMObject(R"j({"zeta":"text","count":7,"ratio":2.5,"flag":true,"huge":18446744073709551615,"":"empty key"})j"));
  // Entries of an unsupported kind are left out without a warning.
  EXPECT_THAT(printed(capture), IsEmpty());
}

TEST(ZumbrilEvent, ACollidingKeyMovesToTheNextFreeNumberedKeyWithAWarning) {
  // Standard fields and the info text take their keys first; dictionary entries follow in their
  // own order and are checked against the keys in use by then. Numbering starts at (2) and is
  // added to the key as given: with "price" already renamed to "price (2)", a later entry "price
  // (2)" becomes "price (2) (2)", not "price (3)". The key is settled before the value is looked
  // at, so an array under "price" is reported as renamed and then left out.
  const struct {
    const char* name;
    // Nil where the row is not about the info text, which leaves that field unset.
    ZMObject infoString;
    ZMDictionary infoDictionary;
    const char* eventData;
    // Pairs of original and new key, in the order in which the warnings are expected.
    std::vector<std::pair<std::string, std::string>> renames;
  } cases[] = {
      {"a standard key",
       ZMObject(),
       {{"price", "cheap"}},
       R"j({"price":2,"price (2)":"cheap"})j",
       {{"price", "price (2)"}}},
      {"the info text's key",
       "note",
       {{"infoString", "more"}},
       R"j({"infoString":"note","price":2,"infoString (2)":"more"})j",
       {{"infoString", "infoString (2)"}}},
      {"with (2) taken",
       ZMObject(),
       {{"price (2)", "a"}, {"price", "b"}},
       R"j({"price":2,"price (2)":"a","price (3)":"b"})j",
       {{"price", "price (3)"}}},
      {"with (2) and (3) taken",
       ZMObject(),
       {{"price (3)", "a"}, {"price (2)", "b"}, {"price", "c"}},
       R"j({"price":2,"price (3)":"a","price (2)":"b","price (4)":"c"})j",
       {{"price", "price (4)"}}},
      {"a renamed key taken by a later entry",
       ZMObject(),
       {{"price", "b"}, {"price (2)", "a"}},
       R"j({"price":2,"price (2)":"b","price (2) (2)":"a"})j",
       {{"price", "price (2)"}, {"price (2)", "price (2) (2)"}}},
      {"a value left out on a taken key is still warned about",
       ZMObject(),
       {{"price", ZMArray{1}}},
       R"j({"price":2})j",
       {{"price", "price (2)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case counts its own warnings from zero.
    ZMLogCapture capture;
    ZumbrilEvent event(QVNEventTypeEnumPurchase);
    // The same price in each row keeps "price" taken before the dictionary is looked at.
    event.setPriceDoubleNumber(2);
    event.setInfoString(c.infoString);
    event.setInfoDictionary(c.infoDictionary);
    EXPECT_EQ(event.serverEventInfoObject(), ZMObject(c.eventData));

    const std::vector<ZMObject> userInfos = capture.userInfos();
    // Has to be an ASSERT: the loop below indexes renames with the positions of userInfos and
    // would run past its end if there were more prints than expected.
    ASSERT_EQ(userInfos.size(), c.renames.size());
    for (std::size_t i = 0; i < userInfos.size(); ++i) {
      EXPECT_EQ(userInfos[i].objectForKey("classNameString"), ZMObject("Event"));
      EXPECT_EQ(userInfos[i].objectForKey("formattedString"), ZMObject("WARNING - infoDictionary key collision"));
      EXPECT_EQ(userInfos[i].objectForKey("dictionary"),
                ZMObject(ZMDictionary{{"originalKeyString", c.renames[i].first},
                                      {"newKeyString", c.renames[i].second},
                                      {"resolutionString", "Will rename infoDictionary key"}}));
    }
  }

  // The table compared the parts of the warning; this checks one whole record as it is printed,
  // including the indentation and the order of the keys in its dictionary.
  ZMLogCapture capture;
  ZumbrilEvent event(QVNEventTypeEnumPurchase);
  event.setPriceDoubleNumber(2);
  event.setInfoDictionary(ZMDictionary{{"price", "cheap"}});
  event.serverEventInfoObject();
  EXPECT_THAT(capture.records(), ElementsAre("\nZUMBRIL EVENT - WARNING - infoDictionary key collision\n{\n"
                                             "  \"originalKeyString\": \"price\",\n"
                                             "  \"newKeyString\": \"price (2)\",\n"
                                             "  \"resolutionString\": \"Will rename infoDictionary key\"\n}\n" +
                                             kNBSP));
}

TEST(ZumbrilEvent, ANumberThatIsNotFiniteLeavesTheEventWithoutEventDataAndTheWriterWarns) {
  // JSON has no way to write NaN or infinity, so each row puts such a number in a different place:
  // a field, a field beside the info text, and a dictionary entry.
  const std::pair<const char*, Fill> cases[] = {
      {"a field", [](ZumbrilEvent& e) { e.setPriceDoubleNumber(std::nan("")); }},
      {"beside the info text",
       [](ZumbrilEvent& e) {
         // The info text is not sent alone as a way out once the object that holds both cannot be
         // written.
         e.setInfoString("hi");
         e.setSpatialXDoubleNumber(-std::numeric_limits<double>::infinity());
       }},
      {"an info dictionary entry",
       [](ZumbrilEvent& e) {
         // One bad entry costs the whole event data: "ok" is lost along with "v".
         e.setInfoDictionary(ZMDictionary{{"ok", 1}, {"v", std::numeric_limits<double>::infinity()}});
       }},
  };
  // Printed under the class name of the JSON writer, not under "Event", since it is the writer
  // that refuses the dictionary.
  const std::pair<ZMObject, ZMObject> writerWarning{
      "NSDictionary", "WARNING - Unable to return JSON string because dictionary is not valid JSON"};
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    ZMLogCapture capture;
    ZumbrilEvent event(QVNEventTypeEnumLevelComplete);
    fill(event);
    EXPECT_TRUE(event.serverEventInfoObject().isNil());
    EXPECT_THAT(printed(capture), ElementsAre(writerWarning));
    // The name does not depend on the event data, so it is still there when the data is nil.
    EXPECT_EQ(event.serverEventNameString(), ZMObject("Level Complete"));
  }
}

// --- copies

TEST(ZumbrilEvent, ACopyIsIndependentOfItsOriginal) {
  // Checked when the test is compiled. A plain std::string member, whose copy may throw, would
  // make the implicit copy fail this.
  static_assert(std::is_nothrow_copy_constructible_v<ZumbrilEvent>);
  static_assert(std::is_nothrow_copy_assignable_v<ZumbrilEvent>);

  const auto original = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
  original->setPriceDoubleNumber(9.99);
  original->setCurrencyString("EUR");
  original->setInfoDictionary(ZMDictionary{{"coupon", "SPRING"}});
  original->setAppStoreReceiptBase64EncodedString("cmVj");
  // Built before anything is changed, to serve as the reference for both copies below.
  const ZMObject eventData = original->serverEventInfoObject();
  ASSERT_EQ(eventData, ZMObject(R"j({"currency":"EUR","price":9.99,"coupon":"SPRING"})j"));

  // As the tracker takes it, and as a host may assign one.
  const std::shared_ptr<const ZumbrilEvent> taken = std::make_shared<const ZumbrilEvent>(*original);
  // Starts with another type, so the assignment is seen to replace the type along with the fields.
  ZumbrilEvent assigned(QVNEventTypeEnumView);
  assigned = *original;

  // From here on each thing set on the original is changed, replaced or cleared, and a custom name
  // is added, so a copy that shared any of it would show the difference.
  original->setEventTypeEnum(QVNEventTypeEnumCustom);
  original->setCustomEventNameString("Other");
  original->setPriceDoubleNumber(1);
  original->setCurrencyString(ZMObject());
  original->setInfoDictionary(ZMDictionary{{"coupon", "AUTUMN"}});
  original->setAppStoreReceiptBase64EncodedString("b3RoZXI=");
  // Makes sure the changes did reach the original; otherwise the checks on the copies would pass
  // without proving anything.
  ASSERT_EQ(original->serverEventNameString(), ZMObject("Other"));

  // The cast gives both pointers the same type. A braced list in a range-based for needs that, and
  // &assigned alone is a pointer to non-const.
  for (const ZumbrilEvent* copy : {taken.get(), static_cast<const ZumbrilEvent*>(&assigned)}) {
    EXPECT_EQ(copy->eventTypeEnum(), QVNEventTypeEnumPurchase);
    EXPECT_EQ(copy->serverEventNameString(), ZMObject("Purchase"));
    EXPECT_EQ(copy->serverEventInfoObject(), eventData);
    // False because of the copied info dictionary; the custom name was given to the original after
    // the copies were made.
    EXPECT_FALSE(copy->standardBool());
    EXPECT_EQ(copy->appStoreReceiptBase64EncodedString(), ZMObject("cmVj"));
  }

  // And the other way round: changing a copy leaves the original alone.
  assigned.setEventTypeEnum(QVNEventTypeEnumSearch);
  assigned.setSearchTermString("boots");
  // The original is still Custom, as set above, and has not picked up the search term of the copy.
  EXPECT_EQ(original->eventTypeEnum(), QVNEventTypeEnumCustom);
  EXPECT_TRUE(original->searchTermString().isNil());
}

}  // namespace
