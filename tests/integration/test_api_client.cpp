// The service client against the stand-in service: answers, caps, error mapping, transport
// failures, the connection policy and the account operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/api.hpp"
#include "small_stack.hpp"
#include "support_api_service.hpp"

namespace kestrune {
namespace {

using testing::ServiceProcess;

// Objects at namespace scope in one file are initialised in the order they are defined, so ACCESS
// must stay above SESSION, which copies it.
const std::string ACCESS(43, 'a');
const Json SESSION = {{"access_token", ACCESS},
                      {"refresh_token", std::string(43, 'r')},
                      {"expires_at", 1700000000},
                      {"refresh_expires_at", 1800000000}};

// Code and status are compared together, so one EXPECT_EQ checks both and a right code under a
// wrong status still fails.
struct Failure {
    std::string code;
    int status;
    bool operator==(const Failure&) const = default;
};
// GoogleTest finds this operator through the type's namespace and prints a mismatch as text such
// as api_unreachable/0.
std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.code << "/" << f.status; }

// Turns the outcome of a call into a value. A normal return gives {"none", -1}; the -1 keeps it
// apart from the status 0 that the tests expect for failures not tied to an error status.
// Exceptions other than ClientError pass through and fail the test.
template <class F>
Failure failure_of(F&& call) {
    try {
        call();
    } catch (const ClientError& e) {
        return {e.code(), e.status()};
    }
    return {"none", -1};
}

class ApiClient : public testing::ServiceSuite {
protected:
    // Each call builds a new client, so nothing held inside a DesktopAPI can carry over from one
    // request to the next. A test that needs such carry-over has to keep its own object.
    DesktopAPI api() const { return DesktopAPI(service->http_origin()); }
};

TEST_F(ApiClient, SuccessBodiesUpToTheCapAreParsed) {
    // The service hands out these answers in order, one for each request, so the five expectations
    // below must stay in the same order as the list.
    service->script("/cap", Json::array({{{"body_size", 65536}},
                                         {{"body_size", 65537}},
                                         {{"body", ""}},
                                         {{"body", "not json"}},
                                         {{"body", "[1, 2]"}, {"chunked", true}}}));
    Json exact = api().request("/cap");
    // The cap is inclusive: 65,536 bytes are parsed, and the next answer, one byte longer, is
    // refused as invalid_response.
    EXPECT_EQ(dump_json(exact).size(), 65536u);
    EXPECT_EQ(failure_of([&] { api().request("/cap"); }), (Failure{"invalid_response", 0}));
    // An empty success body becomes a JSON null and is no error, while the text that is not JSON
    // in the next answer is one.
    EXPECT_TRUE(api().request("/cap").is_null());
    EXPECT_EQ(failure_of([&] { api().request("/cap"); }), (Failure{"invalid_response", 0}));
    // A chunked answer announces no length in advance, so its size can only be found while
    // reading.
    EXPECT_EQ(api().request("/cap"), Json::parse("[1, 2]"));
}

TEST_F(ApiClient, DeeplyNestedAnswersAreInvalidResponsesOnASmallStack) {
    // Both halves make 64,000 bytes. The refresh body adds 74 bytes around them and the proxy body
    // 36, so both stay below 65,536 and a refusal here comes from the depth and not from the size.
    const int levels = 32000;  // still under the answer cap
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    service->script("/api/desktop/refresh",
                    Json::array({{{"body", R"({"access_token": ")" + ACCESS + R"(", "extra": )" + deep + "}"}}}),
                    "POST");
    service->script("/api/me/proxy-config",
                    Json::array({{{"body", R"({"type": "vless-reality", "nodes": )" + deep + "}"}}}), "GET");
    // A parser that used one stack frame for each of the 32,000 levels could run out of stack here
    // and end the process. The calls must instead come back with an ordinary error.
    kestrune::testing::on_small_stack([&] {
        EXPECT_EQ(failure_of([&] { api().refresh(SESSION); }), (Failure{"invalid_response", 0}));
        EXPECT_EQ(failure_of([&] { api().proxy_config(SESSION); }), (Failure{"invalid_response", 0}));
    });
}

TEST_F(ApiClient, ErrorAnswersCarryTheServiceCodeOrApiError) {
    std::string json_8192 = R"({"error": "rate_limited", "p": ")";
    // Fills the body up to the limit. The prefix is 32 bytes and the closing quote and brace take
    // 2, so 8192 - 32 - 2 = 8158 filler characters are added.
    json_8192 += std::string(8192 - json_8192.size() - 2, 'x') + "\"}";
    // Two cases below depend on this length: the body as it is must yield its code, and the same
    // body with one more byte must not. A wrong length would test neither side of the limit.
    ASSERT_EQ(json_8192.size(), 8192u);
    // The service's code is taken only from a JSON object whose "error" is a string. A number, an
    // array, a missing member, HTML or no body at all give api_error, and the HTTP status is kept
    // in each case. The added space would be harmless JSON whitespace, so only the length
    // separates that case from the one before it.
    struct Case {
        Json answer;
        Failure expected;
    } cases[] = {
        {{{"status", 404}, {"json", {{"error", "no_such_thing"}}}}, {"no_such_thing", 404}},
        {{{"status", 401}, {"json", {{"error", "invalid_session"}}}}, {"invalid_session", 401}},
        {{{"status", 429}, {"body", json_8192}}, {"rate_limited", 429}},
        {{{"status", 429}, {"body", json_8192 + " "}}, {"api_error", 429}},  // cut off at 8,192
        {{{"status", 500}, {"body", "<html>oops</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         {"api_error", 500}},
        {{{"status", 400}, {"json", {{"error", 7}}}}, {"api_error", 400}},
        {{{"status", 400}, {"json", Json::array({{{"error", "x"}}})}}, {"api_error", 400}},
        {{{"status", 400}, {"json", {{"message", "x"}}}}, {"api_error", 400}},
        {{{"status", 503}}, {"api_error", 503}},
        {{{"status", 302}, {"location", "/elsewhere"}}, {"api_error", 302}},
        {{{"status", 301}, {"location", "/elsewhere"}, {"json", {{"error", "moved"}}}}, {"moved", 301}},
        // A read that fails under an error status still gives the status.
        {{{"status", 500}, {"body", R"({"error": "cut"})"}, {"stall_after", 3}, {"stall_ms", 0}}, {"api_error", 500}},
    };
    for (const auto& c : cases) {
        // Starting each case from a reset service keeps answers of the previous case out of this
        // one.
        service->reset();
        service->script("/err", Json::array({c.answer}));
        EXPECT_EQ(failure_of([&] { api().request("/err"); }), c.expected) << dump_json(c.answer);
    }
}

TEST_F(ApiClient, RedirectsAreNotFollowed) {
    service->script("/moved", Json::array({{{"status", 302}, {"location", "/healthz"}}}));
    // The target /healthz answers normally, so a client that followed the redirect would succeed
    // and give none/-1. The single recorded request confirms that no second one went out.
    EXPECT_EQ(failure_of([&] { api().request("/moved"); }), (Failure{"api_error", 302}));
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(ApiClient, TransportFailuresAreApiUnreachable) {
    // Time-outs are measured on the process clock: 8 s here pass in 0.16 s.
    set_clock(std::make_shared<ScaledClock>(50.0));
    // Stalls of 3,000 ms are far longer than the 0.16 s that the time-out lasts here, so those
    // cases end by the client's time-out. The cases with stall_ms 0 end because the answer breaks
    // off.
    struct Case {
        const char* why;
        Json answer;
    } cases[] = {
        {"reset", {{"reset", true}}},
        {"closed before the status line", {{"raw", ""}}},
        {"not HTTP", {{"raw", "hello\r\n\r\n"}}},
        {"stall before the headers", {{"delay_ms", 3000}}},
        {"stall mid-body", {{"body_size", 2000}, {"stall_after", 100}, {"stall_ms", 3000}}},
        {"body shorter than its length", {{"body_size", 2000}, {"stall_after", 100}, {"stall_ms", 0}}},
        {"broken chunked body", {{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}}},
    };
    for (const auto& c : cases) {
        service->reset();
        service->script("/bad", Json::array({c.answer}));
        // The status is 0 even where a 200 status line had already arrived, as in the broken
        // chunked body. This differs from a read that fails under an error status, which keeps
        // that status.
        EXPECT_EQ(failure_of([&] { api().request("/bad"); }), (Failure{"api_unreachable", 0})) << c.why;
    }
    // Nothing listens on this port, so the failure comes from connecting and no answer is ever
    // begun.
    DesktopAPI nobody("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    EXPECT_EQ(failure_of([&] { nobody.request("/healthz"); }), (Failure{"api_unreachable", 0}));
}

TEST_F(ApiClient, TimeOutBoundsEachWaitNotTheWholeAnswer) {
    set_clock(std::make_shared<ScaledClock>(10.0));  // 8 s pass in 0.8 s
    // Pieces 0.1 s apart: each wait is short, the whole answer takes longer than 8 s.
    service->script("/drip", Json::array({{{"body_size", 100}, {"drip_ms", 100}, {"piece", 10}}}));
    // Ten pieces of 10 bytes take about 1 s, which is about 10 s on the scaled clock and more than
    // the 8 s limit. Each single wait is only about 1 s of clock time, so the request must
    // succeed.
    EXPECT_EQ(dump_json(api().request("/drip")).size(), 100u);
    // On the scaled clock the first delay is 2 s and passes, while the second is 20 s and exceeds
    // the 8 s limit. The two requests below use the answers in this order.
    service->script("/late",
                    Json::array({{{"body", "[1]"}, {"delay_ms", 200}}, {{"body", "[1]"}, {"delay_ms", 2000}}}));
    EXPECT_EQ(api().request("/late"), Json::parse("[1]"));
    EXPECT_EQ(failure_of([&] { api().request("/late"); }), (Failure{"api_unreachable", 0}));
}

TEST_F(ApiClient, HttpsIsVerifiedAgainstTheTrustedCa) {
    DesktopAPI secure(service->https_origin());
    EXPECT_EQ(secure.request("/healthz"), Json::parse(R"({"status": "ok"})"));
    for (const char* identity : {"untrusted", "wronghost"}) {
        ServiceProcess other({"--identity", identity});
        // This local client hides the fixture's api() inside the loop, so the request below goes
        // to the other service process and not to the shared one.
        DesktopAPI api(other.https_origin());
        EXPECT_EQ(failure_of([&] { api.request("/healthz"); }), (Failure{"api_unreachable", 0})) << identity;
        // The service saw no request at all, so the client gave up during the TLS handshake,
        // before sending a path or any header.
        EXPECT_TRUE(other.requests().empty()) << identity;
    }
}

TEST_F(ApiClient, EnvironmentProxiesAreIgnored) {
    // Every proxy variable points at a closed port, and is put back whatever happens.
    struct ProxyEnvironment {
        const char* names[7] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                "ALL_PROXY",  "all_proxy",  "NO_PROXY"};
        explicit ProxyEnvironment(const std::string& proxy) {
            // The last argument of setenv makes it overwrite, so a value inherited from the shell
            // cannot stay in force and change the outcome.
            for (const char* name : names) setenv(name, std::string(name) == "NO_PROXY" ? "" : proxy.c_str(), 1);
        }
        ~ProxyEnvironment() {
            for (const char* name : names) unsetenv(name);
        }
    } environment("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    // Two checks are nested: the inner one looks at the answer, the outer one at whether the call
    // threw. A client that obeyed the variables would connect to the closed port and give
    // api_unreachable/0 instead of none/-1.
    EXPECT_EQ(failure_of([&] { EXPECT_EQ(api().request("/healthz")["status"], "ok"); }), (Failure{"none", -1}));
    EXPECT_EQ(failure_of([&] { EXPECT_EQ(DesktopAPI(service->https_origin()).request("/healthz")["status"], "ok"); }),
              (Failure{"none", -1}));
}

TEST_F(ApiClient, RequestsCarryExactlyTheirHeadersAndBody) {
    // With times set to 0 this one entry serves all three requests below, where a plain entry is
    // used up by one.
    service->script("/echo", Json::array({{{"json", Json::object()}, {"times", 0}}}));
    api().request("/echo", "POST", Json{{"b", "é😀"}, {"a", 1}}, "tok");
    api().request("/echo", "POST");
    api().request("/echo");
    Json seen = service->requests_to("/echo");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["method"], "POST");
    // The body is compared byte for byte. Keys keep their insertion order, b before a, and
    // non-ASCII text is escaped: U+1F600 lies above U+FFFF and becomes the surrogate pair d83d
    // de00.
    EXPECT_EQ(seen[0]["body"], R"({"b": "\u00e9\ud83d\ude00", "a": 1})");
    EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(seen[0]["headers"]["Accept"], "application/json");
    EXPECT_EQ(seen[0]["headers"]["Authorization"], "Bearer tok");
    EXPECT_EQ(seen[1]["method"], "POST");
    EXPECT_EQ(seen[1]["body"], "");
    // Without a body there must be no Content-Type, and without a token no Authorization header,
    // not even an empty one.
    EXPECT_FALSE(seen[1]["headers"].contains("Content-Type"));
    EXPECT_FALSE(seen[1]["headers"].contains("Authorization"));
    EXPECT_EQ(seen[2]["method"], "GET");
    for (const auto& entry : seen) {
        EXPECT_EQ(entry["headers"]["Accept"], "application/json");
        // An Expect header would ask the server for an interim 100 answer before the body is sent,
        // which adds a wait to the request.
        EXPECT_FALSE(entry["headers"].contains("Expect"));
    }
}

TEST_F(ApiClient, NoCookiesAndAFreshConnectionForEveryRequest) {
    service->script(
        "/c", Json::array({{{"json", Json::object()}, {"headers", {{"Set-Cookie", "sid=1; Path=/"}}}, {"times", 0}}}));
    // Both requests go through one client on purpose. With a new client from api() for each, a
    // stored cookie or a reused connection could not show up.
    DesktopAPI client = api();
    client.request("/c");
    client.request("/c");
    Json seen = service->requests_to("/c");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1]["headers"].contains("Cookie"));
    // The service labels each request with the connection it came in on, so different labels mean
    // that the second request did not reuse the first connection.
    EXPECT_NE(seen[0]["connection"], seen[1]["connection"]);
}

TEST_F(ApiClient, RefreshAndUsageUseTheRecord) {
    // The extra member "plan" must come back unchanged, since the whole record is compared. The
    // tiny expiry values are accepted too, so refresh does not measure them against the current
    // time.
    Json record = Json::parse(R"({"access_token": ")" + std::string(43, 'n') + R"(", "refresh_token": ")" +
                              std::string(43, 'm') + R"(", "expires_at": 1, "refresh_expires_at": 2, "plan": "x"})");
    // The second answer holds only an access token. It is valid JSON under a success status, yet
    // refresh must refuse it as an incomplete record.
    service->script("/api/desktop/refresh", Json::array({{{"json", record}}, {{"json", {{"access_token", "x"}}}}}));
    service->script("/api/me/usage", Json::array({{{"json", {{"used_bytes", 5}}}}}));
    EXPECT_EQ(api().refresh(SESSION), record);
    EXPECT_EQ(failure_of([&] { api().refresh(SESSION); }), (Failure{"invalid_response", 0}));
    EXPECT_EQ(api().usage(SESSION), Json::parse(R"({"used_bytes": 5})"));
    Json refreshes = service->requests_to("/api/desktop/refresh");
    // The refresh token travels in the body alone, with no bearer header, whereas usage sends the
    // access token as its bearer.
    EXPECT_EQ(refreshes[0]["body"], R"({"refresh_token": ")" + std::string(43, 'r') + R"("})");
    EXPECT_FALSE(refreshes[0]["headers"].contains("Authorization"));
    EXPECT_EQ(service->requests_to("/api/me/usage")[0]["headers"]["Authorization"], "Bearer " + ACCESS);
}

TEST_F(ApiClient, ProxyConfigProvisionsOnceWhenPending) {
    const Json pending = {{"status", 409}, {"json", {{"error", "proxy_pending"}}}};
    const Json config = {{"type", "vless-reality"}, {"nodes", Json::array()}};
    // A proxy_pending error leads to one provisioning request. If that answers "pending", the call
    // ends with proxy_pending/409 and the configuration is not asked for again; otherwise it is
    // fetched a second time and that result stands. The error code decides, not the status: a 400
    // with proxy_pending takes the same path. An empty object from provisioning is enough to go
    // on, but an array is invalid_response.
    struct Case {
        const char* why;
        Json config_answers, provision_answers;
        Failure expected;
        std::size_t config_requests, provision_requests;
    } cases[] = {
        {"ready at once", Json::array({{{"json", config}}}), Json::array(), {"none", -1}, 1, 0},
        {"provisioning still pending",
         Json::array({pending}),
         Json::array({{{"json", {{"proxy_status", "pending"}}}}}),
         {"proxy_pending", 409},
         1,
         1},
        {"provisioned",
         Json::array({pending, {{"json", config}}}),
         Json::array({{{"json", {{"proxy_status", "active"}}}}}),
         {"none", -1},
         2,
         1},
        {"pending with another status",
         Json::array({{{"status", 400}, {"json", {{"error", "proxy_pending"}}}}, {{"json", config}}}),
         Json::array({{{"json", Json::object()}}}),
         {"none", -1},
         2,
         1},
        {"still pending after provisioning",
         Json::array({pending, pending}),
         Json::array({{{"json", {{"proxy_status", "active"}}}}}),
         {"proxy_pending", 409},
         2,
         1},
        {"provisioning answer not an object",
         Json::array({pending}),
         Json::array({{{"json", Json::array()}}}),
         {"invalid_response", 0},
         1,
         1},
        {"provisioning fails",
         Json::array({pending}),
         Json::array({{{"status", 403}, {"json", {{"error", "proxy_inactive"}}}}}),
         {"proxy_inactive", 403},
         1,
         1},
        {"other failure",
         Json::array({{{"status", 403}, {"json", {{"error", "proxy_inactive"}}}}}),
         Json::array(),
         {"proxy_inactive", 403},
         1,
         0},
    };
    for (const auto& c : cases) {
        service->reset();
        service->script("/api/me/proxy-config", c.config_answers, "GET");
        service->script("/api/me/provision", c.provision_answers, "POST");
        // The inner comparison runs only if proxy_config returns. When it throws, failure_of
        // catches the error and only the expected failure counts.
        Failure got = failure_of([&] { EXPECT_EQ(api().proxy_config(SESSION), config) << c.why; });
        EXPECT_EQ(got, c.expected) << c.why;
        // The request counts show that nothing loops: even when the second answer is still pending
        // there are two configuration requests and one provisioning request.
        EXPECT_EQ(service->requests_to("/api/me/proxy-config").size(), c.config_requests) << c.why;
        Json provisions = service->requests_to("/api/me/provision");
        EXPECT_EQ(provisions.size(), c.provision_requests) << c.why;
        for (const auto& p : provisions) {
            EXPECT_EQ(p["headers"]["Authorization"], "Bearer " + ACCESS);
            EXPECT_EQ(p["body"], "");
        }
    }
}

TEST_F(ApiClient, DevelopmentAccountFlowWorksEndToEnd) {
    // No scripts: the stand-in's own account, as the development run uses it.
    service->config({{"auto_approve_polls", 1}, {"interval", 5}, {"provisioned", false}});
    // At this factor a polling interval of 5 s passes in 0.05 s.
    set_clock(std::make_shared<ScaledClock>(100.0));
    CancelFlag cancelled;
    // The callbacks do nothing except report that the browser opened, so no person and no real
    // browser are needed for the approval.
    Json record = api().authorize_device(
        cancelled, [](const std::string&, const std::string&) {}, [](const std::string&) { return true; });
    // The configuration must be fetched before the refresh below, because renewing the session
    // makes the access token in this record invalid.
    Json config = api().proxy_config(record);
    EXPECT_EQ(config["type"], "vless-reality");
    EXPECT_FALSE(config["nodes"].empty());
    Json renewed = api().refresh(record);
    EXPECT_NE(renewed["access_token"], record["access_token"]);
    EXPECT_EQ(failure_of([&] { api().usage(record); }), (Failure{"invalid_session", 401}));
    EXPECT_TRUE(api().usage(renewed)["used_bytes"].is_number_integer());
    // Logout goes through the general request call. The nullopt stands for "no body" and is needed
    // to reach the token, which is the last argument.
    EXPECT_TRUE(api()
                    .request("/api/auth/logout", "POST", std::nullopt, renewed["access_token"].get<std::string>())
                    .is_object());
    EXPECT_EQ(failure_of([&] { api().usage(renewed); }), (Failure{"invalid_session", 401}));
}

}  // namespace
}  // namespace kestrune
