#include "platform/ZMJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ZMText.hpp"

namespace ZMJSON {
namespace {

// Accepts the same values as appendValue and must change along with it, or isValidJSONObject would
// promise what write() refuses.
bool isValidContent(const ZMObject& object) {
  switch (object.kind()) {
    case ZMObject::Kind::Null:
    case ZMObject::Kind::Bool:
    case ZMObject::Kind::Integer:
    case ZMObject::Kind::Unsigned:
    case ZMObject::Kind::String: return true;
    case ZMObject::Kind::Real: return std::isfinite(object.doubleValue());
    case ZMObject::Kind::Array:
      for (const ZMObject& element : object.arrayValue()) {
        if (!isValidContent(element)) return false;
      }
      return true;
    case ZMObject::Kind::Dictionary:
      for (const auto& entry : object.dictionaryValue()) {
        if (!isValidContent(entry.second)) return false;
      }
      return true;
    default: return false;
  }
}

// Where the first byte at or after `from` that is not printable ASCII, or is '"' or '\\', stands;
// the text's size when there is none. Eight bytes at a time: a byte below 0x20 or from 0x80, or
// equal to either mark, sets its high bit in the mask.
std::size_t nextByteNeedingCare(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasZeroByte = [](std::uint64_t word) { return (word - kOnes) & ~word; };
  const auto needsCare = [&](std::uint64_t word) {
    const std::uint64_t below = (word - kOnes * 0x20) & ~word;  // a byte below 0x20
    return (below | hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\')) | word) & kHighs;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine has the instructions: as signed bytes, those from
  // 0x80 are negative, so one "below 0x20" finds them and the control characters alike.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A bit for each of the sixteen bytes at `at` that needs care.
  const auto careMask = [&](std::size_t at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i care = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    return static_cast<unsigned>(_mm_movemask_epi8(care));
  };
  for (; i + 16 <= text.size(); i += 16) {
    const unsigned mask = careMask(i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i < text.size() && text.size() - from >= 16) {
    // The rest in one block ending with the text: the bytes it shares with the blocks before were
    // found clean, so the first byte it finds is at or after i.
    const std::size_t last = text.size() - 16;
    const unsigned mask = careMask(last);
    return mask != 0 ? last + static_cast<std::size_t>(__builtin_ctz(mask)) : text.size();
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (needsCare(word) != 0) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return text.size();
}

// Writes the text as a JSON string in one pass, then the tail: runs of printable ASCII as they
// stand, marks and control characters escaped, a UTF-8 sequence as it stands, and each byte that
// does not start one (the length its lead byte gives) replaced, so that the output is always JSON.
void appendEscaped(std::string& out, std::string_view text, std::string_view tail = {}) {
  static const char* const hex = "0123456789abcdef";
  std::size_t care = nextByteNeedingCare(text, 0);
  if (care == text.size()) {
    // Most texts (keys, names, ids) need no escape: quoted, tail and all, in one growth of the output.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2 + tail.size());
    char* quoted = out.data() + at;
    quoted[0] = '"';
    if (!text.empty()) std::memcpy(quoted + 1, text.data(), text.size());
    quoted[text.size() + 1] = '"';
    if (!tail.empty()) std::memcpy(quoted + text.size() + 2, tail.data(), tail.size());
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  for (;; care = nextByteNeedingCare(text, i)) {
    out.append(text.data() + i, care - i);
    if (care == text.size()) break;
    const char ch = text[care];
    const auto c = static_cast<unsigned char>(ch);
    i = care + 1;
    if (c >= 0x80) {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      const std::string_view piece = text.substr(care, length);
      if (piece.size() == length && ZMText::isValidUTF8(piece)) {
        out.append(piece);
        i = care + length;
      } else {
        out += "\xEF\xBF\xBD";
      }
      continue;
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.push_back('"');
  out.append(tail);
}

// Decimal digits written straight into the text, with no string of their own.
template <class Integer>
void appendInteger(std::string& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

void appendNewline(std::string& out, bool pretty, int level) {
  if (!pretty) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes the value; false, with the output left unfinished, at the first value JSON cannot hold.
// Checked as it is written: a separate check first would walk the whole value once more.
bool appendValue(std::string& out, const ZMObject& object, bool pretty, int level) {
  switch (object.kind()) {
    case ZMObject::Kind::Null:
      out.append("null", 4);
      return true;
    case ZMObject::Kind::Bool:
      if (object.boolValue()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return true;
    case ZMObject::Kind::Integer:
      appendInteger(out, object.integerValue());
      return true;
    case ZMObject::Kind::Unsigned:
      appendInteger(out, object.unsignedValue());
      return true;
    case ZMObject::Kind::Real:
      if (!std::isfinite(object.doubleValue())) return false;
      out += ZMText::shortestDouble(object.doubleValue());
      return true;
    case ZMObject::Kind::String:
      appendEscaped(out, object.stringValue());
      return true;
    case ZMObject::Kind::Array: {
      const ZMArray& array = object.arrayValue();
      out.push_back('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendNewline(out, pretty, level + 1);
        if (!appendValue(out, array[i], pretty, level + 1)) return false;
      }
      if (!array.empty()) appendNewline(out, pretty, level);
      out.push_back(']');
      return true;
    }
    case ZMObject::Kind::Dictionary: {
      const ZMDictionary& dictionary = object.dictionaryValue();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : dictionary) {
        if (!first) out.push_back(',');
        first = false;
        appendNewline(out, pretty, level + 1);
        appendEscaped(out, key, pretty ? ": " : ":");
        if (!appendValue(out, value, pretty, level + 1)) return false;
      }
      if (!dictionary.empty()) appendNewline(out, pretty, level);
      out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

// nlohmann's error for a number beyond the range of a double.
constexpr int kNumberOverflowError = 406;

// Builds ZMObjects straight from the parser's events.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::size_t maximumValueCount) : maximumValueCount_(maximumValueCount) {}

  ZMObject result;
  std::string error;
  // Tells read() that the parse failed on a number's size and not on its syntax, so a second try
  // makes sense.
  bool numberOverflowed = false;

  // Counted before it is built, so a text past the limit stops without growing the result;
  // returning false ends the parse.
  bool null() override { return counted() && add(ZMObject::null()); }
  bool boolean(bool value) override { return counted() && add(ZMObject(value)); }
  bool number_integer(number_integer_t value) override {
    return counted() && add(ZMObject(static_cast<std::int64_t>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!counted()) return false;
    // Non-negative integers that fit are plain integers; only larger ones need the unsigned kind.
    if (value <= static_cast<number_unsigned_t>(INT64_MAX)) return add(ZMObject(static_cast<std::int64_t>(value)));
    // So 9223372036854775807 is kept as a signed value and 9223372036854775808 as an unsigned one.
    return add(ZMObject(static_cast<std::uint64_t>(value)));
  }
  // Integers past 64 bits arrive here too, since the parser falls back to a double for them.
  bool number_float(number_float_t value, const string_t&) override {
    return counted() && add(ZMObject(static_cast<double>(value)));
  }
  bool string(string_t& value) override { return counted() && add(ZMObject(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!counted()) return false;
    // Bounds the open containers, and with them the recursion of code that later walks the result,
    // such as appendValue.
    if (stack_.size() >= static_cast<std::size_t>(kMaximumDepth)) return fail("JSON text is nested too deeply");
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool key(string_t& value) override {
    // Held until the value is complete, which for a nested container can be many events later.
    stack_.back().pendingKey = std::move(value);
    return true;
  }
  bool end_object() override {
    // Popped before add(), so that the finished container lands in its parent, or becomes the
    // result when it was the outermost.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(ZMObject(std::move(frame.dictionary)));
  }
  bool start_array(std::size_t) override {
    if (!counted()) return false;
    if (stack_.size() >= static_cast<std::size_t>(kMaximumDepth)) return fail("JSON text is nested too deeply");
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(ZMObject(std::move(frame.array)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) override {
    numberOverflowed = exception.id == kNumberOverflowError;
    return fail(exception.what());
  }

 private:
  // One container still open. isDictionary says which of array and dictionary is in use, and
  // pendingKey belongs to the frame because a nested dictionary has keys of its own.
  struct Frame {
    bool isDictionary;
    ZMArray array;
    ZMDictionary dictionary;
    std::string pendingKey;
  };

  bool add(ZMObject value) {
    if (stack_.empty()) {
      result = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.isDictionary) {
      // A repeated key keeps the later value.
      frame.dictionary.setObject(std::move(value), std::move(frame.pendingKey));
    } else {
      frame.array.push_back(std::move(value));
    }
    return true;
  }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Counts one more value; false past the limit.
  bool counted() {
    if (++valueCount_ <= maximumValueCount_) return true;
    return fail("JSON text holds more than " + std::to_string(maximumValueCount_) + " values");
  }

  const std::size_t maximumValueCount_;
  // Containers count as one value each and keys not at all: {"a":[1,2]} makes 4.
  std::size_t valueCount_ = 0;
  std::vector<Frame> stack_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of a JSON number's first significant digit (0 for 1 to 9.9, -1 for 0.1 to
// 0.99, ...); saturates far beyond a double's range.
std::int64_t leadingPowerOfTen(std::string_view number) {
  // Capping the counts here keeps the exponent's times ten and the final sum well inside 64 bits.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t i = !number.empty() && number[0] == '-' ? 1 : 0;
  std::int64_t integerDigits = 0;
  for (; i < number.size() && isDigit(number[i]); ++i) {
    if (integerDigits > 0 || number[i] != '0') integerDigits = std::min(integerDigits + 1, kFar);
  }
  std::int64_t leadingFractionZeros = 0;
  if (i < number.size() && number[i] == '.') {
    bool significant = integerDigits > 0;
    for (++i; i < number.size() && isDigit(number[i]); ++i) {
      if (significant) continue;
      if (number[i] == '0') {
        leadingFractionZeros = std::min(leadingFractionZeros + 1, kFar);
      } else {
        significant = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size() && isDigit(number[i]); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), kFar);
    if (negative) exponent = -exponent;
  }
  // 123.4 has three integer digits and gives 2; 0.05 has one zero after the point and gives -2, so
  // 0.05e3 gives 1, as 50 should.
  return (integerDigits > 0 ? integerDigits - 1 : -(leadingFractionZeros + 1)) + exponent;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero has to stand alone: for 01 the scan stops at the 1 and the last line returns
  // false.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// True for a JSON number too large for a double; one too small reads as zero anyway.
bool isBeyondDoubleRange(std::string_view number) {
  // The scan in withNumbersInRange also collects runs such as 1-2, which must stay as they are so
  // that the second parse still refuses them.
  if (!isJSONNumber(number)) return false;
  double value = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  // from_chars reports too large and too small with the same error; the sign of the power tells
  // them apart, 400 for 1e400 and -400 for 1e-400.
  return error == std::errc::result_out_of_range && stop == end && leadingPowerOfTen(number) > 0;
}

// The text with every number beyond the range of a double written as the largest finite double of
// its sign; nothing when it holds none. Strings are passed over whole, escapes included.
std::optional<std::string> withNumbersInRange(std::string_view text) {
  std::string out;
  std::size_t copiedTo = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // An escaped quote must not end the string, or digits after it would be taken for a
        // number.
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || isDigit(c)) {
      const std::size_t start = i;
      for (++i; i < text.size() && std::string_view("0123456789.eE+-").find(text[i]) != std::string_view::npos; ++i) {
      }
      const std::string_view number = text.substr(start, i - start);
      // Nothing is copied yet: the run goes out with the text before the next replacement, or at
      // the end.
      if (!isBeyondDoubleRange(number)) continue;
      out.append(text.substr(copiedTo, start - copiedTo));
      // The largest double, with enough digits to read back as exactly that, so the second parse
      // cannot overflow on it.
      out += c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      copiedTo = i;
    } else {
      ++i;
    }
  }
  if (copiedTo == 0) return std::nullopt;
  out.append(text.substr(copiedTo));
  return out;
}

bool parse(std::string_view text, Builder& builder) {
  try {
    // The last argument makes anything but white space after the value an error.
    return nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& exception) {
    builder.error = exception.what();
  } catch (...) {
    builder.error = "JSON text could not be read";
  }
  return false;
}

}  // namespace

bool isValidJSONObject(const ZMObject& object) {
  // The depth first: the content is then followed no deeper than the limit.
  return (object.isArray() || object.isDictionary()) && object.depth() <= kMaximumDepth && isValidContent(object);
}

std::optional<std::string> write(const ZMObject& object, bool prettyPrinted, std::string* errorMessage) {
  if (object.depth() > kMaximumDepth) {
    if (errorMessage) *errorMessage = "Invalid JSON write: it nests deeper than " + std::to_string(kMaximumDepth);
    return std::nullopt;
  }
  std::string out;
  if (!(object.isArray() || object.isDictionary()) || !appendValue(out, object, prettyPrinted, 0)) {
    if (errorMessage) *errorMessage = "Invalid type in JSON write (" + std::string(ZMObject::kindName(object.kind())) + ")";
    return std::nullopt;
  }
  return out;
}

bool appendCompact(std::string& out, const ZMObject& value, int level) {
  if (level + value.depth() > kMaximumDepth) return false;
  return appendValue(out, value, false, level);
}

void appendKey(std::string& out, std::string_view key) { appendEscaped(out, key, ":"); }

void appendString(std::string& out, std::string_view text) { appendEscaped(out, text); }

std::optional<std::string> writeObject(std::span<const ZMJSONEntry> entries) {
  // Sized once for keys, text values and marks: the text is not moved while it grows.
  std::size_t size = 2;
  for (const ZMJSONEntry& entry : entries) {
    size += entry.key.size() + 4 + (entry.value->isString() ? entry.value->stringValue().size() + 2 : 24);
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const ZMJSONEntry& entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    appendEscaped(out, entry.key, ":");
    if (!appendCompact(out, *entry.value, 1)) return std::nullopt;
  }
  out.push_back('}');
  return out;
}

ZMObject read(std::string_view text, std::string* errorMessage) {
  return read(text, std::numeric_limits<std::size_t>::max(), errorMessage);
}

ZMObject read(std::string_view text, std::size_t maximumValueCount, std::string* errorMessage) {
  auto builder = std::make_unique<Builder>(maximumValueCount);
  bool ok = parse(text, *builder);
  // One number out of range makes no document unreadable: read again with such numbers in range.
  if (!ok && builder->numberOverflowed) {
    if (const std::optional<std::string> inRange = withNumbersInRange(text)) {
      // A Builder serves one parse: the first still holds its open frames and its value count.
      builder = std::make_unique<Builder>(maximumValueCount);
      ok = parse(*inRange, *builder);
    }
  }
  if (!ok || builder->result.isNil()) {
    if (errorMessage) *errorMessage = builder->error.empty() ? "JSON text could not be read" : builder->error;
    return ZMObject();
  }
  return std::move(builder->result);
}

}  // namespace ZMJSON
