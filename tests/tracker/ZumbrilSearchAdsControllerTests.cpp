// The Search Ads controller: classification, simulation, log entries and late answers.

#include "tracker/ZumbrilSearchAdsController.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/ZMLogCapture.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Offer = ScriptedSearchAdsClient::Offer;

// An entry's "method" section tells which call the attempt used: this text when the client offers
// attribution details, the next one when it offers the conversion look-up, and "NONE" when it
// offers neither.
constexpr const char* kDetailsMethod = "ADClient.sharedClient.requestAttributionDetailsWithBlock";
constexpr const char* kConversionMethod = "ADClient.sharedClient.lookupAdConversionDetails";

// 2026-01-01 and 2025-12-31, 00:00 UTC.
constexpr double kImpression = 1767225600.0;
// One day (86400 seconds) before the impression. The two values differ so that a result with the
// dates swapped does not match.
constexpr double kPurchase = 1767139200.0;

// The text is never empty, so description() returns it instead of naming domain and code: error(2)
// is expected in an entry as "test error 2". A recorded failure keeps just the code, so the domain
// plays no part in the comparisons.
ZumbrilSearchAdsError error(std::int64_t code) { return {"SearchAdsTestDomain", code, "test error " + std::to_string(code)}; }

// Says "true" where kSimulatedDetails says "false", so a case can tell whether the client's
// details or the delegate's simulated ones reached the outcome and the entry.
const ZMObject kDetails = ZMDictionary{{"Version3.1", ZMDictionary{{"iad-attribution", "true"}, {"iad-campaign-id", "1234"}}}};
const ZMObject kSimulatedDetails = ZMDictionary{{"Version3.1", ZMDictionary{{"iad-attribution", "false"}}}};
// Having nothing to report counts as a success with this dictionary, not as a failure. It is
// expected for an answer with neither details nor error, for a conversion without an impression
// date, and for a client that offers no call.
const ZMObject kNoAttribution = ZMDictionary{{"iAdAttribution", "0"}};

// The controller's log entries ("DID FINISH" at level 5): their sections.
std::vector<ZMObject> takeEntries(ZMLogCapture& capture) {
  // Lines of other classes are skipped, but each line from the controller must be a finished
  // attempt at level 5. A caught exception that it reports would fail these expectations, so the
  // test that provokes one reads the capture directly.
  std::vector<ZMObject> entries;
  for (const ZMObject& info : capture.userInfos()) {
    if (info.objectForKey("classNameString") != ZMObject("SearchAdsController")) continue;
    EXPECT_EQ(info.objectForKey("logLevelEnum"), ZMObject(5));
    EXPECT_EQ(info.objectForKey("formattedString"), ZMObject("DID FINISH"));
    entries.push_back(info.objectForKey("dictionary"));
  }
  // Drops the lines of other classes too. The next call then returns just what was logged after
  // this one, which the tests that check entries step by step rely on.
  capture.clear();
  return entries;
}

// The cases fill this by position, so the order of the fields matters: {nullptr, error(1),
// nullptr, nullptr} is an error without details. An empty {} is an answer with neither, and goes
// unused when the client offers nothing.
struct Answer {
  // Attribution details request: details and error. Conversion look-up: the two dates.
  ZMObject details = nullptr;
  std::optional<ZumbrilSearchAdsError> error = std::nullopt;
  // Dates are expected as text in whole seconds with the fraction cut off: kPurchase + 0.75 is
  // 1767139200.75 and must come out as "1767139200", where rounding would give "1767139201".
  ZMObject purchaseDate = nullptr;
  // This date decides the attribution. With it the result has "iAdAttribution" as "1", and the
  // purchase date is added if there is one; without it a purchase date that was given is left out
  // of both result and entry.
  ZMObject impressionDate = nullptr;
};

// The cases name these fields in designated initialisers, which must follow the order of
// declaration, so moving a field breaks them. Fields a case leaves out keep their defaults, which
// means no simulation.
struct ClassificationCase {
  // Ends up in the GoogleTest test name, so it must be unique among the cases and hold no spaces
  // or punctuation.
  const char* name;
  Offer offer;
  Answer answer;
  // The delegate's simulation answers.
  bool simulatedErrorBool = false;
  // Switch and value are separate. With simulatedErrorBool set, this replaces the client's error
  // even when it is nullopt: error(3) then ends as a success with kNoAttribution and is seen only
  // as "unsimulatedError" in the entry. A simulated error with code 2 turns an answer with good
  // details into a failure with retry.
  std::optional<ZumbrilSearchAdsError> simulatedError = std::nullopt;
  bool simulatedDetailsBool = false;
  // Takes the place of the client's details, also when the client gave none. Replaced details are
  // logged as "unsimulatedAttributionDetailsDictionary"; if there were none, that section is
  // absent rather than null.
  ZMObject simulatedDetails = nullptr;
  // What comes of it.
  SearchAdsOutcome outcome;
  // Must list all the sections of the finished entry, as it is compared whole. "shouldRetryBool"
  // belongs in it after a success too, where it is false.
  ZMObject entry;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClassificationCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ClassificationCase& c, std::ostream* out) { *out << c.name; }

class SearchAdsClassificationTest : public ::testing::TestWithParam<ClassificationCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so lines captured in one case cannot count in
  // another.
  ZMLogCapture capture_;
};

TEST_P(SearchAdsClassificationTest, OutcomeAndEntry) {
  const ClassificationCase& c = GetParam();
  auto client = std::make_shared<ScriptedSearchAdsClient>(c.offer);
  auto delegate = std::make_shared<RecordingSearchAdsDelegate>();
  delegate->simulatedErrorBool = c.simulatedErrorBool;
  delegate->simulatedError = c.simulatedError;
  delegate->simulatedDetailsBool = c.simulatedDetailsBool;
  delegate->simulatedDetails = c.simulatedDetails;
  auto controller = ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(delegate, client);

  controller->requestAttributionDetails();
  // With Offer::Nothing neither branch runs: the outcome must already be there when
  // requestAttributionDetails returns. In the other two the test gives the answer itself, on its
  // own thread, so no waiting is needed.
  if (c.offer == Offer::AttributionDetails) {
    // ASSERT ends the case here if no request was stored; going on would make answerDetails throw
    // from at(0).
    ASSERT_EQ(client->detailsRequests.size(), 1u);
    EXPECT_THAT(delegate->takeOutcomes(), IsEmpty());
    EXPECT_NE(controller->multipartPrint(), nullptr);
    client->answerDetails(0, c.answer.details, c.answer.error);
  } else if (c.offer == Offer::AdConversionDetails) {
    ASSERT_EQ(client->conversionRequests.size(), 1u);
    client->answerConversion(0, c.answer.purchaseDate, c.answer.impressionDate);
  }
  // A one-element ElementsAre also fails on a second outcome or entry, so these lines check that
  // the attempt ends exactly once. The null multipartPrint then shows that no entry is left open.
  EXPECT_THAT(delegate->takeOutcomes(), ElementsAre(c.outcome));
  EXPECT_THAT(takeEntries(capture_), ElementsAre(c.entry));
  EXPECT_EQ(controller->multipartPrint(), nullptr);
}

ZMObject entry(std::initializer_list<ZMDictionary::Entry> sections) { return ZMDictionary(sections); }

// The error code chooses the outcome: 1 is limit ad tracking, 0 a failure without retry, 2 and 3
// failures with retry. An error wins over details that come with it: kDetails with error(3) gives
// failureOutcome(3, true), and the details do not appear in the entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAdsClassificationTest,
    ::testing::Values(
        ClassificationCase{.name = "Details",
                           .offer = Offer::AttributionDetails,
                           .answer = {kDetails, std::nullopt, nullptr, nullptr},
                           .outcome = successOutcome(ZMDictionary{{"attributionDetails", kDetails}}),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"attributionDictionary", ZMDictionary{{"attributionDetails", kDetails}}},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{.name = "NeitherDetailsNorError",
                           .offer = Offer::AttributionDetails,
                           .answer = {},
                           .outcome = successOutcome(kNoAttribution),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"attributionDictionary", kNoAttribution},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{.name = "Code1LimitAdTracking",
                           .offer = Offer::AttributionDetails,
                           .answer = {nullptr, error(1), nullptr, nullptr},
                           .outcome = limitAdTrackingOutcome(),
                           .entry = entry({{"method", kDetailsMethod}, {"error", "test error 1"}, {"shouldRetryBool", false}})},
        ClassificationCase{.name = "Code0FailureWithoutRetry",
                           .offer = Offer::AttributionDetails,
                           .answer = {nullptr, error(0), nullptr, nullptr},
                           .outcome = failureOutcome(0, false),
                           .entry = entry({{"method", kDetailsMethod}, {"error", "test error 0"}, {"shouldRetryBool", false}})},
        ClassificationCase{.name = "Code2FailureWithRetry",
                           .offer = Offer::AttributionDetails,
                           .answer = {nullptr, error(2), nullptr, nullptr},
                           .outcome = failureOutcome(2, true),
                           .entry = entry({{"method", kDetailsMethod}, {"error", "test error 2"}, {"shouldRetryBool", true}})},
        ClassificationCase{.name = "Code3FailureWithRetryDespiteDetails",
                           .offer = Offer::AttributionDetails,
                           .answer = {kDetails, error(3), nullptr, nullptr},
                           .outcome = failureOutcome(3, true),
                           .entry = entry({{"method", kDetailsMethod}, {"error", "test error 3"}, {"shouldRetryBool", true}})},
        ClassificationCase{.name = "SimulatedErrorReplacesDetails",
                           .offer = Offer::AttributionDetails,
                           .answer = {kDetails, std::nullopt, nullptr, nullptr},
                           .simulatedErrorBool = true,
                           .simulatedError = ZumbrilSearchAdsError{"Simulation of ADCientErrorDomain", 2, ""},
                           .outcome = failureOutcome(2, true),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"error", "Error Domain=Simulation of ADCientErrorDomain Code=2"},
                                           {"shouldRetryBool", true}})},
        ClassificationCase{.name = "SimulatedErrorSwitchWithoutErrorIgnoresThePlatformError",
                           .offer = Offer::AttributionDetails,
                           .answer = {nullptr, error(3), nullptr, nullptr},
                           .simulatedErrorBool = true,
                           .outcome = successOutcome(kNoAttribution),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"unsimulatedError", "test error 3"},
                                           {"attributionDictionary", kNoAttribution},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{.name = "SimulatedDetails",
                           .offer = Offer::AttributionDetails,
                           .answer = {kDetails, std::nullopt, nullptr, nullptr},
                           .simulatedDetailsBool = true,
                           .simulatedDetails = kSimulatedDetails,
                           .outcome = successOutcome(ZMDictionary{{"attributionDetails", kSimulatedDetails}}),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"unsimulatedAttributionDetailsDictionary", kDetails},
                                           {"attributionDictionary", ZMDictionary{{"attributionDetails", kSimulatedDetails}}},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{.name = "SimulatedDetailsWithoutPlatformDetails",
                           .offer = Offer::AttributionDetails,
                           .answer = {},
                           .simulatedDetailsBool = true,
                           .simulatedDetails = kSimulatedDetails,
                           .outcome = successOutcome(ZMDictionary{{"attributionDetails", kSimulatedDetails}}),
                           .entry = entry({{"method", kDetailsMethod},
                                           {"attributionDictionary", ZMDictionary{{"attributionDetails", kSimulatedDetails}}},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{
            .name = "ConversionWithBothDates",
            .offer = Offer::AdConversionDetails,
            .answer = {nullptr, std::nullopt, ZMObject::date(kPurchase + 0.75), ZMObject::date(kImpression)},
            .outcome = successOutcome(
                ZMDictionary{{"iAdAttribution", "1"}, {"iAdImpressionDate", "1767225600"}, {"appPurchaseDate", "1767139200"}}),
            .entry = entry({{"method", kConversionMethod},
                            {"attributionDictionary", ZMDictionary{{"iAdAttribution", "1"},
                                                                   {"iAdImpressionDate", "1767225600"},
                                                                   {"appPurchaseDate", "1767139200"}}},
                            {"shouldRetryBool", false}})},
        ClassificationCase{
            .name = "ConversionWithImpressionOnly",
            .offer = Offer::AdConversionDetails,
            .answer = {nullptr, std::nullopt, nullptr, ZMObject::date(kImpression)},
            .outcome = successOutcome(ZMDictionary{{"iAdAttribution", "1"}, {"iAdImpressionDate", "1767225600"}}),
            .entry = entry({{"method", kConversionMethod},
                            {"attributionDictionary", ZMDictionary{{"iAdAttribution", "1"}, {"iAdImpressionDate", "1767225600"}}},
                            {"shouldRetryBool", false}})},
        ClassificationCase{.name = "ConversionWithoutImpression",
                           .offer = Offer::AdConversionDetails,
                           .answer = {nullptr, std::nullopt, ZMObject::date(kPurchase), nullptr},
                           .outcome = successOutcome(kNoAttribution),
                           .entry = entry({{"method", kConversionMethod},
                                           {"attributionDictionary", kNoAttribution},
                                           {"shouldRetryBool", false}})},
        ClassificationCase{.name = "NoService",
                           .offer = Offer::Nothing,
                           .answer = {},
                           .outcome = successOutcome(kNoAttribution),
                           .entry = entry({{"method", "NONE"},
                                           {"attributionDictionary", kNoAttribution},
                                           {"shouldRetryBool", false}})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class SearchAdsControllerTest : public ::testing::Test {
 protected:
  // The client's stored blocks hold the controller, which was itself given this client, so blocks
  // left behind could keep both alive after the test. This matters where a test ends an attempt by
  // a direct call and never answers the request.
  void TearDown() override {
    // Requests never answered are let go, as a client gives up its blocks.
    client_->detailsRequests.clear();
    ZumbrilPlatformAdapters::resetShared();
  }
  ZMLogCapture capture_;
  std::shared_ptr<RecordingSearchAdsDelegate> delegate_ = std::make_shared<RecordingSearchAdsDelegate>();
  std::shared_ptr<ScriptedSearchAdsClient> client_ = std::make_shared<ScriptedSearchAdsClient>(Offer::AttributionDetails);
  // Must stay below delegate_ and client_: members are initialised in order of declaration, and
  // this initialiser reads both.
  std::shared_ptr<ZumbrilSearchAdsController> controller_ =
      ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(delegate_, client_);
};

// Made without a client argument, the controller must act as in the "NoService" case: method
// "NONE", and a success delivered inside the call itself.
TEST_F(SearchAdsControllerTest, TheDefaultClientAnswersBeforeTheCallReturns) {
  auto controller = ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(delegate_);
  controller->requestAttributionDetails();
  EXPECT_THAT(delegate_->takeOutcomes(), ElementsAre(successOutcome(kNoAttribution)));
  EXPECT_THAT(takeEntries(capture_), ElementsAre(entry({{"method", "NONE"},
                                                        {"attributionDictionary", kNoAttribution},
                                                        {"shouldRetryBool", false}})));
}

TEST_F(SearchAdsControllerTest, WithoutADelegateTheEntryIsStillPrinted) {
  controller_->setSearchAdsControllerDelegate(nullptr);
  controller_->requestAttributionDetails();
  client_->answerDetails(0, kDetails, std::nullopt);
  EXPECT_THAT(takeEntries(capture_), ElementsAre(entry({{"method", kDetailsMethod},
                                                        {"attributionDictionary", ZMDictionary{{"attributionDetails", kDetails}}},
                                                        {"shouldRetryBool", false}})));
  // The delegate is held weakly: one that goes is no delegate.
  auto gone = std::make_shared<RecordingSearchAdsDelegate>();
  // After the reset below, the test holds no reference to this delegate. A controller that kept a
  // strong one would still return it, and the check for null would fail.
  controller_->setSearchAdsControllerDelegate(gone);
  gone.reset();
  EXPECT_EQ(controller_->searchAdsControllerDelegate(), nullptr);
}

TEST_F(SearchAdsControllerTest, AnErrorWinsOverAGivenResultDictionaryWhichIsOnlyLogged) {
  controller_->requestAttributionDetails();
  const ZMObject given = ZMDictionary{{"iAdAttribution", "1"}};
  // Calls the controller directly instead of through the client's block, as the scripted client
  // has no way to pass a ready result dictionary. The call still closes the open attempt: code 4
  // gives a failure with retry, and the given dictionary goes into the entry but not to the
  // delegate.
  controller_->didFinishWithAttributionDictionary(given, nullptr, error(4));
  EXPECT_THAT(delegate_->takeOutcomes(), ElementsAre(failureOutcome(4, true)));
  EXPECT_THAT(takeEntries(capture_), ElementsAre(entry({{"method", kDetailsMethod},
                                                        {"attributionDictionary", given},
                                                        {"error", "test error 4"},
                                                        {"shouldRetryBool", true}})));
  // An answer that finds no open attempt still reaches the delegate but logs nothing.
  controller_->didFinishWithAttributionDictionary(nullptr, kDetails, std::nullopt);
  EXPECT_THAT(delegate_->takeOutcomes(), ElementsAre(successOutcome(ZMDictionary{{"attributionDetails", kDetails}})));
  EXPECT_THAT(takeEntries(capture_), IsEmpty());
}

// No timer runs here. Starting a second attempt while the first is unanswered puts the controller
// in the state it would have after a time-out, so request 0 is the late one and request 1 the
// current one.
TEST_F(SearchAdsControllerTest, ALateSuccessIsKeptAndALateFailureIsIgnored) {
  struct Case {
    const char* name;
    Answer late;
    std::vector<SearchAdsOutcome> lateOutcomes;
  };
  for (const Case& c : std::vector<Case>{
           {"success", {kDetails, std::nullopt, nullptr, nullptr}, {successOutcome(ZMDictionary{{"attributionDetails", kDetails}})}},
           {"failure", {nullptr, error(2), nullptr, nullptr}, {}},
           {"failure without retry", {nullptr, error(0), nullptr, nullptr}, {}},
           {"limit ad tracking", {nullptr, error(1), nullptr, nullptr}, {}},
       }) {
    // Answering empties a slot but does not remove it. Without this the second pass would count 4
    // requests instead of 2, and index 0 would be an empty block.
    client_->detailsRequests.clear();
    controller_->requestAttributionDetails();  // attempt 1 times out unanswered ...
    controller_->requestAttributionDetails();  // ... and the task tries again
    ASSERT_EQ(client_->detailsRequests.size(), 2u);
    // Kept to show below that the late answer neither closed nor replaced the newer attempt's
    // entry, nor added a section to it: it must still hold "method" alone.
    const auto secondEntry = controller_->multipartPrint();

    client_->answerDetails(0, c.late.details, c.late.error);
    // The expected list is empty for the three late errors, codes 2, 0 and 1, so not even limit ad
    // tracking is passed on once a newer attempt has begun.
    EXPECT_EQ(delegate_->takeOutcomes(), c.lateOutcomes) << c.name;
    // The late answer wrote its own attempt's entry; the newer attempt's stays open.
    EXPECT_EQ(takeEntries(capture_).size(), 1u) << c.name;
    EXPECT_EQ(controller_->multipartPrint(), secondEntry) << c.name;
    EXPECT_EQ(secondEntry->logDictionary(), entry({{"method", kDetailsMethod}})) << c.name;

    // The newer attempt's own failure still ends it.
    client_->answerDetails(1, nullptr, error(3));
    EXPECT_THAT(delegate_->takeOutcomes(), ElementsAre(failureOutcome(3, true))) << c.name;
    EXPECT_THAT(takeEntries(capture_), ElementsAre(entry({{"method", kDetailsMethod},
                                                          {"error", "test error 3"},
                                                          {"shouldRetryBool", true}})))
        << c.name;
    // Also the precondition of the next pass, which uses the same controller and must start with
    // no attempt open.
    EXPECT_EQ(controller_->multipartPrint(), nullptr);
  }
}

// The exception must not leave the controller's requestAttributionDetails. The attempt gets no
// outcome and its entry stays open, so the caller hears nothing until its own time-out.
TEST_F(SearchAdsControllerTest, AThrowingClientLeavesTheAttemptToItsTimeOut) {
  class ThrowingClient final : public ZumbrilSearchAdsClient {
   public:
    bool offersRequestAttributionDetailsBool() override { return true; }
    bool offersLookupAdConversionDetailsBool() override { return false; }
    // Throws without keeping the block, so nothing can answer this attempt later.
    void requestAttributionDetailsWithBlock(AttributionDetailsBlock) override { throw std::runtime_error("client"); }
    void lookupAdConversionDetails(AdConversionDetailsBlock) override {}
  };
  auto controller = ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(
      delegate_, std::make_shared<ThrowingClient>());
  controller->requestAttributionDetails();
  EXPECT_THAT(delegate_->takeOutcomes(), IsEmpty());
  EXPECT_NE(controller->multipartPrint(), nullptr);
  bool reported = false;
  for (const ZMObject& info : capture_.userInfos()) {
    // rfind with position 0 can match only at the start of the text, so this tests for a prefix;
    // what follows it is left open.
    reported = reported || (info.objectForKey("classNameString") == ZMObject("SearchAdsController") &&
                            info.objectForKey("formattedString").stringValue().rfind("EXCEPTION (CAUGHT) ", 0) == 0);
  }
  EXPECT_TRUE(reported);
}

TEST_F(SearchAdsControllerTest, ErrorDescriptionNamesDomainAndCodeWhenTheErrorHasNoText) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((ZumbrilSearchAdsError{"Simulation of ADCientErrorDomain", 7, ""}.description()),
            "Error Domain=Simulation of ADCientErrorDomain Code=7");
  EXPECT_EQ((ZumbrilSearchAdsError{"Domain", 7, "The app is not allowed."}.description()), "The app is not allowed.");
}

}  // namespace
