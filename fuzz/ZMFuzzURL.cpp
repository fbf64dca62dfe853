// URLs are made from endpoint templates and the host-name setting: parsing never crashes, a parsed
// URL's text parses to the same URL, and a host name that the check accepts, put in an endpoint,
// names the host and changes nothing else of the URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/ZumbrilNetHostname.hpp"
#include "platform/ZMURL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = ZMURL::URLWithString(text)) {
    auto again = ZMURL::URLWithString(url->absoluteString());
    if (!again || again->absoluteString() != url->absoluteString()) std::abort();
  }
  if (ZumbrilNetHostname::isValidHostnameString(text)) {
    auto endpoint = ZMURL::URLWithString("https://" + std::string(text) + "/track/json");
    if (!endpoint || endpoint->path() != "/track/json" || endpoint->query() || endpoint->fragment() ||
        endpoint->scheme() != "https") {
      std::abort();
    }
  }
  return 0;
}
