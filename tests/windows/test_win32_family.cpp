// The Windows family over the real Win32 operations: registry values, DPAPI, byte-range locks,
// the installer mutex and the kill-on-close job.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "platform/process.hpp"
#include "platform/windows/windows_family.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using namespace platform::windows;
using platform::Process;
using platform::ProcessOptions;
using testing::TempFolder;
using testing::test_program;

// Checks the Windows operations against what the raw Win32 calls see, so that a wrapper which
// agrees only with itself still fails. The registry tests share a scratch key and look at each
// value from both sides. The DPAPI and file tests open the stored blob again, and the data folder
// test swaps an environment variable for a while. Locks and jobs need a second process: this
// function starts the test child for that, and one job test starts this very executable again as a
// job owner that can be killed.
std::unique_ptr<Process> start_child(std::vector<std::string> args, bool pipes = false) {
    ProcessOptions launch;
    launch.argv = {test_program("test_child")};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.stdin_pipe = launch.stdout_pipe = pipes;
    return Process::start(launch);
}

// This test program started with "--job-owner": it puts a sleeping child in a kill-on-close job,
// prints the child's id and waits to be killed.
[[maybe_unused]] const bool job_owner_mode = [] {
    // The initialiser runs before main, where no argc and argv are at hand, hence 0 and nullptr.
    // Without the switch it returns false at once and the tests run as usual.
    auto args = platform::arguments(0, nullptr);
    if (args.size() != 2 || args[1] != "--job-owner") return false;
    auto sleeper = start_child({"sleep", "60000"});
    auto job = kill_job(sleeper->pid());
    // The flush matters: the parent blocks on this line, and the process sleeps for good right
    // after it. The id is printed after the job is made, so whoever reads it knows the child is
    // already inside the job.
    std::cout << sleeper->pid() << std::endl;
    // Keeps `job` in scope until the kill. A killed process runs no destructors, so the sleeper
    // can end only because the system closes the job's last handle.
    Sleep(INFINITE);
    return true;
}();

// Gives each test a scratch key named by the process id, such as Software\Kestrune-Test\4711.
// TearDown deletes the parent with all below it, so a test need not remove its own values.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        path = "Software\\Kestrune-Test\\" + std::to_string(GetCurrentProcessId());
        HKEY key = nullptr;
        // Widening byte by byte is right here because the path holds nothing but ASCII letters and
        // digits.
        std::wstring wide(path.begin(), path.end());
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kestrune-Test"); }

    // Opens the scratch key through the operations under test; the caller closes it with
    // reg_close_key. EXPECT is used because gtest's ASSERT macros cannot stand in a function that
    // returns a value.
    Handle open(bool set_value) {
        Handle key = 0;
        EXPECT_EQ(ops.reg_open_key(Hive::current_user, path, set_value, key), STATUS_SUCCESS);
        return key;
    }

    Win32Ops& ops = win32_operations();
    std::string path;
};

// Takes the length from the view and not from a terminator, so inner NULs survive.
// L"one\0two\0\0"sv has 9 characters and gives 18 bytes.
std::string wide_bytes(std::wstring_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Each value with its stored form. Written through the operations it must be stored in exactly
// that form (other programs read it); stored in that form directly, as other programs leave it,
// it must read back as the value.
TEST_F(Registry, ValuesOfEveryTypeReadBack) {
    using namespace std::string_view_literals;
    // The sv literals leave out the compiler's own terminator, so each NUL that belongs to the
    // stored form is spelled out. The Chinese case ends in a character beyond 16 bits: four UTF-8
    // bytes on one side, the surrogate pair d83c df10 on the other. Numbers are stored with the
    // lowest byte first.
    const struct {
        std::string name;
        RegValue value;
        std::string stored;
    } cases[] = {
        {"ProxyServer", RegValue::sz("127.0.0.1:8080"), wide_bytes(L"127.0.0.1:8080\0"sv)},
        {"Chinese", RegValue::sz("\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x8c\x90"),
         wide_bytes(L"\u4e2d\u6587\xd83c\xdf10\0"sv)},
        {"Empty", RegValue::sz(""), wide_bytes(L"\0"sv)},
        {"Expand", RegValue{reg::expand_sz, "%USERPROFILE%\\x", 0, {}}, wide_bytes(L"%USERPROFILE%\\x\0"sv)},
        {"Multi", RegValue{reg::multi_sz, "one\ntwo", 0, {}}, wide_bytes(L"one\0two\0\0"sv)},
        {"EmptyMulti", RegValue{reg::multi_sz, "", 0, {}}, wide_bytes(L"\0\0"sv)},
        {"ProxyEnable", RegValue::dword(1), std::string("\x01\x00\x00\x00", 4)},
        {"Large", RegValue::dword(0xFFFFFFFFu), "\xff\xff\xff\xff"},
        {"Quad", RegValue{reg::qword, {}, 0x1122334455667788ull, {}}, "\x88\x77\x66\x55\x44\x33\x22\x11"},
        {"Binary", RegValue{reg::binary, {}, 0, std::string("\x00\x01\xff\x00", 4)},
         std::string("\x00\x01\xff\x00", 4)},
        {"EmptyBinary", RegValue{reg::binary, {}, 0, {}}, ""},
    };
    const std::wstring wide_path(path.begin(), path.end());
    // A second handle, opened past the operations, so that what they wrote is judged by the bytes
    // in the registry.
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide_path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &raw),
              ERROR_SUCCESS);
    // Asks for the size first and then for the data. An absent value comes back as type 0 with the
    // text "absent", which matches no case, so the comparison fails with a readable message.
    auto stored = [&](const std::string& name) -> std::pair<DWORD, std::string> {
        std::wstring wide(name.begin(), name.end());
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(raw, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {0, "absent"};
        std::string data(size, '\0');
        RegQueryValueExW(raw, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size);
        return {type, data};
    };

    Handle writer = open(true);
    for (const auto& c : cases) {
        ASSERT_EQ(ops.reg_set_value(writer, c.name, c.value), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(stored(c.name), std::make_pair(DWORD{c.value.type}, c.stored)) << c.name;
        // The copy under a second name was not written by the operations, so the read test below
        // does not depend on their writing being right.
        std::wstring direct = L"Direct" + std::wstring(c.name.begin(), c.name.end());
        ASSERT_EQ(RegSetValueExW(raw, direct.c_str(), 0, c.value.type, reinterpret_cast<const BYTE*>(c.stored.data()),
                                 static_cast<DWORD>(c.stored.size())),
                  ERROR_SUCCESS)
            << c.name;
    }
    ops.reg_close_key(writer);
    RegCloseKey(raw);

    Handle reader = open(false);
    for (const auto& c : cases) {
        // Both copies must read back alike: the one the operations wrote and the one stored
        // directly.
        for (const std::string& name : {c.name, "Direct" + c.name}) {
            RegValue got;
            ASSERT_EQ(ops.reg_query_value(reader, name, got), STATUS_SUCCESS) << name;
            EXPECT_EQ(got, c.value) << name;
        }
    }
    ops.reg_close_key(reader);
}

TEST_F(Registry, DeletesAndMissingValuesAndKeys) {
    Handle key = open(true);
    ASSERT_EQ(ops.reg_set_value(key, "ProxyEnable", RegValue::dword(0)), STATUS_SUCCESS);
    EXPECT_EQ(ops.reg_delete_value(key, "ProxyEnable"), STATUS_SUCCESS);
    // Deleting a value twice reports "not found" the second time, which a caller can tell from
    // success and from a real failure.
    EXPECT_EQ(ops.reg_delete_value(key, "ProxyEnable"), STATUS_NOT_FOUND);
    ops.reg_close_key(key);
    key = open(false);
    RegValue got;
    EXPECT_EQ(ops.reg_query_value(key, "ProxyEnable", got), STATUS_NOT_FOUND);
    ops.reg_close_key(key);

    Handle missing = 0;
    EXPECT_EQ(ops.reg_open_key(Hive::current_user, path + "\\absent", false, missing), STATUS_NOT_FOUND);
}

TEST(Dpapi, RoundTripAndRefusalOfADamagedBlob) {
    const std::string text = "{\"token\": \"\\u4e2d\"}";
    // One argument protects the text; a second argument of true turns a blob back into it.
    std::string blob = dpapi(text);
    EXPECT_NE(blob, text);
    EXPECT_EQ(blob.find("token"), std::string::npos);
    EXPECT_EQ(dpapi(blob, true), text);

    std::string damaged = blob;
    // XOR with a mask that is not zero is sure to change the byte, whatever it was. In a blob of
    // 230 bytes this is byte 115.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_THROW(dpapi(damaged, true), IoError);
    EXPECT_THROW(dpapi("not a blob at all", true), IoError);
}

TEST(ProtectedFileOnWindows, StoresTheBlobAtomicallyAndClears) {
    TempFolder folder;
    ProtectedFile file(folder.file("routing.dat"));
    // A file that does not exist yet reads as no value and does not throw.
    EXPECT_FALSE(file.read().has_value());
    Json value = {{"mode", "global"}, {"label", "\xe4\xb8\xad"}};
    file.write(value);
    EXPECT_EQ(file.read(), value);
    // Only the target is in the folder, and it holds no readable text.
    int entries = 0;
    // A temporary file left over from the write would show up here as a second entry.
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "routing.dat");
    }
    EXPECT_EQ(entries, 1);
    std::string raw = *win32_operations().files().read_file(file.path());
    EXPECT_EQ(raw.find("global"), std::string::npos);
    // Pins the format on disk: the file is the protected JSON text and nothing around it.
    EXPECT_EQ(dpapi(raw, true), dump_json(value));
    file.clear();
    EXPECT_FALSE(file.read().has_value());
    // Clearing when the file is already gone must pass without an exception.
    file.clear();
}

TEST(ProtectedFileOnWindows, AFailedReplaceKeepsTheOldContentAndNoTemporaryFile) {
    // Windows cannot replace a file that another handle holds open without delete sharing.
    TempFolder folder;
    ProtectedFile file(folder.file("node.dat"));
    file.write(Json{{"node", "old"}});
    HANDLE holder = CreateFileW(std::filesystem::path(file.path()).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The data folder's failure, as the user must hear it.
    try {
        file.write(Json{{"node", "new"}});
        ADD_FAILURE() << "the replace did not fail";
    } catch (const std::runtime_error& failure) {
        // The exact text is compared because it is the code the user's message hangs on; another
        // wording of the same failure would not pass.
        EXPECT_STREQ(failure.what(), "data_folder_unwritable");
    }
    // Released before the folder object goes: a file held open without delete sharing could not be
    // removed with it.
    CloseHandle(holder);
    EXPECT_EQ(file.read(), (Json{{"node", "old"}}));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(DataFolder, CreatedOneLevelInsideLocalAppData) {
    TempFolder folder;
    wchar_t saved[MAX_PATH] = L"";
    // The variable belongs to the whole process, so its old value is kept for the last line, where
    // a null pointer removes it again if it was not set.
    bool had = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH) > 0;
    auto set = [](const std::string& v) {
        SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(v.begin(), v.end()).c_str());
    };

    set(folder.path());
    std::string dir = data_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::filesystem::path(dir).filename(), DATA_FOLDER);
    EXPECT_EQ(data_dir(), dir);  // an existing folder is used as it is

    set(folder.file("missing"));
    // Only the last level is created. When the folder named by the variable does not exist, the
    // call fails and leaves nothing behind.
    EXPECT_THROW(data_dir(), IoError);
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));

    SetEnvironmentVariableW(L"LOCALAPPDATA", had ? saved : nullptr);
}

TEST(LocalLockOnWindows, ExcludesThisProcessAndOthers) {
    TempFolder folder;
    const std::string path = folder.file("proxy.lock");
    {
        // Held to the end of the block, so both attempts below, in this process and in a child,
        // meet a lock that is taken.
        auto lock = local_lock(path);
        try {
            auto second = local_lock(path);
            ADD_FAILURE() << "second lock in one process";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "already_running");
        }
        // Another process cannot take it either.
        auto other = start_child({"lockfile", path}, true);
        other->close_input();
        EXPECT_EQ(other->wait(), 1);
    }
    // Held by another process: refused here; once that process ends, taken at once.
    auto holder = start_child({"lockfile", path}, true);
    std::string line;
    // Waiting for this line makes sure the child has the lock before this process tries it. The
    // text keeps the carriage return of the child's output.
    ASSERT_TRUE(holder->read_line(line));
    EXPECT_EQ(line, "locked\r");
    EXPECT_THROW(local_lock(path), std::runtime_error);
    holder->kill();
    // Killing only asks for the end; the system drops the lock when the process is really gone, so
    // trying again without this wait would be a race.
    holder->wait();
    EXPECT_NO_THROW(local_lock(path));
    // A byte range can be locked in a file that has no bytes, so the lock file stays empty.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(InstallerMutexOnWindows, ExistsExactlyWhileAScopeHoldsIt) {
    // Opens the mutex without creating it, so that looking does not bring it into being, and
    // closes the handle at once because an open one would keep it alive.
    auto exists = [] {
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kestrune.Client.1");
        if (h) CloseHandle(h);
        return h != nullptr;
    };
    EXPECT_FALSE(exists());
    {
        auto first = installer_mutex();
        auto second = installer_mutex();  // any number of holders at once
        EXPECT_TRUE(exists());
    }
    EXPECT_FALSE(exists());
}

TEST(KillJobOnWindows, EndsTheChildWhenTheScopeEnds) {
    auto child = start_child({"sleep", "60000"});
    {
        auto job = kill_job(child->pid());
        // Still alive after 200 ms, so the end seen below comes from closing the job and not from
        // a child that failed at its start.
        EXPECT_FALSE(child->wait_for(200ms).has_value());
    }
    EXPECT_TRUE(child->wait_for(5s).has_value());
}

TEST(KillJobOnWindows, EndsTheChildWhenItsOwnerIsKilled) {
    ProcessOptions launch;
    launch.argv = {platform::executable_path(), "--job-owner"};
    launch.stdout_pipe = true;
    auto owner = Process::start(launch);
    std::string line;
    ASSERT_TRUE(owner->read_line(line));
    // std::stoul stops at the first character that is no digit, so a carriage return after the id
    // does no harm.
    DWORD sleeper = std::stoul(line);
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, sleeper);  // held, so the id is not reused
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    // Only the owner is killed; the sleeper is reached through the job alone.
    owner->kill();
    owner->wait();
    EXPECT_EQ(WaitForSingleObject(h, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(h);
}

TEST(KillJobOnWindows, AProcessThatIsGoneIsAnInputOutputFailure) {
    auto child = start_child({"sleep", "0"});
    long pid = child->pid();
    child->wait();
    // An open handle keeps an ended process's id valid. Dropping the object lets go of it, so that
    // kill_job meets an id with no process behind it.
    child.reset();
    EXPECT_THROW(kill_job(pid), IoError);
}

}  // namespace
}  // namespace kestrune
