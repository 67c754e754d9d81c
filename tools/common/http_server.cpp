/*
 * Runs a small threaded HTTP/1.x server for the tools, with helpers for command-line arguments and
 * for waiting on a termination signal. The HttpServer constructor loads the TLS identity and
 * listens, start() launches one acceptor thread, and an accepted connection gets its own worker
 * thread. The worker wraps the socket in a plain or TLS HttpStream, reads requests in a loop and
 * passes them to the handler, which answers through that stream. These threads share State, whose
 * mutex guards the worker list and its descriptors. stop() joins the workers, so a handler must
 * not call it.
 */
#include "common/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef KESTRUNE_TESTCA_DIR
#define KESTRUNE_TESTCA_DIR ""
#endif

namespace kestrune::tools {

namespace {

// Compares without regard to ASCII case, as header names require. The sizes are compared first
// because std::equal is given no end for b. The casts matter too: std::tolower is undefined for a
// negative char.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(begin, end - begin));
}

// Sets the limit for a single receive or send, not for a whole request. 1500 ms becomes 1 s and
// 500000 us. Zero means no limit to the socket layer, so a blocked call would then wait until the
// peer acts or the socket is shut down.
void apply_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Zero linger makes the later close drop unsent data instead of delivering it in the background.
// The shutdown ends both directions at once, but the descriptor stays open, because the worker
// thread that owns it closes it.
void reset_socket(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(fd, SHUT_RDWR);
}

class PlainStream final : public HttpStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    // send may take only part of the data, so the loop goes on with the rest. False means that the
    // peer has gone or the time limit passed, and some of the data may already have been sent.
    bool write_all(std::string_view data) override {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Returns whatever has arrived, up to max bytes. An empty string stands for end of stream, an
    // error and a timeout alike, so callers cannot tell them apart.
    std::string read_some(std::size_t max) override {
        std::string buffer(max, '\0');
        for (;;) {
            ssize_t n = ::recv(fd_, buffer.data(), max, 0);
            if (n < 0 && errno == EINTR) continue;
            buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return buffer;
        }
    }
    void reset() override { reset_socket(fd_); }
    void set_timeout(std::chrono::milliseconds timeout) override { apply_timeout(fd_, timeout); }
    int fd() const override { return fd_; }
    bool is_tls() const override { return false; }

private:
    int fd_;
};

// Owns the SSL object but not the descriptor, which must stay open until the destructor has run
// because SSL_shutdown still writes to it. After reset() that farewell is skipped, so the peer
// sees the connection break off without a TLS close.
class TlsStream final : public HttpStream {
public:
    TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TlsStream() override {
        if (!was_reset_) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    bool write_all(std::string_view data) override {
        while (!data.empty()) {
            // The length parameter is an int, so a large buffer goes out in pieces of at most 1
            // MiB; 2.5 MiB takes three calls.
            int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string read_some(std::size_t max) override {
        std::string buffer(max, '\0');
        int n = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(max, 1 << 20)));
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }
    void reset() override {
        was_reset_ = true;
        reset_socket(fd_);
    }
    void set_timeout(std::chrono::milliseconds timeout) override { apply_timeout(fd_, timeout); }
    int fd() const override { return fd_; }
    bool is_tls() const override { return true; }

private:
    int fd_;
    SSL* ssl_;
    bool was_reset_ = false;
};

// Reads one request from the stream, keeping any bytes that follow it for the next one.
enum class ReadResult { ok, closed, malformed, too_large };

// Gives closed only when the stream ends before any byte of a request; an end in the middle is
// malformed. Since a timeout also reads as an end, an idle kept-alive connection is dropped
// quietly, while a half-sent request gets an answer. The request may be partly filled when the
// result is not ok.
ReadResult read_request(HttpStream& stream, std::string& pending, const ServerOptions& options, HttpRequest& request) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > options.max_header_bytes) return ReadResult::too_large;
        std::string chunk = stream.read_some(16384);
        if (chunk.empty()) return pending.empty() ? ReadResult::closed : ReadResult::malformed;
        pending += chunk;
    }
    // The check in the loop sees only heads that are still incomplete. One chunk can bring both
    // the excess and the blank line, so the finished head is measured again.
    if (end > options.max_header_bytes) return ReadResult::too_large;
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    // The request line must have exactly two spaces. For "GET /a?b=1 HTTP/1.1" they are at 3 and
    // 10, so the target is "/a?b=1", the path "/a" and the query "b=1". Without a first space, sp2
    // takes over npos and the line is refused.
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return ReadResult::malformed;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    if (request.method.empty() || request.target.empty() || request.version.rfind("HTTP/1.", 0) != 0)
        return ReadResult::malformed;
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);

    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string_view field(head.data() + pos, next - pos);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return ReadResult::malformed;
        request.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
        // The last field has no CRLF left in head, so pos ends up two past the size, which also
        // ends the loop.
        pos = next + 2;
    }

    if (auto te = request.header("Transfer-Encoding"); te && !same_name(*te, "identity"))
        return ReadResult::malformed;  // the clients we serve never send chunked bodies
    if (auto length = request.header("Content-Length")) {
        // Twelve digits at most keep std::stoull from overflowing, and the digit check keeps it
        // from throwing or accepting a sign.
        if (length->empty() || length->size() > 12 ||
            !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return ReadResult::malformed;
        std::size_t want = std::stoull(*length);
        if (want > options.max_body_bytes) return ReadResult::too_large;
        while (pending.size() < want) {
            // Asks for no more than the body still lacks. Bytes of a following request can
            // therefore be in pending only if they came along with the head, and they stay there
            // after the erase below.
            std::string chunk = stream.read_some(std::min<std::size_t>(65536, want - pending.size()));
            if (chunk.empty()) return ReadResult::malformed;
            pending += chunk;
        }
        request.body = pending.substr(0, want);
        pending.erase(0, want);
    }
    return ReadResult::ok;
}

// HTTP/1.0 connections close unless the client asks to keep them, while later 1.x versions stay
// open unless it asks to close.
bool wants_keep_alive(const HttpRequest& request) {
    auto connection = request.header("Connection");
    if (request.version == "HTTP/1.0") return connection && same_name(*connection, "keep-alive");
    return !(connection && same_name(*connection, "close"));
}

std::string status_line(int status, std::string_view reason) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line += reason.empty() ? reason_phrase(status) : reason;
    return line + "\r\n";
}

std::once_flag openssl_once;

}  // namespace

// The first field with that name wins. An absent field gives nullopt, which differs from a field
// present with an empty value: read_request ignores a missing Content-Length but refuses an empty
// one.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// The empty reason here and in the two functions below makes status_line fill in the standard
// phrase for the status.
HttpResponse HttpResponse::json(int status, std::string body) {
    return {status, "", {{"Content-Type", "application/json"}}, std::move(body)};
}
HttpResponse HttpResponse::text(int status, std::string body) {
    return {status, "", {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}
HttpResponse HttpResponse::html(int status, std::string body) {
    return {status, "", {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool HttpStream::respond(const HttpResponse& response) {
    // Set before anything is written, so that even a failed write counts as an answer and serve()
    // does not put a second response on the same connection.
    answered_ = true;
    std::string head = status_line(response.status, response.reason);
    // A handler may state its own Content-Length, even one that differs from the body. It is then
    // sent as given and no second one is added.
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        has_length = has_length || same_name(name, "Content-Length");
        head += name + ": " + value + "\r\n";
    }
    if (!has_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += keep_alive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return write_all(head) && write_all(response.body);
}

// Sends only the head; the caller writes the body with write_all. No length is added, so the end
// of the connection marks the end of the body, which is why keep-alive is switched off here.
bool HttpStream::respond_head(int status, const HeaderList& headers, std::string_view reason) {
    answered_ = true;
    keep_alive_ = false;
    std::string head = status_line(status, reason);
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return write_all(head);
}

struct HttpServer::State {
    ServerOptions options;
    HttpHandler handler;
    int listen_fd = -1;
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> accepted{0};
    std::thread acceptor;

    // Kept in a std::list because each thread holds a reference to its own entry, and adding or
    // erasing others must not move it. fd turns to -1 once the descriptor is closed.
    struct Worker {
        std::thread thread;
        int fd;
        std::atomic<bool> done{false};
    };
    std::mutex mutex;
    std::list<Worker> workers;

    void reap() {
        std::lock_guard lock(mutex);
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serve(int fd, std::string peer, std::uint64_t connection) {
        apply_timeout(fd, options.io_timeout);
        int one = 1;
        // respond() sends head and body in separate writes. With Nagle's algorithm on, a small
        // body could wait for the peer to acknowledge the head.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::unique_ptr<HttpStream> stream;
        if (tls) {
            SSL* ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            // A failed handshake ends the connection without an HTTP answer. SSL_free leaves the
            // descriptor open, and the thread's closing block takes care of it.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ERR_clear_error();
                return;
            }
            stream = std::make_unique<TlsStream>(fd, ssl);
        } else {
            stream = std::make_unique<PlainStream>(fd);
        }
        // Lives as long as the connection, so bytes read beyond one request open the next one.
        std::string pending;
        while (!stopping) {
            HttpRequest request;
            request.peer = peer;
            request.connection = connection;
            ReadResult result = read_request(*stream, pending, options, request);
            if (result == ReadResult::closed) break;
            // After a bad request the start of the next one is unknown, so the connection ends
            // with this 413 or 400.
            if (result != ReadResult::ok) {
                stream->set_keep_alive(false);
                stream->respond(HttpResponse::text(result == ReadResult::too_large ? 413 : 400, "bad request\n"));
                break;
            }
            stream->set_keep_alive(wants_keep_alive(request));
            // The flag belongs to one request. Left over from the previous one, it would hide that
            // the handler gave no answer.
            stream->clear_answered();
            try {
                handler(request, *stream);
            } catch (...) {
                // A 500 is possible only while no answer has begun; otherwise it would land in the
                // middle of the handler's response.
                if (!stream->answered()) {
                    stream->set_keep_alive(false);
                    stream->respond(HttpResponse::text(500, "handler failed\n"));
                }
                break;
            }
            if (!stream->answered() || !stream->keep_alive()) break;
        }
        // This is unique_ptr's reset, not HttpStream's: it destroys the stream while the
        // descriptor is still open, as TlsStream needs.
        stream.reset();
    }

    void accept_loop() {
        while (!stopping) {
            pollfd pfd{listen_fd, POLLIN, 0};
            // The 200 ms limit bounds how long the loop takes to notice stopping, and lets reap()
            // collect finished workers even when nobody connects.
            int ready = ::poll(&pfd, 1, 200);
            reap();
            if (ready <= 0) continue;
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (addr.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
            else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
            std::lock_guard lock(mutex);
            Worker& worker = workers.emplace_back();
            worker.fd = fd;
            worker.thread = std::thread([this, &worker, fd, peer = std::string(text), n = ++accepted] {
                serve(fd, peer, n);
                {
                    // Closing and marking happen under one lock. stop() thus never shuts down a
                    // descriptor number that the system has meanwhile given to something else.
                    std::lock_guard inner(mutex);
                    ::close(fd);
                    worker.fd = -1;
                }
                // Has to come last and outside the lock. reap() joins while holding the mutex, so
                // a worker marked done that still needed the mutex would block both threads for
                // good.
                worker.done = true;
            });
        }
    }
};

HttpServer::HttpServer(ServerOptions options, HttpHandler handler) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    const auto& opts = state_->options;
    // A peer that goes away mid-answer must not end the whole stand-in.
    ::signal(SIGPIPE, SIG_IGN);
    if (opts.tls) {
        std::call_once(openssl_once, [] { OPENSSL_init_ssl(0, nullptr); });
        state_->tls = SSL_CTX_new(TLS_server_method());
        if (!state_->tls || SSL_CTX_use_certificate_chain_file(state_->tls, opts.tls->certificate_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(state_->tls, opts.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (state_->tls) SSL_CTX_free(state_->tls);
            throw std::runtime_error("cannot load the TLS identity " + opts.tls->certificate_file);
        }
    }
    bool v6 = opts.address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    // Lets a restarted tool bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(opts.port);
        if (inet_pton(AF_INET6, opts.address.c_str(), &addr.sin6_addr) != 1) {
            ::close(fd);
            throw std::runtime_error("bad listen address " + opts.address);
        }
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(opts.port);
        if (inet_pton(AF_INET, opts.address.c_str(), &addr.sin_addr) != 1) {
            ::close(fd);
            throw std::runtime_error("bad listen address " + opts.address);
        }
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
        // Saved first, because close may overwrite errno.
        std::string why = std::strerror(errno);
        ::close(fd);
        if (state_->tls) SSL_CTX_free(state_->tls);
        throw std::runtime_error("cannot listen on " + opts.address + ":" + std::to_string(opts.port) + ": " + why);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // With port 0 the system picks a free one, so the real number is read back. port() is valid as
    // soon as the constructor returns, before start().
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    state_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    state_->listen_fd = fd;
}

HttpServer::~HttpServer() {
    stop();
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    if (state_->tls) SSL_CTX_free(state_->tls);
}

std::uint16_t HttpServer::port() const { return state_->port; }

// A second call while the acceptor runs does nothing. Since stopping is never cleared, a start
// after stop() launches an acceptor that ends at once.
void HttpServer::start() {
    if (state_->acceptor.joinable()) return;
    state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

// Can be called again, as the destructor does: by then there is no thread to join and the list is
// empty. It returns only after every running handler has returned.
void HttpServer::stop() {
    state_->stopping = true;
    if (state_->acceptor.joinable()) state_->acceptor.join();
    // The acceptor has ended, so nothing adds to or removes from the list any more; the
    // workers only touch their own entry, under the lock.
    std::vector<State::Worker*> running;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& worker : state_->workers) {
            // Wakes a worker blocked in a read or write on its socket. The descriptor itself is
            // still closed by the worker.
            if (worker.fd >= 0) shutdown(worker.fd, SHUT_RDWR);
            running.push_back(&worker);
        }
    }
    // Joined without the lock, because each worker needs it once more to close its descriptor.
    for (auto* worker : running)
        if (worker->thread.joinable()) worker->thread.join();
    std::lock_guard lock(state_->mutex);
    state_->workers.clear();
}

std::string testca_dir() { return KESTRUNE_TESTCA_DIR; }

TlsIdentity testca_server_identity() { return {testca_dir() + "/server.pem", testca_dir() + "/server.key"}; }

namespace {
// The signal handler may call only async-signal-safe functions, so it just writes a byte that
// wakes the reader in wait_for_termination.
int termination_pipe[2] = {-1, -1};
void on_termination(int) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(termination_pipe[1], &byte, 1);
}
}  // namespace

void wait_for_termination() {
    // The pipe is made once and has to exist before the handlers that write to it are installed.
    // If it cannot be made, the function returns at once without waiting.
    if (termination_pipe[0] < 0 && ::pipe2(termination_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    char byte;
    // The signal itself can interrupt the read with EINTR; the next round then gets the byte. A
    // signal that arrives just before the read is not lost, since its byte waits in the pipe.
    while (::read(termination_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

// Skips the program name. With argc 0 both ends are equal and the list stays empty.
Arguments::Arguments(int argc, char** argv) : items_(argv + (argc > 0 ? 1 : 0), argv + argc) {}

// Gives the item after the first match, whatever it looks like: for "--port 80" the value of
// "--port" is "80". A name in last place has no value. Writing i + 1 < size avoids the wrap that
// size - 1 would have on an empty list.
std::optional<std::string> Arguments::value(std::string_view name) const {
    for (std::size_t i = 0; i + 1 < items_.size(); ++i)
        if (items_[i] == name) return items_[i + 1];
    return std::nullopt;
}

std::string Arguments::value_or(std::string_view name, std::string fallback) const {
    auto found = value(name);
    return found ? *found : std::move(fallback);
}

// Looks at every item, including those that serve as the value of another option.
bool Arguments::flag(std::string_view name) const {
    return std::find(items_.begin(), items_.end(), name) != items_.end();
}

}  // namespace kestrune::tools
