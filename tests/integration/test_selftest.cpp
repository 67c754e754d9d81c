// The service checks of the self-test against real loopback servers: plain HTTP, TLS with the
// test CA, certificates that must not verify, peers that never finish a handshake or an answer.
#include "core/selftest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "common/http_server.hpp"
#include "platform/sockets.hpp"

namespace kestrune {
namespace {

using tools::HttpRequest;
using tools::HttpResponse;
using tools::HttpStream;

// Runs check_api against loopback servers and collects each CheckResult in the order it is
// reported, together with the overall verdict. A Server is started for most cases with a handler
// that decides the answer, and the tests then compare keys, texts and durations. A failed check
// ends the sequence, so the number of results also tells how far the run got. Tests that wait for
// a time limit install a faster clock first, and the fixture puts the normal one back.
std::vector<CheckResult> run_checks(const std::string& origin, bool* outcome = nullptr) {
    std::vector<CheckResult> results;
    const bool healthy = check_api(origin, [&](const CheckResult& r) { results.push_back(r); });
    if (outcome) *outcome = healthy;
    return results;
}

// Keys and texts only; durations are checked where they matter.
std::vector<std::pair<std::string, std::string>> texts(const std::vector<CheckResult>& results) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : results) out.emplace_back(key_of(CHECKS, r.check), r.text());
    return out;
}

// Serves one handler for as long as the object lives, with TLS when an identity is given. The port
// is not chosen here but read back from the running server, so origins and expected Host values
// have to be built from server->port().
struct Server {
    explicit Server(tools::HttpHandler handler, std::optional<tools::TlsIdentity> tls = std::nullopt,
                    const std::string& address = "127.0.0.1") {
        tools::ServerOptions options;
        options.address = address;
        options.tls = std::move(tls);
        options.io_timeout = std::chrono::milliseconds(5000);
        server = std::make_unique<tools::HttpServer>(options, std::move(handler));
        server->start();
    }
    std::string origin(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->port());
    }
    std::unique_ptr<tools::HttpServer> server;
};

tools::TlsIdentity identity(const std::string& name) {
    return {tools::testca_dir() + "/" + name + ".pem", tools::testca_dir() + "/" + name + ".key"};
}

class SelfTestService : public ::testing::Test {
protected:
    // The clock is shared by the whole process, so a ScaledClock left installed would change the
    // time limits of the tests that follow.
    void TearDown() override { set_clock(nullptr); }
};

TEST_F(SelfTestService, PlainLocalServiceSkipsTls) {
    // Declared before the server so that it outlives the handler, which writes to it by reference.
    HttpRequest seen;
    Server server([&](const HttpRequest& r, HttpStream& s) {
        seen = r;
        s.respond(HttpResponse::json(200, R"({"status": "ok"})"));
    });
    bool outcome = false;
    const auto results = run_checks(server.origin("http"), &outcome);
    const std::string port = std::to_string(server.server->port());
    EXPECT_TRUE(outcome);
    EXPECT_EQ(
        texts(results),
        (std::vector<std::pair<std::string, std::string>>{
            {"dns", "通过"}, {"tcp", "端口 " + port + " 通过"}, {"tls", "本机 HTTP 服务，跳过"}, {"http", "通过"}}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].duration);
    EXPECT_TRUE(results[1].duration);
    // A skipped check is still reported, which keeps the list at four entries, but it has no
    // duration because nothing was timed.
    EXPECT_FALSE(results[2].duration);
    EXPECT_TRUE(results[3].duration);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/healthz");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + port);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Connection"), "close");
}

TEST_F(SelfTestService, TlsVerdicts) {
    auto healthy = [](const HttpRequest&, HttpStream& s) { s.respond(HttpResponse::json(200, R"({"status": "ok"})")); };
    struct Case {
        const char* name;
        std::optional<tools::TlsIdentity> tls;
        std::string tls_text;
    };
    // The two bad certificates must give the same text. The last case serves plain HTTP to an
    // https origin, so the handshake itself fails before any certificate can be judged.
    for (const Case& c : {Case{"trusted", tools::testca_server_identity(), "通过"},
                          Case{"another host's certificate", identity("wronghost"), "证书校验失败"},
                          Case{"self-signed", identity("untrusted"), "证书校验失败"},
                          Case{"no TLS at all", std::nullopt, "握手失败"}}) {
        SCOPED_TRACE(c.name);
        Server server(healthy, c.tls);
        // Starts as true so that the failing cases show that check_api really returned false.
        bool outcome = true;
        const auto results = run_checks(server.origin("https"), &outcome);
        ASSERT_GE(results.size(), 3u);
        EXPECT_EQ(results[2].check, Check::tls);
        EXPECT_EQ(results[2].text(), c.tls_text);
        EXPECT_TRUE(results[2].duration);
        const bool passed = c.tls_text == "通过";
        EXPECT_EQ(outcome, passed);
        EXPECT_EQ(results.size(), passed ? 4u : 3u);  // a failed check ends the sequence
    }
}

TEST_F(SelfTestService, IPv6LiteralOriginIsBracketedInTheHostHeader) {
    HttpRequest seen;
    Server server(
        [&](const HttpRequest& r, HttpStream& s) {
            seen = r;
            s.respond(HttpResponse::json(200, R"({"status": "ok"})"));
        },
        tools::testca_server_identity(), "::1");
    // The brackets keep the colons of the address apart from the one before the port, both in the
    // origin and in the Host header expected below.
    const std::string port = std::to_string(server.server->port());
    bool outcome = false;
    const auto results = run_checks("https://[::1]:" + port, &outcome);
    EXPECT_TRUE(outcome);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[2].text(), "通过");
    EXPECT_EQ(seen.header("Host"), "[::1]:" + port);
}

TEST_F(SelfTestService, SilentPeerTimesTheHandshakeOut) {
    // Time limits pass ten times as fast, so a handshake limit of 6 s costs about 0.6 s of real
    // time.
    set_clock(std::make_shared<ScaledClock>(10.0));
    auto listener = platform::LoopbackListener::open();
    std::unique_ptr<platform::LoopbackConnection> held;
    // The connection is accepted and kept in held without a byte being sent. Dropping it early
    // would show the client a closed connection instead of a silent one.
    std::thread acceptor([&] { held = listener->accept(std::chrono::milliseconds(5000)); });
    const auto results = run_checks("https://127.0.0.1:" + std::to_string(listener->port()));
    acceptor.join();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].text(), "握手超时");
    // The duration is in milliseconds of the fast clock. The tolerance of 1000 is therefore only
    // 100 ms of real time.
    EXPECT_NEAR(static_cast<double>(*results[2].duration), 6000.0, 1000.0);
}

TEST_F(SelfTestService, HealthAnswers) {
    // The JSON text is 16 characters long, so the padding brings the body to exactly 65536 bytes.
    // Trailing spaces are valid JSON, which leaves the size as the only difference between the two
    // cap cases.
    const std::string padded_ok = R"({"status": "ok"})" + std::string(65536 - 16, ' ');
    struct Case {
        const char* name;
        std::function<void(HttpStream&)> answer;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"503", [](HttpStream& s) { s.respond(HttpResponse::json(503, R"({"status": "ok"})")); }, "HTTP 503"},
             {"redirect", [](HttpStream& s) { s.respond(HttpResponse::text(302, "")); }, "HTTP 302"},
             {"another status", [](HttpStream& s) { s.respond(HttpResponse::json(200, R"({"status": "down"})")); },
              "响应异常"},
             {"not an object", [](HttpStream& s) { s.respond(HttpResponse::json(200, R"(["ok"])")); }, "响应异常"},
             {"not JSON", [](HttpStream& s) { s.respond(HttpResponse::html(200, "<html>ok</html>")); }, "响应异常"},
             {"exactly the cap", [&](HttpStream& s) { s.respond(HttpResponse::json(200, padded_ok)); }, "通过"},
             {"one byte over", [&](HttpStream& s) { s.respond(HttpResponse::json(200, padded_ok + " ")); }, "响应异常"},
             {"chunked",
              [](HttpStream& s) {
                  // The chunks hold 4 and 12 (hex C) bytes and split the key "status", so the
                  // answer parses only after both have been joined.
                  s.respond_head(200, {{"Transfer-Encoding", "chunked"}});
                  s.write_all("4\r\n{\"st\r\nC\r\natus\": \"ok\"}\r\n0\r\n\r\n");
              },
              "通过"},
             {"until close",
              [](HttpStream& s) {
                  // With neither a length nor chunked framing, the end of the connection marks the
                  // end of the body.
                  s.respond_head(200, {});
                  s.write_all(R"({"status": "ok"})");
              },
              "通过"},
             {"cut short",
              [](HttpStream& s) {
                  // 100 bytes are announced and 16 arrive. The JSON received is complete, yet the
                  // body is not, so the answer must be rejected.
                  s.respond_head(200, {{"Content-Length", "100"}});
                  s.write_all(R"({"status": "ok"})");
              },
              "响应异常"},
             {"garbage", [](HttpStream& s) { s.write_all("SPDY/9 what\r\n\r\n"); }, "响应异常"},
         }) {
        SCOPED_TRACE(c.name);
        Server server([&](const HttpRequest&, HttpStream& s) { c.answer(s); });
        bool outcome = false;
        const auto results = run_checks(server.origin("http"), &outcome);
        // The HTTP check is the last of the four, so a bad answer still leaves four results,
        // unlike a failure in an earlier check.
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(results[3].text(), c.text);
        EXPECT_EQ(outcome, c.text == "通过");
    }
}

TEST_F(SelfTestService, StalledAnswerTimesOut) {
    set_clock(std::make_shared<ScaledClock>(10.0));
    // The first round stalls before the status line, the second after the headers with the 16
    // announced body bytes still owed. Both must end in the same text.
    for (bool after_headers : {false, true}) {
        Server server([&](const HttpRequest&, HttpStream& s) {
            if (after_headers) s.respond_head(200, {{"Content-Length", "16"}});
            // On the tenfold clock this pause lasts 15 s, so the client's limit has to run out
            // before the handler returns and the connection ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        });
        const auto results = run_checks(server.origin("http"));
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(results[3].text(), "响应超时") << after_headers;
    }
}

TEST_F(SelfTestService, RefusedPortEndsAfterTheTcpCheck) {
    int port;
    {
        // The listener closes at the end of this scope. What remains is a port number that was
        // free a moment ago and now refuses connections.
        auto listener = platform::LoopbackListener::open();
        port = listener->port();
    }
    bool outcome = true;
    const auto results = run_checks("http://127.0.0.1:" + std::to_string(port), &outcome);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(texts(results), (std::vector<std::pair<std::string, std::string>>{
                                  {"dns", "通过"}, {"tcp", "端口 " + std::to_string(port) + " 连接被拒绝"}}));
}

}  // namespace
}  // namespace kestrune
