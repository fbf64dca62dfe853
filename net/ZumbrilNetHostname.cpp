#include "net/ZumbrilNetHostname.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace {

bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The DNS limits: a label of at most 63 bytes, a name of at most 253.
constexpr std::size_t kMaximumLabelLength = 63;
constexpr std::size_t kMaximumNameLength = 253;

// Labels of letters, digits and hyphens, none empty and none longer than the DNS allows, joined by
// single dots, within the DNS's length of a name. An IPv4 literal is one of these too.
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaximumNameLength) return false;
  std::size_t labelLength = 0;
  for (char c : text) {
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (isAlphanumeric(c) || c == '-') {
      if (++labelLength > kMaximumLabelLength) return false;
    } else {
      return false;
    }
  }
  return labelLength > 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A label that an address parser reads as a number: decimal digits, or "0x" and hexadecimal digits.
bool isNumericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), isHexDigit);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), isDigit);
}

// A name whose last label is a number is an IPv4 address to an address parser ("127.1",
// "0x7f000001", "2130706433" all reach 127.0.0.1): only the plain dotted-quad form is taken, whose
// four decimal parts, without leading zeros, say what they mean.
bool isAcceptedHostName(std::string_view text) {
  if (!isHostName(text)) return false;
  const std::size_t lastDot = text.rfind('.');
  const std::string_view lastLabel = lastDot == std::string_view::npos ? text : text.substr(lastDot + 1);
  if (!isNumericLabel(lastLabel)) return true;
  in_addr parsed{};
  return inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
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
  return host.starts_with('[') ? isBracketedIPv6Literal(host) : isAcceptedHostName(host);
}

}  // namespace ZumbrilNetHostname
