#pragma once
// HTTP header fields: an ordered list of name/value pairs, and the checks that keep a field from
// changing the shape of a request.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Fields in the order they are sent or were received.
using ZMHTTPHeaders = std::vector<std::pair<std::string, std::string>>;

namespace ZMHTTPHeader {

// The value of the first field named `name` (ASCII case-insensitive); nothing when there is none.
std::optional<std::string> value(const ZMHTTPHeaders& headers, std::string_view name);

// True for an HTTP token: a non-empty run of letters, digits and !#$%&'*+-.^_`|~ (field names and
// methods).
bool isToken(std::string_view text);

// True for a field value that cannot end the field early: no CR, LF or NUL.
bool isValidValue(std::string_view text);

// ASCII case-insensitive comparison of two field names.
bool namesEqual(std::string_view a, std::string_view b);

}  // namespace ZMHTTPHeader
