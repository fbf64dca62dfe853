#pragma once
// An absolute URL: scheme, host (a name, an IPv4 address or a bracketed IPv6 address), an optional
// port, a path, an optional query and fragment.
//
// URLWithString is strict: text that is not such a URL under RFC 3986 (a relative reference, no
// host, a character that must be percent-encoded, a broken percent escape, a port out of range,
// whitespace anywhere) gives nothing.

#include <optional>
#include <string>
#include <string_view>

class ZMURL {
 public:
  static std::optional<ZMURL> URLWithString(std::string_view text);

  // The text the URL was made from.
  const std::string& absoluteString() const { return text_; }
  // In lower case ("https").
  const std::string& scheme() const { return scheme_; }
  // As written; an IPv6 address without its brackets.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // "" when the URL has none ("https://host").
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const ZMURL& a, const ZMURL& b) { return a.text_ == b.text_; }

 private:
  ZMURL() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};
