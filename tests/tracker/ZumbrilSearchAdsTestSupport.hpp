/*
 * Lets a test play both sides of the Search Ads controller by hand. A request from the controller
 * is stored as a block in the client; the test answers it by index, and the block runs on the
 * answering thread into the controller, which reports to the delegate, where the outcome waits
 * until takeOutcomes removes it. Client and delegate each have their own mutex, released before an
 * answer block or onOutcome is called. The simulation fields and onOutcome are read without a
 * lock, so set them before the first request.
 */
#pragma once
// A scripted Search Ads client and a recording delegate for the controller's tests.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tracker/ZumbrilSearchAdsController.hpp"

// Offers one way of asking (or none) and keeps each request's block until the test answers it.
class ScriptedSearchAdsClient final : public ZumbrilSearchAdsClient {
 public:
  enum class Offer { AttributionDetails, AdConversionDetails, Nothing };
  explicit ScriptedSearchAdsClient(Offer offered) : offer(offered) {}

  bool offersRequestAttributionDetailsBool() override { return offer == Offer::AttributionDetails; }
  bool offersLookupAdConversionDetailsBool() override { return offer == Offer::AdConversionDetails; }
  void requestAttributionDetailsWithBlock(AttributionDetailsBlock block) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Stored before onRequest runs, so the callback finds the new block at back(). It must take
    // the block from there: answerDetails would lock the same non-recursive mutex again.
    detailsRequests.push_back(std::move(block));
    if (onRequest) onRequest();
  }
  void lookupAdConversionDetails(AdConversionDetailsBlock block) override {
    std::lock_guard<std::mutex> guard(mutex);
    conversionRequests.push_back(std::move(block));
    if (onRequest) onRequest();
  }

  // Answers a request as a client does: its block is called once and then let go (the block
  // holds the controller).
  void answerDetails(std::size_t index, ZMObject details, std::optional<ZumbrilSearchAdsError> error) {
    AttributionDetailsBlock block;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // The emptied slot stays, so later requests keep their index and each can be answered once.
      // An index never requested throws from at().
      block = std::exchange(detailsRequests.at(index), nullptr);
    }
    block(std::move(details), std::move(error));
  }
  void answerConversion(std::size_t index, ZMObject appPurchaseDate, ZMObject iAdImpressionDate) {
    AdConversionDetailsBlock block;
    {
      std::lock_guard<std::mutex> guard(mutex);
      block = std::exchange(conversionRequests.at(index), nullptr);
    }
    // Purchase date first, then impression date. Both are ZMObject, so the compiler would accept
    // them swapped.
    block(std::move(appPurchaseDate), std::move(iAdImpressionDate));
  }

  const Offer offer;
  std::mutex mutex;
  std::vector<AttributionDetailsBlock> detailsRequests;
  std::vector<AdConversionDetailsBlock> conversionRequests;
  // Runs inside each request, with the client's lock held.
  std::function<void()> onRequest;
};

// One outcome told to the delegate.
struct SearchAdsOutcome {
  enum class Kind { Success, LimitAdTracking, Failure } kind;
  ZMObject dictionary;              // success
  std::optional<std::int64_t> code;  // failure
  bool shouldRetryBool = false;      // failure
  // Compares all four fields whatever the kind, so those a kind does not use must hold the same
  // defaults on both sides. The three helper functions below see to that.
  friend bool operator==(const SearchAdsOutcome& a, const SearchAdsOutcome& b) {
    return a.kind == b.kind && a.dictionary == b.dictionary && a.code == b.code && a.shouldRetryBool == b.shouldRetryBool;
  }
  friend std::ostream& operator<<(std::ostream& out, const SearchAdsOutcome& outcome) {
    // -99 stands for no code, which keeps it apart from the real code 0. failureOutcome(2, true)
    // starts with kind 2 and ends in "2 1"; a success ends in "-99 0".
    return out << static_cast<int>(outcome.kind) << " " << outcome.dictionary.description() << " "
               << outcome.code.value_or(-99) << " " << outcome.shouldRetryBool;
  }
};

inline SearchAdsOutcome successOutcome(ZMObject dictionary) {
  return {SearchAdsOutcome::Kind::Success, std::move(dictionary), std::nullopt, false};
}
inline SearchAdsOutcome limitAdTrackingOutcome() { return {SearchAdsOutcome::Kind::LimitAdTracking, nullptr, std::nullopt, false}; }
inline SearchAdsOutcome failureOutcome(std::int64_t code, bool shouldRetryBool) {
  return {SearchAdsOutcome::Kind::Failure, nullptr, code, shouldRetryBool};
}

// Answers the simulation questions as set, and records the outcomes; thread-safe.
class RecordingSearchAdsDelegate final : public ZumbrilSearchAdsControllerDelegate {
 public:
  bool simulatedErrorBool = false;
  std::optional<ZumbrilSearchAdsError> simulatedError;
  bool simulatedDetailsBool = false;
  ZMObject simulatedDetails;

  bool searchAdsController_simulatedErrorBool(const Controller&) override { return simulatedErrorBool; }
  std::optional<ZumbrilSearchAdsError> searchAdsController_simulatedError(const Controller&) override {
    return simulatedError;
  }
  bool searchAdsController_simulatedAttributionDetailsDictionaryBool(const Controller&) override {
    return simulatedDetailsBool;
  }
  ZMObject searchAdsController_simulatedAttributionDetailsDictionary(const Controller&) override {
    return simulatedDetails;
  }
  void searchAdsController_didFinishSuccessfullyAndReturnSearchAdsAttributionDictionary(
      const Controller&, const ZMObject& searchAdsAttributionDictionary) override {
    record(successOutcome(searchAdsAttributionDictionary));
  }
  void searchAdsController_didFinishSuccessfullyAndReturnErrorLimitAdTracking(const Controller&) override {
    record(limitAdTrackingOutcome());
  }
  void searchAdsController_didFinishUnsuccessfullyAndReturnError(const Controller&, const ZumbrilSearchAdsError& error,
                                                                 bool shouldRetryBool) override {
    // Only the code is kept, so tests on outcomes do not notice a changed domain or text.
    record(failureOutcome(error.code, shouldRetryBool));
  }

  std::vector<SearchAdsOutcome> takeOutcomes() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Leaves the list empty, so each call returns just the outcomes since the one before.
    return std::exchange(outcomes_, {});
  }
  std::size_t outcomeCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return outcomes_.size();
  }
  // Called after every outcome (from the answering thread).
  std::function<void()> onOutcome;

 private:
  void record(SearchAdsOutcome outcome) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      outcomes_.push_back(std::move(outcome));
    }
    // Called after the outcome is stored and the lock released, so the callback, or a thread it
    // wakes, can call outcomeCount and find this outcome counted.
    if (onOutcome) onOutcome();
  }
  std::mutex mutex_;
  std::vector<SearchAdsOutcome> outcomes_;
};
