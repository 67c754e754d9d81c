/*
 * Runs the connectivity self-test as a chain in which each step hands its result to a sink at once
 * and a failure ends the run. check_api resolves the host, connects to one of its addresses, then
 * opens a Channel to that same address for the TLS handshake and the health request, whose answer
 * AnswerReader parses. If that passes, check_connection fetches the account's proxy configuration
 * and tries the way out, through the running core or an isolated one. Results travel as
 * CheckOutcome values and become text only in CheckResult::text.
 */
#include "core/selftest.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/idna.hpp"
#include "base/json_text.hpp"
#include "core/connection.hpp"
#include "core/guard_handle.hpp"
#include "core/http.hpp"
#include "core/isolated_core.hpp"
#include "core/supervisor.hpp"
#include "core/url.hpp"
#include "core/xray_config.hpp"
#include "platform/family.hpp"

namespace kestrune {

using platform::SocketError;
using platform::SocketFailure;
using platform::StreamAddress;

namespace {

using std::chrono::milliseconds;

// The body reader fetches up to one byte more than this, which tells a body that just fits (65536
// bytes) from one that is too large (65537 or more).
constexpr std::size_t BODY_CAP = 65536;
// Checked before each further read, so the buffer can pass it by at most one chunk of `more`.
constexpr std::size_t HEADER_CAP = 65536;
// The longest single wait inside curl. The loops look at the clock between slices, so this bounds
// how late a deadline is noticed.
constexpr int POLL_SLICE_MS = 20;

const milliseconds PROBE_LIMIT = std::chrono::duration_cast<milliseconds>(PROBE_TIMEOUT);

// Every text the self-test shows: a tcp result after its port, the others by what was found.
constexpr std::string_view PORT = "端口";
// Gives the fixed part of a result; text() adds ports, status numbers and messages. The switch has
// no default, which lets a compiler warn when a new outcome has no text here.
std::string_view outcome_text(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::passed:
            return "通过";
        case CheckOutcome::name_unresolved:
            return "域名解析失败";
        case CheckOutcome::name_timeout:
            return "域名解析超时";
        case CheckOutcome::port_timeout:
            return "连接超时";
        case CheckOutcome::port_refused:
            return "连接被拒绝";
        case CheckOutcome::port_failed:
            return "连接失败";
        case CheckOutcome::certificate_refused:
            return "证书校验失败";
        case CheckOutcome::handshake_timeout:
            return "握手超时";
        case CheckOutcome::handshake_failed:
            return "握手失败";
        case CheckOutcome::plain_http_skipped:
            return "本机 HTTP 服务，跳过";
        case CheckOutcome::http_status:
            return "HTTP";
        case CheckOutcome::answer_timeout:
            return "响应超时";
        case CheckOutcome::answer_unexpected:
            return "响应异常";
        case CheckOutcome::pairing_needed:
            return "需要重新配对";
        case CheckOutcome::no_saved_session:
            return "当前服务没有已保存的登录会话";
        case CheckOutcome::session_unauthorized:
            return "会话未获授权，请重新连接后再检测";
        case CheckOutcome::configuration_refused:
        case CheckOutcome::configuration_failed:
            return "获取代理配置失败";
        case CheckOutcome::connection_changed:
            return "连接状态已变化，请重新检测";
        case CheckOutcome::running_without_egress:
            return "Xray 正在运行，但出网失败";
        case CheckOutcome::started_without_egress:
            return "Xray 已启动，但出网失败";
        case CheckOutcome::core_refused:
        case CheckOutcome::core_failed:
            return "Xray 检测失败";
    }
    return "";
}

// The name as the resolver takes it: ASCII text unchanged, anything else through IDNA.
std::string ascii_host(const std::string& host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return host;
    auto ascii = idna::to_ascii(host);
    // Thrown on the resolver's worker thread and carried back by `resolve`; check_api then reports
    // the name as unresolved.
    if (!ascii) throw IoError("the host name cannot be written as IDNA");
    return *ascii;
}

struct TimedOut {};   // a send, wait or read of the health exchange ran out of time
struct Malformed {};  // the answer was not usable HTTP, or the connection went away

// For a plain http origin `ok` means only that the connection stands. `failed` also covers curl
// handles that could not be made.
enum class Handshake { ok, certificate, timeout, failed };

// One connection to the exact address that the TCP check reached, with TLS for an https origin.
// The TCP check's own socket cannot be handed to curl (7.88 ignores an already-connected
// socket), so this is a second connection to the same address.
class Channel {
public:
    Channel() {
        static std::once_flag once;
        // The global set-up must come before the handles and happen once even if two channels are
        // made at the same time. A handle that could not be made stays null, which `open` reports
        // as failed.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
    }
    ~Channel() {
        // The easy handle has to leave the multi handle before either is cleaned up. The
        // connect-to list goes last, because curl keeps a pointer to it and does not copy it.
        if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (connect_to_) curl_slist_free_all(connect_to_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // To be called once per channel, before any send or receive: it fills connect_to_ and attaches
    // the easy handle, and neither is undone until destruction.
    Handshake open(bool secure, const std::string& url_host, int port, const StreamAddress& address) {
        if (!multi_ || !easy_) return Handshake::failed;
        const bool v6 = address.numeric.find(':') != std::string::npos;
        const std::string target = v6 ? "[" + address.numeric + "]" : address.numeric;
        const std::string url =
            std::string(secure ? "https://" : "http://") + url_host + ":" + std::to_string(port) + "/";
        // Has the form host:port:connect-host:connect-port. The URL keeps the host name, so the
        // TLS server name and the certificate check use it, while the connection goes to the
        // address already reached. Both IPv6 forms need brackets, or their colons would be read as
        // separators.
        const std::string route = url_host + ":" + std::to_string(port) + ":" + target + ":" + std::to_string(port);
        connect_to_ = curl_slist_append(nullptr, route.c_str());
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
        // The transfer counts as done once the connection and any TLS handshake stand. No request
        // is sent; send_all and `receive` then use the connection directly.
        curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // A direct connection whatever the environment says: the system proxy may be our core.
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
        // No FORBID_REUSE: it would close the connection the moment the connect-only transfer
        // completes; the handle's own clean-up closes it.
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 demands that the certificate names the host; VERIFYPEER alone would accept a valid
        // certificate issued for another name.
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!http::trusted_ca_file().empty()) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, http::trusted_ca_file().c_str());
            // Clears the default directory of authorities, so that it does not add to those in the
            // given file.
            curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
        }
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Handshake::failed;
        attached_ = true;

        // One budget covers connecting and the TLS handshake together.
        const Duration deadline = clock().now() + PROBE_TIMEOUT;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) return Handshake::failed;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                switch (message->data.result) {
                    case CURLE_OK:
                        // wait_for needs this socket for its polling, so a finished transfer
                        // without one is still a failure.
                        curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket_);
                        return socket_ == CURL_SOCKET_BAD ? Handshake::failed : Handshake::ok;
                    case CURLE_PEER_FAILED_VERIFICATION:
                    case CURLE_SSL_CACERT_BADFILE:
                    case CURLE_SSL_ISSUER_ERROR:
                    case CURLE_SSL_INVALIDCERTSTATUS:
                        return Handshake::certificate;
                    case CURLE_OPERATION_TIMEDOUT:
                        return Handshake::timeout;
                    default:
                        return Handshake::failed;
                }
            }
            // Looked at only after the messages were read, so a handshake that finished during the
            // last wait still counts as finished.
            if (clock().now() >= deadline) return Handshake::timeout;
            curl_multi_poll(multi_, nullptr, 0, POLL_SLICE_MS, nullptr);
        }
    }

    void send_all(std::string_view data) {
        // The deadline is set once for the whole text, so partial sends do not extend it.
        const Duration deadline = clock().now() + PROBE_TIMEOUT;
        while (!data.empty()) {
            std::size_t sent = 0;
            const CURLcode code = curl_easy_send(easy_, data.data(), data.size(), &sent);
            if (code == CURLE_OK) {
                // curl may take only a part; the loop goes on with the rest.
                data.remove_prefix(sent);
            } else if (code == CURLE_AGAIN) {
                wait_for(CURL_WAIT_POLLOUT, deadline);
            } else {
                throw Malformed{};
            }
        }
    }

    // Up to n bytes, waiting at most PROBE_TIMEOUT; 0 once the peer has closed.
    std::size_t receive(char* buffer, std::size_t n) {
        // The limit holds for each call, not for the whole answer: every chunk that arrives gives
        // the next read a full PROBE_TIMEOUT.
        const Duration deadline = clock().now() + PROBE_TIMEOUT;
        for (;;) {
            std::size_t got = 0;
            const CURLcode code = curl_easy_recv(easy_, buffer, n, &got);
            if (code == CURLE_OK) return got;
            if (code != CURLE_AGAIN) throw Malformed{};
            wait_for(CURL_WAIT_POLLIN, deadline);
        }
    }

private:
    void wait_for(short events, Duration deadline) {
        for (;;) {
            if (clock().now() >= deadline) throw TimedOut{};
            // The connect-only transfer is already done, so the multi handle no longer watches its
            // socket; it is passed as an extra one. Whatever event is reported, the caller simply
            // tries its send or receive again, and that call shows whether it was an error.
            curl_waitfd wait{socket_, events, 0};
            int ready = 0;
            if (curl_multi_poll(multi_, &wait, 1, POLL_SLICE_MS, &ready) != CURLM_OK) throw Malformed{};
            if (wait.revents) return;
        }
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    bool attached_ = false;
};

// Reads one HTTP/1.1 answer: its status, and for a 200 its body of at most BODY_CAP + 1 bytes.
class AnswerReader {
public:
    explicit AnswerReader(Channel& channel) : channel_(channel) {}

    // Must run once and before `body`: it sets chunked_ and length_ from the headers and leaves
    // buffer_ at the first byte of the body.
    int status() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > HEADER_CAP || !more()) throw Malformed{};
        }
        // Keeps the line end of the last header, so the search for "\r\n" in the loop below finds
        // one for each line. The erase also removes the blank line that follows.
        const std::string head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        // In "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the status
        // digits at 9 to 11, hence the minimum of 12 characters.
        if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') throw Malformed{};
        int status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            if (head[i] < '0' || head[i] > '9') throw Malformed{};
            status = status * 10 + (head[i] - '0');
        }
        // A missing reason phrase is accepted, but a fourth digit is not.
        if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') throw Malformed{};
        // Without headers, `at` starts at the end of `head` and the loop does not run.
        for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
            const std::size_t line_end = head.find("\r\n", at);
            const std::string line = head.substr(at, line_end - at);
            at = line_end + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) throw Malformed{};
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // For a value of blanks only, the search gives npos and this erase empties it; the
            // next one then computes npos + 1, which is 0, and has nothing left to remove.
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (name == "transfer-encoding") {
                std::transform(value.begin(), value.end(), value.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                chunked_ = value == "chunked";
            } else if (name == "content-length") {
                // 18 digits fit into a long long, while 19 may not and would make stoll throw.
                if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18)
                    throw Malformed{};
                length_ = std::stoll(value);
            }
        }
        return status;
    }

    // The body, cut at BODY_CAP + 1 bytes.
    std::string body() {
        std::string body;
        // Chunked coding takes precedence over a length. With neither, the body runs until the
        // peer closes, which the request asks for with "Connection: close".
        if (chunked_) {
            while (body.size() <= BODY_CAP) {
                const std::string size_line = line();
                std::size_t size = 0;
                std::size_t digits = 0;
                for (char c : size_line) {
                    const int v = hex_value(c);
                    // Stops at the first character that is not a hex digit, so an extension is
                    // ignored: "1a;x=y" is a chunk of 26 bytes.
                    if (v < 0) break;
                    // 15 hex digits are 60 bits, so the size cannot overflow a 64-bit size_t.
                    if (++digits > 15) throw Malformed{};
                    size = size * 16 + static_cast<std::size_t>(v);
                }
                if (digits == 0) throw Malformed{};
                // The zero chunk ends the body. Trailers stay unread, as the connection is not
                // used again.
                if (size == 0) break;
                // Takes no more than still fits under BODY_CAP + 1: with 60000 bytes held, a chunk
                // of 10000 adds 5537 and makes 65537. The break below then skips the line end,
                // since the chunk may not have been read to its end.
                take(body, std::min(size, BODY_CAP + 1 - body.size()), true);
                if (body.size() > BODY_CAP) break;
                if (line() != "") throw Malformed{};
            }
        } else if (length_) {
            take(body, static_cast<std::size_t>(std::min<long long>(*length_, BODY_CAP + 1)), true);
        } else {
            take(body, BODY_CAP + 1, false);
        }
        return body;
    }

private:
    // Appends what one receive brings; false means that the peer has closed.
    bool more() {
        char chunk[16384];
        const std::size_t got = channel_.receive(chunk, sizeof chunk);
        buffer_.append(chunk, got);
        return got > 0;
    }
    std::string line() {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > HEADER_CAP || !more()) throw Malformed{};
        }
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
    }
    // Moves `n` bytes into `out`; the end of the stream before them is a failure when `exact`.
    void take(std::string& out, std::size_t n, bool exact) {
        // No caller asks for more than BODY_CAP + 1 bytes, which keeps the buffer bounded whatever
        // length the answer announces.
        while (buffer_.size() < n) {
            if (!more()) {
                if (exact) throw Malformed{};
                break;
            }
        }
        const std::size_t count = std::min(n, buffer_.size());
        out.append(buffer_, 0, count);
        buffer_.erase(0, count);
    }

    Channel& channel_;
    std::string buffer_;
    bool chunked_ = false;
    std::optional<long long> length_;
};

// The http result, without its duration.
CheckResult http_check(Channel& channel, const std::string& host_header) {
    const Check key = Check::http;
    try {
        channel.send_all("GET /healthz HTTP/1.1\r\nHost: " + host_header +
                         "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
        AnswerReader reader(channel);
        const int status = reader.status();
        // Another status is reported with its number, and its body is not read.
        if (status != 200) return {key, CheckOutcome::http_status, std::nullopt, status};
        const std::string body = reader.body();
        if (body.size() > BODY_CAP) return {key, CheckOutcome::answer_unexpected};
        const Json answer = parse_json(body);
        const bool healthy = answer.is_object() && json_text_member(answer, "status") == "ok";
        return {key, healthy ? CheckOutcome::passed : CheckOutcome::answer_unexpected};
    } catch (const TimedOut&) {
        return {key, CheckOutcome::answer_timeout};
    } catch (...) {
        // Takes in Malformed as well as a body that parse_json refuses, so nothing escapes to the
        // caller.
        return {key, CheckOutcome::answer_unexpected};
    }
}

std::string code_of(const std::exception& error) { return error_code(error).value_or(""); }

}  // namespace

std::string CheckResult::text() const {
    const std::string own(outcome_text(outcome));
    switch (outcome) {
        case CheckOutcome::http_status:
            return own + " " + std::to_string(number);
        case CheckOutcome::configuration_refused: {
            const std::string message = message_for(code, own);
            // A number of 0 stands for no HTTP status and leaves the prefix out; check_connection
            // passes it when the fetched link cannot be turned into a configuration.
            return number ? "HTTP " + std::to_string(number) + " · " + message : message;
        }
        case CheckOutcome::core_refused:
            return message_for(code, own);
        default:
            // A tcp result for port 443 that passed reads "端口 443 通过".
            return check == Check::tcp ? std::string(PORT) + " " + std::to_string(number) + " " + own : own;
    }
}

void record_check(CheckResults& results, const CheckResult& result) {
    results[result.check] = {result.text(), result.duration};
}

std::vector<StreamAddress> resolve(const std::string& host, int port, const Resolver& resolver) {
    struct Handover {
        CancelFlag ready;
        std::vector<StreamAddress> addresses;
        std::exception_ptr failure;
    };
    // Shared by both threads: after a timeout the caller returns and the worker keeps the
    // hand-over alive until it is done. For the same reason the lambda captures copies, not
    // references.
    auto handover = std::make_shared<Handover>();
    Resolver use = resolver ? resolver : Resolver(platform::resolve_stream);
    // The worker is never stopped: a late answer lands in the hand-over nobody reads any more.
    std::thread([handover, use, host, port] {
        try {
            // The conversion runs inside the try as well: an exception that left the detached
            // thread would end the process.
            handover->addresses = use(ascii_host(host), port);
        } catch (...) {
            handover->failure = std::current_exception();
        }
        // Has to come last: the caller reads the addresses and the failure without a lock once
        // this flag is set.
        handover->ready.set();
    }).detach();
    if (!clock().wait(handover->ready, PROBE_TIMEOUT))
        throw SocketError(SocketFailure::timeout, "resolution timed out");
    if (handover->failure) std::rethrow_exception(handover->failure);
    return handover->addresses;
}

Connected connect_addresses(const std::vector<StreamAddress>& addresses, const Connector& connector) {
    const Connector use = connector ? connector : Connector(platform::connect_stream);
    const Duration deadline = clock().now() + PROBE_TIMEOUT;
    // Stays in place only when the list is empty; otherwise the failure of the last address tried
    // is what the caller gets.
    std::exception_ptr last =
        std::make_exception_ptr(SocketError(SocketFailure::other, "no address could be connected"));
    const std::size_t n = addresses.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Duration remaining = deadline - clock().now();
        if (remaining <= Duration::zero()) throw SocketError(SocketFailure::timeout, "connection budget spent");
        // What is left is split evenly over the addresses still to try. With 6 s left and three
        // addresses the first gets 2 s; if it is refused at once, the second gets 3 s. One silent
        // address thus cannot use up the time of the others.
        const auto share = std::chrono::duration_cast<milliseconds>(remaining / static_cast<long>(n - i));
        try {
            auto socket = use(addresses[i], share);
            socket->set_timeout(PROBE_LIMIT);
            return Connected{std::move(socket), addresses[i]};
        } catch (const std::exception&) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

bool check_api(const std::string& origin, const CheckSink& sink) {
    const auto parts = split_url(origin);
    if (!parts) {
        // An origin that cannot be split has no name to look up, so it is reported under the first
        // check, with no time spent.
        sink({Check::dns, CheckOutcome::name_unresolved, 0});
        return false;
    }
    const bool secure = parts->scheme == "https";
    const std::string& host = parts->host;
    int port = secure ? 443 : 80;
    // An explicit port replaces the scheme's default; an empty one counts as absent.
    if (parts->port && !parts->port->empty()) port = std::stoi(*parts->port);

    Duration start = clock().now();
    std::vector<StreamAddress> addresses;
    try {
        addresses = resolve(host, port);
    } catch (const SocketError& e) {
        sink({Check::dns,
              e.failure() == SocketFailure::timeout ? CheckOutcome::name_timeout : CheckOutcome::name_unresolved,
              elapsed(start)});
        return false;
    } catch (...) {
        sink({Check::dns, CheckOutcome::name_unresolved, elapsed(start)});
        return false;
    }
    sink({Check::dns, CheckOutcome::passed, elapsed(start)});

    start = clock().now();
    Connected connected;
    try {
        connected = connect_addresses(addresses);
    } catch (const SocketError& e) {
        const CheckOutcome outcome = e.failure() == SocketFailure::timeout   ? CheckOutcome::port_timeout
                                     : e.failure() == SocketFailure::refused ? CheckOutcome::port_refused
                                                                             : CheckOutcome::port_failed;
        sink({Check::tcp, outcome, elapsed(start), port});
        return false;
    } catch (...) {
        sink({Check::tcp, CheckOutcome::port_failed, elapsed(start), port});
        return false;
    }
    sink({Check::tcp, CheckOutcome::passed, elapsed(start), port});
    // The exchange below runs on a connection of its own to the same address.
    connected.socket.reset();

    const bool literal_v6 = host.find(':') != std::string::npos;
    const std::string url_host = literal_v6 ? "[" + host + "]" : host;
    Channel channel;
    start = clock().now();
    // Opened for plain http too. There a failure is not a tls result: tls is reported as skipped,
    // and the failure shows up in the http result below.
    const Handshake handshake = channel.open(secure, url_host, port, connected.address);
    if (secure) {
        switch (handshake) {
            case Handshake::ok:
                sink({Check::tls, CheckOutcome::passed, elapsed(start)});
                break;
            case Handshake::certificate:
                sink({Check::tls, CheckOutcome::certificate_refused, elapsed(start)});
                return false;
            case Handshake::timeout:
                sink({Check::tls, CheckOutcome::handshake_timeout, elapsed(start)});
                return false;
            case Handshake::failed:
                sink({Check::tls, CheckOutcome::handshake_failed, elapsed(start)});
                return false;
        }
    } else {
        sink({Check::tls, CheckOutcome::plain_http_skipped, std::nullopt});
    }

    start = clock().now();
    // The result when the channel did not open; http_check replaces it when it did.
    CheckResult result{
        Check::http, handshake == Handshake::timeout ? CheckOutcome::answer_timeout : CheckOutcome::answer_unexpected};
    if (handshake == Handshake::ok)
        result = http_check(channel, port == 80 ? url_host : url_host + ":" + std::to_string(port));
    result.duration = elapsed(start);
    sink(result);
    return result.outcome == CheckOutcome::passed;
}

void check_connection(Connection& connection, CancelFlag& stop, const CheckSink& sink) {
    // `stop` is looked at between the stages, and a stopped run ends without a further result.
    if (!check_api(connection.api_origin(), sink) || stop.is_set()) return;

    Duration start = clock().now();
    std::string link;
    try {
        const SessionRead session = connection.session().read_session();
        // A rejected session asks for pairing again, any other missing record counts as no saved
        // session. No duration is given, as nothing was requested.
        if (!session.record) {
            sink({Check::config,
                  session.state == SessionState::rejected ? CheckOutcome::pairing_needed
                                                          : CheckOutcome::no_saved_session,
                  std::nullopt});
            return;
        }
        link = connection.proxy_node(*session.record, false).uri;
    } catch (const ClientError& e) {
        // 401 has an outcome of its own because its text tells the user to reconnect. Other
        // refusals keep status and code for CheckResult::text.
        if (e.status() == 401) sink({Check::config, CheckOutcome::session_unauthorized, elapsed(start)});
        else sink({Check::config, CheckOutcome::configuration_refused, elapsed(start), e.status(), e.code()});
        return;
    } catch (...) {
        sink({Check::config, CheckOutcome::configuration_failed, elapsed(start)});
        return;
    }
    try {
        // The built configuration is thrown away; the call only shows whether the link can be
        // turned into one, so that a bad link fails here and not as an egress error.
        xray_config(link, 1);
    } catch (...) {
        sink({Check::config, CheckOutcome::configuration_refused, elapsed(start), 0,
              std::string(code_key(Code::invalid_proxy_config))});
        return;
    }
    sink({Check::config, CheckOutcome::passed, elapsed(start)});
    if (stop.is_set()) return;

    start = clock().now();
    // Holding the pointer keeps this guard alive through the probe, so that it can be compared and
    // polled afterwards.
    const std::shared_ptr<Guard> guard = connection.guard();
    const std::optional<int> port = guard ? guard->port() : std::nullopt;
    if (guard && port && !guard->poll()) {
        const std::optional<std::string> address = probe(*port);
        CheckOutcome outcome = address ? CheckOutcome::passed : CheckOutcome::running_without_egress;
        // The user may disconnect or reconnect while the probe runs. Its answer then says nothing
        // about the present connection, so this overrides even a success.
        if (connection.guard() != guard || guard->poll()) outcome = CheckOutcome::connection_changed;
        sink({Check::egress, outcome, elapsed(start)});
        return;
    }

    // Set by on_ready or by a failure. It stays false only when run_isolated returns normally
    // without having reported ready.
    bool verified = false;
    CheckResult result{Check::egress, CheckOutcome::passed};
    try {
        run_isolated({.xray = connection.xray(),
                      .link = link,
                      .stop = stop,
                      .on_ready = [&](const guard_protocol::Ready&) { verified = true; },
                      .guard_command = connection.guard_command()});
    } catch (const std::runtime_error& e) {
        // These two keep their code, from which CheckResult::text makes the message; the other
        // failures have a fixed text.
        if (has_code(e, Code::xray_missing) || has_code(e, Code::xray_start_failed)) {
            result.outcome = CheckOutcome::core_refused;
            result.code = code_of(e);
        } else if (has_code(e, Code::probe_failed)) {
            result.outcome = CheckOutcome::started_without_egress;
        } else {
            result.outcome = CheckOutcome::core_failed;
        }
        verified = true;  // a failure is a result of its own
    } catch (...) {
        result.outcome = CheckOutcome::core_failed;
        verified = true;
    }
    // Stopped from outside before the core proved anything: no result at all.
    if (!verified) return;
    result.duration = elapsed(start);
    sink(result);
}

}  // namespace kestrune
