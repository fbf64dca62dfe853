#pragma once
// JSON reading and writing for ZMObject values.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ZMObject.hpp"

namespace ZMJSON {

// Deepest nesting of arrays and dictionaries that reading accepts.
inline constexpr int kMaximumDepth = 512;

// True only for an array or a dictionary whose contents are strings, finite numbers, booleans,
// nulls, arrays and dictionaries, nested no deeper than kMaximumDepth.
bool isValidJSONObject(const ZMObject& object);

// UTF-8 JSON text of a valid JSON object: compact, or pretty-printed with two-space indentation.
// Booleans are written as true/false, integers as integers, reals shortest-round-trip. Nothing
// (and a message) when the object is not a valid JSON object; a value nested deeper than
// kMaximumDepth is refused before any of it is written.
std::optional<std::string> write(const ZMObject& object, bool prettyPrinted,
                                 std::string* errorMessage = nullptr);

// Appends the compact text of a value at a nesting level (the number of arrays and objects around
// it), as write() writes it there; false, with `out` unfinished, when the value is no JSON or would
// nest deeper than kMaximumDepth.
bool appendCompact(std::string& out, const ZMObject& value, int level);
// Appends a key of an object and its colon, as write() writes them in compact text.
void appendKey(std::string& out, std::string_view key);
// Appends a text as write() writes a string value.
void appendString(std::string& out, std::string_view text);

// One entry of an object written by writeObject: its key and its value.
struct ZMJSONEntry {
  std::string_view key;
  const ZMObject* value;
};

// The compact text that write() gives for a dictionary holding these entries in this order (the
// caller keeps the keys unique), without the dictionary being made; nothing when a value is not
// JSON or nests too deeply.
std::optional<std::string> writeObject(std::span<const ZMJSONEntry> entries);

// Reads JSON text, a bare scalar at the top level included. Gives nil and a message for text that
// is not JSON (malformed, not UTF-8, nested deeper than kMaximumDepth); never throws. A number
// beyond the range of a double reads as the largest finite double of its sign.
ZMObject read(std::string_view text, std::string* errorMessage = nullptr);

// The same, refusing as not JSON a document of more than maximumValueCount values (every null,
// boolean, number, string, array and object counts; keys do not), so that a hostile text cannot
// make the reader build more than that.
ZMObject read(std::string_view text, std::size_t maximumValueCount, std::string* errorMessage = nullptr);

}  // namespace ZMJSON
