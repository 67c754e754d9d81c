// The self-test's name resolution and connection budget, through their seams.
#include "core/selftest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.hpp"

namespace kestrune {
namespace {

using platform::SocketError;
using platform::SocketFailure;
using platform::StreamAddress;
using std::chrono::milliseconds;

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    // Holds the raw count because atomic arithmetic needs a plain number, not a duration; now()
    // may then be read while another thread advances the clock.
    std::atomic<Duration::rep> ticks{0};
    Duration now() const override { return Duration(ticks.load()); }
    // Returns at once with the flag's state and leaves the time alone, so only advance() can use
    // up a budget.
    bool wait(const CancelFlag& flag, Duration) const override { return flag.is_set(); }
    void advance(Duration d) { ticks += d.count(); }
};

// The result of a successful attempt; it accepts a time-out and ignores it, as no bytes are
// exchanged here.
class NullSocket final : public platform::StreamSocket {
public:
    void set_timeout(milliseconds) override {}
};

// The port is fixed at 443, so the tests tell addresses apart by their numeric text.
StreamAddress address(const std::string& text) { return StreamAddress{0, 0, 0, {}, text, 443}; }

class SelfTestSeams : public ::testing::Test {
protected:
    // The clock is global state. TearDown also runs after an ASSERT has left a test early, so a
    // test's clock does not carry over to the next one.
    void TearDown() override { set_clock(nullptr); }
};

TEST_F(SelfTestSeams, LateResolverTimesOutAfterSixSeconds) {
    // At twenty times real speed the 6 s limit passes in about 300 ms.
    set_clock(std::make_shared<ScaledClock>(20.0));
    const Duration start = clock().now();
    try {
        // The resolver is still asleep when resolve gives up, so it must capture nothing from this
        // function.
        resolve("slow.example", 443, [](const std::string&, int) {
            std::this_thread::sleep_for(milliseconds(700));  // 14 s of the scaled clock
            return std::vector<StreamAddress>{address("192.0.2.1")};
        });
        ADD_FAILURE() << "no time-out";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.failure(), SocketFailure::timeout);
    }
    // The tolerance of 600 ms is 30 ms of real time. Waiting for the resolver's answer would give
    // about 14000 instead.
    EXPECT_NEAR(static_cast<double>(elapsed(start)), 6000.0, 600.0);
}

TEST_F(SelfTestSeams, ResolverAnswersAndFailuresPassThrough) {
    std::vector<std::string> asked;
    const auto list = resolve("bücher.example", 8443, [&](const std::string& host, int port) {
        asked.push_back(host + ":" + std::to_string(port));
        return std::vector<StreamAddress>{address("2001:db8::2"), address("192.0.2.1")};
    });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].numeric, "2001:db8::2");  // the resolver's order
    // One entry means one call: the host arrives in its ASCII form and the port unchanged.
    EXPECT_EQ(asked, std::vector<std::string>{"xn--bcher-kva.example:8443"});

    EXPECT_THROW(resolve("nowhere.example", 443,
                         [](const std::string&, int) -> std::vector<StreamAddress> { throw IoError("no such name"); }),
                 IoError);
    // U+0221 was unassigned in the Unicode version IDNA 2003 uses: the name cannot be encoded.
    bool called = false;
    EXPECT_THROW(resolve("\u0221.example", 443,
                         [&](const std::string&, int) {
                             called = true;
                             return std::vector<StreamAddress>{};
                         }),
                 IoError);
    // Tells a refusal before the lookup from an error raised after it, which could have the same
    // type.
    EXPECT_FALSE(called);
}

TEST_F(SelfTestSeams, SystemResolverFindsAnAddressLiteral) {
    const auto list = resolve("127.0.0.1", 80);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].numeric, "127.0.0.1");
    EXPECT_EQ(list[0].port, 80);
}

TEST_F(SelfTestSeams, ConnectionBudgetIsSharedAmongTheAddressesLeft) {
    struct Attempt {
        // Spent before the outcome, so a failing attempt costs budget too.
        Duration spends;  // clock time the attempt takes
        std::optional<SocketFailure> fails;
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        // The time-outs handed to the connector, one per attempt made; shorter than attempts when
        // the budget runs out early.
        std::vector<milliseconds> shares;
        std::optional<SocketFailure> failure;  // absent: the last address connects
    };
    const auto none = std::optional<SocketFailure>();
    // Each share is the rest of 6000 ms divided by the addresses left. Three instant refusals give
    // 6000/3, 6000/2 and 6000/1. After 100 ms spent on the first of two, the second gets 5900. A
    // first attempt that takes all 6 s leaves nothing: the second address is not tried, and the
    // result is a time-out, not the first failure.
    for (const Case& c : std::vector<Case>{
             {"first never answers",
              {{std::chrono::seconds(3), SocketFailure::timeout}, {milliseconds(10), none}},
              {milliseconds(3000), milliseconds(3000)},
              none},
             {"each refused at once",
              {{{}, SocketFailure::refused}, {{}, SocketFailure::refused}, {{}, SocketFailure::refused}},
              {milliseconds(2000), milliseconds(3000), milliseconds(6000)},
              SocketFailure::refused},
             {"budget spent by the first",
              {{std::chrono::seconds(6), SocketFailure::other}, {{}, none}},
              {milliseconds(3000)},
              SocketFailure::timeout},
             {"the last failure counts",
              {{milliseconds(100), SocketFailure::timeout}, {{}, SocketFailure::refused}},
              {milliseconds(3000), milliseconds(5900)},
              SocketFailure::refused},
         }) {
        SCOPED_TRACE(c.name);
        auto manual = std::make_shared<ManualClock>();
        set_clock(manual);
        std::vector<StreamAddress> addresses;
        for (std::size_t i = 0; i < c.attempts.size(); ++i)
            addresses.push_back(address("192.0.2." + std::to_string(i + 1)));
        std::vector<milliseconds> shares;
        auto connector = [&](const StreamAddress& a, milliseconds timeout) -> std::unique_ptr<platform::StreamSocket> {
            // The size before the push is the index of this attempt, so this line must stay above
            // the push.
            const Attempt& attempt = c.attempts[shares.size()];
            shares.push_back(timeout);
            manual->advance(attempt.spends);
            if (attempt.fails) throw SocketError(*attempt.fails, "attempt on " + a.numeric);
            return std::make_unique<NullSocket>();
        };
        try {
            const Connected connected = connect_addresses(addresses, connector);
            EXPECT_FALSE(c.failure);
            EXPECT_EQ(connected.address.numeric, addresses.back().numeric);
        } catch (const SocketError& e) {
            ASSERT_TRUE(c.failure);
            EXPECT_EQ(e.failure(), *c.failure);
        }
        // Checked after success and failure alike, since the shares matter in both.
        EXPECT_EQ(shares, c.shares);
    }
    // With no address there is no attempt whose failure could be reported, so the kind is other.
    try {
        connect_addresses({});
        ADD_FAILURE() << "an empty list connected";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.failure(), SocketFailure::other);
    }
}

}  // namespace
}  // namespace kestrune
