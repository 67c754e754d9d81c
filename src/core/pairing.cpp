/*
 * Signs a device in by pairing: it asks the service for a challenge, shows the user code, then
 * polls with the device code until an answer other than pending comes or the time runs out. The
 * challenge is checked whole before anything is shown, so the polling can rely on its bounds.
 */
#include "core/pairing.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/api.hpp"

namespace kestrune {

namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::optional<std::int64_t> integer_in(const Json& object, std::string_view name, std::int64_t low, std::int64_t high) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    auto value = json_integer(*it);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

bool is_pending(const Json& answer) { return json_text_member(answer, "status") == "pending"; }

}  // namespace

// The length test comes first, which keeps text[5] and both ranges in bounds. 0A1B2-C3D4E passes;
// the same code in lower case does not.
bool is_user_code(std::string_view text) {
    if (text.size() != 11 || text[5] != '-') return false;
    return std::all_of(text.begin(), text.begin() + 5, is_upper_hex) &&
           std::all_of(text.begin() + 6, text.end(), is_upper_hex);
}

std::optional<DeviceChallenge> device_challenge(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto device_code = json_text_member(answer, "device_code");
    auto user_code = json_text_member(answer, "user_code");
    // A number out of range counts as missing and is not clamped: an interval of 4 rejects the
    // whole challenge.
    auto interval = integer_in(answer, "interval", 5, 30);
    auto expires_in = integer_in(answer, "expires_in", 60, 300);
    if (!device_code || !is_token(*device_code) || !user_code || !is_user_code(*user_code) || !interval || !expires_in)
        return std::nullopt;
    return DeviceChallenge{*device_code, *user_code, *interval, *expires_in};
}

std::string pairing_page(const std::string& origin) { return origin + "/desktop/pair"; }

Json DesktopAPI::authorize_device(const CancelFlag& cancelled, const ShowCode& show_code,
                                  const BrowserOpener& browser) const {
    auto challenge = device_challenge(request("/api/desktop/device/start", "POST", {}, {}, &cancelled));
    if (!challenge) throw ClientError(Code::invalid_response);
    const Clock& time = clock();
    // Counted from the arrival of the answer, so time spent showing the code and opening the
    // browser uses up part of it.
    const Duration deadline = time.now() + std::chrono::seconds(challenge->expires_in);
    const Duration interval = std::chrono::seconds(challenge->interval);

    const std::string url = pairing_page(origin);
    show_code(url, challenge->user_code);
    try {
        // The address is on screen; a browser that does not open is not a failure.
        (browser ? browser : system_browser())(url);
    } catch (...) {
    }

    Json payload = Json::object();
    payload["device_code"] = challenge->device_code;
    while (time.now() < deadline) {
        // The last wait is cut to the time left. With 60 seconds, an interval of 25 and instant
        // polls, the waits are 25, 25 and 10; the check after the third ends the loop without
        // another request.
        Duration remaining = std::max(Duration::zero(), deadline - time.now());
        if (time.wait(cancelled, std::min(interval, remaining))) throw ClientError(Code::cancelled);
        if (time.now() >= deadline) break;
        Json answer = request("/api/desktop/device/token", "POST", payload, {}, &cancelled);
        // Only a pending answer keeps the loop going; validate_session judges any other, and an
        // exception from request ends the pairing.
        if (answer.is_object() && is_pending(answer)) continue;
        return validate_session(answer);
    }
    throw ClientError(Code::authorization_timeout);
}

}  // namespace kestrune
