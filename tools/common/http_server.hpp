// A small HTTP/1.1 server, plain or TLS, for the stand-in programs. One thread per connection,
// blocking sockets with time-outs. Handlers see the parsed request and the connection itself, so a
// stand-in can answer normally or misbehave on purpose (stall, cut a body short, reset, tunnel).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::tools {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;            // as sent on the request line
    std::string version;           // "HTTP/1.1"
    std::string path;              // the target up to "?" (percent escapes kept)
    std::string query;             // after "?", empty without one
    HeaderList headers;            // in arrival order, names as sent
    std::string body;              // by Content-Length
    std::string peer;              // the client's address
    std::uint64_t connection = 0;  // which accepted connection carried it (counting from 1)

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason;  // empty: the usual text for the status
    HeaderList headers;  // Content-Length is added unless present
    std::string body;

    static HttpResponse json(int status, std::string body);
    static HttpResponse text(int status, std::string body);
    static HttpResponse html(int status, std::string body);
};

// The usual reason text for a status ("OK", "Not Found"...).
std::string_view reason_phrase(int status);

// One accepted connection. Every write and read is bounded by the connection's time-out.
class HttpStream {
public:
    virtual ~HttpStream() = default;

    // Writes all bytes; false when the peer went away or the write timed out.
    virtual bool write_all(std::string_view data) = 0;
    // Up to `max` raw bytes; empty at the end of the stream or on a failure.
    virtual std::string read_some(std::size_t max) = 0;
    // Closes the connection at once with a TCP reset.
    virtual void reset() = 0;
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    virtual int fd() const = 0;
    virtual bool is_tls() const = 0;

    // Writes a whole answer. With keep-alive the connection then serves the next request.
    bool respond(const HttpResponse& response);
    // Writes the status line and headers only; the handler streams the body itself and the
    // connection is closed afterwards.
    bool respond_head(int status, const HeaderList& headers, std::string_view reason = {});
    // Ends the connection after this request even if the client asked to keep it.
    void close_after() { keep_alive_ = false; }
    bool keep_alive() const { return keep_alive_; }

    // Used by the server between requests.
    void set_keep_alive(bool on) { keep_alive_ = on; }
    void clear_answered() { answered_ = false; }
    bool answered() const { return answered_; }

protected:
    bool keep_alive_ = false;
    bool answered_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpStream&)>;

struct TlsIdentity {
    std::string certificate_file;  // PEM, the leaf first
    std::string key_file;          // PEM
};

struct ServerOptions {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
    std::uint16_t port = 0;             // 0: the system chooses
    std::optional<TlsIdentity> tls;
    std::chrono::milliseconds io_timeout{30000};
    std::size_t max_header_bytes = 65536;
    std::size_t max_body_bytes = 1 << 20;
};

class HttpServer {
public:
    // Binds and listens at once (so the port is known); throws std::runtime_error on failure.
    HttpServer(ServerOptions options, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // Accepts connections on a thread of its own.
    void start();
    // Stops accepting, ends every open connection and joins the threads.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The folder of the generated test CA of this build tree (ca.pem, server.pem, server.key,
// untrusted.pem/.key: self-signed, wronghost.pem/.key: signed by the CA for another name).
std::string testca_dir();
TlsIdentity testca_server_identity();

// Blocks until SIGINT or SIGTERM arrives; for the stand-ins' main functions.
void wait_for_termination();

// Parses "--name value" pairs and bare flags of a stand-in's command line.
class Arguments {
public:
    Arguments(int argc, char** argv);
    std::optional<std::string> value(std::string_view name) const;
    std::string value_or(std::string_view name, std::string fallback) const;
    bool flag(std::string_view name) const;

private:
    std::vector<std::string> items_;
};

}  // namespace kestrune::tools
