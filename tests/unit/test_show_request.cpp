// The macOS family's show channel between a second start and the running window: only a FIFO
// of this user that nobody else can open carries a request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/show_request.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

// Short: nobody answers in most cases here, and the wait is what the caller gives.
constexpr int WAIT_MS = 150;

// Each test works in its own folder, named by process id and test name, so tests run side by side
// don't meet in one channel.
class ShowChannel : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kestrune-show-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path channel() const { return folder / "show.fifo"; }

    fs::path folder;
};

// Two requests sent before the window looks are merged into one. When the inner block ends, the
// window object goes and takes the name with it, so the last request finds no reader again.
TEST_F(ShowChannel, ARequestReachesTheWindowOnceAndTheNameGoesWithIt) {
    EXPECT_FALSE(platform::request_show(folder, WAIT_MS)) << "no window process reads the channel";
    {
        platform::ShowRequests window(folder);
        EXPECT_FALSE(window.take());
        ASSERT_TRUE(platform::request_show(folder, WAIT_MS));
        ASSERT_TRUE(platform::request_show(folder, WAIT_MS));
        EXPECT_TRUE(window.take()) << "two requests read as one";
        EXPECT_FALSE(window.take());
        // lstat looks at the name itself, so a link to a FIFO would fail the type check.
        struct stat info {};
        ASSERT_EQ(::lstat(channel().c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(channel())));
    EXPECT_FALSE(platform::request_show(folder, WAIT_MS));
}

// The window of one row is destroyed before the next row runs, which frees the name. Otherwise
// create_symlink would throw on a name already in use.
TEST_F(ShowChannel, TheWindowReplacesWhateverHoldsTheName) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    };
    // The umask can clear bits from the mode given to mkfifo, for instance 0666 & ~022 = 0644, so
    // the open FIFO gets its mode from a separate chmod.
    const Case cases[] = {
        {"a crashed window's FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a FIFO that others can open",
         [](const fs::path& p) {
             ::mkfifo(p.c_str(), 0600);
             ::chmod(p.c_str(), 0666);
         }},
        {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a link elsewhere", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(channel());
        platform::ShowRequests window(folder);
        ASSERT_TRUE(platform::request_show(folder, WAIT_MS));
        EXPECT_TRUE(window.take());
    }
}

TEST_F(ShowChannel, ARequestGoesOnlyIntoAPrivateFifo) {
    // A reader holds each of these open, as a window would; none of them is the user's channel.
    ASSERT_EQ(::mkfifo(channel().c_str(), 0600), 0);
    ASSERT_EQ(::chmod(channel().c_str(), 0620), 0);
    // O_NONBLOCK lets the read end open without a writer. With a reader in place, the refusal
    // below can't come from a missing one.
    const int reader = ::open(channel().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(platform::request_show(folder, WAIT_MS)) << "others could write into it";
    ::close(reader);
    fs::remove(channel());

    const fs::path elsewhere = folder / "elsewhere.fifo";
    ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
    fs::create_symlink(elsewhere, channel());
    const int linked_reader = ::open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(linked_reader, 0);
    EXPECT_FALSE(platform::request_show(folder, WAIT_MS)) << "a link is never followed";
    char byte;
    // An empty FIFO gives 0 without a writer and -1 with one; a byte that got through would give
    // 1.
    EXPECT_LE(::read(linked_reader, &byte, 1), 0) << "nothing was written through the link";
    ::close(linked_reader);
}

}  // namespace
}  // namespace kestrune
