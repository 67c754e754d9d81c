// The macOS family's data folder, flock instance locks and the scopes that do nothing here.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    // The mask is fixed so that the expected modes do not depend on who runs the test: a parent
    // made with 0777 comes out as 0755. It belongs to the whole process, so it is put back right
    // after the call.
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
    // The folder exists by now, so this call takes the path that finds it. 0750 lets the group
    // read but not write, and is left alone; the next test shows that 0770 is not.
    EXPECT_EQ(platform::macos::data_dir(), folder);
    struct stat info {};
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0750);
}

// Another account that can write in the data folder could replace the journal or a core record.
TEST(MacDataFolder, AFolderOthersCanWriteIsMadePrivateAndOneOfAnotherAccountIsRefused) {
    testing::HelperSandbox sandbox;
    const std::string folder = platform::macos::data_dir();
    // Masks with 07777 and not 0777, so that a sticky bit left behind would show.
    const auto mode = [&] {
        struct stat info {};
        ::stat(folder.c_str(), &info);
        return info.st_mode & 07777;
    };
    // Each mode gives write permission to the group, to others or to both. The sticky bit in 01777
    // is no excuse: the folder still ends as 0700.
    for (mode_t open_mode : {0777, 0770, 0702, 01777}) {
        SCOPED_TRACE(open_mode);
        ::chmod(folder.c_str(), open_mode);
        EXPECT_EQ(platform::macos::data_dir(), folder);
        EXPECT_EQ(mode(), 0700u);
    }
    // Skipping returns from the test here, after the mode checks above have already run.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another account";
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    // The test runs as root at this point, which could write to the folder whatever its mode, so
    // the refusal rests on the owner alone.
    EXPECT_EQ(code_of([] { platform::macos::data_dir(); }), "data_folder_not_owned");
    EXPECT_EQ(mode(), 0777u) << "another account's folder is not ours to change";
    EXPECT_EQ(message_for("data_folder_not_owned", ""),
              "本机数据文件夹属于其他系统账号，Kestrune 无法安全使用。请移走该文件夹后重新打开客户端。");
}

// Each says where the trouble is, not that the proxy settings failed.
TEST(MacDataFolder, AFolderThatCannotBeMadeOrUsedGivesTheDataFolderCode) {
    const struct {
        const char* name;
        const char* file;  // a file where a folder belongs
    } cases[] = {
        {"a parent that is a file", "/Library"},
        {"a data folder that is a file", "/Library/Application Support/Kestrune Proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HelperSandbox sandbox;
        // Joined as strings because c.file starts with a slash, and path's / operator would drop
        // the home folder before an absolute path. In the first row the parent is the home folder
        // itself; in the second the folders above the data folder are made, so only the last step
        // meets a file.
        fs::create_directories(fs::path(sandbox.home + c.file).parent_path());
        std::ofstream(sandbox.home + c.file) << "a file where a folder belongs";
        EXPECT_EQ(code_of([] { platform::macos::data_dir(); }), "data_folder_unwritable");
    }
}

TEST(MacLocations, DevelopmentRunFindsCoreAndHelperUnderTheWorkingFolder) {
    testing::HelperSandbox sandbox;
    EXPECT_EQ(platform::macos::bundled_core(), sandbox.work + "/core");
    EXPECT_EQ(platform::macos::native_helper(), sandbox.work + "/build/macos/Kestrune-MacHelper");
}

class MacLock : public ::testing::Test {
protected:
    testing::HelperSandbox sandbox;
    // Must stay below sandbox: members are initialised in order, and data_dir() has to run once
    // the sandbox's home is in place. The call also creates the folder that the lock files go
    // into.
    std::string lock_path = platform::macos::data_dir() + "/proxy.lock";
};

TEST_F(MacLock, ASecondLockFailsAlsoWithinOneProcessAndTheFileStaysEmpty) {
    {
        auto held = platform::local_lock(lock_path);
        // flock ties a lock to the open file and not to the process, so a second open conflicts
        // even here. code_of gives an empty string when nothing is thrown, which below means that
        // the lock was free.
        EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "already_running");
    }
    EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "") << "released on leaving";
    EXPECT_TRUE(fs::exists(lock_path));
    EXPECT_EQ(fs::file_size(lock_path), 0u);
}

TEST_F(MacLock, ReleasedOnTheFailurePathOfItsScope) {
    try {
        // Unwinding destroys the lock before the handler runs, so the check after the block finds
        // it free.
        auto held = platform::local_lock(lock_path);
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(code_of([&] { auto again = platform::local_lock(lock_path); }), "");
}

TEST_F(MacLock, HeldByAnotherProcessUntilItDies) {
    platform::ProcessOptions launch;
    // With --no-fork the flock tool becomes the sleep command instead of starting it as a child,
    // so the process killed below is the one that holds the lock.
    launch.argv = {"/usr/bin/flock", "--nonblock", "--no-fork", lock_path, "/bin/sleep", "30"};
    auto holder = platform::Process::start(launch);
    // The holder needs a moment after start() to take the lock. This tries up to 200 times, 10 ms
    // apart, about two seconds in all.
    for (int i = 0; i < 200 && code_of([&] { auto probe = platform::local_lock(lock_path); }) == ""; ++i)
        ::usleep(10000);
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "already_running");
    holder->kill();
    // Waiting makes sure the process has ended, and its descriptors are closed, before the lock is
    // tried again.
    holder->wait();
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "") << "a crashed holder holds nothing";
}

TEST_F(MacLock, AChildStartedWhileHeldDoesNotInheritIt) {
    // An optional, so that the lock can be released by reset() while the child is still running.
    std::optional<platform::LocalLock> held(std::in_place, lock_path);
    platform::ProcessOptions launch;
    launch.argv = {"/bin/sleep", "30"};
    auto child = platform::Process::start(launch);
    held.reset();
    // An inherited descriptor would share the same flock and keep it held for as long as the child
    // sleeps, so success here shows that the child has none.
    EXPECT_EQ(code_of([&] { auto probe = platform::local_lock(lock_path); }), "");
    child->kill();
    child->wait();
}

// Three ways for the open to fail: a missing parent folder, a folder in the file's place and a
// symbolic link. None may be reported as "already_running", which would point to another client
// that does not exist.
TEST_F(MacLock, AFileThatCannotBeOpenedIsNotAlreadyRunningButTheDataFolder) {
    EXPECT_EQ(code_of([&] { (void)platform::local_lock(sandbox.root + "/missing/folder/app.lock"); }),
              "data_folder_unwritable");
    const std::string folder = platform::macos::data_dir();
    fs::create_directory(folder + "/app.lock");
    EXPECT_EQ(code_of([&] { (void)platform::local_lock(folder + "/app.lock"); }), "data_folder_unwritable");
    fs::create_symlink(folder + "/proxy.lock", folder + "/link.lock");
    EXPECT_EQ(code_of([&] { (void)platform::local_lock(folder + "/link.lock"); }), "data_folder_unwritable")
        << "a link is not followed";
}

TEST(MacScopes, MutexAndJobDoNothingAndNeverFail) {
    // Two mutexes are alive at once without conflict, and the job scope accepts both -1 and this
    // process's own id.
    EXPECT_NO_THROW({
        [[maybe_unused]] auto mutex = platform::installer_mutex();
        [[maybe_unused]] auto second = platform::installer_mutex();
        [[maybe_unused]] auto job = platform::kill_job(-1);
        [[maybe_unused]] auto other = platform::kill_job(::getpid());
    });
}

}  // namespace
}  // namespace kestrune
