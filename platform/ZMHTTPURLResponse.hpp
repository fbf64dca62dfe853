#pragma once
// The head of an HTTP response: its status code and header fields.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ZMHTTPHeaders.hpp"

class ZMHTTPURLResponse {
 public:
  ZMHTTPURLResponse(int statusCode, ZMHTTPHeaders headers)
      : statusCode_(statusCode), headers_(std::move(headers)) {}

  int statusCode() const { return statusCode_; }
  // In the order received.
  const ZMHTTPHeaders& allHeaderFields() const { return headers_; }
  // Case-insensitive; the first field of that name.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return ZMHTTPHeader::value(headers_, name);
  }

 private:
  int statusCode_;
  ZMHTTPHeaders headers_;
};
