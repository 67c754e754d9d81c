// Device pairing: the challenge the service issues and its rules. The flow itself is
// DesktopAPI::authorize_device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace kestrune {

struct DeviceChallenge {
    std::string device_code;      // token form; sent back with every poll, never shown
    std::string user_code;        // XXXXX-XXXXX, upper-case hexadecimal
    std::int64_t interval = 0;    // seconds between polls, 5 to 30
    std::int64_t expires_in = 0;  // seconds the pairing stays open, 60 to 300
};

// The pairing code form: two groups of five upper-case hexadecimal digits joined by '-'.
bool is_user_code(std::string_view text);

// The challenge in an answer of the pairing start, or absent when any member breaks its rule.
std::optional<DeviceChallenge> device_challenge(const Json& answer);

// The page where the user types the pairing code.
std::string pairing_page(const std::string& origin);

}  // namespace kestrune
