/*
 * Parses an absolute URL in one pass that narrows a view of the text: the scheme comes off the
 * front, then the fragment and the query off the back, and what remains splits at its first slash
 * into authority and path. Each part is checked against its own character set before it is stored,
 * and the first failure returns nothing, so a caller never sees a half-filled URL. Percent escapes
 * are checked but not decoded.
 */
#include "platform/ZMURL.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "platform/ZMText.hpp"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also matches the terminating NUL of its set, so without the first test an embedded NUL
// would pass as a delimiter.
bool isSubDelimiter(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// True when every character of text is allowed by `allowed` or is part of a "%XX" escape.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
      // text is refused before it is read out of range.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/'; }
// Serves the fragment too. '#' is not in the set, so a second '#' in the text makes the URL fail.
bool isQueryCharacter(char c) { return isPathCharacter(c) || c == '?'; }
bool isUserInfoCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; }
bool isRegisteredNameCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c); }

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isIPv6Address(std::string_view text) {
  // Only what an address may hold, so that the parser, which reads up to a NUL, sees all of it.
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char may
    // hold for non-ASCII bytes. '%' is refused here, so an address with a zone ("fe80::1%eth0")
    // does not parse.
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  in6_addr address{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

}  // namespace

std::optional<ZMURL> ZMURL::URLWithString(std::string_view text) {
  ZMURL url;
  url.text_ = std::string(text);

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
  url.scheme_ = ZMText::asciiLowercase(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // Fragment, then query, then the authority and the path.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isEncoded(fragment, isQueryCharacter)) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isEncoded(query, isQueryCharacter)) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }
  // With no slash, substr takes everything up to npos as the authority and the path stays empty.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash);
    if (!isEncoded(path, isPathCharacter)) return std::nullopt;
    url.path_ = std::string(path);
  }

  // User information is checked but not stored apart; it remains only in absoluteString(). An
  // earlier '@' would fall inside it and be refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!isEncoded(authority.substr(0, at), isUserInfoCharacter)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80", close is 4, so the address is the 3 characters "::1" and ":80" is left for
    // the port.
    const std::string_view address = authority.substr(1, close - 1);
    if (!isIPv6Address(address)) return std::nullopt;
    url.host_ = std::string(address);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // The last colon splits off the port. Any earlier one stays in the name, where it is not
    // allowed, so an IPv6 address without brackets is refused.
    const std::size_t portColon = authority.rfind(':');
    const std::string_view name = authority.substr(0, portColon);
    if (name.empty() || !isEncoded(name, isRegisteredNameCharacter)) return std::nullopt;
    url.host_ = std::string(name);
    if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
  }
  // An empty port ("host:") is allowed and means the scheme's own.
  if (!portText.empty()) {
    // Five digits reach at most 99999, so the sum below cannot overflow an int. Leading zeros
    // count towards the length: "00080" gives 80, "000080" is refused.
    if (portText.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : portText) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    url.port_ = port;
  }
  return url;
}
