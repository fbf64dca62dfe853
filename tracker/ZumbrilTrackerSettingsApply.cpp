// The one generic apply of the settings' table: each setting's creation, the rule by which it
// takes a value from a source, and the small questions other parts ask of the settings.
#include <algorithm>

#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilEnumNumberValid.hpp"
#include "core/ZumbrilIntegerNumberValid.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "net/ZumbrilNetHostname.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMUUID.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

using Setting = ZumbrilTrackerSetting;
using Takes = ZumbrilTrackerSettingTakes;

constexpr const char* kKeyWithoutIdentifierSiteUUID = "267c1d3d-7157-478d-a97b-042685565bae";

// The enumerators carry no explicit numbers, so they count up from 0 (LogLevelEnum is 0,
// WhitelistArray is 31) and each serves directly as a slot of settings_. Inserting or moving an
// enumerator shifts every slot behind it, and the table's rows must move with it.
std::size_t index(Setting setting) { return static_cast<std::size_t>(setting); }

// Whether the list value holds a text equal to the string; NO without a list or for a non-text.
bool containsEqualString(const std::shared_ptr<ZumbrilArrayValid>& list, const ZMObject& string) {
  if (!list || !string.isString()) return false;
  for (const ZMObject& element : list->valueArray().arrayValue()) {
    // The match is exact, case included. An element that is no text is passed over, so a number 5
    // in the list never matches the text "5".
    if (element.isString() && element.stringValue() == string.stringValue()) return true;
  }
  return false;
}

}  // namespace

// Hands out a shared pointer taken under membersMutex_, so the caller's value stays alive after
// the lock is released. An empty slot means that setting_configure has not made this setting yet.
std::shared_ptr<ZumbrilValid> ZumbrilTracker::settingValid(ZumbrilTrackerSetting setting) const {
  std::lock_guard<std::mutex> lock(membersMutex_);
  return settings_[index(setting)];
}

// Makes the setting's value on the first call and returns that same object on later ones, so the
// server's pass works on the value that the host's pass made. The marks are set before the value
// goes into its slot: a thread that reads the slot never meets a value without them.
std::shared_ptr<ZumbrilValid> ZumbrilTracker::setting_configure(const ZumbrilTrackerSettingRow& row) {
  if (std::shared_ptr<ZumbrilValid> existing = settingValid(row.setting)) return existing;
  std::shared_ptr<ZumbrilValid> valid = makeValid(row.valid, self());
  if (row.blacklistDeviceIdentifierString) {
    valid->setBlacklistDeviceIdentifierString(ZMObject(row.blacklistDeviceIdentifierString));
  }
  valid->setWatchBool(row.watchBool);
  // The lists the permission rule compares identifiers with: each new record of theirs, and their
  // making, changes the answers.
  const bool permissionInputBool =
      row.setting == Setting::BlacklistedDeviceIdentifierStringArray || row.setting == Setting::WhitelistArray;
  if (permissionInputBool) valid->setPermissionInputBool(true);
  lockedAssign(settings_[index(row.setting)], valid);
  // Comes after the slot is filled. Announced earlier, an answer worked out again at once would
  // still find no list, which containsEqualString reads as "not listed".
  if (permissionInputBool) ZumbrilValid::permissionInputsDidChange();
  return valid;
}

// A trial run: the value is checked by a throwaway object built from the row, and the live setting
// is not touched. The result is the validated object, or nil for a refusal, so a caller can refuse
// a value and leave the current one standing.
ZMObject ZumbrilTracker::settingAcceptedValueObject(const ZumbrilTrackerSettingRow& row,
                                                    const ZMObject& valueObject) const {
  // Identifiers are text: a number is not an app GUID or a device id.
  if (row.valid.kind == ZumbrilValidKind::String && !valueObject.isString()) {
    // (The host name's own refusal says why.)
    if (row.setting != Setting::ServerHostnameString) ZumbrilTrackerLog::printWarning(std::string(row.keyString) + " refused: not a text",
                                    ZMObject(ZMDictionary{{row.keyString, ZMObject(valueObject.description())}}));
    return ZMObject();
  }
  // The setting's own check on a value of its kind without a default: nil is a refusal (and warned).
  ZumbrilValidDescription probe = row.valid;
  probe.legacyUserDefaultKeyNameString = ZMObject();
  // With the row's default left in, a refused value could come back as that default and pass for
  // an accepted one.
  probe.defaultValueObject = ZMObject();
  return makeValid(probe, nullptr)->validatedObjectForAnyObject(valueObject, probe.nameString);
}

// Applies one setting from one source. The value object is made first, even when the source has
// nothing to give, so that later readers find it. The storage id and the host name have rules of
// their own and may return early; the others follow their row's "takes" rule, and the two
// identifiers are then filled in if they are still missing.
void ZumbrilTracker::setting_configureWithValueObject(ZumbrilTrackerSetting setting, const ZMObject& valueObject,
                                                      ZumbrilTrackerConfigurationSource source) {
  const ZumbrilTrackerSettingRow& row = zumbrilTrackerSettingRow(setting);
  const std::shared_ptr<ZumbrilValid> valid = setting_configure(row);
  const bool fromServer = source == kZumbrilTrackerConfigurationSourceServer;
  // Nil stands for a key that the source does not hold.
  const bool present = !valueObject.isNil();

  if (setting == Setting::StorageIdString && fromServer) {
    // Applied mid-run it would move every stored key: the next launch would read stale queues.
    if (present) ZumbrilTrackerLog::printWarning("storageIdString from the server ignored: the storage id is the host's");
    // Leaves for an absent key too, so no server answer reaches the switch below with the storage
    // id, whatever its row says.
    return;
  }
  // An absent host name is not handled here: it goes on to the switch like any other setting.
  if (setting == Setting::ServerHostnameString && present) {
    // The host name goes into every request's URL: it must name a host and nothing more.
    const ZMObject hostname = settingAcceptedValueObject(row, valueObject);
    if (!hostname.isString() || !ZumbrilNetHostname::isValidHostnameString(hostname.stringValue())) {
      // An error, seen at the default level: the requests go on to another host than the one named.
      ZumbrilTrackerLog::printError("trackerHostname refused: not a host name; requests go to " +
                                        valid->valueObject().description(),
                                    ZMObject(ZMDictionary{{"trackerHostname", ZMObject(valueObject.description())}}));
      return;
    }
    // Stores the validated text, not the object that came in. This path passes by the row's
    // "takes" rule, so the host and the server can both name the host, and the later valid name
    // wins. The depth rule is not needed for a text.
    valid->setValueObject(hostname);
    return;
  }

  // A value nested deeper than a request's stored form could keep gives way to the default, with
  // the setting's warning: held, it could be neither stored with a request nor sent.
  const auto apply = [&valid](const ZMObject& value) {
    // A value exactly at the limit is still taken; one level more is refused.
    if (value.depth() <= ZMStoreEncoding::kMaximumHostValueDepth) {
      valid->setValueObject(value);
      return;
    }
    valid->printWarningWithPropertyNameString(
        ZMObject("valueObject"), ZMObject("set"),
        ZMObject("Value nests deeper than " + std::to_string(ZMStoreEncoding::kMaximumHostValueDepth) + " levels"),
        ZMObject("Will use defaultValueObject"), ZMObject("configureWithValueObject"));
    // Nil makes the setting fall back to its default, as the warning has just said; an earlier
    // value is not kept.
    valid->setValueObject(ZMObject());
  };
  switch (row.takes) {
    // Host and server are equals here: whichever is applied later replaces the other's value.
    case Takes::EitherIfPresent:
      if (present) apply(valueObject);
      break;
    case Takes::EitherWhileNoDictionary:
      // Once {"user": "1"} is held, a later {"user": "2"} changes nothing, from either source.
      if (present && valid->valueObject().isNil()) apply(valueObject);
      break;
    case Takes::ServerIfPresent:
      // The trial keeps a value of the wrong kind away from the live setting, since apply itself
      // looks only at the depth. A value that passes the trial must still meet that depth rule.
      if (fromServer && present && !settingAcceptedValueObject(row, valueObject).isNil()) apply(valueObject);
      break;
    case Takes::ServerIfPresentWhileNo:
      // With NO held, a server's YES is taken; after that the value reads 1, and a server's NO
      // stops at this test. The trial comes last because it builds an object and may print a
      // warning, which is wasted when the setting would not change anyway.
      if (fromServer && present && valid->valueObject().integerValue() == 0 &&
          !settingAcceptedValueObject(row, valueObject).isNil()) {
        apply(valueObject);
      }
      break;
    case Takes::ServerOnly:
      // Runs for nil as well: if one answer gives 30 and the next lacks the key, nil goes through
      // apply and the default is back.
      if (fromServer) apply(valueObject);
      break;
  }

  // Both follow-ups come after the switch, so a value given in this very call is in place before
  // they judge whether one is missing. They also run when the call brought nothing.
  if (setting == Setting::AppGUIDString) appGUIDStringValid_applyFallback();
  if (setting == Setting::DeviceIdString) deviceIdStringValid_applyGeneration();
}

// Needs both app GUID settings to be made already, since neither pointer is tested. The table's
// order sees to it: AppGUIDPassedParameterString stands before AppGUIDString.
void ZumbrilTracker::appGUIDStringValid_applyFallback() {
  const auto appGUID = appGUIDStringValid();
  // An empty text is a value: only an app GUID that has none takes what the host passed.
  if (!appGUID->valueString().isNil()) return;
  appGUID->setValueObject(appGUIDPassedParameterStringValid()->rawValueObject());
}

// Unlike the app GUID, an empty text counts as missing here. An id that is already there is left
// alone, so configuring again does not give the device a new identity.
void ZumbrilTracker::deviceIdStringValid_applyGeneration() {
  const auto deviceId = deviceIdStringValid();
  if (deviceId->valueString().stringValue().empty()) deviceId->setValueString(randomGeneratedTrackingDeviceIdString());
}

// For a UUID in the usual 8-4-4-4-12 form, the 36 characters lose their 4 hyphens and gain the
// prefix: 2 + 32 = 34 characters.
ZMObject ZumbrilTracker::randomGeneratedTrackingDeviceIdString() {
  std::string text = "ZI" + ZMUUID().UUIDString();
  std::erase(text, '-');
  return ZMObject(std::move(text));
}

// --- Questions asked of the settings

ZMObject ZumbrilTracker::storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(
    const ZMObject& identiferString) const {
  ZMObject identifier = identiferString;
  if (!identifier.isString()) {
    ZumbrilTrackerLog::printSiteWarning(kKeyWithoutIdentifierSiteUUID);
    // Callers without a text identifier all share this one key.
    identifier = ZMObject("ErrorIdentifierStringNil");
  }
  ZMObject storageIdString;
  // Until the storage id setting is made, keys come out without a suffix. A key asked for before
  // and after that can therefore differ.
  if (const auto storageId = storageIdStringValid()) storageIdString = storageId->valueString();
  // A reference into the local storageIdString, which must stay unchanged while the key is looked
  // up and built.
  const std::string& storageIdText = storageIdString.stringValue();
  {
    std::lock_guard<std::mutex> lock(userDefaultKeysMutex_);
    const auto made = userDefaultKeys_.find(identifier.stringValue());
    // A kept key counts only for the storage id it was made with: one made with no storage id is
    // not reused once the storage id is "beta", but built again and replaced below.
    if (made != userDefaultKeys_.end() && made->second.storageIdText == storageIdText) return made->second.key;
  }
  // The parts are joined by dots: with the identifier "deviceId" and the storage id "beta" the key
  // is the prefix followed by ".ZumbrilTracker.deviceId.beta". An empty storage id adds no closing
  // dot. The key is built outside the lock, so two threads may build the same one; the second then
  // merely overwrites an equal entry.
  std::string key = ZumbrilTrackerBuildSettings::reverseDNSPrefixString();
  key += ".ZumbrilTracker.";
  key += identifier.stringValue();
  if (!storageIdText.empty()) key += "." + storageIdText;
  ZMObject keyString(std::move(key));
  // The identifiers are the values' names: a few hundred at most, unless someone asks with made-up
  // ones, whose keys are then made afresh.
  constexpr std::size_t kMostKeysKept = 1024;
  std::lock_guard<std::mutex> lock(userDefaultKeysMutex_);
  // The whole map is emptied at the limit instead of dropping single entries; keys still in use
  // are simply built again when next asked for.
  if (userDefaultKeys_.size() >= kMostKeysKept) userDefaultKeys_.clear();
  userDefaultKeys_[identifier.stringValue()] = UserDefaultKeyMade{storageIdText, keyString};
  return keyString;
}

ZMObject ZumbrilTracker::userDefaultKeyNameStringWithIdentiferString(const ZMObject& identiferString) {
  return storageIdStringValid_userDefaultKeyNameStringWithIdentiferString(identiferString);
}

bool ZumbrilTracker::blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(
    const ZMObject& identifierString) const {
  // Asked for every value of every request, most of which name no identifier: the list is read
  // only for one that does.
  if (!identifierString.isString()) return false;
  return containsEqualString(blacklistedDeviceIdentifierStringArrayValid(), identifierString);
}

bool ZumbrilTracker::whitelistArrayValid_containsString(const ZMObject& string) const {
  return containsEqualString(whitelistArrayValid(), string);
}

bool ZumbrilTracker::blacklistedEventNameStringArrayValid_containsEventNameString(const ZMObject& eventNameString) const {
  return containsEqualString(blacklistedEventNameStringArrayValid(), eventNameString);
}

// Empty means that no name in the list could ever match: [] and [5] both count as empty,
// ["purchase"] does not. This agrees with containsEqualString, which passes over elements that are
// no text.
bool ZumbrilTracker::blacklistedEventNameStringArrayValid_emptyBool() const {
  const auto list = blacklistedEventNameStringArrayValid();
  if (!list) return true;
  // Held in a local so that begin and end below belong to one and the same array.
  const ZMObject names = list->valueArray();
  return std::none_of(names.arrayValue().begin(), names.arrayValue().end(),
                      [](const ZMObject& element) { return element.isString(); });
}

// Location has to be listed: with no whitelist, or one without this key, the answer is NO.
bool ZumbrilTracker::whitelistArrayValid_containsLocation() const {
  return whitelistArrayValid_containsString(ZMObject(kZMParamWhitelistLocationKey));
}

std::uint64_t ZumbrilTracker::sessionTrackingEnum() const {
  const auto sessionTracking = sessionTrackingEnumValid();
  const std::int64_t value = sessionTracking ? sessionTracking->valueInteger() : 0;
  // Only 0, 1 and 2 leave this method; 3 or -1 becomes 0. The test is made on the signed value, so
  // a negative one never turns into a huge unsigned number.
  return value == 1 || value == 2 ? static_cast<std::uint64_t>(value) : 0;
}

// Gives an empty text when the setting is not made yet or holds no text, so callers need no nil
// test. It does not generate an id; that is left to deviceIdStringValid_applyGeneration.
ZMObject ZumbrilTracker::deviceIdStringValid_guaranteedNonNilValueString() const {
  const auto deviceId = deviceIdStringValid();
  const ZMObject text = deviceId ? deviceId->valueString() : ZMObject();
  return text.isString() ? text : ZMObject("");
}

// --- The settings by name

std::shared_ptr<ZumbrilEnumNumberValid> ZumbrilTracker::logLevelEnumValid() const { return setting<ZumbrilEnumNumberValid>(Setting::LogLevelEnum); }
// The type named in each of these getters has to fit the kind that the setting's row creates,
// because the slot itself holds only the ZumbrilValid base.
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::logMultiLineBoolValid() const { return setting<ZumbrilBoolValid>(Setting::LogMultiLineBool); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::storageIdStringValid() const { return setting<ZumbrilStringValid>(Setting::StorageIdString); }
// Kept apart from appGUIDStringValid, which takes this value only while it has none of its own.
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::appGUIDPassedParameterStringValid() const { return setting<ZumbrilStringValid>(Setting::AppGUIDPassedParameterString); }
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::appLimitAdTrackingBoolValid() const { return setting<ZumbrilBoolValid>(Setting::AppLimitAdTrackingBool); }
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::attributionRequestedBoolValid() const { return setting<ZumbrilBoolValid>(Setting::AttributionRequestedBool); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::customIdStringValid() const { return setting<ZumbrilStringValid>(Setting::CustomIdString); }
std::shared_ptr<ZumbrilDictionaryValid> ZumbrilTracker::initialIdentityLinkDictionaryValid() const { return setting<ZumbrilDictionaryValid>(Setting::InitialIdentityLinkDictionary); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::partnerNameStringValid() const { return setting<ZumbrilStringValid>(Setting::PartnerNameString); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::serverHostnameStringValid() const { return setting<ZumbrilStringValid>(Setting::ServerHostnameString); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::versionExtensionStringValid() const { return setting<ZumbrilStringValid>(Setting::VersionExtensionString); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::appGUIDStringValid() const { return setting<ZumbrilStringValid>(Setting::AppGUIDString); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::attributionWaitTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::AttributionWaitTimeInterval); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::batchFlushTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::BatchFlushTimeInterval); }
// This list and the whitelist are the two permission inputs marked in setting_configure.
std::shared_ptr<ZumbrilArrayValid> ZumbrilTracker::blacklistedDeviceIdentifierStringArrayValid() const { return setting<ZumbrilArrayValid>(Setting::BlacklistedDeviceIdentifierStringArray); }
std::shared_ptr<ZumbrilArrayValid> ZumbrilTracker::blacklistedEventNameStringArrayValid() const { return setting<ZumbrilArrayValid>(Setting::BlacklistedEventNameStringArray); }
std::shared_ptr<ZumbrilStringValid> ZumbrilTracker::deviceIdStringValid() const { return setting<ZumbrilStringValid>(Setting::DeviceIdString); }
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::initialNetTransactionPendingBoolValid() const { return setting<ZumbrilBoolValid>(Setting::InitialNetTransactionPendingBool); }
std::shared_ptr<ZumbrilNumberValid> ZumbrilTracker::deviceLocationAccuracyMetersNumberValid() const { return setting<ZumbrilNumberValid>(Setting::DeviceLocationAccuracyMetersNumber); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::deviceLocationTimeoutTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::DeviceLocationTimeoutTimeInterval); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::deviceLocationStalenessTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::DeviceLocationStalenessTimeInterval); }
std::shared_ptr<ZumbrilIntegerNumberValid> ZumbrilTracker::searchAdsAttributionAttemptsIntegerValid() const { return setting<ZumbrilIntegerNumberValid>(Setting::SearchAdsAttributionAttemptsInteger); }
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::searchAdsAttributionSimulatedAttributionDetailsDictionaryBoolValid() const { return setting<ZumbrilBoolValid>(Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionaryBool); }
std::shared_ptr<ZumbrilDictionaryValid> ZumbrilTracker::searchAdsAttributionSimulatedAttributionDetailsDictionaryValid() const { return setting<ZumbrilDictionaryValid>(Setting::SearchAdsAttributionSimulatedAttributionDetailsDictionary); }
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::searchAdsAttributionSimulatedErrorBoolValid() const { return setting<ZumbrilBoolValid>(Setting::SearchAdsAttributionSimulatedErrorBool); }
// The code alone simulates nothing: searchAdsController_simulatedError also needs the flag above
// to read YES.
std::shared_ptr<ZumbrilIntegerNumberValid> ZumbrilTracker::searchAdsAttributionSimulatedErrorCodeIntegerValid() const { return setting<ZumbrilIntegerNumberValid>(Setting::SearchAdsAttributionSimulatedErrorCodeInteger); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::searchAdsAttributionRetryWaitTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::SearchAdsAttributionRetryWaitTimeInterval); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::searchAdsAttributionTimeoutTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::SearchAdsAttributionTimeoutTimeInterval); }
// Holds the number as configured; sessionTrackingEnum() is the reading that is limited to 0, 1 and
// 2.
std::shared_ptr<ZumbrilEnumNumberValid> ZumbrilTracker::sessionTrackingEnumValid() const { return setting<ZumbrilEnumNumberValid>(Setting::SessionTrackingEnum); }
std::shared_ptr<ZumbrilTimeIntervalValid> ZumbrilTracker::trackerInitWaitTimeIntervalValid() const { return setting<ZumbrilTimeIntervalValid>(Setting::TrackerInitWaitTimeInterval); }
// Read at each update: while it is NO, a changed "Tracker.idfaStringValid" is left out of the
// request.
std::shared_ptr<ZumbrilBoolValid> ZumbrilTracker::updateNetTransactionsIncludeIDFABoolValid() const { return setting<ZumbrilBoolValid>(Setting::UpdateNetTransactionsIncludeIDFABool); }
std::shared_ptr<ZumbrilArrayValid> ZumbrilTracker::whitelistArrayValid() const { return setting<ZumbrilArrayValid>(Setting::WhitelistArray); }
