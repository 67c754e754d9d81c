// The pipe between window and guard: every line as one end writes it and the other reads it
// back, the refusals of both readers, the guard's gathering writer, and the window's ring of records.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "core/guard_handle.hpp"
#include "core/guard_output.hpp"
#include "core/guard_protocol.hpp"

using namespace kestrune;
namespace gp = kestrune::guard_protocol;

namespace {

// What the window reads back from a line it was sent: the message, nothing for a skipped line,
// or "unreadable".
using ReadBack = std::variant<std::monostate, gp::Message, std::string>;
// Only ValueError becomes a value here. Any other exception leaves the function and fails the
// calling test, so a reader that throws the wrong kind cannot pass as "unreadable". Folding the
// three outcomes into one variant lets the tables below check each line with a single EXPECT_EQ.
ReadBack read_back(std::string_view line) {
    try {
        if (auto message = gp::decode(line)) return *message;
        return std::monostate{};
    } catch (const ValueError&) {
        return std::string("unreadable");
    }
}

// Built by Routing itself, so the members and their order are the ones its own writer gives. The
// first case below spells that order out as text, and a change in to_data shows up there.
const Json ROUTING = Routing("whitelist", {"example.com"}, {"ads.example"}).to_data();

}  // namespace

TEST(GuardProtocol, EveryLineRoundTripsInItsExactFormBothWays) {
    // The outer variant carries the direction: a Request goes from window to guard, a Message from
    // guard to window. Each row is checked with the writer and reader of its own direction.
    const struct {
        const char* name;
        std::variant<gp::Request, gp::Message> sent;
        // The line without its line feed, which the checks below add where the writer must produce
        // it.
        std::string text;
    } cases[] = {
        {"request", gp::Request{"/opt/\xe6\xa0\xb8/xray", "vless://id@node.example:443", ROUTING},
         R"({"xray": "/opt/\u6838/xray", "link": "vless://id@node.example:443", )"
         R"("routing": {"mode": "whitelist", "direct": ["example.com"], "block": ["ads.example"]}})"},
        {"request with the default routing", gp::Request{"xray", "vless://id@node.example:443", Json(nullptr)},
         R"({"xray": "xray", "link": "vless://id@node.example:443", "routing": null})"},
        {"request for an isolated core",
         gp::Request{.xray = "xray", .link = "vless://id@node.example:443", .isolated = true},
         R"({"xray": "xray", "link": "vless://id@node.example:443", "isolated": true})"},
        {"probe stage", gp::Entered{Stage::probe}, R"({"stage": "probe"})"},
        {"lease stage", gp::Entered{Stage::system_proxy}, R"({"stage": "system_proxy"})"},
        {"ready with routing", gp::Ready{"203.0.113.9", 4321, 4322, 4323},
         R"({"ready": true, "exit_ip": "203.0.113.9", "port": 4321, "probe_port": 4322, "stats_port": 4323})"},
        {"ready without routing", gp::Ready{"2001:db8::1", 4321, 4321, std::nullopt},
         R"({"ready": true, "exit_ip": "2001:db8::1", "port": 4321, "probe_port": 4321, "stats_port": null})"},
        {"access", gp::Access{{"2024/01/02 15:04:05.123456", "proxy", "example.com:443"}},
         R"({"access": ["2024/01/02 15:04:05.123456", "proxy", "example.com:443"]})"},
        {"access with an IPv6 destination", gp::Access{{"2024/01/02 15:04:05", "direct", "[2001:db8::1]:443"}},
         R"({"access": ["2024/01/02 15:04:05", "direct", "[2001:db8::1]:443"]})"},
        // Texts the direct writer must hand to the general form: quote, backslash, control, non-ASCII.
        {"access with escapes", gp::Access{{"a\"b", "c\\d", "e\tf\x7f"}},
         R"({"access": ["a\"b", "c\\d", "e\tf)"
         "\x7f"
         R"("]})"},
        {"access with non-ASCII text", gp::Access{{"\xe4\xb8\xad", "\xf0\x9f\x98\x80", ""}},
         R"({"access": ["\u4e2d", "\ud83d\ude00", ""]})"},
        {"error", gp::Error{"already_running"}, R"({"error": "already_running"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (const auto* request = std::get_if<gp::Request>(&c.sent)) {
            const std::string encoded = gp::encode(*request);
            EXPECT_EQ(encoded, c.text + "\n");
            // The guard's reader is given the line with its line feed still on, while the window's
            // reader below gets the text without it.
            auto received = gp::decode_request(encoded);
            EXPECT_EQ(received.xray, request->xray);
            EXPECT_EQ(received.link, request->link);
            // The request holds routing as raw JSON but the reader returns a Routing, so the sent
            // side is converted before comparing. A null routing must therefore read back as
            // whatever from_data makes of null.
            EXPECT_EQ(received.routing, Routing::from_data(request->routing));
            EXPECT_EQ(received.isolated, request->isolated);
        } else {
            const auto& message = std::get<gp::Message>(c.sent);
            const std::string encoded = gp::encode(message);
            EXPECT_EQ(encoded, c.text + "\n");
            EXPECT_EQ(read_back(c.text), ReadBack(message));
            // The direct writer agrees with the general one on the document it stands for.
            EXPECT_EQ(dump_json(parse_json(encoded)), c.text);
        }
    }
}

// The dividing rule is whether the line is a JSON object at all. An object that matches no known
// message, or has a known member of the wrong shape, decodes to nothing, while broken JSON, bad
// UTF-8 or a top-level array throws ValueError.
TEST(GuardProtocol, WindowReaderSkipsOtherObjectsAndStopsAtWhatIsNoObject) {
    const gp::Access abc{{"a", "b", "c"}};
    const ReadBack skipped = std::monostate{}, unreadable = std::string("unreadable");
    // Members are weighed by a fixed precedence and not by their place in the text. With both
    // "error" and "access" present the malformed access decides and the line is skipped, although
    // the error alone would be valid. With "error" and "stage" the stage wins, although it is
    // written second.
    const struct {
        const char* name;
        std::string line;
        ReadBack read;
    } cases[] = {
        {"carriage return before the line feed", "{\"access\": [\"a\", \"b\", \"c\"]}\r", abc},
        {"other spacing", R"( { "access" :["a","b","c"] } )", abc},
        {"more members", R"({"x": 1, "access": ["a", "b", "c"]})", abc},
        {"escaped text", R"({"access": ["\u4e2d", "b", "c"]})", gp::Access{{"\xe4\xb8\xad", "b", "c"}}},
        {"two texts", R"({"access": ["a", "b"]})", skipped},
        {"four texts", R"({"access": ["a", "b", "c", "d"]})", skipped},
        {"a number in the record", R"({"access": ["a", "b", 3]})", skipped},
        {"record not an array", R"({"access": "a b c"})", skipped},
        {"an access member comes first", R"({"error": "x", "access": 1})", skipped},
        {"stage of another name", R"({"stage": "elsewhere"})", skipped},
        {"stage before error", R"({"error": "x", "stage": "probe"})", gp::Entered{Stage::probe}},
        {"error that is no text", R"({"error": 7})", skipped},
        {"ready that is false", R"({"ready": false, "port": 1})", skipped},
        {"ready that is no boolean", R"({"ready": 1, "port": 1})", skipped},
        {"ready without a client port", R"({"ready": true, "probe_port": 1})", skipped},
        // The probe port defaults to the client port; a port out of range is absent.
        {"ready with the client port alone", R"({"ready": true, "port": 4321, "stats_port": 70000})",
         gp::Ready{"", 4321, 4321, std::nullopt}},
        {"unknown object", R"({"hello": true})", skipped},
        {"empty object", "{}", skipped},
        {"empty line", "", unreadable},
        {"cut short", R"({"access": ["a", "b", "c"])", unreadable},
        {"trailing text", R"({"access": ["a", "b", "c"]}x)", unreadable},
        {"raw control byte", "{\"access\": [\"a\x01\", \"b\", \"c\"]}", unreadable},
        {"not UTF-8", "{\"access\": [\"\xff\", \"b\", \"c\"]}", unreadable},
        {"not an object", R"(["a", "b", "c"])", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_back(c.line), c.read);
    }
}

// The order shown is size, then JSON syntax, then routing, and last the core path and link, which
// decode_request leaves as empty optionals. The caller gets the KeyError for those only when it
// asks through required().
TEST(GuardProtocol, TheGuardRefusesRequestsInItsOrder) {
    // A request without routing gets the default; a missing or non-text core path or link waits.
    auto received = gp::decode_request(R"({"xray": 5})");
    // The number 5 as core path is read as absent and does not throw, so the routing default can
    // still be seen on the same request.
    EXPECT_EQ(received.routing, Routing());
    EXPECT_EQ(received.xray, std::nullopt);
    EXPECT_EQ(received.link, std::nullopt);
    EXPECT_THROW(gp::required(received.link, "link"), KeyError);

    // Builds a valid request of exactly the given number of bytes, line feed included. The head is
    // 35 bytes and the tail 3, so a size of 100 gets 62 filler letters. A size below 38 would wrap
    // the unsigned subtraction.
    const auto padded = [](std::size_t size) {
        const std::string head = R"({"xray": "x", "link": "y", "pad": ")", tail = "\"}\n";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    // The limit is inclusive: a line of exactly REQUEST_LIMIT bytes, counting its line feed, is
    // accepted, and the first row below is refused for one byte more.
    EXPECT_NO_THROW(gp::decode_request(padded(gp::REQUEST_LIMIT)));
    // The second row is both too long and not JSON. It must give the code and not a value failure,
    // which proves that the length is checked before the parser sees the text.
    const struct {
        const char* name;
        std::string line;
        const char* code;  // null: a value failure
    } refusals[] = {
        {"one byte over the limit", padded(gp::REQUEST_LIMIT + 1), "invalid_routing"},
        {"over the limit, and not JSON either", std::string(gp::REQUEST_LIMIT + 1, '{'), "invalid_routing"},
        {"empty", "\n", nullptr},
        {"not JSON", "{\"xray\": \n", nullptr},
        {"not an object", "[\"xray\"]\n", nullptr},
        {"routing refused", R"({"routing": {"mode": "Global"}})", "invalid_routing"},
        {"routing not an object, before a missing link", R"({"xray": "x", "routing": 3})", "invalid_routing"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // Written out by hand because the rows expect two kinds of failure. ValueError is caught
        // first, so a refusal that carries a code must not be derived from it, or it would land in
        // the wrong branch.
        try {
            gp::decode_request(c.line);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError&) {
            EXPECT_EQ(c.code, nullptr);
        } catch (const std::exception& error) {
            ASSERT_NE(c.code, nullptr) << error.what();
            EXPECT_EQ(error_code(error), c.code);
        }
    }
}

namespace {

// A sink that keeps every write apart, and can break.
struct Writes {
    // The sink can be called from the output's gathering thread while a test reads, so both sides
    // take this lock.
    std::mutex mutex;
    // One element for each successful sink call, which lets a test check how many writes were made
    // and not just the joined text.
    std::vector<std::string> writes;
    bool broken = false;
    // The sink keeps a pointer to this object, so a Writes must outlive the GuardOutput that uses
    // it. The tests declare it first for that reason. Returning false tells the output that the
    // stream is gone.
    GuardOutput::Sink sink() {
        return [this](std::string_view text) {
            std::lock_guard lock(mutex);
            if (broken) return false;
            writes.emplace_back(text);
            return true;
        };
    }
    std::string all() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& w : writes) out += w;
        return out;
    }
};

// The number appears only in the host, so each n gives a distinct line and a lost or swapped one
// can be recognised.
gp::Access access(int n) { return gp::Access{{"t", "proxy", "host" + std::to_string(n) + ":443"}}; }

}  // namespace

TEST(GuardOutput, GathersAccessLinesAndKeepsTheOrderOfEveryLine) {
    Writes out;
    CancelFlag stop;
    std::string expected;
    {
        // With an hour as the gathering interval the timer cannot fire during the test, so a write
        // can come only from a stage line or from the end of this block.
        GuardOutput output(out.sink(), stop, std::chrono::hours(1));
        for (int i = 0; i < 3; ++i) {
            output.report(access(i));
            expected += gp::encode(access(i));
        }
        EXPECT_TRUE(out.all().empty());  // still gathering
        output.report(gp::Entered{Stage::probe});
        expected += gp::encode(gp::Entered{Stage::probe});
        // A stage line goes at once, behind what was gathered before it, in the same write.
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.all(), expected);
        output.report(access(3));
        expected += gp::encode(access(3));
    }
    EXPECT_EQ(out.all(), expected);  // the end writes what was still gathered
    EXPECT_FALSE(stop.is_set());
}

TEST(GuardOutput, LinesFromTwoThreadsStayWholeAndTheGatheredOnesLeaveOnTheirOwn) {
    Writes out;
    CancelFlag stop;
    {
        // One millisecond makes the gatherer wake again and again while both threads are
        // reporting, which gives their lines many chances to mix.
        GuardOutput output(out.sink(), stop, std::chrono::milliseconds(1));
        std::thread other([&] {
            for (int i = 0; i < 2000; ++i) output.report(access(i));
        });
        for (int i = 0; i < 200; ++i) output.report(gp::Error{"code" + std::to_string(i)});
        // After the join both threads have handed over everything, so the wait below is only for
        // the gatherer.
        other.join();
        const auto lines = [&] {
            std::string text = out.all();
            return std::count(text.begin(), text.end(), '\n');
        };
        // Waits up to 5000 rounds of a millisecond for 2000 access lines and 200 error lines. The
        // output is still alive here, so its destructor cannot be what completes the count.
        for (int i = 0; i < 5000 && lines() < 2200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(lines(), 2200);  // written by the gatherer, before the end
    }
    std::string text = out.all();
    int next_access = 0, next_error = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end + 1 - pos);
        // The two threads may interleave freely, but each one's lines must keep their own order. A
        // line has to be either the next access line or the next error line; a torn, repeated or
        // overtaken line matches neither and ends the test.
        if (line == gp::encode(access(next_access))) ++next_access;
        else ASSERT_EQ(line, gp::encode(gp::Error{"code" + std::to_string(next_error++)}));
        pos = end + 1;
    }
    EXPECT_EQ(next_access, 2000);
    EXPECT_EQ(next_error, 200);
}

TEST(GuardOutput, ABrokenStreamIsTheStopRequestAndNeverAFailure) {
    Writes out;
    out.broken = true;
    CancelFlag stop;
    GuardOutput output(out.sink(), stop);
    // An access line is only gathered, so the broken sink has not been called and nothing is known
    // of the failure.
    output.report(access(0));
    EXPECT_FALSE(stop.is_set());  // nothing written yet
    // A ready line is written at once. The sink answers false, and the output turns that into the
    // stop flag instead of an exception. Later reports must stay just as quiet.
    EXPECT_NO_THROW(output.report(gp::Ready{"203.0.113.9", 1, 2, 3}));
    EXPECT_TRUE(stop.is_set());
    EXPECT_NO_THROW(output.report(gp::Error{"probe_failed"}));
}

TEST(AccessLogRing, KeepsTheNewestInOrderAcrossTheWrapAndAfterAClear) {
    kestrune::AccessLog ring;
    auto entry = [](std::size_t n) { return kestrune::AccessEntry{"t" + std::to_string(n), "proxy", "host:443"}; };
    // Seven more than fit, so entries 0 to 6 are overwritten and the oldest one kept is entry 7.
    const std::size_t total = kestrune::AccessLog::CAPACITY + 7;
    for (std::size_t n = 0; n < total; ++n) {
        // Both ways in: a record of its own, and parts of a line whose strings the ring reuses.
        const kestrune::AccessEntry e = entry(n);
        if (n % 2) ring.append(e);
        else ring.append_view({e[0], e[1], e[2]});
    }
    const auto kept = ring.snapshot();
    ASSERT_EQ(kept.size(), kestrune::AccessLog::CAPACITY);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], entry(total - kestrune::AccessLog::CAPACITY + i));
    // Counts every record ever appended, not those still held: CAPACITY + 7 here.
    EXPECT_EQ(ring.appended(), total);

    // The caller keeps this mark and the ring updates it, so the second call with nothing new
    // returns no snapshot.
    std::uint64_t seen = 0;
    EXPECT_TRUE(ring.snapshot_if_changed(seen));
    EXPECT_FALSE(ring.snapshot_if_changed(seen));
    ring.clear();
    // Clearing counts as a change. The answer is a present but empty list, which differs from the
    // absent one that means "nothing new".
    EXPECT_EQ(ring.snapshot_if_changed(seen), std::vector<kestrune::AccessEntry>{});
    ring.append_view({"a", "direct", "b:80"});
    EXPECT_EQ(ring.snapshot(), (std::vector<kestrune::AccessEntry>{{"a", "direct", "b:80"}}));
}
