#include "platform/address.hpp"

#include <cstdio>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace kestrune::platform {

namespace {

// The longest run of two or more zero groups is compressed, the first of equal runs.
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // Starting at length 1 keeps a single zero group from being compressed, and the strict
    // comparison below lets the first of equal runs win: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // One less than the run, because the loop's own step adds the last group.
            i += best_length - 1;
            continue;
        }
        // No separator at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
    return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
    std::array<std::uint8_t, 4> bytes{};
    // inet_pton returns 1 only on success; 0 means malformed text and -1 an error.
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool is_ipv6_literal(const std::string& text) { return parse_ipv6(text).has_value(); }

std::optional<std::string> canonical_address(const std::string& text) {
    if (auto v4 = parse_ipv4(text))
        return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
               std::to_string((*v4)[3]);
    if (auto v6 = parse_ipv6(text)) return format_ipv6(*v6);
    return std::nullopt;
}

}  // namespace kestrune::platform
