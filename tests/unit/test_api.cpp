// The service client's rules that need no service: origins, session records, pairing
// challenges, PKCE values and the checks of a redirect callback.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "core/api.hpp"
#include "core/browser_auth.hpp"
#include "core/pairing.hpp"

namespace kestrune {
namespace {

// Accepted tokens are 43 characters long; the cases below refuse 42 and 44.
const std::string TOKEN_A(43, 'A');
// Also 43 long: 26 letters, 10 digits, '_', '-' and 5 capitals, so one value covers the character
// kinds a token may hold. It differs from TOKEN_A, which lets a test tell which of two tokens came
// back.
const std::string TOKEN_B = "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";

// Folds the outcome of a construction into one string, so a single comparison covers both the code
// and the status. An origin that is wrongly accepted shows up in the failure text as "accepted as
// ..." with the identity it was given.
std::string origin_failure(const std::string& origin) {
    try {
        DesktopAPI api(origin);
        return "accepted as " + api.origin;
    } catch (const ClientError& e) {
        return e.code() + "/" + std::to_string(e.status());
    }
}

TEST(DesktopApiOrigin, AcceptedOriginsKeepTheirTextLessTrailingSlash) {
    struct Case {
        const char* origin;
        const char* identity;
    } cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com/", "https://api.example.com"},
        {"HTTPS://API.example.com", "HTTPS://API.example.com"},
        {"http://127.0.0.1:18080", "http://127.0.0.1:18080"},
        {"HTTP://127.0.0.1:18080/", "HTTP://127.0.0.1:18080"},
        {"https://example.com:65535", "https://example.com:65535"},
        {"https://example.com:", "https://example.com:"},  // an empty port counts as none
        {"https://example.com:0443", "https://example.com:0443"},
        {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
    };
    // A refused origin throws ClientError out of this loop, which fails the test and leaves the
    // later cases unchecked.
    for (const auto& c : cases) {
        DesktopAPI api(c.origin);
        EXPECT_EQ(api.origin, c.identity) << c.origin;
    }
}

TEST(DesktopApiOrigin, RefusedOriginsFailWithInvalidOrigin) {
    const char* cases[] = {
        "https://example.com//",  // the path is "//"
        "https://example.com/api",
        "https://example.com?x=1",
        "https://example.com?",
        "https://example.com#top",
        "https://example.com:0",
        "https://example.com:000",
        "https://example.com:65536",
        "https://example.com:8a",
        "https://example.com:+443",
        "https://user@example.com",
        "https://@example.com",
        "https://user:pw@example.com",
        "http://localhost:18080",
        "http://[::1]:18080",
        "http://127.0.0.2:18080",
        "http://example.com",
        "ftp://example.com",
        "https://",
        "https://:443",
        "example.com",
        "https://[::1",
        "https://[127.0.0.1]",
        "",
        " https://example.com",  // kept in the identity, it would break every request
        "https://exam\tple.com",
    };
    // The expected text joins code and status: "invalid_origin" and status 0.
    for (const char* origin : cases) EXPECT_EQ(origin_failure(origin), "invalid_origin/0") << origin;
}

TEST(SessionRecord, ValidRecordsPassWholeAndOthersAreInvalidResponses) {
    // The base for the faulty records below. The member "extra" is there to show that unknown
    // members survive validation instead of being stripped or refused.
    Json good = {{"access_token", TOKEN_A},
                 {"refresh_token", TOKEN_B},
                 {"expires_at", 1700000000},
                 {"refresh_expires_at", 1800000000},
                 {"extra", {{"kept", true}}}};
    EXPECT_EQ(validate_session(good), good);

    // Works on a copy, so a record made here differs from the valid one in a single member and its
    // refusal can be put down to that member.
    auto with = [&](const char* member, Json value) {
        Json copy = good;
        copy[member] = std::move(value);
        return copy;
    };
    auto without = [&](const char* member) {
        Json copy = good;
        copy.erase(member);
        return copy;
    };
    // The expiry cases are about form as well as value: 17e8 equals the 1700000000 of the valid
    // record, yet is refused because it is not written as an integer. The token ending in \xc3\xa9
    // has 43 characters but 44 bytes, and the one ending in '=' has the right length with a
    // character outside the token alphabet.
    const Json bad[] = {
        nullptr,
        Json::array({good}),
        "text",
        with("expires_at", 1.0),
        with("expires_at", parse_json("17e8")),
        with("expires_at", true),
        with("refresh_expires_at", "1800000000"),
        with("access_token", std::string(42, 'a')),
        with("access_token", std::string(44, 'a')),
        with("refresh_token", std::string(42, 'a') + "="),
        with("refresh_token", std::string(42, 'a') + "\xc3\xa9"),
        with("access_token", 5),
        without("access_token"),
        without("refresh_token"),
        without("expires_at"),
        without("refresh_expires_at"),
    };
    for (const auto& value : bad) {
        try {
            validate_session(value);
            // ADD_FAILURE does not leave the test, so the remaining records are still tried and
            // the message shows which one slipped through.
            ADD_FAILURE() << "accepted " << dump_json(value);
        } catch (const ClientError& e) {
            EXPECT_EQ(e.code(), "invalid_response");
            EXPECT_EQ(e.status(), 0);
        }
    }
}

// Unlike validate_session, device_challenge reports a bad answer through an empty result and not
// through an exception, so the checks here test the optional.
TEST(DeviceChallenge, MembersMustKeepTheirRules) {
    // Interval 5 is the lowest accepted value and expires_in 300 the highest. The unknown member
    // "x" must not cause a refusal.
    const Json good = parse_json(R"({"device_code": ")" + TOKEN_B +
                                 R"(", "user_code": "0A1B2-C3D4F", "interval": 5, "expires_in": 300, "x": 1})");
    auto parsed = device_challenge(good);
    // Has to be an ASSERT: the lines after it dereference the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->device_code, TOKEN_B);
    EXPECT_EQ(parsed->user_code, "0A1B2-C3D4F");
    EXPECT_EQ(parsed->interval, 5);
    EXPECT_EQ(parsed->expires_in, 300);
    // The opposite ends of both ranges, interval 30 and expires_in 60. Together with 4, 31, 59 and
    // 301 in the table below, this pins the ranges as 5 to 30 and 60 to 300, ends included.
    EXPECT_TRUE(device_challenge(
        Json{{"device_code", TOKEN_A}, {"user_code", "FFFFF-00000"}, {"interval", 30}, {"expires_in", 60}}));

    // One member is replaced per case. The user code must be five uppercase hexadecimal digits, a
    // hyphen and five more, so lower case, a missing hyphen, an underscore, a 'G' and an eleventh
    // digit are each refused.
    struct Case {
        const char* member;
        Json value;
    } cases[] = {
        {"interval", 4},
        {"interval", 31},
        {"interval", parse_json("5.0")},
        {"interval", true},
        {"expires_in", 59},
        {"expires_in", 301},
        {"expires_in", "300"},
        {"user_code", "0a1b2-c3d4f"},
        {"user_code", "0A1B2C3D4F"},
        {"user_code", "0A1B2-C3D4G"},
        {"user_code", "0A1B2-C3D4FF"},
        {"user_code", "0A1B2_C3D4F"},
        {"device_code", std::string(42, 'a')},
        {"device_code", nullptr},
    };
    for (const auto& c : cases) {
        Json copy = good;
        copy[c.member] = c.value;
        EXPECT_FALSE(device_challenge(copy)) << dump_json(copy);
    }
    // Values that are not objects must also give an empty result, with no exception from looking
    // up a member.
    EXPECT_FALSE(device_challenge(nullptr));
    EXPECT_FALSE(device_challenge(Json::array()));
}

TEST(Pkce, ValuesHaveTheirFormsAndTheChallengeIsS256) {
    // The verifier and challenge pair published with the S256 method.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Two sets are made because a generator that returned constants would still pass all the
    // checks of form; the inequalities below catch that.
    Pkce a = make_pkce(), b = make_pkce();
    EXPECT_TRUE(is_token(a.state));
    EXPECT_EQ(a.verifier.size(), 64u);
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The stored challenge must belong to the stored verifier. A SHA-256 digest has 32 bytes,
    // which is 43 characters in unpadded base64url, so the challenge also passes is_token.
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    EXPECT_TRUE(is_token(a.challenge));
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.verifier, b.verifier);
    // The path carries port, state and challenge in that order. The verifier must stay out of it,
    // since it is the secret the challenge stands for.
    EXPECT_EQ(launch_url("https://h", 4242, a), "https://h/desktop/authorize/4242/" + a.state + "/" + a.challenge);
}

TEST(Callback, OnlyTheExactCallbackIsAccepted) {
    // The Host header is compared with this port, so the number in the host text below has to
    // change with it.
    const std::uint16_t port = 50123;
    const std::string state = TOKEN_B;
    const std::string host = "Host: 127.0.0.1:50123";
    // Builds a request line and headers without the closing blank line; check_callback has to work
    // on a head in that shape.
    auto head = [&](const std::string& target, const std::string& headers) {
        return "GET " + target + " HTTP/1.1\r\n" + headers;
    };
    const std::string good = "/callback?state=" + state + "&code=" + TOKEN_A;

    CallbackReply ok = check_callback(head(good, host), port, state);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.code, TOKEN_A);
    // Escapes and '+' are decoded before the checks; fields with empty values are dropped.
    EXPECT_EQ(
        check_callback(head("/callback?st%61te=" + state + "&code=" + TOKEN_A + "&x=&y=1", host), port, state).status,
        200);
    // State and code plus six more make 8 fields, the most that is accepted. The table below adds
    // a seventh extra for 9, once with values and once with empty ones: empty fields count towards
    // the limit even though they are dropped.
    EXPECT_EQ(check_callback(head(good + "&a=1&b=2&c=3&d=4&e=5&f=6", host), port, state).status, 200);  // 8 fields

    // The wrong state is itself a well-formed token, so its refusal comes from the comparison and
    // not from the form. Methods other than GET give 501, the other faults 400.
    struct Case {
        const char* why;
        std::string request;
        int status;
    } cases[] = {
        {"localhost host", head(good, "Host: localhost:50123"), 400},
        {"no host", head(good, "Accept: */*"), 400},
        {"host without port", head(good, "Host: 127.0.0.1"), 400},
        {"another port", head(good, "Host: 127.0.0.1:50124"), 400},
        {"two hosts", head(good, host + "\r\n" + host), 400},
        {"nine fields", head(good + "&a=1&b=2&c=3&d=4&e=5&f=6&g=7", host), 400},
        {"nine fields of which some empty", head(good + "&a=&b=&c=&d=&e=&f=&g=", host), 400},
        {"state twice", head(good + "&state=" + state, host), 400},
        {"wrong state", head("/callback?state=" + TOKEN_A + "&code=" + TOKEN_A, host), 400},
        {"no state", head("/callback?code=" + TOKEN_A, host), 400},
        {"two codes", head(good + "&code=" + TOKEN_A, host), 400},
        {"empty code", head("/callback?state=" + state + "&code=", host), 400},
        {"no query", head("/callback", host), 400},
        {"code of 42", head("/callback?state=" + state + "&code=" + std::string(42, 'a'), host), 400},
        {"code of 44", head("/callback?state=" + state + "&code=" + std::string(44, 'a'), host), 400},
        {"code with '.'", head("/callback?state=" + state + "&code=" + std::string(42, 'a') + ".", host), 400},
        {"trailing slash", head("/callback/?state=" + state + "&code=" + TOKEN_A, host), 400},
        {"letter case", head("/Callback?state=" + state + "&code=" + TOKEN_A, host), 400},
        {"absolute target", head("http://127.0.0.1:50123" + good, host), 400},
        {"network-path target", head("//127.0.0.1:50123" + good, host), 400},
        {"no target", "GET\r\n" + host, 400},
        {"POST", "POST " + good + " HTTP/1.1\r\n" + host, 501},
        {"HEAD", "HEAD " + good + " HTTP/1.1\r\n" + host, 501},
    };
    for (const auto& c : cases) {
        CallbackReply reply = check_callback(c.request, port, state);
        EXPECT_EQ(reply.status, c.status) << c.why;
        // A refused request must not hand out a code, even when its query held a valid one, as in
        // the POST and wrong host cases.
        EXPECT_FALSE(reply.code) << c.why;
    }
}

TEST(Callback, RepliesAreExact) {
    // The text is UTF-8, where these characters take several bytes. Content-Length counts bytes,
    // which is what size() returns.
    const std::string body = "授权已完成，可以关闭此窗口并返回 Kestrune。";
    EXPECT_EQ(callback_response(200),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    // With a start position of 0, rfind can match at the beginning alone, so this is a prefix
    // test.
    EXPECT_EQ(callback_response(400).rfind("HTTP/1.1 400 Invalid callback\r\n", 0), 0u);
    EXPECT_EQ(callback_response(501).rfind("HTTP/1.1 501 ", 0), 0u);
}

}  // namespace
}  // namespace kestrune
