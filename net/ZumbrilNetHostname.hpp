#pragma once
// The check of the host name setting that takes the place of "{HOSTNAME}" in an endpoint.
//
// The setting comes from the host and from the server's answers; whatever it holds must name a host
// and nothing more, so that no character of it can change the URL's path, query or user part.

#include <string_view>

namespace ZumbrilNetHostname {

// YES for a host name (labels of ASCII letters, digits and hyphens joined by single dots, the last
// not a number; labels of at most 63 bytes, at most 253 in all, the ":port" not counted), a
// dotted-quad IPv4 literal or a bracketed IPv6 literal, each with an optional ":port" from 1 to
// 65535.
bool isValidHostnameString(std::string_view hostnameString);

}  // namespace ZumbrilNetHostname
