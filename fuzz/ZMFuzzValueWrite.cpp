// Values a host may hand over are written as JSON and in the store's encoding, however they nest:
// a value is built from the bytes (every kind, nesting up to 131,070 levels and around the limits),
// then written both ways and read back. Nothing crashes; the writer takes exactly the valid JSON
// objects (none nested deeper than the reader takes) and its text reads as the same value; the
// store takes exactly the values nested within its limit and holding nothing opaque, and gives
// back the same value to the bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ZMJSON.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMText.hpp"

namespace {

// How deeply the builder itself recurses; deeper values are made by wrapping, without recursion.
constexpr int kBuilderDepth = 32;

class ValueBuilder {
 public:
  explicit ValueBuilder(std::string_view bytes) : rest_(bytes) {}

  // False once a text was not UTF-8, which the JSON writer repairs (so it reads back otherwise).
  bool utf8Bool = true;

  ZMObject value(int depth = 0) {
    switch (byte() % 12) {
      case 0: return ZMObject::null();
      case 1: return ZMObject(byte() % 2 == 1);
      case 2: return ZMObject(static_cast<std::int64_t>(word()));
      case 3: return ZMObject(word());
      case 4: return ZMObject(real());
      case 5: return ZMObject(text());
      case 6: return ZMObject::date(real());
      case 7: return ZMObject::data(text());
      case 8: {
        ZMArray array;
        for (int count = byte() % 6; count > 0 && depth < kBuilderDepth; --count) array.push_back(value(depth + 1));
        return ZMObject(std::move(array));
      }
      case 9: {
        ZMDictionary dictionary;
        for (int count = byte() % 6; count > 0 && depth < kBuilderDepth; --count) {
          std::string key = text();
          dictionary.setObject(value(depth + 1), std::move(key));
        }
        return ZMObject(std::move(dictionary));
      }
      case 10: {
        const int count = levels();
        return wrapped(value(depth + 1), count);
      }
      default: return ZMObject::opaque(nullptr, "foreign");
    }
  }

 private:
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint64_t word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
    return w;
  }
  double real() {
    const std::uint64_t bits = word();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  std::string text() {
    std::string t;
    for (int length = byte() % 12; length > 0; --length) t.push_back(static_cast<char>(byte()));
    if (!ZMText::isValidUTF8(t)) utf8Bool = false;
    return t;
  }
  // Around the host's limit, around the store's and the reader's, or anything up to 131,070.
  int levels() {
    const std::uint8_t choice = byte();
    switch (choice % 4) {
      case 0: return ZMStoreEncoding::kMaximumHostValueDepth - 2 + byte() % 5;
      case 1: return ZMStoreEncoding::kMaximumDepth - 2 + byte() % 5;
      case 2: return ((byte() << 8) | byte()) * 2;
      default: return byte() % 16;
    }
  }
  // The value inside that many arrays and dictionaries, by turns.
  static ZMObject wrapped(ZMObject inner, int levels) {
    for (int level = 0; level < levels; ++level) {
      inner = level % 2 == 0 ? ZMObject(ZMArray{std::move(inner)}) : ZMObject(ZMDictionary{{"in", std::move(inner)}});
    }
    return inner;
  }

  std::string_view rest_;
};

void checkJSON(const ZMObject& value, bool utf8Bool) {
  const bool validBool = ZMJSON::isValidJSONObject(value);
  if (validBool && value.depth() > ZMJSON::kMaximumDepth) std::abort();
  for (const bool pretty : {false, true}) {
    std::string error;
    const auto text = ZMJSON::write(value, pretty, &error);
    if (text.has_value() != validBool) std::abort();
    if (!text) {
      if (error.empty()) std::abort();
      continue;
    }
    const ZMObject back = ZMJSON::read(*text);
    if (back.isNil() || (utf8Bool && !(back == value))) std::abort();
  }
}

void checkStoreEncoding(const ZMObject& value) {
  std::string problem;
  int depth = -1;
  const bool storableBool = ZMStoreEncoding::check(value, &problem, &depth);
  if (storableBool != (value.isStorable() && value.depth() <= ZMStoreEncoding::kMaximumDepth)) std::abort();
  const auto bytes = ZMStoreEncoding::encode(value, &problem);
  if (bytes.has_value() != storableBool) std::abort();
  if (!bytes) {
    if (problem.empty()) std::abort();
    return;
  }
  if (depth != value.depth() || ZMStoreEncoding::encodedSize(value) != bytes->size()) std::abort();
  if (!ZMObject::sameContent(ZMStoreEncoding::decode(*bytes), value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ValueBuilder builder(std::string_view(reinterpret_cast<const char*>(data), size));
  const ZMObject value = builder.value();
  checkJSON(value, builder.utf8Bool);
  checkStoreEncoding(value);
  // The description stops at the limit too; it is long for a value far deeper.
  if (value.depth() <= 2 * ZMJSON::kMaximumDepth && value.description().empty() && value.depth() > 0) std::abort();
  return 0;
}
