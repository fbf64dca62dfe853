#pragma once
// HTTP header fields: an ordered list of name/value pairs, and the checks that keep a field from
// changing the shape of a request.

#include <cstddef>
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

// The longest field value sent: servers refuse a head much larger, so one overlong value would
// make every request fail.
inline constexpr std::size_t kMaximumValueBytes = 8 * 1024;

// True for a field value that can neither end the field early nor reach the wire raw: no control
// byte but horizontal tab (so no CR, LF, NUL, escape or DEL), and at most kMaximumValueBytes.
bool isValidValue(std::string_view text);

// ASCII case-insensitive comparison of two field names.
bool namesEqual(std::string_view a, std::string_view b);

}  // namespace ZMHTTPHeader
