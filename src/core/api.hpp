// The client of the service's desktop API: origin validation, JSON requests with an optional
// bearer token, the mapping of every failure to a ClientError, the account operations, and the
// two authorization flows (device pairing in pairing.cpp, browser authorization in
// browser_auth.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/http.hpp"

namespace kestrune {

// Caps on what is read of an answer's body.
inline constexpr std::size_t SUCCESS_BODY_CAP = 65536;
inline constexpr std::size_t ERROR_BODY_CAP = 8192;
// Bound for connecting and for each wait for data.
inline constexpr std::chrono::milliseconds API_TIMEOUT{8000};

// The token form: exactly 43 ASCII letters, digits, '_' or '-'.
bool is_token(std::string_view text);

// The value itself once it is a session record (tokens of the token form, integer expiries);
// ClientError invalid_response otherwise. Extra members are kept.
const Json& validate_session(const Json& value);

// How long a service request still runs once a connect's cancellation flag is set: short enough
// that a cancel ends a stalled request within 0.3 s, long enough for an answer on its way, which
// may carry what the service grants once (an approved pairing, a renewed session) or what the
// attempt keeps (the catalogue).
inline constexpr std::chrono::milliseconds CANCEL_GRACE{200};

// Opens a URL in the default browser and reports whether that worked.
using BrowserOpener = std::function<bool(const std::string& url)>;
// The platform's own opener.
BrowserOpener system_browser();

// Receives the pairing page URL and the pairing code, on the calling thread.
using ShowCode = std::function<void(const std::string& url, const std::string& code)>;

class DesktopAPI {
public:
    // ClientError invalid_origin when the origin is not acceptable.
    explicit DesktopAPI(std::string_view origin);

    // The origin as given, less its trailing '/': the origin's identity throughout the client.
    const std::string origin;
    // No proxy, no redirects, verified TLS; also used directly for the installer download.
    const http::Client http;

    // The answer's JSON value (null for an empty body). ClientError api_unreachable,
    // invalid_response, cancelled, or the service's error code with the HTTP status.
    Json request(std::string_view path, std::string_view method = "GET", const std::optional<Json>& payload = {},
                 std::string_view token = {}, const CancelFlag* cancel = nullptr) const;

    // Both end as ClientError cancelled once `cancel` is set.
    Json refresh(const Json& session, const CancelFlag* cancel = nullptr) const;
    // With one provisioning retry; ClientError proxy_pending (409) while provisioning goes on.
    Json proxy_config(const Json& session, const CancelFlag* cancel = nullptr) const;
    Json usage(const Json& session) const;

    // Device pairing: a session record, or ClientError cancelled (also from a request in flight),
    // authorization_timeout, invalid_response, or a request's failure. The opener's failure is
    // ignored.
    Json authorize_device(const CancelFlag& cancelled, const ShowCode& show_code,
                          const BrowserOpener& browser = {}) const;
    // Browser authorization through the local redirect listener: a session record, or
    // ClientError browser_unavailable, cancelled, authorization_timeout, or the token request's
    // failure.
    Json authorize(const CancelFlag& cancelled, const BrowserOpener& browser = {}) const;
};

// An acceptable origin with its trailing '/' removed, or absent.
std::optional<std::string> validated_origin(std::string_view origin);

}  // namespace kestrune
