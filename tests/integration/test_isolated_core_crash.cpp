// A window process killed while a core of its own runs (a speed test, the self-test's egress
// check): the core's own guard ends it; and when that guard is killed too, the core is recorded
// from before it listens, and every recovery ends it, while the records of a live owner are left
// to it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "core/guard.hpp"
#include "core/isolated_core.hpp"
#include "core/nodes.hpp"
#include "core/supervisor.hpp"
#include "platform/children.hpp"
#include "platform/macos/macos_family.hpp"
#include "standins/guard_env.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using standins::eventually;
using standins::GuardWorld;
namespace fs = std::filesystem;

constexpr const char* CHILD_MODE = "KESTRUNE_TEST_ISOLATED_CORE";

const Node NODE{std::string(64, 'a'), "香港 01", "node.kestrune.test:443", standins::LINK};

// Not run on its own: the window process of the tests below, running one isolated core (as the
// speed test or the self-test's egress check does) until it is killed.
TEST(IsolatedCoreCrash, DISABLED_WindowProcess) {
    CancelFlag stop;
    const std::string mode = std::getenv(CHILD_MODE);
    const auto self_test = [&] {
        run_isolated({.xray = standins::core_program(),
                      .link = standins::LINK,
                      .stop = stop,
                      .on_ready = [](const guard_protocol::Ready&) {},
                      .guard_command = standins::guard_program()});
    };
    if (mode == "speed") {
        speed_test(standins::core_program(), NODE, stop, standins::guard_program());
    } else if (mode == "quit during the self-test") {
        // As the window process quits: its children's scope ends, then the process, whatever its
        // self-test's worker is doing.
        platform::ChildrenScope children;
        std::thread([&] {
            try {
                self_test();
            } catch (...) {
            }
        }).detach();
        std::string line;
        std::getline(std::cin, line);
        children.end();
        std::_Exit(0);
    } else {
        self_test();
    }
}

std::vector<fs::path> isolated_records(const std::string& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("core-", 0) == 0) found.push_back(entry.path());
    return found;
}

std::unique_ptr<platform::Process> start_client(std::vector<std::string> args, const std::string& display = "") {
    args.insert(args.begin(), standins::client_program());
    platform::ProcessOptions launch{.argv = args};
    if (!display.empty()) launch.extra_env = {{"DISPLAY", display}};
    return platform::Process::start(launch);
}

// A window process on a display of its own: the next start after the killed one.
void next_start(GuardWorld& world) {
    auto xvfb = platform::Process::start(
        {.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
         .stdout_pipe = true});
    std::string number;
    ASSERT_TRUE(xvfb->read_line(number));
    auto client = start_client({"--api", "http://127.0.0.1:9", "--xray", standins::core_program()}, ":" + number);
    EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 10s)) << "the start left the core running";
    EXPECT_FALSE(client->poll()) << "the client did not start";
    ::kill(static_cast<pid_t>(client->pid()), SIGTERM);  // the quit command
    EXPECT_TRUE(client->wait_for(30s));
    client->kill();
    xvfb->kill();
    xvfb->wait();
}

const struct {
    const char* name;
    std::function<void(GuardWorld&)> recover;
} RECOVERIES[] = {
    {"the connection's recover_proxy", [](GuardWorld& world) { recover_proxy(world.folder); }},
    {"--recover-proxy", [](GuardWorld&) { EXPECT_EQ(start_client({"--recover-proxy"})->wait(), 0); }},
    {"--uninstall-cleanup", [](GuardWorld&) { EXPECT_EQ(start_client({"--uninstall-cleanup"})->wait(), 0); }},
    {"the next start", next_start},
};

TEST(IsolatedCoreCrash, ACoreLeftByAKilledWindowIsEndedByEveryRecovery) {
    struct Point {
        const char* name;
        const char* mode;
        const char* listen_delay;  // the core opens its port this late, or at once
    };
    const Point points[] = {
        {"a speed test's core waiting for its port", "speed", "30000"},
        {"a speed test's core waiting for the egress", "speed", nullptr},
        {"a core run as the self-test's egress check runs it", "self-test", nullptr},
    };
    for (const auto& point : points) {
        for (const auto& recovery : RECOVERIES) {
            SCOPED_TRACE(std::string("killed with ") + point.name + ", recovered by " + recovery.name);
            GuardWorld world;
            world.egress.set("echo", "delay 30000");
            std::optional<standins::ScopedEnv> delay;
            if (point.listen_delay) delay.emplace("KESTRUNE_CORE_LISTEN_DELAY_MS", point.listen_delay);
            standins::ScopedEnv mode(CHILD_MODE, point.mode);
            const std::string config = world.dir / "core-config";
            standins::ScopedEnv copy("KESTRUNE_CORE_CONFIG_COPY", config);
            auto window =
                platform::Process::start({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=IsolatedCoreCrash.DISABLED_WindowProcess"}});
            ASSERT_TRUE(eventually([&] { return !world.core_pids().empty(); }, 10s));
            const long core = world.core_pids().front();
            // Recorded before the core could take a connection, naming the core and its owner.
            ASSERT_TRUE(eventually([&] { return !isolated_records(world.folder).empty(); }, 5s));
            const auto records = isolated_records(world.folder);
            ASSERT_EQ(records.size(), 1u);
            const Json record = parse_json(standins::read_text(records.front().string()));
            EXPECT_EQ(record["pid"], core);
            const long owner = record["owner"].get<long>();  // the core's own guard
            EXPECT_NE(owner, window->pid());
            // Past the configuration, which a core killed before would miss and end on.
            ASSERT_TRUE(eventually([&] { return !standins::read_text(config).empty(); }, 10s));
            if (!point.listen_delay) {
                ASSERT_TRUE(eventually([&] { return world.egress.requests() > 0; }, 10s));
            }

            ::kill(static_cast<pid_t>(owner), SIGKILL);
            window->kill();
            window->wait();
            // A killed process runs on until the kernel has torn it down (long under the address
            // sanitizer); a recovery that still sees the owner rightly leaves its core alone.
            ASSERT_TRUE(eventually([&] { return !standins::pid_alive(owner); }, 5s)) << "the core's guard lived on";
            ASSERT_TRUE(standins::pid_alive(core)) << "nothing was left for the recovery to end";
            recovery.recover(world);
            EXPECT_TRUE(eventually([&] { return !standins::pid_alive(core); }, 2s)) << "the leftover core survived";
            EXPECT_EQ(isolated_records(world.folder), std::vector<fs::path>{});
        }
    }
}

// No later start is needed: a core of the window's own ends within a second of the window's
// death, as the guard's core does, and takes its record with it.
TEST(IsolatedCoreCrash, ACoreEndsWithinASecondOfItsWindowsDeath) {
    const struct {
        const char* name;
        const char* mode;
        const char* listen_delay;
    } points[] = {
        {"a speed test's core waiting for its port", "speed", "30000"},
        {"a speed test's core waiting for the egress", "speed", nullptr},
        {"the self-test's core", "self-test", nullptr},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        GuardWorld world;
        world.egress.set("echo", "delay 30000");
        std::optional<standins::ScopedEnv> delay;
        if (point.listen_delay) delay.emplace("KESTRUNE_CORE_LISTEN_DELAY_MS", point.listen_delay);
        standins::ScopedEnv mode(CHILD_MODE, point.mode);
        auto window = platform::Process::start({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                         "--gtest_filter=IsolatedCoreCrash.DISABLED_WindowProcess"}});
        ASSERT_TRUE(eventually([&] { return !world.core_pids().empty(); }, 10s));
        ASSERT_TRUE(eventually([&] { return !isolated_records(world.folder).empty(); }, 5s));
        if (!point.listen_delay) {
            ASSERT_TRUE(eventually([&] { return world.egress.requests() > 0; }, 10s));
        }
        const long core = world.core_pids().front();
        window->kill();
        window->wait();
        const auto killed = std::chrono::steady_clock::now();
        const bool ended = eventually([&] { return !standins::pid_alive(core); }, 1s);
        std::printf("%s: the core %s %lld ms after the window's kill\n", point.name, ended ? "ended" : "still ran",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                            .count()));
        EXPECT_TRUE(ended) << "the core outlived its window";
        EXPECT_TRUE(eventually([&] { return isolated_records(world.folder).empty(); }, 1s))
            << "its record stayed behind";
        if (!ended) ::kill(static_cast<pid_t>(core), SIGKILL);
    }
}

TEST(IsolatedCoreCrash, AQuitDuringTheSelfTestLeavesNoCoreAndNoRecord) {
    GuardWorld world;
    world.egress.set("echo", "delay 30000");
    standins::ScopedEnv mode(CHILD_MODE, "quit during the self-test");
    auto window = platform::Process::start({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                     "--gtest_filter=IsolatedCoreCrash.DISABLED_WindowProcess"},
                                            .stdin_pipe = true});
    ASSERT_TRUE(eventually([&] { return world.egress.requests() > 0; }, 10s));
    const long core = world.core_pids().front();
    window->write_input("quit\n");
    EXPECT_EQ(window->wait_for(10s), 0);
    EXPECT_TRUE(eventually([&] { return !standins::pid_alive(core); }, 1s)) << "the core outlived the quit";
    EXPECT_EQ(isolated_records(world.folder), std::vector<fs::path>{}) << "the ended core's record stayed";
}

TEST(IsolatedCoreCrash, ARecoveryLeavesALiveWindowsCoreAndEndsNothingElse) {
    GuardWorld world;
    // This process is a window whose speed test is waiting for the egress.
    world.egress.set("echo", "delay 3000");
    CancelFlag stop;
    std::thread speed([&] { speed_test(standins::core_program(), NODE, stop, standins::guard_program()); });
    ASSERT_TRUE(eventually([&] { return world.egress.requests() > 0; }, 10s));
    const long core = world.core_pids().front();
    recover_proxy(world.folder);  // the recovery before a connection of this same window
    EXPECT_TRUE(standins::pid_alive(core)) << "the recovery ended a live window's core";
    EXPECT_EQ(isolated_records(world.folder).size(), 1u);

    auto sleeper = platform::Process::start({.argv = {"/bin/sleep", "60"}});
    auto gone = platform::Process::start({.argv = {"/bin/true"}});
    gone->wait();
    const struct {
        const char* why;
        std::string record;
    } cases[] = {
        {"an ended owner's record of a process started at another time",
         dump_json(Json{{"pid", sleeper->pid()}, {"started", "1"}, {"owner", gone->pid()}, {"owner_started", "1"}})},
        {"a record without an owner naming another process",
         dump_json(Json{{"pid", sleeper->pid()}, {"started", "1"}})},
        {"not JSON", "pid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path path = fs::path(world.folder) / "core-1.dat";
        std::ofstream(path) << c.record;
        recover_proxy(world.folder);
        EXPECT_FALSE(sleeper->poll().has_value());
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(standins::pid_alive(core));
    stop.set();
    speed.join();
    EXPECT_FALSE(standins::pid_alive(core));
    EXPECT_EQ(isolated_records(world.folder), std::vector<fs::path>{}) << "the ended core's record stayed";
    sleeper->kill();
    sleeper->wait();
}

}  // namespace
}  // namespace kestrune
