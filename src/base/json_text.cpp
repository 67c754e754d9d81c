/*
 * Writes JSON values as one line of ASCII and reads JSON text back under a depth limit. dump_json
 * walks the value through put_value, which calls itself for nested items and sends keys and
 * strings to put_json_string; that function relies on the utf8 helpers for non-ASCII text.
 * parse_json scans the brackets first and only then hands the text to nlohmann, turning its
 * exceptions into ValueError. The remaining functions query a parsed value and answer a wrong type
 * with false or an empty optional.
 */
#include "base/json_text.hpp"

#include <limits>
#include <string>

#include "base/errors.hpp"
#include "base/utf8.hpp"

namespace kestrune {
namespace {

void put_escape(std::string& out, std::uint32_t unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

// The cast makes the upper bound work where char is unsigned; where it is signed, bytes from 0x80
// up are negative and already fail the first test.
bool written_as_is(char c) { return c >= 0x20 && static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void put_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain text is copied in runs, not a character at a time.
        std::size_t run = i;
        while (run < text.size() && written_as_is(text[run])) ++run;
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) put_escape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = utf8::decode_one(text, i);  // advances i; U+FFFD for a bad sequence
        utf8::utf16_units(cp, [&](std::uint32_t unit) { put_escape(out, unit); });
    }
    out += '"';
}

namespace {

// Containers and strings are written here because a plain dump() would use its own spacing and
// leave non-ASCII text unescaped.
void put_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                put_json_string(out, it.key());
                out += ": ";
                put_value(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                put_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            put_json_string(out, value.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null: nlohmann's text is already the plain form.
            out += value.dump();
    }
}

// Counts brackets outside strings. Up to the first error the parser would meet, it sees strings
// where this scan does, so a prefix it accepts is never nested deeper than the scan allows.
void refuse_deep_nesting(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash shields exactly one character, so an escaped quote does not end the
            // string, and an escaped backslash does not shield the quote after it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The 64th open level passes and the 65th throws.
            if (++depth > JSON_DEPTH_LIMIT)
                throw ValueError("invalid JSON: nested deeper than " + std::to_string(JSON_DEPTH_LIMIT) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Closers are not matched by kind, and one with nothing open is ignored: the parser
            // reports such errors.
            --depth;
        }
    }
}

}  // namespace

std::string dump_json(const Json& value) {
    std::string out;
    put_value(out, value);
    return out;
}

Json parse_json(std::string_view text) {
    refuse_deep_nesting(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // The base class is caught because a number out of range, such as 1e999, raises a
        // different nlohmann exception from a syntax error.
        throw ValueError(std::string("invalid JSON: ") + e.what());
    }
}

bool is_integer(const Json& value) {
    return value.is_number_integer();  // booleans are not numbers in nlohmann
}

std::optional<std::int64_t> json_integer(const Json& value) {
    // Tested first because is_number_integer is also true of unsigned numbers. nlohmann parses
    // non-negative integers as unsigned, so 9223372036854775808 satisfies is_integer yet comes
    // back absent here.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Returns a copy. An empty string is a result of its own, distinct from the empty optional given
// for a missing member, a null or another type.
std::optional<std::string> json_text_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace kestrune
