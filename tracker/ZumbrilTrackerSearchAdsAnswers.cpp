// The tracker's answers to its Search Ads controller: the server's simulation settings, and the
// outcomes, which end the Search Ads task's attempt.
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilIntegerNumberValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

constexpr const char* kSearchAdsOutcomeSiteUUID = "0c94dad4-83ae-424b-86be-dfbbab6c0164";

// The outcome arrives on the client's thread, where nothing else would catch what the evaluation of
// the task list that follows might throw.
void endAttempt(const std::shared_ptr<ZumbrilTask>& task, bool doneBool, bool allowRetryBool) {
  ZumbrilTrackerLog::runGuarded(kSearchAdsOutcomeSiteUUID, [&] {
    if (task) task->endAttemptWithDoneBool(doneBool, allowRetryBool, nullptr);
  });
}

}  // namespace

bool ZumbrilTracker::searchAdsController_simulatedErrorBool(const Controller&) {
  const auto simulated = searchAdsAttributionSimulatedErrorBoolValid();
  return simulated && simulated->valueBool();
}

std::optional<ZumbrilSearchAdsError> ZumbrilTracker::searchAdsController_simulatedError(const Controller& controller) {
  const auto code = searchAdsAttributionSimulatedErrorCodeIntegerValid();
  if (!searchAdsController_simulatedErrorBool(controller) || !code || code->valueIntegerNumber().isNil()) {
    return std::nullopt;
  }
  ZumbrilSearchAdsError error;
  error.domainString = "Simulation of ADCientErrorDomain";
  error.code = code->valueInteger();
  return error;
}

bool ZumbrilTracker::searchAdsController_simulatedAttributionDetailsDictionaryBool(const Controller&) {
  const auto simulated = searchAdsAttributionSimulatedAttributionDetailsDictionaryBoolValid();
  return simulated && simulated->valueBool();
}

ZMObject ZumbrilTracker::searchAdsController_simulatedAttributionDetailsDictionary(const Controller&) {
  const auto simulated = searchAdsAttributionSimulatedAttributionDetailsDictionaryValid();
  return simulated ? simulated->valueDictionary() : ZMObject();
}

void ZumbrilTracker::searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(
    const Controller&, const ZMObject& searchAdsAttributionDictionary) {
  // Kept for the Initial; a success without a result keeps what an earlier one gave.
  if (!searchAdsAttributionDictionary.isNil()) setSearchAdsAttributionDictionary(searchAdsAttributionDictionary);
  endAttempt(searchAdsAttributionTask(), true, false);
}

void ZumbrilTracker::searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(const Controller&) {
  endAttempt(searchAdsAttributionTask(), true, false);
}

void ZumbrilTracker::searchAdsController_didFinishUnsuccessfullyAndReturnError(const Controller&,
                                                                               const ZumbrilSearchAdsError&,
                                                                               bool shouldRetryBool) {
  endAttempt(searchAdsAttributionTask(), false, shouldRetryBool);
}

ZMObject ZumbrilTracker::searchAdsAttributionDictionary() const { return lockedCopy(searchAdsAttributionDictionary_); }

void ZumbrilTracker::setSearchAdsAttributionDictionary(const ZMObject& searchAdsAttributionDictionary) {
  lockedAssign(searchAdsAttributionDictionary_, searchAdsAttributionDictionary);
}
