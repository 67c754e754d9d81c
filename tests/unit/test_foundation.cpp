// The small shared helpers: cancellation flag, clock rounding, Base64, UTF-8, random bytes and
// child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

TEST(CancelFlag, WaitReturnsEarlyWhenSetFromAnotherThread) {
    CancelFlag flag;
    EXPECT_FALSE(flag.is_set());
    // On an unset flag the wait runs out its time and reports false.
    EXPECT_FALSE(flag.wait(1ms));
    auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag.set();
    });
    // The flag is set after about 20 ms, so the 10 s are never used up. The 5 s bound below leaves
    // room for a slow machine but still fails if the wait slept to its end.
    EXPECT_TRUE(flag.wait(10s));
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    flag.clear();
    EXPECT_FALSE(flag.is_set());
}

TEST(CancelFlag, ALinkSetsItsTargetWhileItLivesAndNeverAfter) {
    CancelFlag source, target;
    {
        // The link lasts until the end of this block; its destruction is what must cut source off
        // from target.
        CancelLink link(source, target);
        std::thread waiter([&] { target.wait(); });
        source.set();
        waiter.join();  // would hang if the set never reached the target
        EXPECT_TRUE(target.is_set());
    }
    // Both flags are cleared so that the next set() is a real change, and a target found set could
    // only have got it from the dead link.
    target.clear();
    source.clear();
    source.set();
    EXPECT_FALSE(target.is_set());
    // A source set before the link sets the target at once.
    CancelLink late(source, target);
    EXPECT_TRUE(target.is_set());
}

TEST(Clock, RoundsMillisecondsHalfToEven) {
    // Exact halves go to the even side, so 500'000 ns gives 0, 1'500'000 gives 2 and 2'500'000
    // gives 2. A single nanosecond more, 2'500'001, already gives 3.
    struct Case {
        std::int64_t ns;
        std::int64_t ms;
    } cases[] = {
        {0, 0},         {499'999, 0},   {500'000, 0},
        {500'001, 1},   {1'500'000, 2}, {2'500'000, 2},
        {2'500'001, 3}, {3'499'999, 3}, {12'345'678'901, 12'346},
    };
    for (const auto& c : cases) EXPECT_EQ(round_milliseconds(Duration(c.ns)), c.ms) << c.ns;
}

TEST(Clock, ScaledClockShortensWaits) {
    ScaledClock fast(1000.0);
    CancelFlag never;
    auto start = std::chrono::steady_clock::now();
    auto before = fast.now();
    fast.wait(never, 5s);  // 5 ms of real time
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // now() has to run at the same factor as the waits. If only the wait were scaled, the clock
    // would have moved by milliseconds instead of nearly 5 s.
    EXPECT_GE(fast.now() - before, 4s);
}

TEST(Base64, StandardAndUrlSafeForms) {
    struct Case {
        const char* bytes;
        const char* standard;
        const char* urlsafe;
    } cases[] = {
        {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        // The inputs are C strings and end at the first zero byte, so a case with an embedded zero
        // would need another type. The bytes fb ff give the digits 62 and 63, the two that differ
        // between the alphabets.
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.urlsafe);
        EXPECT_EQ(base64_decode(c.standard), std::string(c.bytes));
    }
    // Malformed padding is refused as a whole: the first text is not a multiple of four long, the
    // second has a padding sign before a digit.
    EXPECT_EQ(base64_decode("Zg="), std::nullopt);
    EXPECT_EQ(base64_decode("Z=g="), std::nullopt);
}

TEST(RandomBytes, EveryAskedByteComesFromTheSourceAndRunsDiffer) {
    // The system gives at most 256 bytes a call: longer runs are filled piece by piece.
    for (std::size_t count : {0, 1, 32, 256, 257, 600}) {
        SCOPED_TRACE(count);
        std::set<std::string> seen;
        for (int i = 0; i < 4; ++i) {
            const std::string bytes = platform::random_bytes(count);
            // Has to stop the test on failure, since substr() below throws when the string is
            // shorter than its start position.
            ASSERT_EQ(bytes.size(), count);
            // A last piece left unfilled would stay zero (chance of 16 zero bytes: 2^-128).
            const std::string tail = bytes.substr(count - std::min<std::size_t>(count, 16));
            // Shorter runs are skipped because zeros there are plausible: a single random byte is
            // zero once in 256 times.
            if (tail.size() == 16) {
                EXPECT_NE(tail, std::string(16, '\0'));
            }
            seen.insert(bytes);
        }
        // The set merges equal runs. With no bytes all four are the same, and single bytes may
        // well repeat, so only the longer counts must differ.
        if (count >= 16) {
            EXPECT_EQ(seen.size(), 4u);
        }
    }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(utf8::sanitize("a\xC3\xA9"), "a\xC3\xA9");
    // C0 can never start a character and AF cannot stand alone, so each byte gets its own
    // replacement. The surrogate below gives three for the same reason.
    EXPECT_EQ(utf8::sanitize("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
    EXPECT_EQ(utf8::sanitize("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // These three bytes are a correct beginning of one character, so together they give one
    // replacement, not three.
    EXPECT_EQ(utf8::sanitize("\xF0\x9F\x98"), "\xEF\xBF\xBD");                          // truncated emoji
    // The replacement character itself is valid text, so sanitized output passes this check.
    EXPECT_TRUE(utf8::valid("\xF0\x9F\x98\x80 \xEF\xBF\xBD"));
    EXPECT_FALSE(utf8::valid("\xFF"));
}

TEST(Utf8, ShortenedCutsWholeCharacters) {
    // The limit counts characters, not bytes: this text is 10 bytes long but only 3 characters.
    EXPECT_EQ(utf8::shortened("香港😀", 3), "香港😀");
    // The ellipsis counts towards the limit, so a limit of 3 keeps two characters and adds the
    // mark.
    EXPECT_EQ(utf8::shortened("香港😀a", 3), "香港…");
    EXPECT_EQ(utf8::shortened("😀😀😀", 2), "😀…");
    EXPECT_EQ(utf8::shortened("", 1), "");
}

TEST(Process, PipesEnvironmentAndExitStatus) {
    platform::ProcessOptions launch;
    // The one echoed line proves both the input pipe and the added variable, and the odd exit code
    // shows that the status is passed on.
    launch.argv = {"/bin/sh", "-c", "read line; echo \"$line-$KESTRUNE_T\"; echo second; exit 3"};
    launch.stdin_pipe = launch.stdout_pipe = true;
    launch.extra_env = {{"KESTRUNE_T", "x"}};
    auto child = platform::Process::start(launch);
    child->write_input("hello\n");
    child->close_input();
    std::string line;
    ASSERT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "hello-x");
    ASSERT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "second");
    // False means the output has ended; the lines before it came without their newline.
    EXPECT_FALSE(child->read_line(line));
    EXPECT_EQ(child->wait(), 3);
}

TEST(Process, OverLongLinesAreDroppedAndTheLinesAfterThemStillRead) {
    // The limit is inclusive and leaves out the newline: a line of exactly this many bytes is
    // returned, one byte more drops it.
    constexpr std::size_t limit = platform::Process::LINE_LIMIT;
    struct Piece {
        std::string written;
        std::optional<std::string> line;  // what read_line gives for it
    };
    std::vector<Piece> pieces = {
        {"first\n", "first"},
        {std::string(limit, 'k') + "\n", std::string(limit, 'k')},
        {std::string(limit + 1, 'd') + "\n", std::nullopt},
        {"after one byte over\n", "after one byte over"},
        {std::string(3 << 20, 'D') + "\n", std::nullopt},
        {"\n", ""},
    };
    // Many short lines after the dropped ones would reveal any that were lost, joined or cut when
    // reading resumes.
    for (int i = 0; i < 20000; ++i) pieces.push_back({"line " + std::to_string(i) + "\n", "line " + std::to_string(i)});
    // The output's end closes an unterminated line, which is dropped only when over-long.
    const Piece endings[] = {{"unterminated over-long " + std::string(limit, 't'), std::nullopt},
                             {"unterminated", "unterminated"}};
    for (const auto& ending : endings) {
        platform::ProcessOptions launch;
        launch.argv = {"/bin/cat"};
        launch.stdin_pipe = launch.stdout_pipe = true;
        auto child = platform::Process::start(launch);
        // Writing needs its own thread. cat sends back what it reads, so with nobody reading its
        // output both pipes would fill and both sides would block.
        std::thread writer([&] {
            for (const auto& piece : pieces) child->write_input(piece.written);
            child->write_input(ending.written);
            // Lets cat see the end of its input and exit, which in turn ends the read loop below.
            child->close_input();
        });
        std::vector<std::string> expected, got;
        // A dropped line leaves no trace: read_line goes on to the next one instead of returning
        // false or an empty string. A truly empty line is still expected as "".
        for (const auto& piece : pieces)
            if (piece.line) expected.push_back(*piece.line);
        if (ending.line) expected.push_back(*ending.line);
        for (std::string line; child->read_line(line);) got.push_back(line);
        writer.join();
        EXPECT_EQ(child->wait(), 0);
        EXPECT_EQ(got.size(), expected.size());
        // Stops at the first difference or at the end of the shorter list, so a missing tail is
        // found too. The message shows 40 bytes at most, as a line may be huge.
        auto differs = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
        EXPECT_TRUE(differs.first == got.end() && differs.second == expected.end())
            << "line " << differs.first - got.begin() << " differs: read "
            << (differs.first == got.end()
                    ? "nothing"
                    : differs.first->substr(0, 40) + "… (" + std::to_string(differs.first->size()) + " bytes)");
    }
}

TEST(Process, KillEndsAHangingChildAndGroupKillReachesGrandchildren) {
    platform::ProcessOptions launch;
    // The shell puts one sleep in the background and waits for the other. Both inherit the output
    // pipe.
    launch.argv = {"/bin/sh", "-c", "sleep 60 & sleep 60"};
    launch.stdout_pipe = true;
    // Gives the child a process group of its own, so kill_group() reaches the sleeps without
    // hitting the test process.
    launch.new_session = true;
    auto child = platform::Process::start(launch);
    EXPECT_EQ(child->wait_for(50ms), std::nullopt);
    child->kill_group();
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status.has_value());
    // A negative status marks an end by signal, unlike the plain exit code 3 in the test above.
    EXPECT_LT(*status, 0);
    // The background sleep held the output pipe open; it ends only when the group died.
    EXPECT_EQ(child->read_all_output(), "");
}

TEST(Process, MissingProgramIsAnInputOutputFailure) {
    platform::ProcessOptions launch;
    launch.argv = {"/nonexistent/xray", "run"};
    // The failure to run the program must surface from start() itself, not later as an exit status
    // of the child.
    EXPECT_THROW(platform::Process::start(launch), IoError);
}
