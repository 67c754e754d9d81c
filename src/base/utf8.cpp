/*
 * Converts between UTF-8, code points and filesystem paths. The text functions are built on
 * decode_one for reading and append for writing, so they agree on what counts as malformed. Both
 * put U+FFFD in place of bad input instead of failing, and valid is the function that tells such a
 * replacement from a U+FFFD really present in the text.
 */
#include "base/utf8.hpp"

namespace kestrune::utf8 {

// i must be below text.size() on entry. Each call moves it by at least one byte, which is what
// ends the callers' loops.
std::uint32_t decode_one(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int need;
    std::uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED
        // and values above U+10FFFF after F4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return REPLACEMENT;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= text.size()) {
            i = j;
            return REPLACEMENT;
        }
        unsigned char b = byte(j);
        unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            // Leaves the offending byte unread, as it may begin a character of its own: E2 82 41
            // yields U+FFFD and then A.
            i = j;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

void append(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out += static_cast<char32_t>(decode_one(text, i));
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append(out, cp);
    return out;
}

std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) append(out, decode_one(text, i));
    return out;
}

bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        std::uint32_t cp = decode_one(text, i);
        // The length and bytes are compared because a bad sequence decodes to the same value as a
        // properly encoded EF BF BD.
        if (cp == REPLACEMENT && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string shortened(std::string_view text, std::size_t limit) {
    std::u32string points = decode(text);
    if (points.size() <= limit) return encode(points);
    // With limit 5, abcdef keeps abcd and the ellipsis takes the fifth place.
    points.resize(limit - 1);
    return encode(points) + "…";
}

std::filesystem::path to_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kestrune::utf8
