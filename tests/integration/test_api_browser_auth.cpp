// Browser authorization through the local redirect listener, with a test thread in the role of
// the browser and the stand-in service's authorization page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/api.hpp"
#include "core/browser_auth.hpp"
#include "support_api_service.hpp"

namespace kestrune {
namespace {

using testing::raw_exchange;
using testing::raw_status;
using testing::ServiceProcess;
using namespace std::chrono_literals;

// Scripted as the token endpoint's answer and then compared with the record that authorize
// returns.
const Json SESSION = {{"access_token", std::string(43, 'a')},
                      {"refresh_token", std::string(43, 'r')},
                      {"expires_at", 1700000000},
                      {"refresh_expires_at", 1800000000}};
const std::string CODE = "cccccccccccccccccccccccccccccccccccccccccc1";

struct Launch {
    std::uint16_t port = 0;
    std::string state, challenge;
};

// After the origin and "/desktop/authorize/", the rest "50123/abc/xyz" has its slashes at 5 and 9:
// port 50123, state "abc" (three characters from index 6) and challenge "xyz".
Launch parse_launch(const std::string& origin, const std::string& url) {
    std::string rest = url.substr((origin + "/desktop/authorize/").size());
    Launch launch;
    std::size_t a = rest.find('/'), b = rest.find('/', a + 1);
    launch.port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, a)));
    launch.state = rest.substr(a + 1, b - a - 1);
    launch.challenge = rest.substr(b + 1);
    return launch;
}

// The Host header is separate from the address connected to, so a test can reach the listener
// under a name it should refuse.
std::string callback(const Launch& launch, const std::string& target, const std::string& host) {
    return raw_exchange(launch.port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

std::string own_host(const Launch& launch) { return "127.0.0.1:" + std::to_string(launch.port); }

const auto code_of = testing::failure_text;

// Each test plays two roles at once: the test's own thread waits inside DesktopAPI::authorize
// while `browser` sends the callback. What the browser thread writes into a test's locals may be
// read only after finish().
class BrowserAuth : public testing::ServiceSuite {
protected:
    // Joins before the clock is put back, so the browser thread never sees the change. It also
    // covers tests that do not call finish() themselves: destroying a thread that is still
    // joinable would end the process.
    void TearDown() override {
        finish();
        ServiceSuite::TearDown();
    }

    // Authorizes with an opener that hands the launch to `act` on a browser thread.
    Json authorize(const CancelFlag& cancelled, std::function<void(const Launch&)> act) {
        DesktopAPI api(service->http_origin());
        return api.authorize(cancelled, [this, act](const std::string& url) {
            launched_url = url;
            Launch launch = parse_launch(service->http_origin(), url);
            // Assigning to a std::thread that is still joinable calls std::terminate, so an
            // earlier launch is joined first.
            if (browser.joinable()) browser.join();
            // `act` and `launch` are copied because the opener returns while the thread still
            // runs. Variables that `act` itself holds by reference must outlive the thread, hence
            // finish() in the tests.
            browser = std::thread([act, launch] { act(launch); });
            return true;
        });
    }

    // Waits for the browser thread, before anything it wrote is read.
    void finish() {
        if (browser.joinable()) browser.join();
    }

    std::thread browser;
    std::string launched_url;
};

TEST_F(BrowserAuth, TheServicePageRedirectsToTheListenerAndTheCodeIsExchanged) {
    std::string reply;
    std::uint16_t launch_port = 0;
    CancelFlag cancelled;
    Json record = authorize(cancelled, [&](const Launch& launch) {
        launch_port = launch.port;
        // Rebuilds the path the browser was sent to; the POST to it stands for the person
        // approving on the page.
        std::string page =
            "/desktop/authorize/" + std::to_string(launch.port) + "/" + launch.state + "/" + launch.challenge;
        std::string approved = raw_exchange(service->http_port(), "POST " + page +
                                                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
        // A failed ASSERT leaves only this lambda, not the test; authorize then gets no callback
        // and goes on waiting until its limit.
        ASSERT_EQ(raw_status(approved), 303) << approved;
        // "Location: " is 10 characters long, so `at` is where the address starts; it runs to the
        // end of that header line.
        std::size_t at = approved.find("Location: ") + 10;
        std::string location = approved.substr(at, approved.find("\r\n", at) - at);
        std::string prefix = "http://" + own_host(launch);
        ASSERT_EQ(location.rfind(prefix + "/callback?", 0), 0u) << location;
        // Cutting off the origin leaves the "/callback?..." target, sent to the listener just as
        // the service wrote it.
        reply = callback(launch, location.substr(prefix.size()), own_host(launch));
    });
    // authorize can return before the browser thread has stored `reply`, so the join has to come
    // before the checks.
    finish();
    EXPECT_NO_THROW(validate_session(record));
    EXPECT_EQ(reply, callback_response(200));

    Json tokens = service->requests_to("/api/desktop/token");
    ASSERT_EQ(tokens.size(), 1u);
    Json payload = parse_json(tokens[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    // Compares the whole list, so an extra field in the token request fails the test as well as a
    // missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "code_verifier", "redirect_uri"}));
    EXPECT_EQ(payload["redirect_uri"], "http://127.0.0.1:" + std::to_string(launch_port) + "/callback");
    EXPECT_EQ(payload["code_verifier"].get<std::string>().size(), 64u);
    EXPECT_FALSE(tokens[0]["headers"].contains("Authorization"));
}

TEST_F(BrowserAuth, RefusedCallbacksLeaveTheWaitGoing) {
    service->script("/api/desktop/token", Json::array({{{"json", SESSION}}}));
    std::vector<std::string> replies;
    CancelFlag cancelled;
    Json record = authorize(cancelled, [&](const Launch& launch) {
        // State and code are valid here, so the first two refusals can only come from the Host
        // name and the method. The third request repeats the code parameter, and the fourth sends
        // this same target properly.
        std::string good = "/callback?state=" + launch.state + "&code=" + CODE;
        replies.push_back(callback(launch, good, "localhost:" + std::to_string(launch.port)));
        replies.push_back(raw_exchange(
            launch.port, "POST " + good + " HTTP/1.1\r\nHost: " + own_host(launch) + "\r\nContent-Length: 0\r\n\r\n"));
        replies.push_back(
            callback(launch, "/callback?state=" + launch.state + "&code=" + std::string(43, 'x') + "&code=" + CODE,
                     own_host(launch)));
        replies.push_back(callback(launch, good, own_host(launch)));
    });
    finish();
    EXPECT_EQ(record, SESSION);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].rfind("HTTP/1.1 400 Invalid callback\r\n", 0), 0u) << replies[0];
    EXPECT_EQ(raw_status(replies[1]), 501);
    EXPECT_EQ(replies[2].rfind("HTTP/1.1 400 Invalid callback\r\n", 0), 0u);
    EXPECT_EQ(replies[3], callback_response(200));
    Json tokens = service->requests_to("/api/desktop/token");
    // One token request in all: the refused callbacks started no exchange, and the code sent is
    // the one from the last callback.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(parse_json(tokens[0]["body"].get<std::string>())["code"], CODE);
}

TEST_F(BrowserAuth, CancelWinsEvenOverADeliveredCode) {
    CancelFlag cancelled;
    EXPECT_EQ(code_of([&] {
                  authorize(cancelled, [&](const Launch& launch) {
                      // The flag is set before the callback goes out, so a code that arrives finds
                      // the wait already cancelled; no token request may follow.
                      cancelled.set();
                      callback(launch, "/callback?state=" + launch.state + "&code=" + CODE, own_host(launch));
                  });
              }),
              "cancelled/0");
    finish();
    EXPECT_TRUE(service->requests_to("/api/desktop/token").empty());

    // An idle listener notices the flag within one handling wait.
    CancelFlag later;
    std::chrono::steady_clock::time_point set_at;
    std::string outcome = code_of([&] {
        authorize(later, [&](const Launch&) {
            std::this_thread::sleep_for(100ms);
            set_at = std::chrono::steady_clock::now();
            later.set();
        });
    });
    // Taken before finish(), so that joining the browser thread does not count as latency.
    auto latency = std::chrono::steady_clock::now() - set_at;
    finish();
    EXPECT_EQ(outcome, "cancelled/0");
    EXPECT_LE(latency, CALLBACK_WAIT + 250ms);
    std::cout << "cancel latency of an idle redirect listener: "
              << std::chrono::duration<double, std::milli>(latency).count() << " ms\n";
}

TEST_F(BrowserAuth, ABrowserThatCannotOpenFailsAndClosesTheListener) {
    BrowserOpener openers[] = {
        [](const std::string&) { return false; },
        [](const std::string&) -> bool { throw std::runtime_error("no browser"); },
    };
    for (const auto& opener : openers) {
        std::uint16_t port = 0;
        CancelFlag cancelled;
        DesktopAPI api(service->http_origin());
        EXPECT_EQ(code_of([&] {
                      // Notes the port before the opener under test runs, since that opener
                      // returns false or throws and the port is needed afterwards. Both outcomes
                      // must give the same error code.
                      api.authorize(cancelled, [&](const std::string& url) {
                          port = parse_launch(service->http_origin(), url).port;
                          return opener(url);
                      });
                  }),
                  "browser_unavailable/0");
        // A port still at 0 would mean the opener was never called, and the check below would
        // prove nothing.
        ASSERT_NE(port, 0);
        EXPECT_EQ(raw_exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "");  // nobody listens
    }
}

TEST_F(BrowserAuth, NoCallbackWithinTheTimeLimitIsATimeout) {
    set_clock(std::make_shared<ScaledClock>(600.0));  // 300 s pass in 0.5 s
    CancelFlag cancelled;
    // The browser thread does nothing, so only the time limit can end the wait.
    EXPECT_EQ(code_of([&] { authorize(cancelled, [](const Launch&) {}); }), "authorization_timeout/0");
    EXPECT_TRUE(service->requests_to("/api/desktop/token").empty());
}

TEST_F(BrowserAuth, TheListenerIsClosedBeforeTheTokenRequest) {
    set_clock(std::make_shared<ScaledClock>(2.0));  // the token request may take 0.4 s of 4 s
    // The 400 ms delay holds the token request open while the browser thread tries the port again
    // 150 ms after its callback. The listener must therefore be closed before the exchange, not
    // merely when authorize returns.
    service->script("/api/desktop/token", Json::array({{{"json", SESSION}, {"delay_ms", 400}}}));
    // Starts as true, so the test also fails if the second attempt is never made.
    std::atomic<bool> still_listening{true};
    CancelFlag cancelled;
    Json record = authorize(cancelled, [&](const Launch& launch) {
        callback(launch, "/callback?state=" + launch.state + "&code=" + CODE, own_host(launch));
        std::this_thread::sleep_for(150ms);
        still_listening = !raw_exchange(launch.port, "GET /callback HTTP/1.1\r\n\r\n").empty();
    });
    finish();
    EXPECT_EQ(record, SESSION);
    EXPECT_FALSE(still_listening);
}

TEST_F(BrowserAuth, TokenRequestFailuresPropagate) {
    // The three ways an exchange fails: an HTTP error keeps the service's own code and status, a
    // successful answer without a session is invalid_response, and a dropped connection is
    // api_unreachable. The last two carry status 0.
    struct Case {
        Json answer;
        std::string expected;
    } cases[] = {
        {{{"status", 400}, {"json", {{"error", "invalid_grant"}}}}, "invalid_grant/400"},
        {{{"json", {{"status", "ok"}}}}, "invalid_response/0"},
        {{{"reset", true}}, "api_unreachable/0"},
    };
    for (const auto& c : cases) {
        // SetUp resets the service once per test, not per case, so each round clears the previous
        // script itself.
        service->reset();
        service->script("/api/desktop/token", Json::array({c.answer}));
        CancelFlag cancelled;
        EXPECT_EQ(code_of([&] {
                      authorize(cancelled, [](const Launch& launch) {
                          callback(launch, "/callback?state=" + launch.state + "&code=" + CODE, own_host(launch));
                      });
                  }),
                  c.expected);
        // Lets this round's callback finish before the next round resets the service.
        finish();
    }
}

}  // namespace
}  // namespace kestrune
