// Server answers are read as JSON: reading never crashes; whatever the reader accepts (a scalar at
// the top level inside an array) writes back as valid JSON text, which reads as the same value; and
// the answers' reader, with its limit on values, reads the same value or refuses the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ZMJSON.hpp"

namespace {

// Small enough for the fuzzer's documents to meet it.
constexpr std::size_t kValueLimit = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ZMObject value = ZMJSON::read(text);
  const ZMObject limited = ZMJSON::read(text, kValueLimit);
  if (!limited.isNil() && !(limited == value)) std::abort();
  if (value.isNil()) return 0;
  const ZMObject document = value.isArray() || value.isDictionary() ? value : ZMObject(ZMArray{value});
  if (!ZMJSON::isValidJSONObject(document)) std::abort();
  for (bool pretty : {false, true}) {
    auto written = ZMJSON::write(document, pretty);
    if (!written || !(ZMJSON::read(*written) == document)) std::abort();
  }
  return 0;
}
