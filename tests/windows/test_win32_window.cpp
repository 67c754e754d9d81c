// Kestrune.exe opens its main window under Windows' own windowing (Wine's, in the lane): the
// statically linked toolkit finds its scripts and resources beside the executable.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/process.hpp"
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

}  // namespace
}  // namespace kestrune
