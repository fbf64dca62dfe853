/*
 * Tests and compares text. The digit test walks UTF-8 one code point at a time, taking ASCII
 * digits directly and looking the others up in a table of ranges. JSON reading and number parsing
 * are left to the platform's readers.
 */
#include "core/ZMStringAdditions.hpp"

#include <algorithm>

#include "core/ZMDecimalDigitRanges.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNumberText.hpp"
#include "platform/ZMText.hpp"

namespace {

// The binary search needs the ranges in ascending order and without overlap.
bool isDecimalDigit(char32_t codePoint) {
  const auto& ranges = ZMDecimalDigitRanges::kRanges;
  // The first range whose last code point is not below codePoint is the only one that may hold it.
  auto found = std::lower_bound(ranges.begin(), ranges.end(), codePoint,
                                [](const ZMDecimalDigitRanges::Range& range, char32_t c) { return range.last < c; });
  return found != ranges.end() && found->first <= codePoint;
}

// Decodes the code point at text[i] of well-formed UTF-8 and moves i past it.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  // The lead byte alone decides the length. For the bytes D9 A0 there is one continuation byte and
  // the mask is 0x1F, so 0x19 shifted left by 6, with 0x20 added, gives U+0660.
  const unsigned char lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  const std::size_t continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t codePoint = lead & (0x3F >> continuation);
  for (std::size_t k = 0; k < continuation; ++k) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return codePoint;
}

}  // namespace

ZMObject jsonObject(std::string_view text) { return ZMJSON::read(text); }

bool isNumericBool(std::string_view text) {
  // The UTF-8 check must come before the loop: nextCodePoint relies on the lead byte and would
  // read past the end of a truncated sequence.
  if (text.empty() || !ZMText::isValidUTF8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // Only this branch steps i itself; in the other one nextCodePoint has already moved it.
      ++i;
    } else if (!isDecimalDigit(nextCodePoint(text, i))) {
      return false;
    }
  }
  return true;
}

bool isNumericBoolWithString(const ZMObject& string) { return string.isString() && isNumericBool(string.stringValue()); }

bool isNumberBool(std::string_view text) { return !ZMNumberText::parse(text).isNil(); }

bool stringIsEqualToString(const ZMObject& string, const ZMObject& otherString) {
  if (ZMObject::identical(string, otherString)) return true;
  return string.isString() && otherString.isString() && string.stringValue() == otherString.stringValue();
}
