#pragma once
// How a session sends: its headers, its two time-outs and the transport underneath.
//
// Every configuration is ephemeral: nothing is kept on disk (no cookies, cache or credentials).

#include <memory>

#include "platform/ZMHTTPHeaders.hpp"

class ZMURLTransport;

class ZMURLSessionConfiguration {
 public:
  static ZMURLSessionConfiguration ephemeralSessionConfiguration() { return ZMURLSessionConfiguration(); }

  // Sent with every request of the session, in this order. A field whose name is not an HTTP token,
  // or whose value holds a control byte other than tab or is longer than 8 KB, is left out of the
  // requests with a warning.
  const ZMHTTPHeaders& HTTPAdditionalHeaders() const { return headers_; }
  void setHTTPAdditionalHeaders(ZMHTTPHeaders headers) { headers_ = std::move(headers); }

  // Seconds without progress (no byte sent or received) after which an exchange fails; 0 or less:
  // no limit.
  double timeoutIntervalForRequest() const { return requestTimeout_; }
  void setTimeoutIntervalForRequest(double seconds) { requestTimeout_ = seconds; }
  // Seconds the whole exchange may take; 0 or less: no limit.
  double timeoutIntervalForResource() const { return resourceTimeout_; }
  void setTimeoutIntervalForResource(double seconds) { resourceTimeout_ = seconds; }

  // The transport of the session; none: the process-wide default transport when the session is made.
  const std::shared_ptr<ZMURLTransport>& transport() const { return transport_; }
  void setTransport(std::shared_ptr<ZMURLTransport> transport) { transport_ = std::move(transport); }

 private:
  ZMURLSessionConfiguration() = default;

  ZMHTTPHeaders headers_;
  double requestTimeout_ = 60.0;
  double resourceTimeout_ = 7.0 * 24 * 3600;
  std::shared_ptr<ZMURLTransport> transport_;
};
