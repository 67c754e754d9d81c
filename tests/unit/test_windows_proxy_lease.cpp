// The Windows proxy lease over the substitute registry: what apply refuses, what it journals,
// and above all what restore leaves alone.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/lease.hpp"
#include "platform/windows/proxy_lease.hpp"
#include "support/win32_substitute.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
namespace win = platform::windows;
using win::Hive;
using win::RegValue;

const std::string ENDPOINT = "127.0.0.1:18231";

using testing::code_of;

// Runs a real lease over an in-memory registry owned by "alice" and a journal file in a sandbox
// directory. The tests change the settings through the helpers here, act through the lease, then
// look at three things: the registry values, whether the journal file exists, and the calls the
// substitute logged.
class WindowsLease : public ::testing::Test {
protected:
    void SetUp() override {
        // apply fails with an IoError when the Internet Settings key is absent, so it has to exist
        // before a test starts. The policy key may be missing; creating it lets a test put a
        // policy value straight in.
        ops.create_key(Hive::current_user, win::INTERNET_SETTINGS);
        ops.create_key(Hive::local_machine, win::POLICY_SETTINGS);
    }
    void set(const std::string& name, const RegValue& value) {
        ops.set_value(Hive::current_user, win::INTERNET_SETTINGS, name, value);
    }
    void unset(const std::string& name) { ops.remove_value(Hive::current_user, win::INTERNET_SETTINGS, name); }
    std::optional<RegValue> get(const std::string& name) {
        return ops.value(Hive::current_user, win::INTERNET_SETTINGS, name);
    }
    bool journal_exists() const { return fs::exists(journal_path); }
    // Registry writes and notifications made since the last call.
    std::vector<std::string> changes() {
        // Reads and file operations are filtered out of the result, but the whole log is cleared.
        // That is why tests call this and drop the result: it discards the setup's own writes
        // before the step under test.
        std::vector<std::string> out;
        for (const auto& call : ops.calls)
            if (call.rfind("reg_set_value", 0) == 0 || call.rfind("reg_delete_value", 0) == 0 ||
                call.rfind("internet_set_option", 0) == 0)
                out.push_back(call);
        ops.calls.clear();
        return out;
    }

    // The declaration order matters: journal_path is built from sandbox.home, and lease is built
    // from both journal_path and ops, so each must come after what it uses.
    testing::HelperSandbox sandbox;
    win::Substitute ops{"alice"};
    std::string journal_path = sandbox.home + "/proxy-restore.dat";
    win::ProxyLease lease{win::WindowsSettings(ops), win::ProtectedFile(journal_path, ops)};
};

TEST_F(WindowsLease, ApplyAndRestoreGiveBackWhatWasThere) {
    struct Case {
        const char* name;
        // nullopt means that the value is absent from the registry, which is a different state
        // from a DWORD of 0. The journal keeps them apart as null and 0.
        std::optional<RegValue> server, enabled;
        const char* journal;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt,
         R"({"original": {"server": null, "enabled": null}, "endpoint": "127.0.0.1:18231"})"},
        {"off, no server", std::nullopt, RegValue::dword(0),
         R"({"original": {"server": null, "enabled": 0}, "endpoint": "127.0.0.1:18231"})"},
        {"another proxy, off", RegValue::sz("proxy.corp:8080"), RegValue::dword(0),
         R"({"original": {"server": "proxy.corp:8080", "enabled": 0}, "endpoint": "127.0.0.1:18231"})"},
        {"another proxy, on", RegValue::sz("代理:3128"), RegValue::dword(1),
         R"({"original": {"server": "\u4ee3\u7406:3128", "enabled": 1}, "endpoint": "127.0.0.1:18231"})"},
    };
    // The cases share one fixture, so the values left by one are still there for the next. Each
    // case therefore sets or removes both values explicitly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.server ? set("ProxyServer", *c.server) : unset("ProxyServer");
        c.enabled ? set("ProxyEnable", *c.enabled) : unset("ProxyEnable");
        changes();

        lease.apply(ENDPOINT);
        EXPECT_EQ(get("ProxyServer"), RegValue::sz(ENDPOINT));
        EXPECT_EQ(get("ProxyEnable"), RegValue::dword(1));
        // The order is checked too: the server address goes in before the switch, and the two
        // notifications follow once both values are written.
        EXPECT_EQ(changes(), (std::vector<std::string>{"reg_set_value ProxyServer", "reg_set_value ProxyEnable",
                                                       "internet_set_option 95", "internet_set_option 37"}));
        EXPECT_EQ(dump_json(*lease.journal.read()), c.journal);
        EXPECT_TRUE(lease.is_current(ENDPOINT));
        EXPECT_FALSE(lease.is_current("127.0.0.1:18232"));

        lease.restore();
        // Where the case began with nullopt, this demands that the value is deleted again; an
        // empty string or a 0 would not match.
        EXPECT_EQ(get("ProxyServer"), c.server);
        EXPECT_EQ(get("ProxyEnable"), c.enabled);
        EXPECT_FALSE(journal_exists());
    }
}

TEST_F(WindowsLease, RefusedSettingsWriteNoJournalAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* code;
    };
    const Case cases[] = {
        {"per-machine policy",
         [&] { ops.set_value(Hive::local_machine, win::POLICY_SETTINGS, "ProxySettingsPerUser", RegValue::dword(0)); },
         "proxy_policy"},
        {"proxy script", [&] { set("AutoConfigURL", RegValue::sz("http://wpad/proxy.pac")); }, "proxy_pac"},
        {"proxy script as a number", [&] { set("AutoConfigURL", RegValue::dword(1)); }, "proxy_pac"},
        {"enable as text", [&] { set("ProxyEnable", RegValue::sz("1")); }, "proxy_policy"},
        {"server as expandable text",
         [&] {
             set("ProxyServer", RegValue{win::reg::expand_sz, "%PROXY%", 0, {}});
         },
         "proxy_policy"},
        {"enable 2", [&] { set("ProxyEnable", RegValue::dword(2)); }, "proxy_policy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are dropped and made anew so that a refused value from the previous row cannot
        // decide this one. A ProxySettingsPerUser of 0 left from the first row, for instance,
        // could hide the proxy_pac result of the second.
        for (Hive hive : {Hive::current_user, Hive::local_machine}) {
            const char* key = hive == Hive::current_user ? win::INTERNET_SETTINGS : win::POLICY_SETTINGS;
            ops.remove_key(hive, key);
            ops.create_key(hive, key);
        }
        c.setup();
        changes();
        EXPECT_EQ(code_of([&] { lease.apply(ENDPOINT); }), c.code);
        EXPECT_FALSE(journal_exists());
        EXPECT_TRUE(changes().empty());
    }
}

TEST_F(WindowsLease, HarmlessSettingsDoNotStopApply) {
    ops.remove_key(Hive::local_machine, win::POLICY_SETTINGS);
    set("AutoConfigURL", RegValue::sz(""));
    EXPECT_NO_THROW(lease.apply(ENDPOINT)) << "policy key missing, empty script address";
    // Removes the journal of the first apply, so the second starts from the original settings. The
    // empty AutoConfigURL is still set then, now together with a policy value of 1.
    lease.restore();
    ops.create_key(Hive::local_machine, win::POLICY_SETTINGS);
    ops.set_value(Hive::local_machine, win::POLICY_SETTINGS, "ProxySettingsPerUser", RegValue::dword(1));
    EXPECT_NO_THROW(lease.apply(ENDPOINT));
}

TEST_F(WindowsLease, RestoreLeavesTheUsersLaterChangesAlone) {
    set("ProxyServer", RegValue::sz("old:1"));
    set("ProxyEnable", RegValue::dword(1));

    lease.apply(ENDPOINT);
    set("ProxyServer", RegValue::sz("users-choice:8080"));  // pointed elsewhere
    // A lease is current only while the server is the endpoint and the switch is on; this half
    // breaks the first condition, the later one the second.
    EXPECT_FALSE(lease.is_current(ENDPOINT));
    changes();
    lease.restore();
    EXPECT_TRUE(changes().empty()) << "nothing written, no notification";
    EXPECT_EQ(get("ProxyServer"), RegValue::sz("users-choice:8080"));
    EXPECT_FALSE(journal_exists());

    // This apply journals users-choice:8080 with the switch at 1. After the user turns it off,
    // restore puts the server back but leaves the 0, although the journal says 1.
    lease.apply(ENDPOINT);
    set("ProxyEnable", RegValue::dword(0));  // switched off, server left
    EXPECT_FALSE(lease.is_current(ENDPOINT));
    lease.restore();
    EXPECT_EQ(get("ProxyServer"), RegValue::sz("users-choice:8080"));
    EXPECT_EQ(get("ProxyEnable"), RegValue::dword(0));
}

TEST_F(WindowsLease, IsCurrentComparesTheServerExactly) {
    // 08080 and 8080 are the same port as numbers, but the comparison is on text, so only the
    // exact string that was applied counts.
    lease.apply("127.0.0.1:8080");
    set("ProxyServer", RegValue::sz("127.0.0.1:08080"));
    EXPECT_FALSE(lease.is_current("127.0.0.1:8080"));
    set("ProxyServer", RegValue::sz("127.0.0.1:8080"));
    EXPECT_TRUE(lease.is_current("127.0.0.1:8080"));
}

TEST_F(WindowsLease, RestoreWithoutJournalTouchesNothing) {
    changes();
    lease.restore();
    // The single logged call is the attempt to read the journal. With none there, restore ends
    // before it even reads the registry.
    EXPECT_TRUE(ops.calls.size() == 1 && ops.calls[0].rfind("read_file", 0) == 0) << ops.calls.size();
}

TEST_F(WindowsLease, APartialApplyIsUndoneByRestore) {
    // Each step fails later than the one before. A failed server write leaves old:1 in place; a
    // failed switch write leaves the endpoint with the switch at 0; a failed notification leaves
    // both values changed. Restore must reach the same end from all three.
    for (const char* step : {"reg_set_value ProxyServer", "reg_set_value ProxyEnable", "internet_set_option 95"}) {
        SCOPED_TRACE(step);
        set("ProxyServer", RegValue::sz("old:1"));
        set("ProxyEnable", RegValue::dword(0));
        ops.fail(step, 1);
        EXPECT_THROW(lease.apply(ENDPOINT), IoError);
        EXPECT_TRUE(journal_exists()) << "a failed change keeps its journal";
        lease.restore();
        EXPECT_EQ(get("ProxyServer"), RegValue::sz("old:1"));
        EXPECT_EQ(get("ProxyEnable"), RegValue::dword(0));
        EXPECT_FALSE(journal_exists());
    }
}

TEST_F(WindowsLease, AJournalThatCannotBeWrittenStopsApplyBeforeAnyChange) {
    // Encrypting the journal fails, and since the journal is written ahead of the registry, the
    // settings are still untouched. Writing it later would leave changes that nothing could undo.
    ops.fail("crypt_protect_data", 1);
    changes();
    EXPECT_THROW(lease.apply(ENDPOINT), IoError);
    EXPECT_TRUE(changes().empty());
}

TEST_F(WindowsLease, NotificationFailureCarriesTheSystemError) {
    ops.fail("internet_set_option 37", 1);
    try {
        lease.settings.notify();
        // Reached only if notify returns normally, which would mean that the failure was
        // swallowed.
        FAIL();
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("(37)"), std::string::npos) << e.what();
    }
}

// Each is a journal of its own kind of failure, which the caller tells from the registry's.
TEST_F(WindowsLease, BadJournalsFailRestoreAndStayInPlace) {
    set("ProxyServer", RegValue::sz(ENDPOINT));
    set("ProxyEnable", RegValue::dword(1));
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"another account's journal",
         [&] {
             win::Substitute bob("bob");
             win::ProtectedFile(journal_path, bob).write(parse_json(R"({"endpoint": "x"})"));
         }},
        {"damaged bytes", [&] { std::ofstream(journal_path, std::ios::binary) << "\x01\x02garbage"; }},
        {"empty", [&] { std::ofstream(journal_path, std::ios::binary); }},
        {"not an object", [&] { lease.journal.write(parse_json("[1, 2]")); }},
        {"no endpoint", [&] { lease.journal.write(parse_json(R"({"original": {"server": null, "enabled": 0}})")); }},
        {"original without server",
         [&] { lease.journal.write(parse_json(R"({"original": {"enabled": 0}, "endpoint": "127.0.0.1:18231"})")); }},
        {"enabled not a switch",
         [&] {
             lease.journal.write(
                 parse_json(R"({"original": {"server": null, "enabled": "on"}, "endpoint": "127.0.0.1:18231"})"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        changes();
        EXPECT_THROW(lease.restore(), platform::UnreadableJournal);
        EXPECT_TRUE(journal_exists());
        EXPECT_TRUE(changes().empty()) << "a damaged record changes nothing";
        fs::remove(journal_path);
    }
}

TEST_F(WindowsLease, WithoutAJournalOnlyTheLeasesFormOnAPortClaimedIsSwitchedOff) {
    const int claimed = 18231;
    struct Case {
        const char* name;
        std::optional<RegValue> server, enabled;
        bool switched_off;
    };
    const Case cases[] = {
        {"the lease's form on the claimed port", RegValue::sz(ENDPOINT), RegValue::dword(1), true},
        {"another port", RegValue::sz("127.0.0.1:18232"), RegValue::dword(1), false},
        {"switched off already", RegValue::sz(ENDPOINT), RegValue::dword(0), false},
        {"no switch", RegValue::sz(ENDPOINT), std::nullopt, false},
        {"another host", RegValue::sz("10.0.0.1:18231"), RegValue::dword(1), false},
        {"a name for the loopback", RegValue::sz("localhost:18231"), RegValue::dword(1), false},
        {"per-protocol servers", RegValue::sz("http=127.0.0.1:18231"), RegValue::dword(1), false},
        {"a longer port", RegValue::sz("127.0.0.1:182310"), RegValue::dword(1), false},
        {"no server", std::nullopt, RegValue::dword(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.server ? set("ProxyServer", *c.server) : unset("ProxyServer");
        c.enabled ? set("ProxyEnable", *c.enabled) : unset("ProxyEnable");
        changes();
        EXPECT_EQ(lease.release_loopback([&](int port) { return port == claimed; }), c.switched_off);
        if (c.switched_off) {
            EXPECT_EQ(changes(), (std::vector<std::string>{"reg_set_value ProxyEnable", "internet_set_option 95",
                                                           "internet_set_option 37"}));
            EXPECT_EQ(get("ProxyEnable"), RegValue::dword(0));
        } else {
            EXPECT_TRUE(changes().empty());
        }
        EXPECT_EQ(get("ProxyServer"), c.server) << "the server stays as it is";
    }
}

TEST_F(WindowsLease, ARegistryFailureDuringRestoreKeepsTheJournal) {
    lease.apply(ENDPOINT);
    // The failure applies once, so the second restore below goes through. It can finish the work
    // only because the first one kept the journal.
    ops.fail("reg_delete_value", 1);  // nothing was set before: restore deletes both values
    EXPECT_THROW(lease.restore(), IoError);
    EXPECT_TRUE(journal_exists());
    lease.restore();
    EXPECT_FALSE(get("ProxyServer"));
    EXPECT_FALSE(journal_exists());
}

TEST_F(WindowsLease, AMissingSettingsKeyIsAnInputOutputFailure) {
    ops.remove_key(Hive::current_user, win::INTERNET_SETTINGS);
    EXPECT_THROW(lease.apply(ENDPOINT), IoError);
    // The settings are read before the journal is written, so a missing key leaves no record
    // behind.
    EXPECT_FALSE(journal_exists());
}

}  // namespace
}  // namespace kestrune
