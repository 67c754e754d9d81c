// The session and preference store of the Connection, over the real macOS-family files: plain
// 0600 files for the node choice and routing, the stand-in helper's Keychain for the session.
// The origin points at a closed loopback port, so any request the store makes fails with
// api_unreachable: a result other than that proves that no request was sent.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "core/api.hpp"
#include "core/connection.hpp"
#include "core/guard_handle.hpp"
#include "core/preference_list.hpp"
#include "core/routing.hpp"
#include "macos_helper_fixture.hpp"
#include "platform/family.hpp"
#include "platform/macos/macos_family.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

const std::string ORIGIN = "http://127.0.0.1:9";  // discard port: nothing listens
// Appears just inside stored records, to make them belong to another service. No Connection is
// opened on it.
const std::string OTHER_ORIGIN = "https://other.example";

// The fill letter makes tokens easy to tell apart, and so shows which record a test got back.
std::string token(char fill) { return std::string(43, fill); }

// A complete record with the two tokens one letter apart, so 'a' gives a and b, and 'n' gives n
// and o. Records made with those two fills share no token.
Json session_record(std::int64_t expires_at, char fill = 'a') {
    Json record = Json::object();
    record["access_token"] = token(fill);
    record["refresh_token"] = token(static_cast<char>(fill + 1));
    record["expires_at"] = expires_at;
    // One day after the access token's end, in seconds, so the refresh token is the longer lived,
    // as renewing needs.
    record["refresh_expires_at"] = expires_at + 86400;
    record["account"] = "kept";  // extra members travel with the record
    return record;
}

// The stored form: the origin first, then one member such as "session", "state" or "node". The
// origin lets the store ignore what was saved for another service. The order of insertion shows in
// the written text, which one test compares exactly.
Json envelope(const std::string& origin, const char* member, const Json& value) {
    Json e = Json::object();
    e["origin"] = origin;
    e[member] = value;
    return e;
}

// The stand-in helper's sandbox (home, Keychain store, working folder) and a data folder,
// thrown away after each test.
class ConnectionStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Made first, because it points HOME and the helper's settings at a new folder and changes
        // the working directory. What follows builds on those.
        sandbox_ = std::make_unique<kestrune::testing::HelperSandbox>();
        // Also the current directory during a test, so relative core paths are resolved against
        // it.
        root_ = sandbox_->work;
        // Inside the sandbox's root, so it is removed together with it.
        folder_ = fs::path(sandbox_->root) / "data";
        fs::create_directories(folder_);
    }
    // Puts back the environment and the working directory and deletes the files. Connections local
    // to a test are already gone, since the test body ends before this runs.
    void TearDown() override { sandbox_.reset(); }

    // Takes operation names, separated by commas when there are several, as in "write,delete". The
    // setting stays until the next call or the sandbox's end, so a test that reads afterwards must
    // lift it first.
    void fail_keychain(const std::string& operations) {
        sandbox_->set_env("KESTRUNE_HELPER_KEYCHAIN_FAIL", operations);
    }

    std::string file(const char* name) const { return (folder_ / name).string(); }
    // Goes through ProtectedFile, so the value lands where a Connection looks for it: the Keychain
    // for the session, a file in the folder for the rest.
    void store(const char* name, const Json& value) const { platform::ProtectedFile(file(name)).write(value); }
    std::optional<Json> stored(const char* name) const { return platform::ProtectedFile(file(name)).read(); }
    // Puts down exact bytes, so that a test can store text that is not JSON or is cut short, which
    // store could not produce.
    void store_bytes(const char* name, const std::string& bytes) const {
        // The session is no file in this family. A file of that name would not be looked at, so
        // its bytes go to the Keychain entry named by the same path.
        if (std::string(name) == "session.dat") {
            platform::macos::keychain_request("write", file(name), bytes);
        } else {
            std::ofstream(file(name), std::ios::binary) << bytes;
        }
    }
    // Each call makes a new Connection over the same data folder, as a new start of the program
    // would. The core path leads to a file that nothing here creates, which the test of a missing
    // core depends on.
    std::unique_ptr<Connection> open(const std::string& origin = ORIGIN) const {
        return std::make_unique<Connection>(origin, (root_ / "core" / "xray").string(), folder_.string());
    }

    std::unique_ptr<kestrune::testing::HelperSandbox> sandbox_;
    fs::path root_, folder_;
};

TEST_F(ConnectionStore, RefusesAnUnacceptableOrigin) {
    try {
        open("http://localhost:18080");
        // FAIL returns from the test instead of throwing, so the catch below cannot hide a missing
        // exception.
        FAIL() << "accepted";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.code(), "invalid_origin");
    }
}

// The existing part of the path has its links resolved and the rest is cleaned up as text, so the
// core itself need not exist yet.
TEST_F(ConnectionStore, CorePathIsAbsoluteWithLinksResolved) {
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    Connection through_link(ORIGIN, "link/xray", folder_.string());
    // The expected value is made canonical as well, because the temporary folder may itself lie
    // behind a link.
    EXPECT_EQ(through_link.xray(), (fs::canonical(root_ / "real") / "xray").string());
    // Neither "missing" nor "core" exists, so ".." cancels "missing" by name alone, leaving
    // core/xray under the working folder.
    Connection relative_missing(ORIGIN, "./missing/../core/xray", folder_.string());
    EXPECT_EQ(relative_missing.xray(), (fs::canonical(root_) / "core" / "xray").string());
}

// A choice that is absent, malformed or saved for another origin reads as the empty string and
// never as an error, so a damaged file cannot keep the program from opening.
TEST_F(ConnectionStore, NodeChoiceCountsOnlyForItsOwnOrigin) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // absent: no file
        std::string preferred;
    };
    const std::string mine = dump_json(envelope(ORIGIN, "node", "n1"));
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"this origin", mine, "n1"},
        {"another origin", dump_json(envelope(OTHER_ORIGIN, "node", "n1")), ""},
        {"node not text", dump_json(envelope(ORIGIN, "node", 7)), ""},
        {"not an object", "[\"n1\"]", ""},
        {"not JSON", "{\"origin\": ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the case before. Without it, "no file" placed later in the table would find old
        // bytes.
        fs::remove(file("node.dat"));
        if (c.bytes) store_bytes("node.dat", *c.bytes);
        EXPECT_EQ(open()->catalogue().preferred_node(), c.preferred);
    }
}

TEST_F(ConnectionStore, RoutingIsReadAtConstructionAndAbsentWhenUnreadable) {
    // No file and a bad file differ: the first gives a usable default, the second gives no routing
    // at all.
    EXPECT_EQ(open()->preferences().get(ROUTING_PREFERENCE), Routing()) << "no file gives the default routing";

    store("routing.dat", Routing("whitelist", {"example.com"}, {"ads.example"}).to_data());
    EXPECT_EQ(open()->preferences().get(ROUTING_PREFERENCE), Routing("whitelist", {"example.com"}, {"ads.example"}));

    // In the first text the mode is refused for its capital letter, since the stored words are
    // matched exactly.
    for (const char* bytes : {"{\"mode\": \"Global\", \"direct\": [], \"block\": []}", "not json",
                              "{\"mode\": \"global\", \"direct\": [\"a..b\"]}"}) {
        SCOPED_TRACE(bytes);
        store_bytes("routing.dat", bytes);
        // Left empty rather than replaced by the default, so that a user's lost rules are not
        // quietly swapped for others. Connecting then stops with invalid_routing.
        EXPECT_FALSE(open()->preferences().get(ROUTING_PREFERENCE).has_value());
    }
}

TEST_F(ConnectionStore, SavedRoutingIsWrittenThenTakenAndAFailedWriteChangesNothing) {
    auto connection = open();
    Routing chosen("whitelist", {"example.com"}, {});
    connection->preferences().set(ROUTING_PREFERENCE, chosen);
    EXPECT_EQ(connection->preferences().get(ROUTING_PREFERENCE), chosen);
    // Compares the text and not just the values, so the order of members on disk counts too.
    EXPECT_EQ(dump_json(*stored("routing.dat")), dump_json(chosen.to_data()));

    // A folder in the file's place makes the atomic rename fail.
    fs::remove(file("routing.dat"));
    // The folder is not empty, so the rename cannot replace it.
    fs::create_directories(folder_ / "routing.dat" / "occupied");
    EXPECT_THROW(connection->preferences().set(ROUTING_PREFERENCE, Routing()), std::runtime_error);
    // The value in memory is still the one chosen before. It may change just after the write
    // succeeded, or the running program and the next start would disagree.
    EXPECT_EQ(connection->preferences().get(ROUTING_PREFERENCE), chosen);
}

// Whatever the store writes into the data folder is a file the uninstall clean-up clears, and
// each preference has the file the list names.
TEST_F(ConnectionStore, EveryPreferenceIsWrittenToAStoredFileOfItsOwn) {
    auto connection = open();
    // Saved as well, to show that the session leaves no file in the folder.
    connection->session().save_session(session_record(std::time(nullptr) + 3600));
    // Any value of each preference's type will do.
    const auto save_each = [&](const auto*... preference) {
        (connection->preferences().set(*preference, typename std::remove_pointer_t<decltype(preference)>::Value{}),
         ...);
    };
    // Unpacks the list and calls set for each entry, so a preference added to PREFERENCES is
    // covered without touching this test.
    std::apply(save_each, PREFERENCES);
    std::set<std::string> written;
    // Takes in whatever lies in the folder, so a temporary file left behind by a write would show
    // up as an extra name.
    for (const auto& entry : fs::directory_iterator(folder_)) written.insert(entry.path().filename().string());
    std::set<std::string> stored(STORED_FILES.begin(), STORED_FILES.end());
    // The macOS family keeps the session in the Keychain, not in the folder.
    stored.erase(std::string(platform::SESSION_FILE));
    EXPECT_EQ(written, stored);
    // One file per preference plus the session. The comparison of sets would miss two preferences
    // sharing a file, because both names fall together; the count does not.
    EXPECT_EQ(STORED_FILES.size(), std::tuple_size_v<decltype(PREFERENCES)> + 1);
}

TEST_F(ConnectionStore, TheTrayWordIsRememberedOnceShownAndAnUnreadableRecordCountsAsNotShown) {
    // get gives nothing for an absent or unreadable record, and value_or turns that into "not
    // shown". The worst outcome is that the hint appears once more.
    EXPECT_FALSE(open()->preferences().get(TRAY_HINT_PREFERENCE).value_or(false)) << "a fresh data folder";
    {
        // In its own block, so this Connection is gone before the next one opens and the value
        // must come from the disk.
        auto connection = open();
        connection->preferences().set(TRAY_HINT_PREFERENCE, true);
        EXPECT_TRUE(connection->preferences().get(TRAY_HINT_PREFERENCE).value_or(false));
    }
    EXPECT_TRUE(open()->preferences().get(TRAY_HINT_PREFERENCE).value_or(false)) << "kept for the next start";
    EXPECT_EQ(dump_json(*stored("tray.dat")), "{\"hint_shown\": true}");

    // The last text is a valid record that says false. The others are unreadable or hold a value
    // of the wrong type.
    for (const char* bytes : {"not json", "[true]", "{\"hint_shown\": \"yes\"}", "{\"hint_shown\": false}"}) {
        SCOPED_TRACE(bytes);
        store_bytes("tray.dat", bytes);
        EXPECT_FALSE(open()->preferences().get(TRAY_HINT_PREFERENCE).value_or(false));
    }
    // A write that fails propagates and leaves the word unshown.
    fs::remove(file("tray.dat"));
    fs::create_directories(folder_ / "tray.dat" / "occupied");
    auto connection = open();
    EXPECT_THROW(connection->preferences().set(TRAY_HINT_PREFERENCE, true), std::runtime_error);
    EXPECT_FALSE(connection->preferences().get(TRAY_HINT_PREFERENCE).value_or(false));
}

// The main window's place: written and read back by the next start; anything but two integer
// coordinates within reach reads as none, so the window opens centred.
TEST_F(ConnectionStore, WindowPositionIsKeptAndAMalformedOneIsNone) {
    {
        auto connection = open();
        EXPECT_EQ(connection->preferences().get(WINDOW_POSITION_PREFERENCE), std::nullopt);
        // A negative coordinate is a proper position and has to survive the round trip.
        connection->preferences().set(WINDOW_POSITION_PREFERENCE, WindowPosition{120, -30});
        EXPECT_EQ(dump_json(*stored("window.dat")), R"({"x": 120, "y": -30})");
    }
    EXPECT_EQ(open()->preferences().get(WINDOW_POSITION_PREFERENCE), (WindowPosition{120, -30}));
    struct Case {
        const char* name;
        Json value;
    };
    // Each is valid JSON, so it is the check of the values that refuses it. A true must not pass
    // as 1, nor 1.5 be cut to 1.
    const Case cases[] = {{"not an object", Json::array({1, 2})},
                          {"a coordinate missing", Json{{"x", 1}}},
                          {"a real number", Json{{"x", 1.5}, {"y", 2}}},
                          {"a boolean", Json{{"x", true}, {"y", 2}}},
                          {"out of reach", Json{{"x", 1}, {"y", 10000000}}}};
    for (const Case& c : cases) {
        store("window.dat", c.value);
        EXPECT_EQ(open()->preferences().get(WINDOW_POSITION_PREFERENCE), std::nullopt) << c.name;
    }
}

// No request has been made, so this Connection's catalogue does not hold "n2". The refusal is a
// false, and both the choice in memory and the stored one stay at "n1".
TEST_F(ConnectionStore, ChoosingANodeOutsideTheCatalogueWritesNothing) {
    store("node.dat", envelope(ORIGIN, "node", "n1"));
    auto connection = open();
    EXPECT_FALSE(connection->catalogue().select_node("n2"));
    EXPECT_EQ(connection->catalogue().preferred_node(), "n1");
    EXPECT_EQ(stored("node.dat")->at("node"), "n1");
}

// A record counts only if it is complete and belongs to this origin. A known state such as
// "rejected" wins over a record beside it, an unknown state is passed over in favour of the
// record, and without a record it makes the store unreadable.
TEST_F(ConnectionStore, ReadSessionReportsEachStoredForm) {
    const Json record = session_record(std::time(nullptr) + 3600);
    Json rejected_with_record = envelope(ORIGIN, "state", "rejected");
    rejected_with_record["session"] = record;
    Json unknown_state_with_record = envelope(ORIGIN, "state", "paused");
    unknown_state_with_record["session"] = record;
    struct Case {
        const char* name;
        std::optional<Json> value;          // absent: nothing stored
        std::optional<SessionState> state;  // absent: session_unreadable
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, SessionState::missing},
        {"saved", envelope(ORIGIN, "session", record), SessionState::saved},
        {"another origin, valid record", envelope(OTHER_ORIGIN, "session", record), SessionState::origin_changed},
        {"signed out", envelope(ORIGIN, "state", "signed_out"), SessionState::signed_out},
        {"rejected beside a valid record", rejected_with_record, SessionState::rejected},
        {"unknown state beside a valid record", unknown_state_with_record, SessionState::saved},
        {"unknown state, no record", envelope(ORIGIN, "state", "paused"), std::nullopt},
        {"record with a fractional expiry",
         envelope(ORIGIN, "session",
                  Json::parse(R"({"access_token": ")" + token('a') + R"(", "refresh_token": ")" + token('b') +
                              R"(", "expires_at": 1.5, "refresh_expires_at": 2})")),
         std::nullopt},
        {"not an object", Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Keychain entry outlives a case, so it is emptied first. Otherwise "nothing stored"
        // would depend on its place in the table.
        platform::ProtectedFile(file("session.dat")).clear();
        if (c.value) store("session.dat", *c.value);
        auto connection = open();
        if (!c.state) {
            try {
                connection->session().read_session();
                FAIL() << "read";
            } catch (const ClientError& error) {
                EXPECT_EQ(error.code(), "session_unreadable");
                // Zero because no service answered: the failure is local, unlike the 401 used for
                // an invalid session.
                EXPECT_EQ(error.status(), 0);
            }
            continue;
        }
        SessionRead read = connection->session().read_session();
        EXPECT_EQ(read.state, c.state);
        // A valid record of another origin is reported by its state but not handed out, so its
        // tokens cannot be sent to this service.
        EXPECT_EQ(read.record.has_value(), c.state == SessionState::saved);
        if (read.record) {
            EXPECT_EQ(*read.record, record);
        }
        EXPECT_EQ(connection->diagnostics().session_status(), SessionState::unchecked)
            << "read_session records nothing";
    }
}

// A store that cannot be read may be readable later, so it is reported and not erased or
// overwritten.
TEST_F(ConnectionStore, UnreadableStoreIsReportedAndLeftAsItIs) {
    store_bytes("session.dat", "{\"origin\": ");
    auto connection = open();
    EXPECT_THROW(connection->session().load_session(), ClientError);
    // The state is recorded although the call threw, so diagnostics can still tell what was found.
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::unreadable);
    EXPECT_EQ(platform::macos::keychain_request("read", file("session.dat")), "{\"origin\": ");

    // Now the Keychain refuses the read instead of returning broken text. The caller gets the same
    // code for both.
    fail_keychain("read");
    try {
        connection->session().read_session();
        FAIL() << "read";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.code(), "session_unreadable");
    }
}

TEST_F(ConnectionStore, LoadSessionRecordsTheStateRead) {
    auto connection = open();
    // An empty store is an ordinary result and not an error: nothing is returned, and the state
    // becomes missing.
    EXPECT_FALSE(connection->session().load_session().has_value());
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::missing);
    const Json record = session_record(std::time(nullptr) + 3600);
    connection->session().save_session(record);
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::missing) << "saving records nothing";
    EXPECT_EQ(connection->session().load_session(), record);
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::saved);
}

TEST_F(ConnectionStore, EnvelopesAreWrittenInTheirMemberOrder) {
    auto connection = open();
    // A fixed time, so the expected text does not change from run to run. It lies in the past,
    // which saving does not mind.
    const Json record = session_record(1700000000);
    connection->session().save_session(record);
    EXPECT_EQ(platform::macos::keychain_request("read", file("session.dat")),
              "{\"origin\": \"" + ORIGIN + "\", \"session\": " + dump_json(record) + "}");
    // The marker takes the place of the whole envelope, so no token stays behind after signing
    // out.
    connection->session().clear_session(SessionState::signed_out);
    EXPECT_EQ(platform::macos::keychain_request("read", file("session.dat")),
              "{\"origin\": \"" + ORIGIN + "\", \"state\": \"signed_out\"}");
    // Clearing records the new state at once, while saving leaves the recorded state as it was.
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::signed_out);
}

TEST_F(ConnectionStore, MarkerThatCannotBeWrittenRemovesTheSession) {
    auto connection = open();
    connection->session().save_session(session_record(1700000000));
    fail_keychain("write");
    // Does not throw: when the marker cannot be written, the entry is deleted instead. Removing
    // the tokens matters more than keeping the reason.
    connection->session().clear_session(SessionState::rejected);
    fail_keychain("");
    // Missing and not rejected, because the reason was lost with the marker that could not be
    // written.
    EXPECT_EQ(connection->session().read_session().state, SessionState::missing);

    // With both ways closed the clearing cannot be done, and the caller has to learn of it.
    fail_keychain("write,delete");
    EXPECT_THROW(connection->session().clear_session(SessionState::rejected), IoError);
}

// What is stored decides, not the record passed in. If the user signed out meanwhile, or the entry
// is for another origin, renewing would bring back a session that no longer counts.
TEST_F(ConnectionStore, RenewWithoutAStoredRecordRefusesWithoutARequest) {
    const Json record = session_record(std::time(nullptr) + 10);
    for (const std::optional<Json>& value :
         {std::optional<Json>(), std::optional<Json>(envelope(ORIGIN, "state", "signed_out")),
          std::optional<Json>(envelope(OTHER_ORIGIN, "session", record))}) {
        platform::ProtectedFile(file("session.dat")).clear();
        if (value) store("session.dat", *value);
        try {
            open()->session().renew(record);
            FAIL() << "renewed";
        } catch (const ClientError& error) {
            // A request would have ended in api_unreachable, so this code shows that the refusal
            // came first.
            EXPECT_EQ(error.code(), "invalid_session");
            EXPECT_EQ(error.status(), 401);
        }
    }
}

TEST_F(ConnectionStore, RenewReturnsARecordRenewedMeanwhileWithoutARequest) {
    auto connection = open();
    const Json newer = session_record(std::time(nullptr) + 3600, 'n');
    connection->session().save_session(newer);
    // The stored record differs from the one passed in, so somebody else has already renewed it.
    // It is returned as it is, which avoids spending a refresh token that may have been replaced.
    EXPECT_EQ(connection->session().renew(session_record(std::time(nullptr) + 10)), newer);

    // The same members in another order are the same record: it is refreshed, which fails here.
    Json reordered = Json::object();
    // Walks the members backwards, so the copy has equal values in reverse order. A comparison
    // that minds the order would take it for a newer record and return it without refreshing.
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) reordered[std::string(it.key())] = it.value();
    try {
        connection->session().renew(reordered);
        FAIL() << "renewed";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.code(), "api_unreachable");
    }
    // The old record must survive, or one network failure would sign the user out.
    EXPECT_EQ(connection->session().read_session().record, newer) << "a failed refresh leaves the file";
}

TEST_F(ConnectionStore, UsageWithNobodySignedInAsksNothing) {
    store("session.dat", envelope(ORIGIN, "state", "signed_out"));
    // Returns nothing instead of throwing. A request from here would have failed with
    // api_unreachable.
    EXPECT_FALSE(open()->session().account_usage().has_value());
}

TEST_F(ConnectionStore, ConnectWithoutRoutingFailsBeforeTheService) {
    // Valid JSON, but the mode is a number, so the routing reads as absent.
    store_bytes("routing.dat", "{\"mode\": 1}");
    auto connection = open();
    CancelFlag cancel;
    std::vector<std::string> shown;
    try {
        connection->connect(cancel, [&](const std::string& text) { shown.push_back(text); });
        FAIL() << "connected";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.code(), "invalid_routing");
    }
    // No progress text was passed on: the attempt ended before it had anything to show.
    EXPECT_TRUE(shown.empty());
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.outcome, Outcome::failed);
    EXPECT_EQ(snapshot.active, Stage::recovery);
    // The session was not looked at, so its state is still the initial one.
    EXPECT_EQ(connection->diagnostics().session_status(), SessionState::unchecked);
}

// With no routing file the default applies, so the attempt gets past the routing check and
// completes recovery. No session is stored either, yet the missing core is what gets reported,
// because it is looked for first.
TEST_F(ConnectionStore, ConnectWithoutTheCoreFailsAtAuthorization) {
    auto connection = open();
    CancelFlag cancel;
    try {
        // An empty callback is passed on purpose: the progress texts are optional for the caller.
        connection->connect(cancel, {});
        FAIL() << "connected";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.code(), "xray_missing");
    }
    auto snapshot = connection->diagnostics().snapshot();
    EXPECT_EQ(snapshot.active, Stage::xray);
    EXPECT_EQ(snapshot.completed, (std::vector<Stage>{Stage::recovery}));
}

}  // namespace
