// The redirect listener over a real loopback socket, with the client's own HTTP seam in the role
// of the browser (so the test runs wherever both build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/browser_auth.hpp"
#include "core/http.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

const std::string STATE = "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";
const std::string CODE = "cccccccccccccccccccccccccccccccccccccccccc1";

// Holds copies of what a test compares, so the response object need not outlive send().
struct Served {
    int status = 0;
    http::Headers headers;
    std::string body;
};

Served send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& host) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers = {{"Host", host}};
    request.timeout = 5s;
    http::Response response = http::Client().open(request);
    // Braced initialisers are evaluated left to right, so status and headers are taken before the
    // body is read. At most 4096 bytes of body are kept.
    return {response.status(), response.headers(), response.read_up_to(4096)};
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        // handle_request returns after a bounded wait even when nobody connects, so the loop gets
        // to see the stop flag without a last request.
        serving = std::thread([this] {
            while (!stop) listener.handle_request();
        });
    }
    void TearDown() override {
        // The flag must be set before the join, or the loop would not end and the join would
        // block. Joining a thread that was already joined throws, so a test that stops early has
        // to leave a joinable one behind.
        stop = true;
        serving.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(listener.port()); }

    RedirectListener listener{STATE};
    std::atomic<bool> stop{false};
    std::thread serving;
};

TEST_F(Listener, RefusesAWrongHostThenTakesTheExactCallback) {
    EXPECT_EQ(listener.callback_url(), "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback");
    const std::string good = "/callback?state=" + STATE + "&code=" + CODE;

    // Method, target and port are right and the host name alone is wrong. The same listener must
    // go on to serve the requests after this refusal.
    Served refused = send(listener.port(), "GET", good, "localhost:" + std::to_string(listener.port()));
    EXPECT_EQ(refused.status, 400);
    Served other = send(listener.port(), "POST", good, host());
    EXPECT_EQ(other.status, 501);

    Served done = send(listener.port(), "GET", good, host());
    EXPECT_EQ(done.status, 200);
    const std::string body = "授权已完成，可以关闭此窗口并返回 Kestrune。";
    EXPECT_EQ(done.body, body);
    // The whole list is compared, so an additional header would fail the test too.
    EXPECT_EQ(done.headers, (http::Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                           {"Cache-Control", "no-store"},
                                           {"Referrer-Policy", "no-referrer"},
                                           {"Content-Length", std::to_string(body.size())}}));
    // The serving thread is ended before the code is read here, so this thread does not read it
    // while the other may still write it.
    stop = true;
    serving.join();
    EXPECT_EQ(listener.code(), CODE);
    // An empty thread gives TearDown something to join.
    serving = std::thread([] {});
}

TEST_F(Listener, AClosedListenerRefusesConnections) {
    stop = true;
    // The loop must be finished before close(), or the socket could be closed under a running
    // handle_request.
    serving.join();
    listener.close();
    serving = std::thread([] {});
    try {
        send(listener.port(), "GET", "/callback", host());
        ADD_FAILURE() << "a closed listener answered";
    } catch (const http::TransferError& e) {
        // The kind matters: a timeout or a broken reply would mean that something still took the
        // connection.
        EXPECT_EQ(e.kind(), http::FailureKind::connect);
    }
}

// Uses no fixture, because a serving thread would compete for the same listener and spoil the
// measurement.
TEST(ListenerWait, AnIdleHandlingReturnsAfterItsWait) {
    RedirectListener listener(STATE);
    auto started = std::chrono::steady_clock::now();
    listener.handle_request();
    auto waited = std::chrono::steady_clock::now() - started;
    // The 20 ms below allow for a wait that ends slightly early, the 200 ms above for a busy
    // machine.
    EXPECT_GE(waited, CALLBACK_WAIT - 20ms);
    EXPECT_LT(waited, CALLBACK_WAIT + 200ms);
    EXPECT_FALSE(listener.code());
}

}  // namespace
}  // namespace kestrune
