/*
 * Answers a desktop client's HTTP requests from memory: device pairing, code exchange, token
 * refresh, account data and an installer download. Requests under /_control/ go to the control
 * handler when that switch is on. Other requests are logged if the switch is on, then offered to
 * the programmed answers, and reach the account handler only when no script matches. A pairing or
 * a grant is used up to make a session, and a refresh replaces one session with another. One mutex
 * guards the scripts, log and login maps here, and the session helpers expect their caller to hold
 * it.
 */
#include "service.hpp"

#include <poll.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrune::service {

namespace {

using tools::HttpRequest;
using tools::HttpResponse;
using tools::HttpStream;

// Wall-clock seconds, because session expiries are sent to the client as absolute times. Pairings
// and grants expire by the steady clock instead, which clock changes don't move.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

HttpResponse json_answer(int status, const Json& value) { return HttpResponse::json(status, value.dump()); }

HttpResponse error_answer(int status, const std::string& code) { return json_answer(status, Json{{"error", code}}); }

// Waits up to `ms`, returning early when the peer closes (or the server shuts the socket down).
void wait_for_peer(HttpStream& stream, int ms) {
    // Only a hang-up is asked for, so further request bytes from the peer don't end the wait. The
    // result of poll is ignored because callers go on the same way after a timeout or a hang-up.
    pollfd pfd{stream.fd(), POLLRDHUP, 0};
    ::poll(&pfd, 1, ms);
}

// Builds a body of exactly `size` bytes. The frame takes 9 + 2 = 11 bytes, so size 20 gives nine
// letters of padding and size 11 an empty string member.
std::string padded_json(std::size_t size) {
    const std::string head = "{\"pad\": \"", tail = "\"}";
    // Too small for the object: size 5 becomes four spaces and "1", which is still valid JSON.
    // Size 0 gives an empty body, which is not.
    if (size < head.size() + tail.size()) return size == 0 ? "" : std::string(size - 1, ' ') + "1";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Returns what follows the scheme, matched with its exact case and one space. "Bearer " with
// nothing after it gives an empty token rather than nullopt, and the session lookup then has to
// refuse it.
std::optional<std::string> bearer(const HttpRequest& request) {
    auto header = request.header("Authorization");
    if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
    return header->substr(7);
}

// Malformed JSON becomes a null value instead of an exception, so handlers need no error path of
// their own: text_member reads null as having no members.
Json parse_body(const HttpRequest& request) {
    try {
        return Json::parse(request.body);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

// A missing member, a member of another type and a body that is no object all give "", so callers
// can't tell these from an empty string. A device code of "" finds no pairing, since the keys are
// generated tokens.
std::string text_member(const Json& value, const char* name) {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ten random hex digits in two groups of five, such as 0A1B2-C3D4E. 256 is a multiple of 16, so
// the modulo favours no digit.
std::string user_code() {
    static const char digits[] = "0123456789ABCDEF";
    unsigned char bytes[10];
    RAND_bytes(bytes, sizeof bytes);
    std::string code;
    for (int i = 0; i < 10; ++i) {
        if (i == 5) code += '-';
        code += digits[bytes[i] % 16];
    }
    return code;
}

// Deterministic installer bytes, so a release keeps its digest across runs.
std::string installer_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // An xorshift generator: the start value must not be zero, or every later byte would be zero
    // too. Changing it or the shifts changes the installer's digest.
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// Node links of the development account. Their servers are documentation addresses: the
// stand-in core serves every link without dialling it.
const std::vector<std::string> DEFAULT_NODES = {
    "vless://2b7e1516-28ae-4d2a-a6f7-15882b2e8c61@203.0.113.10:443?security=reality&type=tcp&sni=www.example.com"
    "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&fp=chrome&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision"
    "#%E4%B8%9C%E4%BA%AC%2001",
    "vless://9c4e2f3a-51d0-4b8e-8a07-3f6d2c1b0e94@203.0.113.20:8443?security=reality&type=raw&sni=cdn.example.org"
    "&pbk=mB5u1wC4bS2xQx0KJ2m3c4w0pH6rQ9h4tF1yZ8aN3kE&fp=firefox&sid=a1b2&flow=xtls-rprx-vision"
    "#%E9%A6%99%E6%B8%AF%2002",
    "vless://5f0a7d6e-0c2b-4e1f-9a3d-8b7c6e5d4f30@[2001:db8::30]:443?security=reality&type=tcp&sni=static.example.net"
    "&pbk=qW3eR5tY7uI9oP1aS3dF5gH7jK9lZ1xC3vB5nM7qW3e&sid=&fp=safari"
    "#Singapore%2003",
    // A label full of toolkit syntax: the client must show it as typed.
    "vless://7d1e3b9c-4a2f-4c6e-8b5d-2e9f1a0c3b74@203.0.113.40:443?security=reality&type=tcp&sni=edge.example.com"
    "&pbk=Hn4kP7sV2xR9tY3wQ6mZ1cB8vL5jF0gD4aS7eU2iO9p&fp=chrome&sid=c0ffee&flow=xtls-rprx-vision"
    "#%E5%B7%B4%E9%BB%8E%20%5Bexit%207%5D%20%24%7Bargv%7D%20%7Ba%20%22b%22%7D%20%5C%3B%20%F0%9F%98%80",
};

}  // namespace

// 32 bytes are ten groups of three and two bytes over, so base64 gives 44 characters with one '=',
// and 43 once base64url strips it.
std::string random_token() {
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    return base64url(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string base64url(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, then a terminating NUL,
    // hence the extra byte. One input byte needs 4 + 1 = 5.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off; otherwise the padding loop below
    // would meet it first and strip nothing.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Returns the 32 raw bytes, which may include zeros, so the length is passed on explicitly.
// Callers encode them: hex for the release digest, base64url for the code challenge.
std::string sha256_bytes(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned bytes matter here: a negative char shifted right would index before the digit
    // table.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again. Both quote characters are covered, which lets the result stand inside a quoted attribute.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Splits first and decodes afterwards, so an encoded '&' or '=' stays part of its value:
// "a=1%262&b=x+y" gives a = "1&2" and b = "x y".
std::map<std::string, std::string> form_fields(std::string_view body) {
    // A '%' without two hex digits after it is kept as typed, so "100%" survives. The digit checks
    // also keep std::stoi from throwing.
    auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size() &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view field = body.substr(0, amp);
        std::size_t eq = field.find('=');
        // A field without '=' is dropped, and emplace keeps the first value when a name is
        // repeated.
        if (eq != std::string_view::npos) fields.emplace(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return fields;
}

// Reads one programmed answer, filling in defaults for absent members. A member of the wrong type
// throws, which the script endpoint turns into a 400.
Answer Answer::from_json(const Json& input) {
    Answer a;
    if (!input.is_object()) throw std::invalid_argument("an answer is an object");
    a.status = input.value("status", 200);
    a.reason = input.value("reason", std::string());
    if (auto it = input.find("headers"); it != input.end())
        for (const auto& [name, value] : it->items()) a.headers.emplace_back(name, value.get<std::string>());
    // Order decides when several body members are given: body replaces json, and body_size
    // replaces both.
    if (auto it = input.find("json"); it != input.end()) a.body = it->dump();
    if (auto it = input.find("body"); it != input.end()) a.body = it->get<std::string>();
    if (auto it = input.find("body_size"); it != input.end()) a.body = padded_json(it->get<std::size_t>());
    bool has_type =
        std::any_of(a.headers.begin(), a.headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    // A plain text body gets no default type. The check above compares header names exactly as
    // spelt.
    if (!has_type && (input.contains("json") || input.contains("body_size")))
        a.headers.emplace_back("Content-Type", "application/json");
    if (auto it = input.find("location"); it != input.end()) {
        a.headers.emplace_back("Location", it->get<std::string>());
        // A bare location means a 302 redirect, while an explicit status such as 303 is kept.
        if (!input.contains("status")) a.status = 302;
    }
    if (auto it = input.find("stall_after"); it != input.end()) a.stall_after = it->get<std::size_t>();
    a.delay_ms = input.value("delay_ms", 0);
    a.stall_ms = input.value("stall_ms", 30000);
    a.drip_ms = input.value("drip_ms", 0);
    // At least one byte, because send_answer advances by this amount and would never finish with
    // zero.
    a.piece = std::max<std::size_t>(1, input.value("piece", std::size_t{1}));
    a.reset = input.value("reset", false);
    if (auto it = input.find("raw"); it != input.end()) a.raw = it->get<std::string>();
    a.chunked = input.value("chunked", false);
    a.content_length = input.value("content_length", true);
    a.times = input.value("times", 1);
    return a;
}

// The delay comes first, so it also applies to a reset or a raw answer. After those, an ordinary
// answer is left to the stream, and one with special framing or timing is written by hand.
void send_answer(HttpStream& stream, const Answer& a) {
    if (a.delay_ms > 0) wait_for_peer(stream, a.delay_ms);
    if (a.reset) {
        stream.reset();
        return;
    }
    // Left unanswered in the stream's eyes, so the server closes the connection after it.
    if (a.raw) {
        stream.write_all(*a.raw);
        return;
    }
    bool plain = !a.stall_after && !a.chunked && a.content_length && a.drip_ms == 0;
    if (plain) {
        stream.respond(HttpResponse{a.status, a.reason, a.headers, a.body});
        return;
    }
    tools::HeaderList headers = a.headers;
    // Chunked framing wins over Content-Length, so the two are not both added here. With neither,
    // only the closing connection marks the end of the body.
    if (a.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    else if (a.content_length) headers.emplace_back("Content-Length", std::to_string(a.body.size()));
    if (!stream.respond_head(a.status, headers, a.reason)) return;
    std::string_view body = a.body;
    // The cut comes after Content-Length was set from the full body. With 100 bytes and
    // stall_after 40, the client is promised 100, gets 40 and is left waiting; stall_after 0 sends
    // the head alone.
    if (a.stall_after) body = body.substr(0, std::min(*a.stall_after, body.size()));
    if (a.chunked) {
        // Each chunk is its size in hex, the data and a line break. A 5000-byte body goes out as
        // chunks of 1000 and 388 hex, which are 4096 and 904 bytes.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            std::string_view piece = body.substr(at, 4096);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!stream.write_all(size) || !stream.write_all(piece) || !stream.write_all("\r\n")) return;
        }
        // A stalled answer omits the final zero chunk, so the client still sees an unfinished
        // body.
        if (!a.stall_after) stream.write_all("0\r\n\r\n");
    } else if (a.drip_ms > 0) {
        // Ten bytes with piece 4 go out as 4, 4 and 2, with a wait after each, the last included.
        // A failed write ends the answer early.
        for (std::size_t at = 0; at < body.size(); at += a.piece) {
            if (!stream.write_all(body.substr(at, a.piece))) return;
            wait_for_peer(stream, a.drip_ms);
        }
    } else if (!stream.write_all(body)) {
        return;
    }
    if (a.stall_after) wait_for_peer(stream, a.stall_ms);
}

// The options are kept twice: options_ changes while running, and initial_ is what a reset goes
// back to. The installer and its digest are worked out once here, so the update and download
// answers agree with each other.
Service::Service(ServiceOptions options)
    : options_(options), initial_(options), started_(std::chrono::steady_clock::now()), nodes_(DEFAULT_NODES) {
    if (options_.release_file.empty()) {
        installer_ = installer_bytes(options_.release_size);
    } else {
        std::ifstream in(options_.release_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the release file " + options_.release_file);
        installer_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    installer_sha256_ = hex(sha256_bytes(installer_));
}

void Service::record(const HttpRequest& request) {
    Json headers = Json::object();
    // Headers become an object, so if a name is repeated with the same spelling only its last
    // value is logged.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    Json entry = {
        {"method", request.method},
        {"target", request.target},
        {"path", request.path},
        {"headers", headers},
        {"body", request.body},
        {"connection", request.connection},
        {"ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count()}};
    // The entry is built before the lock is taken, so the mutex is held only for the append.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(entry));
}

// Takes the next answer of the first script, in the order added, that matches and still has
// answers. Used-up scripts stay in the list but are skipped, so a later script or the account flow
// takes over.
std::optional<Answer> Service::scripted(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto& script : scripts_) {
        if (script.path != request.path || (!script.method.empty() && script.method != request.method)) continue;
        if (script.answers.empty()) continue;
        // A copy, because the pop below may destroy the original, and because the caller sends it
        // after the lock is released. A long stall therefore doesn't hold up other requests.
        Answer answer = script.answers.front();
        // With times 2 the count goes to 1, then to 0 and the answer is removed. With times 0 it
        // is never counted down, so it stays in front and hides the answers queued behind it.
        if (answer.times > 0 && --script.answers.front().times == 0) script.answers.pop_front();
        return answer;
    }
    return std::nullopt;
}

void Service::handle(const HttpRequest& request, HttpStream& stream) {
    if (request.path.rfind("/_control/", 0) == 0) {
        if (options_.control) return control(request, stream);
        stream.respond(HttpResponse::text(404, "not found\n"));
        return;
    }
    // Logged before answering, so a test finds the request even if its answer is a reset or a
    // stall. Control requests returned earlier and don't appear in the log.
    if (options_.control) record(request);
    if (auto answer = scripted(request)) {
        send_answer(stream, *answer);
        return;
    }
    account(request, stream);
}

void Service::control(const HttpRequest& request, HttpStream& stream) {
    Json body = parse_body(request);
    std::lock_guard lock(mutex_);
    if (request.path == "/_control/requests") {
        stream.respond(json_answer(200, requests_));
    } else if (request.path == "/_control/reset") {
        // Reset clears logins, scripts and the log and restores the settings, but leaves started_
        // alone, so logged times and the usage figure carry on from the original start.
        scripts_.clear();
        requests_ = Json::array();
        pairings_.clear();
        grants_.clear();
        sessions_.clear();
        provision_pending_ = 0;
        options_ = initial_;
        nodes_ = DEFAULT_NODES;
        stream.respond(json_answer(200, Json::object()));
    } else if (request.path == "/_control/script" && body.is_object()) {
        try {
            // The script is added only after every answer has been read, so a bad one leaves
            // nothing behind. A missing "answers" member throws and gives the 400 as well.
            Script script{body.value("method", std::string()), body.value("path", std::string()), {}};
            for (const auto& input : body.at("answers")) script.answers.push_back(Answer::from_json(input));
            scripts_.push_back(std::move(script));
            stream.respond(json_answer(200, Json::object()));
        } catch (const std::exception& e) {
            stream.respond(HttpResponse::text(400, std::string("bad script: ") + e.what() + "\n"));
        }
    } else if (request.path == "/_control/config" && body.is_object()) {
        // Members left out keep their current value. New lifetimes affect only pairings and
        // sessions made afterwards, since expiry times are fixed at creation.
        options_.interval = body.value("interval", options_.interval);
        options_.expires_in = body.value("expires_in", options_.expires_in);
        options_.token_ttl = body.value("token_ttl", options_.token_ttl);
        options_.auto_approve_polls = body.value("auto_approve_polls", options_.auto_approve_polls);
        options_.provisioned = body.value("provisioned", options_.provisioned);
        provision_pending_ = body.value("provision_pending", provision_pending_);
        if (auto it = body.find("nodes"); it != body.end()) nodes_ = it->get<std::vector<std::string>>();
        stream.respond(json_answer(200, Json::object()));
    } else if (request.path == "/_control/approve") {
        std::string code = text_member(body, "user_code");
        // Pairings are keyed by device code, so the user code has to be searched for. Approval
        // only sets a flag; the session is made when the device next polls.
        for (auto& [device, pairing] : pairings_) {
            if (pairing.user_code == code) {
                pairing.approved = true;
                stream.respond(json_answer(200, Json::object()));
                return;
            }
        }
        stream.respond(error_answer(404, "unknown_user_code"));
    } else if (request.path == "/_control/sessions") {
        Json tokens = Json::array();
        for (const auto& [access, session] : sessions_) tokens.push_back(access);
        stream.respond(json_answer(200, tokens));
    } else {
        stream.respond(HttpResponse::text(404, "unknown control request\n"));
    }
}

// Stores a new session under its access token and returns the JSON the client receives. Both
// expiries are absolute Unix seconds, the refresh token's being 30 days (2,592,000 seconds) ahead.
Json Service::issue_session() {
    // Called with the lock held.
    std::string access = random_token(), refresh = random_token();
    Session session{refresh, unix_now() + options_.token_ttl, unix_now() + 30 * 86400};
    sessions_[access] = session;
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"expires_at", session.expires_at},
                {"refresh_expires_at", session.refresh_expires_at},
                {"token_type", "Bearer"}};
}

// Needs the lock, as it reads sessions_. A token is refused from the very second it expires, so a
// token_ttl of 0 issues one that is already expired but can still be refreshed.
bool Service::signed_in(const HttpRequest& request) {
    auto token = bearer(request);
    if (!token) return false;
    auto it = sessions_.find(*token);
    return it != sessions_.end() && it->second.expires_at > unix_now();
}

Json Service::usage_answer() {
    // The used volume grows while the service runs, so the window's figures move.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    // Starts at 3 GiB and grows by 1.5 MiB a second, so a minute adds 90 MiB.
    std::int64_t used = 3LL * 1024 * 1024 * 1024 + seconds * 1536 * 1024;
    return Json{{"used_bytes", used},
                {"limit_bytes", 100LL * 1024 * 1024 * 1024},
                {"account_rate_mbps", 200},
                {"group", "标准套餐"}};
}

Json Service::proxy_answer() const { return Json{{"type", "vless-reality"}, {"nodes", nodes_}}; }

void Service::account(const HttpRequest& request, HttpStream& stream) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    // The pages are called before the lock below is taken; std::mutex is not recursive, so a
    // handler run under it could not lock it again.
    if (path == "/desktop/pair") return pair_page(request, stream);
    if (path.rfind("/desktop/authorize/", 0) == 0) return authorize_page(request, stream);
    if (path == "/healthz" && method == "GET") {
        stream.respond(json_answer(200, Json{{"status", "ok"}}));
        return;
    }
    if (path == "/api/desktop/update" && method == "GET") {
        stream.respond(json_answer(
            200,
            Json{{"version", options_.release_version}, {"sha256", installer_sha256_}, {"size", installer_.size()}}));
        return;
    }
    if (path.rfind("/download/", 0) == 0 && method == "GET") {
        // 10 is the length of "/download/". The name must match the current version exactly, such
        // as Kestrune-Setup-1.0.1-x64.exe.
        if (path.substr(10) != "Kestrune-Setup-" + options_.release_version + "-x64.exe") {
            stream.respond(HttpResponse::text(404, "no such file\n"));
            return;
        }
        stream.respond(HttpResponse{200, "", {{"Content-Type", "application/octet-stream"}}, installer_});
        return;
    }

    Json body = parse_body(request);
    // Held to the end of the function, responses included, so looking up a code or token and using
    // it up is one step and two requests can't both spend it.
    std::unique_lock lock(mutex_);
    if (path == "/api/desktop/device/start" && method == "POST") {
        Pairing pairing{random_token(), user_code(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(options_.expires_in)};
        pairings_[pairing.device_code] = pairing;
        stream.respond(json_answer(200, Json{{"device_code", pairing.device_code},
                                             {"user_code", pairing.user_code},
                                             {"interval", options_.interval},
                                             {"expires_in", options_.expires_in}}));
    } else if (path == "/api/desktop/device/token" && method == "POST") {
        auto it = pairings_.find(text_member(body, "device_code"));
        // Expired pairings are removed only when polled, and get the same answer as unknown ones.
        if (it == pairings_.end() || it->second.expires <= std::chrono::steady_clock::now()) {
            if (it != pairings_.end()) pairings_.erase(it);
            stream.respond(error_answer(400, "invalid_device_code"));
            return;
        }
        Pairing& pairing = it->second;
        ++pairing.polls;
        // The poll is counted first, so a setting of 3 answers "pending" twice and signs in on the
        // third poll. Both 0 and 1 approve the first poll.
        if (options_.auto_approve_polls >= 0 && pairing.polls >= options_.auto_approve_polls) pairing.approved = true;
        if (!pairing.approved) {
            stream.respond(json_answer(200, Json{{"status", "pending"}}));
            return;
        }
        // The `pairing` reference dies with this erase, so it must not be used below. Each device
        // code yields one session.
        pairings_.erase(it);
        stream.respond(json_answer(200, issue_session()));
    } else if (path == "/api/desktop/token" && method == "POST") {
        auto it = grants_.find(text_member(body, "code"));
        if (it == grants_.end()) {
            stream.respond(error_answer(400, "invalid_grant"));
            return;
        }
        // Copied because the erase destroys the entry, while the checks below still need its
        // fields.
        Grant grant = it->second;
        grants_.erase(it);  // a code serves once, right or wrong
        // The PKCE check: the unpadded base64url SHA-256 of the verifier must equal the stored
        // challenge. Expiry, a different redirect address and a wrong verifier all get the same
        // error.
        if (grant.expires <= std::chrono::steady_clock::now() ||
            text_member(body, "redirect_uri") != grant.redirect_uri ||
            base64url(sha256_bytes(text_member(body, "code_verifier"))) != grant.challenge) {
            stream.respond(error_answer(400, "invalid_grant"));
            return;
        }
        stream.respond(json_answer(200, issue_session()));
    } else if (path == "/api/desktop/refresh" && method == "POST") {
        std::string refresh = text_member(body, "refresh_token");
        // Sessions are keyed by access token, so finding a refresh token takes a scan. An empty
        // one never matches, which covers bodies without the member.
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
            return !refresh.empty() && entry.second.refresh_token == refresh;
        });
        if (it == sessions_.end() || it->second.refresh_expires_at <= unix_now()) {
            stream.respond(error_answer(401, "invalid_grant"));
            return;
        }
        // Refreshing retires the old pair entirely: the previous access token stops working at
        // once, even if it had time left.
        sessions_.erase(it);
        stream.respond(json_answer(200, issue_session()));
    } else if (path.rfind("/api/me/", 0) == 0 || path == "/api/auth/logout") {
        // The session is checked before the route, so an unknown path under /api/me/ gives 401
        // when signed out and 404 only when signed in.
        if (!signed_in(request)) {
            stream.respond(error_answer(401, "invalid_session"));
        } else if (path == "/api/me/proxy-config" && method == "GET") {
            if (options_.provisioned) stream.respond(json_answer(200, proxy_answer()));
            else stream.respond(error_answer(409, "proxy_pending"));
        } else if (path == "/api/me/provision" && method == "POST") {
            // With provision_pending_ at 2, two calls answer "pending" and the third turns the
            // account active, after which proxy-config stops answering 409.
            if (provision_pending_ > 0) {
                --provision_pending_;
                stream.respond(json_answer(200, Json{{"proxy_status", "pending"}}));
            } else {
                options_.provisioned = true;
                stream.respond(json_answer(200, Json{{"proxy_status", "active"}}));
            }
        } else if (path == "/api/me/usage" && method == "GET") {
            stream.respond(json_answer(200, usage_answer()));
        } else if (path == "/api/auth/logout" && method == "POST") {
            // The dereference relies on signed_in having found a bearer token just above. Only
            // this session ends; others stay signed in.
            sessions_.erase(*bearer(request));
            stream.respond(json_answer(200, Json{{"status", "signed_out"}}));
        } else {
            stream.respond(error_answer(404, "not_found"));
        }
    } else {
        // A known path with the wrong method also ends here, so it gets a 404 rather than a 405.
        stream.respond(error_answer(404, "not_found"));
    }
}

}  // namespace kestrune::service
