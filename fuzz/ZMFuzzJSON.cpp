// Server answers are read as JSON: reading never crashes, and what it reads writes back as text that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ZMJSON.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ZMObject value = ZMJSON::read(text);
  if (!ZMJSON::isValidJSONObject(value)) return 0;
  for (bool pretty : {false, true}) {
    auto written = ZMJSON::write(value, pretty);
    if (!written || !(ZMJSON::read(*written) == value)) std::abort();
  }
  return 0;
}
