/*
 * Describes a request by its body's size, not its contents; an unset body counts as 0 bytes.
 */
#include "platform/ZMURLRequest.hpp"

std::string ZMURLRequest::description() const {
  return "<ZMURLRequest> { URL: " + url_.absoluteString() + ", method: " + method_ +
         ", body: " + std::to_string(HTTPBody().size()) + " bytes }";
}
