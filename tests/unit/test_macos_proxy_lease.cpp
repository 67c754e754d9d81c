// The macOS lease against the stand-in helper for real: the proxy conversation and its faults,
// proxy_values, and the prefix-by-prefix restore that leaves the user's own changes alone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "platform/lease.hpp"
#include "platform/macos/mac_proxy.hpp"
#include "unit/macos_helper_fixture.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
namespace mac = platform::macos;
using testing::code_of;
using testing::HelperSandbox;

// Already in the form proxy_values accepts, so a test that uses it fails for its own reason and
// never for the endpoint check.
const std::string ENDPOINT = "127.0.0.1:18231";

// The helper's values carry no order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(dump_json(value)); }

TEST(ProxyValues, LoopbackEndpointsOnly) {
    // Comparing the dumped text pins more than the values: HTTP comes before HTTPS, and the
    // switches and ports are numbers, not strings.
    EXPECT_EQ(dump_json(mac::proxy_values("127.0.0.1:8080")),
              R"({"HTTPEnable": 1, "HTTPProxy": "127.0.0.1", "HTTPPort": 8080, )"
              R"("HTTPSEnable": 1, "HTTPSProxy": "127.0.0.1", "HTTPSPort": 8080})");
    // The port is bounded by its value, 1 to 65535, and not by its digit count: 065535 has six
    // digits and still passes as 65535.
    for (const char* good : {"127.0.0.1:65535", "127.0.0.1:065535", "127.0.0.1:1"})
        EXPECT_NO_THROW(mac::proxy_values(good)) << good;
    // Each text breaks one rule. A lenient number conversion would take "+80" and " 80" or stop at
    // the letter in "80a", so the port has to be digits alone. The 23-digit port overflows every
    // built-in integer and must still end in the same ValueError, not in a range error of the
    // conversion.
    for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1", "localhost:8080",
                            "127.0.0.2:8080", "127.0.0.1:80a", "127.0.0.1:+80", "127.0.0.1:-1", "127.0.0.1: 80",
                            "127.0.0.1:8080:1", "127.0.0.1:99999999999999999999999", ""}) {
        try {
            mac::proxy_values(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ValueError& e) {
            // The message is compared as well, which EXPECT_THROW cannot do; an exception of
            // another type leaves the loop and fails the test.
            EXPECT_STREQ(e.what(), "Invalid loopback proxy endpoint");
        }
    }
}

// Tests on this fixture build their own MacSettings in the body, so a fault or state can be set
// before the helper session begins.
class MacConversation : public ::testing::Test {
protected:
    HelperSandbox sandbox;
};

TEST_F(MacConversation, RequestsAreOneLineEachWithOpFirst) {
    {
        // The inner block ends the session before the log is read.
        mac::MacSettings settings;
        auto primary = settings.primary();
        ASSERT_TRUE(primary);
        EXPECT_EQ(*primary, HelperSandbox::service("wifi"));
        auto snapshot = settings.read(*primary);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(dump_json(*snapshot), R"({"automatic": false, "values": {}})");
        // An unknown service reads as an empty optional instead of an exception; restore relies on
        // that when the journalled service has gone.
        EXPECT_FALSE(settings.read(HelperSandbox::service("bluetooth"))) << "a service that does not exist";
    }
    std::ifstream log(sandbox.root + "/requests.log");
    std::vector<std::string> lines;
    // The log also holds lines that begin with "start ", which are not requests. What remains is
    // one primary and two reads, hence three lines.
    for (std::string line; std::getline(log, line);)
        if (line.rfind("start ", 0) != 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"op": "primary"})");
    EXPECT_EQ(lines[1], R"({"op": "read", "service": {"id": "wifi", "name": "Wi-Fi"}})");
}

TEST_F(MacConversation, FaultyRepliesFailWithTheirKind) {
    struct Case {
        const char* kind;
        const char* code;  // a runtime error's code, or empty for a value failure
    };
    const Case cases[] = {
        {"permission", "mac_proxy_permission"}, {"crash", ""}, {"not_json", ""}, {"not_object", ""}, {"too_long", ""},
    };
    // Each kind gets a session of its own, because a helper that crashed or sent too much could
    // not serve the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        sandbox.arm("primary", c.kind);
        mac::MacSettings settings;
        // An empty code string makes the first character zero, which selects the ValueError
        // branch; only "permission" carries a code.
        if (*c.code) EXPECT_EQ(code_of([&] { settings.primary(); }), c.code);
        else EXPECT_THROW(settings.primary(), ValueError);
    }
}

TEST_F(MacConversation, AnErrorCodeOfTheHelperIsPassedOnUnchanged) {
    // The fault is limited to one use, so the first read fails and the second, over the same
    // session, gets a real answer.
    sandbox.edit([](Json& s) {
        s["faults"] = parse_json(R"([{"op": "read", "kind": "error", "code": "helper_specific", "times": 1}])");
    });
    mac::MacSettings settings;
    EXPECT_EQ(code_of([&] { settings.read(HelperSandbox::service("wifi")); }), "helper_specific");
    EXPECT_TRUE(settings.read(HelperSandbox::service("wifi"))) << "the session goes on after an error reply";
}

TEST_F(MacConversation, ReplyLimitCountsTheLineFeed) {
    // The two sizes sit on either side of the limit: a reply of 16384 bytes is the longest one
    // taken, and one byte more is refused.
    for (auto [size, accepted] : {std::pair{16384, true}, std::pair{16385, false}}) {
        const int length = size;  // a structured binding cannot be captured by a lambda in C++17 compilers
        SCOPED_TRACE(length);
        sandbox.edit([&](Json& s) {
            Json fault = parse_json(R"({"op": "primary", "kind": "sized", "times": 1})");
            fault["length"] = length;
            s["faults"] = Json::array({fault});
        });
        mac::MacSettings settings;
        // Fourteen of the 16384 bytes are not part of the returned string, which leaves 16370
        // characters; a shorter result would mean the reply was cut.
        if (accepted) EXPECT_EQ(settings.primary()->get<std::string>().size(), 16384u - 14);
        else EXPECT_THROW(settings.primary(), ValueError);
    }
}

TEST_F(MacConversation, NoReplyIsTakenFromTheRestOfAnOverLongOne) {
    // Left alone, the next request would read the tail of this reply as its answer.
    sandbox.edit([](Json& s) {
        Json fault = parse_json(R"({"op": "primary", "kind": "sized", "times": 1})");
        // With 64 bytes beyond the limit, a reader that stopped at 16384 would leave a tail in the
        // stream.
        fault["length"] = 16384 + 64;
        s["faults"] = Json::array({fault});
    });
    mac::MacSettings settings;
    EXPECT_THROW(settings.primary(), ValueError);
    // The fault was used up by the first request, so the IoError comes from the session itself:
    // after an over-long reply it takes no further requests, even ones the helper could answer.
    EXPECT_THROW(settings.primary(), IoError);
}

TEST_F(MacConversation, AHelperThatCannotStartIsAnInputOutputFailure) {
    // The constructor itself throws, so no MacSettings exists without a helper that was started.
    EXPECT_THROW(mac::MacSettings(sandbox.root + "/no-such-helper"), IoError);
}

TEST_F(MacConversation, LeavingKillsAHelperThatDoesNotExitWithinThreeSeconds) {
    set_clock(std::make_shared<ScaledClock>(20.0));  // 3 s of clock time in 0.15 s
    sandbox.edit([](Json& s) { s["linger"] = true; });
    long pid = 0;
    // Timing starts before the session opens and stops after its destructor, so the measured span
    // includes the start and one request besides the wait for the exit.
    auto started = std::chrono::steady_clock::now();
    {
        mac::MacSettings settings;
        settings.primary();
        // The pid has to be taken while the session lives; it is checked after the destructor has
        // run.
        pid = settings.helper_pid();
    }
    auto took = std::chrono::steady_clock::now() - started;
    set_clock(nullptr);
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // reaped would still count as existing, so this also shows that it was reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the helper is gone";
    // The lower bound allows 10 ms of slack under the expected 150 ms and shows that the helper
    // was given its time. The upper bound lies below 3 s, so a wait on the real clock would fail.
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::seconds(2));
}

class MacLease : public ::testing::Test {
protected:
    // Reads the stored file directly instead of through ProtectedFile, so the tests see what is on
    // disk.
    Json journal() const { return parse_json(platform::native_file_ops().read_file(journal_path).value()); }
    bool journal_exists() const { return fs::exists(journal_path); }
    static Json values(const char* text) { return parse_json(text); }

    // Members are built in this order and destroyed in reverse: the sandbox must exist before
    // data_dir() is asked and the helper starts, and settings before the lease that is built on
    // it.
    HelperSandbox sandbox;
    std::string journal_path = mac::data_dir() + "/proxy-restore.dat";
    mac::MacSettings settings;
    mac::MacProxyLease lease{settings, mac::ProtectedFile(journal_path)};
};

TEST_F(MacLease, ApplyOnEmptyValuesAndRestoreRemovesAllSix) {
    lease.apply(ENDPOINT);
    // The journal records what restore needs later: which service was changed, what it held
    // before, and the endpoint by which the lease's own values are recognised.
    EXPECT_EQ(dump_json(journal()),
              R"({"service": {"id": "wifi", "name": "Wi-Fi"}, "original": {}, "endpoint": "127.0.0.1:18231"})");
    EXPECT_EQ(dump_json(sandbox.values("wifi")), dump_json(mac::proxy_values(ENDPOINT)));
    EXPECT_TRUE(lease.is_current(ENDPOINT));
    EXPECT_FALSE(lease.is_current("127.0.0.1:18232"));
    lease.restore();
    // Values that were absent before are removed again, not left behind as zeros or empty strings.
    EXPECT_EQ(sandbox.values("wifi"), Json::object());
    EXPECT_FALSE(journal_exists());
}

TEST_F(MacLease, RestorePutsBackTheJournalledValues) {
    sandbox.edit([&](Json& s) {
        // Only the HTTP half exists beforehand, so restore has to do both jobs: put three values
        // back, with the switch at 0, and remove the three HTTPS values that apply added.
        sandbox.values_of(s, "wifi") = values(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128})");
    });
    lease.apply(ENDPOINT);
    lease.restore();
    EXPECT_EQ(unordered(sandbox.values("wifi")),
              unordered(values(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128})")));
}

TEST_F(MacLease, RefusedApplyWritesNoJournalAndSendsNoReplace) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string endpoint;
        const char* code;  // empty: a value failure
    };
    // The first three cases fail on what the helper reports and carry a code; the last fails on
    // the endpoint text and is a plain ValueError.
    const Case cases[] = {
        {"proxy script", [&] { sandbox.edit([](Json& s) { s["services"]["wifi"]["automatic"] = true; }); }, ENDPOINT,
         "proxy_pac"},
        {"no primary service", [&] { sandbox.edit([](Json& s) { s["primary"] = nullptr; }); }, ENDPOINT,
         "mac_network_service_unavailable"},
        {"primary unreadable", [&] { sandbox.arm("read", "unreadable"); }, ENDPOINT, "mac_network_service_unavailable"},
        {"not a loopback endpoint", [] {}, "localhost:18231", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One lease and one session serve all cases, so the state is reset first; the request list
        // is cleared after the setup so that it holds only what apply sends.
        sandbox.set_state(HelperSandbox::two_services());
        c.setup();
        sandbox.clear_requests();
        if (*c.code) EXPECT_EQ(code_of([&] { lease.apply(c.endpoint); }), c.code);
        else EXPECT_THROW(lease.apply(c.endpoint), ValueError);
        EXPECT_FALSE(journal_exists());
        auto sent = sandbox.requests();
        // Reads are allowed here, since apply has to look before it can refuse; only a replace
        // would change the user's settings.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "replace"), 0);
    }
}

TEST_F(MacLease, RestoreLeavesAPrefixTheUserPointedElsewhere) {
    lease.apply(ENDPOINT);
    // Only the HTTPS half is changed. On restore the HTTP half still shows the lease and goes back
    // to its original, which is nothing. The HTTPS half names another host and port, so it stays
    // whole, including the HTTPSEnable of 1 that the lease itself had written.
    sandbox.edit([&](Json& s) {
        Json& v = sandbox.values_of(s, "wifi");
        v["HTTPSProxy"] = "users.proxy";
        v["HTTPSPort"] = 8443;
    });
    EXPECT_FALSE(lease.is_current(ENDPOINT));
    lease.restore();
    EXPECT_EQ(unordered(sandbox.values("wifi")),
              unordered(values(R"({"HTTPSEnable": 1, "HTTPSProxy": "users.proxy", "HTTPSPort": 8443})")));
    EXPECT_FALSE(journal_exists());
}

TEST_F(MacLease, RestoreKeepsAProxyTheUserSwitchedOff) {
    sandbox.edit([&](Json& s) {
        // The original HTTPS half is deliberately incomplete: a switch without host or port, which
        // must come back just like that.
        sandbox.values_of(s, "wifi") =
            values(R"({"HTTPEnable": 1, "HTTPProxy": "corp", "HTTPPort": 3128, "HTTPSEnable": 1})");
    });
    lease.apply(ENDPOINT);
    // Host and port still show the lease, so they return to corp and 3128, but the switch no
    // longer holds the 1 that was applied. The user's 0 therefore wins over the journalled 1.
    sandbox.edit([&](Json& s) { sandbox.values_of(s, "wifi")["HTTPEnable"] = 0; });
    lease.restore();
    EXPECT_EQ(unordered(sandbox.values("wifi")),
              unordered(values(R"({"HTTPEnable": 0, "HTTPProxy": "corp", "HTTPPort": 3128, "HTTPSEnable": 1})")));
}

TEST_F(MacLease, RestoreActsOnTheJournalledServiceAfterThePrimaryChanged) {
    lease.apply(ENDPOINT);
    sandbox.edit([](Json& s) { s["primary"] = "ethernet"; });
    // The applied values are still on wifi; is_current looks at the present primary service,
    // ethernet, which has none of them.
    EXPECT_FALSE(lease.is_current(ENDPOINT));
    lease.restore();
    EXPECT_EQ(sandbox.values("wifi"), Json::object());
    EXPECT_EQ(sandbox.values("ethernet"), Json::object());
}

TEST_F(MacLease, RestoreOfAServiceThatIsGoneOnlyReads) {
    lease.apply(ENDPOINT);
    sandbox.edit([](Json& s) {
        s["services"].erase("wifi");
        s["primary"] = "ethernet";
    });
    sandbox.clear_requests();
    lease.restore();
    // The read finds no service, so there is nothing to put back. The journal is dropped all the
    // same, or each later restore would meet it again.
    EXPECT_EQ(sandbox.requests(), std::vector<std::string>{"read"});
    EXPECT_FALSE(journal_exists());
}

TEST_F(MacLease, RestoreSendsNoReplaceWhenNothingShowsTheLease) {
    lease.apply(ENDPOINT);
    // Neither half matches the endpoint any more, so one read settles it and the journal goes
    // without a replace.
    sandbox.edit([&](Json& s) { sandbox.values_of(s, "wifi") = values(R"({"HTTPProxy": "a", "HTTPPort": 1})"); });
    sandbox.clear_requests();
    lease.restore();
    EXPECT_EQ(sandbox.requests(), std::vector<std::string>{"read"});
    EXPECT_FALSE(journal_exists());
}

TEST_F(MacLease, IsCurrentWantsExactlyTheSixValues) {
    lease.apply(ENDPOINT);
    sandbox.edit([&](Json& s) { sandbox.values_of(s, "wifi")["ExceptionsList"] = "*.local"; });
    EXPECT_FALSE(lease.is_current(ENDPOINT)) << "another key";
    sandbox.edit([&](Json& s) {
        Json v = mac::proxy_values(ENDPOINT);
        // The JSON library compares 18231.0 and 18231 as equal, so an ordinary comparison would
        // pass; is_current must also look at the number's type.
        v["HTTPPort"] = 18231.0;
        sandbox.values_of(s, "wifi") = v;
    });
    EXPECT_FALSE(lease.is_current(ENDPOINT)) << "a fraction is not the port";
    sandbox.edit([&](Json& s) {
        Json reordered = Json::object();
        Json v = mac::proxy_values(ENDPOINT);
        // Json keeps insertion order, so filling it from the back yields the same six values
        // reversed.
        for (auto it = v.rbegin(); it != v.rend(); ++it) reordered[it.key()] = it.value();
        sandbox.values_of(s, "wifi") = reordered;
    });
    EXPECT_TRUE(lease.is_current(ENDPOINT)) << "order does not matter";
    // The six values still match from the step before; the automatic flag alone makes the answer
    // false.
    sandbox.edit([](Json& s) { s["services"]["wifi"]["automatic"] = true; });
    EXPECT_FALSE(lease.is_current(ENDPOINT));
}

TEST_F(MacLease, AFailedReplaceKeepsTheJournalAndTheRestoreClearsIt) {
    sandbox.arm("replace", "permission");
    EXPECT_EQ(code_of([&] { lease.apply(ENDPOINT); }), "mac_proxy_permission");
    // The journal is written before the replace is sent, so a failure in between leaves a journal
    // over unchanged settings. Restore then reads, finds nothing of the lease and only deletes the
    // journal.
    EXPECT_TRUE(journal_exists());
    sandbox.clear_requests();
    lease.restore();
    EXPECT_EQ(sandbox.requests(), std::vector<std::string>{"read"});
    EXPECT_FALSE(journal_exists());
}

TEST_F(MacLease, AHelperFailureDuringRestoreKeepsTheJournal) {
    lease.apply(ENDPOINT);
    sandbox.arm("replace", "permission");
    EXPECT_EQ(code_of([&] { lease.restore(); }), "mac_proxy_permission");
    // Deleting the journal before the replace succeeded would lose the original values; keeping it
    // lets the second restore, with the fault used up, finish the job.
    EXPECT_TRUE(journal_exists());
    lease.restore();
    EXPECT_EQ(sandbox.values("wifi"), Json::object());
}

TEST_F(MacLease, BadJournalsFailRestoreAndStayInPlace) {
    lease.apply(ENDPOINT);  // the settings show the lease's change
    const std::string wifi = R"({"id": "wifi", "name": "Wi-Fi"})";
    // In order: broken JSON, not an object, no service, no endpoint, an endpoint off loopback, and
    // an original that is not an object.
    const std::string cases[] = {
        "{half",
        "[1, 2]",
        R"({"original": {}, "endpoint": "127.0.0.1:18231"})",
        R"({"service": )" + wifi + R"(, "original": {}})",
        R"({"service": )" + wifi + R"(, "original": {}, "endpoint": "10.0.0.1:18231"})",
        R"({"service": )" + wifi + R"(, "original": [], "endpoint": "127.0.0.1:18231"})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The temporary stream closes at the end of the statement, so the whole text is on disk
        // before restore reads it.
        std::ofstream(journal_path, std::ios::trunc) << text;
        sandbox.clear_requests();
        EXPECT_THROW(lease.restore(), platform::UnreadableJournal);
        EXPECT_TRUE(journal_exists());
        auto sent = sandbox.requests();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "replace"), 0);
    }
    // After all six attempts the applied values are untouched, although a restore that guessed
    // would have had something to change.
    EXPECT_EQ(dump_json(sandbox.values("wifi")), dump_json(mac::proxy_values(ENDPOINT)));
}

TEST_F(MacLease, RestoreWithoutJournalSendsNothing) {
    sandbox.clear_requests();
    lease.restore();
    // Without a journal restore does not even read the settings.
    EXPECT_TRUE(sandbox.requests().empty());
}

TEST(MacSystemLease, OpensTheJournalOfTheFolderOverOneHelperSession) {
    HelperSandbox sandbox;
    std::string folder = mac::data_dir();
    {
        auto scope = platform::open_system_lease(folder);
        scope->lease().apply(ENDPOINT);
        EXPECT_TRUE(fs::exists(folder + "/proxy-restore.dat"));
        scope->lease().restore();
    }
    // Checked after the scope has closed: one pid means that apply and restore shared a single
    // helper.
    EXPECT_EQ(sandbox.helper_pids().size(), 1u);
    EXPECT_FALSE(fs::exists(folder + "/proxy-restore.dat"));
}

}  // namespace
}  // namespace kestrune
