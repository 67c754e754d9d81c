/*
 * Talks JSON over HTTP to one server origin, checked once when a DesktopAPI is made. refresh,
 * proxy_config and usage take the token they need from the session and go through request, which
 * sends the call and parses the answer. There a stopped transfer becomes cancelled, another
 * transfer failure api_unreachable, unreadable JSON invalid_response, and a status outside 200 to
 * 299 the code the server names.
 */
#include "core/api.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "core/url.hpp"
#include "platform/browser.hpp"

namespace kestrune {

namespace {

bool is_port_text(std::string_view port) {
    // The length limit comes before std::stoi so that the number fits an int: "99999" converts and
    // then fails the range, while a longer text could make stoi throw.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

// Leading zeros make a long port text that is still a valid number ("000443").
std::string_view strip_zeros(std::string_view port) {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    return port;
}

std::string token_of(const Json& session, std::string_view name) {
    auto text = json_text_member(session, name);
    if (!text) throw ClientError(Code::invalid_response);
    return *text;
}

// The code an error answer names, or api_error.
std::string error_code_of(http::Response& response) {
    std::string body;
    try {
        body = response.read_up_to(ERROR_BODY_CAP);
    } catch (const http::TransferError& error) {
        // A stop is passed on for request to report as cancelled. Any other transfer failure loses
        // only the code's name, and the caller still gets the HTTP status with api_error.
        if (error.kind() == http::FailureKind::stopped) throw;
        return std::string(code_key(Code::api_error));
    }
    if (body.size() > ERROR_BODY_CAP) return std::string(code_key(Code::api_error));
    try {
        if (auto code = json_text_member(parse_json(body), "error")) return *code;
    } catch (const ValueError&) {
    }
    return std::string(code_key(Code::api_error));
}

}  // namespace

bool is_token(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

// Returns its own argument, not a copy: a caller that passes a temporary must copy the result
// within the same expression, as refresh does by returning it by value.
const Json& validate_session(const Json& value) {
    auto token_member = [&](std::string_view name) {
        auto text = json_text_member(value, name);
        return text && is_token(*text);
    };
    auto integer_member = [&](std::string_view name) {
        auto it = value.find(name);
        return it != value.end() && is_integer(*it);
    };
    if (!value.is_object() || !token_member("access_token") || !token_member("refresh_token") ||
        !integer_member("expires_at") || !integer_member("refresh_expires_at"))
        throw ClientError(Code::invalid_response);
    return value;
}

std::optional<std::string> validated_origin(std::string_view origin) {
    // A control character or blank would be dropped by the URL splitter but kept in the
    // identity, giving an origin that validates and then cannot be requested.
    if (std::any_of(origin.begin(), origin.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return std::nullopt;
    auto parts = split_url(origin);
    if (!parts || !parts->has_authority || parts->host.empty() || parts->userinfo) return std::nullopt;
    if (parts->port && !parts->port->empty() && !is_port_text(strip_zeros(*parts->port))) return std::nullopt;
    if (!(parts->path.empty() || parts->path == "/") || parts->query || parts->fragment) return std::nullopt;
    if (parts->scheme != "https" && !(parts->scheme == "http" && parts->host == "127.0.0.1")) return std::nullopt;
    std::string identity(origin);
    while (!identity.empty() && identity.back() == '/') identity.pop_back();
    return identity;
}

static std::string checked_origin(std::string_view origin) {
    auto identity = validated_origin(origin);
    if (!identity) throw ClientError(Code::invalid_origin);
    return *identity;
}

// The check runs in the initialiser, so a bad origin throws invalid_origin and no object comes to
// exist.
DesktopAPI::DesktopAPI(std::string_view origin) : origin(checked_origin(origin)), http{} {}

Json DesktopAPI::request(std::string_view path, std::string_view method, const std::optional<Json>& payload,
                         std::string_view token, const CancelFlag* cancel) const {
    http::Request req;
    req.method = std::string(method);
    req.url = origin + std::string(path);
    req.timeout = API_TIMEOUT;
    req.stop = cancel;
    req.stop_grace = CANCEL_GRACE;
    req.headers.emplace_back("Accept", "application/json");
    if (payload) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = dump_json(*payload);
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

    try {
        http::Response response = http.open(req);
        int status = response.status();
        if (status < 200 || status > 299) throw ClientError::named(error_code_of(response), status);
        std::string body = response.read_up_to(SUCCESS_BODY_CAP);
        if (body.size() > SUCCESS_BODY_CAP) throw ClientError(Code::invalid_response);
        // An empty success gives a JSON null. refresh and the provisioning step refuse it as not
        // an object; usage and the proxy configuration return it as it is.
        if (body.empty()) return nullptr;
        try {
            return parse_json(body);
        } catch (const ValueError&) {
            throw ClientError(Code::invalid_response);
        }
    } catch (const http::TransferError& error) {
        if (error.kind() == http::FailureKind::stopped) throw ClientError(Code::cancelled);
        throw ClientError(Code::api_unreachable);
    }
}

// The refresh token travels in the body, with no Authorization header, so an expired access token
// doesn't matter here.
Json DesktopAPI::refresh(const Json& session, const CancelFlag* cancel) const {
    Json payload = Json::object();
    payload["refresh_token"] = token_of(session, "refresh_token");
    return validate_session(request("/api/desktop/refresh", "POST", payload, {}, cancel));
}

Json DesktopAPI::proxy_config(const Json& session, const CancelFlag* cancel) const {
    const std::string token = token_of(session, "access_token");
    try {
        return request("/api/me/proxy-config", "GET", std::nullopt, token, cancel);
    } catch (const ClientError& error) {
        // Only proxy_pending leads on to provisioning; every other error goes straight to the
        // caller.
        if (!error.is(Code::proxy_pending)) throw;
    }
    Json provisioning = request("/api/me/provision", "POST", std::nullopt, token, cancel);
    if (!provisioning.is_object()) throw ClientError(Code::invalid_response);
    // Still pending after provisioning: the caller gets the same code as from the first request,
    // without a further one. Otherwise the configuration is asked for once more, and a failure
    // then is final.
    if (json_text_member(provisioning, "proxy_status") == "pending") throw ClientError(Code::proxy_pending, 409);
    return request("/api/me/proxy-config", "GET", std::nullopt, token, cancel);
}

Json DesktopAPI::usage(const Json& session) const {
    return request("/api/me/usage", "GET", std::nullopt, token_of(session, "access_token"));
}

BrowserOpener system_browser() {
    return [](const std::string& url) { return platform::open_browser(url); };
}

}  // namespace kestrune
