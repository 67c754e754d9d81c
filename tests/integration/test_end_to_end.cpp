// The whole road with real processes: pairing, saved session, configuration, catalogue, guard,
// ready, access records, the system proxy pointing at the core, and back again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support_connect.hpp"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// One CONNECT through the core's client inbound, as a browser using the system proxy would.
bool tunnel_through(int proxy_port, int target_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_port) + "\r\n\r\n";
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char answer[64] = {};
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = ok && ::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer).find(" 200") != std::string::npos;
    ::close(fd);
    return ok;
}

using EndToEnd = ConnectRig;

TEST_F(EndToEnd, PairConnectCarryTrafficAndRestore) {
    CancelFlag cancel;
    Progress progress;
    const std::string exit_ip = connect_approving(cancel, progress);
    EXPECT_EQ(exit_ip, "127.0.0.1");

    // Progress, in the order the window shows it.
    auto texts = progress.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "正在生成配对码…");
    ASSERT_TRUE(pairing_code(texts[1]));
    EXPECT_EQ(texts[1], "配对码  " + *pairing_code(texts[1]) + "\n请在以下页面输入配对码并授权\n" +
                            service->https_origin() + "/desktop/pair");
    EXPECT_EQ(texts[2], "正在获取代理配置…");
    EXPECT_EQ(texts[3], "正在启动代理并验证连通性…");

    // The session is saved, the catalogue kept, the first node active.
    EXPECT_EQ(connection->session().read_session().state, SessionState::saved);
    auto nodes = *connection->catalogue().nodes();
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(connection->catalogue().active_node(), nodes.front());
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.outcome, Outcome::success);
    EXPECT_EQ(snapshot.completed, (std::vector<Stage>{Stage::recovery, Stage::authorization, Stage::configuration,
                                                      Stage::xray, Stage::probe, Stage::system_proxy}));

    // The system proxy points at the core's client inbound; the probe port is another one.
    auto guard = connection->guard();
    ASSERT_TRUE(guard);
    Json values = sandbox->values("wifi");
    ASSERT_TRUE(values.contains("HTTPPort")) << dump_json(values);
    const int proxy_port = values["HTTPPort"].get<int>();
    EXPECT_EQ(values, platform::macos::proxy_values("127.0.0.1:" + std::to_string(proxy_port)));
    ASSERT_TRUE(guard->port());
    EXPECT_NE(*guard->port(), proxy_port);
    EXPECT_TRUE(guard->stats_port());
    EXPECT_FALSE(journal_empty());

    // Traffic through the system proxy shows up in the access log.
    ASSERT_TRUE(tunnel_through(proxy_port, egress->port()));
    ASSERT_TRUE(eventually([&] { return connection->access_log().size() > 0; }));
    auto records = connection->access_log().snapshot();
    EXPECT_EQ(records.back()[1], "proxy");
    EXPECT_EQ(records.back()[2], "127.0.0.1:" + std::to_string(egress->port()));

    // The watch finds nothing wrong while connected.
    connection->check_guard();

    connection->disconnect();
    EXPECT_FALSE(connection->guard());
    EXPECT_FALSE(connection->catalogue().active_node());
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    EXPECT_TRUE(journal_empty());
    EXPECT_EQ(connection->session().read_session().state, SessionState::saved) << "a disconnect keeps the session";
}

TEST_F(EndToEnd, StoredSessionConnectsWithoutPairingAndLogoutRevokesIt) {
    Json record = pair_directly();
    CancelFlag cancel;
    Progress progress;
    connection->connect(cancel, progress.callback());
    EXPECT_EQ(progress.texts(), (std::vector<std::string>{"正在获取代理配置…", "正在启动代理并验证连通性…"}));
    EXPECT_EQ(requests_to("/api/desktop/device/start"), 1u) << "only the pairing of the set-up";
    EXPECT_EQ(requests_to("/api/desktop/refresh"), 0u);

    connection->logout();
    EXPECT_FALSE(connection->guard());
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    EXPECT_TRUE(connection->catalogue().nodes()->empty());
    EXPECT_EQ(connection->access_log().size(), 0u);
    EXPECT_EQ(connection->session().read_session().state, SessionState::signed_out);
    auto logout = service->requests_to("/api/auth/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0]["headers"]["Authorization"], "Bearer " + record["access_token"].get<std::string>());
    EXPECT_EQ(logout[0]["body"], "");
}

// The flood's destinations count up (flood0.example ... flood999.example, then again).
int flood_number(const AccessEntry& record) { return std::stoi(record[2].substr(5, record[2].find('.') - 5)); }

TEST_F(EndToEnd, AccessLogKeepsTheNewest500AndANewAttemptEmptiesIt) {
    pair_directly();
    sandbox->set_env("KESTRUNE_CORE_FLOOD", "1000");
    CancelFlag cancel;
    connection->connect(cancel, {});
    ASSERT_TRUE(eventually([&] { return connection->access_log().size() == AccessLog::CAPACITY; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few hundred more lines
    auto records = connection->access_log().snapshot();
    ASSERT_EQ(records.size(), AccessLog::CAPACITY);
    for (std::size_t i = 1; i < records.size(); ++i)
        ASSERT_EQ(flood_number(records[i]), (flood_number(records[i - 1]) + 1) % 1000) << "at " << i;
    connection->disconnect();
    ::unsetenv("KESTRUNE_CORE_FLOOD");
    EXPECT_EQ(connection->access_log().size(), AccessLog::CAPACITY) << "a disconnect keeps the log";

    // The next attempt empties it before its guard starts, even when that guard fails.
    sandbox->set_env("KESTRUNE_CORE_EXIT_AFTER_CONFIG", "1");
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "xray_start_failed");
    ::unsetenv("KESTRUNE_CORE_EXIT_AFTER_CONFIG");
    EXPECT_EQ(connection->access_log().size(), 0u);
}

TEST_F(EndToEnd, GuardThatEndsAfterReadyIsFoundByTheWatch) {
    pair_directly();
    CancelFlag cancel;
    connection->connect(cancel, {});
    // Someone points the system proxy elsewhere; the guard notices, restores and ends.
    sandbox->edit([](Json& s) { s["services"]["wifi"]["values"]["HTTPPort"] = 3128; });
    auto guard = connection->guard();
    ASSERT_TRUE(eventually([&] { return guard->poll().has_value(); }));
    guard.reset();

    EXPECT_EQ(failure_code([&] { connection->check_guard(); }), "system_proxy_changed");
    EXPECT_FALSE(connection->guard());
    EXPECT_FALSE(connection->catalogue().active_node());
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.outcome, Outcome::failed);
    EXPECT_EQ(snapshot.active, Stage::system_proxy);
    EXPECT_EQ(snapshot.code, "system_proxy_changed");
    connection->check_guard();  // nothing is left to watch
}

TEST_F(EndToEnd, LogoutAgainstAnUnreachableServiceClearsLocally) {
    pair_directly();
    CancelFlag cancel;
    connection->connect(cancel, {});
    ASSERT_FALSE(connection->catalogue().nodes()->empty());
    service.reset();  // the service goes away

    EXPECT_EQ(failure_code([&] { connection->logout(); }), "logout_unconfirmed");
    EXPECT_FALSE(connection->guard());
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    EXPECT_TRUE(connection->catalogue().nodes()->empty());
    EXPECT_EQ(connection->session().read_session().state, SessionState::signed_out);
}

// What the node picker does over the real connection: a node measured through a core of its own,
// the choice stored, a switch that takes it, and the next start that still knows it.
TEST_F(EndToEnd, ChosenNodeIsMeasuredStoredAndTakenByTheSwitch) {
    CancelFlag cancel;
    Progress progress;
    connect_approving(cancel, progress);
    real_time();
    const auto nodes = connection->catalogue().nodes();
    ASSERT_GE(nodes->size(), 4u);
    const Node chosen = nodes->at(3);
    EXPECT_EQ(chosen.label, "巴黎 [exit 7] ${argv} {a \"b\"} \\; 😀");

    CancelFlag stop;
    const SpeedResult measured = speed_test(connection->xray(), chosen, stop, connection->guard_command());
    EXPECT_TRUE(measured.latency);
    EXPECT_TRUE(measured.speed);

    ASSERT_TRUE(connection->catalogue().select_node(chosen.id));
    connection->disconnect();
    connection->connect(cancel, {});
    EXPECT_EQ(connection->catalogue().active_node(), chosen);
    EXPECT_EQ(connection->catalogue().nodes(), nodes) << "an unchanged catalogue is the very same value";
    connection->disconnect();
    EXPECT_EQ(open()->catalogue().preferred_node(), chosen.id);
}

}  // namespace
