// The tray and the start with the system under Windows' own calls (Wine's, in the lane):
// - the per-user Run value written, read and removed through the real registry, and removed by
//   the client's uninstall clean-up;
// - the client started as the Run value starts it (--background), against the stand-in service,
//   core and egress: no window shows and it connects; the notification-area calls it makes,
//   traced by tray_client.exe (the client with its imports of Shell_NotifyIconW, LoadImageW and
//   TrackPopupMenu recorded), show each icon state at the small-icon size with its tooltip;
//   the menu's connection item disconnects and connects; the window's first hide while
//   connected gives the one-time balloon; the menu's "退出程序" restores the proxy and ends it.
// The lane hands over the stand-in service in KESTRUNE_TEST_SERVICE_ORIGIN (it approves a
// pairing at its first poll), the egress stand-in in KESTRUNE_TEST_EGRESS_PORT, and where the
// picture of the open menu goes in KESTRUNE_TEST_TRAY_MENU_SHOT.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/login_item.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_registry.hpp"
#include "support_screen.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::windows::to_utf8;
using platform::windows::to_wide;

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
    wchar_t buffer[2048];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Kestrune", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

void set_run_value(const std::wstring& text) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    RegSetValueExW(key, L"Kestrune", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (holds()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return holds();
}

// What a user's Run value was before the test, put back after it.
class RunValueKept : public ::testing::Test {
protected:
    void SetUp() override { kept = run_value(); }
    void TearDown() override {
        if (kept) set_run_value(*kept);
        else platform::remove_login_item();
    }
    std::optional<std::wstring> kept;
};

using LoginItemOnWindows = RunValueKept;

TEST_F(LoginItemOnWindows, TheRunValueIsWrittenReadAndRemovedAlsoByTheUninstallCleanUp) {
    const std::wstring ours = L"\"" + to_wide(platform::executable_path()) + L"\" --background";
    platform::remove_login_item();
    EXPECT_FALSE(platform::login_item_registered());

    platform::set_login_item(true);
    EXPECT_EQ(run_value(), ours);
    EXPECT_TRUE(platform::login_item_registered());
    platform::set_login_item(false);
    EXPECT_EQ(run_value(), std::nullopt);
    EXPECT_FALSE(platform::login_item_registered());

    // Another install's value: off, and replaced when switched on.
    set_run_value(L"\"C:\\Old\\Kestrune.exe\" --background");
    EXPECT_FALSE(platform::login_item_registered());
    platform::set_login_item(true);
    EXPECT_EQ(run_value(), ours);

    // The uninstaller's clean-up, by the client itself, where the client never ran.
    testing::TempFolder local;
    platform::ProcessOptions cleanup;
    cleanup.argv = {(testing::build_folder() / "src" / "Kestrune.exe").string(), "--uninstall-cleanup"};
    cleanup.extra_env = {{"LOCALAPPDATA", local.path()}};
    const auto status = platform::Process::start(cleanup)->wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(run_value(), std::nullopt) << "the clean-up left the Run value";
}

// One traced line: "notify NIM_MODIFY icon=TK tip=…".
struct Traced {
    std::string kind, message, icon, tip, info;
};

Traced parse(const std::string& line) {
    Traced t;
    std::istringstream in(line);
    in >> t.kind;
    if (t.kind != "notify") return t;
    in >> t.message;
    const auto field = [&](const std::string& name) -> std::string {
        const std::string key = " " + name + "=";
        const auto at = line.find(key);
        if (at == std::string::npos) return "";
        const auto from = at + key.size();
        // A field runs to the next field's name.
        std::size_t to = std::string::npos;
        for (const char* next : {" icon=", " tip=", " info=", " (refused)"}) {
            const auto found = line.find(next, from);
            if (found != std::string::npos && (to == std::string::npos || found < to)) to = found;
        }
        return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    };
    t.icon = field("icon");
    t.tip = field("tip");
    t.info = field("info");
    return t;
}

// Wine hands a web address to the machine's own browser: the pairing page must not open there.
class NoBrowser {
public:
    NoBrowser() {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr);
        RegSetValueExW(key_, L"winebrowser.exe", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    }
    ~NoBrowser() {
        RegDeleteValueW(key_, L"winebrowser.exe");
        RegCloseKey(key_);
    }
    NoBrowser(const NoBrowser&) = delete;
    NoBrowser& operator=(const NoBrowser&) = delete;

private:
    HKEY key_ = nullptr;
};

// The menu font of a Chinese Windows (Microsoft YaHei UI) has the menu's Chinese glyphs; Wine's
// own (Tahoma's stand-in) has none. For the picture of the menu, this machine's CJK font stands
// in for the system's menu font while the test runs.
class ChineseMenuFont {
public:
    ChineseMenuFont() {
        saved_.cbSize = sizeof(saved_);
        if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(saved_), &saved_, 0)) return;
        NONCLIENTMETRICSW metrics = saved_;
        wcscpy(metrics.lfMenuFont.lfFaceName, L"Noto Sans CJK SC");
        changed_ = SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof(metrics), &metrics, SPIF_UPDATEINIFILE);
    }
    ~ChineseMenuFont() {
        if (changed_) SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof(saved_), &saved_, SPIF_UPDATEINIFILE);
    }
    ChineseMenuFont(const ChineseMenuFont&) = delete;
    ChineseMenuFont& operator=(const ChineseMenuFont&) = delete;

private:
    NONCLIENTMETRICSW saved_{};
    bool changed_ = false;
};

class TrayOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for Wine";
        const char* origin_env = std::getenv("KESTRUNE_TEST_SERVICE_ORIGIN");
        const char* egress = std::getenv("KESTRUNE_TEST_EGRESS_PORT");
        if (!origin_env || !egress) GTEST_SKIP() << "no stand-in service or egress from the lane";
        origin = origin_env;
        ASSERT_TRUE(settings.opened());
        // The traced client with the guard beside it, the toolkit's scripts and the stand-in
        // wininet.dll (Wine's own proxy-change notification always fails).
        app = fs::path(temp.path()) / "app";
        const fs::path built = testing::build_folder() / "tests" / "tray_client";
        fs::create_directories(app);
        fs::copy_file(built / "tray_client.exe", app / "tray_client.exe");
        fs::copy(built / "lib", app / "lib", fs::copy_options::recursive);
        fs::copy_file(testing::build_folder() / "src" / "Kestrune-Guard.exe", app / "Kestrune-Guard.exe");
        fs::copy_file(testing::build_folder() / "tests" / "wininet_standin" / "wininet.dll", app / "wininet.dll");
        for (const wchar_t* program : PROGRAMS) ASSERT_TRUE(testing::prefer_native_wininet(program));
        local = fs::path(temp.path()) / "local";
        fs::create_directories(local);
        trace_file = fs::path(temp.path()) / "trace.txt";
        choice_file = fs::path(temp.path()) / "choice.txt";
        hosts = std::string(KESTRUNE_ECHO_HOST) + "=127.0.0.1:" + egress + "," + KESTRUNE_SPEED_HOST +
                "=127.0.0.1:" + egress;
        settings.set_text(L"ProxyServer", L"proxy.example:3128");
        settings.set_number(L"ProxyEnable", 0);
    }
    void TearDown() override {
        if (client) {
            client->kill();
            client->wait();
        }
        for (const wchar_t* program : PROGRAMS) testing::forget_program_defaults(program);
    }

    void start(std::vector<std::string> arguments) {
        platform::ProcessOptions launch;
        launch.argv = {(app / "tray_client.exe").string()};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.extra_env = {{"LOCALAPPDATA", local.string()},
                            {"KESTRUNE_TRAY_TRACE", trace_file.string()},
                            {"KESTRUNE_TRAY_CHOOSE", choice_file.string()},
                            {"KESTRUNE_CORE_HOSTS", hosts},
                            {"KESTRUNE_WININET_LOG", (fs::path(temp.path()) / "notified").string()}};
        if (const char* shot = std::getenv("KESTRUNE_TEST_TRAY_MENU_SHOT"))
            launch.extra_env.push_back({"KESTRUNE_TRAY_SHOT", shot});
        client = platform::Process::start(launch);
    }

    HWND window_of(const wchar_t* class_name = nullptr) {
        return testing::process_window(static_cast<DWORD>(client->pid()), class_name);
    }
    std::vector<std::string> lines() {
        std::ifstream in(trace_file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool traced(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<Traced> notifies() {
        std::vector<Traced> out;
        for (const auto& line : lines())
            if (line.rfind("notify ", 0) == 0) out.push_back(parse(line));
        return out;
    }
    // The index of the first notification from `after` on that shows `icon` with a tooltip
    // starting with `tip`; -1 when none does.
    int shown(const std::string& icon, const std::string& tip, int after = 0) {
        const auto all = notifies();
        for (int i = after; i < static_cast<int>(all.size()); ++i)
            if (all[i].icon == icon && all[i].tip.rfind(tip, 0) == 0) return i;
        return -1;
    }
    bool connected() {
        const auto server = settings.text(L"ProxyServer");
        return settings.number(L"ProxyEnable") == 1u && server && server->rfind(L"127.0.0.1:", 0) == 0;
    }
    bool restored() {
        return settings.number(L"ProxyEnable") == 0u && settings.text(L"ProxyServer") == L"proxy.example:3128";
    }
    // Opens the tray's menu as the shell does on a right click; `choice` is the entry taken.
    void open_menu(HWND tray, const std::string& choice) {
        if (!choice.empty()) std::ofstream(choice_file, std::ios::binary) << choice;
        PostMessageW(tray, WM_APP + 1, 1, WM_CONTEXTMENU);
        if (!choice.empty()) ASSERT_TRUE(eventually([&] { return !fs::exists(choice_file); })) << "no menu opened";
    }

    static constexpr const wchar_t* PROGRAMS[] = {L"tray_client.exe", L"Kestrune-Guard.exe"};
    NoBrowser no_browser;
    ChineseMenuFont menu_font;
    testing::InternetSettings settings;
    testing::TempFolder temp;
    fs::path app, local, trace_file, choice_file;
    std::string origin, hosts;
    std::unique_ptr<platform::Process> client;
};

TEST_F(TrayOnWindows, ABackgroundStartStaysHiddenConnectsAndTheTrayShowsEachStateAndRunsItsMenu) {
    // As the Run value starts the client, with the stand-ins.
    start({"--background", "--api", origin, "--xray",
           (testing::build_folder() / "tools" / "core_standin" / "xray.exe").string()});
    int looks = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!connected()) {
        ASSERT_FALSE(client->poll().has_value()) << "the client ended";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connection within 90 s";
        if (HWND main = window_of()) {
            ++looks;
            ASSERT_FALSE(IsWindowVisible(main)) << "a --background start showed its window";
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(looks, 0) << "the main window was never there to look at";
    HWND main = window_of();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(IsWindowVisible(main));

    // Each state's icon at the size the notification area shows, from the executable's frames.
    const std::string size =
        std::to_string(GetSystemMetrics(SM_CXSMICON)) + "x" + std::to_string(GetSystemMetrics(SM_CYSMICON));
    for (const char* icon : {"TK", "TRAY_CONNECTING", "TRAY_DISCONNECTED"})
        EXPECT_TRUE(traced(std::string("load ") + icon + " " + size)) << icon;
    ASSERT_TRUE(eventually([&] { return shown("TK", "Kestrune · 已连接 · ") >= 0; })) << "no connected icon";
    const auto all = notifies();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().message, "NIM_ADD");
    const int connecting = shown("TRAY_CONNECTING", "Kestrune · 正在连接…");
    ASSERT_GE(connecting, 0) << "no connecting icon";
    EXPECT_GT(shown("TK", "Kestrune · 已连接 · ", connecting), connecting);

    // The menu's connection item: the button's "断开", then "连接".
    HWND tray = window_of(L"KestruneTrayWindow");
    ASSERT_NE(tray, nullptr);
    const int before = static_cast<int>(notifies().size());
    open_menu(tray, "断开");
    EXPECT_TRUE(traced("menu 断开|-|显示主界面:default|退出程序"));
    ASSERT_TRUE(eventually([&] { return restored(); })) << "the menu's 断开 left the proxy set";
    ASSERT_TRUE(eventually([&] { return shown("TRAY_DISCONNECTED", "Kestrune · 未连接", before) >= 0; }));
    open_menu(tray, "连接");
    ASSERT_TRUE(eventually([&] { return connected(); }, 60s)) << "the menu's 连接 did not connect";
    ASSERT_TRUE(eventually([&] { return shown("TK", "Kestrune · 已连接 · ", before) >= 0; }));

    // The menu as a person sees it, for the lane's picture.
    if (std::getenv("KESTRUNE_TEST_TRAY_MENU_SHOT")) {
        SetCursorPos(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2);
        open_menu(tray, "");
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : lines())
                if (line.rfind("picture ", 0) == 0) return true;
            return false;
        })) << "no picture of the menu";
    }

    // Shown from the tray, then closed while connected: the one-time word, stored.
    const auto balloons = [&] {
        int n = 0;
        for (const auto& t : notifies()) n += !t.info.empty();
        return n;
    };
    for (int round = 0; round < 2; ++round) {
        PostMessageW(tray, WM_APP + 1, 1, NIN_SELECT);
        ASSERT_TRUE(eventually([&] { return IsWindowVisible(main) && !IsIconic(main); })) << "not shown";
        PostMessageW(main, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); })) << "not hidden";
        if (round == 0) ASSERT_TRUE(eventually([&] { return balloons() == 1; })) << "no balloon";
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(balloons(), 1) << "the word came twice";
    for (const auto& t : notifies())
        if (!t.info.empty())
            EXPECT_EQ(t.info, "Kestrune|Kestrune 仍在运行，系统代理保持开启。点击托盘图标可打开窗口。");
    EXPECT_TRUE(fs::exists(local / "Kestrune-Proxy" / "tray.dat"));

    // "退出程序": the proxy restored, the icon removed, the client ended with 0.
    open_menu(tray, "退出程序");
    const auto status = client->wait_for(40s);
    ASSERT_TRUE(status.has_value()) << "the client did not end";
    EXPECT_EQ(*status, 0);
    client.reset();
    EXPECT_TRUE(restored());
    EXPECT_EQ(notifies().back().message, "NIM_DELETE");
    // The whole trace, for the lane's log.
    for (const auto& line : lines()) std::printf("traced: %s\n", line.c_str());
}

}  // namespace
}  // namespace kestrune
