// The client's JSON text form: one line, ", " between items, ": " after names, members in
// insertion order, every non-ASCII character as a \u escape, encoded as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune {

using Json = nlohmann::ordered_json;

// Writes a value in the client's form. Text that is not valid UTF-8 is written with U+FFFD
// in place of each bad sequence, so the output is always valid JSON.
std::string dump_json(const Json& value);
// One text in that form, quotes included, appended to `out`: for writers that build a line
// without a document.
void put_json_string(std::string& out, std::string_view text);

// Deepest nesting of arrays and objects that parse_json accepts. Copying, comparing and writing
// a value recurse once per level, so outside input nested deeper could exhaust a thread's stack;
// no document of the client comes near this.
inline constexpr int JSON_DEPTH_LIMIT = 64;

// Reads JSON text; white space (a carriage return included) around values is ignored.
// Malformed text, text that is not UTF-8, or nesting deeper than JSON_DEPTH_LIMIT is a
// ValueError, refused before any value is built.
Json parse_json(std::string_view text);

// An integer read from JSON: a number written without fraction or exponent. true and false
// are not integers.
bool is_integer(const Json& value);
std::optional<std::int64_t> json_integer(const Json& value);

// The text of a member when the value is an object holding a string there.
std::optional<std::string> json_text_member(const Json& object, std::string_view name);

}  // namespace kestrune
