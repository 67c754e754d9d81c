// UTF-8 helpers shared by the JSON writer, URL decoding and label clean-up.
#pragma once

#include <cstdint>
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

// Whole-text conversions; invalid sequences become U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
std::string sanitize(std::string_view text);
bool valid(std::string_view text);

}  // namespace kestrune::utf8
