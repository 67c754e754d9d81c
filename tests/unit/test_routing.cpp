/*
 * Checks the way from typed or stored domain lists to the routing rules of the core. Text is split
 * by domain_lines, each entry is checked and normalised by domains, and a Routing holds the two
 * lists with a mode, converts to and from its stored form and produces the rules. A refusal is a
 * ValueError carrying one of the routing_messages texts, so comparing the text also shows which
 * check fired first. Most tests are tables of inputs and results, and they share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "core/routing.hpp"

using namespace kestrune;
namespace msg = routing_messages;

namespace {

// The message of a refused list, or nothing when it was accepted.
std::optional<std::string> refusal(const Json& values) {
    // Only ValueError counts as a refusal. Another exception escapes and fails the test, so it
    // cannot pass for a refused list.
    try {
        domains(values);
        return std::nullopt;
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A name of exactly n characters made of 63-character labels.
std::string name_of_length(std::size_t n) {
    std::string name;
    // For 253 the loop adds three labels of 63 with a dot after each, 192 characters, and then a
    // label of 61. The subtraction cannot wrap, since size is below n before the dot and at most n
    // after it. A multiple of 64 would end in a dot, because nothing is left for the last label;
    // the tests use 253 and 254.
    while (name.size() < n) {
        if (!name.empty()) name += '.';
        name += repeat('a', std::min<std::size_t>(63, n - name.size()));
    }
    return name;
}

}  // namespace

// Covers trimming, lower case, one trailing dot and the conversion of international names to their
// ASCII form. The last row is the longest accepted input: 253 characters plus the dot that is
// dropped.
TEST(Domains, NormalisesNames) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {"  example.com  ", "example.com"},
        {"\u3000example.com\t", "example.com"},  // Unicode white space at both ends
        {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
        {"例子。测试", "xn--fsqu00a.xn--0zwm56d"},
        {"例子．测试", "xn--fsqu00a.xn--0zwm56d"},
        {"例子｡测试", "xn--fsqu00a.xn--0zwm56d"},
        {"Bücher.de", "xn--bcher-kva.de"},
        {"ß.de", "ss.de"},
        {"ＥＸＡＭＰＬＥ.中国", "example.xn--fiqs8s"},  // full-width letters fold to ASCII
        {"xn--fsqu00a.com", "xn--fsqu00a.com"},
        {"\u00ADx.com", "x.com"},  // nameprep drops the soft hyphen
        {"a-b.c0", "a-b.c0"},
        {name_of_length(253) + ".", name_of_length(253)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // One entry per call, so neither the count limit nor the removal of duplicates can affect
        // a row.
        EXPECT_EQ(domains(Json::array({c.input})), std::vector<std::string>{c.expected});
    }
}

// The rows follow the order of the checks: list shape, entry type and length, conversion to ASCII,
// final form. 255 letters also break the limit of 63 per label, yet the length is what gets
// reported. A name of 254 passes the length check, which must leave room for 253 and a trailing
// dot, and is refused by the final one.
TEST(Domains, RefusesWithTheMessageOfTheFirstFailingStep) {
    struct Case {
        Json input;
        std::string_view message;
    } cases[] = {
        {Json::object(), msg::TOO_MANY},
        {Json(), msg::TOO_MANY},
        {Json("example.com"), msg::TOO_MANY},
        {Json::array({1}), msg::TOO_LONG},
        {Json::array({Json()}), msg::TOO_LONG},
        {Json::array({repeat('a', 255)}), msg::TOO_LONG},
        {Json::array({"a..b"}), msg::BAD_FORMAT},
        {Json::array({".example.com"}), msg::BAD_FORMAT},
        {Json::array({repeat('a', 64) + ".com"}), msg::BAD_FORMAT},
        {Json::array({"例子..测试"}), msg::BAD_FORMAT},
        {Json::array({"xn--例子.com"}), msg::BAD_FORMAT},  // ACE prefix on a label that needs Punycode
        {Json::array({"\u00AD.com"}), msg::BAD_FORMAT},    // maps to nothing: an empty label
        {Json::array({"\u0378.com"}), msg::BAD_FORMAT},    // unassigned code points are refused
        {Json::array({"\U000E0100x.com"}), msg::BAD_FORMAT},
        {Json::array({"例\u200E.com"}), msg::BAD_FORMAT},  // prohibited by nameprep
        {Json::array({"example.com.."}), msg::NOT_DOMAIN},
        {Json::array({"1.2.3.4"}), msg::NOT_DOMAIN},
        {Json::array({"under_score.com"}), msg::NOT_DOMAIN},
        {Json::array({"-a.com"}), msg::NOT_DOMAIN},
        {Json::array({"a-.com"}), msg::NOT_DOMAIN},
        {Json::array({"*.example.com"}), msg::NOT_DOMAIN},
        {Json::array({"exa mple.com"}), msg::NOT_DOMAIN},
        {Json::array({""}), msg::NOT_DOMAIN},
        {Json::array({"   "}), msg::NOT_DOMAIN},
        {Json::array({"."}), msg::NOT_DOMAIN},
        {Json::array({"例子.测试。"}), msg::NOT_DOMAIN},  // a full stop is not removed as a trailing dot
        {Json::array({name_of_length(254)}), msg::NOT_DOMAIN},
        // An embedded NUL must not cut a label short and let the rest pass.
        {Json::array({std::string("例子.a\0b", 11)}), msg::NOT_DOMAIN},
        {Json::array({std::string("例\0x.com", 8)}), msg::NOT_DOMAIN},
        // The first failing entry decides.
        {Json::array({"ok.com", "a..b", "1.2.3.4"}), msg::BAD_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        // An accepted list gives an empty optional, which equals no string, so acceptance fails
        // the row too.
        EXPECT_EQ(refusal(c.input), std::string(c.message));
    }
}

TEST(Domains, CountsEntriesBeforeDroppingDuplicates) {
    // The limit is 100 entries as given. 101 copies are refused although one name would remain,
    // while 100 copies pass and shrink to one.
    EXPECT_EQ(refusal(Json(std::vector<std::string>(101, "a.com"))), std::string(msg::TOO_MANY));
    EXPECT_EQ(domains(Json(std::vector<std::string>(100, "a.com"))), std::vector<std::string>{"a.com"});
    // Duplicates are recognised after normalising: "B.com." becomes b.com and is dropped. The
    // first occurrence keeps its place, and the result is not sorted.
    EXPECT_EQ(domains(Json::array({"b.com", "a.com", "B.com."})), (std::vector<std::string>{"b.com", "a.com"}));
    EXPECT_TRUE(domains(Json::array()).empty());
}

TEST(RoutingData, RoundTripsAndDefaults) {
    // Null stands for nothing stored and gives the defaults. An empty object is refused instead,
    // because its mode is missing.
    EXPECT_EQ(Routing::from_data(Json()), Routing());
    Routing r("whitelist", {"b.com", "a.com"}, {"ads.example"});
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(dump_json(r.to_data()),
              R"({"mode": "whitelist", "direct": ["b.com", "a.com"], "block": ["ads.example"]})");
    EXPECT_EQ(Routing::from_data(r.to_data()), r);
    // Absent lists are empty, other members ignored, entries normalised.
    EXPECT_EQ(Routing::from_data(Json{{"mode", "global"}, {"extra", 1}, {"block", {"X.com."}}}),
              Routing("global", {}, {"x.com"}));
    // The order of entries is part of equality, so a reordered list counts as a change.
    EXPECT_NE(Routing("global", {"a.com", "b.com"}), Routing("global", {"b.com", "a.com"}));
}

// The mode is checked before the lists, must be a string and is case-sensitive. A list may be left
// out, but an explicit null is refused with the message for anything that is not an array.
TEST(RoutingData, RefusesBadStoredForms) {
    struct Case {
        Json data;
        std::string_view message;
    } cases[] = {
        {Json::array(), msg::BAD_MODE},
        {Json("global"), msg::BAD_MODE},
        {Json::object(), msg::BAD_MODE},
        {Json{{"mode", "Global"}}, msg::BAD_MODE},
        {Json{{"mode", 1}}, msg::BAD_MODE},
        {Json{{"mode", "global"}, {"direct", nullptr}}, msg::TOO_MANY},
        // direct is checked before block, so its failure names the message.
        {Json{{"mode", "global"}, {"block", {"1.2.3.4"}}, {"direct", {"a..b"}}}, msg::BAD_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        try {
            Routing::from_data(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
    }
}

// Xray applies the first rule that matches, so the order decides: a name in both lists is blocked,
// and the user's own entries come before the mainland rules.
TEST(RoutingRules, BlockThenDirectThenMainland) {
    // An empty list produces no rule at all, and global mode adds none of its own.
    EXPECT_EQ(Routing().rules(), Json::array());
    // Names and addresses need separate rules, because Xray requires all conditions within one
    // rule to match.
    EXPECT_EQ(dump_json(Routing("whitelist").rules()),
              R"([{"type": "field", "domain": ["geosite:cn"], "outboundTag": "direct"}, )"
              R"({"type": "field", "ip": ["geoip:cn", "geoip:private"], "outboundTag": "direct"}])");
    EXPECT_EQ(dump_json(Routing("global", {"d.com"}, {"b1.com", "b2.com"}).rules()),
              R"([{"type": "field", "domain": ["domain:b1.com", "domain:b2.com"], "outboundTag": "block"}, )"
              R"({"type": "field", "domain": ["domain:d.com"], "outboundTag": "direct"}])");
    Json whitelist = Routing("whitelist", {"d.com"}, {}).rules();
    // One rule for the direct list plus two for the mainland. Asserted because the lines below
    // index into the array.
    ASSERT_EQ(whitelist.size(), 3u);
    EXPECT_EQ(whitelist[0]["outboundTag"], "direct");
    EXPECT_EQ(whitelist[0]["domain"], Json::array({"domain:d.com"}));
}

TEST(RoutingModes, KeysLabelsAndRoutesInOrder) {
    ASSERT_EQ(MODES.size(), 2u);
    EXPECT_EQ(MODES[0].first, "global");
    EXPECT_EQ(MODES[0].second, "全局代理");
    EXPECT_EQ(MODES[1].first, "whitelist");
    EXPECT_EQ(MODES[1].second, "绕过大陆 (Whitelist)");
    EXPECT_EQ(ROUTES, (std::array<std::string_view, 3>{"proxy", "direct", "block"}));
}

// The two directions treat unknown input differently: mode_label falls back to the label of
// global, while mode_for_label returns an empty string that its caller has to handle.
TEST(RoutingModes, LabelsAndKeysMapBothWays) {
    EXPECT_EQ(mode_label("whitelist"), "绕过大陆 (Whitelist)");
    EXPECT_EQ(mode_label("global"), "全局代理");
    EXPECT_EQ(mode_label("Global"), "全局代理");  // unknown keys show the default mode
    EXPECT_EQ(mode_for_label("绕过大陆 (Whitelist)"), "whitelist");
    EXPECT_EQ(mode_for_label("whitelist"), "");  // a key is not a label
}

TEST(DomainLines, SplitsTrimsAndDropsEmptyLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // The text with \x0b, \x0c and \x1c is split into adjacent literals because a hexadecimal
    // escape takes every hex digit that follows. Written in one piece, "\x0bb.com" would swallow
    // the b of the name.
    const Case cases[] = {
        {"", {}},
        {"\n\n   \n\t\n", {}},
        {"a.com", {"a.com"}},
        {"  Example.COM.  \n", {"Example.COM."}},  // checking is for `domains`
        {"a.com\r\nb.com\rc.com\nd.com", {"a.com", "b.com", "c.com", "d.com"}},
        {"a.com\x0b"
         "b.com\x0c"
         "c.com\x1c"
         "d.com",
         {"a.com", "b.com", "c.com", "d.com"}},
        {"a.com\u2028b.com\u2029c.com\u0085d.com", {"a.com", "b.com", "c.com", "d.com"}},
        {"\u3000例子.测试\u00a0\n", {"例子.测试"}},
        {"inner space.com", {"inner space.com"}},
    };
    // Only white space at the ends is removed. The space in "inner space.com" stays, for domains
    // to refuse later.
    for (const auto& c : cases) EXPECT_EQ(domain_lines(c.text), c.lines) << c.text;
}

TEST(DomainLines, FeedDomainsAsTheRulesDialogDoes) {
    // 101 typed lines are refused before duplicates are dropped; blank lines do not count.
    std::string text;
    // Each round adds three lines of which one has content, so 303 lines shrink to 101 entries,
    // one above the limit.
    for (int i = 0; i < 101; ++i) text += "a.com\n\n  \n";
    EXPECT_EQ(refusal(Json(domain_lines(text))), std::string(msg::TOO_MANY));
    Routing typed = Routing::from_data(Json{
        {"mode", "global"}, {"direct", domain_lines(" Example.COM.\n\n")}, {"block", domain_lines("b.com\nb.com")}});
    // The typed text arrives in normal form: case and trailing dot are gone, and the two equal
    // block lines have become one.
    EXPECT_EQ(typed, Routing("global", {"example.com"}, {"b.com"}));
}
