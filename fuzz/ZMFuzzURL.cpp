// URLs are made from endpoint templates and the host-name setting: parsing never crashes, and a
// parsed URL's text parses to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ZMURL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ZMURL::URLWithString(text);
  if (!url) return 0;
  auto again = ZMURL::URLWithString(url->absoluteString());
  if (!again || again->absoluteString() != url->absoluteString()) std::abort();
  return 0;
}
