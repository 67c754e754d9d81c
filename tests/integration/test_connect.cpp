// The failure roads of a connection, its cancellation points and its 401 paths, with the real
// service, guard, core and helper; the session renewal and usage query against the service.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <thread>

#include "standins/standins.hpp"
#include "support_connect.hpp"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

using Connect = ConnectRig;

// The error shape used by the scripted 401, 403 and 503 replies; the tests then expect the failure
// to carry this same code string.
Json error_body(const std::string& code) { return Json{{"error", code}}; }
// `times` is how many requests in a row get this reply. The "two 401" case passes 2, so the retry
// after the renewal is refused as well.
Json answer(int status, const Json& json, int times = 1) {
    return Json{{"status", status}, {"json", json}, {"times", times}};
}

// A session record of the right form that the service never issued.
Json foreign_record(char fill, std::int64_t expires_at) {
    // Both tokens are 43 characters and differ from each other: fill 'p' gives 43 times 'p' for
    // access and 43 times 'q' for refresh. The refresh token outlives the access token by 86400 s,
    // one day.
    return Json{{"access_token", std::string(43, fill)},
                {"refresh_token", std::string(43, static_cast<char>(fill + 1))},
                {"expires_at", expires_at},
                {"refresh_expires_at", expires_at + 86400}};
}

// Keeps the paths that start with /api/ in the order they are listed, so a test can compare a
// whole sequence or show that the service was not asked at all.
std::vector<std::string> paths_of(const Json& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        if (r["path"].get<std::string>().rfind("/api/", 0) == 0) out.push_back(r["path"]);
    return out;
}

// A guard that speaks the pipe protocol from a script: reads the request, writes `lines`, then
// waits for its input to end, or with `linger` off ends at once.
std::string scripted_guard(const std::string& folder, const std::vector<std::string>& lines, bool linger = true) {
    // The two kinds of script get different names, so one does not overwrite the other in the same
    // folder.
    std::string path = folder + (linger ? "/scripted-guard" : "/silent-guard");
    std::ofstream script(path);
    script << "#!/bin/sh\nread request\n";
    // Each line goes into a single-quoted shell word, so a line passed here must not contain a
    // single quote. The JSON lines used below have none.
    for (const auto& line : lines) script << "printf '%s\\n' '" << line << "'\n";
    // cat blocks until the input closes, which keeps the process alive like a running guard.
    // Without it the script exits right after its last line.
    if (linger) script << "cat >/dev/null\n";
    // Closing flushes the buffered text, so the script is whole on disk before it is made
    // executable and handed on.
    script.close();
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST_F(Connect, RecoveryThatFailsStopsBeforeTheService) {
    {
        // The test holds the lock that recovery needs, so the attempt finds it taken. The block's
        // end releases it; otherwise the second half would fail on the lock and never reach the
        // helper.
        auto held = platform::local_lock(data_file("proxy.lock"));
        CancelFlag cancel;
        EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "plain already_running");
        auto snapshot = connection->diagnostics().snapshot();
        EXPECT_EQ(snapshot.outcome, Outcome::failed);
        EXPECT_EQ(snapshot.active, Stage::recovery);
        EXPECT_EQ(snapshot.code, "already_running");
    }
    // A helper that fails the restore keeps the journal, and nothing goes on.
    const Json journal = {
        {"service", HelperSandbox::service("wifi")}, {"original", Json::object()}, {"endpoint", "127.0.0.1:9"}};
    // The stream is a temporary, destroyed at the end of this statement, so the journal is fully
    // written before connect looks for it.
    std::ofstream(data_file("proxy-restore.dat")) << dump_json(journal);
    sandbox->arm("read", "crash");
    CancelFlag cancel;
    // Here it matters that the attempt fails at all; the code it leaves is checked in the
    // diagnostics just below.
    EXPECT_NE(failure_code([&] { connection->connect(cancel, {}); }), "no failure");
    EXPECT_EQ(connection->diagnostics().snapshot().active, Stage::recovery);
    EXPECT_EQ(connection->diagnostics().snapshot().code, "windows_operation_failed");
    EXPECT_TRUE(std::filesystem::exists(data_file("proxy-restore.dat")));
    EXPECT_TRUE(paths_of(service->requests()).empty());
    std::filesystem::remove(data_file("proxy-restore.dat"));
}

TEST_F(Connect, AJournalThatCannotBeReadIsSetAsideAndTheAttemptGoesOn) {
    // JSON cut off in the middle: the file exists but cannot be parsed, unlike the valid journal
    // of the test above.
    std::ofstream(data_file("proxy-restore.dat")) << "{\"service\": ";
    CancelFlag cancel;
    // connect blocks this thread while it waits for an approval that nobody gives, so a second
    // thread has to end it. It waits for the pairing request first, which proves that recovery let
    // the attempt pass.
    std::thread canceller([&] {
        eventually([&] { return requests_to("/api/desktop/device/start") > 0; });
        cancel.set();
    });
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "cancelled") << "it got to the pairing";
    canceller.join();
    EXPECT_FALSE(std::filesystem::exists(data_file("proxy-restore.dat")));
    // The file set aside holds the same bytes as before, so the unreadable record is not lost.
    EXPECT_EQ(standins::read_text(data_file("proxy-restore-unreadable.dat")), "{\"service\": ");
    // The searched text begins and ends with a newline, so it must match whole lines of the
    // report, not a part of a longer one.
    EXPECT_NE(connection->diagnostic_report("未连接", {})
                  .find("\n系统代理恢复：恢复记录无法读取，已另存为 proxy-restore-unreadable.dat；"
                        "系统代理未指向失效本机端口，未作更改\n"),
              std::string::npos)
        << connection->diagnostic_report("未连接", {});
}

// A full disk during pairing (here the store's write refused): the approval is kept in memory,
// the connection goes on, and the save is tried again at the next chance.
TEST_F(Connect, AnApprovedSessionTheStoreRefusesIsKeptAndSavedAtTheNextChance) {
    sandbox->set_env("KESTRUNE_HELPER_KEYCHAIN_FAIL", "write");
    CancelFlag cancel;
    Progress progress;
    std::string exit_ip;
    EXPECT_EQ(failure_code([&] { exit_ip = connect_approving(cancel, progress); }), "no failure");
    real_time();
    EXPECT_FALSE(exit_ip.empty());
    EXPECT_TRUE(connection->session_unsaved());
    EXPECT_EQ(platform::macos::keychain_request("read", data_file("session.dat")), "") << "nothing could be stored";
    connection->disconnect();

    // The next attempt needs no new code.
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "no failure");
    // The count covers both attempts: the one pairing is from the first, and the second ran on the
    // session held in memory although the store was still empty.
    EXPECT_EQ(requests_to("/api/desktop/device/start"), 1u);
    connection->disconnect();

    // Space again: the next read stores it.
    sandbox->set_env("KESTRUNE_HELPER_KEYCHAIN_FAIL", "");
    // Reading is itself the retry: no save is called here, yet the record is in the store
    // afterwards and the unsaved mark is gone.
    const SessionRead read = connection->session().read_session();
    EXPECT_EQ(read.state, SessionState::saved);
    EXPECT_FALSE(connection->session_unsaved());
    // The stored text wraps the record in an object under "session", so the two are compared at
    // that level.
    EXPECT_EQ(parse_json(platform::macos::keychain_request("read", data_file("session.dat")))["session"], read.record);
}

TEST_F(Connect, UnreadableSessionFailsWithoutPairing) {
    // Written straight through the helper, past the session code, since that would store a
    // well-formed record.
    platform::macos::keychain_request("write", data_file("session.dat"), "not json");
    CancelFlag cancel;
    // An unreadable session is not treated as a missing one: the attempt ends in the authorization
    // stage instead of asking the user for a new pairing code.
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "session_unreadable");
    EXPECT_TRUE(paths_of(service->requests()).empty());
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::unreadable);
    EXPECT_EQ(connection->diagnostics().snapshot().active, Stage::authorization);
}

TEST_F(Connect, RecordCloseToExpiryIsRenewedFirst) {
    // Expiry in seconds from now. Just past the margin the test allows a few seconds for the
    // attempt to reach its check, so a slow machine does not cross the boundary.
    struct Case {
        int expires_in;
        bool renewed;
    };
    // 30 s and 60 s left are renewed and 65 s is not, so a record with 60 s to go already counts
    // as too close to expiry.
    for (const Case c : {Case{30, true}, Case{60, true}, Case{65, false}}) {
        SCOPED_TRACE(c.expires_in);
        // Each round needs a fresh request list, because the whole sequence of paths is compared
        // below.
        service->reset();
        Json record = pair_directly();
        record["expires_at"] = static_cast<std::int64_t>(std::time(nullptr)) + c.expires_in;
        connection->session().save_session(record);
        CancelFlag cancel;
        connection->connect(cancel, {});
        connection->disconnect();
        // The first two requests come from pair_directly, not from connect. A connect with a good
        // record adds just the configuration request; one close to expiry puts a refresh before
        // it.
        std::vector<std::string> expected = {"/api/desktop/device/start", "/api/desktop/device/token"};
        if (c.renewed) expected.push_back("/api/desktop/refresh");
        expected.push_back("/api/me/proxy-config");
        EXPECT_EQ(paths_of(service->requests()), expected);
        // The stored record must be unchanged exactly when no renewal was due, so equality is
        // compared with the negated flag.
        EXPECT_EQ(connection->session().read_session().record == record, !c.renewed);
        EXPECT_EQ(connection->diagnostics().session_status(),
                  c.renewed ? SessionState::refreshed : SessionState::saved);
    }
}

TEST_F(Connect, EarlyRenewalRefusedPairsAgain) {
    // Tokens that live 10 s are inside the renewal margin from the moment they are issued, so the
    // connect below begins with a refresh.
    service->config(Json{{"token_ttl", 10}});
    Json record = pair_directly();
    service->script("/api/desktop/refresh", Json::array({answer(401, error_body("invalid_grant"))}));
    CancelFlag cancel;
    Progress progress;
    connect_approving(cancel, progress);
    auto texts = progress.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "正在生成配对码…");
    EXPECT_TRUE(pairing_code(texts[1]));
    // One start is from pair_directly and one from the attempt, which fell back to pairing after
    // the refusal.
    EXPECT_EQ(requests_to("/api/desktop/device/start"), 2u);
    auto now = connection->session().read_session();
    EXPECT_EQ(now.state, SessionState::saved);
    EXPECT_NE(now.record, record);
}

TEST_F(Connect, EarlyRenewalThatCannotReachTheServiceEndsTheAttempt) {
    service->config(Json{{"token_ttl", 10}});
    Json record = pair_directly();
    // A dropped connection says nothing about the session, unlike the 401 in the test above. So
    // the attempt ends, the record stays as it was and a later attempt can use it.
    service->script("/api/desktop/refresh", Json::array({Json{{"reset", true}}}));
    CancelFlag cancel;
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "api_unreachable");
    EXPECT_EQ(requests_to("/api/desktop/device/start"), 1u) << "no second pairing";
    EXPECT_EQ(connection->session().read_session().record, record);
}

TEST_F(Connect, ConfigurationRefusedWith401RenewsOnceAndRetriesOnce) {
    struct Case {
        const char* name;
        Json config_answers;
        Json refresh_answers;  // empty: the service's own renewal
        std::string result;    // empty: connected
        std::size_t config_requests;
        SessionState session_state;
    };
    // In "one 401" the first configuration request is refused, the session is renewed and the
    // second succeeds: 2 requests. In "two 401" the retry is refused too and its code is the
    // result, with the renewed session still saved. When the renewal itself is refused there is no
    // retry, so the count stays at 1 and the session is marked rejected.
    const Case cases[] = {
        {"one 401", Json::array({answer(401, error_body("invalid_session"))}), Json::array(), "", 2,
         SessionState::saved},
        {"two 401", Json::array({answer(401, error_body("invalid_session"), 2)}), Json::array(), "invalid_session", 2,
         SessionState::saved},
        {"renewal refused", Json::array({answer(401, error_body("invalid_session"))}),
         Json::array({answer(401, error_body("invalid_grant"))}), "invalid_grant", 1, SessionState::rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->reset();
        pair_directly();
        service->script("/api/me/proxy-config", c.config_answers);
        // With an empty list nothing is scripted, and the service renews the session by its own
        // rules.
        if (!c.refresh_answers.empty()) service->script("/api/desktop/refresh", c.refresh_answers);
        CancelFlag cancel;
        std::string result = failure_code([&] { connection->connect(cancel, {}); });
        EXPECT_EQ(result, c.result.empty() ? "no failure" : c.result);
        EXPECT_EQ(requests_to("/api/me/proxy-config"), c.config_requests);
        EXPECT_EQ(requests_to("/api/desktop/refresh"), 1u);
        EXPECT_EQ(requests_to("/api/desktop/device/start"), 1u) << "never pairs on this path";
        EXPECT_EQ(connection->session().read_session().state, c.session_state);
        connection->disconnect();
    }
}

TEST_F(Connect, ServiceAndCatalogueFailuresEndAtConfiguration) {
    struct Case {
        Json answer;
        std::string code;
    };
    const Case cases[] = {
        {answer(403, error_body("proxy_inactive")), "proxy_inactive"},
        {answer(503, error_body("proxy_unavailable")), "proxy_unavailable"},
        {answer(200, Json{{"type", "vless-reality"}, {"nodes", Json::array()}}), "invalid_proxy_config"},
        {answer(500, "not an error object"), "api_error"},
    };
    // One pairing serves all the cases: none of these replies makes connect give up its session,
    // so each round gets as far as the configuration request.
    pair_directly();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        service->script("/api/me/proxy-config", Json::array({c.answer}));
        CancelFlag cancel;
        EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), c.code);
        auto snapshot = connection->diagnostics().snapshot();
        EXPECT_EQ(snapshot.active, Stage::configuration);
        // A reply of 500 without an error object has no code of its own to show. The exception
        // says api_error, while the diagnostics file it under their general code; the other cases
        // keep the same code in both places.
        EXPECT_EQ(snapshot.code, c.code == "api_error" ? "windows_operation_failed" : c.code);
        EXPECT_FALSE(connection->guard());
    }
}

TEST_F(Connect, PreferredNodeIsUsedWhenTheCatalogueHasIt) {
    pair_directly();
    // A preference this catalogue lacks: the first node is used and the preference stays.
    platform::ProtectedFile(data_file("node.dat"))
        .write(Json{{"origin", service->https_origin()}, {"node", std::string(64, 'f')}});
    // The file was written behind the open connection's back, so a new one is opened to load it.
    connection = open();
    CancelFlag cancel;
    connection->connect(cancel, {});
    // The dereference makes a copy, so the ids compared further down do not depend on what the
    // catalogue holds after the second connect.
    auto nodes = *connection->catalogue().nodes();
    ASSERT_GE(nodes.size(), 2u);
    EXPECT_EQ(connection->catalogue().active_node(), nodes[0]);
    EXPECT_EQ(connection->catalogue().preferred_node(), std::string(64, 'f'));

    // Choosing the second node stores it; the running connection is not touched; the next
    // connection (a switch) uses it.
    EXPECT_TRUE(connection->catalogue().select_node(nodes[1].id));
    EXPECT_EQ(connection->catalogue().active_node(), nodes[0]);
    // The choice is stored together with the service's origin, in the same form the test wrote
    // above.
    EXPECT_EQ(platform::ProtectedFile(data_file("node.dat")).read(),
              Json({{"origin", service->https_origin()}, {"node", nodes[1].id}}));
    connection->disconnect();
    connection->connect(cancel, {});
    EXPECT_EQ(connection->catalogue().active_node(), nodes[1]);
}

TEST_F(Connect, GuardFailuresTearDownAndLeaveTheSettings) {
    struct Case {
        const char* name;
        // Sets up the fault just before the attempt. It may replace `connection`, as the last case
        // does to run a scripted guard.
        std::function<void()> arrange;
        std::string code;
        Stage stage;
    };
    const Case cases[] = {
        {"egress check fails", [&] { egress_mode("echo status 500"); }, "probe_failed", Stage::probe},
        {"automatic proxy configuration is on",
         [&] { sandbox->edit([](Json& s) { s["services"]["wifi"]["automatic"] = true; }); }, "proxy_pac",
         Stage::system_proxy},
        {"core exits at start", [&] { sandbox->set_env("KESTRUNE_CORE_EXIT_AFTER_CONFIG", "1"); }, "xray_start_failed",
         Stage::xray},
        {"guard ends without a word", [&] { connection = open(scripted_guard(sandbox->root, {}, false)); },
         "xray_start_failed", Stage::xray},
    };
    pair_directly();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CancelFlag cancel;
        EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), c.code);
        auto snapshot = connection->diagnostics().snapshot();
        EXPECT_EQ(snapshot.outcome, Outcome::failed);
        EXPECT_EQ(snapshot.active, c.stage);
        // Whatever the stage of the failure, nothing of the attempt may remain: no guard, no
        // active node and no journal entry waiting for a restore.
        EXPECT_FALSE(connection->guard());
        EXPECT_FALSE(connection->catalogue().active_node());
        EXPECT_TRUE(journal_empty());
        // Put the machine back for the next case.
        egress_mode("echo ok");
        sandbox->edit([](Json& s) { s["services"]["wifi"]["automatic"] = false; });
        ::unsetenv("KESTRUNE_CORE_EXIT_AFTER_CONFIG");
        // Opening again drops the scripted guard of the last case and gives the next round a
        // connection without the failed attempt's state.
        connection = open();
        EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    }
}

TEST_F(Connect, ReadyReportWithoutProbePortProbesThroughTheCorePort) {
    pair_directly();
    // The script plays a guard that passes two stages and then reports ready with a port and a
    // stats port, but no port for probing. connect must accept that line.
    connection = open(scripted_guard(
        sandbox->root, {R"({"stage": "probe"})", R"({"stage": "system_proxy"})",
                        R"({"ready": true, "exit_ip": "203.0.113.7", "port": 4321, "stats_port": 4322})"}));
    CancelFlag cancel;
    // The address is the one from the scripted ready line, so connect returns what the guard
    // reported.
    EXPECT_EQ(connection->connect(cancel, {}), "203.0.113.7");
    auto guard = connection->guard();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->port(), 4321);
    EXPECT_EQ(guard->stats_port(), 4322);
    connection->disconnect();
    EXPECT_FALSE(connection->guard());
}

TEST_F(Connect, GuardKilledWhileConnectedIsRestoredByTheDisconnect) {
    pair_directly();
    CancelFlag cancel;
    connection->connect(cancel, {});
    // Makes sure there is something to restore; with an empty journal the checks after the
    // disconnect would pass without proving anything.
    ASSERT_FALSE(journal_empty());
    // After the kill the journal and the changed settings are still there, so the disconnect has
    // to do the restoring that the guard would have done.
    connection->guard()->kill_group();  // no chance to restore anything itself
    connection->disconnect();
    EXPECT_TRUE(journal_empty());
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
}

// The guard writes its last line once the proxy is back: a connected guard's report of its end
// wakes the window's watch, once, and the check then finds the guard's code.
TEST_F(Connect, AConnectedGuardsReportOfItsEndWakesTheWatch) {
    // Atomic because the watch may be called from another thread than the one reading the count.
    std::atomic<int> woken{0};
    connection->set_guard_watch([&] { ++woken; });
    pair_directly();
    CancelFlag cancel;
    connection->connect(cancel, {});
    const auto guard = connection->guard();
    ASSERT_TRUE(guard);
    // The lines a guard writes while it starts must not count as its end.
    EXPECT_EQ(woken, 0);
    // The core dies under the guard, which restores the proxy and reports xray_stopped.
    const auto cores = standins::children_of(guard->process().pid(), built("tools/core_standin/xray"));
    ASSERT_EQ(cores.size(), 1u);
    const long core = cores.front();
    // kill with a pid of 0 or below signals whole groups of processes, the test's own among them,
    // so the value is checked first.
    ASSERT_GT(core, 0);
    ::kill(static_cast<pid_t>(core), SIGKILL);
    ASSERT_TRUE(eventually([&] { return woken > 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(connection->guard_ended());
    EXPECT_EQ(failure_code([&] { connection->check_guard(); }), "xray_stopped");
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    // Counted again after check_guard, so neither the end itself nor looking at it wakes the watch
    // a second time.
    EXPECT_EQ(woken, 1);
    // The watch refers to a local of this test, while the connection belongs to the fixture and
    // outlives it. Clearing it prevents a call into a variable that is gone.
    connection->set_guard_watch(nullptr);
}

// A service that answers a byte every 7 s (each byte restarts the 8 s wait) holds no connect past
// a cancel: every request of the attempt looks at its flag. Elapsed real time is printed.
class StalledService : public Connect {
protected:
    void expect_cancel_ends(const std::string& path) {
        // The body has over 200 bytes at 7 s each, more than 23 minutes in all, and no single gap
        // reaches the 8 s wait. Neither completion nor a timeout can end the request within the
        // test's bound.
        service->script(
            path, Json::array({Json{
                      {"json", Json{{"pad", std::string(200, 'x')}}}, {"drip_ms", 7000}, {"piece", 1}, {"times", 0}}}));
        CancelFlag cancel;
        std::atomic<bool> ended{false};
        std::string result;
        std::thread worker([&] {
            result = failure_code([&] { connection->connect(cancel, {}); });
            ended = true;
        });
        ASSERT_TRUE(eventually([&] { return requests_to(path) > 0; }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its first bytes have come
        const auto asked = std::chrono::steady_clock::now();
        cancel.set();
        // The next byte is due more than 6 s after the cancel, so an end within 2 s shows that the
        // flag was looked at between bytes and not just when data came in.
        const bool in_time = eventually([&] { return ended.load(); }, std::chrono::seconds(2));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("cancel during %s: the connect ended %lld ms after it\n", path.c_str(),
                    static_cast<long long>(took.count()));
        if (!in_time) service.reset();  // the only way left to end the request
        // `result` is a plain string written by the worker, so it may be read only after the join.
        worker.join();
        EXPECT_TRUE(in_time) << "the request went on after the cancel";
        EXPECT_EQ(result, "cancelled");
    }
};

TEST_F(StalledService, ACancelEndsTheConfigurationRequest) {
    pair_directly();
    real_time();
    expect_cancel_ends("/api/me/proxy-config");
    EXPECT_EQ(connection->session().read_session().state, SessionState::saved) << "the session stays";
}

TEST_F(StalledService, ACancelEndsTheRenewal) {
    // The short life makes connect renew before it asks for the configuration, which leads it to
    // the stalled path.
    service->config(Json{{"token_ttl", 10}});
    pair_directly();
    real_time();
    expect_cancel_ends("/api/desktop/refresh");
}

// Nothing is paired beforehand, so connect has to pair and reaches the poll by itself.
TEST_F(StalledService, ACancelEndsThePairingPoll) { expect_cancel_ends("/api/desktop/device/token"); }

TEST_F(Connect, CancelDuringThePairingWaitStoresNothing) {
    CancelFlag cancel;
    Progress progress;
    // The cancel is set inside the callback that shows the code, which runs before the first poll.
    // That is why no token request may follow.
    auto callback = progress.callback([&](const std::string& text) {
        if (pairing_code(text)) cancel.set();
    });
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, callback); }), "cancelled");
    EXPECT_EQ(connection->session().read_session().state, SessionState::missing);
    EXPECT_EQ(requests_to("/api/desktop/device/token"), 0u);
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.outcome, Outcome::cancelled);
    EXPECT_EQ(snapshot.active, Stage::authorization);
}

// A poll in flight is given a moment to bring its answer: the approval it carries is granted once.
TEST_F(Connect, CancelWhileThePollIsInFlightKeepsThePairedSession) {
    speed_up_pairing();
    const Json record = foreign_record('p', std::time(nullptr) + 3600);
    // The 120 ms delay leaves a gap between the poll's arrival and its answer, and the watcher
    // sets the cancel in that gap.
    service->script("/api/desktop/device/token", Json::array({Json{{"json", record}, {"delay_ms", 120}}}));
    CancelFlag cancel;
    // Declared outside the callback, so the thread outlives the call that starts it and can be
    // joined after connect returns.
    std::thread watcher;
    auto callback = [&](const std::string& text) {
        if (!pairing_code(text)) return;
        watcher = std::thread([&] {
            eventually([&] { return requests_to("/api/desktop/device/token") > 0; });
            cancel.set();
        });
    };
    std::string result = failure_code([&] { connection->connect(cancel, callback); });
    // If the pairing code was never shown no thread was started, and joining an empty one would
    // throw.
    if (watcher.joinable()) watcher.join();
    EXPECT_EQ(result, "cancelled");
    // The attempt counts as cancelled, yet the approval that came with the late answer is stored,
    // so the next attempt need not pair again.
    EXPECT_EQ(connection->session().read_session().record, record);
    EXPECT_EQ(requests_to("/api/me/proxy-config"), 0u);
}

TEST_F(Connect, CancelDuringARenewalKeepsTheRenewedSession) {
    service->config(Json{{"token_ttl", 10}});
    Json record = pair_directly();
    CancelFlag cancel;
    // Even with the flag set beforehand the refresh is sent and its answer saved; the cancel takes
    // effect after that, before the configuration request.
    cancel.set();  // pressed before anything could look at it
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, {}); }), "cancelled");
    EXPECT_EQ(requests_to("/api/desktop/refresh"), 1u);
    auto now = connection->session().read_session();
    EXPECT_EQ(now.state, SessionState::saved);
    EXPECT_NE(now.record, record);
    EXPECT_EQ(requests_to("/api/me/proxy-config"), 0u);
}

TEST_F(Connect, CancelDuringConfigurationKeepsTheCatalogue) {
    pair_directly();
    CancelFlag cancel;
    auto callback = [&](const std::string& text) {
        // The progress text is what times the cancel. If the wording changes in the program it
        // must change here too, or the cancel never comes and the attempt connects.
        if (text == "正在获取代理配置…") cancel.set();
    };
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, callback); }), "cancelled");
    // The request was allowed to finish and its nodes were kept, although the attempt ends in this
    // stage and no guard is started.
    EXPECT_FALSE(connection->catalogue().nodes()->empty());
    EXPECT_FALSE(connection->guard());
    EXPECT_EQ(connection->diagnostics().snapshot().active, Stage::configuration);
}

TEST_F(Connect, CancelWhileTheGuardStartsTearsTheConnectionDown) {
    pair_directly();
    CancelFlag cancel;
    auto callback = [&](const std::string& text) {
        if (text == "正在启动代理并验证连通性…") cancel.set();
    };
    EXPECT_EQ(failure_code([&] { connection->connect(cancel, callback); }), "cancelled");
    EXPECT_FALSE(connection->guard());
    EXPECT_FALSE(connection->catalogue().active_node());
    EXPECT_TRUE(journal_empty());
    EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.outcome, Outcome::cancelled);
    // The cancel closes the guard at once: it gets no further than its first stages.
    const std::vector<Stage> before_guard = {Stage::recovery, Stage::authorization, Stage::configuration};
    // std::equal reads as many elements from `completed` as `before_guard` has, without checking
    // its end, so the length must be checked first.
    ASSERT_GE(snapshot.completed.size(), before_guard.size());
    EXPECT_TRUE(std::equal(before_guard.begin(), before_guard.end(), snapshot.completed.begin()));
    // The proxy stage was never completed, in line with the untouched settings and the empty
    // journal above.
    EXPECT_EQ(std::count(snapshot.completed.begin(), snapshot.completed.end(), Stage::system_proxy), 0);
}

TEST_F(Connect, CancelWhileTheHelperNeverAnswersEndsWithinTheBound) {
    pair_directly();
    const std::string pids = sandbox->root + "/core-pids";
    // The cores write their pids to this file, so the test can check at the end that none of them
    // outlived the cancel.
    sandbox->set_env("KESTRUNE_CORE_PIDFILE", pids);
    struct Case {
        const char* why;
        bool linger;  // the helper ignores the end of its input and must be killed
    } cases[] = {{"a helper that ends with its input", false}, {"a helper that must be killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sandbox->edit([&](Json& s) { s["linger"] = c.linger; });
        // The helper hangs on the request that changes the proxy settings, so the cancel arrives
        // in the middle of that change.
        sandbox->arm("replace", "hang");
        const auto replaces = [&] {
            auto ops = sandbox->requests();
            return std::count(ops.begin(), ops.end(), "replace");
        };
        // The list of requests still holds those of the earlier round, so the wait looks for a
        // rise above this count and not for the first "replace".
        const auto before = replaces();
        CancelFlag cancel;
        std::string result;
        std::thread worker([&] { result = failure_code([&] { connection->connect(cancel, {}); }); });
        ASSERT_TRUE(eventually([&] { return replaces() > before; }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is on its way
        const auto pressed = std::chrono::steady_clock::now();
        cancel.set();
        worker.join();
        // The guard's close: 15 s, then a kill and 5 s; here the guard ends its helper sooner.
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(20));
        EXPECT_EQ(result, "cancelled");
        EXPECT_EQ(connection->diagnostics().snapshot().outcome, Outcome::cancelled);
        EXPECT_FALSE(connection->guard());
        EXPECT_TRUE(journal_empty());
        EXPECT_EQ(unordered(sandbox->values("wifi")), original_values);
        std::ifstream in(pids);
        for (long pid; in >> pid;)
            EXPECT_TRUE(eventually([&] { return !standins::pid_alive(pid); }, std::chrono::seconds(2)))
                << "core " << pid << " is left";
        sandbox->edit([](Json& s) { s.erase("linger"); });
    }
}

TEST_F(Connect, TwoRenewalsOfOneRecordSendOneRefresh) {
    Json record = pair_directly();
    const Json renewed = foreign_record('r', std::time(nullptr) + 3600);
    // The 300 ms delay keeps the first refresh open long enough for the second thread to ask for
    // the same renewal meanwhile.
    service->script("/api/desktop/refresh", Json::array({Json{{"json", renewed}, {"delay_ms", 300}}}));
    Json first, second;
    std::thread a([&] { first = connection->session().renew(record); });
    std::thread b([&] { second = connection->session().renew(record); });
    a.join();
    b.join();
    // Both callers get the new record: the one that sent no request of its own is given the
    // other's result, not an error or the old record.
    EXPECT_EQ(first, renewed);
    EXPECT_EQ(second, renewed);
    EXPECT_EQ(requests_to("/api/desktop/refresh"), 1u);
    EXPECT_EQ(connection->session().read_session().record, renewed);
}

// What the UI, usage and self-test threads read while the worker connects and disconnects; a
// race here shows under the thread sanitizer.
TEST_F(Connect, SharedStateIsReadSafelyWhileTheWorkerConnects) {
    pair_directly();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The guard is held in a local, so the test and the use concern the same object even
            // if the worker disconnects in between.
            auto guard = connection->guard();
            if (guard) (void)guard->port();
            (void)connection->catalogue().active_node();
            (void)connection->catalogue().nodes();
            (void)connection->catalogue().preferred_node();
            (void)connection->preferences().get(ROUTING_PREFERENCE);
            (void)connection->access_log().snapshot();
            (void)connection->diagnostics().snapshot();
            ++reads;
        }
    });
    CancelFlag cancel;
    // Two rounds let the reader see both directions of change: state being set up, taken down and
    // set up again.
    for (int round = 0; round < 2; ++round) {
        connection->connect(cancel, {});
        connection->preferences().set(ROUTING_PREFERENCE, Routing());
        connection->disconnect();
    }
    stop = true;
    reader.join();
    // Shows that the reader really ran; without a single pass the test would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST_F(Connect, UsageRenewsOnceAfterA401) {
    pair_directly();
    auto usage = connection->session().account_usage();
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->contains("used_bytes"));

    service->reset();
    pair_directly();
    // The first query gets 401, the session is renewed, and the second gets 401 as well. That
    // makes two usage requests and one refresh, and the code goes to the caller instead of
    // starting another round.
    service->script("/api/me/usage", Json::array({answer(401, error_body("invalid_session"), 2)}));
    EXPECT_EQ(failure_code([&] { connection->session().account_usage(); }), "invalid_session");
    EXPECT_EQ(requests_to("/api/me/usage"), 2u);
    EXPECT_EQ(requests_to("/api/desktop/refresh"), 1u);
    // The status tells of the renewal, which did succeed, even though the query failed.
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::refreshed);
}

TEST_F(Connect, LogoutWithAnUnreadableSessionStillSignsOut) {
    platform::macos::keychain_request("write", data_file("session.dat"), "[1, 2");
    // No token can be read from the broken record, so the service is not asked to end the session.
    // The caller learns that the logout is unconfirmed, while locally the user is signed out all
    // the same.
    EXPECT_EQ(failure_code([&] { connection->logout(); }), "logout_unconfirmed");
    EXPECT_EQ(connection->session().read_session().state, SessionState::signed_out);
    EXPECT_EQ(requests_to("/api/auth/logout"), 0u);
}

}  // namespace
