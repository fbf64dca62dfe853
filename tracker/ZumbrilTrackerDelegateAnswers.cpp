// The tracker's answers to the layers below: its values, its transactions and its two queues ask
// their questions through their delegate interfaces, and these are the answers. They keep no state;
// the only write is the elapsed-time record. A missing collaborator gives the plain empty answer.
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

// A null transaction, a missing spec and a name that is not a string all give false. The callers
// below negate the result, so a transaction that cannot be identified has to wait for both
// completions.
bool specNameIs(const ZumbrilNetTransactionDelegate::NetTransaction& netTransaction, std::string_view nameString) {
  if (!netTransaction) return false;
  const auto spec = netTransaction->netTransactionSpec();
  return spec && spec->nameString().isString() && spec->nameString().stringValue() == nameString;
}

// A flag that does not exist yet reads as not completed, which holds transactions back instead of
// letting them go early.
bool boolValue(const std::shared_ptr<ZumbrilBoolValid>& valid) { return valid && valid->valueBool(); }

}  // namespace

// --- ZMValidDelegate

bool ZumbrilTracker::valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) {
  // With no value there is no identifier to look up in either list, so nothing forbids it.
  if (!valid) return true;
  const ZMObject whitelistId = valid->whitelistDeviceIdentifierString();
  // The two lists work in opposite ways. A value with a whitelist identifier must be found in the
  // whitelist, while one without skips this check; after that, a match in the blacklist refuses
  // it. A value marked "location" with no such item in the whitelist is refused here, before the
  // blacklist is asked.
  if (!whitelistId.isNil() && !whitelistArrayValid_containsString(whitelistId)) return false;
  return !blacklistedDeviceIdentifierStringArrayValid_containsDeviceIdentifierString(
      valid->blacklistDeviceIdentifierString());
}

// The rule reads the value's identifiers and the two lists only, which are the permission inputs
// (marked where the settings are made): the values keep their answers between changes.
bool ZumbrilTracker::valid_permissionFollowsPermissionInputsBool() const { return true; }

ZMObject ZumbrilTracker::valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) {
  return userDefaultKeyNameStringWithIdentiferString(baseKeyNameString);
}

ZumbrilValidArrayDictionaryPointer ZumbrilTracker::valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>&) {
  return validArrayDictionary();
}

ZumbrilValidArrayDictionaryPointer ZumbrilTracker::validArrayDictionary() const {
  // The pointer is copied under the lock, so the caller keeps a usable dictionary even if the
  // member is replaced meanwhile.
  return lockedCopy(validArrayDictionary_);
}

// --- ZumbrilNetTransactionDelegate

std::shared_ptr<ZumbrilNetTransactionSpec> ZumbrilTracker::netTransaction_netTransactionSpecWithNameString(
    const NetTransaction&, const ZMObject& nameString) {
  return netTransactionSpecArrayDictionary_netTransactionSpecWithNameString(nameString);
}

// Asks a different flag from the host's guard, configurationGuardCheckSuccessfulBool, which stays
// closed until a host pass is almost done. Both print the same warning on refusal.
bool ZumbrilTracker::netTransaction_configurationGuardCheckSuccessfulBool(const NetTransaction&) {
  // Inside the library the tracker counts as configured from the first step of its configuration
  // on, so that the queues it makes there restore their stored requests.
  if (configuredBool()) return true;
  ZumbrilTrackerLog::printGuardWarning();
  return false;
}

bool ZumbrilTracker::toStartRequiresCurrentLoadInitCompleteBoolForNetTransaction(
    const NetTransaction& netTransaction) const {
  return !specNameIs(netTransaction, "InitNetTransaction");
}

// Together with the method above this fixes the starting order: "InitNetTransaction" waits for
// nothing, "InitialNetTransaction" waits for this load's init, and every other transaction waits
// for both.
bool ZumbrilTracker::toStartRequiresFirstInitialCompleteBoolForNetTransaction(
    const NetTransaction& netTransaction) const {
  return !specNameIs(netTransaction, "InitNetTransaction") && !specNameIs(netTransaction, "InitialNetTransaction");
}

// Starts from yes and lets each required flag turn it to no. If the first initial is completed but
// this load's init is not, an ordinary transaction sets mayStart to true in the first step and
// back to false in the second.
bool ZumbrilTracker::netTransaction_mayStartBool(const NetTransaction& netTransaction) {
  bool mayStart = true;
  if (toStartRequiresFirstInitialCompleteBoolForNetTransaction(netTransaction)) {
    mayStart = boolValue(initialNetTransactionFirstCompletedBoolValid());
  }
  if (toStartRequiresCurrentLoadInitCompleteBoolForNetTransaction(netTransaction) &&
      !boolValue(trackerInitNetTransactionThisLoadCompletedBoolValid())) {
    mayStart = false;
  }
  return mayStart;
}

bool ZumbrilTracker::netTransaction_isBlacklistedBool(const NetTransaction& netTransaction) {
  if (!dynamic_cast<const ZumbrilDictionaryNetTransaction*>(netTransaction.get())) return false;
  // The list is asked first: most hold no name, and then the request's name is not looked up.
  if (blacklistedEventNameStringArrayValid_emptyBool()) return false;
  const auto captured = netTransaction->validValueArrayDictionary();
  if (!captured) return false;
  const auto found = captured->find("Local.eventNameStringValid");
  if (found == captured->end() || !found->second) return false;
  return blacklistedEventNameStringArrayValid_containsEventNameString(found->second->valid_serverFormattedValueObject());
}

ZMObject ZumbrilTracker::netTransaction_userAgentString(const NetTransaction&) {
  const auto userAgent = userAgentStringValid();
  return userAgent ? userAgent->valueString() : ZMObject();
}

ZMObject ZumbrilTracker::netTransaction_hostnameString(const NetTransaction&) {
  const auto hostname = serverHostnameStringValid();
  return hostname ? hostname->valueString() : ZMObject();
}

std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> ZumbrilTracker::netTransaction_batchNetTransactionQueue(
    const NetTransaction&) {
  return batchNetTransactionQueue();
}

std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> ZumbrilTracker::netTransaction_sendNetTransactionQueue(
    const NetTransaction&) {
  return sendNetTransactionQueue();
}

void ZumbrilTracker::netTransaction_didDetermineElapsedTimeInterval(const NetTransaction&,
                                                                    double elapsedTimeInterval) {
  if (const auto elapsed = netTransactionLastElapsedTimeIntervalValid()) elapsed->setValueTimeInterval(elapsedTimeInterval);
}

ZumbrilValidArrayDictionaryPointer ZumbrilTracker::netTransaction_validArrayDictionary(const NetTransaction&) {
  return validArrayDictionary();
}

// --- The queue delegates

ZMObserverToken ZumbrilTracker::netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
    const std::shared_ptr<ZumbrilNetTransactionQueue>&, std::function<void()> block) {
  // Whichever flag blocks transactions now: its change may let them go.
  std::shared_ptr<ZumbrilBoolValid> blocking = trackerInitNetTransactionThisLoadCompletedBoolValid();
  // One call observes one flag. While this load's init is incomplete that flag is watched; once it
  // is true, the first initial's flag is watched instead. After the first has changed, a caller
  // still waiting for the second has to register again.
  if (blocking && blocking->valueBool()) blocking = initialNetTransactionFirstCompletedBoolValid();
  // A null token means that no observer was added and the block will not be called: either both
  // flags are already true or the flag to watch does not exist.
  if (!blocking || blocking->valueBool()) return nullptr;
  // The block is moved into the observer's own closure, so it outlives this call.
  return blocking->valueDidMutateNotificationNameString_addObserverUsingBlock(
      [block = std::move(block)](const ZMNotification&) { block(); });
}

double ZumbrilTracker::batchNetTransactionQueue_batchFlushTimeInterval(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) {
  const auto batchFlush = batchFlushTimeIntervalValid();
  return batchFlush ? batchFlush->valueTimeInterval() : 0.0;
}

std::int64_t ZumbrilTracker::batchNetTransactionQueue_flushAfterItemsCountInteger(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) {
  return 0;
}

std::int64_t ZumbrilTracker::batchNetTransactionQueue_arrayItemsMaximumCountInteger(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) {
  return 0;
}
