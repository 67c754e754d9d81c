// The crash matrix: a guard killed at each point of a connection, and a window killed while
// connected. Afterwards the settings must be exactly as before, and no core may survive.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/guard.hpp"
#include "core/guard_handle.hpp"
#include "core/routing.hpp"
#include "platform/macos/macos_family.hpp"
#include "platform/sockets.hpp"
#include "standins/guard_env.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using standins::eventually;
using standins::GuardWorld;
namespace fs = std::filesystem;

std::vector<long> helper_pids(const GuardWorld& world) {
    std::vector<long> pids;
    std::istringstream in(standins::read_text(world.dir / "helper-log"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start ", 0) == 0) pids.push_back(std::stol(line.substr(6)));
    return pids;
}

// Goes by the presence of the HTTPSProxy key, not by its enable flag, so a proxy that is set but
// switched off counts as applied too. This works because the settings a world starts with lack the
// key.
bool applied(const GuardWorld& world) { return world.values().contains("HTTPSProxy"); }

struct KillPoint {
    const char* name;
    // Brings the guard to the point, then kills it (or lets the helper kill it).
    std::function<void(GuardWorld&, Guard&)> reach_and_kill;
    // Milliseconds, put into the environment before the guard starts; null leaves the environment
    // alone, so the core listens without an added delay.
    const char* listen_delay;  // for the stand-in core, or null
};

// SIGKILL cannot be caught, so the guard gets no chance to restore settings or end its core; what
// it leaves behind is what the recoveries must deal with.
void kill_guard(Guard& guard) { ::kill(static_cast<pid_t>(guard.process().pid()), SIGKILL); }

// The points follow the order of a connection. An ASSERT that fails inside one of these lambdas
// returns from the lambda alone; the test then goes on, and its check that the guard ended by
// SIGKILL reports the missed kill.
const KillPoint KILL_POINTS[] = {
    {"while it waits for the port",
     [](GuardWorld& world, Guard& guard) {
         // The core's process exists but, with the 30 second delay, has not opened its port, so
         // the guard is still waiting when it is killed.
         ASSERT_TRUE(eventually([&] { return !world.core_pids().empty(); }));
         kill_guard(guard);
     },
     "30000"},
    {"after the journal write, before the settings change",
     [](GuardWorld& world, Guard& guard) {
         // The helper kills its parent, the guard, when asked to replace the settings. The fault
         // fires once, so the replace requests of the recovery that follows go through.
         world.arm_helper_fault({{"op", "replace"}, {"kind", "kill_parent"}, {"times", 1}});
         std::vector<Stage> stages;
         EXPECT_EQ(guard.await_start([&](Stage stage) { stages.push_back(stage); }),
                   Guard::Started(Guard::StartFailed{}));  // killed: no error line
         // The last stage reported is system_proxy: the guard had got past the probe and had begun
         // on the settings when it died.
         EXPECT_EQ(stages, (std::vector<Stage>{Stage::probe, Stage::system_proxy}));
         // A journal on disk with unchanged settings shows that the kill fell between the two
         // steps, and that the journal is written first. In the other order, a crash here would
         // leave changed settings with no record of the old ones.
         EXPECT_TRUE(world.journal_exists());
         EXPECT_FALSE(applied(world));
     },
     nullptr},
    {"right after the lease is applied",
     [](GuardWorld& world, Guard& guard) {
         // Watches the settings rather than waiting for the guard's ready message, so the kill can
         // land between the change and the report of it.
         ASSERT_TRUE(eventually([&] { return applied(world); }));
         kill_guard(guard);
     },
     nullptr},
    {"while connected",
     [](GuardWorld& world, Guard& guard) {
         const Guard::Started started = guard.await_start();
         const auto* ready = std::get_if<guard_protocol::Ready>(&started);
         ASSERT_TRUE(ready);
         // Sends traffic through the core's port, so the guard dies with a connection in use
         // rather than an idle one.
         standins::send_connect(ready->port, "www.kestrune.test:443");
         std::this_thread::sleep_for(1500ms);  // a settings check or two
         kill_guard(guard);
     },
     nullptr},
};

// The three ways the next recovery comes.
const struct {
    const char* name;
    // Called once the guard is dead. It must leave the world fully recovered when it returns,
    // since most checks after it do not wait.
    std::function<void(GuardWorld&)> recover;
} RECOVERIES[] = {
    {"the window's recover_proxy", [](GuardWorld& world) { recover_proxy(world.folder); }},
    {"the next guard's leftover restore",
     [](GuardWorld& world) {
         // This guard must first undo what the dead one left, and only then take a lease of its
         // own. If it took the leftover proxy for the user's settings, close() would put that back
         // and the comparison with the original values would fail.
         Guard next(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
         ASSERT_TRUE(std::holds_alternative<guard_protocol::Ready>(next.await_start()));
         next.close();
     }},
    {"--recover-proxy",
     [](GuardWorld&) {
         // The client is told no folder and the world parameter goes unused: the command has to
         // find the journal by itself, as it would when a user runs it.
         auto process = platform::Process::start({.argv = {standins::client_program(), "--recover-proxy"},
                                                  .stdin_pipe = false,
                                                  .stdout_pipe = false,
                                                  .stderr_inherit = false,
                                                  .extra_env = {}});
         EXPECT_EQ(process->wait(), 0);
     }},
};

// Runs each kill point with each recovery, 4 x 3 = 12 rounds, every one in a fresh world so that
// no leftover of one round can help or spoil the next.
TEST(GuardCrash, EveryKillPointIsRecoveredExactly) {
    for (const auto& point : KILL_POINTS) {
        for (const auto& recovery : RECOVERIES) {
            SCOPED_TRACE(std::string("killed ") + point.name + ", recovered by " + recovery.name);
            GuardWorld world;
            std::optional<standins::ScopedEnv> delay;
            // Must be set before the guard is constructed, because the guard and its core inherit
            // the environment at their start.
            if (point.listen_delay) delay.emplace("KESTRUNE_CORE_LISTEN_DELAY_MS", point.listen_delay);
            {
                Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
                point.reach_and_kill(world, guard);
                guard.close();  // the window side ends whatever the guard left in its group
                // A process ended by a signal reports the negative signal number, -9 here. Any
                // other value means the guard exited by itself and the kill point was missed.
                EXPECT_EQ(guard.poll(), -SIGKILL);
            }
            // Taken back before the recovery: the next guard starts a core too, which would
            // otherwise also wait 30 seconds before listening.
            delay.reset();
            // Checked before the recovery runs, so that ending the core is credited to
            // guard.close() and not to the recovery.
            EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 2s)) << "a core survived its guard";
            // A helper that outlived its guard could still change the settings after the recovery
            // had put them back.
            for (long pid : helper_pids(world))
                EXPECT_TRUE(eventually([&] { return !standins::pid_alive(pid); }, 2s))
                    << "helper " << pid << " survived";
            recovery.recover(world);
            EXPECT_EQ(world.values(), standins::original_values());
            EXPECT_FALSE(world.journal_exists());
            EXPECT_TRUE(world.no_core_alive());
        }
    }
}

// Not run on its own: the window process of the next test, holding a guard until it is killed.
TEST(GuardCrash, DISABLED_WindowProcess) {
    static Guard guard(standins::core_program(), standins::LINK, Routing(), nullptr, standins::guard_program());
    // Without a ready line the parent reads to the end of the output and gets -1 as the process
    // id.
    if (!std::holds_alternative<guard_protocol::Ready>(guard.await_start())) return;
    std::printf("ready %ld\n", guard.process().pid());
    // Standard output is a pipe here and so fully buffered; without the flush the line would stay
    // in this process and the parent would wait for it for good.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1h);
}

// Looks at the existence of the record alone, not at what it says.
bool core_recorded(const GuardWorld& world) {
    return fs::exists(fs::path(world.folder) / platform::macos::CORE_RECORD);
}

// The window process holding a connection: started, and its guard's process id once it is ready.
std::pair<std::unique_ptr<platform::Process>, long> connected_window() {
    // Runs this same test binary again, with the filter narrowed to the one disabled test that
    // acts as the window.
    auto window = platform::Process::start({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                     "--gtest_filter=GuardCrash.DISABLED_WindowProcess"},
                                            .stdin_pipe = false,
                                            .stdout_pipe = true,
                                            .stderr_inherit = false,
                                            .extra_env = {}});
    std::string line;
    // Skips the lines the test framework prints before the test's own output. The loop also ends
    // when the output does, with line not holding a ready message.
    while (window->read_line(line) && line.rfind("ready ", 0) != 0) {
    }
    EXPECT_EQ(line.rfind("ready ", 0), 0u);
    // Callers must check that the id is above 0 before they use it: kill() with -1 signals every
    // process the caller may signal.
    return {std::move(window), line.rfind("ready ", 0) == 0 ? std::stol(line.substr(6)) : -1};
}

// A killed guard shows as a zombie while its other threads still hold its files.
bool lock_released(const GuardWorld& world) {
    // Tries to take the lock itself and counts an exception as still held. The lock is a local of
    // the lambda, so a successful try gives it up again on return and the recovery can take it.
    return eventually(
        [&] {
            try {
                auto lock = platform::local_lock((fs::path(world.folder) / "proxy.lock").string());
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        5s);
}

// Unlike in the first test, nobody is left to call close() on the guard, so its core lives on and
// the recovery has to find it through the core record.
TEST(GuardCrash, ACoreLeftByAKilledGuardAndWindowIsEndedByTheNextRecovery) {
    for (const auto& recovery : RECOVERIES) {
        SCOPED_TRACE(std::string("recovered by ") + recovery.name);
        GuardWorld world;
        auto connected = connected_window();
        auto& window = connected.first;
        const long guard_pid = connected.second;
        ASSERT_GT(guard_pid, 0);
        ASSERT_TRUE(applied(world));
        EXPECT_TRUE(core_recorded(world));
        ::kill(static_cast<pid_t>(guard_pid), SIGKILL);
        // The guard has to be gone before the window is killed. A guard that sees its window die
        // restores the settings and ends the core itself, which would leave nothing to recover.
        EXPECT_TRUE(eventually([pid = guard_pid] { return !standins::pid_alive(pid); }, 5s));
        window->kill();
        window->wait();
        // The premise of the test: with no core alive here, the checks below would pass without
        // the recovery having done anything.
        ASSERT_FALSE(world.no_core_alive()) << "nothing was left for the recovery to end";
        EXPECT_TRUE(lock_released(world)) << "the killed guard's lock was never released";

        recovery.recover(world);
        // No waiting here: the recovery must have ended the core by the time it returns.
        EXPECT_TRUE(world.no_core_alive()) << "the leftover core survived the recovery";
        EXPECT_EQ(world.values(), standins::original_values());
        EXPECT_FALSE(world.journal_exists());
        EXPECT_FALSE(core_recorded(world));
    }
}

// Process ids are reused, so a record may name a stranger. The sleeper plays that stranger:
// whatever the record says, it must keep running, and the record must be removed.
TEST(GuardCrash, ARecordNamingAnotherProcessEndsNothing) {
    auto sleeper = platform::Process::start({.argv = {"/bin/sleep", "60"},
                                             .stdin_pipe = false,
                                             .stdout_pipe = false,
                                             .stderr_inherit = false,
                                             .extra_env = {}});
    // The id of a process that has ended and been waited for, so that it no longer names a running
    // one.
    const long gone = [] {
        auto brief = platform::Process::start({.argv = {"/bin/true"},
                                               .stdin_pipe = false,
                                               .stdout_pipe = false,
                                               .stderr_inherit = false,
                                               .extra_env = {}});
        long pid = brief->pid();
        brief->wait();
        return pid;
    }();
    // What another account that could write the record would put there: a victim's process, its
    // start time read from the system as the record takes it.
    const std::string sleeper_started = [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the program name in parentheses, which may itself hold
        // spaces or parentheses. Cutting after the last ')' makes field 3 the first one left to
        // read.
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        std::string field;
        // Reads fields 3 to 22, twenty in all; field is left holding number 22, the start time in
        // the layout of /proc/<pid>/stat.
        for (int i = 3; i <= 22 && fields >> field; ++i) {
        }
        return field;
    }();
    struct Case {
        const char* why;
        std::string record;
    } cases[] = {
        {"a live process of another program, its start time right",
         dump_json(Json{{"pid", sleeper->pid()}, {"started", sleeper_started}, {"program", "/usr/bin/xray"}})},
        {"a live process, its start time right, no program",
         dump_json(Json{{"pid", sleeper->pid()}, {"started", sleeper_started}})},
        {"a live process started at another time", dump_json(Json{{"pid", sleeper->pid()}, {"started", "1"}})},
        {"a process that has ended", dump_json(Json{{"pid", gone}, {"started", "1"}})},
        {"no start time", dump_json(Json{{"pid", sleeper->pid()}})},
        {"a process id that is not a number", R"({"pid": "self", "started": "1"})"},
        {"not JSON", "pid"},
    };
    for (const auto& c : cases) {
        GuardWorld world;
        // The stream is a temporary, closed at the end of the statement, so the record is complete
        // on disk before the recovery reads it.
        std::ofstream(fs::path(world.folder) / platform::macos::CORE_RECORD) << c.record;
        recover_proxy(world.folder);
        // poll() has a value once the process has ended; an empty one means the sleeper still
        // runs.
        EXPECT_FALSE(sleeper->poll().has_value()) << c.why;
        EXPECT_FALSE(core_recorded(world)) << c.why;
    }
    sleeper->kill();
    sleeper->wait();
}

// After a crash that also damaged the journal (a disk that lost its last write, a user who
// emptied it), no recovery may fail for good with the proxy on a port nobody serves: the journal
// is set aside, the lease's dead endpoint is switched off, and the next start goes on.
TEST(GuardCrash, AnUnreadableJournalLeftByACrashIsSetAsideAndTheDeadProxySwitchedOff) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } damages[] = {
        {"emptied", [](const fs::path& journal) { std::ofstream(journal, std::ios::trunc); }},
        {"truncated",
         [](const fs::path& journal) {
             // Read in full before the file is opened again, since opening it with trunc empties
             // it. Half of a JSON object has lost its closing brace and no longer parses.
             const std::string text = standins::read_text(journal.string());
             std::ofstream(journal, std::ios::trunc) << text.substr(0, text.size() / 2);
         }},
        {"without its endpoint",
         [](const fs::path& journal) {
             // Still valid JSON, but without the endpoint there is no telling which proxy the
             // lease set; such a journal must be treated like one that does not parse.
             Json record = parse_json(standins::read_text(journal.string()));
             record.erase("endpoint");
             std::ofstream(journal, std::ios::trunc) << dump_json(record);
         }},
    };
    for (const auto& damage : damages) {
        for (const auto& recovery : RECOVERIES) {
            SCOPED_TRACE(std::string("journal ") + damage.name + ", recovered by " + recovery.name);
            GuardWorld world;
            auto connected = connected_window();
            ASSERT_GT(connected.second, 0);
            // Taken while the connection is up, because the expected result is derived from it:
            // the leased values stay and just the two switches go off.
            const standins::Settings leased = world.values();
            ASSERT_TRUE(applied(world));
            ::kill(static_cast<pid_t>(connected.second), SIGKILL);
            connected.first->kill();
            connected.first->wait();
            EXPECT_TRUE(eventually([pid = connected.second] { return !standins::pid_alive(pid); }, 5s));
            // The damage is done after the lock is free, so that the dead guard cannot stand in
            // the way of the recovery.
            ASSERT_TRUE(lock_released(world));
            const fs::path journal = fs::path(world.folder) / "proxy-restore.dat";
            damage.damage(journal);

            recovery.recover(world);
            // Not the original values: a journal that is set aside is not used to restore them.
            // Host and port stay as the lease left them, and a disabled proxy no longer sends
            // traffic to the dead port.
            standins::Settings off = leased;
            off["HTTPEnable"] = 0;
            off["HTTPSEnable"] = 0;
            EXPECT_EQ(world.values(), off) << "the proxy still points at the dead core";
            EXPECT_FALSE(world.journal_exists());
            EXPECT_TRUE(fs::exists(fs::path(world.folder) / "proxy-restore-unreadable.dat"))
                << "the damaged journal was not kept";
            EXPECT_TRUE(world.no_core_alive());
            // The next recovery finds nothing to do, and fails no more.
            EXPECT_NO_THROW(recover_proxy(world.folder));
        }
    }
}

TEST(GuardCrash, WithoutAReadableJournalOnlyADeadLoopbackProxyIsSwitchedOff) {
    // Kept open until the test ends, so that connecting to its port succeeds in every case.
    auto listener = platform::LoopbackListener::open();  // a live local proxy of the user's own
    const int live = listener->port();
    const int dead = [] {
        // Closed again when the lambda returns: the port number is a real one, but nobody listens
        // on it any more.
        auto gone = platform::LoopbackListener::open();
        return static_cast<int>(gone->port());
    }();
    // HTTP and HTTPS settings with the same host, port and switch; the cases differ from it where
    // they need to.
    const auto web = [](const char* host, int port, int enable) {
        return standins::Settings{{"HTTPEnable", enable},  {"HTTPProxy", host},  {"HTTPPort", port},
                                  {"HTTPSEnable", enable}, {"HTTPSProxy", host}, {"HTTPSPort", port}};
    };
    const struct {
        const char* why;
        standins::Settings before, after;
    } cases[] = {
        {"a dead loopback port", web("127.0.0.1", dead, 1), web("127.0.0.1", dead, 0)},
        {"a live loopback port", web("127.0.0.1", live, 1), web("127.0.0.1", live, 1)},
        {"another host", web("10.1.2.3", dead, 1), web("10.1.2.3", dead, 1)},
        {"a loopback name", web("localhost", dead, 1), web("localhost", dead, 1)},
        {"switched off already", web("127.0.0.1", dead, 0), web("127.0.0.1", dead, 0)},
        {"HTTPS elsewhere",
         [&] {
             auto v = web("127.0.0.1", dead, 1);
             v["HTTPSProxy"] = "10.1.2.3";
             return v;
         }(),
         [&] {
             auto v = web("127.0.0.1", dead, 1);
             v["HTTPSProxy"] = "10.1.2.3";
             v["HTTPEnable"] = 0;
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        GuardWorld world;
        Json state = world.state();
        state["services"]["wifi"]["values"] = parse_json(c.before.dump());
        world.write_state(state);
        // JSON cut off after a key, so nothing in it can say which endpoint was leased; the
        // decision has to come from the settings themselves.
        std::ofstream(fs::path(world.folder) / "proxy-restore.dat") << "{\"service\": ";
        EXPECT_NO_THROW(recover_proxy(world.folder));
        EXPECT_EQ(world.values(), c.after);
        EXPECT_FALSE(world.journal_exists());
    }
}

// A journal another account wrote (while the folder was open to it) must not point the victim's
// proxy at the writer's port: it is no journal of ours.
TEST(GuardCrash, AJournalOfAnotherAccountIsNotRestored) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    GuardWorld world;
    const int dead = [] {
        auto gone = platform::LoopbackListener::open();
        return static_cast<int>(gone->port());
    }();
    Json state = world.state();
    // The settings look as a crashed lease on the dead port would leave them.
    state["services"]["wifi"]["values"] = parse_json(standins::applied_values(dead).dump());
    world.write_state(state);
    const fs::path journal = fs::path(world.folder) / "proxy-restore.dat";
    std::ofstream(journal) << dump_json(
        Json{{"service", {{"id", "wifi"}, {"name", "Wi-Fi"}}},
             {"original", {{"HTTPEnable", 1}, {"HTTPProxy", "127.0.0.1"}, {"HTTPPort", 4444}}},
             {"endpoint", "127.0.0.1:" + std::to_string(dead)}});
    ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    recover_proxy(world.folder);
    // The same outcome as with an unreadable journal: the dead proxy is switched off and the
    // journal's original values are not used.
    standins::Settings off = standins::applied_values(dead);
    off["HTTPEnable"] = 0;
    off["HTTPSEnable"] = 0;
    EXPECT_EQ(world.values(), off) << "the other account's values were put in";
    EXPECT_FALSE(world.journal_exists());
}

// Here just the window dies. The guard has to notice that by itself, and no recovery is called in
// this test.
TEST(GuardCrash, WindowKilledWhileConnectedMakesTheGuardRestoreAndExit) {
    GuardWorld world;
    auto connected = connected_window();
    auto& window = connected.first;
    const long guard_pid = connected.second;
    ASSERT_GT(guard_pid, 0);
    ASSERT_TRUE(applied(world));

    window->kill();
    window->wait();
    // The guard's exit is awaited first, so the settings and the journal can then be checked at
    // once; the core gets two more seconds to go.
    EXPECT_TRUE(eventually([pid = guard_pid] { return !standins::pid_alive(pid); }, 10s))
        << "the guard outlived its window";
    EXPECT_EQ(world.values(), standins::original_values());  // restored by the guard itself
    EXPECT_FALSE(world.journal_exists());
    EXPECT_TRUE(eventually([&] { return world.no_core_alive(); }, 2s));
    EXPECT_FALSE(core_recorded(world));
}

}  // namespace
}  // namespace kestrune
