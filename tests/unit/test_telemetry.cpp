/*
 * Checks how the core's output becomes figures for the user: log lines are reduced to access
 * records, the answer of the statistics query is parsed into counters for three routes, and
 * counters are turned into rates and readable sizes. The parsing tests pass text straight in. The
 * query tests put a shell script in the core's place and run it as a real process, so exit status,
 * time limit and clean-up are covered too. Two tests change state of the whole process, the time
 * zone and the clock, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.hpp"
#include "core/telemetry.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// The form of a stamp made at parsing, with exactly six fraction digits. Stamps taken from a line
// are compared as text instead, since they may have fewer digits or none.
const std::regex LOCAL_STAMP(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6})");

// The routes stand in the order proxy, direct, block, and each pair is uplink, then downlink.
TrafficCounters counters(std::array<TrafficPair, 3> routes) { return TrafficCounters{routes}; }

}  // namespace

TEST(AccessRecord, ReducesClientLines) {
    struct Case {
        std::string line;
        std::string stamp;  // empty: the local time at parsing
        std::string route, destination;
    } cases[] = {
        {"2024/01/02 15:04:05.123456 from 127.0.0.1:50000 accepted tcp:Example.COM:443 [client -> proxy]\n",
         "2024/01/02 15:04:05.123456", "proxy", "example.com:443"},
        {"2024/01/02 15:04:05 accepted udp:8.8.8.8:53 [client >> direct]\r\n", "2024/01/02 15:04:05", "direct",
         "8.8.8.8:53"},
        {"2024/01/02 15:04:05.1\taccepted tcp:[2001:DB8::1]:443 [client ==> block] email: x", "2024/01/02 15:04:05.1",
         "block", "[2001:db8::1]:443"},
        {"accepted tcp:example.com [client -> proxy]", "", "proxy", "example.com:443"},
        {"accepted http://example.com [client -> proxy]", "", "proxy", "example.com:80"},
        {"accepted tcp:http://example.com:0 [client -> proxy]", "", "proxy", "example.com:80"},
        {"accepted https://example.com [client -> proxy]", "", "proxy", "example.com:443"},
        {"accepted example.com:0 [client -> proxy]", "", "proxy", "example.com:443"},
        {"accepted example.com: [client -> proxy]", "", "proxy", "example.com:443"},
        {"accepted tcp:user:secret@Host_1.example:8080 [client -> direct]", "", "direct", "host_1.example:8080"},
        {"accepted tcp:[::1]:00080 [client -> proxy]", "", "proxy", "[::1]:80"},
        {"-accepted tcp:a.b:1 [client -> proxy]", "", "proxy", "a.b:1"},
        {"\xff\xfe junk accepted tcp:a.b:1 [client -> proxy] trailing \xff", "", "proxy", "a.b:1"},
        // An earlier "accepted" that is no access line does not hide a later one.
        {"accepted x accepted tcp:a.b:2 [client -> block]", "", "block", "a.b:2"},
        // Seven fraction digits, or no white space after the stamp: not a timestamp.
        {"2024/01/02 15:04:05.1234567 accepted tcp:a.b:3 [client -> proxy]", "", "proxy", "a.b:3"},
        {"2024/01/02 15:04:05:accepted tcp:a.b:3 [client -> proxy]", "", "proxy", "a.b:3"},
        {" 2024/01/02 15:04:05 accepted tcp:a.b:3 [client -> proxy]", "", "proxy", "a.b:3"},
        {"accepted " + std::string(253, 'h') + ":1 [client -> proxy]", "", "proxy", std::string(253, 'h') + ":1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto record = access_record(c.line);
        // The lines below read the record, so a missing one has to end the test here.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->route, c.route);
        EXPECT_EQ(record->destination, c.destination);
        if (c.stamp.empty()) EXPECT_TRUE(std::regex_match(record->timestamp, LOCAL_STAMP)) << record->timestamp;
        else EXPECT_EQ(record->timestamp, c.stamp);
    }
}

// Each line differs from a usable one in a detail: another inbound or route, different spacing, a
// letter, digit or underscore right before "accepted", a port above 65535, or a host that is
// malformed or longer than 253 characters.
TEST(AccessRecord, DropsOtherLinesAndUnusableDestinations) {
    // The literal with the non-ASCII host is split in two because a hexadecimal escape takes every
    // hex digit that follows: the "c" of "cher" would become part of \xbc.
    const std::string dropped[] = {
        "",
        "2024/01/02 15:04:05 [Info] app/dispatcher: taking detour [proxy]",
        "accepted tcp:a.b:443 [probe -> probe]",
        "accepted tcp:a.b:443 [probe -> proxy]",
        "accepted tcp:a.b:443 [api -> api]",
        "accepted tcp:a.b:443 [client -> probe]",
        "accepted tcp:a.b:443 [client -> dns]",
        "accepted tcp:a.b:443 [client => proxy]",
        "accepted tcp:a.b:443 [client -> proxy",
        "accepted tcp:a.b:443 [client ->proxy]",
        "accepted tcp:a.b:443  [client -> proxy]",
        "accepted  tcp:a.b:443 [client -> proxy]",
        "accepted\ttcp:a.b:443 [client -> proxy]",
        "xaccepted tcp:a.b:443 [client -> proxy]",
        "_accepted tcp:a.b:443 [client -> proxy]",
        "9accepted tcp:a.b:443 [client -> proxy]",
        "Accepted tcp:a.b:443 [client -> proxy]",
        "accepted tcp:a.b:65536 [client -> proxy]",
        "accepted tcp:a.b:-1 [client -> proxy]",
        "accepted tcp:a.b:8o [client -> proxy]",
        "accepted tcp:[1.2.3.4]:443 [client -> proxy]",
        "accepted tcp:[::1:443 [client -> proxy]",
        "accepted tcp:::1]:443 [client -> proxy]",
        "accepted tcp:[fe80::1%25eth0]:443 [client -> proxy]",
        "accepted tcp:b\xc3\xbc"
        "cher.de:443 [client -> proxy]",
        "accepted tcp:a*b.c:443 [client -> proxy]",
        "accepted tcp::443 [client -> proxy]",
        "accepted tcp:user@:443 [client -> proxy]",
        "accepted " + std::string(254, 'h') + ":1 [client -> proxy]",
        // The first match decides, even when a later one would be usable.
        "accepted tcp:a%b:1 [client -> proxy] accepted tcp:ok.example:1 [client -> proxy]",
    };
    for (const auto& line : dropped) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(access_record(line));
    }
}

// In a POSIX TZ value the sign counts westwards, so "UTC-8" is ahead of UTC: 20:00 UTC is 04:00 on
// the next local day.
TEST(AccessRecord, StampsUndatedLinesWithLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-8", 1);  // eight hours east of UTC, no zone data needed
    ::tzset();
    auto expected_hour = [] {
        // Adds the offset by hand and formats as UTC, so the expected hour doesn't depend on the
        // time zone setting under test.
        std::time_t now = std::time(nullptr) + 8 * 3600;
        std::tm t{};
        ::gmtime_r(&now, &t);
        char text[32];
        std::strftime(text, sizeof text, "%Y/%m/%d %H", &t);
        return std::string(text);
    };
    // Taken before and after the call, as the hour may turn in between; either one is accepted.
    std::string before = expected_hour();
    auto record = access_record("accepted tcp:a.b:1 [client -> proxy]");
    std::string after = expected_hour();
    // The zone is put back ahead of the assertions, because a failed ASSERT leaves the test at
    // once and later tests would run with the changed zone.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(record);
    ASSERT_TRUE(std::regex_match(record->timestamp, LOCAL_STAMP)) << record->timestamp;
    // The first 13 characters are the date and the hour, "YYYY/MM/DD HH", the same form as
    // expected_hour gives.
    std::string hour = record->timestamp.substr(0, 13);
    EXPECT_TRUE(hour == before || hour == after) << record->timestamp << " vs " << before;
    EXPECT_EQ(dump_json(AccessRecord{"t", "proxy", "a.b:1"}.to_data()), R"(["t", "proxy", "a.b:1"])");
}

// Numbers may come as JSON numbers or as text. Fractions are cut off, so 1.9 counts as 1; a
// missing value is 0; and of two entries with the same name the later one stands, so block's
// uplink is 6 and not 11. Names outside the three routes are passed over.
TEST(TrafficStats, ParsesTheQueryOutput) {
    auto six = parse_traffic_stats(R"({"stat": [
        {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 10},
        {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": "20"},
        {"name": "outbound>>>direct>>>traffic>>>uplink", "value": 1.9},
        {"name": "outbound>>>direct>>>traffic>>>downlink"},
        {"name": "outbound>>>block>>>traffic>>>uplink", "value": 5},
        {"name": "outbound>>>block>>>traffic>>>uplink", "value": "+6"},
        {"name": "outbound>>>block>>>traffic>>>downlink", "value": 123456789012},
        {"name": "outbound>>>probe>>>traffic>>>uplink", "value": 99},
        {"name": "inbound>>>client>>>traffic>>>uplink", "value": 98}
    ]})");
    ASSERT_TRUE(six);
    EXPECT_EQ(*six, counters({{{10, 20}, {1, 0}, {6, 123456789012}}}));
    EXPECT_EQ(six->at("block").downlink, 123456789012);
    // The probe's counter was in the input but has no place in the result, so asking for it
    // throws.
    EXPECT_THROW(six->at("probe"), std::out_of_range);

    // An answer without any counters is valid and means zero on every route. It must stay distinct
    // from the failures below, which give no result.
    EXPECT_EQ(parse_traffic_stats("{}\n"), TrafficCounters{});
    EXPECT_EQ(parse_traffic_stats(R"({"stat": []})"), TrafficCounters{});

    // One bad entry spoils the whole answer, even beside a good one or under a name that isn't
    // read. The value -0.5 shows that the sign is judged before the fraction is cut off, since
    // cutting first would give an acceptable 0.
    const std::string absent[] = {
        "",
        "not json",
        "[]",
        R"({"stat": null})",
        R"({"stat": {}})",
        R"({"stat": [1]})",
        R"({"stat": [{"value": 1}]})",
        R"({"stat": [{"name": 5, "value": 1}]})",
        R"({"stat": [{"name": "x", "value": true}]})",
        R"({"stat": [{"name": "x", "value": null}]})",
        R"({"stat": [{"name": "x", "value": "1.5"}]})",
        R"({"stat": [{"name": "x", "value": "12abc"}]})",
        R"({"stat": [{"name": "x", "value": ""}]})",
        R"({"stat": [{"name": "x", "value": [1]}]})",
        R"({"stat": [{"name": "x", "value": 1e300}]})",
        // A byte count below zero, in each of its forms, even on a counter that is not read.
        R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "-5"}]})",
        R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": -5}]})",
        R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": -2.7}]})",
        R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": -0.5}]})",
        R"({"stat": [{"name": "x", "value": "-1"}]})",
        R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 1}, {"name": "x", "value": "no"}]})",
    };
    for (const auto& output : absent) {
        SCOPED_TRACE(output);
        EXPECT_FALSE(parse_traffic_stats(output));
    }
}

// Gives each test a folder for the script and the files it writes, and a clock twenty times as
// fast. The helpers that wait for processes sleep in real time, whatever the clock says.
class TrafficQuery : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kestrune-stats-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        set_clock(std::make_shared<ScaledClock>(20.0));  // the 4 s limit passes in 0.2 s
    }
    void TearDown() override {
        // The clock belongs to the whole process, so it has to go back before other tests run.
        set_clock(nullptr);
        fs::remove_all(dir_);
    }

    // A stand-in core: a shell script whose body plays the query.
    std::string core(const std::string& body) {
        auto path = dir_ / "xray";
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it is run. Each call overwrites the script of the call before.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    std::string file(const std::string& name) { return (dir_ / name).string(); }
    // Gives 0 when the file is missing or holds no number. kill(0, 0) addresses the caller's own
    // process group and succeeds, so gone() then reports false and the test fails instead of
    // passing without a pid.
    long pid_in(const std::string& name) {
        std::ifstream in(file(name));
        long pid = 0;
        in >> pid;
        return pid;
    }
    // Gone, not a zombie: kill(pid, 0) still succeeds on an unreaped child.
    static bool gone(long pid) {
        // 200 tries, 10 ms apart, allow about 2 s of real time.
        for (int i = 0; i < 200; ++i) {
            // Just ESRCH means that no such process exists; another error, such as a missing
            // permission, would mean that it does.
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Killed: an orphan is reaped by whoever adopted it, outside our control, so a zombie counts.
    static bool dead(long pid) {
        for (int i = 0; i < 200; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            // No entry to read means that the process has been reaped already.
            if (!std::getline(stat, text)) return true;
            // The command name stands in parentheses and may contain ")" itself, so the last one
            // is searched. The state letter is two characters on: in "12 (sleep) Z 1" it is the Z.
            auto close = text.rfind(')');
            if (close != std::string::npos && text.substr(close + 2, 1) == "Z") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path dir_;
};

// The script saves its arguments to a file and prints one counter, so the test sees both sides of
// the call: the command line that was built and the figure that was read.
TEST_F(TrafficQuery, RunsTheStatisticsQuery) {
    std::string xray =
        core("echo \"$@\" > '" + file("args") +
             "'\n"
             "echo '{\"stat\": [{\"name\": \"outbound>>>direct>>>traffic>>>downlink\", \"value\": \"7\"}]}'");
    auto result = traffic_stats(xray, 10085);
    ASSERT_TRUE(result);
    // The single counter printed is direct's downlink, given as the text "7"; everything else
    // stays 0.
    EXPECT_EQ(*result, counters({{{0, 0}, {0, 7}, {0, 0}}}));
    std::ifstream args(file("args"));
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "api statsquery --server=127.0.0.1:10085 -pattern outbound>>>");
}

// A program that can't be started, a failing exit status, an unreadable answer and death by a
// signal all give no result. The second prints "{}", which would parse as zero counters, so there
// the exit status alone decides.
TEST_F(TrafficQuery, EveryFailureIsAbsent) {
    EXPECT_FALSE(traffic_stats(file("missing"), 1));
    EXPECT_FALSE(traffic_stats(core("echo '{}'; exit 1"), 1));
    EXPECT_FALSE(traffic_stats(core("echo garbage"), 1));
    EXPECT_FALSE(traffic_stats(core("kill -9 $$"), 1));
}

// In the rows with exec, the sleep takes over the shell's process id, so the pid file names the
// process that hangs. In the row with a child, the shell and its sleep have separate ids, and both
// have to be gone.
TEST_F(TrafficQuery, AHangingQueryIsKilledAndReaped) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        // Prints its answer and never exits.
        {"silent", "echo $$ > '" + file("pid") + "'; echo '{}'; exec sleep 30"},
        // Leaves a child holding the output open after the shell itself is gone.
        {"child", "echo $$ > '" + file("pid") + "'; sleep 30 & echo $! > '" + file("child") + "'; wait"},
        // Closes its output and hangs on.
        {"closed", "echo $$ > '" + file("pid") + "'; exec >&-; exec sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row writes no child file, so one left from the row before would have its old
        // pid checked again.
        fs::remove(file("child"));
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(traffic_stats(core(c.body), 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 30 s sleep
        // Stricter than the check for the child: the shell was started by the query itself, which
        // has to reap it as well as kill it.
        EXPECT_TRUE(gone(pid_in("pid")));
        if (fs::exists(file("child"))) {
            EXPECT_TRUE(dead(pid_in("child")));
        }
    }
}

// The unit is chosen before rounding, so 1048575 is still below 1 MiB and shows as 1024.0 KiB.
// Whole bytes are rounded half to even as well: 2.5 gives 2 and 3.5 gives 4. Negative values stay
// in bytes, and TiB is the largest unit.
TEST(FormatBytes, BinaryUnitsRoundedHalfToEven) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {2.5, "2 B"},
        {3.5, "4 B"},
        {1023, "1023 B"},
        {1023.5, "1024 B"},
        {-5, "-5 B"},
        {-4096, "-4096 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {123456789, "117.7 MiB"},
        {1073741824.0 * 3, "3.0 GiB"},
        {1099511627776.0, "1.0 TiB"},
        {1099511627776.0 * 2048, "2048.0 TiB"},
        {1024 * 1.25, "1.2 KiB"},  // exactly 1.25: half to even
        {1024 * 1.35, "1.4 KiB"},  // 1.35 is just above in binary
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.value), c.text) << c.value;
}

TEST(TrafficRate, SumsIncreasesPerSecond) {
    auto previous = counters({{{100, 1000}, {10, 10}, {0, 0}}});
    auto latest = counters({{{300, 5000}, {30, 10}, {0, 4}}});
    // Upwards, (200 + 20 + 0) / 2 s = 110; downwards, (4000 + 0 + 4) / 2 s = 2002.
    EXPECT_EQ(traffic_rate(previous, latest, 2.0), (std::pair<double, double>{110.0, 2002.0}));
    // Without a positive time span there is no rate to compute, so the result is zero instead of a
    // division by zero or a negative rate.
    EXPECT_EQ(traffic_rate(previous, latest, 0.0), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(traffic_rate(previous, latest, -1.0), (std::pair<double, double>{0.0, 0.0}));
    // A new core starts its counters again: that route's drop counts as no traffic.
    auto restarted = counters({{{50, 6000}, {40, 0}, {0, 4}}});
    // Each direction is judged by itself: proxy's uplink falls from 300 to 50 and adds nothing,
    // while its downlink still adds 1000. Direct adds 10 upwards, and its fall from 10 to 0
    // downwards counts as 0.
    EXPECT_EQ(traffic_rate(latest, restarted, 1.0), (std::pair<double, double>{10.0, 1000.0}));
}
