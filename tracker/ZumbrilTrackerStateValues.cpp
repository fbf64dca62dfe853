/*
 * Builds the table from which the tracker makes its state values. A small helper turns a kind, a
 * property name, an optional stored key and a default into one description, and the public
 * function lists the results. Their order must match the enumeration, because the tracker uses the
 * position as the slot.
 */
#include "tracker/ZumbrilTrackerState.hpp"

#include <string>

namespace {

ZumbrilValidDescription value(ZumbrilValidKind kind, const char* propertyName, const char* storedKey,
                              ZMObject defaultValue) {
  ZumbrilValidDescription description;
  description.kind = kind;
  description.nameString = ZMObject(std::string("Tracker.") + propertyName);
  // The null test separates values that have a stored key from those living only for this launch,
  // such as the flag for this load's init.
  description.legacyUserDefaultKeyNameString = storedKey ? ZMObject(storedKey) : ZMObject();
  description.defaultValueObject = std::move(defaultValue);
  return description;
}

}  // namespace

std::vector<ZumbrilValidDescription> zumbrilTrackerStateValueDescriptions(const ZMObject& configuredDate) {
  using Kind = ZumbrilValidKind;
  return {
      value(Kind::Date, "appDidBecomeActiveDateValid", "timeAppBecameActive", configuredDate),
      value(Kind::Dictionary, "attributionDictionaryValid", "attribution", ZMObject()),
      value(Kind::TimeInterval, "netTransactionLastElapsedTimeIntervalValid", "lastPostTime", 0.0),
      value(Kind::Array, "pairedAppleWatchStringArrayValid", "pairedAppleWatches", ZMObject()),
      value(Kind::Bool, "trackerInitNetTransactionFirstCompletedBoolValid", "firstInitReceived", false),
      value(Kind::Date, "trackerInitNetTransactionLastCompletedDateValid", "lastZMInitSent", ZMObject()),
      value(Kind::Bool, "trackerInitNetTransactionThisLoadCompletedBoolValid", nullptr, false),
      value(Kind::Date, "uptimeDeltaLastMeasuredDateValid", nullptr, configuredDate),
      value(Kind::String, "userAgentStringValid", "userAgent", ZMObject()),
      value(Kind::Bool, "initialNetTransactionFirstCompletedBoolValid", "initialNetTransactionFirstCompletedBoolValid",
            false),
  };
}
