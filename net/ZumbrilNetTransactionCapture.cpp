// The capture of a fresh transaction's values: once, at construction, every value its body format
// names, in the format's order. Each capture answers at once or later; the bookkeeping runs on the
// transaction's serial queue in submission order, so the pending count cannot reach 0 while a
// capture submitted earlier is unanswered, and the last answer starts a transaction whose start was
// requested meanwhile.
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"

namespace {

constexpr const char* kCaptureResetSiteUUID = "a992e2e6-83e1-49a0-bdab-f4ba7fbdb4e8";
constexpr const char* kCaptureRiseSiteUUID = "ae9c1a83-414b-4ec1-9f13-1c2f43493bd1";
constexpr const char* kCaptureAppendSiteUUID = "c42c11d1-266a-4aad-8db5-5a07dfa4b917";
constexpr const char* kCaptureFallSiteUUID = "d5385231-1306-488a-b67a-e834b0765ce4";

}  // namespace

void ZumbrilNetTransaction::captureValidValueArrayDictionary(const ZumbrilValidArrayDictionaryPointer& registry) {
  const auto self = shared_from_this();
  serial_dispatch_queue_t_.async([self] {
    ZumbrilNetTransactionLog::runGuarded(kCaptureResetSiteUUID, [&] {
      self->setValidValueArrayDictionary(nullptr);
      self->validValueArrayDictionaryPendingQuantity_ = 0;
    });
  });

  const auto spec = netTransactionSpec();
  const auto& format = spec ? spec->requestBodyDictionaryFormat() : nullptr;
  if (!format || !format->dictionaryEntryFormatArray()) return;
  const ZumbrilValidArrayDictionaryPointer local = localValidArrayDictionary();
  // A value named by several entries is captured once for each of them.
  for (const auto& entry : *format->dictionaryEntryFormatArray()) {
    if (entry->valueValidNameString().isNil()) continue;
    const std::shared_ptr<ZumbrilValid> valid = entry->valueValidFromLocalValidArrayDictionary(local.get(), registry.get());
    // A value not found, or not permitted, is left out: its key writes nothing.
    if (!valid || !valid->permittedToCalculateOrSendBool()) continue;
    captureValidValue(valid);
  }
}

void ZumbrilNetTransaction::captureValidValue(const std::shared_ptr<ZumbrilValid>& valid) {
  const auto self = shared_from_this();
  serial_dispatch_queue_t_.async([self] {
    ZumbrilNetTransactionLog::runGuarded(kCaptureRiseSiteUUID, [&] { ++self->validValueArrayDictionaryPendingQuantity_; });
  });
  // The answer (under the value's lock, at once or later, on any thread) only hands over to the
  // serial queue: the append, then the fall of the count.
  valid->validValueWithCompletionHandlerBlock(
      [self](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& validValue, bool) {
        if (validValue) {
          self->serial_dispatch_queue_t_.async([self, validValue] {
            ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID,
                                                 [&] { self->appendCapturedValidValue(validValue); });
          });
        }
        self->serial_dispatch_queue_t_.async(
            [self] { ZumbrilNetTransactionLog::runGuarded(kCaptureFallSiteUUID, [&] { self->captureDidAnswer(); }); });
      });
}

void ZumbrilNetTransaction::appendCapturedValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue) {
  const ZMObject name = validValue->valid_nameString();
  if (!name.isString()) return;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!validValueArrayDictionary_) validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>();
  // A later capture of the same name replaces an earlier one.
  (*validValueArrayDictionary_)[name.stringValue()] = validValue;
}

void ZumbrilNetTransaction::captureDidAnswer() {
  if (--validValueArrayDictionaryPendingQuantity_ == 0 && startBool_) start();
}
