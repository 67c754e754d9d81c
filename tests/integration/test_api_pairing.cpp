// Device pairing against the stand-in service, with the production intervals run on a scaled
// clock.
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
#include "core/pairing.hpp"
#include "support_api_service.hpp"

namespace kestrune {
namespace {

using testing::ServiceProcess;
using namespace std::chrono_literals;

// Stands in every scripted challenge. The tests that go on to poll with it script the token
// answers too, so the service never has to have issued this code itself.
const std::string DEVICE = "dddddddddddddddddddddddddddddddddddddddddd1";
// Served as a poll answer and then compared whole with what the pairing returns, so the record has
// to come back with the same members and values.
const Json SESSION = {{"access_token", std::string(43, 'a')},
                      {"refresh_token", std::string(43, 'r')},
                      {"expires_at", 1700000000},
                      {"refresh_expires_at", 1800000000}};

// Lets a test put one number out of range while the rest stays acceptable: challenge(5, 300) is
// accepted, challenge(4, 300) is refused.
Json challenge(int interval, int expires_in) {
    return {{"device_code", DEVICE}, {"user_code", "ABCDE-01234"}, {"interval", interval}, {"expires_in", expires_in}};
}

// Gives "code/status". A failure found on the client's side has status 0, as in "cancelled/0",
// while a refusal by the service keeps its HTTP status, as in "rate_limited/429".
const auto code_of = testing::failure_text;

class Pairing : public testing::ServiceSuite {
protected:
    // Pairs with counting callbacks; the browser "opens" unless told otherwise.
    Json pair(const CancelFlag& cancelled, BrowserOpener browser = {}) {
        DesktopAPI api(service->http_origin());
        // An empty std::function tests false, so leaving the argument out picks the counting
        // opener. An opener passed in replaces it, and `opened` and `opened_url` then stay as they
        // were.
        if (!browser)
            browser = [this](const std::string& url) {
                ++opened;
                opened_url = url;
                return true;
            };
        return api.authorize_device(
            cancelled,
            [this](const std::string& url, const std::string& code) {
                ++shown;
                shown_url = url;
                shown_code = code;
                shown_at = std::chrono::steady_clock::now();
                // The hook runs inside the show callback, which returns only after it. A test that
                // wants something to happen during the later wait therefore starts a thread here.
                if (on_show) on_show(code);
            },
            browser);
    }

    // Arrival times of the polls, in clock seconds after the pairing began.
    std::vector<double> poll_times(double factor) {
        // The log must hold the start request of the pairing being measured as its first one, so
        // call this after a single pairing since the last reset. Arrival times are real
        // milliseconds: at factor 20, a poll 1500 ms after the start counts as 1.5 * 20 = 30 s.
        Json start = service->requests_to("/api/desktop/device/start");
        std::vector<double> times;
        for (const auto& poll : service->requests_to("/api/desktop/device/token"))
            times.push_back((poll["ms"].get<double>() - start[0]["ms"].get<double>()) / 1000.0 * factor);
        return times;
    }

    int shown = 0, opened = 0;
    std::string shown_url, shown_code, opened_url;
    std::chrono::steady_clock::time_point shown_at;
    std::function<void(const std::string&)> on_show;
};

TEST_F(Pairing, ABadChallengeShowsNothingAndPollsNever) {
    // The numbers lie one step outside the accepted ranges, 5 to 30 s for the interval and 60 to
    // 300 s for the expiry. The last two are no object at all: a null, and a list around a
    // challenge that would be valid alone.
    Json bad[] = {
        challenge(4, 300), challenge(31, 300),
        challenge(5, 59),  challenge(5, 301),
        nullptr,           Json::array({challenge(5, 300)}),
    };
    for (const auto& answer : bad) {
        service->reset();
        service->script("/api/desktop/device/start", Json::array({{{"json", answer}}}));
        CancelFlag cancelled;
        EXPECT_EQ(code_of([&] { pair(cancelled); }), "invalid_response/0") << dump_json(answer);
    }
    // Written as raw text to keep the decimal point, since challenge() takes whole numbers. An
    // interval of 5.0 is refused although its value is in range.
    service->script(
        "/api/desktop/device/start",
        Json::array({{{"body", R"({"device_code": ")" + DEVICE +
                                   R"(", "user_code": "ABCDE-01234", "interval": 5.0, "expires_in": 300})"}}}));
    CancelFlag cancelled;
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "invalid_response/0");
    service->script("/api/desktop/device/start",
                    Json::array({{{"status", 429}, {"json", {{"error", "rate_limited"}}}}}));
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "rate_limited/429");
    // Neither counter is zeroed within this test, so these two checks cover every refused answer
    // above.
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(service->requests_to("/api/desktop/device/token").empty());
}

TEST_F(Pairing, ApprovalOnThePairingPageGivesTheSessionRecord) {
    // At factor 50 a wait of 5 s takes 0.1 s of real time.
    set_clock(std::make_shared<ScaledClock>(50.0));
    std::thread user;
    on_show = [&](const std::string& code) {
        // The user types the code on the page (lower case and without the dash is fine there).
        std::string typed = code.substr(0, 5) + code.substr(6);
        for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The thread takes its own copy of `typed`, which dies when the hook returns. Posting from
        // a thread lets the pairing go on to its polls meanwhile.
        user = std::thread([typed] {
            std::string body = "user_code=" + typed;
            std::string answer =
                testing::raw_exchange(service->http_port(),
                                      "POST /desktop/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
            EXPECT_EQ(testing::raw_status(answer), 200) << answer;
        });
    };
    CancelFlag cancelled;
    Json record = pair(cancelled);
    // Has to come before `user` goes out of scope, because destroying a std::thread that is still
    // joinable ends the program.
    user.join();
    EXPECT_NO_THROW(validate_session(record));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(shown_url, service->http_origin() + "/desktop/pair");
    EXPECT_EQ(opened_url, shown_url);
    EXPECT_TRUE(is_user_code(shown_code));
    Json polls = service->requests_to("/api/desktop/device/token");
    // Without this check an empty log would let the loop below pass without testing anything.
    ASSERT_FALSE(polls.empty());
    for (const auto& poll : polls) {
        EXPECT_EQ(parse_json(poll["body"].get<std::string>()).begin().key(), "device_code");
        EXPECT_FALSE(poll["headers"].contains("Authorization"));
    }
}

TEST_F(Pairing, ThePairingPageTakesTheCodeOnlyFromItsOwnForm) {
    std::string page = testing::raw_exchange(
        service->http_port(), "GET /desktop/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing::raw_status(page), 200);
    EXPECT_NE(page.find("<form method=\"post\" action=\"/desktop/pair\">"), std::string::npos);
    EXPECT_NE(page.find("name=\"user_code\""), std::string::npos);

    // Another site's page posting the code (a forged approval) is refused and approves nothing.
    service->config({{"interval", 5}, {"expires_in", 60}});
    // With an expiry of 60 s, factor 60 brings the deadline after about one real second.
    set_clock(std::make_shared<ScaledClock>(60.0));
    on_show = [&](const std::string& code) {
        std::string body = "user_code=" + code;
        std::string answer = testing::raw_exchange(
            service->http_port(),
            "POST /desktop/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service->http_port()) +
                "\r\nOrigin: http://evil.example\r\nConnection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(testing::raw_status(answer), 403);
    };
    CancelFlag cancelled;
    // The time-out is the proof that the refused post approved nothing: an approval would have
    // made pair() return a record and the text "none".
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "authorization_timeout/0");
}

TEST_F(Pairing, ALongIntervalPollsOnceAndStopsAtTheDeadline) {
    const double factor = 20.0;
    set_clock(std::make_shared<ScaledClock>(factor));
    // The first poll falls at 30 s. The next would fall at 60 s, which is already the deadline, so
    // it is not sent.
    service->config({{"interval", 30}, {"expires_in", 60}});
    CancelFlag cancelled;
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "authorization_timeout/0");
    auto times = poll_times(factor);
    ASSERT_EQ(times.size(), 1u);
    // The tolerance of 1.5 clock seconds is 75 ms of real time at this factor.
    EXPECT_NEAR(times[0], 30.0, 1.5);
}

TEST_F(Pairing, AShortIntervalPollsEveryIntervalUntilTheDeadline) {
    const double factor = 20.0;
    set_clock(std::make_shared<ScaledClock>(factor));
    service->config({{"interval", 5}, {"expires_in", 60}});
    CancelFlag cancelled;
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "authorization_timeout/0");
    auto times = poll_times(factor);
    // At 5, 10, ... 55 s plus the time the polls take; never at or after 60 s.
    ASSERT_GE(times.size(), 10u);
    // Eleven polls fit if they cost no time, as the twelfth would fall on 60 s. The time taken by
    // each poll adds up and may push one more past the deadline, hence ten as the lower bound.
    ASSERT_LE(times.size(), 11u);
    EXPECT_NEAR(times[0], 5.0, 1.0);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // A wait may not be cut short: the 0.1 s of slack is only 5 ms of real time, for jitter in
        // the arrival stamps. The upper bound leaves 1 s, or 50 ms real, for the poll's round
        // trip.
        EXPECT_GE(times[i] - times[i - 1], 4.9) << i;
        EXPECT_LE(times[i] - times[i - 1], 6.0) << i;
    }
    EXPECT_LT(times.back(), 60.0);
    EXPECT_GT(times.back() + 5.0, 59.5);  // no room was left for another poll
}

TEST_F(Pairing, CancelDuringAWaitEndsAtOnceWithoutAnotherPoll) {
    // The real clock: the wait is a real 30 s, the cancel comes after 0.2 s.
    service->config({{"interval", 30}, {"expires_in", 300}});
    CancelFlag cancelled;
    std::chrono::steady_clock::time_point set_at;
    std::thread canceller;
    on_show = [&](const std::string&) {
        canceller = std::thread([&] {
            std::this_thread::sleep_for(200ms);
            // Stamped before the flag is set, so the latency includes the whole wake-up of the
            // waiting pairing.
            set_at = std::chrono::steady_clock::now();
            cancelled.set();
        });
    };
    EXPECT_EQ(code_of([&] { pair(cancelled); }), "cancelled/0");
    // Taken before the join, so that the end of the canceller thread is not counted.
    auto latency = std::chrono::steady_clock::now() - set_at;
    canceller.join();
    EXPECT_LT(latency, 200ms);
    std::cout << "cancel latency during a pairing wait: " << std::chrono::duration<double, std::micro>(latency).count()
              << " us\n";
    EXPECT_TRUE(service->requests_to("/api/desktop/device/token").empty());

    // A flag set before the first wait ends it as well.
    service->reset();
    CancelFlag already;
    already.set();
    // The old hook would start `canceller` again, and nothing joins it after this point.
    on_show = nullptr;
    EXPECT_EQ(code_of([&] { pair(already); }), "cancelled/0");
    EXPECT_TRUE(service->requests_to("/api/desktop/device/token").empty());
}

// An answer that comes within the cancel's grace is kept: the approval it carries is granted once.
// (A poll that stalls past it ends as cancelled: tests/integration/test_connect.cpp.)
TEST_F(Pairing, CancelWhileAPollIsInFlightKeepsItsAnswer) {
    set_clock(std::make_shared<ScaledClock>(10.0));  // interval 5 s = 0.5 s; time-out 8 s = 0.8 s
    service->script("/api/desktop/device/start", Json::array({{{"json", challenge(5, 300)}}}));
    // The service is a process of its own, so the delay is 120 ms of real time, or 1.2 s on the
    // scaled clock, well within the 8 s time-out.
    service->script("/api/desktop/device/token", Json::array({{{"json", SESSION}, {"delay_ms", 120}}}));
    CancelFlag cancelled;
    std::thread canceller;
    on_show = [&](const std::string&) {
        canceller = std::thread([&] {
            // Set the flag once the service holds the poll.
            while (service->requests_to("/api/desktop/device/token").empty()) std::this_thread::sleep_for(10ms);
            cancelled.set();
        });
    };
    Json record;
    EXPECT_EQ(code_of([&] { record = pair(cancelled); }), "none");
    canceller.join();
    // Shows that the cancel did happen, so the record above was kept in spite of it and not merely
    // returned by an undisturbed pairing.
    EXPECT_TRUE(cancelled.is_set());
    EXPECT_EQ(record, SESSION);
}

TEST_F(Pairing, PollAnswersOtherThanPendingOrARecordEndThePairing) {
    set_clock(std::make_shared<ScaledClock>(50.0));
    // The extra member must not matter: the status alone makes the client wait and poll again.
    const Json pending_more = {{"json", {{"status", "pending"}, {"hint", "slow_down"}}}};
    struct Case {
        const char* why;
        Json answers;
        std::string expected;
        // Counts the token requests. One poll for each failure means that the client does not try
        // again, not even after a broken connection.
        std::size_t polls;
    } cases[] = {
        {"pending with extras, then a record", Json::array({pending_more, {{"json", SESSION}}}), "none", 2},
        {"another status", Json::array({{{"json", {{"status", "denied"}}}}}), "invalid_response/0", 1},
        {"empty answer", Json::array({{{"body", ""}}}), "invalid_response/0", 1},
        {"pending as a list", Json::array({{{"json", Json::array({"pending"})}}}), "invalid_response/0", 1},
        {"service error", Json::array({{{"status", 400}, {"json", {{"error", "invalid_device_code"}}}}}),
         "invalid_device_code/400", 1},
        {"rate limited", Json::array({{{"status", 429}, {"json", {{"error", "rate_limited"}}}}}), "rate_limited/429",
         1},
        {"network fault", Json::array({{{"reset", true}}}), "api_unreachable/0", 1},
    };
    for (const auto& c : cases) {
        // Clears the log and the scripts of the case before, so that the poll count belongs to
        // this case alone.
        service->reset();
        service->script("/api/desktop/device/start", Json::array({{{"json", challenge(5, 300)}}}));
        service->script("/api/desktop/device/token", c.answers);
        CancelFlag cancelled;
        Json record;
        EXPECT_EQ(code_of([&] { record = pair(cancelled); }), c.expected) << c.why;
        // A pairing that fails throws before the assignment, which leaves `record` null, so it is
        // compared only on success.
        if (c.expected == "none") {
            EXPECT_EQ(record, SESSION) << c.why;
        }
        EXPECT_EQ(service->requests_to("/api/desktop/device/token").size(), c.polls) << c.why;
    }
}

TEST_F(Pairing, ABrowserThatCannotOpenDoesNotStopThePairing) {
    set_clock(std::make_shared<ScaledClock>(50.0));
    // The service approves by itself here, so no hook has to play the user. The setting serves
    // both rounds, as no reset comes between them.
    service->config({{"auto_approve_polls", 2}});
    // Covers both ways an opener can fail, returning false and throwing. Neither may reach the
    // caller, since the user can still open the shown address by hand.
    BrowserOpener openers[] = {
        [](const std::string&) { return false; },
        [](const std::string&) -> bool { throw std::runtime_error("no browser"); },
    };
    for (const auto& opener : openers) {
        // Zeroed by hand because both rounds share one fixture; the second would otherwise count
        // 2.
        shown = 0;
        CancelFlag cancelled;
        Json record;
        EXPECT_EQ(code_of([&] { record = pair(cancelled, opener); }), "none");
        EXPECT_NO_THROW(validate_session(record));
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(shown_url, service->http_origin() + "/desktop/pair");
    }
}

}  // namespace
}  // namespace kestrune
