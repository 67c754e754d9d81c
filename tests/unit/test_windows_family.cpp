// The Windows family over the substitute operations: data folder, one-byte lock, installer
// mutex and kill-on-close job, with the handles each failure path must close.
#include <cstddef>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/windows/windows_family.hpp"
#include "support/win32_substitute.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
namespace win = platform::windows;

using testing::code_of;

// Field offsets of JOBOBJECT_EXTENDED_LIMIT_INFORMATION on 64-bit Windows.
static_assert(sizeof(void*) != 8 || sizeof(win::BasicLimit) == 64);
// The first half makes the check pass on targets without 8-byte pointers, where the layout
// differs. The total of 144 is 64 for the basic part, 48 for the I/O counters and four 8-byte
// memory fields.
static_assert(sizeof(void*) != 8 || sizeof(win::ExtendedLimit) == 144);
static_assert(sizeof(void*) != 8 || offsetof(win::BasicLimit, flags) == 16);
// The flags end at byte 20, and the pointer-sized field after them starts at 24 because of its
// alignment.
static_assert(sizeof(void*) != 8 || offsetof(win::BasicLimit, min_working_set) == 24);
static_assert(sizeof(void*) != 8 || offsetof(win::BasicLimit, scheduling) == 60);
static_assert(sizeof(void*) != 8 || offsetof(win::ExtendedLimit, io) == 64);
static_assert(sizeof(void*) != 8 || offsetof(win::ExtendedLimit, process_memory_limit) == 112);

class WindowsFamily : public ::testing::Test {
protected:
    testing::HelperSandbox sandbox;  // a temporary folder
    win::Substitute ops;
};

// The second call finds the folder already there and must return the same path instead of failing.
TEST_F(WindowsFamily, DataFolderIsCreatedOneLevelInsideLocalAppData) {
    ops.environment_values["LOCALAPPDATA"] = sandbox.home;
    std::string folder = win::data_dir(ops);
    EXPECT_EQ(folder, sandbox.home + "/Kestrune-Proxy");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(win::data_dir(ops), folder) << "an existing folder is used as it is";
}

TEST_F(WindowsFamily, ExistingDataFolderIsOnlyLookedFor) {
    ops.environment_values["LOCALAPPDATA"] = sandbox.home;
    EXPECT_EQ(win::existing_data_dir(ops), std::nullopt);
    EXPECT_FALSE(fs::exists(sandbox.home + "/Kestrune-Proxy")) << "never created";
    const std::string folder = win::data_dir(ops);
    EXPECT_EQ(win::existing_data_dir(ops), folder);
    ops.environment_values.erase("LOCALAPPDATA");
    EXPECT_THROW(win::existing_data_dir(ops), IoError);
}

TEST_F(WindowsFamily, DataFolderFailsWithoutTheLocalApplicationDataFolder) {
    EXPECT_THROW(win::data_dir(ops), IoError) << "LOCALAPPDATA unset";
    ops.environment_values["LOCALAPPDATA"] = sandbox.home + "/Missing";
    EXPECT_THROW(win::data_dir(ops), IoError);
    EXPECT_FALSE(fs::exists(sandbox.home + "/Missing")) << "never created";
    ops.environment_values["LOCALAPPDATA"] = sandbox.home;
    ops.fail("create_directory");
    EXPECT_EQ(code_of([&] { win::data_dir(ops); }), "data_folder_unwritable") << "the folder, not the proxy";
}

// Covers release at the end of a scope, release while an exception unwinds, and refused attempts.
// code_of gives the code of the error thrown, or an empty string when the call succeeds.
TEST_F(WindowsFamily, LockExcludesASecondHolderAndIsReleasedOnEveryPath) {
    const std::string path = sandbox.home + "/app.lock";
    {
        auto held = win::local_lock(path, ops);
        EXPECT_EQ(code_of([&] { auto again = win::local_lock(path, ops); }), "already_running");
        // A second set of operations plays another process, so the exclusion cannot rest on state
        // kept in the first one.
        win::Substitute other_process;
        EXPECT_EQ(code_of([&] { auto again = win::local_lock(path, other_process); }), "already_running");
    }
    try {
        auto held = win::local_lock(path, ops);
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(code_of([&] { auto again = win::local_lock(path, ops); }), "");
    // Taking the lock writes nothing to the file, so it stays empty.
    EXPECT_EQ(fs::file_size(path), 0u);
    // Refused attempts had opened the file too, so this also proves that they closed their handle.
    EXPECT_EQ(ops.open_handles(), 0);
}

TEST_F(WindowsFamily, EveryLockCallFailureIsAlreadyRunningButAnOpenFailureIsNot) {
    const std::string path = sandbox.home + "/proxy.lock";
    ops.fail("lock_file", 1);
    EXPECT_EQ(code_of([&] { auto held = win::local_lock(path, ops); }), "already_running");
    ops.fail("open_lock_file", 1);
    EXPECT_EQ(code_of([&] { (void)win::local_lock(path, ops); }), "data_folder_unwritable");
    EXPECT_EQ(ops.open_handles(), 0);
}

TEST_F(WindowsFamily, InstallerMutexExistsWhileAnyHolderRuns) {
    {
        auto window = win::installer_mutex(ops);
        {
            auto guard = win::installer_mutex(ops);  // an existing mutex is simply opened
            EXPECT_TRUE(ops.mutex_exists("Local\\Kestrune.Client.1"));
        }
        // The inner guard is gone, but the outer holder still keeps the mutex alive. It disappears
        // only with the last handle.
        EXPECT_TRUE(ops.mutex_exists("Local\\Kestrune.Client.1"));
    }
    EXPECT_FALSE(ops.mutex_exists("Local\\Kestrune.Client.1"));
    ops.fail("create_mutex", 1);
    EXPECT_THROW((void)win::installer_mutex(ops), IoError);
}

TEST_F(WindowsFamily, KillJobContainsTheChildWithTheKillOnCloseLimit) {
    // Filled by the callback when the job closes, so it must still be empty inside the scope and
    // hold the child's pid after it.
    std::vector<std::uint32_t> ended;
    ops.on_job_closed = [&](const std::vector<std::uint32_t>& pids) { ended = pids; };
    {
        auto job = win::kill_job(4242, ops);
        ASSERT_EQ(ops.jobs.size(), 1u);
        const auto& record = ops.jobs[0];
        EXPECT_EQ(record.info_class, 9);
        ASSERT_EQ(record.limit.size(), sizeof(win::ExtendedLimit));
        // Starts from all zero bytes, so the comparison of the raw memory also proves that no
        // other limit is set.
        win::ExtendedLimit expected{};
        expected.basic.flags = 8192;
        EXPECT_EQ(record.limit, std::string(reinterpret_cast<const char*>(&expected), sizeof expected));
        EXPECT_EQ(record.process_access, 257u);
        EXPECT_FALSE(record.process_inherit);
        EXPECT_EQ(record.processes, std::vector<std::uint32_t>{4242});
        // The process handle is needed only to assign the child and must be closed afterwards. The
        // job handle has to stay open, because closing it ends the child.
        EXPECT_EQ(ops.open_handles(), 1) << "only the job stays open";
        EXPECT_TRUE(ended.empty());
    }
    EXPECT_EQ(ended, std::vector<std::uint32_t>{4242});
    EXPECT_EQ(ops.open_handles(), 0);
}

// Lets each of the four steps fail in turn. Later steps have more handles open, so the clean-up
// differs from case to case.
TEST_F(WindowsFamily, KillJobFailuresCloseWhatWasOpened) {
    for (const char* step :
         {"create_job_object", "set_information_job_object", "open_process", "assign_process_to_job_object"}) {
        SCOPED_TRACE(step);
        // A new set for each step keeps the handle count and the planned failure apart from the
        // previous round.
        win::Substitute fresh;
        fresh.fail(step, 1);
        try {
            auto job = win::kill_job(7, fresh);
            ADD_FAILURE() << "no failure";
        } catch (const IoError& e) {
            // The message must contain the system error number, so that the cause is not lost when
            // the failure becomes an IoError.
            EXPECT_NE(std::string(e.what()).find("1117"), std::string::npos)
                << "carries the system error: " << e.what();
        }
        EXPECT_EQ(fresh.open_handles(), 0);
    }
}

}  // namespace
}  // namespace kestrune
