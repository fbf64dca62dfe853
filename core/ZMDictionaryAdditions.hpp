#pragma once
// Additions to the dictionary kind of ZMObject: its JSON text, and the placeholder that stands for a
// missing value in log dictionaries.

#include <optional>
#include <string>

#include "platform/ZMObject.hpp"

// The dictionary as UTF-8 JSON text, pretty-printed or compact. Nothing for a nil dictionary. A
// dictionary that is not a valid JSON object gives nothing and is reported: a warning through the
// logger and, when the logger writes warnings, a "Non-JSON Dictionary: " console record with the
// dictionary's description.
std::optional<std::string> jsonStringWithPrettyPrintBool(const ZMObject& dictionary, bool prettyPrintBool);

// The object itself, or the text "(nil)" for nil: log dictionaries cannot hold a missing value.
ZMObject dictionaryValueWithObject(const ZMObject& object);
