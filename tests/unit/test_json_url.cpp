/*
 * Checks how JSON text is written and read back, and how URLs and query strings are taken apart.
 * The JSON tests cover escaping on output and strict UTF-8, number spelling and nesting on input.
 * The URL tests first split a link into raw parts, then decode percent escapes and query fields as
 * a separate step.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/url.hpp"
#include "small_stack.hpp"

using namespace kestrune;

TEST(JsonText, WritesTheClientForm) {
    struct Case {
        Json value;
        std::string text;
    } cases[] = {
        {Json("中文"), R"("\u4e2d\u6587")"},
        {Json("香港 😀 node"), R"("\u9999\u6e2f \ud83d\ude00 node")"},
        {Json("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"), R"("\ud83c\udded\ud83c\uddf0")"},  // flag: two astral code points
        {Json(std::string("a\"b\\c\n\x01/")), R"("a\"b\\c\n\u0001/")"},
        {Json(std::string("bad \xff\xfe end")), R"("bad \ufffd\ufffd end")"},
        {Json{{"z", 1}, {"a", Json::array({1, "x", nullptr, true})}, {"m", Json::object()}},
         R"({"z": 1, "a": [1, "x", null, true], "m": {}})"},
        {Json::array(), "[]"},
        {Json(-42), "-42"},
    };
    // The exact text is compared, so spacing and key order count too: "z" stays ahead of "a" as
    // inserted.
    for (const auto& c : cases) EXPECT_EQ(dump_json(c.value), c.text) << c.text;
}

TEST(JsonText, ReadsAndAppliesTheIntegerRule) {
    EXPECT_EQ(parse_json(" {\"a\": \"\\u4e2d\"}\r\n")["a"], "中");
    EXPECT_THROW(parse_json("{bad"), ValueError);
    EXPECT_THROW(parse_json(""), ValueError);
    // A raw 0xFF byte is refused on input, while dump_json replaces such bytes with U+FFFD.
    EXPECT_THROW(parse_json("\"\xff\""), ValueError);

    struct Case {
        const char* text;
        std::optional<std::int64_t> integer;
    } cases[] = {
        {"5", 5},
        {"-3", -3},
        {"0", 0},
        {"5.0", std::nullopt},
        {"5e0", std::nullopt},
        {"1E2", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
    };
    // The spelling decides, not the value: 5.0 and 5e0 equal 5 yet yield no integer.
    for (const auto& c : cases) {
        Json value = parse_json(c.text);
        EXPECT_EQ(is_integer(value), c.integer.has_value()) << c.text;
        EXPECT_EQ(json_integer(value), c.integer) << c.text;
    }
}

// nested("[", "1", "]", 2) gives "[[1]]". An open string with two brackets adds two levels per
// step, hence the halved limit in the mixed case.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(JsonText, NestingIsBoundedBeforeAnyValueIsBuilt) {
    struct Case {
        const char* why;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the bound", nested("[", "", "]", JSON_DEPTH_LIMIT), true},
        {"arrays one past", nested("[", "", "]", JSON_DEPTH_LIMIT + 1), false},
        {"objects one past", nested(R"({"a": )", "1", "}", JSON_DEPTH_LIMIT + 1), false},
        {"mixed at the bound", nested(R"({"a": [)", "1", "]}", JSON_DEPTH_LIMIT / 2), true},
        {"brackets in strings do not count", nested("[", R"("[[[{{{\"[[[")", "]", JSON_DEPTH_LIMIT), true},
        {"siblings do not add up",
         "[" + nested("[", "", "]", JSON_DEPTH_LIMIT - 1) + ", " + nested("[", "", "]", JSON_DEPTH_LIMIT - 1) + "]",
         true},
        // Fits under the service's 65,536-byte answer cap; copying it used to overflow the stack.
        {"32,000 levels", R"({"access_token": )" + nested("[", "", "]", 32000) + "}", false},
    };
    // The siblings row opens 2 * JSON_DEPTH_LIMIT - 1 arrays but is never deeper than the limit,
    // so depth must fall again at each close.
    for (const auto& c : cases) {
        // Copying, dumping and comparing recurse with the depth, so text at the limit has to get
        // through all of them here.
        kestrune::testing::on_small_stack([&] {
            if (c.accepted) {
                Json value = parse_json(c.text);
                Json copy = value;
                EXPECT_EQ(parse_json(dump_json(copy)), value) << c.why;
            } else {
                EXPECT_THROW(parse_json(c.text), ValueError) << c.why;
            }
        });
    }
}

TEST(UrlSplit, SplitsTheParts) {
    // The port stays text with its leading zero. The first "#" ends the query, so the "?" after it
    // belongs to the fragment.
    auto parts = split_url(" \x01\tVLESS://us%40er@x@[2001:DB8::1]:0443/p/a?q=1&r#frag?x#y");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "vless");
    EXPECT_EQ(parts->userinfo, "us%40er@x");  // before the last "@", not decoded
    EXPECT_EQ(parts->host, "2001:db8::1");
    EXPECT_TRUE(parts->bracketed);
    EXPECT_EQ(parts->port, "0443");
    EXPECT_EQ(parts->path, "/p/a");
    EXPECT_EQ(parts->query, "q=1&r");
    EXPECT_EQ(parts->fragment, "frag?x#y");

    // The line feed inside the host is dropped, not refused.
    auto plain = split_url("http://Ex\nample.COM:");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "example.com");
    EXPECT_EQ(plain->port, "");  // a ":" with nothing after it
    EXPECT_FALSE(plain->userinfo);
    EXPECT_FALSE(split_url("http://example.com")->port);

    EXPECT_EQ(split_url("x://[FE80::1%25ETH0]:1")->host, "fe80::1%25ETH0");  // the zone keeps its case
    EXPECT_EQ(split_url("1x://host")->scheme, "");                           // a scheme starts with a letter
    EXPECT_FALSE(split_url("1x://host")->has_authority);
    EXPECT_EQ(split_url("a+b.c-d://h")->scheme, "a+b.c-d");
    EXPECT_EQ(split_url("//h:5")->host, "h");
}

TEST(UrlSplit, RefusesBadBrackets) {
    for (const char* url : {"x://[1.2.3.4]:443", "x://[::1:443", "x://::1]:443", "x://[not-ip]:1", "x://[]:1"})
        EXPECT_FALSE(split_url(url)) << url;
}

TEST(UrlQuery, DecodesAndKeepsTheFirstValue) {
    struct Case {
        const char* text;
        bool plus;
        const char* decoded;
    } cases[] = {
        {"%E4%B8%AD", false, "中"},   {"%e4%b8%ad", false, "中"}, {"%E4%B8", false, "\uFFFD"},
        {"%FF%41", false, "\uFFFDA"}, {"%zz%4", false, "%zz%4"},  {"a+b%2B", true, "a b+"},
        {"a+b", false, "a+b"},
    };
    // "+" must become a space before escapes are decoded, or the "+" from %2B would turn into a
    // space as well.
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus), c.decoded) << c.text;

    // The second sni is a duplicate, and empty= and flag have no value, so all three are dropped;
    // =x stays under an empty name. ";" separates nothing.
    QueryFields expected = {{"sni", "a"}, {"", "x"}, {"sp ace", "/"}, {"k", "1;j=2"}};
    EXPECT_EQ(parse_query_first("sni=a&sni=b&empty=&flag&=x&sp+ace=%2F&&k=1;j=2"), expected);
    QueryFields all = parse_query_all("a=1&a=2");
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(query_value(all, "a"), "1");
    EXPECT_FALSE(query_value(all, "b"));
    // The empty piece between the two "&" counts as a field.
    EXPECT_EQ(query_field_count("a=1&&b"), 3u);
}
