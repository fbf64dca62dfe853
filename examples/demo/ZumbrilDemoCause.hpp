#pragma once
// What the demo reads from the library's log notifications ("LogController.didPrint"): the cause of
// a failure, in one line, as soon as the library knows it. The library posts every print, written
// or not, so the cause is seen at any log level.

#include <optional>
#include <string>

#include "platform/ZMObject.hpp"

// The cause one print's user info tells, or nothing when it tells none: "host name refused ...",
// "connection refused ...", "certificate not trusted ...", "secure connection failed ..." (an
// unreadable CA file among them), "HTTP error <status> ...", or the server's refusal of a request.
std::optional<std::string> zumbrilDemoFailureCause(const ZMObject& didPrintUserInfo);
