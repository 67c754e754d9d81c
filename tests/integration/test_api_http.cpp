// The HTTP seam itself, as the updater and the probes use it: streaming reads, the stop flag,
// per-call time-outs and CONNECT tunnelling through a local proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "common/http_server.hpp"
#include "core/http.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using tools::HttpRequest;
using tools::HttpResponse;
using tools::HttpStream;

// A minimal CONNECT proxy: tunnels to loopback targets and counts the tunnels it opened.
class TunnelProxy {
public:
    // The handler captures this, so the server is started only in the constructor's body, when the
    // members it uses have been built.
    TunnelProxy()
        : server_(tools::ServerOptions{},
                  [this](const HttpRequest& request, HttpStream& stream) { serve(request, stream); }) {
        server_.start();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    int tunnels() const { return tunnels_; }

private:
    void serve(const HttpRequest& request, HttpStream& stream) {
        std::size_t colon = request.target.rfind(':');
        std::string host = request.target.substr(0, colon);
        if (request.method != "CONNECT" || colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
            stream.respond(HttpResponse::text(403, "tunnels only\n"));
            return;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(request.target.substr(colon + 1))));
        // The connection goes to loopback whatever name was asked for, so localhost is accepted as
        // text and never looked up.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            stream.respond(HttpResponse::text(502, "no target\n"));
            return;
        }
        // Counted after the target accepted and before the client hears of it, so a test that has
        // received its response already sees the tunnel in tunnels().
        ++tunnels_;
        // From here on the connection carries raw bytes both ways, so the head is written by hand
        // and has no length or body.
        stream.write_all("HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        char buffer[16384];
        // The tunnel ends when either side closes, when a write fails, or when neither side sends
        // anything for 5 s.
        for (bool open = true; open && ::poll(fds, 2, 5000) > 0;) {
            if (fds[0].revents) {
                std::string data = stream.read_some(sizeof buffer);
                // An empty read means the client has finished. MSG_NOSIGNAL turns writing to a
                // closed target into an error return; otherwise SIGPIPE could end the whole test
                // process.
                open = !data.empty() && ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) > 0;
            }
            if (open && fds[1].revents) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                open = n > 0 && stream.write_all(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
        ::close(fd);
    }
    // Declared before server_, so it is built earlier and destroyed later than the server whose
    // handler increments it. It is atomic because the test reads it while the handler may run on
    // another thread.
    std::atomic<int> tunnels_{0};
    tools::HttpServer server_;
};

// Serves GET /big as a body of `size` bytes written in pieces with `pause` between them.
class Origin {
public:
    Origin(std::size_t size, std::chrono::milliseconds pause, bool tls = false)
        : server_(options(tls), [=, this](const HttpRequest& request, HttpStream& stream) {
              {
                  // The lock covers only this assignment. If it were held while the body is sent,
                  // seen_encoding() would have to wait through all the pauses.
                  std::lock_guard lock(mutex_);
                  seen_encoding_ = request.header("Accept-Encoding").value_or("");
              }
              if (!stream.respond_head(200, {{"Content-Length", std::to_string(size)}, {"X-Kind", "bytes"}})) return;
              // A size of 200,000 gives three pieces of 65,536 bytes and a last one of 3,392. A
              // failed write ends the handler, so a client that leaves early does not keep it
              // going through the remaining pauses.
              for (std::size_t at = 0; at < size; at += 65536) {
                  if (!stream.write_all(std::string(std::min<std::size_t>(65536, size - at), 'z'))) return;
                  std::this_thread::sleep_for(pause);
              }
          }) {
        server_.start();
    }
    std::string url(const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(server_.port()) + "/big";
    }
    std::string seen_encoding() {
        std::lock_guard lock(mutex_);
        return seen_encoding_;
    }

private:
    std::mutex mutex_;
    std::string seen_encoding_;
    tools::ServerOptions options(bool tls) {
        tls_ = tls;
        tools::ServerOptions o;
        if (tls) o.tls = tools::testca_server_identity();
        return o;
    }
    // options() sets this flag while server_ is being initialised. It must stay declared above
    // server_, or its own initialiser would run later and put it back to false.
    bool tls_ = false;
    tools::HttpServer server_;
};

TEST(HttpSeam, ABodyStreamsInBoundedReads) {
    Origin origin(1 << 20, 0ms);
    http::Request request;
    request.url = origin.url();
    request.headers = {{"Accept-Encoding", "identity"}};
    http::Response response = http::Client().open(request);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("content-length"), std::to_string(1 << 20));
    EXPECT_EQ(response.header("X-KIND"), "bytes");
    std::size_t total = 0;
    // An empty string marks the end of the body. A read may return fewer bytes than asked for, so
    // the loop adds up sizes and does not count reads.
    for (std::string chunk; !(chunk = response.read(65536)).empty();) {
        EXPECT_LE(chunk.size(), 65536u);
        total += chunk.size();
    }
    EXPECT_EQ(total, 1u << 20);
    EXPECT_EQ(origin.seen_encoding(), "identity");
    EXPECT_EQ(response.read(10), "");  // stays at the end
}

TEST(HttpSeam, TheStopFlagEndsAWaitAtOnce) {
    Origin origin(1 << 20, 2000ms);  // one piece, then a long pause
    CancelFlag stop;
    http::Request request;
    request.url = origin.url();
    // Far longer than the test should take, so a time-out cannot be mistaken for the stop flag.
    request.timeout = 20s;
    // The request holds only a pointer. The flag is declared before the response and therefore
    // outlives it.
    request.stop = &stop;
    http::Response response = http::Client().open(request);
    EXPECT_FALSE(response.read(65536).empty());
    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        stop.set();
    });
    auto started = std::chrono::steady_clock::now();
    // Starts as a kind the test does not expect, so a loop that ends without an exception fails
    // the check below.
    http::FailureKind kind = http::FailureKind::transfer;
    try {
        // Several reads may still succeed with what is left of the first piece before one has to
        // wait.
        for (;;)
            if (response.read(65536).empty()) break;
    } catch (const http::TransferError& e) {
        kind = e.kind();
    }
    auto waited = std::chrono::steady_clock::now() - started;
    setter.join();
    EXPECT_EQ(kind, http::FailureKind::stopped);
    // The flag is set after about 100 ms and the next piece comes only after 2 s, so staying under
    // 500 ms means that the flag and not new data ended the wait.
    EXPECT_LT(waited, 500ms);
}

TEST(HttpSeam, EachCallChoosesItsOwnTimeOut) {
    set_clock(std::make_shared<ScaledClock>(20.0));
    Origin origin(200000, 300ms);  // pieces 0.3 s (6 s of clock time) apart
    http::Request request;
    request.url = origin.url();
    // On this clock 20 s last 1 s, longer than the 0.3 s between pieces, so the whole body
    // arrives. The 4 s used below last 0.2 s and run out during the first pause.
    request.timeout = 20s;
    http::Response slow_ok = http::Client().open(request);
    EXPECT_EQ(slow_ok.read_up_to(1 << 20).size(), 200000u);

    request.timeout = 4s;
    http::FailureKind kind = http::FailureKind::transfer;
    try {
        http::Client().open(request).read_up_to(1 << 20);
    } catch (const http::TransferError& e) {
        kind = e.kind();
    }
    // Cleared before the assertion, so later tests in the same process do not run on the scaled
    // clock.
    set_clock(nullptr);
    EXPECT_EQ(kind, http::FailureKind::timeout);
}

TEST(HttpSeam, ConnectTunnelsThroughTheNamedProxyOnly) {
    TunnelProxy proxy;
    Origin origin(1000, 0ms, /*tls=*/true);
    http::Request request;
    request.url = origin.url();
    request.proxy = proxy.url();
    http::Response response = http::Client().open(request);
    EXPECT_EQ(response.status(), 200);
    // The limit of 5,000 is only an upper bound; the read stops at the end of the 1,000-byte body.
    EXPECT_EQ(response.read_up_to(5000).size(), 1000u);
    EXPECT_EQ(proxy.tunnels(), 1);

    // TLS inside the tunnel is verified for the target's name as usual.
    request.url = origin.url("localhost");
    EXPECT_NO_THROW(http::Client().open(request).read_up_to(5000));
    // The proxy answers 403 for any host other than its two loopback names, so open() must throw
    // and must not treat the refusal as the response of the target.
    request.url = "https://wrong.kestrune.test:1/";
    try {
        http::Client().open(request);
        ADD_FAILURE() << "a tunnel to a name the proxy refuses succeeded";
    } catch (const http::TransferError&) {
    }
}

TEST(HttpSeam, FailuresBelowHttpHaveTheirKinds) {
    struct Case {
        std::string url;
        http::FailureKind kind;
    } cases[] = {
        {"http://127.0.0.1:1/", http::FailureKind::connect},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.url = c.url;
        try {
            http::Client().open(request);
            ADD_FAILURE() << c.url;
        } catch (const http::TransferError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.url;
        }
    }
    // This server presents a certificate that the client does not trust. TCP connects normally, so
    // the failure must be reported as tls, apart from the connect kind above.
    tools::ServerOptions untrusted;
    untrusted.tls = tools::TlsIdentity{tools::testca_dir() + "/untrusted.pem", tools::testca_dir() + "/untrusted.key"};
    tools::HttpServer server(untrusted,
                             [](const HttpRequest&, HttpStream& s) { s.respond(HttpResponse::text(200, "x")); });
    server.start();
    http::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    try {
        // No read is needed: the handshake belongs to open(), so the error has to appear here.
        http::Client().open(request);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.kind(), http::FailureKind::tls);
    }
}

}  // namespace
}  // namespace kestrune
