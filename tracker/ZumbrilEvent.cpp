#include "tracker/ZumbrilEvent.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/ZMDateAdditions.hpp"
#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "platform/ZMJSON.hpp"

namespace {

constexpr const char* kClassNameString = "Event";

struct EventTypeNames {
  QVNEventTypeEnum eventTypeEnum;
  // Lookup by name compares against this text exactly, so after a change the old text resolves to
  // Undefined.
  std::string_view persistedNameString;
  std::string_view serverEventNameString;
};

// Every listed type; any other value is Undefined in both names.
constexpr EventTypeNames kEventTypeNames[] = {
    {QVNEventTypeEnumUndefined, "Undefined", "Undefined"},
    {QVNEventTypeEnumAddToCart, "AddToCart", "Add to Cart"},
    {QVNEventTypeEnumAddToWishList, "AddToWishList", "Add to Wish List"},
    {QVNEventTypeEnumAchievement, "Achievement", "Achievement"},
    {QVNEventTypeEnumCheckoutStart, "CheckoutStart", "Checkout Start"},
    {QVNEventTypeEnumCustom, "Custom", "Custom"},
    {QVNEventTypeEnumLevelComplete, "LevelComplete", "Level Complete"},
    {QVNEventTypeEnumPurchase, "Purchase", "Purchase"},
    {QVNEventTypeEnumRating, "Rating", "Rating"},
    {QVNEventTypeEnumRegistrationComplete, "RegistrationComplete", "Registration Complete"},
    {QVNEventTypeEnumSearch, "Search", "Search"},
    {QVNEventTypeEnumTutorialComplete, "TutorialComplete", "Tutorial Complete"},
    {QVNEventTypeEnumView, "View", "View"},
};

const EventTypeNames& eventTypeNames(QVNEventTypeEnum eventTypeEnum) {
  for (const EventTypeNames& names : kEventTypeNames) {
    if (names.eventTypeEnum == eventTypeEnum) return names;
  }
  // The first row must stay Undefined, because unlisted values such as 7 take both their names
  // from it.
  return kEventTypeNames[0];
}

// The key a renamed info dictionary entry takes: the key followed by " (2)", or by the first of
// " (3)", " (4)", ... that is free.
std::string freeKeyString(const ZMDictionary& dictionary, const std::string& key) {
  // Ends because a dictionary holds finitely many keys. With "price" and "price (2)" taken, number
  // 2 fails and "price (3)" is returned. Nothing is reserved, so the caller must insert the key
  // before asking again.
  for (std::size_t number = 2;; ++number) {
    std::string candidate = key + " (" + std::to_string(number) + ")";
    if (!dictionary.contains(candidate)) return candidate;
  }
}

}  // namespace

std::shared_ptr<ZumbrilEvent> ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnum eventTypeEnum) {
  return std::make_shared<ZumbrilEvent>(eventTypeEnum);
}

// An unknown name still yields an event, of type Undefined, rather than a null pointer.
std::shared_ptr<ZumbrilEvent> ZumbrilEvent::eventWithEventTypeEnumNameString(const ZMObject& eventTypeEnumNameString) {
  return eventWithEventTypeEnum(eventTypeEnumFromQVNEventTypeEnumInterfaceObject(eventTypeEnumNameString));
}

// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view ZumbrilEvent::eventTypeEnumPersistedNameStringFromQVNEventTypeEnum(QVNEventTypeEnum eventTypeEnum) {
  return eventTypeNames(eventTypeEnum).persistedNameString;
}

// Compares persisted names, not server names: "AddToCart" resolves, while "Add to Cart" gives
// Undefined.
QVNEventTypeEnum ZumbrilEvent::eventTypeEnumFromQVNEventTypeEnumInterfaceObject(const ZMObject& interfaceObject) {
  if (!interfaceObject.isString()) return QVNEventTypeEnumUndefined;
  for (const EventTypeNames& names : kEventTypeNames) {
    if (names.persistedNameString == interfaceObject.stringValue()) return names.eventTypeEnum;
  }
  return QVNEventTypeEnumUndefined;
}

ZumbrilEvent::SetFields::SetFields(const ZumbrilEvent& event) : eventTypeEnum_(event.eventTypeEnum()) {
  std::size_t setCount = 0;
  for (const ZMObject& value : event.fields_) setCount += value.isNil() ? 0 : 1;
  fields_.reserve(setCount);
  for (std::size_t index = 0; index < kFieldCount; ++index) {
    if (!event.fields_[index].isNil()) fields_.emplace_back(static_cast<Field>(index), event.fields_[index]);
  }
}

ZumbrilEvent ZumbrilEvent::SetFields::event() const {
  ZumbrilEvent made(eventTypeEnum_);
  for (const auto& [index, value] : fields_) made.fields_[index] = value;
  return made;
}

ZMObject ZumbrilEvent::serverEventNameString() const {
  // Read once, so that the custom check and the table lookup below agree even if another thread
  // stores a new type in between.
  const QVNEventTypeEnum eventTypeEnum = this->eventTypeEnum();
  if (eventTypeEnum == QVNEventTypeEnumCustom && !customEventNameString().stringValue().empty()) {
    return customEventNameString();
  }
  return ZMObject(eventTypeNames(eventTypeEnum).serverEventNameString);
}

bool ZumbrilEvent::customBool() const {
  return !customEventNameString().isNil() || !infoString().isNil() || !infoDictionary().isNil();
}

void ZumbrilEvent::customEventNameString_validate() const {
  if (customEventNameStringMissingBool()) printCustomEventNameStringMissingWarning();
}

bool ZumbrilEvent::customEventNameStringMissingBool() const {
  return eventTypeEnum() == QVNEventTypeEnumCustom && customEventNameString().isNil();
}

void ZumbrilEvent::printCustomEventNameStringMissingWarning() {
  ZumbrilLogController::shared().printWarningWithClassNameString(
      kClassNameString, ZMObject(), "Parameter customEventNameString not provided for a custom event");
}

ZMObject ZumbrilEvent::serverEventInfoObject() const {
  customEventNameString_validate();
  if (std::optional<ZMObject> written = serverEventInfoObjectWithoutRenames()) return std::move(*written);
  ZMDictionary dictionary = standardEntries();
  mergeInfoDictionaryIntoDictionary(dictionary);
  // The info text alone is sent as it is, not as JSON.
  if (!infoString().isNil() && dictionary.size() == 1) return infoString();
  if (dictionary.empty()) return ZMObject();
  std::optional<std::string> jsonString = jsonStringWithPrettyPrintBool(ZMObject(std::move(dictionary)), false);
  return jsonString ? ZMObject(std::move(*jsonString)) : ZMObject();
}

std::optional<ZMObject> ZumbrilEvent::serverEventInfoObjectWithoutRenames() const {
  // The standard entries set: few for most events.
  std::array<std::pair<std::string_view, ZMObject>, kFieldCount> standard;
  std::size_t standardCount = 0;
  forEachStandardEntry([&](const char* key, ZMObject value) { standard[standardCount++] = {key, std::move(value)}; });
  const ZMDictionary& info = infoDictionary().dictionaryValue();
  std::vector<ZMJSON::ZMJSONEntry> entries;
  entries.reserve(standardCount + info.size());
  for (std::size_t index = 0; index < standardCount; ++index) entries.push_back({standard[index].first, &standard[index].second});
  for (const auto& [key, value] : info) {
    for (std::size_t index = 0; index < standardCount; ++index) {
      if (standard[index].first == key) return std::nullopt;  // renamed, with a warning: the merge does it
    }
    // Only text and numbers are taken; anything else is left out silently.
    if (value.isString() || value.isNumber()) entries.push_back({key, &value});
  }
  // The info text alone is sent as it is, not as JSON.
  if (!infoString().isNil() && entries.size() == 1) return infoString();
  if (entries.empty()) return ZMObject();
  std::optional<std::string> jsonString = ZMJSON::writeObject(entries);
  // Entries that are no JSON warn through the dictionary's writer.
  if (!jsonString) return std::nullopt;
  return ZMObject(std::move(*jsonString));
}

template <class Visit>
void ZumbrilEvent::forEachStandardEntry(Visit&& visit) const {
  // The entries in the order the event data lists them; a date entry falls back to its text twin
  // when the date is not set.
  struct StandardEntry {
    const char* key;
    Field field;
    Field textTwin;  // kFieldCount: none
  };
  static constexpr StandardEntry kStandardEntries[] = {
      {"checkout_as_guest", kCheckoutAsGuest, kFieldCount},
      {"content_id", kContentId, kFieldCount},
      {"content_type", kContentType, kFieldCount},
      {"currency", kCurrency, kFieldCount},
      {"date", kDate, kDateText},
      {"description", kDescription, kFieldCount},
      {"destination", kDestination, kFieldCount},
      {"duration", kDuration, kFieldCount},
      {"end_date", kEndDate, kEndDateText},
      {"infoString", kInfo, kFieldCount},
      {"item_added_from", kItemAddedFrom, kFieldCount},
      {"level", kLevel, kFieldCount},
      {"max_rating_value", kMaxRatingValue, kFieldCount},
      {"name", kName, kFieldCount},
      {"order_id", kOrderId, kFieldCount},
      {"origin", kOrigin, kFieldCount},
      {"price", kPrice, kFieldCount},
      {"quantity", kQuantity, kFieldCount},
      {"rating_value", kRatingValue, kFieldCount},
      {"receipt_id", kReceiptId, kFieldCount},
      {"referral_from", kReferralFrom, kFieldCount},
      {"registration_method", kRegistrationMethod, kFieldCount},
      {"results", kResults, kFieldCount},
      {"score", kScore, kFieldCount},
      {"search_term", kSearchTerm, kFieldCount},
      {"spatial_x", kSpatialX, kFieldCount},
      {"spatial_y", kSpatialY, kFieldCount},
      {"spatial_z", kSpatialZ, kFieldCount},
      {"start_date", kStartDate, kStartDateText},
      {"success", kSuccess, kFieldCount},
      {"user_id", kUserId, kFieldCount},
      {"user_name", kUserName, kFieldCount},
      {"validated", kValidated, kFieldCount},
  };
  for (const StandardEntry& entry : kStandardEntries) {
    const ZMObject& value = field(entry.field);
    if (value.isDate()) {
      visit(entry.key, ZMObject(unixTimeString(value).value_or(std::string())));
    } else if (!value.isNil()) {
      visit(entry.key, value);
    } else if (entry.textTwin != kFieldCount && !field(entry.textTwin).isNil()) {
      visit(entry.key, field(entry.textTwin));
    }
  }
}

ZMDictionary ZumbrilEvent::standardEntries() const {
  ZMDictionary dictionary;
  dictionary.reserve(kFieldCount);
  forEachStandardEntry([&](const char* key, ZMObject value) { dictionary.appendObjectForNewKey(std::move(value), key); });
  return dictionary;
}

void ZumbrilEvent::mergeInfoDictionaryIntoDictionary(ZMDictionary& dictionary) const {
  // The check runs against the dictionary as it grows, so info entries added earlier count as
  // taken too. With a standard "price" set, an info "price" moves to "price (2)"; an info "price
  // (2)" that comes after it then becomes "price (2) (2)".
  for (const auto& [key, value] : infoDictionary().dictionaryValue()) {
    std::string newKeyString = key;
    if (dictionary.contains(key)) {
      // A taken key is never overwritten: the entry moves to the next free numbered key.
      newKeyString = freeKeyString(dictionary, key);
      ZumbrilLogController::shared().printWarningWithClassNameString(
          kClassNameString,
          ZMObject(ZMDictionary{{"originalKeyString", key},
                                {"newKeyString", newKeyString},
                                {"resolutionString", "Will rename infoDictionary key"}}),
          "infoDictionary key collision");
    }
    // Only text and numbers are taken; anything else is left out silently.
    if (value.isString() || value.isNumber()) dictionary.setObject(value, std::move(newKeyString));
  }
}

void ZumbrilEvent::setStringField(Field index, ZMObject value) {
  if (value.isNil() || value.isString()) fields_[index] = std::move(value);
}

void ZumbrilEvent::setNumberField(Field index, ZMObject value) {
  if (value.isNil() || value.isNumber()) fields_[index] = std::move(value);
}

// A text passed here is ignored; it belongs in the twin field, which standardEntries reads only
// while this one is nil.
void ZumbrilEvent::setDateField(Field index, ZMObject value) {
  if (value.isNil() || value.isDate()) fields_[index] = std::move(value);
}

// Ensures that mergeInfoDictionaryIntoDictionary meets either nil or a dictionary.
void ZumbrilEvent::setDictionaryField(Field index, ZMObject value) {
  if (value.isNil() || value.isDictionary()) fields_[index] = std::move(value);
}
