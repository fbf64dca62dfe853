/*
 * Turns the user info of one log print into a one-line failure cause by testing in a fixed order:
 * a refused host name, told by the message text, then a transport error, then an HTTP status. The
 * first match decides, and a print that matches none gives nothing, so ordinary prints pass
 * through without ending the demo's wait.
 */
#include "examples/demo/ZumbrilDemoCause.hpp"

#include <string_view>

#include "platform/ZMURLError.hpp"

namespace {

// These are matched against the wording of the log messages, so a change of wording there must be
// made here too, or the failure goes unrecognised.
constexpr std::string_view kHostnameRefused = "ERROR - trackerHostname refused";
constexpr std::string_view kHostnameInUse = "requests go to ";
constexpr std::string_view kNotSucceeded = "TRANSACTION DID NOT SUCCEED AT THE SERVER";

std::string withDetail(std::string cause, const ZMURLError& error) {
  if (!error.detail().empty()) cause += " (" + error.detail() + ")";
  return cause;
}

std::optional<std::string> transportCause(const ZMURLError& error) {
  switch (error.code()) {
    case ZMURLErrorCode::CannotConnectToHost: return withDetail("connection refused", error);
    case ZMURLErrorCode::CannotFindHost: return withDetail("host name not found", error);
    case ZMURLErrorCode::ServerCertificateUntrusted: return withDetail("certificate not trusted", error);
    case ZMURLErrorCode::SecureConnectionFailed: return withDetail("secure connection failed", error);
    case ZMURLErrorCode::BadServerResponse: return withDetail("HTTP error", error);
    case ZMURLErrorCode::Cancelled: return std::nullopt;  // the demo's own shutdown
    default: return withDetail(error.localizedDescription(), error);
  }
}

}  // namespace

std::optional<std::string> zumbrilDemoFailureCause(const ZMObject& didPrintUserInfo) {
  const std::string message = didPrintUserInfo.objectForKey("formattedString").stringValue();
  const ZMObject dictionary = didPrintUserInfo.objectForKey("dictionary");

  if (message.starts_with(kHostnameRefused)) {
    std::string cause = "host name refused: " + dictionary.objectForKey("trackerHostname").description();
    // All text after the marker, up to the message's end, is taken as the host in use; without the
    // marker the cause simply omits it.
    if (const auto inUse = message.find(kHostnameInUse); inUse != std::string::npos) {
      cause += " (the requests would go to " + message.substr(inUse + kHostnameInUse.size()) + ")";
    }
    return cause;
  }
  if (!dictionary.isDictionary()) return std::nullopt;
  // The exchange's "RESPONSE" entry: a transport error, or an answer the server did not succeed with.
  if (const auto error = ZMURLError::fromObject(dictionary.objectForKey("Error"))) return transportCause(*error);
  const ZMObject status = dictionary.objectForKey("httpStatusCodeInteger");
  // A status alone is no failure: the message must also carry the marker text.
  if (status.isNil() || message.find(kNotSucceeded) == std::string::npos) return std::nullopt;
  const std::string request = didPrintUserInfo.objectForKey("classNameString").description();
  const std::int64_t statusCode = status.integerValue();
  // With the marker present, 503 gives "HTTP error 503 (...)", while 200 falls through to the
  // refusal below.
  if (statusCode < 200 || statusCode > 299) {
    return "HTTP error " + std::to_string(statusCode) + " (" + request + ")";
  }
  return "the server did not accept the " + request + " (HTTP " + std::to_string(statusCode) + ")";
}
