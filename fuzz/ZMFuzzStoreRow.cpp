// Rows of the store file are decoded at every launch: decoding never crashes, and a decoded value
// encodes back to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ZMStoreEncoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ZMObject value = ZMStoreEncoding::decode(bytes);
  if (value.isNil()) return 0;
  auto encoded = ZMStoreEncoding::encode(value);
  if (!encoded) std::abort();
  const ZMObject again = ZMStoreEncoding::decode(*encoded);
  // Equality, except that NaN reals compare equal to themselves here as in ZMObject.
  if (!(again == value)) std::abort();
  return 0;
}
