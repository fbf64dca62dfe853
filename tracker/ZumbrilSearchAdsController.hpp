#pragma once
// ZumbrilSearchAdsController: asks the host's Search Ads client whether the install came from a
// Search Ads campaign, and classifies the answer for its delegate.
//
// An attempt uses the client's attribution-details request when it offers one, else the older
// conversion look-up, else reports that there is no service (success with {"iAdAttribution":
// "0"}, before requestAttributionDetails returns). The delegate may replace the client's error and
// details with simulated ones. Every attempt writes one multi-part entry (level 5, "Did Finish",
// class "SearchAdsController") and tells the delegate one outcome: success with the result
// dictionary, limit ad tracking (error code 1), or failure with a retry decision (code 0: no
// retry; any other code: retry).
//
// Late answers: an answer for an attempt that a newer one has replaced (its time-out ran out and
// the task tried again) still delivers a success, since a real result is never thrown away, but its
// failure or limit-ad-tracking outcome is dropped, so that it never ends the newer attempt.
//
// Threads: requestAttributionDetails runs on the caller's thread; the answer, its classification,
// its log entry and the outcome run where the client answers. Each attempt has its own entry,
// written by one thread at a time; the delegate is never called under a lock. The pending client
// block holds the controller until it has run.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ZumbrilMultipartPrint.hpp"
#include "platform/ZMObject.hpp"

// The keys of the result dictionary.
inline constexpr const char* kBQDSearchAdsAttributionDetailsDictionary = "attributionDetails";
inline constexpr const char* kBQDSearchAdsAttributionBoolString = "iAdAttribution";
inline constexpr const char* kBQDSearchAdsPurchaseDate = "appPurchaseDate";
inline constexpr const char* kBQDSearchAdsImpressionDate = "iAdImpressionDate";

// The code with which the client refuses because ad tracking is limited or denied.
inline constexpr std::int64_t kZumbrilSearchAdsErrorCodeLimitAdTracking = 1;

struct ZumbrilSearchAdsError {
  std::string domainString;
  std::int64_t code = 0;
  // Empty: description() says the domain and the code.
  std::string descriptionString;

  // The error's text, as the log shows it.
  std::string description() const;
};

// The host's Search Ads client. Each request answers once, on a thread of the client's choosing.
class ZumbrilSearchAdsClient {
 public:
  using AttributionDetailsBlock =
      std::function<void(ZMObject attributionDetailsDictionary, std::optional<ZumbrilSearchAdsError> error)>;
  // The dates are ZMObject dates, or nil.
  using AdConversionDetailsBlock = std::function<void(ZMObject appPurchaseDate, ZMObject iAdImpressionDate)>;

  virtual ~ZumbrilSearchAdsClient() = default;
  virtual bool offersRequestAttributionDetailsBool() = 0;
  virtual bool offersLookupAdConversionDetailsBool() = 0;
  virtual void requestAttributionDetailsWithBlock(AttributionDetailsBlock block) = 0;
  virtual void lookupAdConversionDetails(AdConversionDetailsBlock block) = 0;
};

class ZumbrilSearchAdsController;

// Held weakly. With no delegate the questions answer NO or nil and the outcome goes nowhere.
class ZumbrilSearchAdsControllerDelegate {
 public:
  using Controller = std::shared_ptr<ZumbrilSearchAdsController>;
  virtual ~ZumbrilSearchAdsControllerDelegate() = default;
  virtual bool searchAdsController_simulatedErrorBool(const Controller& controller) = 0;
  // Nothing: no error.
  virtual std::optional<ZumbrilSearchAdsError> searchAdsController_simulatedError(const Controller& controller) = 0;
  virtual bool searchAdsController_simulatedAttributionDetailsDictionaryBool(const Controller& controller) = 0;
  virtual ZMObject searchAdsController_simulatedAttributionDetailsDictionary(const Controller& controller) = 0;
  // The result dictionary is never nil.
  virtual void searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(
      const Controller& controller, const ZMObject& searchAdsAttributionDictionary) = 0;
  virtual void searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(const Controller& controller) = 0;
  virtual void searchAdsController_didFinishUnsuccessfullyAndReturnError(const Controller& controller,
                                                                         const ZumbrilSearchAdsError& error,
                                                                         bool shouldRetryBool) = 0;
};

class ZumbrilSearchAdsController : public std::enable_shared_from_this<ZumbrilSearchAdsController> {
 public:
  // The client is the process-wide one, looked up at each attempt, when none is given.
  static std::shared_ptr<ZumbrilSearchAdsController> searchAdsControllerWithSearchAdsControllerDelegate(
      const std::shared_ptr<ZumbrilSearchAdsControllerDelegate>& searchAdsControllerDelegate,
      std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient = nullptr);

  std::shared_ptr<ZumbrilSearchAdsControllerDelegate> searchAdsControllerDelegate() const;
  void setSearchAdsControllerDelegate(const std::shared_ptr<ZumbrilSearchAdsControllerDelegate>& delegate);
  // The entry of the attempt under way; nullptr between attempts. The entry has no lock of its
  // own: while an answer may still arrive, only the controller writes or reads it.
  std::shared_ptr<ZumbrilMultipartPrint> multipartPrint() const;

  // Starts one attempt; a newer attempt replaces the open one.
  void requestAttributionDetails();

  // Classifies an answer for the attempt under way (result dictionary, details and error, each
  // optional) and tells the delegate.
  void didFinishWithAttributionDictionary(ZMObject attributionDictionary, ZMObject attributionDetailsDictionary,
                                          std::optional<ZumbrilSearchAdsError> error);

 private:
  struct Private {};
  struct Attempt;

 public:
  ZumbrilSearchAdsController(Private, std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient);
  ZumbrilSearchAdsController(const ZumbrilSearchAdsController&) = delete;
  ZumbrilSearchAdsController& operator=(const ZumbrilSearchAdsController&) = delete;

 private:
  std::shared_ptr<Attempt> multipartPrint_start();
  void multipartPrint_finish(const std::shared_ptr<Attempt>& attempt);
  void finishAttempt(const std::shared_ptr<Attempt>& attempt, ZMObject attributionDictionary,
                     ZMObject attributionDetailsDictionary, std::optional<ZumbrilSearchAdsError> error);

  const std::shared_ptr<ZumbrilSearchAdsClient> searchAdsClient_;
  mutable std::mutex mutex_;
  std::weak_ptr<ZumbrilSearchAdsControllerDelegate> searchAdsControllerDelegate_;
  // The latest attempt; an answer for any other is late.
  std::shared_ptr<Attempt> currentAttempt_;
};
