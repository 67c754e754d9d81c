// The guard end to end on Windows: Kestrune-Guard.exe --guard with the Windows stand-in core,
// the real registry, DPAPI journal, locks, mutex and kill-on-close job. The egress echo service
// runs outside Wine (its port comes in KESTRUNE_TEST_EGRESS_PORT); the WinINet notification goes
// to a stand-in wininet.dll beside a copy of the guard, since Wine's own call always fails.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_text.hpp"
#include "core/routing.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support_registry.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessOptions;
using testing::InternetSettings;
using testing::TempFolder;

const char* const LINK =
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node.kestrune.test:443?security=reality&type=tcp"
    "&sni=www.example.com&pbk=PUBLICKEY&sid=ab&fp=chrome";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool mutex_exists() {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
    if (h) CloseHandle(h);
    return h != nullptr;
}

bool port_accepts(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

class GuardOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const char* egress = std::getenv("KESTRUNE_TEST_EGRESS_PORT");
        if (!egress) GTEST_SKIP() << "no egress stand-in (KESTRUNE_TEST_EGRESS_PORT)";
        ASSERT_TRUE(settings.opened());
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        // A copy of the guard with the stand-in wininet.dll beside it.
        app = fs::path(temp.path()) / "app";
        fs::create_directories(app);
        fs::copy_file(testing::build_folder() / "src" / "Kestrune-Guard.exe", app / "Kestrune-Guard.exe");
        fs::copy_file(testing::build_folder() / "tests" / "wininet_standin" / "wininet.dll", app / "wininet.dll");
        local = fs::path(temp.path()) / "local";
        fs::create_directories(local);
        notified = fs::path(temp.path()) / "notified";
        const std::string hosts = std::string(KESTRUNE_ECHO_HOST) + "=127.0.0.1:" + egress + "," + KESTRUNE_SPEED_HOST +
                                  "=127.0.0.1:" + egress;
        // Wine takes the copy's own wininet.dll only when told so for that program (the
        // WINEDLLOVERRIDES variable of a child started from a Windows process is not read).
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, OVERRIDES, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const wchar_t order[] = L"native,builtin";
        RegSetValueExW(key, L"wininet", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
        RegCloseKey(key);
        env = {{"LOCALAPPDATA", local.string()},
               {"KESTRUNE_WININET_LOG", notified.string()},
               {"KESTRUNE_CORE_HOSTS", hosts}};
        settings.set_text(L"ProxyServer", L"proxy.example:3128");
        settings.set_number(L"ProxyEnable", 0);
    }
    void TearDown() override {
        if (guard) {
            guard->kill();
            guard->wait();
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\Kestrune-Guard.exe");
    }

    static constexpr const wchar_t* OVERRIDES = L"Software\\Wine\\AppDefaults\\Kestrune-Guard.exe\\DllOverrides";

    fs::path journal() const { return local / "Kestrune-Proxy" / "proxy-restore.dat"; }

    // Starts the guard and reads its lines up to the ready report.
    Json start_until_ready() {
        ProcessOptions launch;
        launch.argv = {(app / "Kestrune-Guard.exe").string(), "--guard"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.extra_env = env;
        launch.flags = platform::PROCESS_FLAGS;
        guard = Process::start(launch);
        Json request = {{"xray", (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()},
                        {"link", LINK},
                        {"routing", Routing().to_data()}};
        guard->write_input(dump_json(request) + "\n");
        std::vector<Json> lines;
        for (std::string line; guard->read_line(line);) {
            lines.push_back(parse_json(line));
            if (lines.back().contains("access")) lines.pop_back();
            else if (lines.back().contains("ready") || lines.back().contains("error")) break;
        }
        std::string seen;
        for (const auto& l : lines) seen += dump_json(l) + "\n";

        EXPECT_EQ(lines.size(), 3u) << seen;
        if (lines.size() != 3) return Json::object();
        EXPECT_EQ(lines[0], (Json{{"stage", "probe"}}));
        EXPECT_EQ(lines[1], (Json{{"stage", "system_proxy"}}));
        EXPECT_EQ(lines[2].value("exit_ip", ""), "203.0.113.9") << seen;
        return lines[2];
    }

    void expect_leased(const Json& ready) {
        int port = ready.value("port", 0);
        std::string endpoint = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(settings.text(L"ProxyServer"), std::wstring(endpoint.begin(), endpoint.end()));
        EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);
        EXPECT_TRUE(fs::exists(journal()));
        EXPECT_TRUE(mutex_exists());
        EXPECT_EQ(read_text(notified), "95\n37\n");
    }

    void expect_restored() {
        EXPECT_EQ(settings.text(L"ProxyServer"), L"proxy.example:3128");
        EXPECT_EQ(settings.number(L"ProxyEnable"), 0u);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(read_text(notified), "95\n37\n95\n37\n");
    }

    InternetSettings settings;
    TempFolder temp;
    fs::path app, local, notified;
    std::vector<std::pair<std::string, std::string>> env;
    std::unique_ptr<Process> guard;
};

TEST_F(GuardOnWindows, ReadyThenStoppedByClosingItsInput) {
    Json ready = start_until_ready();
    ASSERT_TRUE(ready.contains("ready"));
    expect_leased(ready);

    guard->close_input();
    auto status = guard->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string rest = guard->read_all_output();
    EXPECT_EQ(rest.find("error"), std::string::npos) << rest;
    guard.reset();
    expect_restored();
    EXPECT_FALSE(mutex_exists());
    EXPECT_FALSE(port_accepts(ready["port"].get<int>()));
}

TEST_F(GuardOnWindows, KilledThenRecoveredByRecoverProxy) {
    Json ready = start_until_ready();
    ASSERT_TRUE(ready.contains("ready"));
    expect_leased(ready);
    const int port = ready["port"].get<int>();
    EXPECT_TRUE(port_accepts(port));

    guard->kill();
    guard->wait();
    guard.reset();
    // The job ended the core with its owner; the settings and the journal stay for recovery.
    bool core_gone = false;
    for (int i = 0; i < 50 && !core_gone; ++i) {
        core_gone = !port_accepts(port);
        if (!core_gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(core_gone);
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);

    ProcessOptions launch;
    launch.argv = {(app / "Kestrune-Guard.exe").string(), "--recover-proxy"};
    launch.extra_env = env;
    launch.flags = platform::PROCESS_FLAGS;
    auto recovery = Process::start(launch);
    auto status = recovery->wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    expect_restored();
    EXPECT_FALSE(mutex_exists());
}

}  // namespace
}  // namespace kestrune
