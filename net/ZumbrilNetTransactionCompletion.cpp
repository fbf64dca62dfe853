// The four completions of a transaction and the send queue's two messages.
//
// Only a server-successful answer posts "NetTransaction.didCompleteSuccessfully" and moves watch
// values; only the two completions after an HTTP response report the elapsed time, and only a
// transaction that ran an exchange of its own reports one (a batch's members do not, so the last
// elapsed time the delegate hears is the batch's).
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMNotificationCenter.hpp"

void ZumbrilNetTransaction::didCompleteSuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) {
  reportElapsedTimeInterval();
  const std::size_t movedWatchValidValueCount = moveWatchValidValues();
  postDidCompleteSuccessfullyNotification();
  runCompletionBlock(&ZumbrilNetTransactionSpec::requestDidCompleteSuccessfullyBlock, responseDictionary);
  // The new watch values reach the disk now: a restart must not send them again.
  if (movedWatchValidValueCount > 0) ZumbrilValid::ensurePersisted();
}

void ZumbrilNetTransaction::didCompleteUnsuccessfullyWithResponseDictionary(const ZMObject& responseDictionary) {
  reportElapsedTimeInterval();
  runCompletionBlock(&ZumbrilNetTransactionSpec::requestDidCompleteUnsuccessfullyBlock, responseDictionary);
}

void ZumbrilNetTransaction::didCompleteSuccessfullyByDropping() {
  runCompletionBlock(&ZumbrilNetTransactionSpec::requestDidCompleteSuccessfullyByDroppingBlock, ZMObject());
}

void ZumbrilNetTransaction::didCompleteUnsuccessfullyWithError(const ZMObject& error) {
  runCompletionBlock(&ZumbrilNetTransactionSpec::requestDidCompleteUnsuccessfullyWithErrorBlock, error);
}

void ZumbrilNetTransaction::reportElapsedTimeInterval() {
  // No exchange of its own (a batch's member): nothing to report.
  if (requestStartDate().isNil()) return;
  if (const auto delegate = netTransactionDelegate()) {
    delegate->netTransaction_didDetermineElapsedTimeInterval(shared_from_this(), elapsedTimeInterval());
  }
}

std::size_t ZumbrilNetTransaction::moveWatchValidValues() {
  const auto watched = updatedWatchedValidValueArrayDictionary();
  if (!watched) return 0;
  std::size_t moved = 0;
  for (const auto& [name, validValue] : *watched) {
    if (!validValue || !validValue->valid()) continue;
    validValue->valid_setAsWatchValidValue();
    ++moved;
  }
  return moved;
}

void ZumbrilNetTransaction::postDidCompleteSuccessfullyNotification() {
  // The delegate as its whole object, so that an observer that names it finds it.
  std::shared_ptr<void> object = std::dynamic_pointer_cast<void>(netTransactionDelegate());
  // Posted for every member of every batch, mostly to nobody: the details are made only for a
  // notification someone would receive.
  static const ZMNotificationCenter::Name name(kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName);
  if (!ZMNotificationCenter::defaultCenter().hasObserversForName(name, object.get())) return;
  const auto spec = netTransactionSpec();
  ZMDictionary userInfo;
  if (spec) userInfo.setObject(spec->nameString(), "classNameString");
  ZMNotificationCenter::defaultCenter().postNotificationName(kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName,
                                                            std::move(object), ZMObject(std::move(userInfo)));
}

void ZumbrilNetTransaction::runCompletionBlock(
    ZumbrilNetTransactionSpec::CompletionBlock (ZumbrilNetTransactionSpec::*block)() const, const ZMObject& object) {
  const auto spec = netTransactionSpec();
  if (!spec) return;
  if (const auto completionBlock = ((*spec).*block)()) completionBlock(spec, shared_from_this(), object);
}

void ZumbrilNetTransaction::sendNetTransactionQueue_didCompleteNetTransaction() {
  if (const auto sendQueue = sendNetTransactionQueue()) sendQueue->didCompleteNetTransaction(shared_from_this());
}

void ZumbrilNetTransaction::sendNetTransactionQueue_didErrorNetTransaction() {
  if (const auto sendQueue = sendNetTransactionQueue()) sendQueue->didErrorNetTransaction(shared_from_this());
}
