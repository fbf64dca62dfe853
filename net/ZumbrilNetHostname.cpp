#include "net/ZumbrilNetHostname.hpp"

#include <arpa/inet.h>

#include <string>

namespace {

bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Labels of letters, digits and hyphens, none empty, joined by single dots. An IPv4 literal is one
// of these too.
bool isHostName(std::string_view text) {
  if (text.empty()) return false;
  std::size_t labelLength = 0;
  for (char c : text) {
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (isAlphanumeric(c) || c == '-') {
      ++labelLength;
    } else {
      return false;
    }
  }
  return labelLength > 0;
}

bool isIPv6LiteralCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool isBracketedIPv6Literal(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view address = text.substr(1, text.size() - 2);
  // Checked by character first: the parser reads a C string, so a NUL would hide what follows it.
  for (char c : address) {
    if (!isIPv6LiteralCharacter(c)) return false;
  }
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// 1 to 65535 in decimal digits.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace ZumbrilNetHostname {

bool isValidHostnameString(std::string_view hostnameString) {
  std::string_view host = hostnameString;
  // The port follows the last colon outside an IPv6 literal's brackets.
  const std::size_t closingBracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (closingBracket == std::string_view::npos || colon > closingBracket)) {
    if (!isPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return host.starts_with('[') ? isBracketedIPv6Literal(host) : isHostName(host);
}

}  // namespace ZumbrilNetHostname
