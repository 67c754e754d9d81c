/*
 * Obtains a session by sending the user's browser to the service and catching the redirect on a
 * local port. DesktopAPI::authorize makes fresh Pkce values, opens a RedirectListener, launches
 * the browser with the listener's port in the URL, then calls handle_request until a code, a
 * cancel or the deadline ends the loop. Each request head goes through check_callback, whose
 * result decides both the reply and whether a code is kept. The code is finally exchanged together
 * with the verifier, which until then has not left the process.
 */
#include "core/browser_auth.hpp"

#include <algorithm>
#include <cctype>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/api.hpp"
#include "core/url.hpp"
#include "platform/crypto.hpp"

namespace kestrune {

namespace {

// Most bytes of a callback's request head; a browser's callback is far smaller.
constexpr std::size_t MAX_HEAD = 16384;

// Sent as UTF-8; Content-Length is taken from size(), which counts bytes and not characters.
const std::string DONE_BODY = "授权已完成，可以关闭此窗口并返回 Kestrune。";

// The size check must come first, because this form of std::equal reads as many characters from b
// as a has. The casts keep negative char values out of std::tolower, where they are undefined.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Lets check_callback refuse a repeated field instead of picking one of its values.
std::size_t count_of(const QueryFields& fields, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; }));
}

}  // namespace

// Encodes the 32 raw digest bytes, not their hexadecimal form, which gives 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    platform::Digest digest = platform::sha256(verifier);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The state ties a callback to this attempt, and the verifier proves at the token request that the
// same client started it. Both are drawn anew on each call, so no two attempts share them.
Pkce make_pkce() {
    Pkce pkce;
    pkce.state = base64url_encode(platform::random_bytes(32));
    pkce.verifier = base64url_encode(platform::random_bytes(48));
    pkce.challenge = pkce_challenge(pkce.verifier);
    return pkce;
}

// Only the challenge goes into the URL, never the verifier. With port 50000 the path starts with
// /desktop/authorize/50000/, followed by state and challenge.
std::string launch_url(const std::string& origin, std::uint16_t port, const Pkce& pkce) {
    return origin + "/desktop/authorize/" + std::to_string(port) + "/" + pkce.state + "/" + pkce.challenge;
}

// A code is returned only after every check has passed; the first failed one ends the call with
// 400, or 501 for a method other than GET.
CallbackReply check_callback(std::string_view head, std::uint16_t port, std::string_view state) {
    const CallbackReply refused{400, std::nullopt};
    // Without a line break find gives npos, the largest value, so min falls back to the whole
    // head.
    std::size_t line_end = std::min(head.find("\r\n"), head.size());
    std::string_view line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    // For "GET /callback?x HTTP/1.1" sp1 is 3 and sp2 is 15, so the target is the 11 characters
    // from index 4. A missing first space is carried over into sp2, so one test covers both.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refused;
    if (line.substr(0, sp1) != "GET") return {501, std::nullopt};
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    // Exactly one Host header, naming the listener's own address: a page that reaches us
    // through another name (localhost, a rebinding domain) is not the service's redirect.
    std::optional<std::string_view> host;
    // May lie past the end when there are no headers; the loop then does not run and the absent
    // host is refused below.
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        std::size_t next = std::min(head.find("\r\n", pos), head.size());
        std::string_view field = head.substr(pos, next - pos);
        std::size_t colon = field.find(':');
        if (colon != std::string_view::npos && same_name(trim(field.substr(0, colon)), "Host")) {
            // A second Host header is refused even when it repeats the same value.
            if (host) return refused;
            host = trim(field.substr(colon + 1));
        }
        pos = next + 2;
    }

    auto parts = split_url(target);
    if (!parts) return refused;
    std::string_view query = parts->query ? std::string_view(*parts->query) : std::string_view();
    // Counted before parse_query_all runs, so an overlong query is never split into fields.
    if (parts->query && query_field_count(query) > CALLBACK_MAX_FIELDS) return refused;
    if (!host || *host != "127.0.0.1:" + std::to_string(port)) return refused;
    // The target must be a plain path: forms that carry a scheme or an authority are refused even
    // if their path is /callback.
    if (target.substr(0, 2) == "//" || parts->has_authority || !parts->scheme.empty()) return refused;
    if (parts->path != "/callback") return refused;
    QueryFields fields = parse_query_all(query);
    // An absent value compares unequal to the expected state, so it is refused as well.
    if (count_of(fields, "state") != 1 || query_value(fields, "state") != state) return refused;
    if (count_of(fields, "code") != 1) return refused;
    auto code = query_value(fields, "code");
    if (!code || !is_token(*code)) return refused;
    return {200, code};
}

std::string callback_response(int status) {
    if (status == 200)
        return "HTTP/1.1 200 OK\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Cache-Control: no-store\r\n"
               "Referrer-Policy: no-referrer\r\n"
               "Content-Length: " +
               std::to_string(DONE_BODY.size()) + "\r\n\r\n" + DONE_BODY;
    // Every status other than 200 and 501 gets this text; with the newline its body is 17 bytes.
    std::string reason = status == 501 ? "Not Implemented" : "Invalid callback";
    std::string body = reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The members are initialized in declaration order, so the listener is open before its port is
// read. The port is kept in a field of its own and does not depend on the listener later.
RedirectListener::RedirectListener(std::string state)
    : listener_(platform::LoopbackListener::open()), port_(listener_->port()), state_(std::move(state)) {}

std::uint16_t RedirectListener::port() const { return port_; }

std::string RedirectListener::callback_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

void RedirectListener::handle_request() {
    auto connection = listener_->accept(CALLBACK_WAIT);
    if (!connection) return;
    connection->set_timeout(CALLBACK_SOCKET_TIMEOUT);
    std::string head;
    CallbackReply reply{400, std::nullopt};
    try {
        char buffer[4096];
        std::size_t end;
        // The whole head is searched after each read, so a blank line split between two reads is
        // still found.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            // Leaves end at npos, so the check is skipped and the prepared 400 goes out.
            if (head.size() > MAX_HEAD) break;
            std::size_t got = connection->receive(buffer, sizeof buffer);
            if (got == 0) return;  // the peer left before finishing its request
            head.append(buffer, got);
        }
        if (end != std::string::npos) reply = check_callback(std::string_view(head).substr(0, end), port_, state_);
    } catch (const IoError&) {
        return;  // a silent or broken peer: nothing to answer
    }
    // The first accepted code stays; a later callback cannot replace it. It is stored before the
    // reply is sent, so a failed send does not lose it.
    if (reply.code && !code_) code_ = reply.code;
    try {
        connection->send_all(callback_response(reply.status));
    } catch (const IoError&) {
        // The browser went away; a code it delivered still counts.
    }
}

void RedirectListener::close() { listener_->close(); }

Json DesktopAPI::authorize(const CancelFlag& cancelled, const BrowserOpener& browser) const {
    Pkce pkce = make_pkce();
    RedirectListener listener(pkce.state);
    const std::string callback = listener.callback_url();
    bool opened = false;
    try {
        opened = (browser ? browser : system_browser())(launch_url(origin, listener.port(), pkce));
    } catch (...) {
        opened = false;  // an opener that throws has not opened anything either
    }
    // Without a browser no callback can come, so the attempt ends at once instead of waiting for
    // the deadline.
    if (!opened) {
        listener.close();
        throw ClientError(Code::browser_unavailable);
    }
    const Clock& time = clock();
    const Duration deadline = time.now() + AUTHORIZE_TIMEOUT;
    while (!listener.code() && !cancelled.is_set() && time.now() < deadline) listener.handle_request();
    listener.close();
    // A cancel wins over a code that has already arrived, while a code wins over a deadline that
    // has just passed.
    if (cancelled.is_set()) throw ClientError(Code::cancelled);
    if (!listener.code()) throw ClientError(Code::authorization_timeout);

    Json payload = Json::object();
    payload["code"] = *listener.code();
    payload["code_verifier"] = pkce.verifier;
    payload["redirect_uri"] = callback;
    return validate_session(request("/api/desktop/token", "POST", payload));
}

}  // namespace kestrune
