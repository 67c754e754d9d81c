// The speed test through the stand-in core and the stand-in speed-test service.
#include "core/nodes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "base/clock.hpp"
#include "platform/process.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

const std::string TOOLS = std::string(KESTRUNE_BINARY_DIR) + "/tools";
const std::string XRAY = TOOLS + "/core_standin/xray";
// The guard each measured core runs under, as the client's own.
const std::string GUARD = std::string(KESTRUNE_BINARY_DIR) + "/src/Kestrune-Guard";
const std::string LINK =
    "vless://0f8b3c2e-1d4a-4e5b-9c6d-7a8b9c0d1e2f@127.0.0.1:9?security=reality&type=tcp&sni=a.example&pbk=KEY#n";

// The egress stand-in serves both the echo and the speed-test host; its mode file steers it.
class SpeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One file per process: CTest runs the cases of this suite in parallel processes.
        mode_file = (fs::path(::testing::TempDir()) / ("kestrune-speed-modes-" + std::to_string(::getpid()))).string();
        std::ofstream(mode_file, std::ios::trunc);
        platform::ProcessOptions launch;
        launch.argv = {TOOLS + "/egress/egress", "--mode-file", mode_file};
        launch.stdout_pipe = true;
        egress = platform::Process::start(launch).release();
        std::string line;
        ASSERT_TRUE(egress->read_line(line));
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        const std::string target = "127.0.0.1:" + line.substr(5);
        // The core inherits this and reaches the two host names at the stand-in.
        ::setenv("KESTRUNE_CORE_HOSTS",
                 (std::string(KESTRUNE_ECHO_HOST) + ":443=" + target + "," + SPEED_HOST + ":443=" + target).c_str(), 1);
    }
    static void TearDownTestSuite() {
        egress->kill();
        egress->wait();
        delete egress;
        ::unsetenv("KESTRUNE_CORE_HOSTS");
        fs::remove(mode_file);
    }
    void TearDown() override {
        set_clock(nullptr);
        modes("");
        ::unsetenv("KESTRUNE_CORE_LISTEN_DELAY_MS");
    }

    static void modes(const std::string& text) { std::ofstream(mode_file, std::ios::trunc) << text; }

    SpeedResult measure(const std::string& xray = XRAY) {
        Node node{std::string(64, '0'), "n", "127.0.0.1:9", LINK};
        return speed_test(xray, node, stop, GUARD);
    }
    // Sets the stop flag after `delay` of real time, from another thread.
    std::thread stop_after(std::chrono::milliseconds delay) {
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            stop.set();
        });
    }

    static inline platform::Process* egress = nullptr;
    static inline std::string mode_file;
    CancelFlag stop;
};

TEST_F(SpeedTest, FullSampleGivesLatencyAndSpeed) {
    const SpeedResult result = measure();
    ASSERT_TRUE(result.latency);
    ASSERT_TRUE(result.speed);
    EXPECT_GE(*result.latency, 0);
    EXPECT_LT(*result.latency, 5000);
    EXPECT_GT(*result.speed, 1.0);  // loopback moves far more than a megabit a second
}

TEST_F(SpeedTest, WhatCouldNotBeMeasuredIsAbsent) {
    struct Case {
        const char* mode;
        bool latency;
    };
    for (const Case& c : {Case{"down 404", false}, Case{"down short", true}, Case{"echo status 500", false}}) {
        modes(c.mode);
        const SpeedResult result = measure();
        EXPECT_EQ(result.latency.has_value(), c.latency) << c.mode;
        EXPECT_FALSE(result.speed) << c.mode;
    }
    EXPECT_EQ(measure(XRAY + "-missing"), SpeedResult{});
}

TEST_F(SpeedTest, StopDuringTheDownloadKeepsTheLatency) {
    modes("down slow");  // a whole sample would take about 50 s
    const auto begun = std::chrono::steady_clock::now();
    std::thread stopper = stop_after(std::chrono::milliseconds(1500));
    const SpeedResult result = measure();
    stopper.join();
    EXPECT_TRUE(result.latency);
    EXPECT_FALSE(result.speed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
}

TEST_F(SpeedTest, StopBeforeTheCoreIsReadyMeasuresNothing) {
    ::setenv("KESTRUNE_CORE_LISTEN_DELAY_MS", "3000", 1);
    std::thread stopper = stop_after(std::chrono::milliseconds(300));
    EXPECT_EQ(measure(), SpeedResult{});
    stopper.join();
}

TEST_F(SpeedTest, ReadingEndsTwelveSecondsAfterTheHeader) {
    // On a clock ten times fast the 12 s limit passes in about 1.2 s of a 50 s download.
    set_clock(std::make_shared<ScaledClock>(10.0));
    modes("down slow");
    const auto begun = std::chrono::steady_clock::now();
    const SpeedResult result = measure();
    EXPECT_TRUE(result.latency);
    EXPECT_FALSE(result.speed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(8));
}

}  // namespace
}  // namespace kestrune
