// The release installer under Wine: a silent per-user install into an awkward folder, the
// installed client's guard, the update road (manifest, verified download, the hand-off's exact
// installer arguments), the refusal to touch a running client, and the uninstall with its
// clean-up. The lane builds the installers and hands them over in the environment:
//   KESTRUNE_TEST_INSTALLER / KESTRUNE_TEST_VERSION          the release installer and its version
//   KESTRUNE_TEST_OLD_INSTALLER / KESTRUNE_TEST_OLD_VERSION  an older build of it, to upgrade from,
//                                   which ships one file more (core\retired.dat)
//   KESTRUNE_TEST_RELEASE_ORIGIN    the official origin the release was built with
//   KESTRUNE_TEST_RELEASE_SERVICE   set when the stand-in service offers the release installer at
//                                   the official origin
//   KESTRUNE_TEST_EGRESS_PORT       the egress echo stand-in, for the guard
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json_text.hpp"
#include "core/api.hpp"
#include "core/diagnostics.hpp"
#include "core/routing.hpp"
#include "core/updater.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_registry.hpp"
#include "support_resources.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::windows::to_utf8;
using platform::windows::to_wide;
using testing::InternetSettings;
using testing::TempFolder;

const wchar_t* const UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrune";
using testing::NODE_LINK;
// Every file the installer puts down (the toolkit's script folders stand for their contents).
const wchar_t* const PROGRAM_FILES[] = {
    L"Kestrune.exe",    L"Kestrune-Guard.exe", L"version.txt",           L"uninstall.exe",      L"core\\xray.exe",
    L"core\\geoip.dat", L"core\\geosite.dat",  L"lib\\tcl8.6\\init.tcl", L"lib\\tk8.6\\tk.tcl", L"installed-files.txt"};
// What the toolkit's build installs and the client never loads: not shipped.
const wchar_t* const NOT_SHIPPED[] = {L"lib\\tcl8.6\\tzdata",     L"lib\\tcl8.6\\msgs",
                                      L"lib\\tk8.6\\images",      L"lib\\tk8.6\\msgs",
                                      L"lib\\tk8.6\\tkAppInit.c", L"lib\\tcl8.6\\encoding\\iso8859-1.enc"};
// The file only the older release ships.
const wchar_t* const RETIRED = L"core\\retired.dat";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs a whole command line as given (the installer parses it itself, so it must not be
// re-quoted); the exit code, or absent when it did not end in time.
std::optional<DWORD> run(const std::wstring& command_line, std::chrono::seconds limit = 120s) {
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << to_utf8(command_line) << " (error " << GetLastError() << ")";
        return std::nullopt;
    }
    CloseHandle(info.hThread);
    std::optional<DWORD> code;
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0) {
        DWORD c = 0;
        GetExitCodeProcess(info.hProcess, &c);
        code = c;
    } else {
        TerminateProcess(info.hProcess, 99);
    }
    CloseHandle(info.hProcess);
    return code;
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// The installer started exactly as the update hand-off starts it.
std::optional<DWORD> install(const fs::path& installer, const fs::path& folder) {
    return run(quoted(installer) + L" " + to_wide(installer_arguments(to_utf8(folder.wstring()))));
}

std::optional<std::wstring> uninstall_value(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

std::optional<DWORD> uninstall_number(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool uninstall_entry_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

fs::path start_menu_entry() {
    PWSTR programs = nullptr;
    SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &programs);
    fs::path entry = fs::path(programs) / L"Kestrune.lnk";
    CoTaskMemFree(programs);
    return entry;
}

// What a running client holds: the named mutex, for as long as the object lives.
class ClientMutex {
public:
    ClientMutex() : handle_(CreateMutexW(nullptr, FALSE, L"Local\\Kestrune.Client.1")) {}
    ~ClientMutex() { CloseHandle(handle_); }
    ClientMutex(const ClientMutex&) = delete;
    ClientMutex& operator=(const ClientMutex&) = delete;
    bool held() const { return handle_ != nullptr; }

private:
    HANDLE handle_;
};

// Size and write time of every program file, to see that a refused run changed nothing.
std::map<std::wstring, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::wstring, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const wchar_t* name : PROGRAM_FILES) {
        std::error_code ec;
        const fs::path file = folder / name;
        out[name] = {fs::file_size(file, ec), fs::last_write_time(file, ec)};
    }
    return out;
}

class InstallerOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const auto setup = env("KESTRUNE_TEST_INSTALLER");
        const auto old_setup = env("KESTRUNE_TEST_OLD_INSTALLER");
        if (!setup || !old_setup) GTEST_SKIP() << "no installers from the lane (KESTRUNE_TEST_INSTALLER)";
        installer = fs::path(to_wide(*setup));
        old_installer = fs::path(to_wide(*old_setup));
        version = env("KESTRUNE_TEST_VERSION").value_or("");
        old_version = env("KESTRUNE_TEST_OLD_VERSION").value_or("");
        ASSERT_TRUE(fs::exists(installer)) << *setup;
        ASSERT_TRUE(fs::exists(old_installer)) << *old_setup;
        ASSERT_FALSE(uninstall_entry_exists()) << "an earlier run left the uninstall entry";
        ASSERT_TRUE(settings.opened());

        // A space, Chinese characters and an apostrophe: each breaks a careless quoting.
        folder = fs::path(temp.path()) / L"Kes trune \u6D4B\u8BD5 O'Brien";
        // The data folder under a non-ASCII local folder too, as under a Chinese user name.
        local = fs::path(temp.path()) / L"\u672C\u5730 local";
        data = local / L"Kestrune-Proxy";
        fs::create_directories(local);
        notified = fs::path(temp.path()) / L"notified";
        // The installer, the uninstaller and the client they start inherit these: the data
        // folder of this test, and where the stand-in wininet.dll records its notifications.
        SetEnvironmentVariableW(L"LOCALAPPDATA", local.wstring().c_str());
        SetEnvironmentVariableW(L"KESTRUNE_WININET_LOG", notified.wstring().c_str());
        if (const auto egress = env("KESTRUNE_TEST_EGRESS_PORT")) {
            const std::string hosts = std::string(KESTRUNE_ECHO_HOST) + "=127.0.0.1:" + *egress + "," +
                                      KESTRUNE_SPEED_HOST + "=127.0.0.1:" + *egress;
            SetEnvironmentVariableW(L"KESTRUNE_CORE_HOSTS", to_wide(hosts).c_str());
        }
        settings.set_text(L"ProxyServer", L"proxy.example:3128");
        settings.set_number(L"ProxyEnable", 0);
    }

    void TearDown() override {
        if (guard) {
            guard->kill();
            guard->wait();
        }
        // Whatever a failed test left installed goes, in place, so the next test starts clean.
        if (fs::exists(folder / L"uninstall.exe")) {
            fs::remove(folder / L"wininet.dll");
            run(quoted(folder / L"uninstall.exe") + L" /S _?=" + folder.wstring(), 60s);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        for (const wchar_t* program : {L"Kestrune.exe", L"Kestrune-Guard.exe"})
            testing::forget_program_defaults(program);
    }

    void expect_installed(const std::string& expected_version) {
        for (const wchar_t* name : PROGRAM_FILES) EXPECT_TRUE(fs::exists(folder / name)) << to_utf8(name);
        EXPECT_EQ(read_text(folder / L"version.txt"), expected_version + "\n");
        EXPECT_EQ(uninstall_value(L"DisplayVersion"), to_wide(expected_version));
        EXPECT_EQ(uninstall_value(L"DisplayName"), L"Kestrune");
        EXPECT_EQ(uninstall_value(L"InstallLocation"), folder.wstring());
        EXPECT_EQ(uninstall_value(L"UninstallString"), quoted(folder / L"uninstall.exe"));
        EXPECT_EQ(uninstall_value(L"Publisher"), to_wide(KESTRUNE_COMPANY));
        if (const auto origin = env("KESTRUNE_TEST_RELEASE_ORIGIN")) {
            EXPECT_EQ(uninstall_value(L"URLInfoAbout"), to_wide(*origin));
        }
        for (const wchar_t* name : NOT_SHIPPED) EXPECT_FALSE(fs::exists(folder / name)) << to_utf8(name);
        // The uninstaller, as the apps list and the uninstall entry show it, has the mark too.
        const testing::Resources uninstaller(folder / L"uninstall.exe");
        EXPECT_EQ(uninstaller.icon_groups(), std::vector<std::vector<testing::Resources::Image>>{testing::ICON_SIZES});
        const auto size = uninstall_number(L"EstimatedSize");
        ASSERT_TRUE(size.has_value());
        // In KiB, near what is on the disk.
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) bytes += entry.file_size();
        EXPECT_NEAR(static_cast<double>(*size), static_cast<double>(bytes) / 1024, 64);
        EXPECT_TRUE(fs::exists(start_menu_entry()));
    }

    // The stand-in wininet.dll beside the installed client and guard: Wine's own proxy-change
    // notification always fails.
    void use_wininet_standin() {
        fs::copy_file(testing::build_folder() / "tests" / "wininet_standin" / "wininet.dll", folder / L"wininet.dll",
                      fs::copy_options::overwrite_existing);
        for (const wchar_t* program : {L"Kestrune.exe", L"Kestrune-Guard.exe"})
            ASSERT_TRUE(testing::prefer_native_wininet(program));
    }

    // Starts the installed guard with the installed core and reads up to its ready report.
    Json start_installed_guard() {
        platform::ProcessOptions launch;
        launch.argv = {to_utf8((folder / L"Kestrune-Guard.exe").wstring()), "--guard"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.flags = platform::PROCESS_FLAGS;
        guard = platform::Process::start(launch);
        guard->write_input(dump_json(Json{{"xray", to_utf8((folder / L"core" / L"xray.exe").wstring())},
                                          {"link", NODE_LINK},
                                          {"routing", Routing().to_data()}}) +
                           "\n");
        std::string seen;
        for (std::string line; guard->read_line(line);) {
            const Json status = parse_json(line);
            if (status.contains("access")) continue;
            seen += line + "\n";
            if (status.contains("ready")) return status;
            if (status.contains("error")) break;
        }
        ADD_FAILURE() << "the installed guard did not report ready:\n" << seen;
        return Json::object();
    }

    void expect_leased(const Json& ready) {
        const std::string endpoint = "127.0.0.1:" + std::to_string(ready.value("port", 0));
        EXPECT_EQ(settings.text(L"ProxyServer"), to_wide(endpoint));
        EXPECT_EQ(settings.number(L"ProxyEnable"), 1u);
        EXPECT_TRUE(fs::exists(data / L"proxy-restore.dat"));
    }

    void expect_restored() {
        EXPECT_EQ(settings.text(L"ProxyServer"), L"proxy.example:3128");
        EXPECT_EQ(settings.number(L"ProxyEnable"), 0u);
        EXPECT_FALSE(fs::exists(data / L"proxy-restore.dat"));
    }

    // The uninstaller copies itself away and returns at once; the copy does the work. Its
    // last step removes the uninstall entry.
    void uninstall_and_wait() {
        EXPECT_EQ(run(quoted(folder / L"uninstall.exe") + L" /S"), 0u);
        for (int i = 0; i < 600 && uninstall_entry_exists(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(uninstall_entry_exists()) << "the silent uninstall did not finish within 60 s";
    }

    InternetSettings settings;
    TempFolder temp;
    fs::path installer, old_installer, folder, local, data, notified;
    std::string version, old_version;
    std::unique_ptr<platform::Process> guard;
};

TEST_F(InstallerOnWindows, InstalledGuardReachesReadyWithTheInstalledCoreAndRestoresOnClose) {
    if (!env("KESTRUNE_TEST_EGRESS_PORT")) GTEST_SKIP() << "no egress stand-in (KESTRUNE_TEST_EGRESS_PORT)";
    ASSERT_EQ(install(installer, folder), 0u);
    expect_installed(version);
    use_wininet_standin();

    const Json ready = start_installed_guard();
    ASSERT_TRUE(ready.contains("ready"));
    EXPECT_EQ(ready.value("exit_ip", ""), "203.0.113.9");
    expect_leased(ready);

    guard->close_input();
    const auto status = guard->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    guard.reset();
    expect_restored();
}

TEST_F(InstallerOnWindows, SilentUninstallRunsTheCleanUpAndLeavesNoProgramBehind) {
    if (!env("KESTRUNE_TEST_EGRESS_PORT")) GTEST_SKIP() << "no egress stand-in (KESTRUNE_TEST_EGRESS_PORT)";
    ASSERT_EQ(install(installer, folder), 0u);
    use_wininet_standin();

    // A guard killed while connected leaves its proxy change journalled for the clean-up.
    const Json ready = start_installed_guard();
    ASSERT_TRUE(ready.contains("ready"));
    guard->kill();
    guard->wait();
    guard.reset();
    expect_leased(ready);
    for (const wchar_t* name : {L"session.dat", L"routing.dat", L"node.dat"}) write_text(data / name, "stored");
    const fs::path installer_copy = data / to_wide(Release{version, "", 1}.filename());
    write_text(installer_copy, "a downloaded installer");

    uninstall_and_wait();
    expect_restored();
    for (const wchar_t* name : {L"session.dat", L"routing.dat", L"node.dat"})
        EXPECT_FALSE(fs::exists(data / name)) << to_utf8(name);
    // The data folder, its lock files and a downloaded installer stay.
    EXPECT_TRUE(fs::exists(data / L"app.lock"));
    EXPECT_TRUE(fs::exists(data / L"proxy.lock"));
    EXPECT_TRUE(fs::exists(installer_copy));

    for (const wchar_t* name : PROGRAM_FILES) EXPECT_FALSE(fs::exists(folder / name)) << to_utf8(name);
    EXPECT_FALSE(fs::exists(folder / L"core"));
    EXPECT_FALSE(fs::exists(folder / L"lib"));
    EXPECT_FALSE(fs::exists(start_menu_entry()));
    // Only the test's own wininet.dll is left, which keeps the folder itself.
    std::vector<std::wstring> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().wstring());
    EXPECT_EQ(left, std::vector<std::wstring>{L"wininet.dll"});
}

// Every file under the folder, relative, sorted.
std::vector<std::wstring> files_under(const fs::path& folder) {
    std::vector<std::wstring> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out.push_back(entry.path().lexically_relative(folder).wstring());
    std::sort(out.begin(), out.end());
    return out;
}

// The value "开机自动启动" writes, in the user's Run key.
const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
bool run_value_exists() {
    return RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Kestrune", RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

TEST_F(InstallerOnWindows, UninstallLeavesNoProgramFolderNorLoginItemAndCreatesNoDataFolder) {
    ASSERT_EQ(install(installer, folder), 0u);
    // Started with the system, as the client's switch sets it.
    const std::wstring command = quoted(folder / L"Kestrune.exe") + L" --background";
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(run, L"Kestrune", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    ASSERT_TRUE(run_value_exists());
    uninstall_and_wait();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(start_menu_entry()));
    EXPECT_FALSE(run_value_exists()) << "the uninstall left the client to start with the system";
    // The client never ran here: its clean-up has nothing else to clean and makes no folder.
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(InstallerOnWindows, UpgradeRemovesOnlyWhatTheNewReleaseNoLongerShips) {
    ASSERT_EQ(install(old_installer, folder), 0u);
    ASSERT_TRUE(fs::exists(folder / RETIRED));
    // The user's own files, beside the program's and among them; and a record edited to name
    // files outside the folder, which no upgrade may touch.
    write_text(folder / L"notes.txt", "mine");
    write_text(folder / L"core" / L"mine.dat", "mine");
    const fs::path outside = fs::path(temp.path()) / L"outside.txt";
    write_text(outside, "not the installer's");
    {
        std::ofstream record(folder / L"installed-files.txt", std::ios::binary | std::ios::app);
        record << "..\\outside.txt\r\n" << to_utf8(outside.wstring()) << "\r\n\\outside.txt\r\n";
    }

    ASSERT_EQ(install(installer, folder), 0u);
    expect_installed(version);
    EXPECT_FALSE(fs::exists(folder / RETIRED));
    EXPECT_TRUE(fs::exists(folder / L"core"));
    EXPECT_TRUE(fs::exists(outside));

    // The uninstall removes exactly what is recorded: the user's files and their folders stay.
    uninstall_and_wait();
    EXPECT_EQ(files_under(folder), (std::vector<std::wstring>{L"core\\mine.dat", L"notes.txt"}));
    EXPECT_TRUE(fs::exists(outside));
}

// The installer's and uninstaller's first window, when a client runs, is the question whether
// to retry: nothing of the installation's pages comes before it.
struct FirstWindow {
    DWORD pid;
    HWND window = nullptr;
    std::wstring texts;
};

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
    wchar_t text[512] = L"";
    GetWindowTextW(child, text, 512);
    reinterpret_cast<FirstWindow*>(data)->texts += std::wstring(text) + L"\n";
    return TRUE;
}

BOOL CALLBACK find_first_window(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<FirstWindow*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search.pid || !IsWindowVisible(window)) return TRUE;
    search.window = window;
    search.texts.clear();
    EnumChildWindows(window, collect_text, data);
    return FALSE;
}

TEST_F(InstallerOnWindows, ARunningClientIsMetBeforeTheFirstPage) {
    if (!env("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    ASSERT_EQ(install(installer, folder), 0u);
    ClientMutex client;
    ASSERT_TRUE(client.held());
    for (const std::wstring& program :
         {quoted(installer), quoted(folder / L"uninstall.exe") + L" _?=" + folder.wstring()}) {
        SCOPED_TRACE(to_utf8(program));
        std::wstring line = program;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        CloseHandle(info.hThread);
        FirstWindow first{info.dwProcessId};
        for (int i = 0; i < 300 && !first.window; ++i) {
            EnumWindows(find_first_window, reinterpret_cast<LPARAM>(&first));
            if (!first.window) std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(first.window, nullptr) << "no window within 30 s";
        // Let the box finish drawing its texts, then read them again.
        std::this_thread::sleep_for(500ms);
        first.window = nullptr;
        EnumWindows(find_first_window, reinterpret_cast<LPARAM>(&first));
        EXPECT_NE(first.texts.find(L"Kestrune \u6B63\u5728\u8FD0\u884C"), std::wstring::npos) << to_utf8(first.texts);
        // Cancel: the run ends as a refused one, and nothing was installed or removed.
        PostMessageW(first.window, WM_COMMAND, IDCANCEL, 0);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        EXPECT_EQ(code, 3u);
        CloseHandle(info.hProcess);
    }
    EXPECT_EQ(read_text(folder / L"version.txt"), version + "\n");
    EXPECT_TRUE(fs::exists(folder / L"Kestrune.exe"));
}

TEST_F(InstallerOnWindows, NothingChangesWhileAClientRuns) {
    ASSERT_EQ(install(installer, folder), 0u);
    const auto before = snapshot(folder);
    {
        ClientMutex client;
        ASSERT_TRUE(client.held());
        const auto started = std::chrono::steady_clock::now();
        const auto upgrade = install(old_installer, folder);
        ASSERT_TRUE(upgrade.has_value());
        EXPECT_NE(*upgrade, 0u);
        // It waited a bounded time for the client before it gave up.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);

        // In place (_?=), so its exit code is the uninstall's own.
        const auto removal = run(quoted(folder / L"uninstall.exe") + L" /S _?=" + folder.wstring());
        ASSERT_TRUE(removal.has_value());
        EXPECT_NE(*removal, 0u);
    }
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(read_text(folder / L"version.txt"), version + "\n");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), to_wide(version));
    EXPECT_TRUE(fs::exists(start_menu_entry()));
}

TEST_F(InstallerOnWindows, AProgramFileThatCannotBeReplacedFailsTheInstall) {
    ASSERT_EQ(install(installer, folder), 0u);
    HANDLE locked = CreateFileW((folder / L"Kestrune.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    const auto code = install(old_installer, folder);
    CloseHandle(locked);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0u);
    EXPECT_EQ(read_text(folder / L"version.txt"), version + "\n");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), to_wide(version));
}

TEST_F(InstallerOnWindows, RefusesARelativeFolder) {
    const auto code = run(quoted(installer) + L" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR=\"relative\\kestrune\"");
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0u);
    EXPECT_FALSE(uninstall_entry_exists());
}

TEST_F(InstallerOnWindows, UpdateRoadUpgradesInPlaceAndKeepsTheDataFolder) {
    if (!env("KESTRUNE_TEST_RELEASE_SERVICE")) GTEST_SKIP() << "no release service (KESTRUNE_TEST_RELEASE_SERVICE)";
    ASSERT_EQ(install(old_installer, folder), 0u);
    expect_installed(old_version);
    fs::create_directories(data);
    write_text(data / L"routing.dat", "stored routing");
    write_text(data / L"session.dat", "stored session");

    // The release check of the installed version as the client reads it (from the non-ASCII
    // folder), then the client's own verified download.
    DesktopAPI api(OFFICIAL_ORIGIN);
    const auto installed = [&] { return version_from_file(to_utf8((folder / L"version.txt").wstring())); };
    EXPECT_EQ(installed(), old_version);
    const auto release = check_release(api, installed());
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->version, version);
    CancelFlag stop;
    const auto downloaded = download_release(api, *release, to_utf8(data.wstring()), stop);
    ASSERT_TRUE(downloaded.has_value());
    EXPECT_EQ(fs::file_size(fs::path(to_wide(*downloaded))), fs::file_size(installer));

    ASSERT_EQ(install(fs::path(to_wide(*downloaded)), folder), 0u);
    expect_installed(version);
    EXPECT_EQ(read_text(data / L"routing.dat"), "stored routing");
    EXPECT_EQ(read_text(data / L"session.dat"), "stored session");
    EXPECT_EQ(installed(), version);
    EXPECT_FALSE(check_release(api, installed()).has_value());
}

}  // namespace
}  // namespace kestrune
