// The stand-in core honours what the client relies on: the document's inbounds and rules, the
// access lines the client parses, and the statistics query the client runs.
#include <gtest/gtest.h>

#include "common/http_server.hpp"
#include "core/http.hpp"
#include "core/routing.hpp"
#include "core/telemetry.hpp"
#include "core/xray_config.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "standins/standins.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using standins::eventually;

// Runs the core program against a plain HTTP server in this process. A test calls start() first,
// which feeds the document to the core and waits for its port; it then sends connections and takes
// one access line for each with line(). The public ports are valid only after start().
class StandinCore : public ::testing::Test {
protected:
    StandinCore() {
        tools::ServerOptions options;
        plain_ = std::make_unique<tools::HttpServer>(
            options, [](const tools::HttpRequest& request, tools::HttpStream& stream) {
                // Echoes method and target, so a test can see in which form a request arrived
                // after passing through the core.
                stream.respond(tools::HttpResponse::text(200, request.method + " " + request.target + "\n"));
            });
        plain_->start();
        // Both names lead to the plain server, whose port is known only once it runs. The variable
        // has to be set before start(), because the core takes its environment when it is
        // launched.
        hosts_.emplace("KESTRUNE_CORE_HOSTS", "plain.kestrune.test=127.0.0.1:" + std::to_string(plain_->port()) +
                                                  ",cdn.example.cn=127.0.0.1:" + std::to_string(plain_->port()));
    }
    ~StandinCore() override {
        // Empty if the test never got as far as starting the core.
        if (core_) {
            core_->kill();
            core_->wait();
        }
        plain_->stop();
    }

    void start(const Routing& routing) {
        // The ports are chosen first because the document has to name all three of them.
        port = platform::bind_free_loopback_port();
        probe_port = platform::bind_free_loopback_port();
        stats_port = platform::bind_free_loopback_port();
        core_ = platform::Process::start({.argv = {standins::core_program(), "run", "-config", "stdin:"},
                                          .stdin_pipe = true,
                                          .stdout_pipe = true,
                                          .stderr_inherit = false,
                                          .extra_env = {}});
        core_->write_input(dump_json(xray_config(standins::LINK, port, routing, stats_port, probe_port)));
        // The document is read from standard input, and its end is marked by closing the pipe.
        core_->close_input();
        // The core needs a moment before it listens, so connecting is tried until it works. A
        // failed assertion here returns from start() only, not from the calling test.
        ASSERT_TRUE(eventually([&] { return platform::connect_loopback(port, 200ms); }));
    }
    // Blocks until the core has written a line. Calls have to match the connections one for one,
    // or a test compares a line with the wrong target.
    std::string line() {
        std::string text;
        EXPECT_TRUE(core_->read_line(text));
        return text;
    }

    int port = 0, probe_port = 0, stats_port = 0;
    std::unique_ptr<platform::Process> core_;

private:
    std::unique_ptr<tools::HttpServer> plain_;
    // Optional because its value needs the server's port, so it is filled in the constructor's
    // body.
    std::optional<standins::ScopedEnv> hosts_;
};

// Checks reply and route separately, since they are independent: an unmapped name can be routed
// "direct" and still get a 502, because the core has no address for it.
TEST_F(StandinCore, RoutesByTheDocumentsRulesAndWritesParsableAccessLines) {
    start(Routing("whitelist", {"direct.kestrune.test"}, {"ads.kestrune.test"}));
    const struct {
        const char* target;
        const char* reply;
        const char* route;
    } cases[] = {
        {"ads.kestrune.test:443", "", "block"},                                   // blocked: closed without a reply
        {"www.ads.kestrune.test:443", "", "block"},                               // a subdomain of a blocked name
        {"direct.kestrune.test:443", "HTTP/1.1 502 Bad Gateway", "direct"},       // unmapped: never reached
        {"cdn.example.cn:443", "HTTP/1.1 200 Connection established", "direct"},  // geosite:cn
        {"203.0.113.7:443", "HTTP/1.1 502 Bad Gateway", "direct"},                // geoip:cn
        {"plain.kestrune.test:443", "HTTP/1.1 200 Connection established", "direct"},  // resolves to a private address
        {"www.kestrune.test:443", "HTTP/1.1 502 Bad Gateway", "proxy"},                // nothing matched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // An empty reply means that the core closed the connection without a status line.
        EXPECT_EQ(standins::send_connect(port, c.target), c.reply);
        std::string text = line();
        auto record = access_record(text);
        ASSERT_TRUE(record) << text;
        EXPECT_EQ(record->route, c.route);
        // The destination in the line is the name the client asked for, not the loopback address
        // it was mapped to.
        EXPECT_EQ(record->destination, c.target);
    }
    // The probe inbound always leaves through the probe outbound; the client ignores its lines.
    EXPECT_EQ(standins::send_connect(probe_port, "ads.kestrune.test:443"), "HTTP/1.1 502 Bad Gateway");
    std::string probe_line = line();
    EXPECT_NE(probe_line.find("[probe -> probe]"), std::string::npos) << probe_line;
    EXPECT_FALSE(access_record(probe_line));
}

TEST_F(StandinCore, CountsBytesPerOutboundForTheStatisticsQuery) {
    // The name is listed as direct, so even in global mode its traffic must be counted there and
    // not under "proxy".
    start(Routing("global", {"plain.kestrune.test"}));
    auto before = traffic_stats(standins::core_program(), stats_port);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, TrafficCounters{});  // counters at zero have no value

    // An absolute-form request, forwarded to the target in origin form.
    auto client = platform::Process::start(
        {.argv = {"/usr/bin/curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(port),
                  "http://plain.kestrune.test/some/path?q=1"},
         .stdin_pipe = false,
         .stdout_pipe = true,
         .stderr_inherit = false,
         .extra_env = {}});
    // The output is read to its end before the wait, so curl cannot hang on a full pipe. The
    // echoed target has lost its scheme and host.
    EXPECT_EQ(client->read_all_output(), "GET /some/path?q=1\n");
    EXPECT_EQ(client->wait(), 0);
    auto record = access_record(line());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->route, "direct");
    // The URL names no port, so the line shows the default 80 for http.
    EXPECT_EQ(record->destination, "plain.kestrune.test:80");

    auto after = traffic_stats(standins::core_program(), stats_port);
    ASSERT_TRUE(after);
    // Only "more than zero", as the exact sizes depend on the headers that curl and the server
    // send.
    EXPECT_GT(after->at("direct").uplink, 0);
    EXPECT_GT(after->at("direct").downlink, 0);
    EXPECT_EQ(after->at("proxy"), TrafficPair{});

    // The running core cannot see a variable set now; it reaches only the core program that the
    // query launches. The counters parsed must equal those from before.
    standins::ScopedEnv numbers("KESTRUNE_CORE_STATS_NUMBERS", "1");
    EXPECT_EQ(traffic_stats(standins::core_program(), stats_port), after);
}

// The speed-test service through the core, with each of its download modes.
TEST(StandinEgress, DownloadModesThroughTheCore) {
    // Declared before the egress service that uses it, so it is destroyed after it.
    standins::TempDir dir;
    standins::Egress egress(dir);
    const int port = platform::bind_free_loopback_port();
    auto core = platform::Process::start({.argv = {standins::core_program(), "run", "-config", "stdin:"},
                                          .stdin_pipe = true,
                                          .stdout_pipe = false,
                                          .stderr_inherit = false,
                                          .extra_env = {}});
    // Without statistics and probe ports, as only the main inbound is used here.
    core->write_input(dump_json(xray_config(standins::LINK, port)));
    core->close_input();
    ASSERT_TRUE(eventually([&] { return platform::connect_loopback(port, 200ms); }));
    auto download = [&](std::size_t bytes) {
        http::Request request;
        request.url = "https://" + std::string(KESTRUNE_SPEED_HOST) + "/__down?bytes=" + std::to_string(bytes);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        http::Response response = http::Client().open(request);
        // Asks for one byte more than requested, so a body that is too long shows up: for 4096 the
        // count would be 4097. Any other status gives a size of zero.
        std::string body = response.status() == 200 ? response.read_up_to(bytes + 1) : "";
        return std::make_pair(response.status(), body.size());
    };
    EXPECT_EQ(download(300000), std::make_pair(200, std::size_t{300000}));
    // The mode applies to the requests that follow; neither the service nor the core is started
    // again.
    egress.set("down", "404");
    EXPECT_EQ(download(1000).first, 404);
    egress.set("down", "slow");
    EXPECT_EQ(download(4096), std::make_pair(200, std::size_t{4096}));
    egress.set("down", "short");
    // A body that ends early has to surface as an error, not as a smaller count that a speed test
    // would take for a result.
    EXPECT_THROW(download(100000), http::TransferError);
    core->kill();
    core->wait();
}

// All three cases end with exit code 23. The last document does have an inbound, so there it is
// the switch that ends the core.
TEST(StandinCoreStart, RefusedDocumentsAndTheExitSwitchEndItAfterReading) {
    const struct {
        const char* name;
        const char* document;
        const char* env;
    } cases[] = {
        {"not JSON", "{", nullptr},
        {"no inbounds", "{\"inbounds\": []}", nullptr},
        {"exit after reading", "{\"inbounds\": [{\"port\": 1, \"listen\": \"127.0.0.1\"}]}",
         "KESTRUNE_CORE_EXIT_AFTER_CONFIG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made afresh in each round and set before the core starts, so the switch reaches its own
        // case and no other.
        std::optional<standins::ScopedEnv> fault;
        if (c.env) fault.emplace(c.env, "1");
        auto core = platform::Process::start({.argv = {standins::core_program(), "run", "-config", "stdin:"},
                                              .stdin_pipe = true,
                                              .stdout_pipe = false,
                                              .stderr_inherit = false,
                                              .extra_env = {}});
        core->write_input(c.document);
        core->close_input();
        // The limit keeps a core that wrongly goes on running from blocking the test.
        EXPECT_EQ(core->wait_for(5s), 23);
    }
}

}  // namespace
}  // namespace kestrune
