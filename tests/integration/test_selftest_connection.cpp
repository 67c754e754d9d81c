// The whole self-test over a real Connection: the stand-in service over HTTPS, the stored
// session, the node catalogue, and the egress through an isolated core or the running guard.
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/types.h>

#include "core/selftest.hpp"
#include "support_connect.hpp"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Runs check_connection on the rig's Connection and compares the reported checks with the full
// sequence of six. A run that ends early must give a leading part of that sequence, so the keys
// show where it stopped and the last text shows why. Without a running guard the egress check
// starts a core of its own and has to leave no process, record or changed state behind. With a
// guard it probes the core that is already running. The flag stop belongs to the caller, and the
// tests also check that the self-test does not set it.
class SelfTest : public ConnectRig {
protected:
    std::vector<CheckResult> checks() {
        std::vector<CheckResult> results;
        check_connection(*connection, stop, [&](const CheckResult& r) { results.push_back(r); });
        return results;
    }
    static std::vector<std::string> keys(const std::vector<CheckResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.emplace_back(key_of(CHECKS, r.check));
        return out;
    }
    CancelFlag stop;
};

// Builds one scripted answer in the form that service->script takes; the callers wrap it in an
// array.
Json answer(int status, const Json& json, int times = 1) {
    return Json{{"status", status}, {"json", json}, {"times", times}};
}

// The order is the order of reporting. Tests use ALL.end() - 1 to get the sequence that ends at
// the configuration, without egress.
const std::vector<std::string> ALL = {"dns", "tcp", "tls", "http", "config", "egress"};

TEST_F(SelfTest, WithoutSessionEndsAtTheConfiguration) {
    for (auto state : {SessionState::missing, SessionState::rejected, SessionState::signed_out}) {
        SCOPED_TRACE(static_cast<int>(state));
        // Before any pairing the state is already missing, so only the other two have to be set
        // up.
        if (state != SessionState::missing) connection->session().clear_session(state);
        const auto results = checks();
        ASSERT_EQ(keys(results), std::vector<std::string>(ALL.begin(), ALL.end() - 1));
        EXPECT_EQ(results[2].text(), "通过");
        EXPECT_EQ(results[4].text(), state == SessionState::rejected ? "需要重新配对" : "当前服务没有已保存的登录会话");
        // No duration is expected when there is no session to use. The configuration failures in a
        // later test do carry one.
        EXPECT_FALSE(results[4].duration);
    }
}

TEST_F(SelfTest, IsolatedCoreProvesEgressAndNothingIsStored) {
    pair_directly();
    // Taken before the run, so that the record can be compared afterwards and a renewed or
    // rewritten session would show.
    const auto session_before = connection->session().read_session();
    const auto results = checks();
    ASSERT_EQ(keys(results), ALL);
    for (const auto& r : results) {
        if (r.check == Check::tcp) {
            EXPECT_EQ(r.text(), "端口 " + std::to_string(service->https_port()) + " 通过");
        } else {
            EXPECT_EQ(r.text(), "通过") << key_of(CHECKS, r.check);
        }
        EXPECT_TRUE(r.duration) << key_of(CHECKS, r.check);
    }
    EXPECT_TRUE(connection->catalogue().nodes()->empty()) << "the catalogue is not replaced";
    EXPECT_EQ(connection->session().read_session().record, session_before.record);
    EXPECT_EQ(connection->diagnostics().snapshot(), DiagnosticSnapshot{});
    EXPECT_FALSE(stop.is_set()) << "the egress check ends its core itself, not through the caller's flag";
    // rfind with position 0 matches only at the start of the name: "core-7" gives 0, while
    // "my-core-7" gives npos and passes.
    for (const auto& entry : std::filesystem::directory_iterator(platform::data_dir()))
        EXPECT_NE(entry.path().filename().string().rfind("core-", 0), 0u) << "its core's record stayed";
}

TEST_F(SelfTest, ConfigurationFailuresAreShownThroughTheirMessages) {
    pair_directly();
    // The texts follow different rules. A 401 has its own sentence, other error statuses are shown
    // as "HTTP" and the number before the message, and a 200 with an unusable body has no number.
    // An error code without a message of its own falls back to a general text.
    struct Case {
        const char* name;
        Json answers;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"unauthorised", Json::array({answer(401, Json{{"error", "invalid_session"}})}),
              "会话未获授权，请重新连接后再检测"},
             {"code without message", Json::array({answer(500, Json{{"error", "database_down"}})}),
              "HTTP 500 · 获取代理配置失败"},
             {"known code", Json::array({answer(403, Json{{"error", "proxy_inactive"}})}),
              "HTTP 403 · 代理账号已停用或试用已到期。"},
             {"no usable node", Json::array({answer(200, Json{{"type", "vless-reality"}, {"nodes", Json::array()}})}),
              "代理配置格式不受支持。"},
         }) {
        SCOPED_TRACE(c.name);
        service->script("/api/me/proxy-config", c.answers);
        const auto results = checks();
        ASSERT_EQ(keys(results), std::vector<std::string>(ALL.begin(), ALL.end() - 1));
        EXPECT_EQ(results[4].text(), c.text);
        EXPECT_TRUE(results[4].duration);
    }
    // Provisioning still pending after the one retry.
    service->script("/api/me/proxy-config", Json::array({answer(409, Json{{"error", "proxy_pending"}})}));
    service->script("/api/me/provision", Json::array({answer(200, Json{{"proxy_status", "pending"}})}));
    const auto results = checks();
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[4].text(), "HTTP 409 · 代理账号正在开通，请稍后重试。");
    EXPECT_EQ(requests_to("/api/desktop/refresh"), 0u) << "the self-test renews nothing";
}

TEST_F(SelfTest, UnreachableServiceEndsAtTheTcpCheck) {
    pair_directly();
    const std::uint16_t port = closed_port();
    // The new Connection keeps the data folder but points at a port that refuses connections. The
    // sequence ends at TCP, before the stored session could matter.
    connection =
        std::make_unique<Connection>("https://127.0.0.1:" + std::to_string(port), built("tools/core_standin/xray"),
                                     platform::data_dir(), built("src/Kestrune-Guard"));
    const auto results = checks();
    ASSERT_EQ(keys(results), (std::vector<std::string>{"dns", "tcp"}));
    EXPECT_EQ(results[1].text(), "端口 " + std::to_string(port) + " 连接被拒绝");
}

TEST_F(SelfTest, IsolatedCoreFailures) {
    pair_directly();
    egress_mode("echo status 500");
    auto results = checks();
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[5].text(), "Xray 已启动，但出网失败");
    // The echo service answers properly again, so the next failure can come only from the core
    // that exits.
    egress_mode("echo ok");

    ::setenv("KESTRUNE_CORE_EXIT_AFTER_CONFIG", "1", 1);
    results = checks();
    ::unsetenv("KESTRUNE_CORE_EXIT_AFTER_CONFIG");
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[5].text(), "Xray 启动失败。");

    // The guard and the service stay valid here. Only the path of the core leads nowhere, and that
    // must give a text different from a core that fails to start.
    connection = std::make_unique<Connection>(service->https_origin(), sandbox->root + "/no-such-core",
                                              platform::data_dir(), built("src/Kestrune-Guard"));
    results = checks();
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[5].text(), "未找到 Xray 内核。");
}

TEST_F(SelfTest, StopWhileTheIsolatedCoreStartsGivesNoEgressLineAndEndsTheCore) {
    pair_directly();
    // Real time from here: on the rig's fast clock the core's 40 readiness attempts could all
    // fail before the flag is set, which is another road.
    set_clock(nullptr);
    const std::string pids = sandbox->root + "/core-pids";
    ::setenv("KESTRUNE_CORE_LISTEN_DELAY_MS", "20000", 1);
    ::setenv("KESTRUNE_CORE_PIDFILE", pids.c_str(), 1);
    // The core is recorded while it runs, so that a recovery after a kill of this process ends it.
    const auto recorded = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(platform::data_dir()))
            if (entry.path().filename().string().rfind("core-", 0) == 0) return true;
        return false;
    };
    bool was_recorded = false;
    // Sets stop only after the core has written its process id and its record has been looked for,
    // which places the stop inside the 20 s listen delay. The flag is set whatever the waits
    // return, so the main thread is released in either case.
    std::thread closer([&] {
        // The core has written its process id, not only created the file.
        eventually([&] {
            // Reading a missing or empty file leaves 0 here, so the wait goes on until a real
            // process id can be read.
            int written = 0;
            std::ifstream(pids) >> written;
            return written > 0;
        });
        was_recorded = eventually(recorded);
        stop.set();
    });
    const auto results = checks();
    // The join has to come before was_recorded is read, because the other thread writes it without
    // a lock.
    closer.join();
    EXPECT_TRUE(was_recorded);
    EXPECT_FALSE(recorded()) << "the ended core's record stayed";
    ::unsetenv("KESTRUNE_CORE_LISTEN_DELAY_MS");
    ::unsetenv("KESTRUNE_CORE_PIDFILE");
    EXPECT_EQ(keys(results), std::vector<std::string>(ALL.begin(), ALL.end() - 1));
    int pid = 0;
    std::ifstream(pids) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A non-zero result is
    // wanted, which also means that the core has been reaped, since a zombie would still be found.
    EXPECT_NE(::kill(pid, 0), 0) << "the isolated core still runs";
}

TEST_F(SelfTest, WhileConnectedTheGuardsPortIsProbed) {
    CancelFlag cancel;
    Progress progress;
    connect_approving(cancel, progress);
    ASSERT_TRUE(connection->guard());
    // The variable is set after connecting, so the guard's own core does not write this file. If
    // it exists at the end, a further core was started.
    const std::string pids = sandbox->root + "/core-pids";
    ::setenv("KESTRUNE_CORE_PIDFILE", pids.c_str(), 1);  // would catch an isolated core

    auto results = checks();
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[5].text(), "通过");
    EXPECT_FALSE(stop.is_set()) << "no isolated core was started";

    egress_mode("echo status 503");
    results = checks();
    ASSERT_EQ(results.size(), 6u);
    // The wording differs from the isolated case: here the core was already running, there it had
    // only been started for the check.
    EXPECT_EQ(results[5].text(), "Xray 正在运行，但出网失败");

    // The guard ends while the probe waits for the echo service (its core lives on, so the
    // probe itself succeeds): the answer no longer describes the connection.
    egress_mode("echo delay 300");
    // This copy keeps the Guard object alive for the killer thread and for kill_group, even if the
    // connection lets go of it once the process has died.
    const std::shared_ptr<Guard> guard = connection->guard();
    std::thread killer([&] {
        // 100 ms falls well inside the echo service's 300 ms delay, so the guard dies after the
        // probe has begun and before its answer arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(static_cast<pid_t>(guard->process().pid()), SIGKILL);
    });
    results = checks();
    killer.join();
    guard->kill_group();  // the orphaned core
    ::unsetenv("KESTRUNE_CORE_PIDFILE");
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[5].text(), "连接状态已变化，请重新检测");
    EXPECT_FALSE(std::filesystem::exists(pids));
}

}  // namespace
