#pragma once
// Why an HTTP exchange ended without a complete response.
//
// The code says what kind of failure it was; the detail, when there is one, is the transport's own
// account of it. The error travels as an opaque ZMObject (object()) where the library logs it or
// hands it to a completion block; fromObject() reads it back.

#include <optional>
#include <string>

#include "platform/ZMObject.hpp"

enum class ZMURLErrorCode {
  CannotFindHost,              // the host name did not resolve
  CannotConnectToHost,         // refused, or no route
  NetworkConnectionLost,       // closed or reset before the response was complete
  SecureConnectionFailed,      // the TLS handshake failed
  ServerCertificateUntrusted,  // the server's certificate or name did not verify
  TimedOut,                    // no progress for the request time-out, or the resource time-out passed
  ResponseTooLarge,            // the body exceeded the transport's cap
  BadURL,                      // the URL or the request cannot be sent
  BadServerResponse,           // an answer that came from something in front of the server, not the server
  Cancelled,                   // the transport shut down first
  Unknown,
};

class ZMURLError {
 public:
  explicit ZMURLError(ZMURLErrorCode code, std::string detail = {})
      : code_(code), detail_(std::move(detail)) {}

  ZMURLErrorCode code() const { return code_; }
  const std::string& detail() const { return detail_; }

  // One readable sentence for the code ("The request timed out.").
  std::string localizedDescription() const;
  // The code's name, the sentence and the detail: "ZMURLError TimedOut: The request timed out. (...)".
  std::string description() const;

  // The error as an opaque ZMObject whose description is description().
  ZMObject object() const;
  // The error an object made by object() carries; nothing for any other object.
  static std::optional<ZMURLError> fromObject(const ZMObject& object);

  static const char* codeName(ZMURLErrorCode code);

  friend bool operator==(const ZMURLError& a, const ZMURLError& b) = default;

 private:
  ZMURLErrorCode code_;
  std::string detail_;
};
