// The macOS family's data folder, flock instance locks and the scopes that do nothing here.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/family.hpp"
#include "platform/macos/macos_family.hpp"
#include "platform/process.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

using testing::code_of;

TEST(MacDataFolder, CreatedUnderTheHomeFolderWithAPrivateMode) {
    testing::HelperSandbox sandbox;
    mode_t old_mask = ::umask(022);
    std::string folder = platform::macos::data_dir();
    ::umask(old_mask);
    EXPECT_EQ(folder, sandbox.home + "/Library/Application Support/Kestrune Proxy");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700);
    ASSERT_EQ(::stat((sandbox.home + "/Library").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755) << "parents get the default mode";
}

TEST(MacDataFolder, AnExistingFolderKeepsItsMode) {
    testing::HelperSandbox sandbox;
    std::string folder = platform::macos::data_dir();
    ::chmod(folder.c_str(), 0750);
    EXPECT_EQ(platform::macos::data_dir(), folder);
    struct stat info {};
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0750);
}

TEST(MacDataFolder, AFolderThatCannotBeCreatedIsAnInputOutputFailure) {
    testing::HelperSandbox sandbox;
    std::ofstream(sandbox.home + "/Library") << "a file where a folder belongs";
    EXPECT_THROW(platform::macos::data_dir(), IoError);
}

TEST(MacLocations, DevelopmentRunFindsCoreAndHelperUnderTheWorkingFolder) {
    testing::HelperSandbox sandbox;
    EXPECT_EQ(platform::macos::bundled_core(), sandbox.work + "/core");
    EXPECT_EQ(platform::macos::native_helper(), sandbox.work + "/build/macos/Kestrune-MacHelper");
}

class MacLock : public ::testing::Test {
protected:
    testing::HelperSandbox sandbox;
    std::string lock_path = platform::macos::data_dir() + "/proxy.lock";
};

TEST_F(MacLock, ASecondLockFailsAlsoWithinOneProcessAndTheFileStaysEmpty) {
    {
        auto held = platform::local_lock(lock_path);
        EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "already_running");
    }
    EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "") << "released on leaving";
    EXPECT_TRUE(fs::exists(lock_path));
    EXPECT_EQ(fs::file_size(lock_path), 0u);
}

TEST_F(MacLock, ReleasedOnTheFailurePathOfItsScope) {
    try {
        auto held = platform::local_lock(lock_path);
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "");
}

TEST_F(MacLock, HeldByAnotherProcessUntilItDies) {
    platform::ProcessOptions launch;
    launch.argv = {"/usr/bin/flock", "--nonblock", "--no-fork", lock_path, "/bin/sleep", "30"};
    auto holder = platform::Process::start(launch);
    for (int i = 0; i < 200 && code_of([&] { auto probe = platform::local_lock(lock_path); }) == ""; ++i)
        ::usleep(10000);
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "already_running");
    holder->kill();
    holder->wait();
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "") << "a crashed holder holds nothing";
}

TEST_F(MacLock, AChildStartedWhileHeldDoesNotInheritIt) {
    std::optional<platform::LocalLock> held(std::in_place, lock_path);
    platform::ProcessOptions launch;
    launch.argv = {"/bin/sleep", "30"};
    auto child = platform::Process::start(launch);
    held.reset();
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "");
    child->kill();
    child->wait();
}

TEST_F(MacLock, AFileThatCannotBeOpenedIsNotAlreadyRunning) {
    EXPECT_THROW((void)platform::local_lock(sandbox.root + "/missing/folder/app.lock"), IoError);
}

TEST(MacScopes, MutexAndJobDoNothingAndNeverFail) {
    EXPECT_NO_THROW({
        [[maybe_unused]] auto mutex = platform::installer_mutex();
        [[maybe_unused]] auto second = platform::installer_mutex();
        [[maybe_unused]] auto job = platform::kill_job(-1);
        [[maybe_unused]] auto other = platform::kill_job(::getpid());
    });
}

}  // namespace
}  // namespace kestrune
