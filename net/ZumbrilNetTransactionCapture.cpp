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
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilDictionaryFormat.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMBlockPool.hpp"

namespace {

constexpr const char* kCaptureRiseSiteUUID = "ae9c1a83-414b-4ec1-9f13-1c2f43493bd1";
constexpr const char* kCaptureAppendSiteUUID = "c42c11d1-266a-4aad-8db5-5a07dfa4b917";
constexpr const char* kCaptureFallSiteUUID = "d5385231-1306-488a-b67a-e834b0765ce4";

// The transaction whose lookup this thread is inside: an answer given there is taken in at once.
thread_local const ZumbrilNetTransaction* tCapturingNetTransaction = nullptr;

// Positions a capture can place by rank.
constexpr std::size_t kRankedRoom = 64;

}  // namespace

// The records answered at once while a capture asks its values, each in the place of its name's rank
// among the format's names, then put in name order in one step: no search or shift per record. A
// record is placed only when its name is its position's; any other is taken in at once, after the
// placed record of its name (an earlier capture) is dropped, so that the later one stays.
struct ZumbrilNetTransaction::RankedCapture {
  // Room for the format's ranks only: most formats name far fewer values than the room allows.
  explicit RankedCapture(const ZumbrilDictionaryFormat::RegistryValids& registryPositions)
      : positions(registryPositions), byRank(registryPositions.rankCount) {}

  bool place(std::size_t index, ZumbrilValidValueArrayDictionary::Entry& entry) {
    const std::uint16_t rank = positions.nameRanks[index];
    if (rank == ZumbrilDictionaryFormat::RegistryValids::kNoRank) return false;
    if (entry.name() != positions.valids[index].first.stringValue()) return false;
    byRank[rank] = std::move(entry);
    return true;
  }
  void forget(std::string_view name) {
    const auto& byName = positions.positionsByName;
    const auto at = std::lower_bound(byName.begin(), byName.end(), std::pair<std::string_view, std::size_t>(name, 0));
    if (at == byName.end() || at->first != name) return;
    const std::uint16_t rank = positions.nameRanks[at->second];
    if (rank != ZumbrilDictionaryFormat::RegistryValids::kNoRank) byRank[rank] = {};
  }

  const ZumbrilDictionaryFormat::RegistryValids& positions;
  // From the block pool, as the captured array is: one is made and let go at every capture.
  std::vector<ZumbrilValidValueArrayDictionary::Entry, ZMPoolAllocator<ZumbrilValidValueArrayDictionary::Entry>> byRank;
};

void ZumbrilNetTransaction::captureValidValueArrayDictionary(const ZumbrilValidArrayDictionaryPointer& registry) {
  // A fresh transaction starts with no captured value and nothing pending.
  const auto spec = netTransactionSpec();
  // A plain pointer: the spec held above keeps the format, with no count taken on it.
  const ZumbrilDictionaryFormat* format = spec ? spec->requestBodyDictionaryFormat().get() : nullptr;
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
  std::array<const std::shared_ptr<ZumbrilValid>*, kRankedRoom> localAt{};
  const bool localAtBool = registryValids && entries.size() <= kRankedRoom;
  if (localAtBool && local) {
    const auto& positions = registryValids->positionsByName;
    for (const auto& [name, localValid] : *local) {
      auto at = std::lower_bound(positions.begin(), positions.end(), std::pair<std::string_view, std::size_t>(name, 0));
      for (; at != positions.end() && at->first == name; ++at) localAt[at->second] = &localValid;
    }
  }
  // The records answered at once, placed by rank where the format allows it; put in however the
  // loop ends.
  std::optional<RankedCapture> ranked;
  if (localAtBool) ranked.emplace(*registryValids);
  const auto takeInRanked = [&] {
    if (!ranked) return;
    ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID, [&] {
      std::lock_guard<std::mutex> lock(propertiesMutex_);
      ZumbrilValidValueArrayDictionary& captured = writableValidValueArrayDictionary();
      const bool emptyBool = captured.empty();
      for (std::size_t rank = 0; rank < registryValids->rankCount; ++rank) {
        ZumbrilValidValueArrayDictionary::Entry& entry = ranked->byRank[rank];
        if (!entry.second) continue;
        // A later capture of the same name replaces an earlier one.
        if (emptyBool) {
          captured.appendInNameOrder(std::move(entry));
        } else {
          captured.setEntry(std::move(entry));
        }
      }
    });
  };
  // The values' delegate, locked once for all of them (most share one).
  std::shared_ptr<ZMValidDelegate> delegate;
  // A value named by several entries is captured once for each of them.
  const auto captureEach = [&] {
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
      std::shared_ptr<ZumbrilValidValue> validValueAtOnce =
          valid->permittedValidValueAtOnce(valid, delegate, permittedBool);
      // A value not found, or not permitted, is left out: its key writes nothing.
      if (!permittedBool) continue;
      captureValidValue(valid, std::move(validValueAtOnce), ranked ? &*ranked : nullptr, index);
    }
  };
  try {
    captureEach();
  } catch (...) {
    takeInRanked();
    throw;
  }
  takeInRanked();
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (validValueArrayDictionary_ && validValueArrayDictionary_->empty()) validValueArrayDictionary_.reset();
}

void ZumbrilNetTransaction::captureValidValue(const std::shared_ptr<ZumbrilValid>& valid,
                                              std::shared_ptr<ZumbrilValidValue> validValueAtOnce,
                                              RankedCapture* ranked, std::size_t index) {
  // Most values answer at once: placed or taken in here, with no handler to make and nothing
  // pending.
  if (validValueAtOnce) {
    ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID, [&] {
      if (!ranked) {
        appendCapturedValidValue(std::move(validValueAtOnce), valid.get());
        return;
      }
      auto entry = capturedEntry(validValueAtOnce, valid.get());
      if (!entry || ranked->place(index, *entry)) return;
      ranked->forget(entry->name());
      std::lock_guard<std::mutex> lock(propertiesMutex_);
      writableValidValueArrayDictionary().setEntry(std::move(*entry));
    });
    return;
  }
  ZumbrilNetTransactionLog::runGuarded(kCaptureRiseSiteUUID, [&] { ++validValueArrayDictionaryPendingQuantity_; });
  const auto self = shared_from_this();
  const ZumbrilNetTransaction* const previous = tCapturingNetTransaction;
  tCapturingNetTransaction = this;
  try {
    valid->validValueWithCompletionHandlerBlock(
        [self, ranked](const std::shared_ptr<ZumbrilValid>&, const std::shared_ptr<ZumbrilValidValue>& validValue,
                       bool) {
          // `ranked` lives while the constructing thread captures, and is read only there.
          if (tCapturingNetTransaction == self.get()) {
            // At once, inside the lookup on the constructing thread: no start can be waiting. It
            // is taken in now, after any placed record of its name, an earlier capture.
            if (validValue) {
              ZumbrilNetTransactionLog::runGuarded(kCaptureAppendSiteUUID, [&] {
                if (ranked) {
                  const ZMObject& name = validValue->valid_nameString();
                  if (name.isString()) ranked->forget(name.stringValue());
                }
                self->appendCapturedValidValue(validValue);
              });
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

std::optional<ZumbrilValidValueArrayDictionary::Entry> ZumbrilNetTransaction::capturedEntry(
    const std::shared_ptr<ZumbrilValidValue>& validValue, const ZumbrilValid* capturedValid) {
  // A record made for the live value it was captured from is named by that value, whose name the
  // record holds: kept under it without a reference of its own.
  if (capturedValid && validValue->madeForValidBool(*capturedValid)) {
    if (!validValue->linkedNameString().isString()) return std::nullopt;
    return ZumbrilValidValueArrayDictionary::Entry{ZMObject(), validValue};
  }
  const ZMObject& name = validValue->valid_nameString();
  if (!name.isString()) return std::nullopt;
  return ZumbrilValidValueArrayDictionary::Entry{name, validValue};
}

ZumbrilValidValueArrayDictionary& ZumbrilNetTransaction::writableValidValueArrayDictionary() {
  if (!validValueArrayDictionary_) {
    validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>();
  } else if (validValueArrayDictionary_.use_count() > 1) {
    // Someone reads the array (a stored form, a body being made): they keep theirs unchanged.
    validValueArrayDictionary_ = std::make_shared<ZumbrilValidValueArrayDictionary>(*validValueArrayDictionary_);
  }
  return *validValueArrayDictionary_;
}

void ZumbrilNetTransaction::appendCapturedValidValue(std::shared_ptr<ZumbrilValidValue> validValue,
                                                     const ZumbrilValid* capturedValid) {
  auto entry = capturedEntry(validValue, capturedValid);
  if (!entry) return;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  // A later capture of the same name replaces an earlier one.
  writableValidValueArrayDictionary().setEntry(std::move(*entry));
}

void ZumbrilNetTransaction::captureDidAnswer() {
  if (--validValueArrayDictionaryPendingQuantity_ == 0 && startBool_) start();
}
