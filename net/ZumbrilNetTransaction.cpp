// Construction, the controller's count, properties and queries of a transaction.
#include "net/ZumbrilNetTransaction.hpp"

#include <utility>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilMultipartPrint.hpp"
#include "core/ZumbrilTimeIntervalResonance.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "net/ZumbrilNetTransactionKinds.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMTimer.hpp"

namespace {

// Sets up a transaction in two phases and gives other threads locked access to its slots.
// initWithPersistedDictionary settles identity, spec, delegate and values on an object that a
// shared pointer already owns. didFinishConstructingWithStartBool then hands the serial queue one
// block that tells the controller and, if asked, decides the start. The destructor closes that
// account, reporting an end only for a transaction whose beginning was reported. Slots are copied
// or replaced under propertiesMutex_, and queries that need the weakly held delegate lock it first
// and have an answer ready for when it is gone.
constexpr const char* kDidInitializeSiteUUID = "fe42cd7a-0671-416d-9979-2f75a1a6f6e1";

// The stored form's identity: its UUID when "uuidString" holds UUID text, else a new one.
ZMUUID storedIdentity(const ZMObject& persistedDictionary) {
  const ZMObject uuidString = persistedDictionary.objectForKey("uuidString");
  if (uuidString.isString()) {
    // Text that does not parse as a UUID falls through to the new identity below, so a damaged
    // entry does not stop the rebuild.
    if (auto stored = ZMUUID::fromString(uuidString.stringValue())) return *stored;
  }
  return ZMUUID();
}

}  // namespace

ZumbrilNetTransaction::ZumbrilNetTransaction(Private) {}

ZumbrilNetTransaction::~ZumbrilNetTransaction() {
  // The controller gets the raw pointer because shared_from_this() throws once the last shared
  // pointer is gone. It must not keep that pointer beyond the call.
  const auto& controller = ZumbrilNetTransactionController::shared();
  // An announcement that never reached the batch queue is settled here, once.
  if (exchangeSignaledWillBatchNetTransactionBool(false)) controller->didWithdrawWillBatchNetTransaction(this);
  // Stays false for a refused construction, so the controller hears no end for something it never
  // counted.
  if (initializedBool_) controller->willDeallocNetTransaction(this);
}

bool ZumbrilNetTransaction::initWithPersistedDictionary(
    const ZMObject& persistedDictionary, const ZMObject& netTransactionSpecNameString,
    ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate) {
  if (!netTransactionDelegate) {
    ZumbrilNetTransactionLog::printWarning("Parameter netTransactionDelegate not provided");
    return false;
  }
  const std::shared_ptr<ZumbrilNetTransaction> self = shared_from_this();
  if (!netTransactionDelegate->netTransaction_configurationGuardCheckSuccessfulBool(self)) return false;

  uuid_ = storedIdentity(persistedDictionary);
  ZMObject specNameString = persistedDictionary.objectForKey("netTransactionSpecNameString");
  if (specNameString.isNil()) specNameString = netTransactionSpecNameString;
  const ZMObject storedCompleteBool = persistedDictionary.objectForKey("completeBoolNumber");

  // The spec is looked up before the controller hears of the transaction, so that a name the
  // delegate does not know makes no transaction and is not counted.
  std::shared_ptr<ZumbrilNetTransactionSpec> spec;
  if (!specNameString.isNil()) {
    spec = netTransactionDelegate->netTransaction_netTransactionSpecWithNameString(self, specNameString);
    if (!spec) {
      ZumbrilNetTransactionLog::printWarning("netTransactionSpec not found",
                                             ZMObject(ZMDictionary{{"netTransactionSpecNameString", specNameString}}));
      return false;
    }
    // The spec's own name object: each request of the kind shares it rather than keeping a copy.
    if (ZMObject::sameContent(spec->nameString(), specNameString)) specNameString = spec->nameString();
  }

  initialize();
  setNetTransactionSpecNameString(specNameString);
  setLocalValidArrayDictionary(std::move(localValidArrayDictionary));
  completeBool_ = !storedCompleteBool.isNil() && storedCompleteBool.boolValue();
  restoredCompleteBool_ = completeBool_.load();
  setNetTransactionDelegate(netTransactionDelegate);
  setNetTransactionSpec(std::move(spec));

  const ZumbrilValidArrayDictionaryPointer registry = netTransactionDelegate->netTransaction_validArrayDictionary(self);
  if (!persistedDictionary.isNil()) {
    restoreValidValueArrayDictionary(persistedDictionary, registry);
  } else {
    captureValidValueArrayDictionary(registry);
  }
  return true;
}

void ZumbrilNetTransaction::initialize() {
  // The controller counts the transaction from here to its destruction. It is told on the serial
  // queue, in the block that the construction's last step hands there (with the first start
  // request, when there is one), so that a construction costs one hand-over.
  didInitializePendingBool_ = true;
}

void ZumbrilNetTransaction::tellControllerOfInitialization() {
  ZumbrilNetTransactionLog::runGuarded(kDidInitializeSiteUUID, [&] {
    ZumbrilNetTransactionController::shared()->didInitializeNetTransaction(shared_from_this());
    // Set only after the controller call returns; if that call throws, the flag stays false and
    // the destructor reports no end. A plain bool is enough, because the block running this holds
    // the transaction, so the destructor cannot read it earlier.
    initializedBool_ = true;
  });
}

void ZumbrilNetTransaction::didFinishConstructingWithStartBool(bool startBool) {
  // Taking and clearing the mark in one go means a second call would not count the transaction
  // twice.
  const bool tellBool = std::exchange(didInitializePendingBool_, false);
  // The announcement runs on the calling thread, and only when a start is wanted. With a start,
  // one block tells and then decides. Without one, or when the announcement returns false, the
  // branch below still tells the controller.
  if (startBool && startBool_set_announce()) {
    // The block holds the transaction, so the count rises before it can fall.
    serial_dispatch_queue_t_.async([self = shared_from_this(), tellBool] {
      if (tellBool) self->tellControllerOfInitialization();
      self->startBool_set_decide();
    });
  } else if (tellBool) {
    serial_dispatch_queue_t_.async([self = shared_from_this()] { self->tellControllerOfInitialization(); });
  }
}

std::shared_ptr<ZumbrilTimeIntervalResonance> ZumbrilNetTransaction::defaultRetryTimeIntervalResonance() {
  return ZumbrilTimeIntervalResonance::timeIntervalResonanceWithTimeIntervalNumberArray(ZMArray{10, 60, 300, 3600},
                                                                                        true);
}

// Queries

ZMObject ZumbrilNetTransaction::nameString() const {
  // The local pointer keeps the spec alive while its name is read, even if another thread replaces
  // it meanwhile.
  if (const auto spec = netTransactionSpec()) return spec->nameString();
  return ZMObject(classNameString());
}

ZMObject ZumbrilNetTransaction::hostnameString() {
  // Locked once into a strong pointer, so the delegate cannot vanish between the test and the
  // call.
  const auto delegate = netTransactionDelegate();
  return delegate ? delegate->netTransaction_hostnameString(shared_from_this()) : ZMObject();
}

bool ZumbrilNetTransaction::isBlacklistedBool() {
  const auto delegate = netTransactionDelegate();
  return delegate && delegate->netTransaction_isBlacklistedBool(shared_from_this());
}

bool ZumbrilNetTransaction::isHeldKindBool() const {
  // Judged by the spec name alone, so it also answers for a transaction whose spec slot is empty.
  return ZumbrilNetTransactionKinds::isHeldKindBool(netTransactionSpecNameString());
}

ZMObject ZumbrilNetTransaction::requestBodyObject() { return ZMObject(); }

ZumbrilNetTransaction::BodyText ZumbrilNetTransaction::appendRequestBodyText(std::string& out, int level) {
  const ZMObject body = requestBodyObject();
  if (body.isNil()) return BodyText::None;
  if (level == 0 && !body.isArray() && !body.isDictionary()) return BodyText::NotJSON;
  return ZMJSON::appendCompact(out, body, level) ? BodyText::Written : BodyText::NotJSON;
}

ZumbrilNetTransaction::BodyText ZumbrilNetTransaction::appendRequestBodyText(std::string& out, int level,
                                                                             ZumbrilBodyTextRun&) {
  return appendRequestBodyText(out, level);
}

std::shared_ptr<ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::updatedWatchedValidValueArrayDictionary_prepare() {
  const auto spec = netTransactionSpec();
  if (!spec || !spec->updateWatchPropertiesBoolNumber_resolvedBool()) return nullptr;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  auto& watched = exchangeLocked().updatedWatchedValidValueArrayDictionary;
  if (!watched) watched = std::make_shared<ZumbrilValidValueArrayDictionary>();
  return watched;
}

std::string ZumbrilNetTransaction::description() const {
  return std::string("<") + classNameString() + "> { nameString: " + nameString().description() +
         ", uuidString: " + uuidString() + " }";
}

void ZumbrilNetTransaction::multipartPrint_start(ExchangeField<std::shared_ptr<ZumbrilMultipartPrint>> slot,
                                                 const char* titleString) {
  if (const std::shared_ptr<ZumbrilMultipartPrint> print = exchangeField(slot)) {
    print->reset();
    return;
  }
  // Debug level, the kind's name as class name, the UUID text as object id.
  setExchangeField(slot, ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, ZMObject(titleString), nameString(),
                                                                               ZMObject(uuidString())));
}

ZumbrilNetTransaction::ExchangeState& ZumbrilNetTransaction::exchangeLocked() {
  if (!exchange_) exchange_ = std::make_unique<ExchangeState>();
  return *exchange_;
}

const ZumbrilNetTransaction::ExchangeState& ZumbrilNetTransaction::initialExchangeState() {
  // Never destroyed: read by transactions that may outlive static destruction.
  static const ExchangeState* const initial = new ExchangeState();
  return *initial;
}

std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> ZumbrilNetTransaction::sendNetTransactionQueue() {
  const auto delegate = netTransactionDelegate();
  return delegate ? delegate->netTransaction_sendNetTransactionQueue(shared_from_this()) : nullptr;
}

// Properties

ZMObject ZumbrilNetTransaction::netTransactionSpecNameString() const {
  return lockedField(netTransactionSpecNameString_);
}
void ZumbrilNetTransaction::setNetTransactionSpecNameString(ZMObject netTransactionSpecNameString) {
  setLockedField(netTransactionSpecNameString_, std::move(netTransactionSpecNameString));
}

ZumbrilValidArrayDictionaryPointer ZumbrilNetTransaction::localValidArrayDictionary() const {
  return lockedField(localValidArrayDictionary_);
}
void ZumbrilNetTransaction::setLocalValidArrayDictionary(ZumbrilValidArrayDictionaryPointer localValidArrayDictionary) {
  setLockedField(localValidArrayDictionary_, std::move(localValidArrayDictionary));
}

std::shared_ptr<ZumbrilNetTransactionSpec> ZumbrilNetTransaction::netTransactionSpec() const {
  return lockedField(netTransactionSpec_);
}
void ZumbrilNetTransaction::setNetTransactionSpec(std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpec) {
  setLockedField(netTransactionSpec_, std::move(netTransactionSpec));
}

std::shared_ptr<ZumbrilNetTransactionDelegate> ZumbrilNetTransaction::netTransactionDelegate() const {
  // Locked in place: a copy of the weak reference would count twice more on the delegate's block,
  // which every request's thread counts on.
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return netTransactionDelegate_.lock();
}
void ZumbrilNetTransaction::setNetTransactionDelegate(
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate) {
  setLockedField(netTransactionDelegate_, std::weak_ptr<ZumbrilNetTransactionDelegate>(netTransactionDelegate));
}

void ZumbrilNetTransaction::netTransactionDelegate_adopt(
    const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate) {
  if (!netTransactionDelegate || netTransactionDelegate == this->netTransactionDelegate()) return;
  setNetTransactionDelegate(netTransactionDelegate);
  if (auto spec = netTransactionDelegate->netTransaction_netTransactionSpecWithNameString(
          shared_from_this(), netTransactionSpecNameString())) {
    setNetTransactionSpec(std::move(spec));
  }
}

std::shared_ptr<const ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::validValueArrayDictionary() const {
  ZMObject heldStoredForm;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (validValueArrayDictionary_ || !validValueArrayDictionaryHeldEncodedBool_) return validValueArrayDictionary_;
    heldStoredForm = storedForm_;
  }
  return heldValidValueArrayDictionary(heldStoredForm);
}
void ZumbrilNetTransaction::setValidValueArrayDictionary(
    std::shared_ptr<ZumbrilValidValueArrayDictionary> validValueArrayDictionary) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  validValueArrayDictionary_ = std::move(validValueArrayDictionary);
  validValueArrayDictionaryHeldEncodedBool_ = false;
}
bool ZumbrilNetTransaction::validValueArrayDictionaryHeldEncodedBool() const {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  return validValueArrayDictionaryHeldEncodedBool_;
}

std::shared_ptr<const ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::updatedWatchedValidValueArrayDictionary()
    const {
  return exchangeField(&ExchangeState::updatedWatchedValidValueArrayDictionary);
}

void ZumbrilNetTransaction::setStartIsRunningBool(bool startIsRunningBool) {
  // The flag changes first because the next call arms or disarms the guard by its value; in the
  // other order the guard would follow the old state.
  startIsRunningBool_ = startIsRunningBool;
  startIsRunningBoolTimeoutTimer_configure();
}

double ZumbrilNetTransaction::elapsedTimeInterval() const { return exchangeField(&ExchangeState::elapsedTimeInterval); }
void ZumbrilNetTransaction::setElapsedTimeInterval(double elapsedTimeInterval) {
  setExchangeField(&ExchangeState::elapsedTimeInterval, elapsedTimeInterval);
}

ZMObject ZumbrilNetTransaction::requestStartDate() const { return exchangeField(&ExchangeState::requestStartDate); }

std::shared_ptr<ZMURLSession> ZumbrilNetTransaction::urlSession() const {
  return exchangeField(&ExchangeState::urlSession);
}

ZMBytes ZumbrilNetTransaction::responseData() const { return exchangeField(&ExchangeState::responseData); }

std::shared_ptr<ZumbrilBoolValid> ZumbrilNetTransaction::serverSuccessBoolValid() {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  // Made at the first answer rather than with every transaction: most never read it.
  auto& serverSuccessBoolValid = exchangeLocked().serverSuccessBoolValid;
  if (!serverSuccessBoolValid) {
    serverSuccessBoolValid =
        ZumbrilBoolValid::boolValidWithNameString("NetTransaction.serverSuccessBoolValid", ZMObject(), false, nullptr);
  }
  return serverSuccessBoolValid;
}

std::shared_ptr<ZumbrilMultipartPrint> ZumbrilNetTransaction::requestMultipartPrint() const {
  return exchangeField(&ExchangeState::requestMultipartPrint);
}

std::shared_ptr<ZumbrilMultipartPrint> ZumbrilNetTransaction::responseMultipartPrint() const {
  return exchangeField(&ExchangeState::responseMultipartPrint);
}

std::shared_ptr<ZMTimer> ZumbrilNetTransaction::startIsRunningBoolTimeoutTimer() const {
  return exchangeField(&ExchangeState::startIsRunningBoolTimeoutTimer);
}
