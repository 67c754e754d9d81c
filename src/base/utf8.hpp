// UTF-8 helpers shared by the JSON writer, URL decoding and label clean-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::utf8 {

inline constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at text[i] and advances i past it. An invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF included) yields U+FFFD and advances
// by the maximal invalid prefix, as the Unicode standard recommends.
std::uint32_t decode_one(std::string_view text, std::size_t& i);

void append(std::string& out, std::uint32_t cp);

// UTF-16: a code point above U+FFFF is a pair of surrogates, high then low.
inline constexpr std::uint32_t FIRST_SUPPLEMENTARY = 0x10000;
inline constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
inline constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
inline constexpr std::uint32_t from_surrogates(std::uint32_t high, std::uint32_t low) {
    return FIRST_SUPPLEMENTARY + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// Hands `unit` the one or two UTF-16 code units of `cp`.
template <class Unit>
void utf16_units(std::uint32_t cp, Unit&& unit) {
    if (cp < FIRST_SUPPLEMENTARY) {
        unit(cp);
    } else {
        cp -= FIRST_SUPPLEMENTARY;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    }
}

// Whole-text conversions; invalid sequences become U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
std::string sanitize(std::string_view text);
bool valid(std::string_view text);
// At most `limit` code points (limit >= 1): a longer text keeps limit - 1 of them and ends in
// "…". Invalid sequences become U+FFFD.
std::string shortened(std::string_view text, std::size_t limit);

// A filesystem path from the client's UTF-8 text, and its UTF-8 text. The narrow conversions of
// std::filesystem use the ANSI code page on Windows, which turns a non-ASCII folder (a Chinese
// user name, say) into another folder.
std::filesystem::path to_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrune::utf8
