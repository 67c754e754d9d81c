// The core supervisor against the stand-in core and the stand-in egress service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "platform/address.hpp"
#include "platform/lease.hpp"
#include "standins/standins.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using standins::eventually;

// nullopt stands for text that is refused. The mapped address shows the conversion: 192.0 is c0 00
// and 2.1 is 02 01, which gives the groups c000 and 0201, and the latter loses its leading zero.
TEST(CanonicalAddress, WritesEachFamilyInItsCanonicalForm) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"203.0.113.9", "203.0.113.9"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"203.0.113.09", std::nullopt},  // leading zero
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group is not compressed
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::", "fe80::"},
        {"::ffff:192.0.2.1", "::ffff:c000:201"},  // hexadecimal groups only
        {"2001:db8::1::2", std::nullopt},
        {"2001:db8:::1", std::nullopt},
        {"12345::1", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(platform::canonical_address(text), expected) << text;
}

// One draw could differ from the excluded port by chance, so the check is repeated twenty times.
TEST(OpenPort, NeverReturnsAnExcludedPort) {
    int first = open_port();
    for (int i = 0; i < 20; ++i) {
        int other = open_port({first});
        EXPECT_NE(other, first);
        EXPECT_GT(other, 0);
    }
}

// Keeps the order of the lease calls for the tests to compare. The supervisor calls it on the
// runner thread while a test reads it, hence the mutex and the atomic flag. is_current leaves no
// entry, so exact comparisons of calls() don't depend on how often the watch asks.
class RecordingLease : public platform::Lease {
public:
    void apply(const std::string& endpoint) override {
        // Noted before the failure is raised, so an apply that fails still shows in the list.
        note("apply " + endpoint);
        if (fail_apply) pass_on(*fail_apply);
    }
    bool is_current(const std::string&) override { return current.load(); }
    void restore() override {
        note("restore");
        if (fail_restore) pass_on(*fail_restore);
    }
    bool release_loopback(const std::function<bool(int)>&) override {
        note("release_loopback");
        return false;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::atomic<bool> current{true};
    // A code set here comes out of the matching call as a failure. These are plain fields without
    // a lock, so set them before start() launches the thread.
    std::optional<std::string> fail_apply, fail_restore;

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Drives one supervisor run at a time on a background thread. The callbacks append to messages_
// under the mutex, and the test reads copies of it. A test calls start(), waits for a message or a
// condition, then calls outcome() to join and get the result. A second start() needs that join
// first and done set back to false. messages_ and the pid file aren't cleared between runs, so
// they cover all runs of a test.
class Supervisor : public ::testing::Test {
protected:
    // The thread has to end before the members it uses are destroyed, and a std::thread that is
    // still joinable would terminate the process. After that, no core listed in the pid file may
    // still be alive.
    void TearDown() override {
        stop.set();
        if (runner.joinable()) runner.join();
        set_clock(nullptr);
        for (long pid : standins::pids_in(pidfile))
            EXPECT_FALSE(standins::pid_alive(pid)) << "core " << pid << " survived";
    }

    // Runs in the background; the outcome is "returned" or the failure's code.
    void start(const std::string& xray, const std::string& link, platform::Lease* lease, std::optional<Routing> routing,
               bool once = false) {
        // run() gets a pointer to this routing, so it is kept in the fixture, where it outlives
        // start().
        routing_ = std::move(routing);
        // The strings are captured by copy because the caller's arguments may be gone when the
        // thread gets to use them.
        runner = std::thread([=, this] {
            try {
                run({.xray = xray,
                     .link = link,
                     .stop = stop,
                     .report =
                         [this](const guard_protocol::Message& m) { record(parse_json(guard_protocol::encode(m))); },
                     .lease = lease,
                     .progress =
                         [this](const std::string& stage) {
                             // Stages share one list with the reports, each under its own key, so
                             // ready() and stages() pick theirs by key and the order of arrival is
                             // kept.
                             record(Json{{"stage", stage}});
                         },
                     .routing = routing_ ? &*routing_ : nullptr,
                     .once = once});
                finish("returned");
            } catch (const std::exception& error) {
                // A failure without a code becomes "uncoded: " and its text, which lets a test
                // tell it from every coded one.
                finish(error_code(error).value_or(std::string("uncoded: ") + error.what()));
            }
        });
    }
    // Call it once for each start(), since joining the same thread again throws. Passing the limit
    // marks the test as failed, but the join still waits for the run to end.
    std::string outcome(std::chrono::milliseconds limit = 20s) {
        EXPECT_TRUE(eventually([&] { return done.load(); }, limit)) << "run did not end";
        runner.join();
        return result;
    }
    // Returns a copy, so callers can loop over it while the runner adds more.
    std::vector<Json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Finds the earliest report. In a test with several runs this can be one from a run before.
    std::optional<Json> ready() {
        for (const auto& m : messages())
            if (m.contains("ready")) return m;
        return std::nullopt;
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.contains("stage")) out.push_back(m["stage"]);
        return out;
    }

    // The folder is declared first because the egress service and the pid file are built on it;
    // members are destroyed in reverse order, so it goes after them.
    standins::TempDir dir;
    standins::Egress egress{dir};
    std::string pidfile = dir / "core-pids";
    // In place before any start(), so that each core started by the test writes its pid where
    // TearDown looks.
    standins::ScopedEnv pid_env{"KESTRUNE_CORE_PIDFILE", pidfile};
    RecordingLease lease;
    CancelFlag stop;
    std::thread runner;
    std::atomic<bool> done{false};

private:
    void record(const Json& m) {
        std::lock_guard lock(mutex_);
        messages_.push_back(m);
    }
    void finish(std::string r) {
        // The result is written before done is raised, so whoever sees done finds the result
        // complete.
        result = std::move(r);
        done = true;
    }
    std::mutex mutex_;
    std::vector<Json> messages_;
    std::string result;
    std::optional<Routing> routing_;
};

// Follows a connection through its whole life: probe, system proxy, report, three client
// connections, then stop and restore.
TEST_F(Supervisor, ConnectsReportsAccessAndCleansUpOnStop) {
    standins::ScopedEnv garbage("KESTRUNE_CORE_GARBAGE", "1");  // lines that are no access lines are skipped
    start(standins::core_program(), standins::LINK, &lease, Routing("global", {}, {"blocked.kestrune.test"}));
    // A run that failed says why at once, instead of a wait for a report that cannot come.
    ASSERT_TRUE(eventually([&] { return ready().has_value() || done.load(); }));
    // The streamed text is evaluated only when the assertion fails, so outcome() doesn't wait here
    // for a run that is still connected.
    ASSERT_TRUE(ready()) << "the run ended with " << outcome();
    Json r = *ready();
    EXPECT_EQ(r["exit_ip"], "203.0.113.9");
    std::vector<std::string> keys;
    for (auto& [key, value] : r.items()) keys.push_back(key);
    // The expected list isn't alphabetical, so this checks the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "exit_ip", "port", "probe_port", "stats_port"}));
    int port = r["port"], probe_port = r["probe_port"], stats_port = r["stats_port"];
    EXPECT_NE(port, probe_port);
    EXPECT_NE(port, stats_port);
    EXPECT_NE(probe_port, stats_port);
    // The probe comes first: the system proxy is pointed at the client port after the node has
    // proved to work.
    EXPECT_EQ(stages(), (std::vector<std::string>{"probe", "system_proxy"}));
    EXPECT_EQ(lease.calls(), (std::vector<std::string>{"apply 127.0.0.1:" + std::to_string(port)}));

    EXPECT_EQ(standins::send_connect(port, std::string(KESTRUNE_SPEED_HOST) + ":443"),
              "HTTP/1.1 200 Connection established");
    // The blocked host gets no answer line at all, unlike the two accepted connections.
    EXPECT_EQ(standins::send_connect(port, "blocked.kestrune.test:443"), "");
    EXPECT_EQ(standins::send_connect(probe_port, std::string(KESTRUNE_SPEED_HOST) + ":443"),
              "HTTP/1.1 200 Connection established");  // probe inbound: no access message
    // Waits for at least two messages, while the size check below wants exactly two, so a message
    // for the connection through the probe port would show up as a third.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& m : messages()) n += m.contains("access");
        return n >= 2;
    }));
    std::vector<Json> access;
    for (const auto& m : messages())
        if (m.contains("access")) access.push_back(m["access"]);
    ASSERT_EQ(access.size(), 2u);
    // An access entry is a list of time stamp, route and destination, so index 1 is the route and
    // index 2 the destination.
    EXPECT_EQ(access[0][1], "proxy");
    EXPECT_EQ(access[0][2], std::string(KESTRUNE_SPEED_HOST) + ":443");
    EXPECT_EQ(access[1][1], "block");

    stop.set();
    EXPECT_EQ(outcome(), "returned");
    EXPECT_EQ(lease.calls().back(), "restore");
}

// With once set the run ends by itself after the report, so the test never raises stop. Without
// routing there is no separate probe inbound: the probe uses the client port, and the statistics
// port is null.
TEST_F(Supervisor, OnceWithoutRoutingOrLeaseReturnsAfterTheReport) {
    start(standins::core_program(), standins::LINK, nullptr, std::nullopt, true);
    EXPECT_EQ(outcome(), "returned");
    auto r = ready();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["probe_port"], (*r)["port"]);
    EXPECT_TRUE((*r)["stats_port"].is_null());
    EXPECT_EQ(stages(), (std::vector<std::string>{"probe"}));  // no lease, no system_proxy stage
}

// One row of the table below. A null field keeps the working default, so each row breaks a single
// thing. An xray value that starts with '/' is used as it is; any other is a file name in the
// test's folder.
struct StartFailure {
    const char* name;
    const char* env_name;  // a fault switch of the stand-in core, or null
    const char* echo;      // egress echo mode, or null
    const char* xray;      // null: the stand-in core
    const char* link;      // null: a valid link
    const char* code;
    // Decides whether a restore is expected: the clean-up calls it once a core was started, and a
    // run that fails earlier leaves the lease alone.
    bool core_started;
};

TEST_F(Supervisor, StartFailuresHaveTheirCodesAndCleanUp) {
    const StartFailure cases[] = {
        {"core missing", nullptr, nullptr, "/nonexistent/xray", nullptr, "xray_missing", false},
        {"link refused", nullptr, nullptr, nullptr, "vless://not-a-uuid@h:443", "invalid_proxy_config", false},
        {"core exits after its configuration", "KESTRUNE_CORE_EXIT_AFTER_CONFIG", nullptr, nullptr, nullptr,
         "xray_start_failed", true},
        {"port never opens", "KESTRUNE_CORE_NO_LISTEN", nullptr, nullptr, nullptr, "xray_start_failed", true},
        {"echo answers 503", nullptr, "status 503", nullptr, nullptr, "probe_failed", true},
        {"echo answers JSON", nullptr, "json", nullptr, nullptr, "probe_failed", true},
        {"echo answers no address", nullptr, "answer 203.0.113.9 and more", nullptr, nullptr, "probe_failed", true},
        {"node unreachable", "KESTRUNE_CORE_PROXY_DOWN", nullptr, nullptr, nullptr, "probe_failed", true},
        {"core cannot be started", nullptr, nullptr, "not-executable", nullptr, "uncoded", false},
    };
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";  // a regular file without the right to run it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row, so the fault is withdrawn before the next row starts its core.
        std::optional<standins::ScopedEnv> fault;
        if (c.env_name) fault.emplace(c.env_name, "1");
        // 40 readiness attempts in a fraction of a second; the other rows keep real time.
        const bool never_ready = c.env_name && std::string(c.env_name) == "KESTRUNE_CORE_NO_LISTEN";
        set_clock(never_ready ? std::make_shared<ScaledClock>(50.0) : nullptr);
        // Set in each row, because the echo mode would otherwise carry over from the row before.
        egress.set("echo", c.echo ? c.echo : "ok");
        RecordingLease fresh;
        // Left true by the row before, it would satisfy the wait in outcome() at once and the 20 s
        // limit would check nothing.
        done = false;
        std::string xray = !c.xray ? standins::core_program() : c.xray[0] == '/' ? c.xray : dir / c.xray;
        start(xray, c.link ? c.link : standins::LINK, &fresh, Routing());
        std::string result = outcome();
        EXPECT_EQ(result.substr(0, std::string(c.code).size()), c.code) << result;  // "uncoded": an IoError
        // messages_ still holds the earlier rows, so this also says that none of them sent a
        // report.
        EXPECT_FALSE(ready());
        // The clean-up restores once a core was started; nothing is applied.
        EXPECT_EQ(fresh.calls(), c.core_started ? std::vector<std::string>{"restore"} : std::vector<std::string>{});
    }
}

TEST_F(Supervisor, ACoreThatOpensItsPortLateStillHasItsLeastTime) {
    // Tried every few milliseconds, the port still has 4 s of the clock to open: here about 2.4 s
    // (0.6 s of real time on a clock four times as fast).
    set_clock(std::make_shared<ScaledClock>(4.0));
    standins::ScopedEnv late("KESTRUNE_CORE_LISTEN_DELAY_MS", "600");
    // With once set, a good start returns without a stop, and a port given up too early would show
    // as xray_start_failed.
    start(standins::core_program(), standins::LINK, nullptr, std::nullopt, true);
    EXPECT_EQ(outcome(), "returned");
    EXPECT_TRUE(ready());
}

// Routing gives the probe a port of its own, so an open client port doesn't yet mean that the
// probe can connect. The gap keeps the second port closed 400 ms longer; a probe sent straight
// away would be refused and end the run with probe_failed.
TEST_F(Supervisor, TheProbeWaitsForTheProbeInboundThatOpensAfterTheClientPort) {
    standins::ScopedEnv gap("KESTRUNE_CORE_PORT_GAP_MS", "400");
    start(standins::core_program(), standins::LINK, nullptr, Routing("global"), true);
    EXPECT_EQ(outcome(), "returned");
    ASSERT_TRUE(ready());
    EXPECT_EQ((*ready())["exit_ip"], "203.0.113.9");
}

// The assets are looked for beside the file the link leads to, not beside the link. The four runs
// share one pid file, which is how the test sees which of them started a core.
TEST_F(Supervisor, MainlandRoutingNeedsBothAssetsBesideTheResolvedCore) {
    namespace fs = std::filesystem;
    // A core folder with the assets, reached through a link from a folder without them.
    fs::create_directories(dir.path() / "real");
    fs::create_directories(dir.path() / "bare");
    fs::copy_file(standins::core_program(), dir.path() / "real" / "xray");
    fs::permissions(dir.path() / "real" / "xray", fs::perms::owner_all);
    for (const char* asset : {"geoip.dat", "geosite.dat"})
        fs::copy_file(fs::path(standins::core_program()).parent_path() / asset, dir.path() / "real" / asset);
    fs::create_symlink(dir.path() / "real" / "xray", dir.path() / "bare" / "xray");
    // A copy instead of a link: it resolves to itself, in a folder without assets.
    fs::copy_file(standins::core_program(), dir.path() / "bare" / "lonely-xray");

    const Routing whitelist("whitelist");
    start(dir / "bare/xray", standins::LINK, nullptr, whitelist, true);
    EXPECT_EQ(outcome(), "returned");  // the core found its assets through XRAY_LOCATION_ASSET

    done = false;
    start(dir / "bare/lonely-xray", standins::LINK, nullptr, whitelist, true);
    EXPECT_EQ(outcome(), "routing_assets_missing");

    done = false;
    // geoip.dat stays in place, so this run shows that one missing asset is enough to refuse.
    fs::remove(dir.path() / "real" / "geosite.dat");
    start(dir / "bare/xray", standins::LINK, nullptr, whitelist, true);
    EXPECT_EQ(outcome(), "routing_assets_missing");
    // The pid file grows with each started core, so a count of one belongs to the first run. The
    // check has to stand before the last run, which starts another.
    EXPECT_EQ(standins::pids_in(pidfile).size(), 1u);  // no core was started for the two failures

    done = false;
    start(dir / "bare/lonely-xray", standins::LINK, nullptr, Routing("global"), true);
    EXPECT_EQ(outcome(), "returned");  // global routing looks at no asset
}

// The port stays closed for 5 s, so the stop arrives while the supervisor is still waiting for it.
// Such a stop is a normal end, not a failure.
TEST_F(Supervisor, StopDuringReadinessReturnsWithoutReport) {
    standins::ScopedEnv delay("KESTRUNE_CORE_LISTEN_DELAY_MS", "5000");
    start(standins::core_program(), standins::LINK, &lease, Routing());
    // A listed pid shows that the core has started; a stop before that could end the run with
    // nothing to restore. The pause after it lets the run get into its wait for the port.
    ASSERT_TRUE(eventually([&] { return !standins::pids_in(pidfile).empty(); }));
    std::this_thread::sleep_for(200ms);
    stop.set();
    EXPECT_EQ(outcome(), "returned");
    // Not even the probe stage was announced, so the run was stopped before it.
    EXPECT_TRUE(messages().empty());
    // The lease is restored although it was never applied: a started core is what counts.
    EXPECT_EQ(lease.calls(), std::vector<std::string>{"restore"});
}

// The echo answers after 600 ms. Once the request has arrived, the stop falls within that delay,
// so the probe may still succeed but must lead neither to a report nor to an apply.
TEST_F(Supervisor, StopWhileTheFirstProbeRunsDiscardsItsSuccess) {
    egress.set("echo", "delay 600");
    start(standins::core_program(), standins::LINK, &lease, Routing());
    ASSERT_TRUE(eventually([&] { return egress.requests() > 0; }));
    stop.set();
    EXPECT_EQ(outcome(), "returned");
    EXPECT_FALSE(ready());
    EXPECT_EQ(lease.calls(), std::vector<std::string>{"restore"});
}

// A failed apply gives the run its code, and the restore is still called. When the restore fails
// too, its code is the one reported, because it tells the user that the system settings may not be
// back.
TEST_F(Supervisor, LeaseFailuresPropagateAndARestoreFailureReplacesTheOneInFlight) {
    lease.fail_apply = "proxy_pac";
    start(standins::core_program(), standins::LINK, &lease, Routing());
    EXPECT_EQ(outcome(), "proxy_pac");
    EXPECT_EQ(lease.calls().back(), "restore");

    // Local to the test, which holds because outcome() joins the runner before this lease goes out
    // of scope.
    RecordingLease failing_restore;
    failing_restore.fail_apply = "proxy_policy";
    failing_restore.fail_restore = "mac_operation_failed";
    done = false;
    start(standins::core_program(), standins::LINK, &failing_restore, Routing());
    EXPECT_EQ(outcome(), "mac_operation_failed");
}

// The core holds much memory, so the system needs some time to take it down after the kill. With
// the wait cut to 5 s / 10000 = 0.5 ms, the supervisor has to report that the process was still
// there.
TEST_F(Supervisor, ACoreThatDoesNotEndInTimeIsAFailureOfItsOwnKind) {
    // Keeps the port closed for the whole test, so the run is still in its readiness wait when the
    // stop comes.
    standins::ScopedEnv delay("KESTRUNE_CORE_LISTEN_DELAY_MS", "30000");
    standins::ScopedEnv ballast("KESTRUNE_CORE_BALLAST_MB", "768");
    start(standins::core_program(), standins::LINK, &lease, Routing("global"));
    ASSERT_TRUE(eventually([&] { return !standins::pids_in(pidfile).empty(); }));
    std::this_thread::sleep_for(300ms);  // the ballast is in place
    // The 5 s wait after the kill becomes half a millisecond, shorter than the system needs to
    // take the core's memory back.
    set_clock(std::make_shared<ScaledClock>(10000.0));
    stop.set();
    EXPECT_EQ(outcome(), "uncoded: the core did not end after the kill");
    set_clock(nullptr);
    EXPECT_EQ(lease.calls(), std::vector<std::string>{"restore"});
    // The core was killed but may take a moment longer to go. Waiting here keeps TearDown, which
    // looks just once, from finding it alive.
    for (long pid : standins::pids_in(pidfile)) EXPECT_TRUE(eventually([&] { return !standins::pid_alive(pid); }));
}

// Real time until the connection stands, then `factor` times faster: the start (TLS probe
// included) keeps its real limits, the watch's intervals shrink. One time line throughout, so
// deadlines taken before the change stay valid.
class AcceleratingClock : public Clock {
public:
    // The time banked at the last change plus the real time since, scaled. With 2 s at factor 1
    // and then 0.5 s at factor 40, it reads 2 + 20 = 22 s.
    Duration now() const override {
        std::lock_guard lock(mutex_);
        return at_change_ + scaled(std::chrono::steady_clock::now() - real_change_);
    }
    // Turns a span of this clock into real time: 30 s at factor 40 is 0.75 s. The lock is released
    // before the wait, or now() and accelerate() would block until it ended. A wait already under
    // way keeps the length it began with.
    bool wait(const CancelFlag& flag, Duration d) const override {
        std::unique_lock lock(mutex_);
        double f = factor_;
        lock.unlock();
        return flag.wait(std::chrono::duration_cast<Duration>(d / f));
    }
    void accelerate(double factor) {
        std::lock_guard lock(mutex_);
        auto real = std::chrono::steady_clock::now();
        // The time so far is banked at the old factor before the new one is set. The other way
        // round, 2 s already passed would turn into 80 s and deadlines would run out at once.
        at_change_ += scaled(real - real_change_);
        real_change_ = real;
        factor_ = factor;
    }

private:
    // Reads factor_ without locking, so the caller must hold mutex_.
    Duration scaled(std::chrono::steady_clock::duration real) const {
        return std::chrono::duration_cast<Duration>(real * factor_);
    }
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point real_change_ = std::chrono::steady_clock::now();
    Duration at_change_{};
    double factor_ = 1.0;
};

// The watch, forty times faster once connected: 30 s probes every 0.75 s.
class Watch : public Supervisor {
protected:
    void SetUp() override { set_clock(clock_); }
    // Returns with the run still connected and the clock already fast. The speed changes after the
    // report, so the start isn't hurried.
    void connect() {
        start(standins::core_program(), standins::LINK, &lease, Routing());
        ASSERT_TRUE(eventually([&] { return ready().has_value() || done.load(); }));
        ASSERT_TRUE(ready());
        clock_->accelerate(40.0);
    }
    std::shared_ptr<AcceleratingClock> clock_ = std::make_shared<AcceleratingClock>();
};

TEST_F(Watch, CoreExitWhileConnectedIsXrayStopped) {
    // Set before connect(), since the core gets its environment when it is started.
    standins::ScopedEnv die("KESTRUNE_CORE_EXIT_AFTER", "1.5");
    connect();
    EXPECT_EQ(outcome(), "xray_stopped");
    EXPECT_EQ(lease.calls().back(), "restore");
}

// The flag makes is_current answer false, as if another program had changed the proxy settings.
// The run ends with a code of its own and still calls restore.
TEST_F(Watch, SettingsChangedWhileConnected) {
    connect();
    lease.current = false;
    EXPECT_EQ(outcome(), "system_proxy_changed");
    EXPECT_EQ(lease.calls().back(), "restore");
}

// The echo stays at 502, so the retry fails as well and the second failure ends the run.
TEST_F(Watch, TwoFailedProbesInARowEndTheRun) {
    connect();
    egress.set("echo", "status 502");
    EXPECT_EQ(outcome(), "probe_failed");
}

TEST_F(Watch, OneFailedProbeFollowedBySuccessKeepsTheConnection) {
    connect();
    // The start has already sent requests, so the later counts are taken relative to this one.
    const int before = egress.requests();
    egress.set("echo", "status 502");
    // The echo must be good again before the retry, which comes after 5 s / 40 = 0.125 s of real
    // time.
    ASSERT_TRUE(eventually([&] { return egress.requests() >= before + 1; }));
    egress.set("echo", "ok");
    // The retry comes 5 s (scaled) later and succeeds; the count starts again from zero.
    ASSERT_TRUE(eventually([&] { return egress.requests() >= before + 4; }));
    // Three more requests followed the failed one and the run goes on, so a single failure has no
    // lasting effect.
    EXPECT_FALSE(done.load());
    stop.set();
    EXPECT_EQ(outcome(), "returned");
}

}  // namespace
}  // namespace kestrune
