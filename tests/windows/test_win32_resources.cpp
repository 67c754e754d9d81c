// What Explorer, Task Manager and the Start menu read from the executables and the installer,
// read back through Windows' own resource and version APIs: the version fields, the icon
// groups with their sizes, the manifest, the toolkit's bitmap in the client, the window
// subsystem (no console window), and no exported functions; and what the guard says when a
// person starts it. The lane hands over the installer in KESTRUNE_TEST_INSTALLER and its version
// in KESTRUNE_TEST_VERSION.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win32_text.hpp"
#include "support_resources.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using platform::windows::to_utf8;
using platform::windows::to_wide;
using testing::ICON_SIZES;
using testing::Resources;
using testing::VersionInfo;

// The file's PE optional header, when it is a 64-bit image.
std::optional<IMAGE_OPTIONAL_HEADER64> optional_header(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string image = s.str();
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) return std::nullopt;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, image.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE ||
        image.size() < static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64))
        return std::nullopt;
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return std::nullopt;
    return nt.OptionalHeader;
}

struct Executable {
    const char* file;
    const char* description;  // what Task Manager lists it as
    bool toolkit;             // the client, which carries what the toolkit loads by name
};

TEST(ResourcesOnWindows, ExecutablesSayTheyAreKestruneAndCarryTheMarkAndTheirManifest) {
    const std::string version = KESTRUNE_VERSION_TEXT;
    for (const Executable exe : {Executable{"Kestrune.exe", "Kestrune", true},
                                 Executable{"Kestrune-Guard.exe", "Kestrune \u5B88\u62A4\u8FDB\u7A0B", false}}) {
        SCOPED_TRACE(exe.file);
        const fs::path file = testing::build_folder() / "src" / exe.file;
        const VersionInfo info(file);
        ASSERT_TRUE(info.found());
        EXPECT_EQ(info.text(L"ProductName"), "Kestrune");
        EXPECT_EQ(info.text(L"FileDescription"), exe.description);
        EXPECT_EQ(info.text(L"CompanyName"), KESTRUNE_COMPANY);
        // This lane's build has the test CA and local services: it says it is a test build.
        EXPECT_EQ(info.text(L"SpecialBuild"), "\u6D4B\u8BD5\u7248");
        EXPECT_EQ(info.text(L"LegalCopyright"), KESTRUNE_COPYRIGHT);
        EXPECT_EQ(info.text(L"FileVersion"), version);
        EXPECT_EQ(info.text(L"ProductVersion"), version);
        EXPECT_EQ(info.text(L"OriginalFilename"), exe.file);
        std::vector<int> parts;
        for (std::stringstream s(version); s.good();) {
            std::string part;
            std::getline(s, part, '.');
            parts.push_back(std::stoi(part));
        }
        parts.push_back(0);
        EXPECT_EQ(info.file_version(), parts);

        const Resources resources(file);
        ASSERT_TRUE(resources.loaded());
        // The mark's group first, which Explorer shows: the toolkit's lamp is not there to come
        // first. The client also carries the tray's icons for a connection being made and none.
        std::vector<std::vector<Resources::Image>> groups{ICON_SIZES};
        if (exe.toolkit) groups.insert(groups.end(), {testing::TRAY_ICON_SIZES, testing::TRAY_ICON_SIZES});
        EXPECT_EQ(resources.icon_groups(), groups);
        for (const wchar_t* tray : {L"TRAY_CONNECTING", L"TRAY_DISCONNECTED"})
            EXPECT_EQ(resources.bytes(testing::ICON_GROUP_TYPE, tray).has_value(), exe.toolkit) << to_utf8(tray);
        const auto manifest = resources.bytes(testing::MANIFEST_TYPE, MAKEINTRESOURCEW(1));
        ASSERT_TRUE(manifest.has_value());
        for (const char* part :
             {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
              "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
              "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true",
              "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">system"})
            EXPECT_NE(manifest->find(part), std::string::npos) << part;
        // The toolkit panics without its indicator bitmap. Of its X cursors none is carried: every
        // cursor the client shows is one of the system's (the installer test's session through
        // every dialog would fail on one it lacked).
        EXPECT_EQ(resources.bytes(testing::BITMAP_TYPE, L"buttons").has_value(), exe.toolkit);
        for (const wchar_t* cursor : {L"X_cursor", L"sb_left_arrow", L"none", L"left_ptr"})
            EXPECT_FALSE(resources.bytes(testing::CURSOR_GROUP_TYPE, cursor).has_value()) << to_utf8(cursor);

        const auto header = optional_header(file);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size, 0u) << "the executable exports functions";
        // No console window flashes when either starts.
        EXPECT_EQ(header->Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    }
}

// The texts of a process's first visible window and its children.
struct ProcessWindow {
    DWORD pid;
    HWND window = nullptr;
    std::wstring texts;
};

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
    wchar_t text[512] = L"";
    GetWindowTextW(child, text, 512);
    reinterpret_cast<ProcessWindow*>(data)->texts += std::wstring(text) + L"\n";
    return TRUE;
}

BOOL CALLBACK find_process_window(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<ProcessWindow*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search.pid || !IsWindowVisible(window)) return TRUE;
    search.window = window;
    search.texts.clear();
    EnumChildWindows(window, collect_text, data);
    return FALSE;
}

TEST(ResourcesOnWindows, TheGuardStartedByHandSaysThatTheClientStartsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    // As Explorer starts it: no arguments, no standard streams.
    const fs::path guard = testing::build_folder() / "src" / "Kestrune-Guard.exe";
    std::wstring line = L"\"" + guard.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(
        CreateProcessW(guard.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    ProcessWindow box{info.dwProcessId};
    for (int i = 0; i < 300 && !box.window && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; ++i) {
        EnumWindows(find_process_window, reinterpret_cast<LPARAM>(&box));
        if (!box.window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!box.window) TerminateProcess(info.hProcess, 99);
    ASSERT_NE(box.window, nullptr) << "no box within 30 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EnumWindows(find_process_window, reinterpret_cast<LPARAM>(&box));
    EXPECT_NE(box.texts.find(L"\u7531 Kestrune \u81EA\u52A8\u542F\u52A8"), std::wstring::npos) << to_utf8(box.texts);
    PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    const bool ended = WaitForSingleObject(info.hProcess, 20000) == WAIT_OBJECT_0;
    DWORD status = 99;
    if (ended) GetExitCodeProcess(info.hProcess, &status);
    else TerminateProcess(info.hProcess, 99);
    CloseHandle(info.hProcess);
    ASSERT_TRUE(ended) << "the guard stayed after its box";
    EXPECT_EQ(status, 2u);
}

TEST(ResourcesOnWindows, InstallerCarriesTheMarkAndTheReleaseVersion) {
    const char* setup = std::getenv("KESTRUNE_TEST_INSTALLER");
    const char* version = std::getenv("KESTRUNE_TEST_VERSION");
    if (!setup || !*setup || !version) GTEST_SKIP() << "no installer from the lane (KESTRUNE_TEST_INSTALLER)";
    const fs::path file(to_wide(setup));
    const VersionInfo info(file);
    ASSERT_TRUE(info.found());
    EXPECT_EQ(info.text(L"ProductName"), "Kestrune");
    // The lane's packages are test packages, and say so.
    const bool test_package = file.filename().wstring().find(L"-test-") != std::wstring::npos;
    EXPECT_EQ(info.text(L"FileDescription"), test_package ? "Kestrune 安装程序（测试版）" : "Kestrune 安装程序");
    EXPECT_EQ(info.text(L"CompanyName"), KESTRUNE_COMPANY);
    EXPECT_EQ(info.text(L"LegalCopyright"), KESTRUNE_COPYRIGHT);
    EXPECT_EQ(info.text(L"FileVersion"), std::string(version) + (test_package ? "-test" : ""));
    EXPECT_EQ(info.text(L"OriginalFilename"), to_utf8(file.filename().wstring()));
    const Resources resources(file);
    ASSERT_TRUE(resources.loaded());
    EXPECT_EQ(resources.icon_groups(), std::vector<std::vector<Resources::Image>>{ICON_SIZES});
}

}  // namespace
}  // namespace kestrune
