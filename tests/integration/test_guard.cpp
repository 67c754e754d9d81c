// The guard process behind its pipe: the request line, the failure table, the scopes, the
// window-side handle, and the maintenance modes, with the client binary, the stand-in core and
// the stand-in macOS helper.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/guard.hpp"
#include "core/guard_handle.hpp"
#include "core/preference_list.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "platform/login_item.hpp"
#include "platform/platform.hpp"
#include "standins/guard_env.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using standins::eventually;
using standins::GuardWorld;
using standins::RawGuard;
using standins::request_line;

// The request padded to exactly `size` bytes, its line feed included.
std::string padded_request(const std::string& xray, std::size_t size) {
    // The size is taken with an empty pad, so `base` already counts the key, its quotes and the
    // line feed, and each "p" then adds one byte. If `base` were 300, a size of 65,536 would take
    // 65,236 of them. The subtraction is unsigned, so `size` must not be below `base`.
    Json request = {{"xray", xray}, {"link", standins::LINK}, {"routing", Routing().to_data()}, {"pad", ""}};
    std::size_t base = dump_json(request).size() + 1;
    request["pad"] = std::string(size - base, 'p');
    return dump_json(request) + "\n";
}

// The error line has to come last, with nothing but stage lines before it, and the exit status has
// to be 1. Comparing the whole object means an extra key beside "error" fails too. A fatal
// assertion here leaves only this helper, and the calling test goes on.
void expect_error_end(RawGuard& guard, const std::string& code) {
    auto lines = guard.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Json{{"error", code}}));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("stage")) << lines[i].dump();
    EXPECT_EQ(guard.process->wait(), 1);
}

// GoogleTest builds a new fixture object for each test, so faults, files and settings changed in
// one test do not reach the next. Within a test the blocks and loop rounds share one world and
// have to tidy up after themselves.
class GuardProcess : public ::testing::Test {
protected:
    GuardWorld world;
};

TEST_F(GuardProcess, RequestFailuresEndWithTheirErrorLine) {
    const std::string core = standins::core_program();
    // The rows also pin the order of the checks. The first two name the same missing core: at
    // 65,537 bytes the length is refused before the path matters, while at 65,536 the request is
    // read and the path gives xray_missing.
    const struct {
        const char* name;
        std::string line;
        const char* code;
    } cases[] = {
        {"line of 65,537 bytes", padded_request("/nonexistent/xray", 65537), "invalid_routing"},
        {"line of exactly 65,536 bytes is read", padded_request("/nonexistent/xray", 65536), "xray_missing"},
        {"empty line", "\n", "mac_operation_failed"},
        {"not JSON", "{\"xray\": \n", "mac_operation_failed"},
        {"not an object", "[\"xray\"]\n", "mac_operation_failed"},
        {"routing mode in capitals", request_line(core, standins::LINK, Json{{"mode", "Global"}}), "invalid_routing"},
        {"routing with a bad domain",
         request_line(core, standins::LINK, Json{{"mode", "global"}, {"direct", {"a..b"}}}), "invalid_routing"},
        {"no xray", dump_json(Json{{"link", standins::LINK}}) + "\n", "mac_operation_failed"},
        {"no link", dump_json(Json{{"xray", core}}) + "\n", "mac_operation_failed"},
        {"core missing", request_line("/nonexistent/xray", standins::LINK), "xray_missing"},
        {"link refused", request_line(core, "vless://nobody@example.com:443"), "invalid_proxy_config"},
        {"core cannot be started", request_line(world.dir / "not-executable", standins::LINK), "mac_operation_failed"},
    };
    // The file exists, so the request gets past the xray_missing check, but a stream creates it
    // without execute permission and the start itself fails. The table above holds only its path,
    // so creating it here, before the loop, is early enough.
    std::ofstream(world.dir / "not-executable") << "#!/bin/sh\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawGuard guard(c.line);
        expect_error_end(guard, c.code);
    }
    // Checked once for all the rows: a request that left the settings changed or a journal behind
    // would show here.
    EXPECT_EQ(world.values(), standins::original_values());
    EXPECT_FALSE(world.journal_exists());
}

TEST_F(GuardProcess, ProbeFailureComesAfterItsStageLineAndLeavesTheSettings) {
    // The core starts and the probe runs, but the echo service answers 503, so no exit address can
    // be learned.
    world.egress.set("echo", "status 503");
    RawGuard guard(request_line(standins::core_program(), standins::LINK));
    auto lines = guard.lines();
    // The full list is compared to show that no system_proxy stage was entered after the failed
    // probe.
    EXPECT_EQ(lines, (std::vector<Json>{Json{{"stage", "probe"}}, Json{{"error", "probe_failed"}}}));
    EXPECT_EQ(guard.process->wait(), 1);
    EXPECT_EQ(world.values(), standins::original_values());
    EXPECT_TRUE(world.no_core_alive());
}

TEST_F(GuardProcess, ScopeFailuresEndWithTheirErrorLine) {
    const std::string request = request_line(standins::core_program(), standins::LINK);
    {
        SCOPED_TRACE("proxy.lock held: nothing of the settings is touched");
        // The lock lasts as long as `held`, so the block's closing brace releases it. Held any
        // longer, it would make the next guards end with already_running as well.
        auto held = platform::local_lock(world.folder + "/proxy.lock");
        RawGuard guard(request);
        expect_error_end(guard, "already_running");
        EXPECT_EQ(world.helper_starts(), 0);
    }
    {
        SCOPED_TRACE("a leftover journal that cannot be read is set aside, and the guard goes on");
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the guard starts.
        std::ofstream(world.folder + "/proxy-restore.dat") << "not json";
        RawGuard guard(request);
        std::string line;
        // A connected guard keeps its output open, so reading on past the ready line would block.
        // Stopping at an error line as well keeps that line for the failure message below.
        while (guard.process->read_line(line) && !parse_json(line).contains("ready") &&
               !parse_json(line).contains("error")) {
        }
        EXPECT_TRUE(parse_json(line).contains("ready")) << line;
        EXPECT_EQ(standins::read_text(world.folder + "/proxy-restore-unreadable.dat"), "not json");
        // The end of its input is the guard's normal stop request, hence status 0 here and not the
        // 1 of a failure.
        guard.process->close_input();
        EXPECT_EQ(guard.process->wait(), 0);
        std::filesystem::remove(world.folder + "/proxy-restore-unreadable.dat");
    }
    {
        SCOPED_TRACE("the helper's code from the leftover restore is passed on");
        Json journal = {{"service", {{"id", "wifi"}, {"name", "Wi-Fi"}}},
                        {"original", Json::object()},
                        {"endpoint", "127.0.0.1:9"}};
        std::ofstream(world.folder + "/proxy-restore.dat") << dump_json(journal);
        // This journal can be parsed, so the guard gets as far as asking the helper. The first
        // read is answered with an error whose own code must come out, not the general
        // mac_operation_failed.
        world.arm_helper_fault(
            {{"op", "read"}, {"kind", "error"}, {"code", "mac_network_service_unavailable"}, {"times", 1}});
        RawGuard guard(request);
        expect_error_end(guard, "mac_network_service_unavailable");
        // The last block is about starting the helper, so it must not find this journal. Removing
        // a file that is already gone is no error.
        std::filesystem::remove(world.folder + "/proxy-restore.dat");
    }
    {
        SCOPED_TRACE("the helper cannot be started");
        // The helper stays deleted for the rest of this world, so this block has to be the last
        // one.
        std::filesystem::remove(world.dir.path() / "build" / "macos" / "Kestrune-MacHelper");
        RawGuard guard(request);
        expect_error_end(guard, "mac_operation_failed");
    }
    EXPECT_EQ(world.values(), standins::original_values());
}

// A core beside a connection's: it takes neither proxy.lock nor the lease (the connection's
// guard may hold both), is recorded with the guard as its owner, and is held from the ready
// report until the guard's input ends.
TEST_F(GuardProcess, AnIsolatedCoreTakesNoLockNorLeaseAndEndsWithItsInput) {
    // A guard that tried to take this lock would end with already_running, so reaching the ready
    // report shows that the isolated one does not.
    auto held = platform::local_lock(world.folder + "/proxy.lock");
    auto guard = Guard::isolated(standins::core_program(), standins::LINK, standins::guard_program());
    const Guard::Started started = guard->await_start();
    // The pointer refers into `started`, which therefore has to outlive every use of `ready`.
    const auto* ready = std::get_if<guard_protocol::Ready>(&started);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->stats_port, std::nullopt);
    EXPECT_EQ(world.helper_starts(), 0) << "an isolated core touched the system proxy";
    EXPECT_EQ(world.values(), standins::original_values());
    const long core = world.core_pids().front();
    const std::string record = world.folder + "/core-" + std::to_string(core) + ".dat";
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(parse_json(standins::read_text(record))["owner"], guard->process().pid());
    // Checked at once, a core about to end by itself would still be seen alive. The pause gives it
    // time to go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(standins::pid_alive(core)) << "the core did not wait for the end of the input";

    // The checks below are made once, without waiting, so `close` may return only when the guard
    // has ended, its core is gone and the record is removed.
    guard->close();
    EXPECT_EQ(guard->poll(), 0);
    EXPECT_FALSE(standins::pid_alive(core));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(GuardProcess, HandleConnectsCarriesAccessRecordsAndRestoresOnClose) {
    auto log = std::make_shared<AccessLog>();
    Guard guard(standins::core_program(), standins::LINK, Routing(), log, standins::guard_program());
    std::vector<Stage> stages;
    const Guard::Started started = guard.await_start([&](Stage stage) { stages.push_back(stage); });
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::probe, Stage::system_proxy}));
    const auto* ready = std::get_if<guard_protocol::Ready>(&started);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->exit_ip, "203.0.113.9");
    const int port = ready->port;
    // No wait is needed here: the settings and the journal must already be in place when the ready
    // line is sent.
    EXPECT_EQ(world.values(), standins::applied_values(port));
    EXPECT_TRUE(world.journal_exists());
    // No value means the guard is still running; a number would be its exit status.
    EXPECT_EQ(guard.poll(), std::nullopt);

    // The tunnel is refused with a 502 and must be recorded all the same. The record travels over
    // the guard's output and is added to the log from there, hence the wait on the next line.
    EXPECT_EQ(standins::send_connect(port, "www.kestrune.test:443"), "HTTP/1.1 502 Bad Gateway");
    ASSERT_TRUE(eventually([&] { return log->size() == 1; }));
    EXPECT_EQ(log->snapshot()[0][1], "proxy");
    EXPECT_EQ(log->snapshot()[0][2], "www.kestrune.test:443");

    // Closing has to put the settings back, drop the journal and end the core before it returns,
    // as none of the checks below waits.
    guard.close();
    EXPECT_EQ(guard.poll(), 0);
    EXPECT_EQ(guard.exit_error(), std::nullopt);  // the output ended without an error line
    EXPECT_EQ(world.values(), standins::original_values());
    EXPECT_FALSE(world.journal_exists());
    EXPECT_TRUE(world.no_core_alive());
}

// A guard that speaks lines of kinds this window does not know, around the ones it does: none of
// them is taken for a stage, the ready report or the exit status.
TEST(GuardHandle, LinesOfOtherKindsStandForNothing) {
    standins::TempDir dir;
    const std::string script = dir / "guard";
    {
        // The inner braces close the stream, so the script is complete on disk and no longer open
        // for writing when it is run.
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "read request\n"
               "echo '{\"stage\": \"probe\"}'\n"
               "echo '{\"notice\": \"a kind of its own\"}'\n"
               "echo '{\"stage\": \"elsewhere\"}'\n"
               "echo '{\"ready\": true, \"exit_ip\": \"203.0.113.9\", \"port\": 4321, \"probe_port\": 4322, "
               "\"stats_port\": null}'\n"
               "echo '{\"stage\": \"system_proxy\"}'\n"
               "echo '{\"ready\": true, \"exit_ip\": \"198.51.100.1\", \"port\": 1}'\n"
               "echo '{\"notice\": \"later\"}'\n"
               "echo '{\"error\": \"system_proxy_changed\"}'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The script never looks at the request, so "xray" need not exist. It only reads the line
    // first, as a guard would.
    Guard guard("xray", standins::LINK, Routing(), nullptr, script);
    std::vector<Stage> stages;
    const Guard::Started started = guard.await_start([&](Stage stage) { stages.push_back(stage); });
    // "elsewhere" is dropped as an unknown stage. "system_proxy" is a known one but comes after
    // the ready line, when the start is already over, so it is not reported either.
    EXPECT_EQ(stages, std::vector<Stage>{Stage::probe});
    // The second ready line, with port 1, must not replace the first.
    EXPECT_EQ(started, Guard::Started(guard_protocol::Ready{"203.0.113.9", 4321, 4322, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return guard.poll().has_value(); }));
    // The script's last command is an echo, so its exit status is 0 and the code can only have
    // come from the error line. The unknown notice just before it does no harm.
    EXPECT_EQ(guard.exit_error(), "system_proxy_changed");
}

TEST_F(GuardProcess, CloseWhileWaitingForThePortEndsQuietly) {
    // Set before the guard is started, because a process gets its environment at the start. For 30
    // s the core opens no port, which keeps the guard waiting for it.
    standins::ScopedEnv slow("KESTRUNE_CORE_LISTEN_DELAY_MS", "30000");
    Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    // Closing before the core exists would test an earlier moment of the start, so wait until its
    // process is there.
    ASSERT_TRUE(eventually([&] { return !world.core_pids().empty(); }));
    guard.close();
    // A stop asked for during the start is not a failure: status 0 and no error line.
    EXPECT_EQ(guard.poll(), 0);
    EXPECT_EQ(guard.exit_error(), std::nullopt);
    EXPECT_EQ(world.values(), standins::original_values());
    EXPECT_TRUE(world.no_core_alive());
}

TEST_F(GuardProcess, BrokenOutputIsAStopRequest) {
    RawGuard guard(request_line(standins::core_program(), standins::LINK));
    std::string line;
    Json ready;
    // The assignment in the condition keeps the last parsed line in `ready`. The loop also stops
    // when the output ends, so the assertion after it tells the two apart.
    while (guard.process->read_line(line) && !(ready = parse_json(line)).contains("ready")) {
    }
    ASSERT_TRUE(ready.contains("ready"));
    // The guard only notices a closed pipe when it writes to it, and the request below makes it
    // write. Its input stays open, so the broken output is the only thing that can stop it.
    guard.process->close_output();
    standins::send_connect(ready["port"], "www.kestrune.test:443");  // its access line cannot be written
    ASSERT_TRUE(eventually([&] { return guard.process->poll().has_value(); }, 10s));
    EXPECT_EQ(guard.process->poll(), 0);
    EXPECT_EQ(world.values(), standins::original_values());
}

TEST_F(GuardProcess, OneOwnerOfTheSystemProxyAtATime) {
    Guard first(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    ASSERT_TRUE(std::holds_alternative<guard_protocol::Ready>(first.await_start()));
    const auto applied = world.values();
    // Counted after the first guard is ready, so any later start would be the second guard's
    // doing.
    const int starts = world.helper_starts();

    Guard second(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    EXPECT_EQ(second.await_start(), Guard::Started(Guard::StartFailed{"already_running"}));
    EXPECT_EQ(second.exit_error(), "already_running");
    second.close();
    EXPECT_EQ(second.poll(), 1);
    EXPECT_EQ(world.helper_starts(), starts);  // the second guard never opened a helper session

    // Recovery runs in the test's own process and needs the same lock the first guard holds. It
    // must throw before it touches the settings that guard has applied.
    try {
        recover_proxy(world.folder);
        ADD_FAILURE() << "recovery ran beside a guard";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "already_running");
    }
    EXPECT_EQ(world.values(), applied);
    EXPECT_EQ(first.poll(), std::nullopt);
    first.close();
    EXPECT_EQ(world.values(), standins::original_values());
}

TEST_F(GuardProcess, AGuardThatWillNotStopIsKilledWithItsGroup) {
    // Counts the helper-log lines that mention a "primary" request, which is how the test sees
    // that a settings check has reached the helper.
    auto primaries = [&] {
        std::istringstream in(standins::read_text(world.dir / "helper-log"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("\"primary\"") != std::string::npos;
        return n;
    };
    Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    ASSERT_TRUE(std::holds_alternative<guard_protocol::Ready>(guard.await_start()));
    // The next settings check never gets its answer, and the helper ignores the end of its input:
    // the guard cannot notice the stop request before its helper's 3 s are over.
    const int before = primaries();
    // The present state is read, changed and written back, so the settings the guard has applied
    // stay as they are.
    Json lingering = world.state();
    lingering["linger"] = true;
    world.write_state(lingering);
    world.arm_helper_fault({{"op", "primary"}, {"kind", "hang"}});
    ASSERT_TRUE(eventually([&] { return primaries() > before; }));
    // The faster clock works in this process only: 20 s of patience pass in 0.2 s. The guard is
    // another process on real time, so its helper's 3 s cannot be over before it is killed.
    set_clock(std::make_shared<ScaledClock>(100.0));  // 15 s + 5 s in a fifth of a second
    guard.close();
    set_clock(nullptr);
    // A negative status means ended by that signal, so -9 here; an exit of the guard's own would
    // be 0 or more.
    EXPECT_EQ(guard.poll(), -SIGKILL);
    EXPECT_EQ(guard.exit_error(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 2s));
    // Recovery starts a helper on this same state, and with the hang and the lingering left in, it
    // would get stuck as well.
    Json state = world.state();
    state.erase("faults");
    state.erase("linger");
    world.write_state(state);
    // The killed guard had no chance to restore anything, so the settings come back from the
    // journal it left.
    recover_proxy(world.folder);
    EXPECT_EQ(world.values(), standins::original_values());
}

// A helper that stops answering one settings check must not stop the watch: an outside change
// made meanwhile still ends the connection, within the check's stall bound and a second.
TEST_F(GuardProcess, TheSettingsWatchGoesOnPastAHelperThatStopsAnswering) {
    Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    ASSERT_TRUE(std::holds_alternative<guard_protocol::Ready>(guard.await_start()));
    const int helpers = world.helper_starts();
    // With `times` at 1 only this read hangs, and the helper that replaces the stalled one can
    // answer.
    world.arm_helper_fault({{"op", "read"}, {"kind", "hang"}, {"times", 1}});
    // The fault leaves the list once it is used, so an empty list shows that a check is now
    // stalled. The outside change below is made only after that, and from a freshly read state, so
    // as not to bring the fault back.
    ASSERT_TRUE(eventually([&] { return world.state()["faults"].empty(); })) << "no check reached the helper";
    Json state = world.state();
    state["services"]["wifi"]["values"]["HTTPSProxy"] = "10.9.9.9";
    world.write_state(state);
    const auto changed = std::chrono::steady_clock::now();

    // `exit_error` blocks until the guard has reported its end, so it runs on a thread of its own
    // and the test can limit the wait.
    auto reported = std::async(std::launch::async, [&] { return guard.exit_error(); });
    const bool in_time = reported.wait_for(15s) == std::future_status::ready;
    // This is also needed before the assertion: the destructor of a future from `std::async` waits
    // for its thread, so leaving the test with the guard still running would hang there.
    if (!in_time) guard.close();  // ends the stalled request, and so the wait
    ASSERT_TRUE(in_time) << "the change went unnoticed for 15 s";
    EXPECT_EQ(reported.get(), "system_proxy_changed");
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 6s);
    EXPECT_EQ(world.helper_starts(), helpers + 1) << "the stalled helper was not replaced by one fresh one";
    guard.close();
    // The restore ran on the fresh helper: HTTP is the user's again, HTTPS stays as they set it.
    const auto values = world.values();
    EXPECT_EQ(values["HTTPProxy"], "10.1.2.3");
    EXPECT_EQ(values["HTTPSProxy"], "10.9.9.9");
    EXPECT_FALSE(world.journal_exists());
    EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 2s));
}

TEST_F(GuardProcess, TheEndOfItsInputEndsAHelperRequestThatNeverGetsAnswered) {
    // Counts the "replace" requests in the helper's log. A new one shows that the guard is now
    // waiting for the answer that never comes.
    const auto replaces = [&] {
        std::istringstream in(standins::read_text(world.dir / "helper-log"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("\"replace\"") != std::string::npos;
        return n;
    };
    for (bool linger : {false, true}) {
        SCOPED_TRACE(linger ? "a helper that must be killed" : "a helper that ends with its input");
        Json state = world.state();
        state["linger"] = linger;
        world.write_state(state);
        world.arm_helper_fault({{"op", "replace"}, {"kind", "hang"}, {"times", 1}});
        const int before = replaces();
        Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
        ASSERT_TRUE(eventually([&] { return replaces() > before; }, 20s));
        const auto closing = std::chrono::steady_clock::now();
        guard.close();
        // It ended on its own (no kill), in the helper's 3 s and the clean-up, not in 15 s.
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
        // Above zero is the guard's own failure status; had the handle killed it, this would be
        // negative. Reading the value also relies on `close` having waited for the end.
        EXPECT_GT(*guard.poll(), 0);
        EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 2s));
        EXPECT_TRUE(world.journal_exists()) << "the journal is kept for the next recovery";
        // Read again, because the state has moved on since the top of the loop. Only the lingering
        // has to go, as the hang was armed for one request.
        state = world.state();
        state.erase("linger");
        world.write_state(state);
        // This also prepares the second round, which has to start from the original settings and
        // without a journal.
        recover_proxy(world.folder);
        EXPECT_EQ(world.values(), standins::original_values());
        EXPECT_FALSE(world.journal_exists());
    }
}

// Runs the client with `argument`; its exit code and what it wrote to standard error.
std::pair<int, std::string> maintenance(const std::string& argument, const std::string& home = "") {
    // The shell is there only to join standard error to the piped output. The client is `$0` and
    // the argument `$1`, so neither needs quoting, and `exec` puts the client in the shell's
    // place, so the status is the client's own.
    auto process = platform::Process::start(
        {.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", standins::client_program(), argument},
         .stdout_pipe = true,
         .stderr_inherit = false,
         .extra_env = home.empty() ? decltype(platform::ProcessOptions::extra_env){}
                                   : decltype(platform::ProcessOptions::extra_env){{"HOME", home}}});
    // Read to the end before waiting: a client that filled the pipe would otherwise block while
    // the test waited for it to finish.
    std::string output = process->read_all_output();
    return {process->wait(), output};
}

TEST_F(GuardProcess, MaintenanceModesRespectTheLocks) {
    const std::string failed = "Proxy recovery failed. Close Kestrune and retry.\n";
    EXPECT_EQ(maintenance("--recover-proxy"), (std::pair<int, std::string>{0, ""}));  // nothing journalled

    // A guard killed while connected leaves the settings and the journal behind.
    {
        Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
        ASSERT_TRUE(std::holds_alternative<guard_protocol::Ready>(guard.await_start()));
        EXPECT_EQ(maintenance("--recover-proxy"), (std::pair<int, std::string>{1, failed}));  // proxy.lock is held
        // Killing the group gives the guard no chance to restore. The `close` after it only
        // finishes the handle for a process that is already ending.
        guard.kill_group();
        guard.close();
    }
    const auto leftover = world.values();
    EXPECT_NE(leftover, standins::original_values());
    {
        // The guard is gone and proxy.lock is free, so app.lock alone must be enough to refuse the
        // recovery. Settings and journal stay for the later run that succeeds.
        auto window = platform::local_lock(world.folder + "/app.lock");
        EXPECT_EQ(maintenance("--recover-proxy"), (std::pair<int, std::string>{1, failed}));
        EXPECT_EQ(world.values(), leftover);
        EXPECT_TRUE(world.journal_exists());
    }
    EXPECT_EQ(maintenance("--recover"), (std::pair<int, std::string>{0, ""}));  // a prefix selects the option
    EXPECT_EQ(world.values(), standins::original_values());
    EXPECT_FALSE(world.journal_exists());
}

// The launch agent that starting with the system leaves in the home folder `home`.
std::filesystem::path launch_agent(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / "com.kestrune.client.plist";
}

TEST_F(GuardProcess, UninstallCleanupClearsTheStoredChoicesAndTheLoginItemOnly) {
    for (const std::string_view name : STORED_FILES)
        platform::ProtectedFile(world.folder + "/" + std::string(name)).write(Json{{"stored", name}});
    // A file that is not among STORED_FILES, to show that the clean-up goes by that list and does
    // not empty the folder.
    std::ofstream(world.folder + "/Kestrune-Setup-1.2.3-x64.exe") << "installer";
    platform::set_login_item(true);
    // Makes sure the login item was really there; without this its absence after the clean-up
    // would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(launch_agent(world.dir / "home")));
    EXPECT_EQ(maintenance("--uninstall-cleanup").first, 0);
    EXPECT_FALSE(std::filesystem::exists(launch_agent(world.dir / "home")));
    for (const std::string_view name : STORED_FILES)
        EXPECT_EQ(platform::ProtectedFile(world.folder + "/" + std::string(name)).read(), std::nullopt) << name;
    EXPECT_TRUE(std::filesystem::exists(world.folder + "/app.lock"));
    EXPECT_TRUE(std::filesystem::exists(world.folder + "/proxy.lock"));
    EXPECT_TRUE(std::filesystem::exists(world.folder + "/Kestrune-Setup-1.2.3-x64.exe"));
    EXPECT_EQ(maintenance("--uninstall-cleanup").first, 0);  // nothing left to clear is no failure
}

TEST_F(GuardProcess, UninstallCleanupWhereTheClientNeverRanCreatesNothing) {
    const std::string home = world.dir / "never-ran";
    std::filesystem::create_directories(home);
    EXPECT_EQ(maintenance("--uninstall-cleanup", home), (std::pair<int, std::string>{0, ""}));
    // Not even a data folder or a lock file may appear where there was none.
    EXPECT_TRUE(std::filesystem::is_empty(home));
    // A login item without a data folder (the folder removed by hand) still goes.
    std::filesystem::create_directories(launch_agent(home).parent_path());
    std::ofstream(launch_agent(home)) << "<plist/>";
    EXPECT_EQ(maintenance("--uninstall-cleanup", home), (std::pair<int, std::string>{0, ""}));
    EXPECT_FALSE(std::filesystem::exists(launch_agent(home)));
    // Removing the login item must not create the data folder on the way.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home) / "Library" / "Application Support"));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(GuardErrorLine, EachKindOfFailureHasItsLine) {
    const std::string fallback = platform::IS_MAC ? "mac_operation_failed" : "windows_operation_failed";
    // Held as exception pointers because the last one is a plain int, which no handler for
    // `std::exception` would catch. The text of a runtime_error is passed on as the code, even an
    // unknown one. system_error derives from runtime_error yet must give the fallback, so it has
    // to be told apart first. No value means that no error line is written.
    const std::vector<std::pair<std::exception_ptr, std::optional<std::string>>> cases = {
        {std::make_exception_ptr(std::runtime_error("proxy_pac")), "proxy_pac"},
        {std::make_exception_ptr(ClientError("already_running")), "already_running"},
        {std::make_exception_ptr(std::runtime_error("a_helper_code_we_do_not_know")), "a_helper_code_we_do_not_know"},
        {std::make_exception_ptr(IoError("pipe broke")), fallback},
        {std::make_exception_ptr(ValueError("journal is not JSON")), fallback},
        {std::make_exception_ptr(KeyError("link")), fallback},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_space_on_device))), fallback},
        {std::make_exception_ptr(CoreNotEnded()), std::nullopt},
        {std::make_exception_ptr(42), std::nullopt},
    };
    for (const auto& [failure, line] : cases) EXPECT_EQ(error_line_code(failure), line);
}

}  // namespace
}  // namespace kestrune
