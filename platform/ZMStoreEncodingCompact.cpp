#include "platform/ZMStoreEncodingCompact.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingFormat.hpp"

namespace ZMStoreEncoding {
namespace {

// The index of each key in the order it was first added: one open-addressed table of indices in a
// vector, so that a row's hundred texts cost no allocation each, as a node-based map's would.
template <class Key, class Hash>
class FirstIndexTable {
 public:
  // The key's index, and whether it was added now (with the next index).
  std::pair<std::size_t, bool> tryAdd(const Key& key) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = Hash{}(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) {
        slots_[slot] = static_cast<std::uint32_t>(keys_.size() + 1);
        keys_.push_back(key);
        return {keys_.size() - 1, true};
      }
      if (keys_[held - 1] == key) return {held - 1, false};
    }
  }
  // In the order they were added.
  const std::vector<Key>& keys() const { return keys_; }
  std::size_t size() const { return keys_.size(); }

 private:
  void grow() {
    if (keys_.empty()) keys_.reserve(32);
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t index = 0; index < keys_.size(); ++index) {
      std::size_t slot = Hash{}(keys_[index]) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(index + 1);
    }
    slots_ = std::move(slots);
  }

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // index + 1 of the key there; 0 for none
};

// Numbers spread by a multiply: their low bits (a date's, say) are much alike.
struct NumberHash {
  std::size_t operator()(std::uint64_t bits) const { return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32); }
};

enum class Walk {
  Compacting,  // plain to compact
  Expanding,   // compact to plain
  Checking,    // compact, checked as a decoder of the plain bytes would, nothing written
  Skipping,    // compact bytes checked before, walked past: nothing checked again nor written
};

// One walk over an encoded value, read in one form and written in the other. The structure is
// checked as it goes (counts, nesting, tags, lengths); a key given twice in a dictionary only when
// checking: otherwise the decoder of the plain bytes finds it.
class Transcoder {
 public:
  Transcoder(std::string_view in, Walk walk, const std::vector<std::string>* shared = nullptr)
      : rest_(in), walk_(walk), fromCompactBool_(walk != Walk::Compacting), writesBool_(walk == Walk::Compacting || walk == Walk::Expanding) {
    if (!shared) return;
    // Counted as spelt out before the value's own texts.
    for (const std::string& text : *shared) {
      if (fromCompactBool_) {
        readTexts_.push_back(text);
      } else {
        writtenTexts_.tryAdd(text);
      }
    }
    sharedCount_ = shared->size();
  }

  // Compacting: the texts spelt out, in order (the shared ones first).
  std::vector<std::string_view> spelt() const {
    const std::vector<std::string_view>& texts = writtenTexts_.keys();
    return std::vector<std::string_view>(texts.begin() + static_cast<std::ptrdiff_t>(std::min(sharedCount_, texts.size())),
                                         texts.end());
  }

  std::string out;
  std::string problem;
  // Checking: the nesting of the value walked last (0 for no container), and the top count.
  int nested = 0;
  std::uint64_t topCount = 0;

  bool atEnd() const { return rest_.empty(); }

  // Skipping: the text under the key at the top of a dictionary, when it is one.
  bool topLevelText(std::string_view key, std::string& found) {
    std::uint8_t tag = 0;
    std::uint64_t count = 0;
    if (!byte(tag) || tag != kDictionary || !varint(count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view name;
      if (!text(name)) return false;
      if (name != key) {
        if (!value(1)) return false;
        continue;
      }
      std::string_view bytes;
      if (!byte(tag) || tag != kString || !text(bytes)) return false;
      found.assign(bytes);
      return true;
    }
    return false;
  }

  bool value(int depth) {
    nested = 0;
    std::uint8_t tag = 0;
    if (!byte(tag)) return false;
    switch (tag) {
      case kNull:
      case kFalse:
      case kTrue: write(tag); return true;
      case kInteger:
      case kUnsigned:
      case kListReference: {
        // As it stands, to the byte.
        const char* const begin = rest_.data();
        std::uint64_t ignored = 0;
        if (!varint(ignored)) return false;
        if (tag == kListReference && walk_ == Walk::Checking) return fail("unknown tag " + std::to_string(tag));
        write(tag);
        if (writesBool_) {
          out.append(begin, static_cast<std::size_t>(rest_.data() - begin));
        } else {
          expandedBytes_ += static_cast<std::size_t>(rest_.data() - begin);
        }
        return true;
      }
      case kReal:
      case kDate:
      case kRepeatedReal:
      case kRepeatedDate: {
        std::uint64_t bits = 0;
        if (!number(tag, bits)) return false;
        writeNumber(tag == kReal || tag == kRepeatedReal ? kReal : kDate, bits);
        return withinBound();
      }
      case kString:
      case kData: {
        std::string_view bytes;
        if (!text(bytes)) return false;
        write(tag);
        writeText(bytes);
        return withinBound();
      }
      case kArray:
      case kDictionary: {
        if (depth >= kMaximumDepth) return fail("it nests deeper than " + std::to_string(kMaximumDepth));
        std::uint64_t count = 0;
        if (!varint(count)) return false;
        // Every element takes at least one byte.
        if (count > rest_.size()) return fail("it ends early");
        write(tag);
        writeVarint(count);
        if (depth == 0) topCount = count;
        const std::size_t keysBefore = keys_.size();
        int deepest = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
          if (tag == kDictionary) {
            std::string_view key;
            if (!text(key)) return false;
            writeText(key);
            if (walk_ == Walk::Checking) keys_.push_back(key);
          }
          if (!value(depth + 1)) return false;
          deepest = std::max(deepest, nested);
        }
        nested = deepest + 1;
        if (walk_ == Walk::Checking && tag == kDictionary && !takeDistinctKeys(keys_, keysBefore)) {
          return fail("a dictionary repeats a key");
        }
        return withinBound();
      }
      default: return fail("unknown tag " + std::to_string(tag));
    }
  }

  bool fail(std::string reason) {
    if (problem.empty()) problem = std::move(reason);
    return false;
  }

 private:
  // Checking counts the plain bytes that expanding would write, to the byte.
  void write(std::uint8_t tag) {
    if (writesBool_) {
      out.push_back(static_cast<char>(tag));
    } else {
      ++expandedBytes_;
    }
  }


  bool byte(std::uint8_t& b) {
    if (rest_.empty()) return fail("it ends early");
    b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }

  bool varint(std::uint64_t& v) {
    const char* reason = nullptr;
    return readVarint(rest_, v, reason) || fail(reason);
  }

  bool text(std::string_view& bytes) {
    std::uint64_t head = 0;
    if (!varint(head)) return false;
    std::uint64_t length = head;
    if (fromCompactBool_) {
      if (head & 1) {
        const std::uint64_t index = head >> 1;
        if (index >= readTexts_.size()) return fail("a text it repeats is missing");
        bytes = readTexts_[static_cast<std::size_t>(index)];
        return true;
      }
      length = head >> 1;
    }
    if (length > rest_.size()) return fail("it ends early");
    bytes = rest_.substr(0, static_cast<std::size_t>(length));
    rest_.remove_prefix(static_cast<std::size_t>(length));
    if (fromCompactBool_ && bytes.size() >= kMinimumSharedBytes) readTexts_.push_back(bytes);
    return true;
  }

  bool number(std::uint8_t tag, std::uint64_t& bits) {
    if (tag == kRepeatedReal || tag == kRepeatedDate) {
      std::uint64_t index = 0;
      if (!fromCompactBool_) return fail("unknown tag " + std::to_string(tag));
      if (!varint(index)) return false;
      if (index >= readNumbers_.size()) return fail("a number it repeats is missing");
      bits = readNumbers_[static_cast<std::size_t>(index)];
      return true;
    }
    if (rest_.size() < 8) return fail("it ends early");
    bits = 0;
    for (int shift = 0; shift < 64; shift += 8) {
      bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest_.front())) << shift;
      rest_.remove_prefix(1);
    }
    if (fromCompactBool_) readNumbers_.push_back(bits);
    return true;
  }

  void writeVarint(std::uint64_t v) {
    if (writesBool_) {
      appendVarint(out, v);
    } else {
      expandedBytes_ += varintSize(v);
    }
  }

  void writeText(std::string_view bytes) {
    if (!writesBool_) {
      expandedBytes_ += varintSize(bytes.size()) + bytes.size();
      return;
    }
    if (fromCompactBool_) {
      writeVarint(bytes.size());
    } else if (bytes.size() < kMinimumSharedBytes) {
      writeVarint(std::uint64_t{bytes.size()} << 1);
    } else {
      const auto [index, added] = writtenTexts_.tryAdd(bytes);
      if (!added) {
        writeVarint((std::uint64_t{index} << 1) | 1);
        return;
      }
      writeVarint(std::uint64_t{bytes.size()} << 1);
    }
    out.append(bytes);
  }

  void writeNumber(Tag tag, std::uint64_t bits) {
    if (!writesBool_) {
      expandedBytes_ += 9;
      return;
    }
    if (!fromCompactBool_) {
      const auto [index, added] = writtenNumbers_.tryAdd(bits);
      if (!added) {
        out.push_back(static_cast<char>(tag == kReal ? kRepeatedReal : kRepeatedDate));
        writeVarint(index);
        return;
      }
    }
    appendTaggedNumber(out, tag, bits);
  }

  // Repeats let a small row stand for a huge one: expanding stops at what a compact row may hold.
  bool withinBound() {
    const std::size_t plainBytes = writesBool_ ? out.size() : expandedBytes_ + 1;  // with the version byte
    return plainBytes <= kMaximumCompactedBytes + 1 ||
           fail("it expands past " + std::to_string(kMaximumCompactedBytes) + " bytes");
  }

  std::string_view rest_;
  const Walk walk_;
  const bool fromCompactBool_;
  const bool writesBool_;
  std::vector<std::string_view> keys_;  // checking: the keys of the dictionaries being walked
  std::size_t expandedBytes_ = 0;       // checking: what expanding would write
  // Expanding: the texts and numbers spelt out so far, in order.
  std::vector<std::string_view> readTexts_;
  std::vector<std::uint64_t> readNumbers_;
  // Compacting: the index of each text and number spelt out so far.
  FirstIndexTable<std::string_view, std::hash<std::string_view>> writtenTexts_;
  FirstIndexTable<std::uint64_t, NumberHash> writtenNumbers_;
  std::size_t sharedCount_ = 0;
};

}  // namespace

namespace {

std::string compactWith(std::string plain, const std::vector<std::string>* shared) {
  if (plain.size() < 2 || plain.size() > kMaximumCompactedBytes) return plain;
  const auto version = static_cast<std::uint8_t>(plain.front());
  if (version != kVersion && version != kVersionWithLists) return plain;
  Transcoder transcoder(std::string_view(plain).substr(1), Walk::Compacting, shared);
  transcoder.out.reserve(plain.size() / 2);
  transcoder.out.push_back(static_cast<char>(kVersionCompact));
  transcoder.out.push_back(static_cast<char>(version));
  if (!transcoder.value(0) || !transcoder.atEnd() || transcoder.out.size() >= plain.size()) return plain;
  return std::move(transcoder.out);
}

}  // namespace

std::string compact(std::string plain) { return compactWith(std::move(plain), nullptr); }

std::string compact(std::string plain, const std::vector<std::string>& shared) {
  return compactWith(std::move(plain), &shared);
}

std::vector<std::string> sharedTexts(std::string_view plain, std::size_t longest) {
  std::vector<std::string> texts;
  if (plain.size() < 2) return texts;
  const auto version = static_cast<std::uint8_t>(plain.front());
  if (version != kVersion && version != kVersionWithLists) return texts;
  Transcoder transcoder(plain.substr(1), Walk::Compacting);
  if (!transcoder.value(0) || !transcoder.atEnd()) return texts;
  for (const std::string_view text : transcoder.spelt()) {
    if (text.size() <= longest) texts.emplace_back(text);
  }
  return texts;
}

namespace {

bool refusal(std::string* problem, std::string reason) {
  if (problem) *problem = std::move(reason);
  return false;
}

// The plain version the compact bytes stand for, when they are compact bytes.
bool compactVersion(std::string_view compactBytes, std::uint8_t& version, std::string* problem) {
  if (compactBytes.size() < 2 || static_cast<std::uint8_t>(compactBytes[0]) != kVersionCompact) {
    return refusal(problem, "it is not in the compact form");
  }
  version = static_cast<std::uint8_t>(compactBytes[1]);
  if (version != kVersion && version != kVersionWithLists) {
    return refusal(problem, "unknown encoding version " + std::to_string(version) + " in the compact form");
  }
  return true;
}

}  // namespace

bool checkCompact(std::string_view compactBytes, CompactShape& shape, std::string* problem) {
  std::uint8_t version = 0;
  if (!compactVersion(compactBytes, version, problem)) return false;
  if (version != kVersion) return refusal(problem, "unknown encoding version " + std::to_string(version));
  Transcoder transcoder(compactBytes.substr(2), Walk::Checking);
  if (!compactBytes.substr(2).empty()) shape.tag = static_cast<std::uint8_t>(compactBytes[2]);
  if (!transcoder.value(0)) return refusal(problem, std::move(transcoder.problem));
  if (!transcoder.atEnd()) return refusal(problem, "bytes follow the value");
  shape.count = static_cast<std::size_t>(transcoder.topCount);
  shape.depth = transcoder.nested;
  return true;
}

namespace {

std::optional<std::string> expandWith(std::string_view compactBytes, const std::vector<std::string>* shared,
                                      std::string* problem) {
  const auto refuse = [problem](std::string reason) -> std::optional<std::string> {
    refusal(problem, std::move(reason));
    return std::nullopt;
  };
  std::uint8_t version = 0;
  std::string reason;
  if (!compactVersion(compactBytes, version, &reason)) return refuse(std::move(reason));
  Transcoder transcoder(compactBytes.substr(2), Walk::Expanding, shared);
  transcoder.out.reserve(std::min(compactBytes.size() * 3, kMaximumCompactedBytes));
  transcoder.out.push_back(static_cast<char>(version));
  if (!transcoder.value(0)) return refuse(std::move(transcoder.problem));
  if (!transcoder.atEnd()) return refuse("bytes follow the value");
  return std::move(transcoder.out);
}

}  // namespace

std::optional<std::string> expand(std::string_view compactBytes, std::string* problem) {
  return expandWith(compactBytes, nullptr, problem);
}

std::optional<std::string> expand(std::string_view compactBytes, const std::vector<std::string>& shared,
                                  std::string* problem) {
  return expandWith(compactBytes, &shared, problem);
}

std::optional<std::string> compactTopLevelText(std::string_view compactBytes, std::string_view key) {
  std::uint8_t version = 0;
  if (!compactVersion(compactBytes, version, nullptr)) return std::nullopt;
  Transcoder transcoder(compactBytes.substr(2), Walk::Skipping);
  std::string found;
  if (!transcoder.topLevelText(key, found)) return std::nullopt;
  return found;
}

}  // namespace ZMStoreEncoding
