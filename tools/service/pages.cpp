// The two browser pages: pairing by code, and the authorization that redirects to the client's
// local listener.
#include <algorithm>
#include <cctype>

#include "service.hpp"

namespace kestrune::service {

namespace {

using tools::HttpRequest;
using tools::HttpResponse;
using tools::HttpStream;

// The title is escaped, but content is inserted as it stands, so callers must pass finished HTML
// and escape any request text themselves.
std::string page(const std::string& title, const std::string& content) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_escape(title) +
           "</title><style>"
           "body{font-family:sans-serif;background:#f4f6fb;margin:0;display:flex;justify-content:center}"
           "main{background:#fff;margin-top:12vh;padding:32px 40px;border-radius:12px;"
           "box-shadow:0 4px 24px rgba(0,0,0,.08);min-width:320px}"
           "h1{font-size:22px}input{font-size:22px;letter-spacing:3px;padding:8px;width:100%;box-sizing:border-box;"
           "text-transform:uppercase;font-family:monospace}"
           "button{margin-top:16px;font-size:16px;padding:10px 24px;background:#2f6bff;color:#fff;border:0;"
           "border-radius:8px;cursor:pointer}.note{color:#666}.error{color:#c62828}.ok{color:#2e7d32}"
           "</style></head><body><main><h1>" +
           html_escape(title) + "</h1>" + content + "</main></body></html>\n";
}

// The DENY header keeps other sites from framing these pages. A click lured into a framed form
// would carry this service's own origin and so pass same_origin.
HttpResponse html_page(int status, const std::string& title, const std::string& content) {
    HttpResponse response = HttpResponse::html(status, page(title, content));
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    return response;
}

// A form post must come from this service's own page: another site open in the same browser
// must not approve a pairing or authorize a device.
bool same_origin(const HttpRequest& request) {
    auto origin = request.header("Origin");
    if (!origin) return true;  // older browsers and plain clients send none
    auto host = request.header("Host");
    return host && (*origin == "http://" + *host || *origin == "https://" + *host);
}

// Keeps only the hex digits, so case, spaces and a missing hyphen do not matter: "ab12c d34ef"
// becomes "AB12C-D34EF". Any count other than ten digits gives an empty string, which pair_page
// treats as no match.
std::string normalized_code(std::string text) {
    std::string code;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code.size() != 10) return {};
    return code.substr(0, 5) + "-" + code.substr(5);
}

// 43 characters is the length of 32 bytes in base64url without padding. None of the accepted
// characters needs escaping in a URL, which lets authorize_page put the state into the redirect
// unchanged.
bool is_token_text(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
}

// The maxlength of 11 is ten digits plus the hyphen. pair_page shows this form again below its
// error message, so a mistyped code can be corrected at once.
const std::string PAIR_FORM =
    "<p class=\"note\">请输入 Kestrune 客户端显示的配对码。</p>"
    "<form method=\"post\" action=\"/desktop/pair\">"
    "<input name=\"user_code\" autocomplete=\"off\" autofocus maxlength=\"11\" placeholder=\"XXXXX-XXXXX\">"
    "<button type=\"submit\">授权此设备</button></form>";

}  // namespace

void Service::pair_page(const HttpRequest& request, HttpStream& stream) {
    if (request.method == "GET") {
        stream.respond(html_page(200, "配对设备", PAIR_FORM));
        return;
    }
    if (request.method != "POST") {
        stream.respond(HttpResponse::text(405, "method not allowed\n"));
        return;
    }
    if (!same_origin(request)) {
        stream.respond(html_page(403, "配对设备", "<p class=\"error\">请求来源不符。</p>"));
        return;
    }
    auto fields = form_fields(request.body);
    // A missing field is handled like an empty one and ends in the 400 page.
    std::string code = normalized_code(fields.count("user_code") ? fields["user_code"] : "");
    std::lock_guard lock(mutex_);
    for (auto& [device, pairing] : pairings_) {
        // The test for an empty code keeps rejected input from ever matching a pairing. Expiry
        // uses the steady clock, so changes to the system time neither extend nor cut a pairing.
        if (!code.empty() && pairing.user_code == code && pairing.expires > std::chrono::steady_clock::now()) {
            // Approval only sets a flag on the shared record, under mutex_; nothing is handed to
            // the browser here.
            pairing.approved = true;
            stream.respond(html_page(200, "配对成功", "<p class=\"ok\">设备已授权，可以返回 Kestrune。</p>"));
            return;
        }
    }
    // Wrong, malformed and expired codes get the same answer, so the page does not tell which it
    // was.
    stream.respond(html_page(400, "配对设备", "<p class=\"error\">配对码无效或已过期。</p>" + PAIR_FORM));
}

// The link is checked before the method, so a malformed one gets 400 even for a GET, and the
// consent page appears only for a link that can be completed.
void Service::authorize_page(const HttpRequest& request, HttpStream& stream) {
    // /desktop/authorize/{port}/{state}/{challenge}
    std::string rest = request.path.substr(std::string("/desktop/authorize/").size());
    std::vector<std::string> parts;
    // Empty parts are kept, so a trailing slash yields a fourth part and the link is refused. For
    // the last part slash is npos, and substr cuts the oversized count at the end of the text.
    for (std::size_t start = 0;;) {
        std::size_t slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The order matters: stoi runs only once the port is known to be one to five digits, so it can
    // neither throw nor overflow. "99999" gets that far and fails the range check.
    bool valid = parts.size() == 3 && !parts[0].empty() && parts[0].size() <= 5 &&
                 std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 std::stoi(parts[0]) >= 1 && std::stoi(parts[0]) <= 65535 && is_token_text(parts[1]) &&
                 is_token_text(parts[2]);
    if (!valid) {
        stream.respond(html_page(400, "授权设备", "<p class=\"error\">授权链接无效。</p>"));
        return;
    }
    // The host is fixed to loopback, so a link can choose the port but cannot send the code to
    // another machine. The round trip through int drops leading zeros: "08080" becomes 8080.
    const std::string redirect = "http://127.0.0.1:" + std::to_string(std::stoi(parts[0])) + "/callback";
    if (request.method == "GET") {
        // The form has no action, so the browser posts to the same URL and the port, state and
        // challenge come back in the path.
        stream.respond(html_page(200, "授权设备",
                                 "<p class=\"note\">允许这台设备上的 Kestrune 使用你的账号吗？</p>"
                                 "<form method=\"post\"><button type=\"submit\">授权</button></form>"));
        return;
    }
    if (request.method != "POST") {
        stream.respond(HttpResponse::text(405, "method not allowed\n"));
        return;
    }
    if (!same_origin(request)) {
        stream.respond(html_page(403, "授权设备", "<p class=\"error\">请求来源不符。</p>"));
        return;
    }
    std::string code = random_token();
    {
        std::lock_guard lock(mutex_);
        // Ties the code to the challenge and redirect of this link for 120 seconds. It is stored
        // before the response, so the client cannot present a code that is not yet recorded, and
        // the inner block releases the lock before the network write.
        grants_[code] = Grant{parts[2], redirect, std::chrono::steady_clock::now() + std::chrono::seconds(120)};
    }
    // 303 makes the browser fetch the callback with GET after the POST. The state returns
    // unchanged, so the client can match the answer to its own request.
    stream.respond(HttpResponse{
        303, "", {{"Location", redirect + "?state=" + parts[1] + "&code=" + code}, {"Cache-Control", "no-store"}}, ""});
}

}  // namespace kestrune::service
