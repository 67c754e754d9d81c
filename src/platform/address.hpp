// Address literals, read by the system's own parser (inet_pton), and their one canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::platform {

// The four bytes of a dotted-decimal IPv4 literal (no leading zeros), or nothing.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text);
// The sixteen bytes of an IPv6 literal (an IPv4 tail allowed, no zone), or nothing.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text);

bool is_ipv6_literal(const std::string& text);

// Canonical text of an IPv4 (dotted decimal) or IPv6 address (RFC 5952, hexadecimal groups
// only, so an IPv4 tail is written as two groups); nothing when `text` is neither.
std::optional<std::string> canonical_address(const std::string& text);

}  // namespace kestrune::platform
