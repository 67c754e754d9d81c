// HTTPS from the Windows build: the client's HTTP layer (libcurl over Schannel) reaches the egress
// stand-in outside Wine, directly and through the stand-in core's proxy, and trusts it through
// the compiled-in test CA. The guard's probe, the installer's guard and the update road all stand
// on this; when it fails, curl's own account of the transfer is printed ("diagnosis:" lines), since
// "probe_failed" alone does not say whether the connection, the handshake or the chain broke.
#include <winsock2.h>
#include <windows.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "base/json_text.hpp"
#include "core/core_contract.hpp"
#include "core/http.hpp"
#include "core/xray_config.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::NODE_LINK;

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* out) {
    if (type == CURLINFO_TEXT) static_cast<std::string*>(out)->append(data, size);
    return 0;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string now_utc() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

// The same transfer told by curl itself: its error buffer and informational lines, and what the
// test build trusts, each line marked for the lane's summary.
std::string diagnosis(const std::string& url, const std::string& proxy) {
    std::string trace;
    char error[CURL_ERROR_SIZE] = {};
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, http::trusted_ca_file().c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &trace);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    const CURLcode code = curl_easy_perform(e);
    curl_easy_cleanup(e);
    std::error_code ec;
    std::ostringstream out;
    out << "diagnosis: " << url << (proxy.empty() ? "" : " through " + proxy) << ": curl " << code << " "
        << curl_easy_strerror(code) << ": " << error << "\n"
        << "diagnosis: Windows time " << now_utc() << "; trusted CA " << http::trusted_ca_file() << " ("
        << fs::file_size(http::trusted_ca_file(), ec) << " bytes" << (ec ? ", " + ec.message() : "") << ")\n";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) out << "diagnosis: " << line << "\n";
    return out.str();
}

class HttpsOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const char* egress = std::getenv("KESTRUNE_TEST_EGRESS_PORT");
        if (!egress) GTEST_SKIP() << "no egress stand-in (KESTRUNE_TEST_EGRESS_PORT)";
        ASSERT_GT(std::atoi(egress), 0) << "the egress stand-in gave no port";
        url = "https://127.0.0.1:" + std::string(egress) + "/";
    }
    // A core a failed assertion left running ends with the test.
    void TearDown() override {
        if (!core) return;
        core->kill();
        core->wait();
    }

    // The echo answer through the client's own HTTP layer, or the failure with curl's account.
    void expect_answer(const std::string& target, const std::string& proxy) {
        http::Request request;
        request.url = target;
        request.proxy = proxy;
        request.timeout = 10s;
        try {
            http::Response response = http::Client().open(request);
            EXPECT_EQ(response.status(), 200);
            EXPECT_EQ(response.read_up_to(64), "203.0.113.9\n");
        } catch (const std::exception& error) {
            ADD_FAILURE() << target << ": " << error.what() << "\n" << diagnosis(target, proxy);
        }
    }

    std::string url;
    std::unique_ptr<platform::Process> core;
};

TEST_F(HttpsOnWindows, TheEgressAnswersDirectly) { expect_answer(url, ""); }

TEST_F(HttpsOnWindows, TheEgressAnswersThroughTheStandInCoresProxy) {
    // The core's HTTP inbound and its node, as the guard's probe reaches the egress.
    const int port = platform::bind_free_loopback_port();
    const std::string config = dump_json(xray_config(NODE_LINK, port));
    platform::ProcessOptions launch;
    launch.argv = {(testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()};
    for (auto arg : core_contract::RUN_ARGS) launch.argv.emplace_back(arg);
    launch.stdin_pipe = true;
    launch.extra_env.emplace_back("KESTRUNE_CORE_HOSTS", std::string(KESTRUNE_ECHO_HOST) +
                                                             "=127.0.0.1:" + std::getenv("KESTRUNE_TEST_EGRESS_PORT"));
    core = platform::Process::start(launch);
    core->write_input(config);
    core->close_input();
    bool open = false;
    for (int i = 0; i < 400 && !open; ++i) {
        open = platform::connect_loopback(port, 200ms);
        if (!open) Sleep(10);
    }
    ASSERT_TRUE(open) << "the stand-in core did not open its port";
    expect_answer("https://" + std::string(KESTRUNE_ECHO_HOST) + "/", "http://127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace kestrune
