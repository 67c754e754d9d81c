// The launcher as a user meets it: the real executable, its exit codes and its output.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "app/launcher.hpp"

namespace {

// Starts the built client through a shell and checks its exit code and text, and calls the option
// parser in this process to check the values it stores. run_client merges both output streams into
// one string, so the usage and error cases can search it without knowing which stream a line came
// from. The parser cases need no child process, because parse_options takes the argument list and
// fills a LaunchOptions.
struct ClientRun {
    int code;
    std::string out;
};

// Runs the client with arguments (shell words) and returns its exit code and combined output.
ClientRun run_client(const std::string& args) {
    std::string command = KESTRUNE_BINARY_DIR;
    // The shell splits args into words, so a value with spaces needs its own quotes. The pipe
    // carries standard output only, and without 2>&1 text written to standard error would be
    // missing from out.
    command += "/src/kestrune " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int status = pclose(pipe);
    // -1 stands for a process that did not exit normally, so it can match neither of the expected
    // codes, 0 and 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(Launcher, CommandLineErrorsExitWithTwoAndPrintTheUsage) {
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {"--guard x", "unrecognized arguments: --guard x"},
        {"x --guard", "unrecognized arguments: x --guard"},
        {"--bogus", "unrecognized arguments: --bogus"},
        {"--api", "argument --api/API: expected one argument"},
        {"--xray --api a", "argument --xray/XRAY: expected one argument"},
        {"--recover-proxy=1", "ignored explicit argument '1'"},
        {"--background=yes", "ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) {
        ClientRun r = run_client(c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_NE(r.out.find("usage: kestrune [-h] [--api API] [--xray XRAY] [--recover-proxy]"), std::string::npos);
        EXPECT_NE(r.out.find(c.error), std::string::npos) << c.args << ": " << r.out;
    }
}

TEST(Launcher, HelpListsTheOptionsButNotTheUninstallCleanup) {
    // "--he" is a prefix that still selects the help, and the last case puts the help after an
    // option that takes a value.
    for (const char* args : {"-h", "--help", "--he", "--api x --help"}) {
        ClientRun r = run_client(args);
        EXPECT_EQ(r.code, 0) << args;
        EXPECT_NE(r.out.find("Launch the Kestrune desktop client."), std::string::npos);
        EXPECT_NE(r.out.find("--recover-proxy  Restore any recorded proxy settings and exit"), std::string::npos);
        EXPECT_NE(r.out.find("--background     Start with the main window hidden (as at login)"), std::string::npos);
        EXPECT_EQ(r.out.find("uninstall"), std::string::npos);
    }
}

TEST(Launcher, OptionValuesFollowTheLongOptionConventions) {
    struct Case {
        std::vector<std::string> args;
        std::string api, xray;
        // The initializer belongs to background alone, so a case may leave out that last field but
        // has to give recover and cleanup.
        bool recover, cleanup, background = false;
    } cases[] = {
        {{"k", "--api", "https://a.example"}, "https://a.example", "default", false, false},
        {{"k", "--api=https://a.example", "--api", "https://b.example"}, "https://b.example", "default", false, false},
        {{"k", "--xr=/opt/xray", "--ap", "x"}, "x", "/opt/xray", false, false},
        {{"k", "--recover"}, "default", "default", true, false},
        {{"k", "--recover-proxy", "--uninstall-cleanup"}, "default", "default", true, true},
        {{"k", "--uninst"}, "default", "default", false, true},
        {{"k", "--background", "--api", "x"}, "x", "default", false, false, true},
        {{"k", "--back"}, "default", "default", false, false, true},
    };
    for (const auto& c : cases) {
        // "default" marks both values, so an option that is not given must leave its field as it
        // was.
        kestrune::LaunchOptions options{"default", "default"};
        std::string out, err;
        EXPECT_EQ(kestrune::parse_options(c.args, options, out, err), -1) << err;
        EXPECT_EQ(options.api, c.api);
        EXPECT_EQ(options.xray, c.xray);
        EXPECT_EQ(options.recover_proxy, c.recover);
        EXPECT_EQ(options.uninstall_cleanup, c.cleanup);
        EXPECT_EQ(options.background, c.background);
    }
}
