#pragma once
// One HTTP request: the URL, the method and the body. The session adds its headers.

#include <string>

#include "platform/ZMObject.hpp"
#include "platform/ZMURL.hpp"

class ZMURLRequest {
 public:
  // A GET request without a body.
  static ZMURLRequest requestWithURL(ZMURL url) { return ZMURLRequest(std::move(url)); }

  const ZMURL& URL() const { return url_; }
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }
  // Empty: no body.
  const ZMBytes& HTTPBody() const { return body_; }
  void setHTTPBody(ZMBytes body) { body_ = std::move(body); }

  // For logs: "<ZMURLRequest> { URL: https://host/path, method: POST, body: 42 bytes }".
  std::string description() const;

 private:
  explicit ZMURLRequest(ZMURL url) : url_(std::move(url)) {}

  ZMURL url_;
  std::string method_ = "GET";
  ZMBytes body_;
};
