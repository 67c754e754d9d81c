// Browser authorization: the PKCE values, the launch URL and the one-shot local redirect
// listener that receives the authorization code. The flow itself is DesktopAPI::authorize.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.hpp"

namespace kestrune {

// Each listener wait for a connection, and the bound for every socket operation of one.
inline constexpr std::chrono::milliseconds CALLBACK_WAIT{250};
inline constexpr std::chrono::milliseconds CALLBACK_SOCKET_TIMEOUT{2000};
// How long the user has to authorize in the browser.
inline constexpr std::chrono::seconds AUTHORIZE_TIMEOUT{300};
// Most query fields a callback may carry.
inline constexpr std::size_t CALLBACK_MAX_FIELDS = 8;

struct Pkce {
    std::string state;      // 32 random bytes, URL-safe Base64: token form
    std::string verifier;   // 48 random bytes, URL-safe Base64: 64 characters
    std::string challenge;  // URL-safe Base64 of SHA-256 of the verifier
};
Pkce make_pkce();
// The challenge for a verifier (S256).
std::string pkce_challenge(std::string_view verifier);

std::string launch_url(const std::string& origin, std::uint16_t port, const Pkce& pkce);

// The outcome of looking at one callback request.
struct CallbackReply {
    int status;                       // 200, 400 or 501
    std::optional<std::string> code;  // set only with 200
};
// Checks one request head (request line and headers, without the blank line) against the
// listener's port and the expected state.
CallbackReply check_callback(std::string_view head, std::uint16_t port, std::string_view state);

// The exact bytes of the reply for a status of check_callback.
std::string callback_response(int status);

class RedirectListener {
public:
    // Opens on 127.0.0.1 with a port the system chooses; IoError when it cannot.
    explicit RedirectListener(std::string state);
    std::uint16_t port() const;
    std::string callback_url() const;
    // Serves at most one request, waiting up to CALLBACK_WAIT for it to arrive.
    void handle_request();
    const std::optional<std::string>& code() const { return code_; }
    void close();

private:
    std::unique_ptr<platform::LoopbackListener> listener_;
    std::uint16_t port_;
    std::string state_;
    std::optional<std::string> code_;
};

}  // namespace kestrune
