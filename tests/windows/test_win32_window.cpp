// Kestrune.exe opens its main window under Windows' own windowing (Wine's, in the lane): the
// statically linked toolkit finds its scripts and resources beside the executable. A hidden
// window comes back from the tray icon's selection and from a second start of the client.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/show_request.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_screen.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Carries the process id into visit and the title out of it. An empty title means that no matching
// window has been found yet.
struct Search {
    DWORD pid;
    std::wstring title;
};

// Called by EnumWindows for each top-level window: TRUE goes on to the next one, FALSE ends the
// enumeration. rfind with position 0 tests only the start of the title.
BOOL CALLBACK visit(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<Search*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search.pid || !IsWindowVisible(window)) return TRUE;
    wchar_t title[256] = L"";
    GetWindowTextW(window, title, 256);
    if (std::wstring(title).rfind(L"Kestrune", 0) != 0) return TRUE;
    search.title = title;
    return FALSE;
}

TEST(WindowOnWindows, MainWindowOpens) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    testing::TempFolder local;
    platform::ProcessOptions launch;
    launch.argv = {(testing::build_folder() / "src" / "Kestrune.exe").string(), "--api", "http://127.0.0.1:9", "--xray",
                   local.file("no-core.exe")};
    launch.extra_env = {{"LOCALAPPDATA", local.path()}};
    auto client = platform::Process::start(launch);
    Search search{static_cast<DWORD>(client->pid()), L""};
    // Waits about 30 seconds at most, 300 rounds of 100 ms, and gives up early if the client
    // exits.
    for (int i = 0; i < 300 && search.title.empty() && !client->poll(); ++i) {
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        if (search.title.empty()) std::this_thread::sleep_for(100ms);
    }
    // The message is evaluated only when the check fails, so poll() is dereferenced only when it
    // holds an exit code.
    EXPECT_FALSE(client->poll().has_value()) << "the client ended with " << *client->poll();
    // Stricter than the search, which accepts any title starting with the bare name. It also fails
    // when the wait ran out and the title is still empty.
    EXPECT_EQ(search.title.rfind(L"Kestrune \u00B7 ", 0), 0u);
    client->kill();
    client->wait();
}

// The client over a data folder of its own, without a service or a core.
std::unique_ptr<platform::Process> start_client(const testing::TempFolder& local) {
    platform::ProcessOptions launch;
    launch.argv = {(testing::build_folder() / "src" / "Kestrune.exe").string(), "--api", "http://127.0.0.1:9", "--xray",
                   local.file("no-core.exe")};
    launch.extra_env = {{"LOCALAPPDATA", local.path()}};
    return platform::Process::start(launch);
}

HWND window_of(const platform::Process& client, const wchar_t* class_name = nullptr) {
    return testing::process_window(static_cast<DWORD>(client.pid()), class_name);
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 15s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (holds()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return holds();
}

// On the screen and not minimised. Without a ready tray icon the close button minimises
// instead of hiding, so a window is hidden when either holds.
bool shown(HWND window) { return IsWindowVisible(window) && !IsIconic(window); }

class HiddenWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for Wine";
        client = start_client(local);
        ASSERT_TRUE(eventually([&] { return (main = window_of(*client)) && shown(main); }, 30s))
            << "the main window never showed";
    }
    void TearDown() override {
        if (!client) return;
        client->kill();
        client->wait();
    }
    // The title bar's close button.
    void hide() {
        PostMessageW(main, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !shown(main); })) << "closing left the window on the screen";
    }

    testing::TempFolder local;
    std::unique_ptr<platform::Process> client;
    HWND main = nullptr;
};

TEST_F(HiddenWindow, SelectingTheTrayIconShowsIt) {
    HWND tray = nullptr;
    ASSERT_TRUE(eventually([&] { return (tray = window_of(*client, L"KestruneTrayWindow")) != nullptr; }));
    // What the shell sends the icon's window for one left click, and for Enter or Space on it.
    for (const LPARAM selection : {NIN_SELECT, NIN_KEYSELECT}) {
        SCOPED_TRACE(selection == NIN_SELECT ? "NIN_SELECT" : "NIN_KEYSELECT");
        hide();
        PostMessageW(tray, WM_APP + 1, 1, selection);
        EXPECT_TRUE(eventually([&] { return shown(main); })) << "the selection left the window hidden";
    }
}

TEST_F(HiddenWindow, ASecondStartShowsItAndEndsWithZero) {
    hide();
    auto second = start_client(local);
    const auto status = second->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << "the second start is still running (a box?)";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(eventually([&] { return shown(main); })) << "the second start left the window hidden";
    EXPECT_FALSE(client->poll().has_value()) << "the running client ended";
    if (const char* shot = std::getenv("KESTRUNE_TEST_SECOND_START_SHOT")) {
        std::this_thread::sleep_for(1s);  // the window's first paint after it came back
        testing::save_screen(platform::windows::to_wide(shot));
    }
}

std::wstring user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// What the installer does to close a running client: set the user's quit event. False when no
// window process has it open.
bool request_quit() {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Local\\Kestrune.Quit." + user_sid()).c_str());
    if (!event) return false;
    const bool set = SetEvent(event);
    CloseHandle(event);
    return set;
}

bool mutex_exists() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
    if (mutex) CloseHandle(mutex);
    return mutex != nullptr;
}

TEST_F(HiddenWindow, AQuitRequestEndsItLikeTheTraysExit) {
    hide();
    ASSERT_TRUE(mutex_exists());
    ASSERT_TRUE(request_quit()) << "the window has no quit channel";
    const auto status = client->wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the client is still running";
    EXPECT_EQ(*status, 0);
    client.reset();
    EXPECT_FALSE(mutex_exists());
    EXPECT_FALSE(request_quit()) << "the channel outlived the window";
}

TEST(ShowChannelOnWindows, OnlyTheUsersOwnEventCarriesARequest) {
    testing::TempFolder local;
    {
        platform::ShowRequests window(local.path());
        EXPECT_FALSE(window.take());
        ASSERT_TRUE(platform::request_show(local.path(), 150));
        EXPECT_TRUE(window.take());
        EXPECT_FALSE(window.take());
    }
    EXPECT_FALSE(platform::request_show(local.path(), 150)) << "the event went with the window";
    {
        platform::ShowRequests window(local.path());
        EXPECT_FALSE(window.take_quit());
        ASSERT_TRUE(request_quit());
        EXPECT_TRUE(window.take_quit());
        EXPECT_FALSE(window.take_quit());
        EXPECT_FALSE(window.take()) << "a quit request is no request to show";
    }

    // The name taken first by an event that someone else owns (here the Administrators group,
    // which this account may name as owner) and that everyone may set.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    for (const wchar_t* kind : {L"Show", L"Quit"}) {
        SCOPED_TRACE(kind);
        HANDLE squatter = CreateEventW(&attributes, FALSE, FALSE,
                                       (L"Local\\Kestrune." + std::wstring(kind) + L"." + user_sid()).c_str());
        if (!squatter) GTEST_SKIP() << "this account cannot name another owner (" << GetLastError() << ")";
        EXPECT_THROW(platform::ShowRequests{local.path()}, IoError) << "the window took another owner's event";
        EXPECT_FALSE(platform::request_show(local.path(), 150)) << "a request went into another owner's event";
        EXPECT_EQ(WaitForSingleObject(squatter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(squatter);
    }
    LocalFree(descriptor);
}

}  // namespace
}  // namespace kestrune
