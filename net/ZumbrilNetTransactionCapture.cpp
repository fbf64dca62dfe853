// The capture of a fresh transaction's values: once, at construction, every value its body format
// names, in the format's order. Each capture answers at once or later. A value that answers at once
// (a fresh or synchronous record, under the value's own lock) is taken in on the constructing
// thread, before anyone else can see the transaction and before any start is requested; only a
// later answer goes to the transaction's serial queue, where its append and the fall of the pending
// count run in one block. The count rises before each lookup, so it cannot reach 0 while a capture
// asked for earlier is unanswered, and the last later answer starts a transaction whose start was
// requested meanwhile.
#include <algorithm>
#include <array>
#include <string_view>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"

namespace {

constexpr const char* kCaptureRiseSiteUUID = "ae9c1a83-414b-4ec1-9f13-1c2f43493bd1";
constexpr const char* kCaptureAppendSiteUUID = "c42c11d1-266a-4aad-8db5-5a07dfa4b917";
constexpr const char* kCaptureFallSiteUUID = "d5385231-1306-488a-b67a-e834b0765ce4";

// The transaction whose lookup this thread is inside: an answer given there is taken in at once.
thread_local const ZumbrilNetTransaction* tCapturingNetTransaction = nullptr;

}  // namespace

void ZumbrilNetTransaction::captureValidValueArrayDictionary(const ZumbrilValidArrayDictionaryPointer& registry) {
  // A fresh transaction starts with no captured value and nothing pending.
  const auto spec = netTransactionSpec();
  const auto& format = spec ? spec->requestBodyDictionaryFormat() : nullptr;
  if (!format || !format->dictionaryEntryFormatArray()) return;
  const ZumbrilValidArrayDictionaryPointer local = localValidArrayDictionary();
  // Room for every value the format names, made once; left unmade when none is captured.
  const auto& entries = *format->dictionaryEntryFormatArray();
  const auto named = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return !entry->valueValidNameString().isNil(); }));
  if (named == 0) return;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>();
    validValueArrayDictionary_->reserve(named);
  }
  // The registry's values by position, found once per registry (nullptr without a registry).
  auto registryValids = format->registryValids(registry);
  if (registryValids && registryValids->entries.get() != &entries) registryValids.reset();
  // The request-local values by position, found from the few local names (most positions have
  // none); a format too long for the room here looks each position up instead.
  constexpr std::size_t kLocalPositionRoom = 64;
  std::array<const std::shared_ptr<ZumbrilValid>*, kLocalPositionRoom> localAt{};
  const bool localAtBool = registryValids && entries.size() <= kLocalPositionRoom;
  if (localAtBool && local) {
    const auto& positions = registryValids->positionsByName;
    for (const auto& [name, localValid] : *local) {
      auto at = std::lower_bound(positions.begin(), positions.end(), std::pair<std::string_view, std::size_t>(name, 0));
      for (; at != positions.end() && at->first == name; ++at) localAt[at->second] = &localValid;
    }
  }
  // The values' delegate, locked once for all of them (most share one).
  std::shared_ptr<ZMValidDelegate> delegate;
  // A value named by several entries is captured once for each of them.
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry->valueValidNameString().isNil()) continue;
    // The registry's values are taken by reference: each copy would count on a block the workers
    // count on too.
    std::shared_ptr<ZumbrilValid> found;
    const std::shared_ptr<ZumbrilValid>* global = nullptr;
    if (registryValids && ZMObject::identical(registryValids->valids[index].first, entry->valueValidNameString())) {
      // The request-local value first, then the registry's as found.
      if (!localAtBool) {
        found = entry->valueValidFromLocalValidArrayDictionary(local.get(), nullptr);
      } else if (entry->valueValidSourceLocalBool() && localAt[index]) {
        found = *localAt[index];
      }
      if (entry->valueValidSourceGlobalBool()) global = registryValids->valids[index].second;
    } else {
      found = entry->valueValidFromLocalValidArrayDictionary(local.get(), registry.get());
    }
    const std::shared_ptr<ZumbrilValid>& valid = found || !global ? found : *global;
    if (!valid) continue;
    bool permittedBool = false;
    std::shared_ptr<ZumbrilValidValue> validValueAtOnce = valid->permittedValidValueAtOnce(valid, delegate, permittedBool);
    // A value not found, or not permitted, is left out: its key writes nothing.
    if (!permittedBool) continue;
    captureValidValue(valid, std::move(validValueAtOnce));
  }
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (validValueArrayDictionary_ && validValueArrayDictionary_->empty()) validValueArrayDictionary_.reset();
}

void ZumbrilNetTransaction::captureValidValue(const std::shared_ptr<ZumbrilValid>& valid,
                                              std::shared_ptr<ZumbrilValidValue> validValueAtOnce) {
  // Most values answer at once: taken in here, with no handler to make and nothing pending.
  if (validValueAtOnce) {
    ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID,
                                         [&] { appendCapturedValidValue(std::move(validValueAtOnce), valid.get()); });
    return;
  }
  ZumbrilNetTransactionLog::runGuarded(kCaptureRiseSiteUUID, [&] { ++validValueArrayDictionaryPendingQuantity_; });
  const auto self = shared_from_this();
  const ZumbrilNetTransaction* const previous = tCapturingNetTransaction;
  tCapturingNetTransaction = this;
  try {
    valid->validValueWithCompletionHandlerBlock(
        [self](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& validValue, bool) {
          if (tCapturingNetTransaction == self.get()) {
            // At once, inside the lookup on the constructing thread: no start can be waiting.
            if (validValue) {
              ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID,
                                                   [&] { self->appendCapturedValidValue(validValue); });
            }
            ZumbrilNetTransactionLog::runGuarded(kCaptureFallSiteUUID,
                                                 [&] { --self->validValueArrayDictionaryPendingQuantity_; });
            return;
          }
          // Later, on any thread: handed to the serial queue, the append and then the fall.
          self->serial_dispatch_queue_t_.async([self, validValue] {
            if (validValue) {
              ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID,
                                                   [&] { self->appendCapturedValidValue(validValue); });
            }
            ZumbrilNetTransactionLog::runGuarded(kCaptureFallSiteUUID, [&] { self->captureDidAnswer(); });
          });
        });
  } catch (...) {
    tCapturingNetTransaction = previous;
    throw;
  }
  tCapturingNetTransaction = previous;
}

void ZumbrilNetTransaction::appendCapturedValidValue(std::shared_ptr<ZumbrilValidValue> validValue,
                                                     const ZumbrilValid* capturedValid) {
  // A record made for the live value it was captured from is named by that value, whose name the
  // record holds: kept under it without a reference of its own.
  const bool linkedNameBool = capturedValid && validValue->madeForValidBool(*capturedValid);
  const ZMObject& name = linkedNameBool ? validValue->linkedNameString() : validValue->valid_nameString();
  if (!name.isString()) return;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!validValueArrayDictionary_) {
    validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>();
  } else if (validValueArrayDictionary_.use_count() > 1) {
    // Someone reads the array (a stored form, a body being made): they keep theirs unchanged.
    validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>(*validValueArrayDictionary_);
  }
  // A later capture of the same name replaces an earlier one.
  if (linkedNameBool) {
    validValueArrayDictionary_->setValidValueUnderItsLinkedName(std::move(validValue));
  } else {
    validValueArrayDictionary_->setValidValue(name, std::move(validValue));
  }
}

void ZumbrilNetTransaction::captureDidAnswer() {
  if (--validValueArrayDictionaryPendingQuantity_ == 0 && startBool_) start();
}
