#pragma once
// What carries a session's exchanges: the transport.
//
// A transport is given a request, the session's headers and the two time-outs, and reports back to
// a receiver, from any thread: the response head once, the body piece by piece, and then, exactly
// once, the completion (no error when the whole response arrived; an error otherwise, within the
// resource time-out). A receiver only hands the events on (the session moves them onto its own
// queue), so a transport may call it from its I/O thread.
//
// The library's own transport is ZMCurlTransport; tests use a fake; a host may plug in its own,
// process-wide (setDefaultTransport) or per session configuration.

#include <memory>
#include <optional>
#include <string>

#include "platform/ZMHTTPHeaders.hpp"
#include "platform/ZMHTTPURLResponse.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMURL.hpp"
#include "platform/ZMURLError.hpp"

struct ZMURLTransportRequest {
  ZMURL url;
  std::string method;
  std::shared_ptr<const ZMBytes> body;  // null or empty: none; shared with the request, not copied
  ZMHTTPHeaders headers;                // in the order to send; already checked
  double timeoutIntervalForRequest;     // no progress for this long fails; 0 or less: no limit
  double timeoutIntervalForResource;    // the whole exchange; 0 or less: no limit

  // The body's bytes; empty for none.
  const ZMBytes& bodyBytes() const {
    static const ZMBytes none;
    return body ? *body : none;
  }
};

class ZMURLTransportReceiver {
 public:
  virtual ~ZMURLTransportReceiver() = default;
  virtual void transportDidReceiveResponse(ZMHTTPURLResponse response) = 0;
  virtual void transportDidReceiveData(ZMBytes data) = 0;
  virtual void transportDidCompleteWithError(std::optional<ZMURLError> error) = 0;
};

class ZMURLTransport {
 public:
  virtual ~ZMURLTransport() = default;

  // Starts one exchange. The transport holds the receiver until it has reported the completion.
  virtual void startExchange(ZMURLTransportRequest request,
                             std::shared_ptr<ZMURLTransportReceiver> receiver) = 0;
  // Ends the transport's own threads, if it has any, at the process's exit: what is under way
  // completes as cancelled. Nothing by default.
  virtual void shutdown() {}

  // The process-wide default: a ZMCurlTransport with default options, made on first use, unless
  // one was set.
  static std::shared_ptr<ZMURLTransport> defaultTransport();
  // The default in place, or nullptr when none was made.
  static std::shared_ptr<ZMURLTransport> defaultTransportIfMade();
  // Replaces the default for sessions made from now on; nullptr goes back to the library's own.
  static void setDefaultTransport(std::shared_ptr<ZMURLTransport> transport);
};
