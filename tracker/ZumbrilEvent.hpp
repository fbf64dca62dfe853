#pragma once
// ZumbrilEvent: an event the host reports to the tracker.
//
// A host makes an event of a standard type, or a custom event with a name of its own, fills the
// fields it cares about and hands it to the tracker:
//
//   auto purchase = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
//   purchase->setPriceDoubleNumber(9.99);
//   purchase->setCurrencyString("EUR");
//   purchase->setOrderIdString("A-1001");
//   purchase->setDate(ZMObject::date(ZMClock::now()));
//   tracker->sendEvent(purchase);
//
//   auto levelUp = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);
//   levelUp->setCustomEventNameString("Level Up");
//   levelUp->setInfoDictionary(ZMDictionary{{"level", 7}, {"hero", "Ada"}});
//   tracker->sendEvent(levelUp);
//
// The event turns itself into the three values of an event request: its server event name, its
// event data (one text: the info text alone, or a compact JSON object of every field that is set
// and the info dictionary's text and number entries) and its standard flag. It does no I/O.
//
// Fields are ZMObjects and start as nil; setting nil clears a field. Each field holds only its own
// kind: text for ...String, a number (boolean, integer or real) for ...Number, a date
// (ZMObject::date) for date, endDate and startDate, a dictionary for infoDictionary. A setter given
// another kind ignores it and the field keeps what it held, so a field never carries a kind the
// request cannot use.
//
// An event is a plain value: copies are cheap (the fields are immutable shared values) and
// independent of each other. It has no lock: like any value, it must not be changed on one thread
// while another reads or copies it. The tracker copies the event when sendEvent is called, so a
// host may change or reuse its event afterwards. The type alone is an atomic word.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ZMBlockPool.hpp"
#include "platform/ZMObject.hpp"

// The event types. Any value may be held; one that is not listed behaves as Undefined.
enum QVNEventTypeEnum : std::uint64_t {
  QVNEventTypeEnumUndefined = 0,
  QVNEventTypeEnumCustom = 1,
  QVNEventTypeEnumAddToCart = 100,
  QVNEventTypeEnumAddToWishList = 101,
  QVNEventTypeEnumAchievement = 102,
  QVNEventTypeEnumCheckoutStart = 103,
  QVNEventTypeEnumLevelComplete = 104,
  QVNEventTypeEnumPurchase = 105,
  QVNEventTypeEnumRating = 106,
  QVNEventTypeEnumRegistrationComplete = 107,
  QVNEventTypeEnumSearch = 108,
  QVNEventTypeEnumTutorialComplete = 109,
  QVNEventTypeEnumView = 110,
};

class ZumbrilEvent final {
 public:
  // --- Making events

  static std::shared_ptr<ZumbrilEvent> eventWithEventTypeEnum(QVNEventTypeEnum eventTypeEnum);
  // The type is looked up from its persisted name (eventTypeEnumFromQVNEventTypeEnumInterfaceObject).
  static std::shared_ptr<ZumbrilEvent> eventWithEventTypeEnumNameString(const ZMObject& eventTypeEnumNameString);

  // Every field nil, type Undefined.
  ZumbrilEvent() = default;
  explicit ZumbrilEvent(QVNEventTypeEnum eventTypeEnum) : eventTypeEnum_(eventTypeEnum) {}

  // --- Type names

  // The persisted name of a type ("Purchase", "AddToCart", ...); "Undefined" for an unlisted value.
  static std::string_view eventTypeEnumPersistedNameStringFromQVNEventTypeEnum(QVNEventTypeEnum eventTypeEnum);
  // The type whose persisted name equals the object exactly (case-sensitive); Undefined for nil, a
  // non-string or a text that names no type.
  static QVNEventTypeEnum eventTypeEnumFromQVNEventTypeEnumInterfaceObject(const ZMObject& interfaceObject);
  std::string_view eventTypeEnum_eventTypeEnumPersistedNameString() const {
    return eventTypeEnumPersistedNameStringFromQVNEventTypeEnum(eventTypeEnum());
  }

  // --- What the tracker sends

  // The action word of event requests: "event".
  std::string_view serverEventActionString() const { return "event"; }
  // For a custom event its non-empty custom name, else "Custom"; for a standard type its server
  // name ("Add to Cart", ...); "Undefined" for any other value.
  ZMObject serverEventNameString() const;
  // The event data, built anew on every call: the info text when it is the only entry, else the
  // compact JSON text of every entry, nil when there is none or when the entries are no valid JSON
  // (a number that is not finite; the JSON writer warns). Warns about a custom event without a
  // name, and about every info dictionary key it has to rename.
  ZMObject serverEventInfoObject() const;
  // YES when the custom name, the info text or the info dictionary is set (empty counts as set).
  bool customBool() const;
  bool standardBool() const { return !customBool(); }
  // Warns when the event is custom and has no custom name; it is still sent, named "Custom".
  void customEventNameString_validate() const;

  // --- Fields

  QVNEventTypeEnum eventTypeEnum() const { return eventTypeEnum_.load(); }
  void setEventTypeEnum(QVNEventTypeEnum eventTypeEnum) { eventTypeEnum_.store(eventTypeEnum); }

  // Sent beside the event data as the request's receipt, not inside it.
  const ZMObject& appStoreReceiptBase64EncodedString() const { return field(kAppStoreReceipt); }
  void setAppStoreReceiptBase64EncodedString(ZMObject value) { setStringField(kAppStoreReceipt, std::move(value)); }
  const ZMObject& checkoutAsGuestString() const { return field(kCheckoutAsGuest); }
  void setCheckoutAsGuestString(ZMObject value) { setStringField(kCheckoutAsGuest, std::move(value)); }
  const ZMObject& contentIdString() const { return field(kContentId); }
  void setContentIdString(ZMObject value) { setStringField(kContentId, std::move(value)); }
  const ZMObject& contentTypeString() const { return field(kContentType); }
  void setContentTypeString(ZMObject value) { setStringField(kContentType, std::move(value)); }
  const ZMObject& currencyString() const { return field(kCurrency); }
  void setCurrencyString(ZMObject value) { setStringField(kCurrency, std::move(value)); }
  // The server event name of a custom event.
  const ZMObject& customEventNameString() const { return field(kCustomEventName); }
  void setCustomEventNameString(ZMObject value) { setStringField(kCustomEventName, std::move(value)); }
  // Sent as whole Unix seconds text; the text twin (dateString, ...) is sent only without the date.
  const ZMObject& date() const { return field(kDate); }
  void setDate(ZMObject value) { setDateField(kDate, std::move(value)); }
  const ZMObject& dateString() const { return field(kDateText); }
  void setDateString(ZMObject value) { setStringField(kDateText, std::move(value)); }
  const ZMObject& descriptionString() const { return field(kDescription); }
  void setDescriptionString(ZMObject value) { setStringField(kDescription, std::move(value)); }
  const ZMObject& destinationString() const { return field(kDestination); }
  void setDestinationString(ZMObject value) { setStringField(kDestination, std::move(value)); }
  // Seconds.
  const ZMObject& durationTimeIntervalNumber() const { return field(kDuration); }
  void setDurationTimeIntervalNumber(ZMObject value) { setNumberField(kDuration, std::move(value)); }
  const ZMObject& endDate() const { return field(kEndDate); }
  void setEndDate(ZMObject value) { setDateField(kEndDate, std::move(value)); }
  const ZMObject& endDateString() const { return field(kEndDateText); }
  void setEndDateString(ZMObject value) { setStringField(kEndDateText, std::move(value)); }
  // Extra entries: its text and number entries join the event data, other values are left out.
  const ZMObject& infoDictionary() const { return field(kInfoDictionary); }
  void setInfoDictionary(ZMObject value) { setDictionaryField(kInfoDictionary, std::move(value)); }
  const ZMObject& infoString() const { return field(kInfo); }
  void setInfoString(ZMObject value) { setStringField(kInfo, std::move(value)); }
  const ZMObject& itemAddedFromString() const { return field(kItemAddedFrom); }
  void setItemAddedFromString(ZMObject value) { setStringField(kItemAddedFrom, std::move(value)); }
  const ZMObject& levelString() const { return field(kLevel); }
  void setLevelString(ZMObject value) { setStringField(kLevel, std::move(value)); }
  const ZMObject& maxRatingValueDoubleNumber() const { return field(kMaxRatingValue); }
  void setMaxRatingValueDoubleNumber(ZMObject value) { setNumberField(kMaxRatingValue, std::move(value)); }
  const ZMObject& nameString() const { return field(kName); }
  void setNameString(ZMObject value) { setStringField(kName, std::move(value)); }
  const ZMObject& orderIdString() const { return field(kOrderId); }
  void setOrderIdString(ZMObject value) { setStringField(kOrderId, std::move(value)); }
  const ZMObject& originString() const { return field(kOrigin); }
  void setOriginString(ZMObject value) { setStringField(kOrigin, std::move(value)); }
  const ZMObject& priceDoubleNumber() const { return field(kPrice); }
  void setPriceDoubleNumber(ZMObject value) { setNumberField(kPrice, std::move(value)); }
  const ZMObject& quantityDoubleNumber() const { return field(kQuantity); }
  void setQuantityDoubleNumber(ZMObject value) { setNumberField(kQuantity, std::move(value)); }
  const ZMObject& ratingValueDoubleNumber() const { return field(kRatingValue); }
  void setRatingValueDoubleNumber(ZMObject value) { setNumberField(kRatingValue, std::move(value)); }
  const ZMObject& receiptIdString() const { return field(kReceiptId); }
  void setReceiptIdString(ZMObject value) { setStringField(kReceiptId, std::move(value)); }
  const ZMObject& referralFromString() const { return field(kReferralFrom); }
  void setReferralFromString(ZMObject value) { setStringField(kReferralFrom, std::move(value)); }
  const ZMObject& registrationMethodString() const { return field(kRegistrationMethod); }
  void setRegistrationMethodString(ZMObject value) { setStringField(kRegistrationMethod, std::move(value)); }
  const ZMObject& resultsString() const { return field(kResults); }
  void setResultsString(ZMObject value) { setStringField(kResults, std::move(value)); }
  const ZMObject& scoreString() const { return field(kScore); }
  void setScoreString(ZMObject value) { setStringField(kScore, std::move(value)); }
  const ZMObject& searchTermString() const { return field(kSearchTerm); }
  void setSearchTermString(ZMObject value) { setStringField(kSearchTerm, std::move(value)); }
  const ZMObject& spatialXDoubleNumber() const { return field(kSpatialX); }
  void setSpatialXDoubleNumber(ZMObject value) { setNumberField(kSpatialX, std::move(value)); }
  const ZMObject& spatialYDoubleNumber() const { return field(kSpatialY); }
  void setSpatialYDoubleNumber(ZMObject value) { setNumberField(kSpatialY, std::move(value)); }
  const ZMObject& spatialZDoubleNumber() const { return field(kSpatialZ); }
  void setSpatialZDoubleNumber(ZMObject value) { setNumberField(kSpatialZ, std::move(value)); }
  const ZMObject& startDate() const { return field(kStartDate); }
  void setStartDate(ZMObject value) { setDateField(kStartDate, std::move(value)); }
  const ZMObject& startDateString() const { return field(kStartDateText); }
  void setStartDateString(ZMObject value) { setStringField(kStartDateText, std::move(value)); }
  const ZMObject& successString() const { return field(kSuccess); }
  void setSuccessString(ZMObject value) { setStringField(kSuccess, std::move(value)); }
  const ZMObject& userIdString() const { return field(kUserId); }
  void setUserIdString(ZMObject value) { setStringField(kUserId, std::move(value)); }
  const ZMObject& userNameString() const { return field(kUserName); }
  void setUserNameString(ZMObject value) { setStringField(kUserName, std::move(value)); }
  const ZMObject& validatedString() const { return field(kValidated); }
  void setValidatedString(ZMObject value) { setStringField(kValidated, std::move(value)); }

 private:
  enum Field : std::uint8_t {
    kAppStoreReceipt,
    kCheckoutAsGuest,
    kContentId,
    kContentType,
    kCurrency,
    kCustomEventName,
    kDate,
    kDateText,
    kDescription,
    kDestination,
    kDuration,
    kEndDate,
    kEndDateText,
    kInfoDictionary,
    kInfo,
    kItemAddedFrom,
    kLevel,
    kMaxRatingValue,
    kName,
    kOrderId,
    kOrigin,
    kPrice,
    kQuantity,
    kRatingValue,
    kReceiptId,
    kReferralFrom,
    kRegistrationMethod,
    kResults,
    kScore,
    kSearchTerm,
    kSpatialX,
    kSpatialY,
    kSpatialZ,
    kStartDate,
    kStartDateText,
    kSuccess,
    kUserId,
    kUserName,
    kValidated,
    kFieldCount,
  };

  // The type as an atomic word that copies with its event.
  class AtomicEventTypeEnum {
   public:
    AtomicEventTypeEnum() noexcept = default;
    explicit AtomicEventTypeEnum(QVNEventTypeEnum value) noexcept : value_(value) {}
    AtomicEventTypeEnum(const AtomicEventTypeEnum& other) noexcept : value_(other.load()) {}
    AtomicEventTypeEnum& operator=(const AtomicEventTypeEnum& other) noexcept {
      store(other.load());
      return *this;
    }
    QVNEventTypeEnum load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(QVNEventTypeEnum value) noexcept { value_.store(value, std::memory_order_relaxed); }

   private:
    std::atomic<QVNEventTypeEnum> value_{QVNEventTypeEnumUndefined};
  };

  const ZMObject& field(Field index) const { return fields_[index]; }
  // Each stores nil or a value of its kind and ignores any other value.
  void setStringField(Field index, ZMObject value);
  void setNumberField(Field index, ZMObject value);
  void setDateField(Field index, ZMObject value);
  void setDictionaryField(Field index, ZMObject value);

  // The standard entries of the event data, in their order, the info dictionary merged after them.
  ZMDictionary standardEntries() const;
  void mergeInfoDictionaryIntoDictionary(ZMDictionary& dictionary) const;
  // Each standard entry set, in order: visit(key, value).
  template <class Visit>
  void forEachStandardEntry(Visit&& visit) const;
  // The event data written in one pass, without the merged dictionary, when no info key is a
  // standard entry's (so that nothing is renamed) and every entry is JSON; nothing otherwise. It
  // warns about nothing.
  std::optional<ZMObject> serverEventInfoObjectWithoutRenames() const;
  // customEventNameString_validate's test and its warning, apart.
  bool customEventNameStringMissingBool() const;
  static void printCustomEventNameStringMissingWarning();

  // The type and the fields set of an event, without the nil ones (most are): what the tracker
  // keeps of an event that waits for its serial queue. event() makes the event again.
  class SetFields {
   public:
    explicit SetFields(const ZumbrilEvent& event);
    ZumbrilEvent event() const;

   private:
    QVNEventTypeEnum eventTypeEnum_;
    std::vector<std::pair<Field, ZMObject>, ZMPoolAllocator<std::pair<Field, ZMObject>>> fields_;
  };
  friend class ZumbrilWaitingEvent;

  AtomicEventTypeEnum eventTypeEnum_;
  std::array<ZMObject, kFieldCount> fields_;
};
