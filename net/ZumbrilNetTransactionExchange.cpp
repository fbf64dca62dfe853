// The HTTP exchange: the body as JSON, the URL and the request, the session with its headers and
// time-outs, the post, and the session's callbacks up to the completion.
//
// An exchange ends one of two ways: an HTTP response completes the transaction (the send queue is
// told it completed), a transport error leaves it incomplete (the send queue holds it for a retry).
// Every way out of the completion clears the running flag and tells the send queue.
#include "core/ZMNumberAdditions.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilMultipartPrint.hpp"
#include "net/ZumbrilNetHostname.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionRunningFlag.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMText.hpp"

namespace {

constexpr const char* kDidReceiveResponseSiteUUID = "60a694ec-dc86-4be3-8177-c8e8eca80ed4";
constexpr const char* kDidReceiveDataSiteUUID = "70a644e5-9609-4327-9d85-278850a9ceb5";
constexpr const char* kDidCompleteSiteUUID = "3a2885a8-092f-48dc-a97f-4ffe277f7f75";
constexpr const char* kDidCompleteFallbackSiteUUID = "a03d1cad-a3b7-42eb-9f00-5a2f8aa13c36";
constexpr const char* kSessionReleaseSiteUUID = "d107007c-2683-49cc-b437-a8ac15aefc6f";
constexpr const char* kSessionReleaseRequestSiteUUID = "50e1ce0c-f2c0-4550-a695-605d7f994332";

constexpr std::string_view kHostnamePlaceholder = "{HOSTNAME}";

// The measurement server's answers hold a few dozen values: a document of more is not read, so that
// a hostile answer cannot make the reader build millions of them.
constexpr std::size_t kMaximumResponseValueCount = 100'000;

bool isAcceptedStatusCode(int statusCode) { return statusCode >= 200 && statusCode <= 202; }

// The measurement server answers every request with a JSON object: an answer of another status
// without one comes from something in front of it (a proxy's or a gateway's error page, a redirect
// that is not followed, a time-out, a rate limit), which the server never saw.
bool isStatusCodeFromInFrontOfServer(int statusCode) { return statusCode < 200 || statusCode > 299; }

// The wrapper of an answer that is not a JSON object: only the status decides.
ZMObject adhocResponseDictionary(int statusCode, const ZMObject& responseObject) {
  ZMDictionary dictionary;
  dictionary.setObject(ZMObject(true), "adhocResponseDictionaryBool");
  dictionary.setObject(ZMObject(isAcceptedStatusCode(statusCode)), "success");
  dictionary.setObject(responseObject, "responseObject");  // nil: absent
  return ZMObject(std::move(dictionary));
}

}  // namespace

// How one exchange ended.
struct ZumbrilNetTransaction::ExchangeOutcome {
  enum class Kind { TransportError, Succeeded, Failed };
  Kind kind = Kind::TransportError;
  ZMObject responseDictionary;  // after a response
  ZMObject error;               // after a transport error
};

// Body, URL, request, session

std::optional<ZMBytes> ZumbrilNetTransaction::requestBodyData() {
  std::string text;
  BodyText made = BodyText::None;
  const auto print = requestMultipartPrint();
  if (print && print->seenBool()) {
    // The entry shows the body object: it is made, then written.
    const ZMObject body = requestBodyObject();
    if (body.isNil()) return std::nullopt;
    std::optional<std::string> written = ZMJSON::write(body, false);
    made = written ? BodyText::Written : BodyText::NotJSON;
    if (written) {
      text = std::move(*written);
      print->appendWithSectionNameString("requestBodyObject", body);
    }
  } else {
    // Written as it is made, the object never built.
    made = appendRequestBodyText(text, 0);
  }
  if (made == BodyText::None) return std::nullopt;
  if (made == BodyText::NotJSON) {
    // Not dropped in silence: the drop that follows is for this transaction.
    ZumbrilNetTransactionLog::printWarning(
        "requestBodyObject is not a valid JSON object",
        ZMObject(ZMDictionary{{"netTransactionSpecNameString", netTransactionSpecNameString()},
                              {"uuidString", ZMObject(uuidString())}}));
    return std::nullopt;
  }
  // Copied as one block: an element-by-element copy from the text's iterators is not a memcpy.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return ZMBytes(bytes, bytes + text.size());
}

ZMObject ZumbrilNetTransaction::urlString() {
  const auto spec = netTransactionSpec();
  return spec ? spec->endpointString_resolvedStringWithHostnameString(hostnameString()) : ZMObject();
}

std::optional<ZMURL> ZumbrilNetTransaction::url() {
  const auto spec = netTransactionSpec();
  if (!spec || !spec->endpointString().isString()) return std::nullopt;
  const ZMObject hostname = hostnameString();
  // The host name must name a host and nothing more.
  const bool usesHostname = spec->endpointString().stringValue().find(kHostnamePlaceholder) != std::string::npos;
  std::optional<ZMURL> url;
  if (!usesHostname || (hostname.isString() && ZumbrilNetHostname::isValidHostnameString(hostname.stringValue()))) {
    url = ZMURL::URLWithString(spec->endpointString_resolvedStringWithHostnameString(hostname).stringValue());
  }
  if (!url) ZumbrilNetTransactionLog::printWarning("URL not valid");
  return url;
}

std::optional<ZMURLRequest> ZumbrilNetTransaction::urlRequestWithRequestBodyData(
    std::optional<ZMBytes> requestBodyData) {
  std::optional<ZMURL> url = this->url();
  if (!url) {
    ZumbrilNetTransactionLog::printWarning("Failed to create urlRequest");
    return std::nullopt;
  }
  ZMURLRequest request = ZMURLRequest::requestWithURL(std::move(*url));
  request.setHTTPMethod("POST");
  if (requestBodyData) request.setHTTPBody(std::move(*requestBodyData));
  if (const auto print = requestMultipartPrint()) {
    print->appendWithSectionNameString("urlRequest", ZMObject(request.description()));
  }
  return request;
}

ZMHTTPHeaders ZumbrilNetTransaction::additionalHeadersDictionary() {
  ZMHTTPHeaders headers{{"Accept", "application/json"}};
  const auto delegate = netTransactionDelegate();
  const ZMObject userAgent = delegate ? delegate->netTransaction_userAgentString(shared_from_this()) : ZMObject();
  if (userAgent.isString()) headers.emplace_back("User-Agent", userAgent.stringValue());
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

ZMURLSessionConfiguration ZumbrilNetTransaction::sessionConfiguration() {
  ZMURLSessionConfiguration configuration = ZMURLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.setHTTPAdditionalHeaders(additionalHeadersDictionary());
  configuration.setTimeoutIntervalForRequest(kZMBTimeoutTimeInterval);
  configuration.setTimeoutIntervalForResource(kZMBTimeoutTimeInterval);
  return configuration;
}

std::shared_ptr<ZMURLSession> ZumbrilNetTransaction::urlSession_configure() {
  if (auto session = urlSession()) return session;
  // The delegate is asked for the user agent outside the lock.
  auto made = ZMURLSession::sessionWithConfiguration(sessionConfiguration(), shared_from_this());
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  auto& urlSession = exchangeLocked().urlSession;
  if (!urlSession) urlSession = std::move(made);
  return urlSession;
}

void ZumbrilNetTransaction::urlSession_detach(const std::shared_ptr<ZMURLSession>& session) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (exchange_ && exchange_->urlSession == session) exchange_->urlSession.reset();
}

void ZumbrilNetTransaction::urlSession_invalidate(const std::shared_ptr<ZMURLSession>& session) {
  // Its hold on the transaction ends once its task has finished.
  session->finishTasksAndInvalidate();
}

// Posting (step B10 of the routing)

void ZumbrilNetTransaction::post(std::optional<ZMBytes> requestBodyData, RunningFlag& runningFlag) {
  const auto self = shared_from_this();
  // Nothing is lost in flight: a kind nobody makes again is held in the send queue from now until
  // its completion removes it. Its running flag keeps the queue's flush from starting it meanwhile.
  if (isHeldKindBool()) {
    if (const auto sendQueue = sendNetTransactionQueue()) sendQueue->appendNetTransaction(self);
  }
  // The body moves into the request, whose copies (the task's, the transport's) share it.
  const std::optional<ZMURLRequest> request = urlRequestWithRequestBodyData(std::move(requestBodyData));
  const std::shared_ptr<ZMURLSession> session = urlSession_configure();
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    ExchangeState& exchange = exchangeLocked();
    exchange.requestStartDate = ZMObject::date(ZMClock::now());
    exchange.requestStartMonotonicTime = ZMClock::monotonicNow();
    exchange.httpStatusCodeInteger = -1;
  }
  requestMultipartPrint()->finish();
  // Printed: the entry, which holds the body it printed, is let go rather than kept until the next
  // start (a request waiting for its retry would hold its body twice). The next start makes one.
  setExchangeField(&ExchangeState::requestMultipartPrint, std::shared_ptr<ZumbrilMultipartPrint>());

  const std::shared_ptr<ZMURLSessionDataTask> dataTask = request ? session->dataTaskWithRequest(*request) : nullptr;
  if (!dataTask) {
    ZumbrilNetTransactionLog::printLine(5, "Failed to create sessionDataTask");
    // Not lost: completed as a transport error, so it waits in the send queue for a retry. The
    // completion clears the running flag.
    runningFlag.handOver();
    completeExchange(session, ZMURLError(ZMURLErrorCode::BadURL, request ? "the session made no data task"
                                                                         : "no request could be made for the URL"));
    return;
  }
  runningFlag.handOver();
  dataTask->resume();
}

// Receiving (on the session's queue)

void ZumbrilNetTransaction::URLSession_dataTask_didReceiveResponse(const std::shared_ptr<ZMURLSession>&,
                                                                   const std::shared_ptr<ZMURLSessionDataTask>&,
                                                                   const ZMHTTPURLResponse& response) {
  ZumbrilNetTransactionLog::runGuarded(kDidReceiveResponseSiteUUID, [&] {
    responseData_initialize();
    setExchangeField(&ExchangeState::httpStatusCodeInteger, response.statusCode());
  });
}

void ZumbrilNetTransaction::URLSession_dataTask_didReceiveData(const std::shared_ptr<ZMURLSession>&,
                                                               const std::shared_ptr<ZMURLSessionDataTask>&,
                                                               const ZMBytes& data) {
  ZumbrilNetTransactionLog::runGuarded(kDidReceiveDataSiteUUID, [&] { responseData_appendWithData(data); });
}

void ZumbrilNetTransaction::URLSession_task_didCompleteWithError(const std::shared_ptr<ZMURLSession>& session,
                                                                 const std::shared_ptr<ZMURLSessionDataTask>&,
                                                                 const std::optional<ZMURLError>& error) {
  completeExchange(session, error);
}

void ZumbrilNetTransaction::responseData_initialize() { setExchangeField(&ExchangeState::responseData, ZMBytes()); }

void ZumbrilNetTransaction::responseData_appendWithData(const ZMBytes& data) {
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  ZMBytes& responseData = exchangeLocked().responseData;
  responseData.insert(responseData.end(), data.begin(), data.end());
}

void ZumbrilNetTransaction::elapsedTimeInterval_configureWithCurrentDateAsEndDate() {
  // Measured on the clock that only moves forward, so that a change of the wall clock during the
  // exchange cannot make it negative or huge.
  const double now = ZMClock::monotonicNow();
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  ExchangeState& exchange = exchangeLocked();
  exchange.elapsedTimeInterval = now - exchange.requestStartMonotonicTime;
}

void ZumbrilNetTransaction::responseMultipartPrint_start() {
  multipartPrint_start(&ExchangeState::responseMultipartPrint, "RESPONSE");
}

// The completion

void ZumbrilNetTransaction::completeExchange(const std::shared_ptr<ZMURLSession>& session,
                                             const std::optional<ZMURLError>& error) {
  const auto self = shared_from_this();
  // A start from here on makes a new session rather than one that is finishing.
  urlSession_detach(session);
  bool toldSendQueue = false;
  try {
    elapsedTimeInterval_configureWithCurrentDateAsEndDate();
    responseMultipartPrint_start();
    const auto print = responseMultipartPrint();
    print->appendWithSectionNameString("elapsedTimeInterval", roundedForServerTimeIntervalNumber(ZMObject(elapsedTimeInterval())));
    const ExchangeOutcome outcome = receiveAnswer(error);
    print->finish();
    toldSendQueue = true;
    if (completeBool()) {
      sendNetTransactionQueue_didCompleteNetTransaction();
    } else {
      sendNetTransactionQueue_didErrorNetTransaction();
    }
    completeWithOutcome(outcome);
  } catch (...) {
    ZumbrilNetTransactionLog::printCaughtException(kDidCompleteSiteUUID);
    // Cut short before the send queue heard of it: not complete, and held for a retry.
    if (!toldSendQueue) {
      completeBool_ = false;
      ZumbrilNetTransactionLog::runGuarded(kDidCompleteFallbackSiteUUID,
                                           [&] { sendNetTransactionQueue_didErrorNetTransaction(); });
    }
  }
  setStartIsRunningBool(false);
  ZumbrilNetTransactionLog::runGuarded(kSessionReleaseRequestSiteUUID, [&] {
    serial_dispatch_queue_t_.async([self, session] {
      ZumbrilNetTransactionLog::runGuarded(kSessionReleaseSiteUUID, [&] { self->urlSession_invalidate(session); });
    });
  });
}

ZumbrilNetTransaction::ExchangeOutcome ZumbrilNetTransaction::receiveAnswer(const std::optional<ZMURLError>& error) {
  const auto print = responseMultipartPrint();
  ExchangeOutcome outcome;
  if (error) {
    outcome.error = error->object();
    print->appendWithSectionNameString("Error", outcome.error);
    return outcome;
  }
  const int statusCode = exchangeField(&ExchangeState::httpStatusCodeInteger);
  print->appendWithSectionNameString("httpStatusCodeInteger", ZMObject(statusCode));

  const ZMBytes data = responseData();
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string jsonErrorDescription;
  ZMObject responseObject = ZMJSON::read(text, kMaximumResponseValueCount, &jsonErrorDescription);
  if (responseObject.isNil()) {
    ZumbrilNetTransactionLog::printWarning(
        "response responseData json serialization failed with an error",
        ZMObject(ZMDictionary{{"jsonSerializationErrorLocalizedDescriptionString", ZMObject(jsonErrorDescription)}}));
    if (ZMText::isValidUTF8(text)) responseObject = ZMObject(std::string(text));
  }

  if (!responseObject.isDictionary() && isStatusCodeFromInFrontOfServer(statusCode) && isHeldKindBool()) {
    // A proxy's or an outage page's answer: the server never saw the request. A kind nobody makes
    // again waits in the send queue for a retry instead of being completed as a failure and lost.
    outcome.error = ZMURLError(ZMURLErrorCode::BadServerResponse,
                               "HTTP status " + std::to_string(statusCode) + " without a JSON object")
                        .object();
    print->appendWithSectionNameString("Error", outcome.error);
    return outcome;
  }

  outcome.responseDictionary =
      responseObject.isDictionary() ? responseObject : adhocResponseDictionary(statusCode, responseObject);
  print->appendWithSectionNameString("responseDictionary", outcome.responseDictionary);
  const auto serverSuccessBoolValid = this->serverSuccessBoolValid();
  serverSuccessBoolValid->setValueObject(outcome.responseDictionary.objectForKey("success"));
  const bool succeeded = serverSuccessBoolValid->valueBool();
  if (!succeeded) print->appendWithPlainString(ZMObject("TRANSACTION DID NOT SUCCEED AT THE SERVER"));
  completeBool_ = true;
  outcome.kind = succeeded ? ExchangeOutcome::Kind::Succeeded : ExchangeOutcome::Kind::Failed;
  return outcome;
}

void ZumbrilNetTransaction::completeWithOutcome(const ExchangeOutcome& outcome) {
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::TransportError: didCompleteUnsuccessfullyWithError(outcome.error); break;
    case ExchangeOutcome::Kind::Succeeded: didCompleteSuccessfullyWithResponseDictionary(outcome.responseDictionary); break;
    case ExchangeOutcome::Kind::Failed: didCompleteUnsuccessfullyWithResponseDictionary(outcome.responseDictionary); break;
  }
}
