// The release installer under Wine: a silent per-user install into an awkward folder, the
// installed client's guard, the update road (manifest, verified download, the hand-off's exact
// installer arguments), an upgrade that stays in the installed folder, a running client closed
// (or, when it will not go, left untouched), the wizard's pages, and the uninstall entry's own
// command with its clean-up. The lane builds the installers (test packages) and hands them over
// in the environment:
//   KESTRUNE_TEST_INSTALLER / KESTRUNE_TEST_VERSION          the release installer and its version
//   KESTRUNE_TEST_OLD_INSTALLER / KESTRUNE_TEST_OLD_VERSION  an older build of it, to upgrade from,
//                                   which ships one file more (core\retired.dat)
//   KESTRUNE_TEST_RELEASE_ORIGIN    the official origin the release was built with
//   KESTRUNE_TEST_RELEASE_SERVICE   set when the stand-in service offers the release installer at
//                                   the official origin
//   KESTRUNE_TEST_EGRESS_PORT       the egress echo stand-in, for the guard
//   KESTRUNE_TEST_SIDE_PICTURES     the folder of the side pictures the installer was built with
//   KESTRUNE_TEST_SCREENSHOTS       where the pictures of the wizard's pages go (BMP)
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json_text.hpp"
#include "core/api.hpp"
#include "core/diagnostics.hpp"
#include "core/preference_list.hpp"
#include "core/routing.hpp"
#include "core/updater.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_registry.hpp"
#include "support_resources.hpp"
#include "support_screen.hpp"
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
const wchar_t* const PROGRAM_FILES[] = {L"Kestrune.exe",       L"Kestrune-Guard.exe",      L"version.txt",
                                        L"uninstall.exe",      L"uninstaller.dat",         L"core\\xray.exe",
                                        L"core\\geoip.dat",    L"core\\geosite.dat",       L"lib\\tcl8.6\\init.tcl",
                                        L"lib\\tk8.6\\tk.tcl", L"third-party-notices.txt", L"installed-files.txt"};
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

std::string to_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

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
        if (client) {
            client->kill();
            client->wait();
        }
        // Whatever a failed test left installed goes, so the next test starts clean.
        if (fs::exists(folder / L"uninstall.exe")) {
            fs::remove(folder / L"wininet.dll");
            run(quoted(folder / L"uninstall.exe") + L" /S", 60s);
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
        EXPECT_EQ(uninstall_value(L"QuietUninstallString"), quoted(folder / L"uninstall.exe") + L" /S");
        EXPECT_EQ(uninstall_value(L"Publisher"), to_wide(KESTRUNE_COMPANY));
        if (const auto origin = env("KESTRUNE_TEST_RELEASE_ORIGIN")) {
            EXPECT_EQ(uninstall_value(L"URLInfoAbout"), to_wide(*origin));
        }
        for (const wchar_t* name : NOT_SHIPPED) EXPECT_FALSE(fs::exists(folder / name)) << to_utf8(name);
        // The uninstaller, as the apps list, the uninstall entry and Task Manager show it: the
        // mark and a version block of its own.
        const testing::Resources uninstaller(folder / L"uninstall.exe");
        EXPECT_EQ(uninstaller.icon_groups(), std::vector<std::vector<testing::Resources::Image>>{testing::ICON_SIZES});
        const testing::VersionInfo uninstaller_version(folder / L"uninstall.exe");
        EXPECT_EQ(uninstaller_version.text(L"FileDescription"), "Kestrune \u5378\u8F7D\u7A0B\u5E8F");
        EXPECT_EQ(uninstaller_version.text(L"OriginalFilename"), "uninstall.exe");
        // The notices of what the release links and packs, as their packages publish them.
        const std::string notices = read_text(folder / L"third-party-notices.txt");
        for (const char* text : {"Tcl 8.6", "Tk 8.6", "Jean-loup Gailly", "curl", "JSON for Modern C++",
                                 "Unicode, Inc.", "mingw-w64", "GCC RUNTIME LIBRARY EXCEPTION", "NSIS"})
            EXPECT_NE(notices.find(text), std::string::npos) << text;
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

    // The installed client's window, over the test's data folder; it has started once its mutex
    // exists.
    void start_installed_client(const std::string& api) {
        platform::ProcessOptions launch;
        launch.argv = {to_utf8((folder / L"Kestrune.exe").wstring()), "--api", api};
        client = platform::Process::start(launch);
        for (int i = 0; i < 300; ++i) {
            HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
            if (mutex) {
                CloseHandle(mutex);
                // Its quit channel opens just after.
                std::this_thread::sleep_for(1s);
                return;
            }
            if (client->poll()) break;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the installed client did not start";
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

    // The uninstall entry's quiet command, run as a deployment tool runs it: when it returns,
    // the uninstall is over.
    std::optional<DWORD> uninstall_as_registered() {
        const auto command = uninstall_value(L"QuietUninstallString");
        if (!command) {
            ADD_FAILURE() << "no QuietUninstallString";
            return std::nullopt;
        }
        return run(*command);
    }
    void uninstall_and_wait() {
        EXPECT_EQ(uninstall_as_registered(), 0u);
        EXPECT_FALSE(uninstall_entry_exists()) << "the quiet uninstall returned before it had finished";
    }

    InternetSettings settings;
    TempFolder temp;
    fs::path installer, old_installer, folder, local, data, notified;
    std::string version, old_version;
    std::unique_ptr<platform::Process> guard, client;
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
    for (const std::string_view name : STORED_FILES) write_text(data / name, "stored");
    const fs::path installer_copy = data / to_wide(Release{version, "", 1}.filename());
    write_text(installer_copy, "a downloaded installer");

    uninstall_and_wait();
    expect_restored();
    for (const std::string_view name : STORED_FILES) EXPECT_FALSE(fs::exists(data / name)) << name;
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

// The wizard's window (installer or uninstaller, from whichever process shows it: the uninstall
// entry's program runs the uninstaller as a child), and every text in it.
struct Wizard {
    HWND window = nullptr;
    std::wstring texts;
};

BOOL CALLBACK collect_text(HWND child, LPARAM data) {
    wchar_t text[1024] = L"";
    GetWindowTextW(child, text, 1024);
    reinterpret_cast<Wizard*>(data)->texts += std::wstring(text) + L"\n";
    return TRUE;
}

BOOL CALLBACK find_wizard(HWND window, LPARAM data) {
    wchar_t title[256] = L"", kind[64] = L"";
    GetWindowTextW(window, title, 256);
    GetClassNameW(window, kind, 64);
    if (!IsWindowVisible(window) || std::wstring(kind) != L"#32770" || std::wstring(title).rfind(L"Kestrune", 0) != 0)
        return TRUE;
    auto& wizard = *reinterpret_cast<Wizard*>(data);
    wizard.window = window;
    wizard.texts.clear();
    EnumChildWindows(window, collect_text, data);
    return FALSE;
}

// The wizard once it shows `text` (30 s at most).
Wizard wizard_showing(const std::wstring& text) {
    Wizard wizard;
    for (int i = 0; i < 300; ++i) {
        wizard = Wizard{};
        EnumWindows(find_wizard, reinterpret_cast<LPARAM>(&wizard));
        if (wizard.window && wizard.texts.find(text) != std::wstring::npos) {
            // Let the page finish drawing.
            std::this_thread::sleep_for(500ms);
            return wizard;
        }
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no wizard page with \"" << to_utf8(text) << "\" within 30 s; last seen:\n"
                  << to_utf8(wizard.texts);
    return Wizard{};
}

// Presses one of the wizard's own buttons (1 next, 2 cancel).
void press(const Wizard& wizard, int button) {
    PostMessageW(wizard.window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(wizard.window, button)));
}

struct Started {
    HANDLE process = nullptr;
    ~Started() {
        if (process) CloseHandle(process);
    }
    std::optional<DWORD> exit_code(std::chrono::seconds limit) const {
        if (WaitForSingleObject(process, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) {
            TerminateProcess(process, 99);
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
};

std::unique_ptr<Started> start(const std::wstring& command_line) {
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    auto started = std::make_unique<Started>();
    started->process = info.hProcess;
    return started;
}

const std::wstring CLIENT_RUNNING = L"Kestrune \u6B63\u5728\u8FD0\u884C";  // "Kestrune 正在运行"

TEST_F(InstallerOnWindows, ARunningClientIsMetBeforeTheFirstPage) {
    if (!env("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    ASSERT_EQ(install(installer, folder), 0u);
    // A client that never answers a quit request: only its mutex.
    ClientMutex mutex;
    ASSERT_TRUE(mutex.held());
    for (const std::wstring& program : {quoted(installer), quoted(folder / L"uninstall.exe")}) {
        SCOPED_TRACE(to_utf8(program));
        const auto run = start(program);
        ASSERT_TRUE(run);
        const Wizard first = wizard_showing(CLIENT_RUNNING);
        ASSERT_NE(first.window, nullptr);
        EXPECT_NE(first.texts.find(L"\u5173\u95ED Kestrune \u5E76\u7EE7\u7EED"), std::wstring::npos)
            << to_utf8(first.texts);  // "关闭 Kestrune 并继续"
        // Cancelling answers the question: the run ends as a refused one, at once, and nothing was
        // installed or removed.
        press(first, IDCANCEL);
        EXPECT_EQ(run->exit_code(30s), 3u);
    }
    EXPECT_EQ(read_text(folder / L"version.txt"), version + "\n");
    EXPECT_TRUE(fs::exists(folder / L"Kestrune.exe"));
}

TEST_F(InstallerOnWindows, NothingChangesWhileAClientRuns) {
    ASSERT_EQ(install(installer, folder), 0u);
    const auto before = snapshot(folder);
    {
        ClientMutex mutex;
        ASSERT_TRUE(mutex.held());
        const auto started = std::chrono::steady_clock::now();
        const auto upgrade = install(old_installer, folder);
        ASSERT_TRUE(upgrade.has_value());
        EXPECT_EQ(*upgrade, 3u);
        // It waited a bounded time for the client before it gave up.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);

        const auto removal = uninstall_as_registered();
        ASSERT_TRUE(removal.has_value());
        EXPECT_EQ(*removal, 3u);
    }
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(read_text(folder / L"version.txt"), version + "\n");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), to_wide(version));
    EXPECT_TRUE(fs::exists(start_menu_entry()));
}

TEST_F(InstallerOnWindows, AnUpgradeThatNamesAnotherFolderIsRefusedAndTheInstalledOneStays) {
    ASSERT_EQ(install(old_installer, folder), 0u);
    const fs::path other = fs::path(temp.path()) / L"another folder";
    struct Case {
        const char* how;
        std::wstring command_line;
        DWORD code;
    };
    const std::vector<Case> cases = {
        {"the hand-off's /DIR=", quoted(installer) + L" " + to_wide(installer_arguments(to_utf8(other.wstring()))), 6},
        {"/S /D=", quoted(installer) + L" /S /D=" + other.wstring(), 6},
        // The installed folder itself, however it is spelled, is the upgrade.
        {"the same folder in capitals with a trailing backslash",
         quoted(installer) + L" /S /D=" + to_wide(to_upper(to_utf8(folder.wstring()))) + L"\\", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(run(c.command_line), c.code);
        EXPECT_FALSE(fs::exists(other)) << "files went into the other folder";
        EXPECT_EQ(uninstall_value(L"InstallLocation"), folder.wstring());
        EXPECT_TRUE(fs::exists(folder / L"Kestrune.exe"));
    }
    // The upgrade happened where the release was, and the one entry still removes it.
    expect_installed(version);
    uninstall_and_wait();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallerOnWindows, TheQuietUninstallKeepsWhatItCouldNotRemoveAndSaysSo) {
    ASSERT_EQ(install(installer, folder), 0u);
    {
        // Another program has a recorded file open without sharing it.
        HANDLE held = CreateFileW((folder / L"core" / L"geoip.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(uninstall_as_registered(), 2u);
        CloseHandle(held);
    }
    EXPECT_TRUE(fs::exists(folder / L"core" / L"geoip.dat"));
    // The entry and its program stay, for another try, which then succeeds.
    EXPECT_TRUE(fs::exists(folder / L"uninstall.exe"));
    EXPECT_TRUE(fs::exists(folder / L"uninstaller.dat"));
    ASSERT_TRUE(uninstall_entry_exists());
    uninstall_and_wait();
    EXPECT_FALSE(fs::exists(folder));
}

// The display's scale for the processes started while it lives (Wine reads it at their start).
class DisplayScale {
public:
    explicit DisplayScale(DWORD dpi) {
        DWORD size = sizeof previous_;
        had_ = RegGetValueW(HKEY_CURRENT_USER, KEY, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &previous_, &size) ==
               ERROR_SUCCESS;
        RegSetKeyValueW(HKEY_CURRENT_USER, KEY, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
    }
    ~DisplayScale() {
        if (had_) RegSetKeyValueW(HKEY_CURRENT_USER, KEY, L"LogPixels", REG_DWORD, &previous_, sizeof previous_);
        else RegDeleteKeyValueW(HKEY_CURRENT_USER, KEY, L"LogPixels");
    }
    DisplayScale(const DisplayScale&) = delete;
    DisplayScale& operator=(const DisplayScale&) = delete;

private:
    static constexpr const wchar_t* KEY = L"Control Panel\\Desktop";
    DWORD previous_ = 96;
    bool had_ = false;
};

// A 24-bit bitmap file's size and rows as stored (bottom to top, each padded to 4 bytes).
struct Picture {
    int width = 0, height = 0;
    std::string rows;
};

std::optional<Picture> read_picture(const fs::path& file) {
    const std::string bytes = read_text(file);
    BITMAPFILEHEADER head;
    BITMAPINFOHEADER info;
    if (bytes.size() < sizeof head + sizeof info) return std::nullopt;
    std::memcpy(&head, bytes.data(), sizeof head);
    std::memcpy(&info, bytes.data() + sizeof head, sizeof info);
    if (info.biBitCount != 24 || info.biHeight <= 0) return std::nullopt;
    return Picture{info.biWidth, info.biHeight, bytes.substr(head.bfOffBits)};
}

BOOL CALLBACK find_bitmap_control(HWND child, LPARAM data) {
    wchar_t kind[32] = L"";
    GetClassNameW(child, kind, 32);
    if (_wcsicmp(kind, L"Static") != 0 || !IsWindowVisible(child) ||
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_BITMAP)
        return TRUE;
    *reinterpret_cast<HWND*>(data) = child;
    return FALSE;
}

// What the screen shows of a window: 24-bit pixels, rows top to bottom, 3 bytes a pixel, no padding.
struct Shown {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    const unsigned char* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

Shown capture(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    Shown out{r.right - r.left, r.bottom - r.top, {}};
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, out.width, out.height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, out.width, out.height, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), out.width, -out.height, 1, 24, BI_RGB};
    const int row = (out.width * 3 + 3) & ~3;
    std::vector<unsigned char> padded(static_cast<std::size_t>(row) * out.height);
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(out.height), padded.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    for (int y = 0; y < out.height; ++y)
        out.pixels.insert(out.pixels.end(), padded.begin() + static_cast<std::ptrdiff_t>(y) * row,
                          padded.begin() + static_cast<std::ptrdiff_t>(y) * row + out.width * 3);
    return out;
}

// Whether the picture, centred in what the screen shows, is there pixel for pixel where both
// overlap (the control crops a larger picture and fills around a smaller one).
bool shows_unresampled(const Shown& shown, const Picture& picture) {
    const int row = (picture.width * 3 + 3) & ~3;
    for (int dx : {0, 1, -1})
        for (int dy : {0, 1, -1}) {
            const int left = (shown.width - picture.width) / 2 + dx, top = (shown.height - picture.height) / 2 + dy;
            bool same = true;
            for (int y = std::max(0, top); same && y < std::min(shown.height, top + picture.height); ++y) {
                const char* drawn_row =
                    picture.rows.data() + static_cast<std::size_t>(picture.height - 1 - (y - top)) * row;
                for (int x = std::max(0, left); same && x < std::min(shown.width, left + picture.width); ++x)
                    same = std::memcmp(shown.at(x, y), drawn_row + (x - left) * 3, 3) == 0;
            }
            if (same) return true;
        }
    return false;
}

// The side picture a page shows is one of the drawings, unresampled, at its own pixel size.
void expect_side_picture_at_a_drawn_size(const Wizard& page) {
    const auto folder = env("KESTRUNE_TEST_SIDE_PICTURES");
    if (!folder) return;
    HWND control = nullptr;
    EnumChildWindows(page.window, find_bitmap_control, reinterpret_cast<LPARAM>(&control));
    ASSERT_NE(control, nullptr) << "no side picture";
    const Shown shown = capture(control);
    std::string tried;
    for (const auto& entry : fs::directory_iterator(fs::path(to_wide(*folder)))) {
        if (entry.path().filename().wstring().rfind(L"installer-side-", 0) != 0) continue;
        const auto picture = read_picture(entry.path());
        if (picture && shows_unresampled(shown, *picture)) return;
        tried += " " + to_utf8(entry.path().filename().wstring());
    }
    ADD_FAILURE() << "the " << shown.width << "x" << shown.height << " side picture is none of" << tried
                  << " at its own size";
}

BOOL CALLBACK find_run_box(HWND child, LPARAM data) {
    wchar_t text[128] = L"";
    GetWindowTextW(child, text, 128);
    if (std::wstring(text) != L"\u542F\u52A8 Kestrune") return TRUE;  // "启动 Kestrune"
    *reinterpret_cast<HWND*>(data) = child;
    return FALSE;
}

void save_page(const char* name, DWORD dpi) {
    if (const auto folder = env("KESTRUNE_TEST_SCREENSHOTS"))
        testing::save_screen(to_wide(*folder + "\\" + name + "-" + std::to_string(dpi) + ".bmp"));
}

bool mutex_exists() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
    if (mutex) CloseHandle(mutex);
    return mutex != nullptr;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (holds()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return holds();
}

TEST_F(InstallerOnWindows, TheWizardClosesTheClientUpgradesInPlaceAndShowsItsPagesAtTheDisplaysScale) {
    if (!env("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    for (const DWORD dpi : {96u, 144u}) {
        SCOPED_TRACE(dpi);
        ASSERT_EQ(install(old_installer, folder), 0u);
        start_installed_client("http://127.0.0.1:9");
        const DisplayScale scale(dpi);
        const auto setup = start(quoted(installer));
        ASSERT_TRUE(setup);

        const Wizard question = wizard_showing(CLIENT_RUNNING);
        ASSERT_NE(question.window, nullptr);
        save_page("installer-running-client", dpi);
        press(question, IDOK);
        // "你的登录信息、路由与节点选择都会保留": the upgrade's start page, once the client has gone
        // as its tray's exit makes it go.
        const Wizard welcome = wizard_showing(L"\u4F60\u7684\u767B\u5F55\u4FE1\u606F");
        ASSERT_NE(welcome.window, nullptr);
        EXPECT_NE(welcome.texts.find(folder.wstring()), std::wstring::npos) << to_utf8(welcome.texts);
        const auto ended = client->wait_for(5s);
        ASSERT_TRUE(ended.has_value()) << "the client still runs";
        EXPECT_EQ(*ended, 0);
        client.reset();
        EXPECT_FALSE(mutex_exists());
        expect_side_picture_at_a_drawn_size(welcome);
        save_page("installer-start", dpi);

        // An upgrade has no folder page: the next page installs, then the finish page follows.
        press(welcome, IDOK);
        Wizard finish;
        bool folder_page = false;
        for (int i = 0; i < 600 && !finish.window; ++i) {
            Wizard now;
            EnumWindows(find_wizard, reinterpret_cast<LPARAM>(&now));
            folder_page = folder_page || now.texts.find(L"\u9009\u62E9\u5B89\u88C5\u4F4D\u7F6E") != std::wstring::npos;
            if (now.texts.find(L"\u7B2C\u4E09\u65B9\u8F6F\u4EF6\u8BB8\u53EF\u58F0\u660E") != std::wstring::npos)
                finish = now;  // "第三方软件许可声明": the notices' link
            else std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(finish.window, nullptr) << "no finish page";
        EXPECT_FALSE(folder_page) << "the upgrade showed the folder page";
        std::this_thread::sleep_for(500ms);
        expect_side_picture_at_a_drawn_size(finish);
        save_page("installer-finish", dpi);
        HWND run_box = nullptr;
        EnumChildWindows(finish.window, find_run_box, reinterpret_cast<LPARAM>(&run_box));
        ASSERT_NE(run_box, nullptr);
        SendMessageW(run_box, BM_SETCHECK, BST_UNCHECKED, 0);
        press(finish, IDOK);
        EXPECT_EQ(setup->exit_code(30s), 0u);
        expect_installed(version);
    }
}

TEST_F(InstallerOnWindows, ASilentInstallClosesTheRunningClientAndItsProxyIsRestored) {
    if (!env("DISPLAY")) GTEST_SKIP() << "no display for Wine";
    ASSERT_EQ(install(old_installer, folder), 0u);
    // Connected through the stand-in service and the installed guard when the lane offers them;
    // otherwise the window alone, unconnected.
    const bool connected = env("KESTRUNE_TEST_RELEASE_SERVICE") && env("KESTRUNE_TEST_EGRESS_PORT");
    if (connected) use_wininet_standin();
    start_installed_client(connected ? OFFICIAL_ORIGIN : std::string("http://127.0.0.1:9"));
    if (connected) {
        ASSERT_TRUE(eventually([&] { return settings.number(L"ProxyEnable") == 1u; }, 120s))
            << "the client never connected";
        EXPECT_EQ(settings.text(L"ProxyServer").value_or(L"").rfind(L"127.0.0.1:", 0), 0u);
    }

    ASSERT_EQ(install(installer, folder), 0u);
    const auto ended = client->wait_for(5s);
    ASSERT_TRUE(ended.has_value()) << "the client still runs";
    EXPECT_EQ(*ended, 0);
    client.reset();
    if (connected) expect_restored();
    EXPECT_FALSE(mutex_exists());
    expect_installed(version);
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
