/*
 * Drives Diagnostics through start, enter, fail and succeed, then checks the outcome in two forms:
 * the full report text and the DiagnosticSnapshot behind it. The text cases are parameterised:
 * each holds a function that plays events and the last-connection text expected from them, with
 * the fixed header and check block joined in front. Separate tests cover measured check lines,
 * what start resets, and reports built while another thread writes. The last two tests turn to the
 * helpers version_from_file and elapsed, the second through a clock installed with set_clock,
 * which must be taken out again afterwards.
 */
#include "core/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"

namespace kestrune {
namespace {

// The version text 开发版 is what client_version() gives here, as VersionFileRule checks, so the two
// must change together. The second line carries the status handed to report().
const std::string HEADER = "Kestrune Proxy 开发版 · 开发环境\n客户端状态：未连接\n";

// An empty CheckResults still prints a line for each check, marked 未检测. The blank line at the end
// belongs to this block, so last_connection starts right at its heading.
const std::string NO_CHECKS =
    "本次检测\n"
    "DNS 解析：未检测\n"
    "TCP 连接：未检测\n"
    "TLS 证书与握手：未检测\n"
    "业务服务响应：未检测\n"
    "账号代理配置：未检测\n"
    "Xray 出网：未检测\n\n";

struct ReportCase {
    // Becomes part of the test's name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<void(Diagnostics&)> events;
    // Has no newline at the end, because the report itself ends without one and the comparison is
    // exact.
    std::string last_connection;
};

class ReportText : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportText, MatchesTheExpectedTextExactly) {
    Diagnostics diagnostics;
    GetParam().events(diagnostics);
    EXPECT_EQ(diagnostics.report("未连接", {}), HEADER + NO_CHECKS + GetParam().last_connection);
}

// The loop leaves out Stage::recovery because start() already makes it the active stage. Each
// enter() marks the stage before it as passed, and succeed() does the same for the last one,
// system_proxy.
void full_success(Diagnostics& d) {
    d.start();
    for (Stage stage : {Stage::authorization, Stage::configuration, Stage::xray, Stage::probe, Stage::system_proxy})
        d.enter(stage);
    d.succeed();
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, ReportText,
    ::testing::Values(
        ReportCase{"before_any_connection", [](Diagnostics&) {},
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：未执行\n账号授权：未执行\n获取代理配置：未执行\n"
                   "Xray 启动：未执行\n代理出口探测：未执行\n系统代理设置：未执行"},
        ReportCase{"core_missing_found_during_authorization",
                   [](Diagnostics& d) {
                       d.start();
                       d.enter(Stage::authorization);
                       d.set_session_status(SessionState::saved);
                       // The code outranks the active stage: xray_missing belongs to the Xray
                       // start, so that line fails although authorization was running.
                       // Authorization neither passed nor failed and reads 未执行 again.
                       d.fail(std::optional<std::string_view>("xray_missing"));
                   },
                   "最近一次连接\n登录会话：已读取本机保存的登录会话\n"
                   "原代理设置恢复：通过\n账号授权：未执行\n获取代理配置：未执行\n"
                   "Xray 启动：失败\n代理出口探测：未执行\n系统代理设置：未执行\n"
                   "诊断代码：xray_missing · 未找到 Xray 内核。"},
        ReportCase{"code_without_stage_fails_the_running_stage",
                   [](Diagnostics& d) {
                       d.start();
                       // This code has no stage of its own, so the active one takes the failure.
                       // Right after start() that is recovery.
                       d.fail(std::optional<std::string_view>("invalid_routing"));
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：失败\n账号授权：未执行\n获取代理配置：未执行\n"
                   "Xray 启动：未执行\n代理出口探测：未执行\n系统代理设置：未执行\n"
                   "诊断代码：invalid_routing · 路由设置无法读取，请在「域名规则」中重新保存。"},
        ReportCase{"cancel_during_pairing",
                   [](Diagnostics& d) {
                       d.start();
                       d.enter(Stage::authorization);
                       d.set_session_status(SessionState::missing);
                       // Cancelling marks the active stage 已取消 instead of 失败, yet still leaves a
                       // code line.
                       d.fail(std::optional<std::string_view>("cancelled"));
                   },
                   "最近一次连接\n登录会话：未找到本机保存的登录会话\n"
                   "原代理设置恢复：通过\n账号授权：已取消\n获取代理配置：未执行\n"
                   "Xray 启动：未执行\n代理出口探测：未执行\n系统代理设置：未执行\n"
                   "诊断代码：cancelled · 已取消连接。"},
        ReportCase{"code_the_table_lacks_is_recorded_as_the_general_code",
                   [](Diagnostics& d) {
                       d.start();
                       d.enter(Stage::authorization);
                       d.enter(Stage::configuration);
                       // The stage and the code are settled separately: configuration fails
                       // because it is active, while the unknown api_error is replaced by
                       // windows_operation_failed in the code line.
                       d.fail(ClientError("api_error", 500));
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：通过\n账号授权：通过\n获取代理配置：失败\n"
                   "Xray 启动：未执行\n代理出口探测：未执行\n系统代理设置：未执行\n"
                   "诊断代码：windows_operation_failed · 系统操作失败，请检查系统代理设置后重试。"},
        ReportCase{"guard_ends_after_success",
                   [](Diagnostics& d) {
                       full_success(d);
                       // The exception's text is taken as the code. No stage is active after
                       // success, but system_proxy_changed names its own, so that line turns from
                       // 通过 to 失败.
                       d.fail(std::runtime_error("system_proxy_changed"));
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：通过\n账号授权：通过\n获取代理配置：通过\n"
                   "Xray 启动：通过\n代理出口探测：通过\n系统代理设置：失败\n"
                   "诊断代码：system_proxy_changed · 系统代理设置已被更改，Kestrune 已断开。"},
        ReportCase{"failure_after_success_without_stage_marks_none",
                   [](Diagnostics& d) {
                       full_success(d);
                       // Here neither the code nor the finished attempt supplies a stage. All the
                       // stage lines stay 通过 and the code line alone tells of the failure.
                       d.fail(std::optional<std::string_view>("api_unreachable"));
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：通过\n账号授权：通过\n获取代理配置：通过\n"
                   "Xray 启动：通过\n代理出口探测：通过\n系统代理设置：通过\n"
                   "诊断代码：api_unreachable · 业务服务暂时无法访问，请检查网络或测试隧道。"},
        ReportCase{"unreadable_journal_set_aside_by_the_recovery",
                   [](Diagnostics& d) {
                       d.start();
                       // Must come after start(), which clears the note. The note adds its own
                       // line between the stages and the code and does not stop recovery from
                       // passing.
                       d.set_journal_note(JournalNote::set_aside_switched_off);
                       for (Stage stage : {Stage::authorization, Stage::configuration, Stage::xray, Stage::probe})
                           d.enter(stage);
                       d.fail(std::optional<std::string_view>("probe_failed"));
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：通过\n账号授权：通过\n获取代理配置：通过\n"
                   "Xray 启动：通过\n代理出口探测：失败\n系统代理设置：未执行\n"
                   "系统代理恢复：恢复记录无法读取，已另存为 proxy-restore-unreadable.dat；"
                   "已关闭指向失效本机端口的系统代理\n"
                   "诊断代码：probe_failed · 代理连通性检查失败，请检查网络后重试。"},
        ReportCase{"running_stage_reads_in_progress",
                   [](Diagnostics& d) {
                       d.start();
                       d.enter(Stage::authorization);
                       d.enter(Stage::configuration);
                       // With no fail() or succeed() after it, the attempt stays open: this stage
                       // reads 进行中 and there is no code line.
                       d.enter(Stage::xray);
                   },
                   "最近一次连接\n登录会话：尚未读取\n"
                   "原代理设置恢复：通过\n账号授权：通过\n获取代理配置：通过\n"
                   "Xray 启动：进行中\n代理出口探测：未执行\n系统代理设置：未执行"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Diagnostics, CheckLinesShowResultsDurationsAndMissingChecks) {
    Diagnostics diagnostics;
    // A duration of 0 is still printed as （0 毫秒）; std::nullopt is what leaves the brackets out.
    // The two checks not listed here must show up as 未检测.
    CheckResults checks = {
        {Check::dns, {"通过", 12}},
        {Check::tcp, {"端口 18080 通过", 0}},
        {Check::tls, {"本机 HTTP 服务，跳过", std::nullopt}},
        {Check::http, {"HTTP 503", 7}},
    };
    const std::string report = diagnostics.report("已连接", checks);
    // The searched text runs on into the next heading, so the order of the lines and the blank
    // line after them are checked too.
    EXPECT_NE(report.find("客户端状态：已连接\n本次检测\n"
                          "DNS 解析：通过（12 毫秒）\n"
                          "TCP 连接：端口 18080 通过（0 毫秒）\n"
                          "TLS 证书与握手：本机 HTTP 服务，跳过\n"
                          "业务服务响应：HTTP 503（7 毫秒）\n"
                          "账号代理配置：未检测\n"
                          "Xray 出网：未检测\n\n最近一次连接"),
              std::string::npos)
        << report;
    EXPECT_NE(report.back(), '\n');
}

TEST(Diagnostics, StateTransitions) {
    Diagnostics d;
    using S = DiagnosticSnapshot;
    d.enter(Stage::authorization);  // idle: nothing moves
    EXPECT_EQ(d.snapshot(), S{});

    d.start();
    // The fields of S are the outcome, the active or failed stage, the passed stages and the code.
    EXPECT_EQ(d.snapshot(), (S{Outcome::running, Stage::recovery, {}, std::nullopt}));
    d.enter(Stage::recovery);                            // the active stage again
    EXPECT_EQ(named(STAGES, "nonsense"), std::nullopt);  // not a stage: no such text gets in
    EXPECT_EQ(d.snapshot(), (S{Outcome::running, Stage::recovery, {}, std::nullopt}));
    // Jumping ahead passes only the stage that was active. Authorization and configuration were
    // skipped and must not be listed as passed.
    d.enter(Stage::xray);
    EXPECT_EQ(d.snapshot(), (S{Outcome::running, Stage::xray, {Stage::recovery}, std::nullopt}));
    d.succeed();
    EXPECT_EQ(d.snapshot(), (S{Outcome::success, std::nullopt, {Stage::recovery, Stage::xray}, std::nullopt}));
    d.enter(Stage::probe);  // after success: unchanged
    EXPECT_EQ(d.snapshot().outcome, Outcome::success);

    // The code names a stage that was never entered. It becomes the failed stage, and the stages
    // passed before the success are kept.
    d.fail(std::optional<std::string_view>("probe_failed"));
    EXPECT_EQ(d.snapshot(), (S{Outcome::failed, Stage::probe, {Stage::recovery, Stage::xray}, "probe_failed"}));

    // A failure without any code, and a code the service invented, fall back to the general code.
    for (auto failure : {std::optional<std::string_view>(), std::optional<std::string_view>("made_up")}) {
        // Starting again drops the earlier failure and its passed stages, which is why the
        // expected list is empty each time.
        d.start();
        d.fail(failure);
        EXPECT_EQ(d.snapshot(), (S{Outcome::failed, Stage::recovery, {}, "windows_operation_failed"}));
    }
    d.start();
    // The text of this exception is no known code, so it must not reach the snapshot.
    d.fail(IoError("disk full"));
    EXPECT_EQ(d.snapshot().code, "windows_operation_failed");
}

TEST(Diagnostics, StartResetsTheSessionStatus) {
    Diagnostics d;
    d.set_session_status(SessionState::refreshed);
    EXPECT_EQ(d.session_status(), SessionState::refreshed);
    d.start();
    EXPECT_EQ(d.session_status(), SessionState::unchecked);
    d.set_journal_note(JournalNote::set_aside);
    d.start();
    // Searching for 恢复记录 is enough to find the note, since the ordinary stage line 原代理设置恢复 does
    // not contain it.
    EXPECT_EQ(d.report("", {}).find("恢复记录"), std::string::npos) << "the last attempt's journal note stayed";
}

TEST(Diagnostics, ReportSeesWholeSnapshotsWhileAWorkerWrites) {
    // Every report must show a state some event sequence produces: at most one stage that is
    // neither passed nor not run, and a code line exactly when the attempt failed.
    Diagnostics d;
    // The flag is the only thing the two threads share besides d. No lock is taken here, so
    // Diagnostics itself has to keep its writers and report() apart.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            // Each round wipes the failure of the round before, so the reader meets both failed
            // and running states many times.
            d.start();
            d.enter(Stage::authorization);
            d.enter(Stage::configuration);
            d.fail(std::optional<std::string_view>("proxy_pending"));
        }
        done = true;
    });
    while (!done) {
        const std::string r = d.report("", {});
        const bool failed = r.find("获取代理配置：失败") != std::string::npos;
        // Comparing the two as equal catches a code line without its failed stage as well as a
        // failed stage without its code.
        EXPECT_EQ(failed, r.find("诊断代码：proxy_pending") != std::string::npos) << r;
        if (failed) {
            EXPECT_NE(r.find("账号授权：通过"), std::string::npos) << r;
        }
    }
    worker.join();
}

TEST(Diagnostics, VersionFileRule) {
    const auto folder = std::filesystem::path(::testing::TempDir()) / "kestrune-version-file";
    std::filesystem::create_directories(folder);
    const auto file = (folder / "version.txt").string();
    struct Case {
        std::string content;
        std::string version;
    };
    // A version is three runs of digits joined by dots, with ASCII white space around it trimmed.
    // The length of a part is bounded: 9999 is accepted, 34567 is not.
    for (const Case& c : std::vector<Case>{
             {"1.2.3", "1.2.3"},
             {"1.02.3", "1.02.3"},  // leading zeros are allowed here
             {" \t1.2.3\r\n", "1.2.3"},
             {"9999.0.1", "9999.0.1"},
             {"1.2", "未知"},
             {"1.2.3.4", "未知"},
             {"1.2.34567", "未知"},
             {"1..3", "未知"},
             {"1.2.3-beta", "未知"},
             {"1.2.3\xC2\xA0", "未知"},  // not ASCII
             {"", "未知"},
         }) {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before it is read. Binary mode keeps \r\n as written on every platform.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(version_from_file(file), c.version) << c.content;
    }
    std::filesystem::remove_all(folder);
    // A missing file gives the same answer as a malformed one, not an exception.
    EXPECT_EQ(version_from_file(file), "未知");
    EXPECT_EQ(client_version(), "开发版");
}

// Time stands still until a test changes value, and wait() returns at once with the flag's state,
// so nothing here sleeps.
class FixedClock final : public Clock {
public:
    Duration value{};
    Duration now() const override { return value; }
    bool wait(const CancelFlag& flag, Duration) const override { return flag.is_set(); }
};

TEST(Diagnostics, ElapsedRoundsHalvesToEven) {
    // The test keeps its own pointer so that it can move the time after the clock is installed.
    auto fixed = std::make_shared<FixedClock>();
    set_clock(fixed);
    using std::chrono::microseconds;
    struct Case {
        Duration since_start;
        std::int64_t ms;
    };
    // Exact halves go to the even neighbour: 2.5 ms gives 2 and 3.5 ms gives 4. One microsecond
    // off a half, 1.499 and 1.501 ms go to the nearest, 1 and 2.
    for (const Case& c : {Case{microseconds(2500), 2}, Case{microseconds(3500), 4}, Case{microseconds(1499), 1},
                          Case{microseconds(1501), 2}, Case{microseconds(0), 0}}) {
        // Starting at 100 s rather than zero shows that the difference is measured, not the
        // clock's reading.
        fixed->value = std::chrono::seconds(100) + c.since_start;
        EXPECT_EQ(elapsed(std::chrono::seconds(100)), c.ms);
    }
    // Without this call the standing clock would remain installed for later tests in the same
    // process.
    set_clock(nullptr);
}

}  // namespace
}  // namespace kestrune
