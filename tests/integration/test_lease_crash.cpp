// A lease holder killed at each point of apply; the next restore, in another process, puts the
// settings back from the journal and leaves alone what the user changed since. The killed
// process is a forked child stopped by SIGKILL at the chosen point, so nothing of its own
// clean-up runs.
#include <signal.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/macos/mac_proxy.hpp"
#include "platform/windows/proxy_lease.hpp"
#include "support/win32_substitute.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
namespace win = platform::windows;
namespace mac = platform::macos;
using testing::HelperSandbox;
using win::Hive;
using win::RegValue;

// Lets forked children apply a proxy lease and die by SIGKILL, then restores through a fresh lease
// in the surviving test process. Nothing in the child's memory comes back, so the two sides meet
// only in stored state: the journal plus the registry file for Windows, the journal plus the
// helper sandbox's service values for macOS. Each test seeds or inherits original settings, kills
// a holder, looks at what it left, restores and compares.
const std::string ENDPOINT = "127.0.0.1:18231";

// nlohmann::json keeps object keys sorted, so the detour through text makes two values equal
// whatever order their keys were written in.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(dump_json(value)); }

class WindowsCrash : public ::testing::Test {
protected:
    void SetUp() override {
        // The "fast" style forks and goes straight on with the statement, so the child shares this
        // fixture's paths. The "threadsafe" style would start the test again in a new process.
        GTEST_FLAG_SET(death_test_style, "fast");
        // This instance ends with SetUp; what it seeds reaches the later Process objects through
        // registry_file.
        win::Substitute setup("alice", registry_file);
        setup.create_key(Hive::current_user, win::INTERNET_SETTINGS);
        setup.set_value(Hive::current_user, win::INTERNET_SETTINGS, "ProxyServer", RegValue::sz("corp:3128"));
        setup.set_value(Hive::current_user, win::INTERNET_SETTINGS, "ProxyEnable", RegValue::dword(0));
    }
    // A process of its own: fresh operations over the same registry file and journal.
    struct Process {
        explicit Process(const WindowsCrash& t)
            : ops("alice", t.registry_file), lease(win::WindowsSettings(ops), win::ProtectedFile(t.journal, ops)) {}
        std::optional<RegValue> get(const std::string& name) {
            return ops.value(Hive::current_user, win::INTERNET_SETTINGS, name);
        }
        void set(const std::string& name, const RegValue& v) {
            ops.set_value(Hive::current_user, win::INTERNET_SETTINGS, name, v);
        }
        // Declared before lease because members are initialised in declaration order and lease is
        // built over ops.
        win::Substitute ops;
        win::ProxyLease lease;
    };

    HelperSandbox sandbox;  // temporary folder
    // Both paths are built from sandbox, so sandbox has to stay declared above them.
    std::string registry_file = sandbox.root + "/registry.json";
    std::string journal = sandbox.home + "/proxy-restore.dat";
};

TEST_F(WindowsCrash, TheNextRestorePutsBackWhatAKilledHolderChanged) {
    struct Case {
        const char* killed_before;  // the operation the holder never got to run
        std::optional<RegValue> server_at_death, enabled_at_death;
    };
    // Each row is one step further into apply. A holder stopped before the ProxyEnable write
    // leaves the endpoint as server with the old 0 beside it; the empty name matches no operation,
    // so that apply runs to its end.
    const Case cases[] = {
        {"reg_set_value ProxyServer", RegValue::sz("corp:3128"), RegValue::dword(0)},  // after the journal write
        {"reg_set_value ProxyEnable", RegValue::sz(ENDPOINT), RegValue::dword(0)},     // after the server write
        {"internet_set_option 95", RegValue::sz(ENDPOINT), RegValue::dword(1)},        // after the enable write
        {"", RegValue::sz(ENDPOINT), RegValue::dword(1)},                              // while connected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killed_before);
        // The child also kills itself after apply, so the exit check alone does not show that the
        // hook fired. The values read afterwards tell the rows apart.
        EXPECT_EXIT(
            {
                Process holder(*this);
                holder.ops.before = [&](const std::string& op) {
                    if (op == c.killed_before) ::raise(SIGKILL);
                };
                holder.lease.apply(ENDPOINT);
                ::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");

        Process next(*this);
        EXPECT_TRUE(fs::exists(journal)) << "the journal outlives its holder";
        EXPECT_EQ(next.get("ProxyServer"), c.server_at_death);
        EXPECT_EQ(next.get("ProxyEnable"), c.enabled_at_death);
        next.lease.restore();
        EXPECT_EQ(next.get("ProxyServer"), RegValue::sz("corp:3128"));
        EXPECT_EQ(next.get("ProxyEnable"), RegValue::dword(0));
        // Every row must end with the seeded registry values and no journal, because the next row
        // starts from the same files.
        EXPECT_FALSE(fs::exists(journal));
    }
}

// Restore puts back what still carries the holder's value and respects what differs. Two rounds
// run over the same files: in the first the user changes only the enable flag, in the second only
// the server.
TEST_F(WindowsCrash, TheNextRestoreLeavesTheUsersLaterChangesAlone) {
    EXPECT_EXIT(
        {
            Process holder(*this);
            holder.lease.apply(ENDPOINT);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    Process user(*this);
    user.set("ProxyEnable", RegValue::dword(0));  // switched the dead proxy off by hand
    Process next(*this);
    next.lease.restore();
    EXPECT_EQ(next.get("ProxyServer"), RegValue::sz("corp:3128"));
    EXPECT_EQ(next.get("ProxyEnable"), RegValue::dword(0));

    // The second round starts from corp:3128 and 0, as the first restore left them, and apply
    // turns them into the endpoint and 1 again.
    EXPECT_EXIT(
        {
            Process holder(*this);
            holder.lease.apply(ENDPOINT);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    user.set("ProxyServer", RegValue::sz("elsewhere:8080"));
    next.ops.calls.clear();
    next.lease.restore();
    EXPECT_EQ(next.get("ProxyServer"), RegValue::sz("elsewhere:8080"));
    // The flag still holds the holder's own 1, yet it stays: going back to 0 would switch off the
    // proxy the user has just chosen.
    EXPECT_EQ(next.get("ProxyEnable"), RegValue::dword(1));
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(WindowsCrash, TheJournalIsOnStableStorageBeforeTheFirstChange) {
    Process holder(*this);
    holder.lease.apply(ENDPOINT);
    const auto& calls = holder.ops.calls;
    // Finds the first recorded call that begins with the prefix; rfind with position 0 tests the
    // start only. A call that never ran gives end(), so a missing sync or rename fails the
    // comparisons below.
    auto at = [&](const std::string& prefix) {
        return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    // The content must be synced before the rename gives it the journal's name; otherwise a crash
    // could leave a journal with incomplete content under that name.
    EXPECT_LT(at("sync_and_close"), at("rename_over"));
    EXPECT_LT(at("rename_over"), at("reg_set_value"));
}

class MacCrash : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        sandbox.edit([](Json& s) {
            s["services"]["wifi"]["values"] = parse_json(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128})");
        });
    }
    void kill_holder_after_apply() {
        EXPECT_EXIT(
            {
                mac::MacSettings settings;
                mac::MacProxyLease holder(settings, mac::ProtectedFile(journal));
                holder.apply(ENDPOINT);
                ::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
    }
    void restore_in_a_new_session() {
        mac::MacSettings settings;
        mac::MacProxyLease next(settings, mac::ProtectedFile(journal));
        next.restore();
    }

    HelperSandbox sandbox;
    std::string journal = mac::data_dir() + "/proxy-restore.dat";
    // The same values SetUp gives the wifi service, kept for comparison after a restore.
    const nlohmann::json original =
        nlohmann::json::parse(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128})");
};

TEST_F(MacCrash, KilledAfterTheJournalWriteBeforeTheChange) {
    sandbox.arm("replace", "kill_parent");  // the helper kills its client when the change arrives
    // The statement has no raise of its own. If the helper did not kill the child, apply would
    // return and the check would fail, because the child did not die.
    EXPECT_EXIT(
        {
            mac::MacSettings settings;
            mac::MacProxyLease holder(settings, mac::ProtectedFile(journal));
            holder.apply(ENDPOINT);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(unordered(sandbox.values("wifi")), original);
    // Drops the requests recorded up to the kill, so the list checked below holds the restore's
    // alone. A single "read" shows that it compared the settings and wrote nothing.
    sandbox.clear_requests();
    restore_in_a_new_session();
    EXPECT_EQ(sandbox.requests(), std::vector<std::string>{"read"}) << "nothing to put back";
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(MacCrash, KilledWhileConnected) {
    kill_holder_after_apply();
    // Whole dictionaries are compared, so a stray key would fail as well as a wrong value.
    EXPECT_EQ(unordered(sandbox.values("wifi")), unordered(mac::proxy_values(ENDPOINT)));
    restore_in_a_new_session();
    EXPECT_EQ(unordered(sandbox.values("wifi")), original);
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(MacCrash, TheNextRestoreLeavesTheUsersLaterChangesAlone) {
    kill_holder_after_apply();
    sandbox.edit([&](Json& s) {
        Json& v = sandbox.values_of(s, "wifi");
        v["HTTPSProxy"] = "users.proxy";  // the user repointed secure traffic meanwhile
        v["HTTPEnable"] = 0;              // and switched plain traffic off
    });
    restore_in_a_new_session();
    // The plain group gets its host and port back, while its flag of 0 is both the user's choice
    // and the original. The secure group stays complete, including the holder's 1 and 18231,
    // because the user changed its host; taking those two away would break the user's proxy.
    EXPECT_EQ(unordered(sandbox.values("wifi")),
              nlohmann::json::parse(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128,
                                        "HTTPSEnable": 1, "HTTPSProxy": "users.proxy", "HTTPSPort": 18231})"));
}

}  // namespace
}  // namespace kestrune
