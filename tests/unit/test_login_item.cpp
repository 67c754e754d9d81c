// Starting with the system: the Windows family's Run value over the Win32 substitute, and the
// macOS family's launch agent as real files in a home folder of the test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/errors.hpp"
#include "platform/login_item.hpp"
#include "platform/platform.hpp"
#include "platform/windows/login_item.hpp"
#include "support/win32_substitute.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace win = platform::windows;
using win::Hive;
using win::RegValue;

const std::string CLIENT = "C:\\Users\\李雷\\AppData\\Local\\Programs\\Kestrune\\Kestrune.exe";
const std::string OURS = "\"" + CLIENT + "\" --background";

class WindowsLoginItem : public ::testing::Test {
protected:
    std::optional<RegValue> run_value() { return ops.value(Hive::current_user, win::RUN_KEY, win::RUN_VALUE); }
    win::Substitute ops;
};

TEST_F(WindowsLoginItem, OnWritesTheQuotedClientWithBackgroundAndOffRemovesIt) {
    // A fresh profile may lack the Run key itself.
    EXPECT_FALSE(win::login_item_registered(CLIENT, ops));
    win::set_login_item(true, CLIENT, ops);
    EXPECT_EQ(run_value(), RegValue::sz(OURS));
    EXPECT_TRUE(win::login_item_registered(CLIENT, ops));
    // The same folder spelled in another case, as a shortcut may start it, is still this client.
    std::string other_case = CLIENT;
    for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(win::login_item_registered(other_case, ops));

    win::set_login_item(false, CLIENT, ops);
    EXPECT_FALSE(run_value().has_value());
    EXPECT_FALSE(win::login_item_registered(CLIENT, ops));
    // Off again, and off without a Run key: nothing to do, no failure.
    EXPECT_NO_THROW(win::set_login_item(false, CLIENT, ops));
    ops.remove_key(Hive::current_user, win::RUN_KEY);
    EXPECT_NO_THROW(win::remove_login_item(ops));
}

TEST_F(WindowsLoginItem, AValueNamingAnotherProgramIsOffAndReplacedWhenSwitchedOn) {
    const RegValue others[] = {
        RegValue::sz("\"C:\\Old\\Kestrune.exe\" --background"),  // an older install elsewhere
        RegValue::sz("\"" + CLIENT + "\""),                      // this client, but not hidden
        RegValue::sz(OURS + " --api https://elsewhere.example"),
        RegValue::dword(1),
    };
    for (const RegValue& other : others) {
        SCOPED_TRACE(other.text);
        ops.set_value(Hive::current_user, win::RUN_KEY, win::RUN_VALUE, other);
        EXPECT_FALSE(win::login_item_registered(CLIENT, ops));
        win::set_login_item(true, CLIENT, ops);
        EXPECT_EQ(run_value(), RegValue::sz(OURS));
    }
}

TEST_F(WindowsLoginItem, ARefusedWriteIsAnIoErrorAndChangesNothing) {
    const RegValue older = RegValue::sz("\"C:\\Old\\Kestrune.exe\" --background");
    ops.set_value(Hive::current_user, win::RUN_KEY, win::RUN_VALUE, older);
    for (const char* refused : {"reg_create_key", "reg_set_value"}) {
        SCOPED_TRACE(refused);
        ops.fail(refused, 1);
        EXPECT_THROW(win::set_login_item(true, CLIENT, ops), IoError);
        EXPECT_EQ(run_value(), older);
    }
    win::set_login_item(true, CLIENT, ops);
    ops.fail("reg_delete_value", 1);
    EXPECT_THROW(win::set_login_item(false, CLIENT, ops), IoError);
    EXPECT_TRUE(win::login_item_registered(CLIENT, ops));
    // A Run key that cannot be read shows as off rather than failing the window.
    ops.fail("reg_query_value", 1);
    EXPECT_FALSE(win::login_item_registered(CLIENT, ops));
}

// The launch agent in a home folder of the test's own.
class MacLoginItem : public ::testing::Test {
protected:
    fs::path agent() const { return fs::path(sandbox.home) / "Library/LaunchAgents/com.kestrune.client.plist"; }
    std::string agent_text() const {
        std::ifstream in(agent());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_agent(const std::string& text) const {
        fs::create_directories(agent().parent_path());
        std::ofstream(agent()) << text;
    }
    static std::string plist(const std::string& program, const char* run_at_load = "<true/>") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "  <key>Label</key> <string>com.kestrune.client</string>\n"
               "  <key>RunAtLoad</key> " +
               std::string(run_at_load) + "\n  <key>ProgramArguments</key>\n  <array>\n    <string>" + program +
               "</string>\n    <string>--background</string>\n  </array>\n</dict>\n</plist>\n";
    }

    testing::HelperSandbox sandbox;
};

TEST_F(MacLoginItem, OnWritesALaunchAgentOfMode0644AndOffRemovesIt) {
    EXPECT_FALSE(platform::login_item_registered());
    // The agent's mode is the agent's, whatever the process's file-creation mask.
    const mode_t mask = ::umask(077);
    platform::set_login_item(true);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(agent().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_NE(
        agent_text().find("<string>" + platform::executable_path() + "</string>\n\t\t<string>--background</string>"),
        std::string::npos)
        << agent_text();
    EXPECT_TRUE(platform::login_item_registered());
    // Nothing else in the folder: the temporary file of the replacement is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(agent().parent_path()), fs::directory_iterator()), 1);

    platform::set_login_item(false);
    EXPECT_FALSE(fs::exists(agent()));
    EXPECT_FALSE(platform::login_item_registered());
    EXPECT_NO_THROW(platform::remove_login_item());
}

TEST_F(MacLoginItem, AnAgentIsOursOnlyWhenItRunsThisClientHiddenAtLoad) {
    const std::string self = platform::executable_path();
    const struct {
        const char* name;
        std::string text;
        bool ours;
    } cases[] = {
        // The same agent as another tool rewrites it: other white space, other key order.
        {"ours, rewritten", plist(self), true},
        {"another program", plist("/Applications/Old Kestrune.app/Contents/MacOS/Kestrune"), false},
        {"not at load", plist(self, "<false/>"), false},
        {"a binary plist", "bplist00\x01\x02", false},
        {"not a plist", "{\"ProgramArguments\": []}", false},
        {"cut short", plist(self).substr(0, 200), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_agent(c.text);
        EXPECT_EQ(platform::login_item_registered(), c.ours);
        // Switched on, whatever was there becomes this client's agent.
        platform::set_login_item(true);
        EXPECT_TRUE(platform::login_item_registered());
    }
}

TEST_F(MacLoginItem, AnAgentThatCannotBeWrittenIsAnIoErrorAndChangesNothing) {
    // Something not a folder where the agents' folder goes (a read-only folder does not stop
    // root, which the tests may run as).
    fs::create_directories(fs::path(sandbox.home) / "Library");
    std::ofstream(fs::path(sandbox.home) / "Library/LaunchAgents") << "not a folder";
    EXPECT_THROW(platform::set_login_item(true), IoError);
    EXPECT_FALSE(platform::login_item_registered());
    fs::remove(fs::path(sandbox.home) / "Library/LaunchAgents");

    // A folder in the agent's place: the replacement fails and leaves no temporary file.
    fs::create_directories(agent() / "occupied");
    EXPECT_THROW(platform::set_login_item(true), IoError);
    EXPECT_EQ(std::distance(fs::directory_iterator(agent().parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(agent() / "occupied"));
}

}  // namespace
}  // namespace kestrune
