#include "net/ZumbrilNetTransactionController.hpp"

#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"

namespace {

// Log sites of a missing transaction, one per operation.
constexpr const char* kDidInitializeWithoutTransactionSiteUUID = "9c55fde8-de99-420c-b351-e196629f3015";
constexpr const char* kWillDeallocWithoutTransactionSiteUUID = "a7b55f81-1203-48e7-84e1-83aba46d71bf";
constexpr const char* kWillBatchWithoutTransactionSiteUUID = "116993d1-d869-4564-b30e-a190be00aba8";
constexpr const char* kDidAppendWithoutTransactionSiteUUID = "94f80b22-eb81-4bcc-8b19-5ff1f62e6868";

// False, with the operation's own warning, for a missing transaction.
bool isGiven(const void* netTransaction, const char* siteUUIDString) {
  if (netTransaction != nullptr) return true;
  ZumbrilNetTransactionLog::printSiteWarning(siteUUIDString, ZumbrilNetTransactionLog::queueClassNameString());
  return false;
}

}  // namespace

const std::shared_ptr<ZumbrilNetTransactionController>& ZumbrilNetTransactionController::shared() {
  // Never released: transactions released during the process's exit still find it.
  static const auto* controller = [] {
    auto* made =
        new std::shared_ptr<ZumbrilNetTransactionController>(std::make_shared<ZumbrilNetTransactionController>(Private{}));
    (*made)->observeApplication();
    return made;
  }();
  return *controller;
}

void ZumbrilNetTransactionController::didInitializeNetTransaction(
    const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
  if (!isGiven(netTransaction.get(), kDidInitializeWithoutTransactionSiteUUID)) return;
  ++netTransactionCountInt_;
}

void ZumbrilNetTransactionController::willDeallocNetTransaction(const ZumbrilNetTransaction* netTransaction) {
  if (!isGiven(netTransaction, kWillDeallocWithoutTransactionSiteUUID)) return;
  // The tag is read before the count falls: a task begun after this release is a newer one, which
  // its own 0.5 s look ends if nothing is alive then, never this release.
  const std::uint64_t backgroundTaskTag = backgroundTaskTag_.load();
  if (--netTransactionCountInt_ == 0) netTransactionCountIntDidReachZero(backgroundTaskTag);
}

void ZumbrilNetTransactionController::willBatchNetTransaction(
    const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
  if (!isGiven(netTransaction.get(), kWillBatchWithoutTransactionSiteUUID)) return;
  ++willBatchNetTransactionCountInt_;
}

void ZumbrilNetTransactionController::batchNetTransactionQueue_didAppendNetTransaction(
    const std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface>& batchNetTransactionQueue,
    const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
  if (!isGiven(netTransaction.get(), kDidAppendWithoutTransactionSiteUUID)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastBatchNetTransactionQueue_ = batchNetTransactionQueue;
  }
  // Only an announced transaction counts, and only the first report of its arrival.
  if (!netTransaction->exchangeSignaledWillBatchNetTransactionBool(false)) return;
  if (--willBatchNetTransactionCountInt_ == 0) willBatchNetTransactionCountIntDidReachZero(batchNetTransactionQueue);
}

void ZumbrilNetTransactionController::didWithdrawWillBatchNetTransaction(const ZumbrilNetTransaction* netTransaction) {
  if (netTransaction == nullptr) return;
  if (--willBatchNetTransactionCountInt_ == 0) willBatchNetTransactionCountIntDidReachZero(nullptr);
}
