// ProxyLease against the real registry of the Wine prefix (or of Windows). Everything goes to
// the system except the WinINet notification, which Wine does not implement: it is still made,
// and recorded, and reported as done.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "platform/windows/proxy_lease.hpp"
#include "support_registry.hpp"
#include "support_windows.hpp"

namespace kestrune {
namespace {

using namespace platform::windows;
using testing::TempFolder;

// Forwards each call to the wrapped Win32Ops, so values really land in the registry and on disk.
// Only internet_set_option changes an answer. An operation added to the interface needs a
// forwarder here too.
class RecordingOps final : public Win32Ops {
public:
    explicit RecordingOps(Win32Ops& real) : real_(real) {}
    // Options in the order they were notified. Nothing clears the list, so a test compares running
    // totals or notes the size beforehand.
    std::vector<std::uint32_t> notified;

    long reg_open_key(Hive h, const std::string& p, bool s, Handle& k) override {
        return real_.reg_open_key(h, p, s, k);
    }
    long reg_create_key(Hive h, const std::string& p, Handle& k) override { return real_.reg_create_key(h, p, k); }
    long reg_query_value(Handle k, const std::string& n, RegValue& v) override {
        return real_.reg_query_value(k, n, v);
    }
    long reg_set_value(Handle k, const std::string& n, const RegValue& v) override {
        return real_.reg_set_value(k, n, v);
    }
    long reg_delete_value(Handle k, const std::string& n) override { return real_.reg_delete_value(k, n); }
    void reg_close_key(Handle k) override { real_.reg_close_key(k); }
    bool internet_set_option(std::uint32_t option) override {
        // The real result is dropped and true returned, so the lease goes on as after a successful
        // notification.
        real_.internet_set_option(option);
        notified.push_back(option);
        return true;
    }
    bool crypt_protect_data(std::string_view in, std::string& out) override {
        return real_.crypt_protect_data(in, out);
    }
    bool crypt_unprotect_data(std::string_view in, std::string& out) override {
        return real_.crypt_unprotect_data(in, out);
    }
    Handle create_mutex(const std::string& n) override { return real_.create_mutex(n); }
    Handle create_job_object() override { return real_.create_job_object(); }
    bool set_information_job_object(Handle j, int c, const void* i, std::uint32_t s) override {
        return real_.set_information_job_object(j, c, i, s);
    }
    Handle open_process(std::uint32_t a, bool i, std::uint32_t p) override { return real_.open_process(a, i, p); }
    bool assign_process_to_job_object(Handle j, Handle p) override { return real_.assign_process_to_job_object(j, p); }
    bool close_handle(Handle h) override { return real_.close_handle(h); }
    std::uint32_t last_error() override { return real_.last_error(); }
    Handle open_lock_file(const std::string& p) override { return real_.open_lock_file(p); }
    bool lock_file(Handle f, std::uint64_t o, std::uint64_t l) override { return real_.lock_file(f, o, l); }
    bool unlock_file(Handle f, std::uint64_t o, std::uint64_t l) override { return real_.unlock_file(f, o, l); }
    std::optional<std::string> environment(const std::string& n) override { return real_.environment(n); }
    bool is_directory(const std::string& p) override { return real_.is_directory(p); }
    bool create_directory(const std::string& p) override { return real_.create_directory(p); }
    platform::FileOps& files() override { return real_.files(); }

private:
    // Held by reference and not owned: the wrapped operations must outlive this object.
    Win32Ops& real_;
};

class RealSettings : public ::testing::Test, public testing::InternetSettings {
public:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a key that did
    // not open.
    void SetUp() override { ASSERT_TRUE(opened()); }

    // Each call builds a new lease over the same journal path when given the same folder, which
    // lets one lease restore what another applied. Settings and journal both go through the
    // recording ops.
    ProxyLease lease(const std::string& folder) {
        return ProxyLease(WindowsSettings(ops), ProtectedFile(folder + "\\proxy-restore.dat", ops));
    }

    // gtest builds a new fixture for each test, so the notification list starts empty every time.
    // Leases are locals of the test body and are gone before this member is destroyed.
    RecordingOps ops{win32_operations()};
    TempFolder folder;
    const std::string endpoint = "127.0.0.1:18000";
};

TEST_F(RealSettings, ApplyAndRestoreWithoutEarlierValues) {
    auto l = lease(folder.path());
    l.apply(endpoint);
    EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:18000");
    EXPECT_EQ(number(L"ProxyEnable"), 1u);
    EXPECT_TRUE(l.is_current(endpoint));
    EXPECT_EQ(ops.notified, (std::vector<std::uint32_t>{95, 37}));
    auto record = ProtectedFile(folder.file("proxy-restore.dat")).read();
    ASSERT_TRUE(record.has_value());
    // Neither value existed before apply, so both are journalled as null, and restore later
    // deletes them instead of writing something empty. Comparing the whole text also pins the key
    // order and spacing.
    EXPECT_EQ(dump_json(*record),
              "{\"original\": {\"server\": null, \"enabled\": null}, \"endpoint\": \"127.0.0.1:18000\"}");

    // Restored by another lease object, as a later process would.
    auto later = lease(folder.path());
    // This object never saw the apply, so what it puts back can come only from the journal on
    // disk.
    later.restore();
    EXPECT_FALSE(text(L"ProxyServer").has_value());
    EXPECT_FALSE(number(L"ProxyEnable").has_value());
    EXPECT_FALSE(ProtectedFile(folder.file("proxy-restore.dat")).read().has_value());
    // Two notifications from apply and two from restore make four.
    EXPECT_EQ(ops.notified.size(), 4u);
}

TEST_F(RealSettings, RestorePutsBackAnotherProxyAndLeavesUserChanges) {
    set_text(L"ProxyServer", L"proxy.example:3128");
    // A stored 0 is not the same as a missing value: restore has to write 0 back, where the
    // previous test expects the value to be deleted.
    set_number(L"ProxyEnable", 0);
    auto l = lease(folder.path());
    l.apply(endpoint);
    l.restore();
    EXPECT_EQ(text(L"ProxyServer"), L"proxy.example:3128");
    EXPECT_EQ(number(L"ProxyEnable"), 0u);

    // The user switched the proxy off: only the server is put back.
    l.apply(endpoint);
    set_number(L"ProxyEnable", 0);
    // The server still equals the endpoint, so the switch at 0 is enough to make the lease no
    // longer current.
    EXPECT_FALSE(l.is_current(endpoint));
    l.restore();
    EXPECT_EQ(text(L"ProxyServer"), L"proxy.example:3128");
    EXPECT_EQ(number(L"ProxyEnable"), 0u);

    // The user pointed the server elsewhere: nothing is written, the journal goes.
    l.apply(endpoint);
    set_text(L"ProxyServer", L"other:8080");
    // Taken after apply, so only a notification made by restore itself could change the count.
    auto before = ops.notified.size();
    l.restore();
    EXPECT_EQ(text(L"ProxyServer"), L"other:8080");
    // Still the 1 that apply wrote, not the journalled 0: once the server is someone else's,
    // restore leaves the switch alone as well.
    EXPECT_EQ(number(L"ProxyEnable"), 1u);
    EXPECT_EQ(ops.notified.size(), before);
    EXPECT_FALSE(ProtectedFile(folder.file("proxy-restore.dat")).read().has_value());
}

TEST_F(RealSettings, RefusesSettingsItMustNotChange) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; the fixture
        // comes in as the argument.
        void (*arrange)(RealSettings&);
        const char* code;
    } cases[] = {
        {"ProxyEnable 2", [](RealSettings& t) { t.set_number(L"ProxyEnable", 2); }, "proxy_policy"},
        {"ProxyServer REG_EXPAND_SZ", [](RealSettings& t) { t.set_text(L"ProxyServer", L"x:1", REG_EXPAND_SZ); },
         "proxy_policy"},
        {"proxy script", [](RealSettings& t) { t.set_text(L"AutoConfigURL", L"http://wpad/wpad.dat"); }, "proxy_pac"},
    };
    for (const auto& c : cases) {
        // Drops the previous case's values, so that a ProxyEnable of 2 from the first case can't
        // decide the code the third one gets.
        clear();
        c.arrange(*this);
        auto l = lease(folder.path());
        try {
            l.apply(endpoint);
            // Reached only when apply returns without throwing. The failure is not fatal, so the
            // checks below and the remaining cases still run.
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.code) << c.what;
        }
        // A refusal must leave no journal, or a later restore would act on settings that were
        // never applied.
        EXPECT_FALSE(ProtectedFile(folder.file("proxy-restore.dat")).read().has_value()) << c.what;
        // A missing value also passes, since an empty optional never equals a text.
        EXPECT_NE(text(L"ProxyServer"), L"127.0.0.1:18000") << c.what;
    }
}

TEST_F(RealSettings, AnEmptyProxyScriptIsNoScript) {
    set_text(L"AutoConfigURL", L"");
    auto l = lease(folder.path());
    // There is no try block here: gtest reports an exception that leaves the body as a failure, so
    // a refusal would fail the test at this call.
    l.apply(endpoint);
    EXPECT_TRUE(l.is_current(endpoint));
    l.restore();
}

}  // namespace
}  // namespace kestrune
