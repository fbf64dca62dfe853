// Rows of the store file are decoded at every launch: decoding never crashes, and a decoded value
// encodes back to bytes that decode to the same value, plain and compact; so too with the list
// references of a row whose lists are kept one element a row; and a row read deferred is the row
// decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Slots 0 and 1 hold lists; a reference to any other is a list that is missing.
  const auto lists = [](std::size_t slot) {
    return slot < 2 ? ZMObject(ZMArray{ZMObject(static_cast<std::uint64_t>(slot)), ZMObject("element")}) : ZMObject();
  };
  // Read deferred, the bytes are taken and refused as decode takes and refuses them.
  const ZMObject deferred = ZMStoreEncoding::decodeDeferred(bytes);
  const ZMObject decoded = ZMStoreEncoding::decode(bytes);
  if (deferred.isNil() != decoded.isNil() || !(deferred == decoded)) std::abort();
  // Written back as the bytes it was read from (numbers spelt long stay so): the same value.
  if (!deferred.isNil() && !(ZMStoreEncoding::decode(*ZMStoreEncoding::encode(deferred)) == decoded)) std::abort();
  for (const bool withLists : {false, true}) {
    const ZMObject value = withLists ? ZMStoreEncoding::decodeWithLists(bytes, lists) : ZMStoreEncoding::decode(bytes);
    if (value.isNil()) continue;
    auto encoded = ZMStoreEncoding::encode(value);
    if (!encoded) std::abort();
    const ZMObject again = ZMStoreEncoding::decode(*encoded);
    // Equality, except that NaN reals compare equal to themselves here as in ZMObject.
    if (!(again == value)) std::abort();
    const std::string compact = ZMStoreEncoding::compact(*encoded);
    if (compact.size() > encoded->size()) std::abort();
    // It expands to the plain bytes, but for text lengths spelt longer than needed (kept in a
    // large container as the row spelt them), which come back short.
    if (compact != *encoded && !ZMStoreEncoding::expand(compact)) std::abort();
    if (!(ZMStoreEncoding::decode(compact) == value)) std::abort();
  }
  return 0;
}
