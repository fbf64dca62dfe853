/*
 * Every answer to a Search Ads query, whatever its source, is funnelled into one classification.
 * requestAttributionDetails opens an Attempt, picks a client request and hands the client a block
 * that carries that Attempt. The blocks, the path without a service and
 * didFinishWithAttributionDictionary all meet in finishAttempt, which settles error and details,
 * closes the log entry and calls the delegate. mutex_ guards the delegate and currentAttempt_,
 * while each Attempt's own lock guards its entry. Where both are held, the Attempt's lock is taken
 * first.
 */
#include "tracker/ZumbrilSearchAdsController.hpp"

#include <exception>
#include <utility>

#include "core/ZMDateAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Log sites.
constexpr const char* kClientRequestSiteUUID = "984d073d-91be-49c7-aba3-b8cc9a6fd037";
constexpr const char* kAttributionDetailsAnswerSiteUUID = "b338092b-aea2-4c1f-9b31-1993f7f10592";
constexpr const char* kAdConversionDetailsAnswerSiteUUID = "7825e265-a2f8-4a79-a65d-69671263bb2c";

// A function-local static is built on first use and its initialisation is thread-safe, so the name
// is ready even when answers arrive on several threads.
const ZMObject& classNameString() {
  static const ZMObject name("SearchAdsController");
  return name;
}

// Must be called from inside a catch block: elsewhere std::current_exception() is null and the
// warning would carry no exception.
void reportCaughtException(const char* uuidString) {
  ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), uuidString,
                                                                 std::current_exception());
}

// The result of the older look-up: nothing without an impression date.
ZMObject adConversionResult(const ZMObject& appPurchaseDate, const ZMObject& iAdImpressionDate) {
  const std::optional<std::string> impression = unixTimeString(iAdImpressionDate);
  if (!iAdImpressionDate.isDate() || !impression) return nullptr;
  ZMDictionary result{{kBQDSearchAdsAttributionBoolString, "1"}, {kBQDSearchAdsImpressionDate, *impression}};
  // A missing purchase date drops only its own key; the result still has the attribution flag "1"
  // and the impression date.
  if (const std::optional<std::string> purchase = unixTimeString(appPurchaseDate); appPurchaseDate.isDate() && purchase) {
    result.setObject(ZMObject(*purchase), kBQDSearchAdsPurchaseDate);
  }
  return ZMObject(std::move(result));
}

}  // namespace

// With no description, domain "Sample" and code 7 give "Error Domain=Sample Code=7".
std::string ZumbrilSearchAdsError::description() const {
  if (!descriptionString.empty()) return descriptionString;
  return "Error Domain=" + domainString + " Code=" + std::to_string(code);
}

// Shared by currentAttempt_ and the client's pending block, so a replaced attempt stays valid
// until its late answer has been handled. Its address is its identity: finishAttempt compares
// pointers to detect replacement.
struct ZumbrilSearchAdsController::Attempt {
  Attempt()
      : print(ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "Did Finish", classNameString(), nullptr)) {}
  // Guards the entry: the attempt's start and its answer may run on different threads. Recursive,
  // as a log observer on the printing thread may ask for the entry.
  std::recursive_mutex mutex;
  // Null once the entry has been finished, which is how later code knows that nothing more may be
  // written to it.
  std::shared_ptr<ZumbrilMultipartPrint> print;
};

// Construction and members

std::shared_ptr<ZumbrilSearchAdsController> ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(
    const std::shared_ptr<ZumbrilSearchAdsControllerDelegate>& searchAdsControllerDelegate,
    std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient) {
  // The controller must be owned by a shared_ptr from the start, because requestAttributionDetails
  // and finishAttempt call shared_from_this(), which throws without such an owner.
  auto controller = std::make_shared<ZumbrilSearchAdsController>(Private{}, std::move(searchAdsClient));
  controller->setSearchAdsControllerDelegate(searchAdsControllerDelegate);
  return controller;
}

ZumbrilSearchAdsController::ZumbrilSearchAdsController(Private, std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient)
    : searchAdsClient_(std::move(searchAdsClient)) {}

std::shared_ptr<ZumbrilSearchAdsControllerDelegate> ZumbrilSearchAdsController::searchAdsControllerDelegate() const {
  Guard guard(mutex_);
  return searchAdsControllerDelegate_.lock();
}

void ZumbrilSearchAdsController::setSearchAdsControllerDelegate(
    const std::shared_ptr<ZumbrilSearchAdsControllerDelegate>& delegate) {
  Guard guard(mutex_);
  searchAdsControllerDelegate_ = delegate;
}

std::shared_ptr<ZumbrilMultipartPrint> ZumbrilSearchAdsController::multipartPrint() const {
  std::shared_ptr<Attempt> attempt;
  {
    // mutex_ is released before the attempt's lock is taken. finishAttempt takes mutex_ while
    // holding the attempt's lock, so nesting them the other way round here could deadlock.
    Guard guard(mutex_);
    attempt = currentAttempt_;
  }
  if (!attempt) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(attempt->mutex);
  return attempt->print;
}

// The entry of an attempt

std::shared_ptr<ZumbrilSearchAdsController::Attempt> ZumbrilSearchAdsController::multipartPrint_start() {
  // The entry is opened before mutex_ is taken, so no logging code runs under that lock.
  auto attempt = std::make_shared<Attempt>();
  Guard guard(mutex_);
  currentAttempt_ = attempt;
  return attempt;
}

void ZumbrilSearchAdsController::multipartPrint_finish(const std::shared_ptr<Attempt>& attempt) {
  // Called with the attempt's lock held.
  if (!attempt->print) return;
  // The member is emptied before finish() runs, so an observer that asks for the entry during
  // printing gets nullptr. The exchanged pointer keeps the entry alive until finish() returns.
  std::exchange(attempt->print, nullptr)->finish();
}

// Attempt

void ZumbrilSearchAdsController::requestAttributionDetails() {
  const auto self = shared_from_this();
  const std::shared_ptr<Attempt> attempt = multipartPrint_start();
  std::shared_ptr<ZumbrilSearchAdsClient> client = searchAdsClient_;
  if (!client) client = ZumbrilPlatformAdapters::shared()->searchAdsClient;
  enum class Method { AttributionDetails, AdConversionDetails, None };
  Method method = Method::None;
  try {
    // method is set only after a question has answered YES, so a client that throws here leaves it
    // at None and the attempt ends as if there were no service.
    if (client && client->offersRequestAttributionDetailsBool()) {
      method = Method::AttributionDetails;
    } else if (client && client->offersLookupAdConversionDetailsBool()) {
      method = Method::AdConversionDetails;
    }
  } catch (...) {
    reportCaughtException(kClientRequestSiteUUID);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(attempt->mutex);
    // An answer given meanwhile through didFinishWithAttributionDictionary may have closed it.
    if (attempt->print) {
      // Written before the client is asked, since a client may answer before its request call
      // returns and the answer closes the entry.
      attempt->print->appendWithSectionNameString(
        "method", method == Method::AttributionDetails    ? "ADClient.sharedClient.requestAttributionDetailsWithBlock"
                  : method == Method::AdConversionDetails ? "ADClient.sharedClient.lookupAdConversionDetails"
                                                          : "NONE");
    }
  }
  if (method == Method::None) {
    finishAttempt(attempt, nullptr, nullptr, std::nullopt);
    return;
  }
  try {
    // A client that fails to ask leaves the attempt to its time-out, as one that never answers.
    if (method == Method::AttributionDetails) {
      // No lock is held across the request: an answer given on this same thread enters
      // finishAttempt, which locks the non-recursive mutex_.
      client->requestAttributionDetailsWithBlock(
          [self, attempt](ZMObject details, std::optional<ZumbrilSearchAdsError> error) {
            // Whatever classification or the delegate throws is logged here and does not travel
            // into the client's thread.
            try {
              self->finishAttempt(attempt, nullptr, std::move(details), std::move(error));
            } catch (...) {
              reportCaughtException(kAttributionDetailsAnswerSiteUUID);
            }
          });
    } else {
      client->lookupAdConversionDetails([self, attempt](ZMObject appPurchaseDate, ZMObject iAdImpressionDate) {
        try {
          // The older look-up reports no error, so a nil result here becomes {"iAdAttribution":
          // "0"} unless the delegate simulates an error or details.
          self->finishAttempt(attempt, adConversionResult(appPurchaseDate, iAdImpressionDate), nullptr, std::nullopt);
        } catch (...) {
          reportCaughtException(kAdConversionDetailsAnswerSiteUUID);
        }
      });
    }
  } catch (...) {
    reportCaughtException(kClientRequestSiteUUID);
  }
}

void ZumbrilSearchAdsController::didFinishWithAttributionDictionary(ZMObject attributionDictionary,
                                                                    ZMObject attributionDetailsDictionary,
                                                                    std::optional<ZumbrilSearchAdsError> error) {
  std::shared_ptr<Attempt> attempt;
  {
    Guard guard(mutex_);
    // currentAttempt_ is not cleared when an attempt ends, so this may be an attempt whose entry
    // is already closed, or null before the first request.
    attempt = currentAttempt_;
  }
  finishAttempt(attempt, std::move(attributionDictionary), std::move(attributionDetailsDictionary), std::move(error));
}

// Classification

void ZumbrilSearchAdsController::finishAttempt(const std::shared_ptr<Attempt>& attempt, ZMObject attributionDictionary,
                                               ZMObject attributionDetailsDictionary,
                                               std::optional<ZumbrilSearchAdsError> error) {
  const auto self = shared_from_this();
  // One strong pointer serves the whole call, so the questions and the outcome go to the same
  // delegate even if it is replaced meanwhile.
  const std::shared_ptr<ZumbrilSearchAdsControllerDelegate> delegate = searchAdsControllerDelegate();

  // 1. The error, perhaps simulated.
  ZMObject unsimulatedError;
  if (delegate && delegate->searchAdsController_simulatedErrorBool(self)) {
    if (error) unsimulatedError = ZMObject(error->description());
    // The simulated answer replaces the real one even when it is empty: a real code 5 with a
    // simulated "nothing" is logged as unsimulatedError and then treated as a success.
    error = delegate->searchAdsController_simulatedError(self);
  }
  // 2. The details, perhaps simulated.
  ZMObject unsimulatedDetails;
  ZMObject details = attributionDetailsDictionary;
  if (delegate && delegate->searchAdsController_simulatedAttributionDetailsDictionaryBool(self)) {
    unsimulatedDetails = attributionDetailsDictionary;
    details = delegate->searchAdsController_simulatedAttributionDetailsDictionary(self);
  }
  // 3. The result dictionary.
  ZMObject result = attributionDictionary;
  // A dictionary passed in takes precedence over details, simulated ones included. With an error
  // and no dictionary, result stays nil and is logged so.
  if (!result && !error) {
    result = details ? ZMObject(ZMDictionary{{kBQDSearchAdsAttributionDetailsDictionary, details}})
                     : ZMObject(ZMDictionary{{kBQDSearchAdsAttributionBoolString, "0"}});
  }
  // 4. The retry decision: none without an error, for code 0 and for code 1.
  const bool shouldRetryBool = error && error->code != 0 && error->code != kZumbrilSearchAdsErrorCodeLimitAdTracking;

  // 5. The attempt's entry.
  bool replacedBool = false;
  // Without an attempt there is no entry to write and replacedBool stays NO, so the delegate still
  // hears errors.
  if (attempt) {
    std::lock_guard<std::recursive_mutex> guard(attempt->mutex);
    if (attempt->print) {
      ZumbrilMultipartPrint& print = *attempt->print;
      print.appendWithSectionNameString("unsimulatedError", unsimulatedError);
      print.appendWithSectionNameString("unsimulatedAttributionDetailsDictionary", unsimulatedDetails);
      print.appendWithSectionNameString("attributionDictionary", result);
      if (error) print.appendWithSectionNameString("error", ZMObject(error->description()));
      print.appendWithSectionNameString("shouldRetryBool", ZMObject(shouldRetryBool));
      multipartPrint_finish(attempt);
    }
    // Both locks end with this block, before the outcome is told, so a delegate may start a new
    // attempt from its callback.
    Guard controllerGuard(mutex_);
    replacedBool = currentAttempt_ != attempt;
  }

  // 6. One outcome. An error always wins over a result dictionary, which is then only logged; an
  // error of an attempt that a newer one replaced is dropped.
  if (!delegate) return;
  if (!error) {
    delegate->searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(self, result);
  } else if (replacedBool) {
    return;
  } else if (error->code == kZumbrilSearchAdsErrorCodeLimitAdTracking) {
    delegate->searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(self);
  } else {
    // Code 0 arrives here with shouldRetryBool NO, code 5 with YES.
    delegate->searchAdsController_didFinishUnsuccessfullyAndReturnError(self, *error, shouldRetryBool);
  }
}
