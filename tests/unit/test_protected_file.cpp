// The protected store of both families: absent on missing, the text form, atomic replacement
// without leftovers, and the failures that must not read as "nothing stored".
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/macos/macos_family.hpp"
#include "platform/stored_file.hpp"
#include "platform/windows/windows_family.hpp"
#include "support/win32_substitute.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using platform::windows::Substitute;

// Directory order is unspecified, so the names are sorted to compare as a list. Every entry
// counts, whatever its name, which is how a leftover temporary file shows up.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the stored bytes as they are, past the store's own decoding; a missing file gives an empty
// string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One store of either family over a folder of its own, with the same three operations.
struct Store {
    // BothFamilies deletes the stores through this base, so the destructor has to be virtual.
    virtual ~Store() = default;
    virtual std::optional<Json> read(const std::string& name) = 0;
    virtual void write(const std::string& name, const Json& value) = 0;
    virtual void clear(const std::string& name) = 0;
    // Set in the body of each derived constructor, because the path depends on members that must
    // be built first.
    std::string folder;
};

struct MacStore : Store {
    testing::HelperSandbox sandbox;
    MacStore() { folder = platform::macos::data_dir(); }
    std::optional<Json> read(const std::string& name) override { return file(name).read(); }
    void write(const std::string& name, const Json& value) override { file(name).write(value); }
    void clear(const std::string& name) override { file(name).clear(); }
    // Each operation makes a new ProtectedFile, so a value read back comes from storage and not
    // from an object that remembered it.
    platform::macos::ProtectedFile file(const std::string& name) {
        return platform::macos::ProtectedFile(folder + "/" + name);
    }
};

struct WindowsStore : Store {
    testing::HelperSandbox sandbox;  // only for its temporary folder
    // The account name matters: what alice protects can be unprotected only as alice, which the
    // test with bob uses.
    Substitute ops{"alice"};
    WindowsStore() {
        // Has to be set before data_dir is asked, since the folder is derived from it.
        ops.environment_values["LOCALAPPDATA"] = sandbox.home;
        folder = platform::windows::data_dir(ops);
    }
    std::optional<Json> read(const std::string& name) override { return file(name).read(); }
    void write(const std::string& name, const Json& value) override { file(name).write(value); }
    void clear(const std::string& name) override { file(name).clear(); }
    // Handing over the store's own ops lets a fault set with store.ops.fail reach the next
    // operation.
    platform::windows::ProtectedFile file(const std::string& name) {
        return platform::windows::ProtectedFile(folder + "/" + name, ops);
    }
};

class BothFamilies : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Any parameter other than "macos" selects the Windows store.
        if (GetParam() == "macos") store = std::make_unique<MacStore>();
        else store = std::make_unique<WindowsStore>();
    }
    std::unique_ptr<Store> store;
};

TEST_P(BothFamilies, MissingFileReadsAbsentAndClearsWithoutFailure) {
    EXPECT_FALSE(store->read("routing.dat"));
    EXPECT_NO_THROW(store->clear("routing.dat"));
}

TEST_P(BothFamilies, WriteReplacesAtomicallyAndLeavesOnlyTheTarget) {
    // The label leaves ASCII on purpose, and the rocket lies beyond 16 bits, so an escaped form
    // needs a surrogate pair that reading must join again.
    Json first = parse_json(R"({"mode": "global", "label": "香港 🚀"})");
    store->write("node.dat", first);
    EXPECT_EQ(store->read("node.dat"), first);
    // Shorter than the first value, so writing over the old file without cutting it would leave a
    // tail and break the read.
    Json second = parse_json(R"({"mode": "whitelist"})");
    store->write("node.dat", second);
    EXPECT_EQ(store->read("node.dat"), second);
    EXPECT_EQ(folder_entries(store->folder), std::vector<std::string>{"node.dat"});
    store->clear("node.dat");
    EXPECT_FALSE(store->read("node.dat"));
    EXPECT_TRUE(folder_entries(store->folder).empty());
}

INSTANTIATE_TEST_SUITE_P(Store, BothFamilies, ::testing::Values("macos", "windows"));

TEST(MacProtectedFile, StoresTheClientTextFormAsAPrivateFile) {
    MacStore store;
    store.write("routing.dat", parse_json(R"({"direct": ["例子.cn"], "n": 1})"));
    const std::string path = store.folder + "/routing.dat";
    EXPECT_EQ(file_bytes(path), R"({"direct": ["\u4f8b\u5b50.cn"], "n": 1})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(MacProtectedFile, ContentThatIsNotJsonIsAValueFailure) {
    MacStore store;
    std::ofstream(store.folder + "/node.dat") << "{half";
    // Broken content must not look like a missing file, which reads as absent without an
    // exception.
    EXPECT_THROW(store.read("node.dat"), ValueError);
}

TEST(MacProtectedFile, FailedReplaceKeepsTheTargetAndLeavesNoTemporaryFile) {
    MacStore store;
    // A folder in the target's place makes the final rename fail after the temporary file exists.
    fs::create_directories(store.folder + "/node.dat/inner");
    EXPECT_EQ(testing::code_of([&] { store.write("node.dat", Json::object()); }), "data_folder_unwritable");
    // The folder in the target's place is the only entry left, so the temporary file was removed
    // when the rename failed.
    EXPECT_EQ(folder_entries(store.folder), std::vector<std::string>{"node.dat"});
    EXPECT_TRUE(fs::is_directory(store.folder + "/node.dat/inner"));
}

// Another account, or a link planted in the folder, must not make a read hang, grow without end or
// take another account's content as ours: anything but a regular file of the user's own, of at
// most a few MiB, is unreadable. Each read runs in a child of its own, bounded in memory and
// time, so that a read that would hang or grow only ends that child.
TEST(MacProtectedFile, OnlyARegularFileOfTheUsersOwnOfABoundedSizeIsRead) {
    // In this style each child runs the test body again from the start, with a sandbox of its own,
    // up to the read it was started for. The steps between the reads are therefore repeated in
    // every child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MacStore store;
    // Serves twice: as the target of a link that must be refused, and at the end as proof that an
    // ordinary file is still read.
    const std::string ours = store.folder + "/ours.dat";
    std::ofstream(ours) << R"({"mode": "global"})";
    const std::string path = store.folder + "/routing.dat";
    // Most cases would be readable or endless if opened naively. The link to our own file is
    // refused for being a link, opening the pipe would wait for a writer, and the last file holds
    // valid JSON but has another owner. The oversized file is valid JSON too: its padding alone
    // equals the limit, and the 11 characters around it push it over.
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a link to a device that never ends", [&] { fs::create_symlink("/dev/zero", path); }},
        {"a link to a file of ours", [&] { fs::create_symlink(ours, path); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(path); }},
        {"a file over the limit",
         [&] { std::ofstream(path) << "{\"pad\": \"" << std::string(platform::STORED_FILE_LIMIT, 'x') << "\"}"; }},
        {"another account's file",
         [&] {
             std::ofstream(path) << R"({"mode": "global"})";
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, so for other users this case is skipped with a note
        // instead of failing in its setup.
        if (std::string(c.name) == "another account's file" && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a file to another account\n", c.name);
            continue;
        }
        c.make();
        const auto bounded_read = [&] {
            // The address and thread sanitizers reserve more address space than the bound; their
            // allocators bound a runaway read on their own, and the alarm ends a slow one.
            if (!::dlsym(RTLD_DEFAULT, "__asan_init") && !::dlsym(RTLD_DEFAULT, "__tsan_init")) {
                // Soft and hard limit are both 1 GiB, so a runaway allocation fails inside the
                // child instead of using up the machine's memory.
                rlimit memory{};
                memory.rlim_cur = memory.rlim_max = 1u << 30;
                ::setrlimit(RLIMIT_AS, &memory);
            }
            ::alarm(5);
            // The exit code reports the outcome: 0 for the expected IoError, 2 for any other
            // exception, such as a failed allocation, and 3 when the read returned. An alarm ends
            // the child by a signal, which does not count as an exit with code 0.
            try {
                store.read("routing.dat");
            } catch (const IoError&) {
                std::_Exit(0);
            } catch (...) {
                std::_Exit(2);
            }
            std::_Exit(3);
        };
        EXPECT_EXIT(bounded_read(), ::testing::ExitedWithCode(0), "")
            << "not an input/output failure within 5 s and 1 GiB";
        // Clears the name for the next case. For a link this removes the link and not its target,
        // so ours.dat survives to the final read.
        fs::remove(path);
    }
    EXPECT_EQ(store.read("ours.dat"), parse_json(R"({"mode": "global"})"));
}

TEST(WindowsProtectedFile, StoresNothingButTheProtectedTextForm) {
    WindowsStore store;
    store.write("routing.dat", parse_json(R"({"mode": "全局"})"));
    std::string blob = file_bytes(store.folder + "/routing.dat");
    // The key is plain ASCII, so it would show in the file whether or not the text was escaped.
    EXPECT_EQ(blob.find("mode"), std::string::npos) << "stored in the clear";
    // The flag true takes the protection off, false puts it on. Underneath lies the same escaped
    // text that the macOS store writes.
    EXPECT_EQ(platform::windows::dpapi(blob, true, store.ops), R"({"mode": "\u5168\u5c40"})");
}

TEST(WindowsProtectedFile, AFailingWriteKeepsThePreviousContentAndNoTemporaryFile) {
    // Every step of the write that can fail, in the order they run.
    for (const char* step : {"crypt_protect_data", "create_temporary", "write_all", "sync_and_close", "rename_over"}) {
        SCOPED_TRACE(step);
        // A new store for each step keeps one fault from reaching the next; the first write goes
        // through because the fault is set only after it.
        WindowsStore store;
        Json before = parse_json(R"({"kept": true})");
        store.write("session.dat", before);
        store.ops.fail(step, 1);
        // The protection's refusal is no failure of the data folder.
        if (std::string(step) == "crypt_protect_data")
            EXPECT_THROW(store.write("session.dat", parse_json(R"({"kept": false})")), IoError);
        else
            EXPECT_EQ(testing::code_of([&] { store.write("session.dat", parse_json(R"({"kept": false})")); }),
                      "data_folder_unwritable");
        // Reading the old value back shows that the failed write neither replaced nor damaged the
        // file, even when the very last step, the rename, was refused.
        EXPECT_EQ(store.read("session.dat"), before);
        EXPECT_EQ(folder_entries(store.folder), std::vector<std::string>{"session.dat"});
    }
}

TEST(WindowsProtectedFile, UnreadableBlobsFailInsteadOfReadingAbsent) {
    WindowsStore store;
    store.write("session.dat", parse_json(R"({"token": "t"})"));
    const std::string path = store.folder + "/session.dat";
    const std::string blob = file_bytes(path);

    Substitute bob("bob");  // the same file copied into another account
    // Another account's blob is an IoError; read as absent, it would look as if no session had
    // ever been stored.
    EXPECT_THROW(platform::windows::ProtectedFile(path, bob).read(), IoError);

    std::string damaged = blob;
    // Flipping the lowest bit changes the last byte whatever its value and keeps the length, so
    // only an integrity check can notice.
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_THROW(store.read("session.dat"), IoError);

    // Protected under the right account, this blob opens without trouble and fails only as JSON.
    // That is why a ValueError is expected here and an IoError above.
    std::string protected_garbage = platform::windows::dpapi("not json", false, store.ops);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << protected_garbage;
    EXPECT_THROW(store.read("session.dat"), ValueError);
}

TEST(WindowsProtectedFile, ProtectionFailureCarriesTheSystemError) {
    Substitute ops;
    ops.fail("crypt_unprotect_data");
    try {
        platform::windows::dpapi("x", true, ops);
        FAIL() << "no failure";
    } catch (const IoError& e) {
        // The system's error number has to be in the message, since the exception type alone does
        // not tell why the call was refused.
        EXPECT_NE(std::string(e.what()).find("1117"), std::string::npos) << e.what();
    }
}

// The sandbox comes first, so the folder and the session path both lie inside it.
class MacKeychain : public ::testing::Test {
protected:
    testing::HelperSandbox sandbox;
    std::string folder = platform::macos::data_dir();
    platform::macos::ProtectedFile session{folder + "/session.dat"};
};

TEST_F(MacKeychain, SessionGoesToTheKeychainAndNeverToAFile) {
    // The file name decides: session.dat is kept in the keychain, while node.dat in the same
    // folder is an ordinary file.
    EXPECT_TRUE(session.keychain());
    EXPECT_FALSE(platform::macos::ProtectedFile(folder + "/node.dat").keychain());
    Json value = parse_json(R"({"access_token": "秘密"})");
    session.write(value);
    EXPECT_FALSE(fs::exists(folder + "/session.dat"));
    EXPECT_EQ(session.read(), value);
    session.clear();
    EXPECT_FALSE(session.read());
    // Four operations make exactly four requests, each naming the entry by its full path; the
    // checks of keychain() and of the folder add none.
    EXPECT_EQ(sandbox.requests(),
              (std::vector<std::string>{"keychain write " + session.path(), "keychain read " + session.path(),
                                        "keychain delete " + session.path(), "keychain read " + session.path()}));
}

TEST_F(MacKeychain, AFileNamedLikeTheSessionIsIgnored) {
    std::ofstream(folder + "/session.dat") << R"({"access_token": "stale"})";
    // The keychain is empty and the file is not consulted, so the stale token does not come back.
    EXPECT_FALSE(session.read());
}

TEST_F(MacKeychain, BytesThatAreNotJsonAreAValueFailure) {
    // Goes around session.write, which could only store valid JSON.
    platform::macos::keychain_request("write", session.path(), "not json");
    EXPECT_THROW(session.read(), ValueError);
}

TEST_F(MacKeychain, HelperFailureOfEveryOperationIsAnInputOutputFailure) {
    sandbox.set_env("KESTRUNE_HELPER_KEYCHAIN_FAIL", "all");
    // All three operations must fail alike: a failed read must not pass for an empty keychain, nor
    // a failed write or clear for a finished one.
    const std::vector<std::function<void()>> operations = {
        [&] { session.read(); }, [&] { session.write(Json::object()); }, [&] { session.clear(); }};
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no failure";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), "Unable to access the macOS Keychain");
        }
    }
}

TEST_F(MacKeychain, AMissingHelperIsAnInputOutputFailure) {
    // The helper is removed after the session object was built, so the failure comes from the read
    // and not from construction.
    fs::remove(sandbox.work + "/build/macos/Kestrune-MacHelper");
    EXPECT_THROW(session.read(), IoError);
}

}  // namespace
}  // namespace kestrune
