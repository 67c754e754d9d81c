/*
 * Sends one HTTP or HTTPS request with libcurl and hands back its answer, whose body the caller
 * reads in pieces. Client::open fills a Transfer and drives it until the final headers are in;
 * Response::read drives the same Transfer on until body bytes are waiting, so the transfer
 * advances only inside these calls, on the caller's thread. The callbacks put status, headers and
 * body into the Transfer and push its deadline forward. An expired deadline or the stop flag ends
 * it, and the reason kept there becomes the TransferError that the caller sees.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/clock.hpp"

#ifndef KESTRUNE_TEST_CA_FILE
#define KESTRUNE_TEST_CA_FILE ""
#endif

namespace kestrune::http {

namespace {

// A transfer drives curl in short slices so that the stop flag and the clock()'s deadline are
// looked at between them; curl's own LOW_SPEED limits average and overshoot.
constexpr int POLL_SLICE_MS = 20;
// Body bytes held between reads before curl is paused.
constexpr std::size_t MAX_PENDING = 256 * 1024;

std::once_flag curl_once;

// The sizes are compared first because std::equal takes the second range to be as long as the
// first. The casts are needed as std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureKind::resolve;
        case CURLE_COULDNT_CONNECT:
            return FailureKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return FailureKind::tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
            return FailureKind::protocol;
        default:
            return FailureKind::transfer;
    }
}

}  // namespace

const std::string& trusted_ca_file() {
    static const std::string file = KESTRUNE_TEST_CA_FILE;
    return file;
}

// Curl holds this object's address as its callback argument, so it must not move; Response keeps
// it behind a unique_ptr, and moving a Response leaves it in place.
struct Response::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // Curl does not copy the body it is given, so the text has to live as long as the easy handle.
    std::string body_copy;
    const CancelFlag* stop = nullptr;
    std::chrono::milliseconds stop_grace{0};
    mutable std::optional<std::chrono::steady_clock::time_point> stop_seen;
    Duration timeout{};
    Duration deadline{};
    int phase = 0;

    int status = 0;
    Headers headers;
    bool headers_done = false;
    std::string pending;
    bool paused = false;
    bool done = false;
    bool attached = false;
    CURLcode result = CURLE_OK;
    std::optional<FailureKind> aborted;  // set when our own check ended the transfer

    ~Transfer() {
        // The order matters: the easy handle leaves the multi handle before either is freed, and
        // the header list goes last because the easy handle refers to it.
        if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
    }

    // The timeout limits silence, not the whole transfer: with 10 s, an answer that brings bytes
    // every 8 s is not cut off by it.
    void touch() { deadline = clock().now() + timeout; }

    // The stop flag (once its grace has passed) and the deadline; the first one that has struck.
    std::optional<FailureKind> overdue() const {
        if (stop && stop->is_set()) {
            const auto now = std::chrono::steady_clock::now();
            if (!stop_seen) stop_seen = now;
            // A grace of zero stops at the first look, since 0 >= 0. With 500 ms the transfer may
            // still finish within that time, and the deadline below still applies.
            if (now - *stop_seen >= stop_grace) return FailureKind::stopped;
        }
        if (clock().now() >= deadline) return FailureKind::timeout;
        return std::nullopt;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        t->touch();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim answer's headers are dropped with it.
            t->headers.clear();
            t->headers_done = false;
            std::size_t sp = line.find(' ');
            t->status = 0;
            if (sp != std::string_view::npos) {
                // Reads up to three characters after the first space: "HTTP/1.1 204 No Content"
                // gives 2, 20, 204. A character that is no digit makes the status 0.
                for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') {
                        t->status = 0;
                        break;
                    }
                    t->status = t->status * 10 + (line[i] - '0');
                }
            }
        } else if (line == "\r\n" || line == "\n") {
            // The blank line after a 100 or 103 ends only an interim answer, so the wait goes on
            // until the next status line.
            if (t->status >= 200) t->headers_done = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        // The check comes before the append, so pending can pass MAX_PENDING by one delivery. Curl
        // keeps the refused bytes and delivers them again once the transfer is resumed.
        if (t->pending.size() >= MAX_PENDING) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->headers_done = true;  // a body can only follow the final headers
        t->pending.append(data, size * count);
        t->touch();
        return size * count;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (t->paused) return 0;
        if (auto why = t->overdue()) {
            t->aborted = why;
            return 1;
        }
        return 0;
    }

    // Connecting, the TLS handshake and sending the request each start a new wait.
    void note_phase() {
        curl_off_t connect = 0, app = 0, pre = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        // Each time stays 0 until its step is done. Over TLS the count can go 1, 2, 3; plain HTTP
        // has no handshake and ends at 2. Only a rise restarts the wait, so a step that was
        // already counted cannot extend it again.
        int now = (connect > 0) + (app > 0) + (pre > 0);
        if (now > phase) {
            phase = now;
            touch();
        }
    }

    [[noreturn]] void raise() const {
        // Our own reason goes first: the curl code that stands beside it,
        // CURLE_ABORTED_BY_CALLBACK, would map to transfer.
        FailureKind kind = aborted ? *aborted : kind_of(result);
        const char* text = kind == FailureKind::stopped              ? "transfer stopped"
                           : kind == FailureKind::timeout && aborted ? "timed out waiting for data"
                                                                     : curl_easy_strerror(result);
        throw TransferError(kind, text);
    }

    void finish(CURLcode code) {
        done = true;
        result = code;
    }

    // Runs the transfer until `ready()` holds or it has ended.
    template <class Ready>
    void drive(Ready ready) {
        // ready is asked before the clock, so bytes that already wait are handed out even after
        // the deadline.
        while (!ready() && !done) {
            if (auto why = overdue()) {
                aborted = why;
                finish(CURLE_ABORTED_BY_CALLBACK);
                return;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                finish(CURLE_FAILED_INIT);
                return;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
            if (!done) note_phase();
            if (ready() || done) return;
            curl_multi_poll(multi, nullptr, 0, POLL_SLICE_MS, nullptr);
        }
    }
};

// Defined here because destroying the unique_ptr needs the complete Transfer. A moved-from
// Response holds none and may only be assigned or destroyed.
Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : transfer_->headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// Returns as soon as some bytes are there, at most max of them. An empty string means the end of
// the body, a closed response or max 0. A failure is thrown only after the bytes received before
// it have been handed out.
std::string Response::read(std::size_t max) {
    Transfer& t = *transfer_;
    if (!t.easy || max == 0) return {};
    if (t.pending.empty() && t.paused && !t.done) {
        // The caller is ready again: the wait for data starts now.
        t.paused = false;
        t.touch();
        // This call may run on_body before it returns, and on_body may pause again; clearing
        // paused afterwards would lose that.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    t.drive([&] { return !t.pending.empty(); });
    if (!t.pending.empty()) {
        std::size_t n = std::min(max, t.pending.size());
        std::string chunk = t.pending.substr(0, n);
        t.pending.erase(0, n);
        return chunk;
    }
    if (t.result != CURLE_OK) t.raise();
    return {};
}

// Gives at most limit + 1 bytes, so the caller can tell a body that is too long: with limit 100, a
// body of 250 bytes returns 101 and one of exactly 100 returns 100.
std::string Response::read_up_to(std::size_t limit) {
    std::string body;
    while (body.size() <= limit) {
        std::string chunk = read(limit + 1 - body.size());
        if (chunk.empty()) break;
        body += chunk;
    }
    return body;
}

// Status and headers stay readable; unread body bytes are dropped. Clearing easy makes later reads
// return empty and keeps a second close or the destructor from freeing the handle again.
void Response::close() {
    Transfer& t = *transfer_;
    if (t.easy) {
        if (t.attached) curl_multi_remove_handle(t.multi, t.easy);
        curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
    t.attached = false;
    t.done = true;
    t.result = CURLE_OK;
    t.pending.clear();
}

void prepare() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response Client::open(const Request& request) const {
    prepare();
    auto t = std::make_unique<Response::Transfer>();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) throw TransferError(FailureKind::transfer, "cannot start a transfer");
    // Only the pointer is kept, so the flag must outlive the Response, whose reads look at it too.
    t->stop = request.stop;
    t->stop_grace = request.stop_grace;
    t->timeout = std::chrono::duration_cast<Duration>(request.timeout);
    t->touch();

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Never the environment's proxy variables: an empty proxy means a direct connection, and an
    // empty exception list keeps no_proxy from routing around a proxy we were told to use.
    curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (!request.proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        // Without this the proxy's own 200 to CONNECT would reach on_header, and its blank line
        // would pass for the end of the final headers.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trusted_ca_file().empty()) {
        // Only the compiled-in CA, not the system's roots beside it.
        curl_easy_setopt(e, CURLOPT_CAINFO, trusted_ca_file().c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
        has_type = has_type || same_name(name, "Content-Type");
        // Curl takes a name with a bare colon as an order to leave that header out, so an empty
        // value removes one of curl's own headers.
        std::string line = value.empty() ? name + ":" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // NOBODY, not a custom method name, so that curl does not wait for a body that a HEAD
        // answer never has.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body || request.method == "POST") {
            t->body_copy = request.body.value_or("");
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_copy.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_copy.c_str());
            // curl would otherwise label every body as a form and wait for 100-continue.
            if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
            t->header_list = curl_slist_append(t->header_list, "Expect:");
        }
    }
    if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
        throw TransferError(FailureKind::transfer, "cannot start a transfer");
    t->attached = true;
    t->drive([&] { return t->headers_done; });
    // A transfer that fails after its headers still yields a Response, and read throws the
    // failure. Without final headers, a clean end is reported as no answer.
    if (!t->headers_done) {
        if (t->result == CURLE_OK) throw TransferError(FailureKind::protocol, "no answer");
        t->raise();
    }
    return Response(std::move(t));
}

}  // namespace kestrune::http
