// Kestrune.exe (window subsystem) and Kestrune-Guard.exe run the client's own entry: the launch
// dispatch and the maintenance mode, with the real Windows family.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json_text.hpp"
#include "core/preference_list.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/windows_family.hpp"
#include "support_registry.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessOptions;
using testing::TempFolder;

std::string client(const char* name) { return (testing::build_folder() / "src" / name).string(); }

// Returns the program's exit status, or -1 when it is still running after 30 s. No case expects
// -1, so a hang shows up as a wrong code and doesn't block the suite.
int run(const std::string& program, std::vector<std::string> args, const std::string& local) {
    ProcessOptions launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.extra_env = {{"LOCALAPPDATA", local}};
    launch.flags = platform::PROCESS_FLAGS;
    auto p = Process::start(launch);
    auto status = p->wait_for(30s);
    if (!status) {
        p->kill();
        // The kill is followed by a wait, so the process has ended before the caller's TempFolder
        // goes away.
        p->wait();
        return -1;
    }
    return *status;
}

TEST(Launcher, ExitCodesOfBothExecutables) {
    TempFolder local;
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{"--no-such-option"}, 2},
        {{"--guard", "--recover-proxy"}, 2},  // --guard only counts alone
        {{"--api"}, 2},                       // a missing value
        {{"--recover-proxy"}, 0},             // nothing journalled
        {{"--recover", "--uninstall-cleanup"}, 0},
    };
    // Six cases for two programs make twelve runs, one after another in the same folder, so each
    // later run meets whatever the earlier ones left there.
    for (const char* exe : {"Kestrune.exe", "Kestrune-Guard.exe"})
        for (const auto& c : cases)
            EXPECT_EQ(run(client(exe), c.args, local.path()), c.code) << exe << " " << c.args[0];
}

TEST(Launcher, RecoveryFailsWhileAWindowHoldsAppLock) {
    TempFolder local;
    const std::string folder = (fs::path(local.path()) / platform::windows::DATA_FOLDER).string();
    fs::create_directories(folder);
    {
        // The test process itself holds the lock, and the child has to find it taken: status 1.
        // The inner block's end releases it, and the same command in the same folder then gives 0,
        // so the lock alone makes the difference.
        auto lock = platform::windows::local_lock(folder + "\\app.lock");
        EXPECT_EQ(run(client("Kestrune-Guard.exe"), {"--recover-proxy"}, local.path()), 1);
    }
    EXPECT_EQ(run(client("Kestrune-Guard.exe"), {"--recover-proxy"}, local.path()), 0);
}

TEST(Launcher, UninstallCleanupClearsTheStoredChoicesOnly) {
    TempFolder local;
    const fs::path folder = fs::path(local.path()) / platform::windows::DATA_FOLDER;
    fs::create_directories(folder);
    // Every stored file is written first; without that, the check that they are gone would pass
    // even if the clean-up removed nothing.
    for (const std::string_view name : STORED_FILES)
        platform::windows::ProtectedFile((folder / name).string()).write(Json{{"kept", false}});
    // The temporary stream closes at the end of this statement, so the file isn't held open when
    // the client runs.
    std::ofstream((folder / "Kestrune-Setup-1.2.3-x64.exe").string()) << "installer";
    EXPECT_EQ(run(client("Kestrune.exe"), {"--uninstall-cleanup"}, local.path()), 0);
    for (const std::string_view name : STORED_FILES) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / "Kestrune-Setup-1.2.3-x64.exe"));
    // The test never creates app.lock, so its presence shows that the clean-up run made it and
    // left it behind.
    EXPECT_TRUE(fs::exists(folder / "app.lock"));
}

}  // namespace
}  // namespace kestrune
