/*
 * Turns transport failures into readable text and carries them through ZMObject's untyped payload
 * and back. object() stores a heap copy of the error under a deleter type private to this code,
 * and fromObject() looks for that deleter before it casts. The texts come from two switches over
 * the code, which description() joins with the detail.
 */
#include "platform/ZMURLError.hpp"

namespace {

// The deleter marks a payload as a ZMURLError: std::get_deleter finds it only on payloads made here.
struct ErrorPayloadDeleter {
  // The payload is held as const void, so this operator is what restores the real type and runs
  // ZMURLError's destructor.
  void operator()(const ZMURLError* error) const { delete error; }
};

}  // namespace

const char* ZMURLError::codeName(ZMURLErrorCode code) {
  // There is no default label, so a compiler that checks switches can point out a newly added
  // code. Unknown, and a value outside the enumeration, leave the switch and share the final
  // return.
  switch (code) {
    case ZMURLErrorCode::CannotFindHost: return "CannotFindHost";
    case ZMURLErrorCode::CannotConnectToHost: return "CannotConnectToHost";
    case ZMURLErrorCode::NetworkConnectionLost: return "NetworkConnectionLost";
    case ZMURLErrorCode::SecureConnectionFailed: return "SecureConnectionFailed";
    case ZMURLErrorCode::ServerCertificateUntrusted: return "ServerCertificateUntrusted";
    case ZMURLErrorCode::TimedOut: return "TimedOut";
    case ZMURLErrorCode::ResponseTooLarge: return "ResponseTooLarge";
    case ZMURLErrorCode::BadURL: return "BadURL";
    case ZMURLErrorCode::BadServerResponse: return "BadServerResponse";
    case ZMURLErrorCode::Cancelled: return "Cancelled";
    case ZMURLErrorCode::Unknown: break;
  }
  return "Unknown";
}

std::string ZMURLError::localizedDescription() const {
  switch (code_) {
    case ZMURLErrorCode::CannotFindHost: return "The server's host name could not be resolved.";
    case ZMURLErrorCode::CannotConnectToHost: return "Could not connect to the server.";
    case ZMURLErrorCode::NetworkConnectionLost:
      return "The connection was lost before the response was complete.";
    case ZMURLErrorCode::SecureConnectionFailed: return "A secure connection to the server could not be made.";
    case ZMURLErrorCode::ServerCertificateUntrusted: return "The server's certificate is not trusted.";
    case ZMURLErrorCode::TimedOut: return "The request timed out.";
    case ZMURLErrorCode::ResponseTooLarge: return "The response is larger than the allowed maximum.";
    case ZMURLErrorCode::BadURL: return "The URL or the request is not valid.";
    case ZMURLErrorCode::BadServerResponse: return "The answer did not come from the server itself.";
    case ZMURLErrorCode::Cancelled: return "The request was cancelled.";
    case ZMURLErrorCode::Unknown: break;
  }
  return "The request failed.";
}

std::string ZMURLError::description() const {
  std::string text = std::string("ZMURLError ") + codeName(code_) + ": " + localizedDescription();
  // An empty detail adds nothing, so the text then ends with the sentence and has no empty
  // brackets.
  if (!detail_.empty()) text += " (" + detail_ + ")";
  return text;
}

ZMObject ZMURLError::object() const {
  // The payload is a copy, so the object does not depend on the lifetime of this error. Changing
  // the deleter type here without changing fromObject() would make every error unreadable there.
  std::shared_ptr<const void> payload(new ZMURLError(*this), ErrorPayloadDeleter{});
  return ZMObject::opaque(std::move(payload), description());
}

std::optional<ZMURLError> ZMURLError::fromObject(const ZMObject& object) {
  const auto& payload = object.opaquePayload();
  // The deleter test must come before the cast: a const void pointer says nothing about its type,
  // and casting another payload would be undefined behaviour. A null payload also gives nothing.
  if (!payload || std::get_deleter<ErrorPayloadDeleter>(payload) == nullptr) return std::nullopt;
  // Returns a copy, which stays valid after the object is gone.
  return *static_cast<const ZMURLError*>(payload.get());
}
