#pragma once
// Base64 of RFC 4648: the standard alphabet with padding, no line breaks.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZMBase64 {

std::string encode(const ZMBytes& bytes);
std::string encode(std::string_view bytes);
// Nothing for text that is not canonical padded Base64.
std::optional<ZMBytes> decode(std::string_view text);

}  // namespace ZMBase64
