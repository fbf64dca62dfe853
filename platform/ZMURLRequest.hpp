#pragma once
// One HTTP request: the URL, the method and the body. The session adds its headers.

#include <memory>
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
  const ZMBytes& HTTPBody() const { return body_ ? *body_ : emptyBody(); }
  void setHTTPBody(ZMBytes body) { body_ = std::make_shared<const ZMBytes>(std::move(body)); }
  // The body as it is shared by the copies of this request (a task's, the transport's): a body
  // of many kilobytes is not copied with each. Null or empty: no body.
  const std::shared_ptr<const ZMBytes>& sharedHTTPBody() const { return body_; }

  // For logs: "<ZMURLRequest> { URL: https://host/path, method: POST, body: 42 bytes }".
  std::string description() const;

 private:
  explicit ZMURLRequest(ZMURL url) : url_(std::move(url)) {}
  static const ZMBytes& emptyBody() {
    static const ZMBytes empty;
    return empty;
  }

  ZMURL url_;
  std::string method_ = "GET";
  std::shared_ptr<const ZMBytes> body_;  // never changed in place: a new body is a new buffer
};
