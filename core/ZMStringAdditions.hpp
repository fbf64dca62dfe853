#pragma once
// Additions to text: reading JSON, digit and number tests, and comparison that allows nil.

#include <string_view>

#include "platform/ZMObject.hpp"

// The text read as JSON, a bare number, text or literal at the top level included; nil for text
// that is not JSON. Reports nothing.
ZMObject jsonObject(std::string_view text);

// True when the text is non-empty and every character is a Unicode decimal digit (category Nd,
// so "٠١٢" and "１２" count, "½" and "²" do not). Text that is not UTF-8 gives false.
bool isNumericBool(std::string_view text);
// False for nil or a value that is not text, else isNumericBool of the text.
bool isNumericBoolWithString(const ZMObject& string);

// True when the whole text reads as a number (ZMNumberText: the same in every locale).
bool isNumberBool(std::string_view text);

// True when both are the very same object (two nils included) or equal texts; false when only one
// of them is nil.
bool stringIsEqualToString(const ZMObject& string, const ZMObject& otherString);
