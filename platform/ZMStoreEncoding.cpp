#include "platform/ZMStoreEncoding.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMStoreEncodingFormat.hpp"

namespace ZMStoreEncoding {
namespace {

// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. Thus -64 gives 127 and fits one varint byte, while 64 gives 128 and takes
// two. The right shift of v yields all ones for a negative number and zero otherwise.
std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }

// The exact size of the encoding, so that its buffer is allocated once: growing a buffer of a
// megabyte step by step costs ten times the encoding itself. Values that will be refused may size
// wrongly; nesting beyond the limit is not followed.
std::size_t encodedSize(const ZMObject& value, int depth) {
  if (depth > kMaximumDepth) return 0;
  if (const auto& source = value.deferredSource()) {
    // Still encoded: its bytes. Else not made to be measured: as a list reference, a tag and a
    // short slot number.
    const std::string* encoding = source->encoding();
    return encoding ? encoding->size() : 2;
  }
  switch (value.kind()) {
    case ZMObject::Kind::Integer: return 1 + varintSize(zigzag(value.integerValue()));
    case ZMObject::Kind::Unsigned: return 1 + varintSize(value.unsignedValue());
    case ZMObject::Kind::Real:
    case ZMObject::Kind::Date: return 9;
    case ZMObject::Kind::String: return 1 + varintSize(value.stringValue().size()) + value.stringValue().size();
    case ZMObject::Kind::Data: return 1 + varintSize(value.dataValue().size()) + value.dataValue().size();
    case ZMObject::Kind::Array: {
      std::size_t size = 1 + varintSize(value.arrayValue().size());
      for (const ZMObject& element : value.arrayValue()) size += encodedSize(element, depth + 1);
      return size;
    }
    case ZMObject::Kind::Dictionary: {
      std::size_t size = 1 + varintSize(value.dictionaryValue().size());
      for (const auto& [key, element] : value.dictionaryValue()) {
        // A key has no tag of its own: just its length and bytes, as append writes it.
        size += varintSize(key.size()) + key.size() + encodedSize(element, depth + 1);
      }
      return size;
    }
    default: return 1;
  }
}

class Encoder {
  static inline const std::shared_ptr<const ZMDeferredValue> kNoSource;

 public:
  std::string out;
  std::string problem;
  // With lists: which deferred arrays become list references, and the slots given so far.
  const std::function<bool(const ZMDeferredValue&)>* isList = nullptr;
  std::vector<std::shared_ptr<const ZMDeferredValue>>* lists = nullptr;
  // Slot by source address, so that a source met twice in the value is written twice as the same
  // slot number and listed once.
  std::unordered_map<const ZMDeferredValue*, std::size_t> slots;

  bool append(const ZMObject& value, int depth) {
    // Only a container nests, or is deferred: a scalar (most values) goes straight to its bytes.
    const bool containerBool = value.kind() == ZMObject::Kind::Array || value.kind() == ZMObject::Kind::Dictionary;
    // Known without a walk: one too deep is refused before any of it is written.
    if (containerBool && depth + value.depth() > kMaximumDepth) {
      return fail("it nests deeper than " + std::to_string(kMaximumDepth));
    }
    if (const auto& source = containerBool ? value.deferredSource() : kNoSource) {
      // A list becomes its reference; a value still in this encoding is written as it stands.
      // Neither is made.
      const bool listBool = isList && (*isList)(*source);
      if (listBool || source->encoding()) {
        if (depth + source->depth() > kMaximumDepth) return fail("it nests deeper than " + std::to_string(kMaximumDepth));
        if (!listBool) {
          out += *source->encoding();
          return true;
        }
        const auto [found, added] = slots.try_emplace(source.get(), lists->size());
        if (added) lists->push_back(source);
        out.push_back(static_cast<char>(kListReference));
        appendVarint(found->second);
        return true;
      }
      // A source that writes its own encoding is not made either.
      if (SourceWriter writer(*this, depth); source->writeEncoding(writer)) return writer.succeeded();
      // Made for this encoding only, unless it was made already.
      const ZMObject content = value.contentWithoutKeeping();
      if (!content.deferredSource()) return append(content, depth);
    }
    switch (value.kind()) {
      case ZMObject::Kind::Nil: return fail("nil is not a value");
      case ZMObject::Kind::Opaque: return fail("it holds an opaque object (" + value.description() + ")");
      case ZMObject::Kind::Null: out.push_back(kNull); return true;
      case ZMObject::Kind::Bool: out.push_back(value.boolValue() ? kTrue : kFalse); return true;
      case ZMObject::Kind::Integer: {
        out.push_back(kInteger);
        appendVarint(zigzag(value.integerValue()));
        return true;
      }
      case ZMObject::Kind::Unsigned:
        out.push_back(kUnsigned);
        appendVarint(value.unsignedValue());
        return true;
      case ZMObject::Kind::Real: appendDouble(kReal, value.doubleValue()); return true;
      case ZMObject::Kind::Date: appendDouble(kDate, value.dateValue()); return true;
      case ZMObject::Kind::String: appendBytes(kString, value.stringValue()); return true;
      case ZMObject::Kind::Data: {
        const ZMBytes& bytes = value.dataValue();
        appendBytes(kData, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
      }
      case ZMObject::Kind::Array:
        if (depth >= kMaximumDepth) return fail("it nests deeper than " + std::to_string(kMaximumDepth));
        out.push_back(kArray);
        appendVarint(value.arrayValue().size());
        for (const ZMObject& element : value.arrayValue()) {
          if (!append(element, depth + 1)) return false;
        }
        return true;
      case ZMObject::Kind::Dictionary:
        if (depth >= kMaximumDepth) return fail("it nests deeper than " + std::to_string(kMaximumDepth));
        out.push_back(kDictionary);
        appendVarint(value.dictionaryValue().size());
        for (const auto& [key, element] : value.dictionaryValue()) {
          appendVarint(key.size());
          out += key;
          if (!append(element, depth + 1)) return false;
        }
        return true;
    }
    return fail("unknown kind");
  }

 private:
  // What a deferred source writes through: its containers here, at the nesting the value stands
  // at, and its values encoded as any value is.
  class SourceWriter final : public ZMEncodingWriter {
   public:
    SourceWriter(Encoder& encoder, int depth) : encoder_(encoder), depth_(depth) {}
    void beginArray(std::size_t count) override { begin(kArray, count); }
    void beginDictionary(std::size_t count) override { begin(kDictionary, count); }
    void key(std::string_view key) override {
      if (!succeeded_) return;
      encoder_.appendVarint(key.size());
      encoder_.out += key;
    }
    bool value(const ZMObject& value) override { return succeeded_ && (succeeded_ = encoder_.append(value, depth_)); }
    void encodedValue(std::string_view bytes) override {
      if (succeeded_) encoder_.out += bytes;
    }
    void end() override { --depth_; }
    bool succeeded() const { return succeeded_; }

   private:
    void begin(Tag tag, std::size_t count) {
      if (!succeeded_) return;
      if (depth_ >= kMaximumDepth) {
        succeeded_ = encoder_.fail("it nests deeper than " + std::to_string(kMaximumDepth));
        return;
      }
      encoder_.out.push_back(static_cast<char>(tag));
      encoder_.appendVarint(count);
      ++depth_;
    }

    Encoder& encoder_;
    int depth_;  // of the next value written
    bool succeeded_ = true;
  };

  bool fail(std::string reason) {
    problem = std::move(reason);
    return false;
  }

  void appendVarint(std::uint64_t v) { ZMStoreEncoding::appendVarint(out, v); }

  void appendDouble(Tag tag, double value) {
    ZMStoreEncoding::appendTaggedNumber(out, tag, std::bit_cast<std::uint64_t>(value));
  }

  void appendBytes(Tag tag, std::string_view bytes) {
    out.push_back(tag);
    appendVarint(bytes.size());
    out += bytes;
  }
};

// A nested container at least this long in its encoding, holding no list reference and no
// container kept encoded itself, is kept in its encoding until it is read: a queued request's own
// data (a kilobyte as bytes, four as a tree) then weighs what its bytes weigh while it waits.
constexpr std::size_t kEncodedContainerBytes = 512;

ZMObject decodeEncodedContainer(std::string_view bytes);

ZMObject decodeWithKeptContainers(std::string_view bytes);

// A container read from its bytes once checked whole: every make() decodes them again, whole (a
// container kept inside a decoded value) or as decode would (a value kept whole).
class EncodedContainer final : public ZMDeferredValue {
 public:
  EncodedContainer(std::string_view bytes, const ZMObject& decoded)
      : bytes_(bytes), kind_(decoded.kind()), count_(decoded.count()), keepsLargeContainersBool_(false) {
    check(decoded, nullptr, &depth_);
  }
  EncodedContainer(std::string bytes, ZMObject::Kind kind, std::size_t count, int depth)
      : bytes_(std::move(bytes)), kind_(kind), count_(count), keepsLargeContainersBool_(true), depth_(depth) {}
  ZMObject::Kind kind() const noexcept override { return kind_; }
  ZMObject make() const override {
    return keepsLargeContainersBool_ ? decodeWithKeptContainers(bytes_) : decodeEncodedContainer(bytes_);
  }
  std::size_t count() const noexcept override { return count_; }
  bool storable() const noexcept override { return true; }
  int depth() const noexcept override { return depth_; }
  const std::string* encoding() const noexcept override { return &bytes_; }

 private:
  const std::string bytes_;
  const ZMObject::Kind kind_;
  const std::size_t count_;
  const bool keepsLargeContainersBool_;
  int depth_ = 0;
};

// A large container of a compact row, checked whole, held in the row's bytes (about a third of
// the plain ones) until it is read; its plain encoding is made only when a store writes it.
class CompactContainer final : public ZMDeferredValue {
 public:
  CompactContainer(std::string bytes, const CompactShape& shape)
      : bytes_(std::move(bytes)), kind_(shape.tag == kArray ? ZMObject::Kind::Array : ZMObject::Kind::Dictionary),
        count_(shape.count), depth_(shape.depth) {}
  ZMObject::Kind kind() const noexcept override { return kind_; }
  ZMObject make() const override {
    const std::optional<std::string> plain = expand(bytes_);
    return plain ? decodeWithKeptContainers(std::string_view(*plain).substr(1)) : ZMObject();
  }
  std::size_t count() const noexcept override { return count_; }
  bool storable() const noexcept override { return true; }
  int depth() const noexcept override { return depth_; }
  bool topLevelText(std::string_view key, ZMObject& text) const override {
    // Checked when it was read: a failed walk is a key not there or holding no text.
    const std::optional<std::string> found = compactTopLevelText(bytes_, key);
    text = found ? ZMObject(*found) : ZMObject();
    return true;
  }
  const std::string* encoding() const noexcept override {
    std::call_once(expanding_, [this] {
      // Checked when it was read: it expands.
      plain_ = expand(bytes_).value_or(std::string());
      if (!plain_.empty()) plain_.erase(0, 1);
    });
    return &plain_;
  }

 private:
  const std::string bytes_;
  const ZMObject::Kind kind_;
  const std::size_t count_;
  const int depth_;
  mutable std::once_flag expanding_;
  mutable std::string plain_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes, bool keepsEncodedBool = true)
      : rest_(bytes), keepsEncodedBool_(keepsEncodedBool) {}

  std::string problem;
  // With lists: the array of each slot.
  const std::function<ZMObject(std::size_t)>* list = nullptr;

  bool atEnd() const { return rest_.empty(); }
  std::size_t restSize() const { return rest_.size(); }
  // Whether a number read so far was spelt in more bytes than encode spells it.
  bool spelledLongerBool() const { return spelledLongerBool_; }

  // Needs at least one byte left: callers test for that first, since front() on an empty view is
  // undefined.
  std::uint8_t byte() {
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  ZMObject value(int depth) {
    if (rest_.empty()) return fail("it ends early");
    // The outermost container, at depth 0, is never kept encoded. This also lets
    // decodeEncodedContainer start at depth 0 and get a real tree, not another deferred value.
    if (keepsEncodedBool_ && depth > 0 && (rest_.front() == kArray || rest_.front() == kDictionary)) {
      return containerKeptEncodedIfLarge(depth);
    }
    return plainValue(depth);
  }

  ZMObject plainValue(int depth) {
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull: return ZMObject::null();
      case kFalse: return ZMObject(false);
      case kTrue: return ZMObject(true);
      case kInteger: {
        std::uint64_t zigzag = 0;
        if (!varint(zigzag)) return {};
        // Undoes zigzag: the lowest bit, negated, is either zero or all ones and flips the rest. 3
        // gives 1 ^ -1 = -2.
        return ZMObject(static_cast<std::int64_t>(zigzag >> 1) ^ -static_cast<std::int64_t>(zigzag & 1));
      }
      case kUnsigned: {
        std::uint64_t v = 0;
        if (!varint(v)) return {};
        return ZMObject(v);
      }
      case kReal:
      case kDate: {
        // One test for all eight bytes, which lets the loop call byte() without testing each time.
        if (rest_.size() < 8) return fail("it ends early");
        std::uint64_t bits = 0;
        for (int shift = 0; shift < 64; shift += 8) bits |= static_cast<std::uint64_t>(byte()) << shift;
        const auto v = std::bit_cast<double>(bits);
        return tag == kReal ? ZMObject(v) : ZMObject::date(v);
      }
      case kString:
      case kData: {
        std::string_view bytes;
        if (!string(bytes)) return {};
        return tag == kString ? ZMObject(bytes) : ZMObject::data(bytes);
      }
      case kArray: {
        std::size_t count = 0;
        if (!container(depth, count)) return {};
        ZMArray array;
        array.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          ZMObject element = value(depth + 1);
          // The nested call has already recorded why it failed, so the nil is passed up without a
          // new reason.
          if (element.isNil()) return {};
          array.push_back(std::move(element));
        }
        return ZMObject(std::move(array));
      }
      case kDictionary: {
        std::size_t count = 0;
        if (!container(depth, count)) return {};
        ZMDictionary dictionary;
        dictionary.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          std::string_view key;
          if (!string(key)) return {};
          // Refused before its value is read, so the dictionary ends with as many entries as the
          // count promised.
          if (dictionary.contains(key)) return fail("a dictionary repeats a key");
          ZMObject element = value(depth + 1);
          if (element.isNil()) return {};
          dictionary.setObject(std::move(element), std::string(key));
        }
        return ZMObject(std::move(dictionary));
      }
      case kListReference: {
        std::uint64_t slot = 0;
        // Without lists the tag is treated like any unknown one, which keeps references out of
        // version 1 bytes.
        if (list == nullptr) return fail("unknown tag " + std::to_string(tag));
        if (!varint(slot)) return {};
        ZMObject array = (*list)(static_cast<std::size_t>(slot));
        if (!array.isArray()) return fail("a list it refers to is missing");
        // Counted so that the containers around it see that their bytes alone are not enough: the
        // slot has meaning only with this call's list function.
        ++listReferenceCount_;
        return array;
      }
      default: return fail("unknown tag " + std::to_string(tag));
    }
  }

  // Walks one value of no list reference without making it, checking it as value() would; nested
  // is set to its nesting (0 for no container).
  bool skip(int depth, int& nested) {
    nested = 0;
    if (rest_.empty()) return reject("it ends early");
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull:
      case kFalse:
      case kTrue: return true;
      case kInteger:
      case kUnsigned: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case kReal:
      case kDate:
        if (rest_.size() < 8) return reject("it ends early");
        rest_.remove_prefix(8);
        return true;
      case kString:
      case kData: {
        std::string_view ignored;
        return string(ignored);
      }
      case kArray:
      case kDictionary: {
        std::size_t count = 0;
        if (!container(depth, count)) return false;
        const std::size_t keysBefore = keys_.size();
        int deepest = 0;
        for (std::size_t i = 0; i < count; ++i) {
          if (tag == kDictionary) {
            std::string_view key;
            if (!string(key)) return false;
            keys_.push_back(key);
          }
          int inner = 0;
          if (!skip(depth + 1, inner)) return false;
          deepest = std::max(deepest, inner);
        }
        if (!takeDistinctKeys(keys_, keysBefore)) return reject("a dictionary repeats a key");
        nested = deepest + 1;
        return true;
      }
      default: return reject("unknown tag " + std::to_string(tag));
    }
  }

  ZMObject fail(std::string reason) {
    reject(std::move(reason));
    return {};
  }

  bool reject(std::string reason) {
    // The first reason is kept, as the one nearest the cause.
    if (problem.empty()) problem = std::move(reason);
    return false;
  }

 private:
  // Decoded whole (so checked as any value is), then kept as its bytes when it is large and holds
  // no list reference nor a container kept so itself.
  ZMObject containerKeptEncodedIfLarge(int depth) {
    const char* const begin = rest_.data();
    const std::size_t listReferencesBefore = listReferenceCount_;
    const std::size_t keptBefore = keptEncodedCount_;
    // Inner containers are handled within this call, so they decide before the outer one. With a
    // 600-byte dictionary inside a 2000-byte array, the dictionary is kept as bytes, raises
    // keptEncodedCount_, and the array therefore stays a tree.
    ZMObject decoded = plainValue(depth);
    const auto length = static_cast<std::size_t>(rest_.data() - begin);
    if (decoded.isNil() || length < kEncodedContainerBytes || listReferenceCount_ != listReferencesBefore ||
        keptEncodedCount_ != keptBefore) {
      return decoded;
    }
    ++keptEncodedCount_;
    // EncodedContainer copies the bytes into its own string, so it may outlive the buffer being
    // decoded; the decoded tree is used only for its kind, count and nesting.
    return ZMObject::deferred(std::make_shared<const EncodedContainer>(std::string_view(begin, length), decoded));
  }

  bool varint(std::uint64_t& out) {
    const char* reason = nullptr;
    const std::size_t before = rest_.size();
    if (!readVarint(rest_, out, reason)) return reject(reason);
    if (before - rest_.size() != varintSize(out)) spelledLongerBool_ = true;
    return true;
  }

  bool string(std::string_view& out) {
    std::uint64_t length = 0;
    if (!varint(length)) return false;
    // Compared while still 64 bits wide, so the casts below cannot cut the length short. The view
    // returned points into the input and is not a copy.
    if (length > rest_.size()) return reject("it ends early");
    out = rest_.substr(0, static_cast<std::size_t>(length));
    rest_.remove_prefix(static_cast<std::size_t>(length));
    return true;
  }

  // Reads an element count; every element takes at least one byte, which bounds what is reserved.
  bool container(int depth, std::size_t& count) {
    if (depth >= kMaximumDepth) return reject("it nests deeper than " + std::to_string(kMaximumDepth));
    std::uint64_t n = 0;
    if (!varint(n)) return false;
    if (n > rest_.size()) return reject("it ends early");
    count = static_cast<std::size_t>(n);
    return true;
  }

  std::string_view rest_;
  const bool keepsEncodedBool_;
  std::vector<std::string_view> keys_;  // skip: the keys of the dictionaries being walked
  std::size_t listReferenceCount_ = 0;
  std::size_t keptEncodedCount_ = 0;
  bool spelledLongerBool_ = false;
};

// The container itself, made whole: its own containers were not kept encoded when it was.
ZMObject decodeEncodedContainer(std::string_view bytes) {
  // These bytes begin at the container's tag, without a version byte. They were decoded whole
  // before they were kept, at a greater depth than the 0 used here, so the nesting limit cannot
  // refuse them now.
  Decoder decoder(bytes, false);
  return decoder.value(0);
}

ZMObject decodeWithKeptContainers(std::string_view bytes) {
  Decoder decoder(bytes);
  return decoder.value(0);
}

}  // namespace

std::optional<std::size_t> encodedValueLength(std::string_view bytes, bool* spelledAsEncodeSpellsBool) {
  Decoder decoder(bytes, false);
  int nested = 0;
  if (!decoder.skip(0, nested)) return std::nullopt;
  if (spelledAsEncodeSpellsBool) *spelledAsEncodeSpellsBool = !decoder.spelledLongerBool();
  return bytes.size() - decoder.restSize();
}

std::optional<std::string> encode(const ZMObject& value, std::string* problem) {
  Encoder encoder;
  // The extra byte is for the version, which encodedSize with a depth does not count.
  encoder.out.reserve(1 + encodedSize(value, 0));
  encoder.out.push_back(static_cast<char>(kVersion));
  if (!encoder.append(value, 0)) {
    if (problem) *problem = std::move(encoder.problem);
    return std::nullopt;
  }
  return std::move(encoder.out);
}

namespace {

ZMObject decodeVersions(std::string_view bytes, const std::function<ZMObject(std::size_t)>* list, std::string* problem) {
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes.front()) == kVersionCompact) {
    const std::optional<std::string> plain = expand(bytes, problem);
    return plain ? decodeVersions(*plain, list, problem) : ZMObject();
  }
  Decoder decoder(bytes);
  ZMObject value;
  if (decoder.atEnd()) {
    decoder.fail("it is empty");
  } else if (const std::uint8_t version = decoder.byte();
             version != kVersion && (list == nullptr || version != kVersionWithLists)) {
    decoder.fail("unknown encoding version " + std::to_string(version));
  } else {
    // Version 1 bytes never hold a list reference.
    if (version == kVersionWithLists) decoder.list = list;
    value = decoder.value(0);
    if (!value.isNil() && !decoder.atEnd()) value = decoder.fail("bytes follow the value");
  }
  if (value.isNil() && problem) *problem = std::move(decoder.problem);
  return value;
}

// The nesting of a value, or -1 (and the reason) when it cannot be stored.
int checkedDepth(const ZMObject& value, int depth, std::string* problem) {
  // Known without a walk: one too deep is refused before any of it is followed.
  if (depth + value.depth() > kMaximumDepth) {
    if (problem) *problem = "it nests deeper than " + std::to_string(kMaximumDepth);
    return -1;
  }
  if (const auto& source = value.deferredSource()) {
    if (!source->storable()) {
      if (problem) *problem = "it holds an opaque object";
      return -1;
    }
    if (depth + source->depth() > kMaximumDepth) {
      if (problem) *problem = "it nests deeper than " + std::to_string(kMaximumDepth);
      return -1;
    }
    return source->depth();
  }
  switch (value.kind()) {
    case ZMObject::Kind::Nil:
      if (problem) *problem = "nil is not a value";
      return -1;
    case ZMObject::Kind::Opaque:
      if (problem) *problem = "it holds an opaque object (" + value.description() + ")";
      return -1;
    case ZMObject::Kind::Array:
    case ZMObject::Kind::Dictionary: {
      if (depth >= kMaximumDepth) {
        if (problem) *problem = "it nests deeper than " + std::to_string(kMaximumDepth);
        return -1;
      }
      int deepest = 0;
      const auto visit = [&](const ZMObject& element) {
        const int nested = checkedDepth(element, depth + 1, problem);
        if (nested < 0) return false;
        deepest = std::max(deepest, nested);
        return true;
      };
      if (value.isArray()) {
        for (const ZMObject& element : value.arrayValue()) {
          if (!visit(element)) return -1;
        }
      } else {
        for (const auto& entry : value.dictionaryValue()) {
          if (!visit(entry.second)) return -1;
        }
      }
      return deepest + 1;
    }
    default: return 0;
  }
}

}  // namespace

ZMObject decode(std::string_view bytes, std::string* problem) { return decodeVersions(bytes, nullptr, problem); }

// With the version byte: a dictionary of one entry, key "a" and integer 1, counts 1 + (tag 1,
// count 1, key length 1, key 1, integer 2) = 7.
std::size_t encodedSize(const ZMObject& value) { return 1 + encodedSize(value, 0); }

namespace {

// decodeDeferred, a compact container keeping the bytes of `owned` (taken) when given, else a copy.
ZMObject decodeDeferredKeeping(std::string_view bytes, std::string* owned, std::string* problem) {
  // Only a large container of version 1 is worth the wait.
  const auto isContainer = [](std::uint8_t tag) { return tag == kArray || tag == kDictionary; };
  if (bytes.size() < 2 + kEncodedContainerBytes / 3) return decode(bytes, problem);
  if (static_cast<std::uint8_t>(bytes[0]) == kVersionCompact) {
    CompactShape shape;
    if (static_cast<std::uint8_t>(bytes[1]) != kVersion || !checkCompact(bytes, shape, nullptr) ||
        !isContainer(shape.tag)) {
      return decode(bytes, problem);
    }
    return ZMObject::deferred(
        std::make_shared<const CompactContainer>(owned ? std::move(*owned) : std::string(bytes), shape));
  }
  if (bytes.size() < 1 + kEncodedContainerBytes || static_cast<std::uint8_t>(bytes[0]) != kVersion ||
      !isContainer(static_cast<std::uint8_t>(bytes[1]))) {
    return decode(bytes, problem);
  }
  const std::string_view body = bytes.substr(1);
  Decoder decoder(body);
  int nested = 0;
  if (!decoder.skip(0, nested) || !decoder.atEnd()) {
    if (problem) *problem = decoder.problem.empty() ? "bytes follow the value" : decoder.problem;
    return {};
  }
  // The count read again: skip checked it.
  std::string_view head = body.substr(1);
  std::uint64_t count = 0;
  const char* ignored = nullptr;
  readVarint(head, count, ignored);
  const ZMObject::Kind kind = body[0] == kArray ? ZMObject::Kind::Array : ZMObject::Kind::Dictionary;
  return ZMObject::deferred(
      std::make_shared<const EncodedContainer>(std::string(body), kind, static_cast<std::size_t>(count), nested));
}

}  // namespace

ZMObject decodeDeferred(std::string_view bytes, std::string* problem) {
  return decodeDeferredKeeping(bytes, nullptr, problem);
}

ZMObject decodeDeferred(std::string&& bytes, std::string* problem) {
  // The view is of the bytes as they stand until they are taken, last.
  const std::string_view view = bytes;
  return decodeDeferredKeeping(view, &bytes, problem);
}

ZMObject decodeWithLists(std::string_view bytes, const std::function<ZMObject(std::size_t)>& list,
                         std::string* problem) {
  return decodeVersions(bytes, &list, problem);
}

bool refersToLists(std::string_view bytes) {
  const auto at = [&bytes](std::size_t index) { return index < bytes.size() ? static_cast<std::uint8_t>(bytes[index]) : 0; };
  return at(0) == kVersionWithLists || (at(0) == kVersionCompact && at(1) == kVersionWithLists);
}

bool check(const ZMObject& value, std::string* problem, int* depth) {
  const int nested = checkedDepth(value, 0, problem);
  // The -1 of a refused value is not passed on: depth becomes 0, so the returned bool is what
  // tells a refusal from a value without containers.
  if (depth) *depth = std::max(nested, 0);
  return nested >= 0;
}

std::optional<std::string> encodeWithLists(const ZMObject& value,
                                           const std::function<bool(const ZMDeferredValue&)>& isList,
                                           std::vector<std::shared_ptr<const ZMDeferredValue>>& lists,
                                           std::string* problem) {
  Encoder encoder;
  encoder.isList = &isList;
  encoder.lists = &lists;
  // Slot numbers are taken from the size of lists, so it must start empty for the first slot to be
  // 0 and to match its index. When encoding fails, it may still hold the sources met before the
  // failure.
  lists.clear();
  encoder.out.push_back(static_cast<char>(kVersionWithLists));
  if (!encoder.append(value, 0)) {
    if (problem) *problem = std::move(encoder.problem);
    return std::nullopt;
  }
  // Nothing was written as a list: the plain form, which any reader of version 1 takes.
  if (lists.empty()) encoder.out[0] = static_cast<char>(kVersion);
  return std::move(encoder.out);
}

}  // namespace ZMStoreEncoding
