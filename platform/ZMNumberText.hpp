#pragma once
// Reading numbers from text, the same way in every locale.
//
// The grammar: an optional sign ("+" or "-"), then digits, which may be grouped by "," in groups of
// three ("1,234,567"), then at most one "." followed by digits; at least one digit in all, and
// nothing else: no blanks, no "nan" or "inf", no hexadecimal, no exponent.

#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZMNumberText {

// The number the text denotes: an integer when it has no ".", and fits; else a real. nil when the
// text does not follow the grammar.
ZMObject parse(std::string_view text);

}  // namespace ZMNumberText
