// The foundation's Windows seams for real: child processes with pipes, CNG, the command line.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using platform::Process;
using platform::ProcessOptions;
using testing::test_program;

// Runs child processes, hashing, random bytes and command-line handling through the platform
// interface and checks the results on a real Windows system. Process tests take their options from
// this function, which names test_child and sets the platform's process flags; each test then adds
// pipes, arguments or environment and starts the child. The child's output and exit status show
// what really reached it. Failures of starting or writing must arrive as IoError.
ProcessOptions child(std::vector<std::string> args) {
    ProcessOptions launch;
    launch.argv = {test_program("test_child")};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.flags = platform::PROCESS_FLAGS;
    return launch;
}

TEST(Win32Process, PipesEnvironmentAndExitStatus) {
    auto launch = child({"echo", "KESTRUNE_T"});
    launch.stdin_pipe = launch.stdout_pipe = true;
    // Names compare without case on Windows: the extra value replaces an inherited one.
    SetEnvironmentVariableW(L"kestrune_t", L"inherited");
    launch.extra_env = {{"KESTRUNE_T", "extra"}};
    auto p = Process::start(launch);
    // The child got its copy of the environment when it started, so the variable can be removed
    // here without affecting it.
    SetEnvironmentVariableW(L"kestrune_t", nullptr);
    EXPECT_GT(p->pid(), 0);
    p->write_input("hello\r\n");
    p->close_input();
    std::string line;
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "hello-extra\r");  // the child's text-mode streams read LF, write CR LF
    ASSERT_TRUE(p->read_line(line));
    EXPECT_EQ(line, "second\r");
    // False marks the end of the output, not an empty line.
    EXPECT_FALSE(p->read_line(line));
    EXPECT_EQ(p->wait(), 3);
    // The exit status is kept after wait, so asking again gives 3 once more.
    EXPECT_EQ(p->poll(), 3);
}

// Windows hands a program one command line, so the list must be quoted on one side and split again
// on the other. The hard cases are an empty argument, which vanishes without quotes, and
// backslashes before a quote: the last one of "C:\Program Files\Kestrune\" would escape the
// closing quote unless doubled.
TEST(Win32Process, ArgumentsSurviveQuotingAsUtf8) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "quote\"inside",
        "trailing\\",
        "back\\\\slashes\\\"quote",
        "tab\there",
        "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",  // Chinese and an emoji outside the BMP
        "\\\\server\\share\\",
        "C:\\Program Files\\Kestrune\\"};
    auto launch = child({"args"});
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.stdout_pipe = true;
    auto p = Process::start(launch);
    // The output is read to its end before waiting. In the other order a child that fills the pipe
    // would block, and the wait would never return.
    std::string out = p->read_all_output();
    ASSERT_EQ(p->wait(), 0);
    Json expected = Json::array();
    for (const auto& a : args) expected.push_back(a);
    EXPECT_EQ(parse_json(out), expected);
}

TEST(Win32Process, OnlyTheStandardHandlesAreInherited) {
    // The write end of a pipe, inheritable in this process: were it inherited by the running
    // child, the pipe would keep a writer after this process closes its own end.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
    auto p = Process::start(child({"sleep", "30000"}));
    CloseHandle(write_end);
    DWORD available = 0;
    // With no writer left, peeking fails with a broken pipe. Had the child inherited the write
    // end, the call would succeed with 0 bytes available, so the child must still be running at
    // this point.
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    p->kill();
    p->wait();
    CloseHandle(read_end);
}

TEST(Win32Process, KillEndsAHangingChild) {
    auto p = Process::start(child({"sleep", "60000"}));
    EXPECT_FALSE(p->wait_for(100ms).has_value());
    p->kill();
    auto status = p->wait_for(5s);
    ASSERT_TRUE(status.has_value());
    // A nonzero status tells a killed child from one that ended normally.
    EXPECT_NE(*status, 0);
    p->kill();  // killing an ended child is harmless
    p->kill_group();
}

// Without pipes, reading gives 0 bytes as at the end of output, but writing throws: lost input
// must not go unnoticed.
TEST(Win32Process, OutputOfAChildWithoutPipesIsEmpty) {
    auto p = Process::start(child({"sleep", "0"}));
    char buf[8];
    EXPECT_EQ(p->read_output(buf, sizeof buf), 0u);
    EXPECT_THROW(p->write_input("x"), IoError);
    EXPECT_EQ(p->wait(), 0);
}

TEST(Win32Process, MissingProgramIsAnInputOutputFailure) {
    ProcessOptions launch;
    launch.argv = {test_program("no_such_program")};
    EXPECT_THROW(Process::start(launch), IoError);
    // An empty argument list names no program and must fail in the same way as a missing one.
    launch.argv.clear();
    EXPECT_THROW(Process::start(launch), IoError);
}

TEST(Win32Process, WritingToAChildThatEndedIsAnInputOutputFailure) {
    auto launch = child({"sleep", "0"});
    launch.stdin_pipe = true;
    auto p = Process::start(launch);
    // The wait ensures that the reading end is gone before the write; otherwise the 65536 bytes
    // might still find a reader.
    ASSERT_EQ(p->wait(), 0);
    EXPECT_THROW(p->write_input(std::string(1 << 16, 'x')), IoError);
}

TEST(Win32Crypto, Sha256KnownDigests) {
    struct Case {
        std::string input, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Prints the length on failure, since one input is a million characters long.
    for (const auto& c : cases) EXPECT_EQ(platform::hex(platform::sha256(c.input)), c.digest) << c.input.size();

    platform::Sha256 parts;  // fed in pieces, the same digest
    parts.update("a");
    parts.update("bc");
    EXPECT_EQ(platform::hex(parts.finish()), cases[1].digest);
}

// Asking for 0 bytes is allowed. Eight draws of 32 bytes go into a set, which drops duplicates, so
// a repeated draw would leave fewer than 8 entries.
TEST(Win32Crypto, RandomBytesHaveTheAskedLengthAndVary) {
    EXPECT_EQ(platform::random_bytes(0).size(), 0u);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto bytes = platform::random_bytes(32);
        EXPECT_EQ(bytes.size(), 32u);
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Win32System, ExecutablePathAndArguments) {
    auto path = platform::executable_path();
    EXPECT_NE(path.find("windows_test_win32_foundation.exe"), std::string::npos) << path;
    // Deliberately wrong: on Windows the arguments come from the system's command line, and this
    // argv must have no effect.
    char* argv[] = {const_cast<char*>("ignored")};
    auto args = platform::arguments(1, argv);
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("windows_test_win32_foundation"), std::string::npos) << args[0];
    EXPECT_FALSE(platform::IS_MAC);
    EXPECT_EQ(platform::PROCESS_FLAGS, 0x08000000ul);  // CREATE_NO_WINDOW
    EXPECT_TRUE(platform::supported_system());
}

}  // namespace
}  // namespace kestrune
