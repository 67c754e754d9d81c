// The rules behind the traffic strip, the traffic dialog and the access-log listing, apart
// from Tk: plan figures from a usage answer, the listing's lines, its filter and how little a
// refresh changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/access_log_rules.hpp"
#include "ui/usage_display.hpp"

using kestrune::AccessEntry;
using kestrune::Json;
using kestrune::TrafficCounters;
using namespace kestrune::ui;

namespace {

// Works on whole strings because the plan names are Chinese: one character is several bytes, so
// std::string's own repeat-a-char constructor could not build them. A count of zero or less gives
// an empty text.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct UsageCase {
    const char* name;
    // A null answer means that there are no figures, as for a missing session, a failed query or a
    // query still running.
    Json answer;
    // The text to show when the answer gives no figures. It is also passed in the cases with
    // readable figures, and there it must not turn up in either expected text.
    const char* status;
    std::string remaining, detail;
    // The share of the limit used, held at 100 when more was used than allowed, and 0 for an
    // unlimited plan or an unreadable answer.
    double percent;
};

// A limit of 0 means unlimited. Otherwise the remaining amount is limit less used, stopping at 0:
// 1048576 - 1536 = 1047040 bytes, shown as 1022.5 KiB. Both counts must be stored as non-negative
// integers. If either fails that, the whole answer is dropped for the status text, while a bad
// plan name costs just the name.
TEST(UsageTexts, FiguresOfAnAnswer) {
    // The long plan name is cut to 32 characters with the ellipsis counted in: seven repeats of
    // four make 28, three more make 31, and "…" is the 32nd. Control characters and U+2028 turn
    // into one space each, so "\r\n\t" leaves three. The largest limit needs unsigned 64-bit
    // arithmetic: 2^64 - 1 bytes over 2^40 rounds to 16777216.0 TiB, where a signed read would
    // make it negative.
    const std::vector<UsageCase> cases = {
        {"unlimited plan",
         {{"used_bytes", 1536}, {"limit_bytes", 0}},
         "暂不可用",
         "套餐剩余 · 不限量",
         "套餐流量 · 已用 1.5 KiB · 无总量上限",
         0},
        {"plan with a rate limit",
         {{"used_bytes", 1536}, {"limit_bytes", 1048576}, {"account_rate_mbps", 50}},
         "暂不可用",
         "套餐剩余 · 1022.5 KiB / 1.0 MiB",
         "套餐流量 · 已用 1.5 KiB / 1.0 MiB · 剩余 1022.5 KiB · 账号限速 50 Mbps",
         1536.0 * 100 / 1048576},
        {"unlimited plan with a rate",
         {{"used_bytes", 0}, {"limit_bytes", 0}, {"account_rate_mbps", 8}},
         "暂不可用",
         "套餐剩余 · 不限量",
         "套餐流量 · 已用 0 B · 无总量上限 · 账号限速 8 Mbps",
         0},
        {"used above the limit",
         {{"used_bytes", 3072}, {"limit_bytes", 1024}},
         "暂不可用",
         "套餐剩余 · 0 B / 1.0 KiB",
         "套餐流量 · 已用 3.0 KiB / 1.0 KiB · 剩余 0 B",
         100},
        {"named plan",
         {{"used_bytes", 512}, {"limit_bytes", 1024}, {"group", "月付 · 进阶"}},
         "暂不可用",
         "套餐剩余 · 512 B / 1.0 KiB",
         "月付 · 进阶 · 已用 512 B / 1.0 KiB · 剩余 512 B",
         50},
        {"plan name of 32 characters is shown whole",
         {{"used_bytes", 0}, {"limit_bytes", 0}, {"group", std::string(30, 'p') + "套餐"}},
         "暂不可用",
         "套餐剩余 · 不限量",
         std::string(30, 'p') + "套餐 · 已用 0 B · 无总量上限",
         0},
        {"longer plan name is cut to its place",
         {{"used_bytes", 0}, {"limit_bytes", 0}, {"group", repeated("月付进阶", 700)}},
         "暂不可用",
         "套餐剩余 · 不限量",
         repeated("月付进阶", 7) + "月付进… · 已用 0 B · 无总量上限",
         0},
        {"plan name stays one line",
         {{"used_bytes", 0}, {"limit_bytes", 0}, {"group", "月付\n进阶\r\n\t版\u2028"}},
         "暂不可用",
         "套餐剩余 · 不限量",
         "月付 进阶   版  · 已用 0 B · 无总量上限",
         0},
        {"plan name that is not text",
         {{"used_bytes", 0}, {"limit_bytes", 0}, {"group", 7}},
         "暂不可用",
         "套餐剩余 · 不限量",
         "套餐流量 · 已用 0 B · 无总量上限",
         0},
        {"counts beyond 63 bits",
         {{"used_bytes", 0}, {"limit_bytes", 18446744073709551615ULL}},
         "暂不可用",
         "套餐剩余 · 16777216.0 TiB / 16777216.0 TiB",
         "套餐流量 · 已用 0 B / 16777216.0 TiB · 剩余 16777216.0 TiB",
         0},
        {"no saved session", nullptr, "未登录", "套餐剩余 · 未登录", "套餐流量 · 未登录", 0},
        {"failed query", nullptr, "暂不可用", "套餐剩余 · 暂不可用", "套餐流量 · 暂不可用", 0},
        {"pending query", nullptr, "正在查询…", "套餐剩余 · 正在查询…", "套餐流量 · 正在查询…", 0},
        {"answer that is no object", Json::array({1536, 0}), "暂不可用", "套餐剩余 · 暂不可用", "套餐流量 · 暂不可用",
         0},
        {"used a boolean",
         {{"used_bytes", true}, {"limit_bytes", 0}},
         "暂不可用",
         "套餐剩余 · 暂不可用",
         "套餐流量 · 暂不可用",
         0},
        {"used written with a fraction",
         {{"used_bytes", 1.0}, {"limit_bytes", 0}},
         "暂不可用",
         "套餐剩余 · 暂不可用",
         "套餐流量 · 暂不可用",
         0},
        {"negative limit",
         {{"used_bytes", 1}, {"limit_bytes", -1}},
         "暂不可用",
         "套餐剩余 · 暂不可用",
         "套餐流量 · 暂不可用",
         0},
        {"limit missing", {{"used_bytes", 1}}, "暂不可用", "套餐剩余 · 暂不可用", "套餐流量 · 暂不可用", 0},
        {"limit as text",
         {{"used_bytes", 1}, {"limit_bytes", "1024"}},
         "暂不可用",
         "套餐剩余 · 暂不可用",
         "套餐流量 · 暂不可用",
         0},
    };
    for (const auto& c : cases) {
        const UsageTexts texts = usage_texts(c.answer, c.status);
        EXPECT_EQ(texts.remaining, c.remaining) << c.name;
        EXPECT_EQ(texts.detail, c.detail) << c.name;
        // Compared with a few units of rounding allowed, so usage_texts may multiply and divide in
        // another order than the 1536.0 * 100 / 1048576 written in the table.
        EXPECT_DOUBLE_EQ(texts.percent, c.percent) << c.name;
    }
}

// A rate that cannot be used drops its own part of the line and leaves the figures standing,
// unlike a bad used or limit count, which drops the answer.
TEST(UsageTexts, OnlyAPositiveIntegerRateIsShown) {
    // The stored type decides, not the value: 50.0 is refused although it is whole, and true must
    // not be read as 1.
    for (const Json& rate : {Json(0), Json(-5), Json(2.5), Json(true), Json("50"), Json(nullptr), Json(50.0)}) {
        const Json answer = {{"used_bytes", 1536}, {"limit_bytes", 0}, {"account_rate_mbps", rate}};
        EXPECT_EQ(usage_texts(answer, "暂不可用").detail, "套餐流量 · 已用 1.5 KiB · 无总量上限") << rate.dump();
    }
}

// Sets two of the routes and leaves "block" as TrafficCounters makes it, which the summary test
// expects to print as 0 B both ways.
TrafficCounters counters(std::int64_t proxy_up, std::int64_t proxy_down, std::int64_t direct_up = 0,
                         std::int64_t direct_down = 0) {
    TrafficCounters c;
    // Upload comes first in the pair, then download. Swapping them would still compile and would
    // exchange the two arrows in the rate text.
    c.at("proxy") = {proxy_up, proxy_down};
    c.at("direct") = {direct_up, direct_down};
    return c;
}

TEST(TrafficTexts, RateAndSummary) {
    // The routes are added together before dividing by the seconds between the two readings: up is
    // (2048 + 1024) / 2 = 1536 bytes a second, or 1.5 KiB/s, and down is 4096 / 2 = 2048, or 2.0
    // KiB/s.
    EXPECT_EQ(rate_text(counters(0, 0), counters(2048, 4096, 1024, 0), 2.0), "实时流量 · ↑ 1.5 KiB/s   ↓ 2.0 KiB/s");
    // A counter that went back (a restarted core) counts nothing rather than a negative rate.
    EXPECT_EQ(rate_text(counters(5000, 5000), counters(10, 10), 2.0), "实时流量 · ↑ 0 B/s   ↓ 0 B/s");
    // Here the routes stay apart, one line each in the order proxy, direct, block, and an idle
    // route keeps its line.
    EXPECT_EQ(traffic_summary(counters(1536, 1048576, 10, 0)),
              "本次连接累计\nproxy   上传 1.5 KiB   下载 1.0 MiB\ndirect   上传 10 B   下载 0 B\nblock   上传 0 B   "
              "下载 0 B");
}

// The entry holds time, route and destination, in that order. The time is copied with as many
// decimals as it came with, and an IPv6 destination keeps its brackets. The text filter searches
// this finished line, so a change of its fixed words also changes what a search finds.
TEST(AccessLogLines, DisplayLineOfEachDestinationForm) {
    EXPECT_EQ(display_line({"2024/05/01 08:30:00.125000", "proxy", "203.0.113.7:443"}),
              "2024/05/01 08:30:00.125000  accepted  203.0.113.7:443  [client >> proxy]");
    EXPECT_EQ(display_line({"2024/05/01 08:30:01", "direct", "[2001:db8::1]:80"}),
              "2024/05/01 08:30:01  accepted  [2001:db8::1]:80  [client >> direct]");
    EXPECT_EQ(display_line({"2024/05/01 08:30:02.5", "block", "ads.example.com:443"}),
              "2024/05/01 08:30:02.5  accepted  ads.example.com:443  [client >> block]");
}

TEST(AccessLogLines, FullCaseFolding) {
    EXPECT_EQ(fold_case("Example.COM"), "example.com");
    EXPECT_EQ(fold_case("STRAẞE.de"), "strasse.de");  // one letter folds to two
    // The last letter becomes σ and not the word-final ς. Folding ignores the position in a word,
    // so a search matches wherever the letter stands.
    EXPECT_EQ(fold_case("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
    EXPECT_EQ(fold_case("😀Ａ"), "😀ａ");  // outside the BMP, and a full-width letter
    // A byte that is not UTF-8 becomes U+FFFD and the letters around it survive. The literal is
    // split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(fold_case("a\xff"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
}

// The filter cases name these records by index, so a new one belongs at the end.
// "approx.example.cn" is there because it holds "prox" without being on the proxy route, and
// "Straße" because folding changes its length.
const std::vector<AccessEntry> RECORDS = {
    {"2024/05/01 08:30:00", "proxy", "203.0.113.7:443"},     {"2024/05/01 08:30:01", "direct", "approx.example.cn:443"},
    {"2024/05/01 08:30:02", "block", "ads.example.com:443"}, {"2024/05/01 08:30:03", "direct", "[2001:db8::1]:80"},
    {"2024/05/01 08:30:04", "proxy", "Straße.example:443"},
};

// A keyword that is exactly a route name, after trimming and folding, selects by the record's
// route. Other keywords are looked for in the folded display line. "PROXY" keeps records 0 and 4,
// while "prox" also keeps record 1 through its destination.
TEST(AccessLogFilter, RouteFilterAgainstTextFilter) {
    struct Case {
        const char* keyword;
        bool route;
        // Indexes into RECORDS, ascending, since filtering keeps the order of the log.
        std::vector<std::size_t> kept;
    };
    // "accepted" and "CLIENT" keep the full listing because these words are part of each display
    // line, not of the records.
    const std::vector<Case> cases = {
        {"", false, {0, 1, 2, 3, 4}},
        {" PROXY ", true, {0, 4}},         // capitals and spaces around: still the route
        {"\u3000direct\t", true, {1, 3}},  // an input method's full-width space
        {"prox", false, {0, 1, 4}},        // text: the proxy lines and a destination holding it
        {"accepted", false, {0, 1, 2, 3, 4}},
        {"CLIENT", false, {0, 1, 2, 3, 4}},
        {"2001:DB8", false, {3}},
        {"STRASSE", false, {4}},  // full folding on both sides
        {"08:30:02", false, {2}},
        {"nothing here", false, {}},
    };
    for (const auto& c : cases) {
        const LogFilter filter = log_filter(c.keyword);
        EXPECT_EQ(filter.route, c.route) << c.keyword;
        std::vector<std::string> expected;
        // The expected rows are built with display_line itself, so this test judges which records
        // stay and in what order. The wording of a line is pinned by the test above.
        for (auto i : c.kept) expected.push_back(display_line(RECORDS[i]));
        EXPECT_EQ(filtered_rows(RECORDS, filter), expected) << c.keyword;
    }
}

// The plan looks for the first new row among the shown lines. If the shown lines from there to the
// end equal the start of the rows, the lines above are removed, the tail is retained and the
// remaining rows are appended. Otherwise the listing is rewritten.
TEST(AccessLogRender, PlanKeepsWhatItCanAndRewritesOtherwise) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        // The lines on screen now, and the lines that should be there after the refresh.
        Lines shown, rows;
        // Asks for a rewrite even where lines could be kept. It does not force one when shown and
        // rows are already equal.
        bool reset;
        // Removed counts lines taken off the top and retained counts those left standing. When
        // something is kept, the two add up to the number of shown lines. Zero for both, with
        // unchanged false, means a rewrite or a first fill.
        RenderPlan plan;  // unchanged, removed, retained
    };
    // With a, b, c, d shown and c, d, e wanted, the first row is found at index 2. The tail c, d
    // starts the rows, so 2 lines go, 2 stay, and the rows from index 2 on, here just e, are
    // added.
    const std::vector<Case> cases = {
        {"same lines", {"a", "b"}, {"a", "b"}, false, {true, 0, 0}},
        {"same lines with a reset", {"a", "b"}, {"a", "b"}, true, {true, 0, 0}},
        {"both empty", {}, {}, false, {true, 0, 0}},
        {"first lines", {}, {"a", "b"}, false, {false, 0, 0}},
        {"new lines only", {"a", "b"}, {"a", "b", "c"}, false, {false, 0, 2}},
        {"old lines dropped, new ones arrived", {"a", "b", "c", "d"}, {"c", "d", "e"}, false, {false, 2, 2}},
        {"old lines dropped only", {"a", "b", "c"}, {"b", "c"}, false, {false, 1, 2}},
        {"reset view", {"a", "b"}, {"a", "b", "c"}, true, {false, 0, 0}},
        {"cleared ring", {"a", "b"}, {}, false, {false, 0, 0}},
        {"nothing in common", {"a", "b"}, {"x", "y"}, false, {false, 0, 0}},
        {"filter narrowed", {"a", "b", "c"}, {"a", "c"}, false, {false, 0, 0}},
        // A repeated line matched too early: the tail does not start the rows, so rewrite.
        {"repeated line", {"a", "a", "b"}, {"a", "b", "c"}, false, {false, 0, 0}},
        {"repeated line kept", {"a", "a"}, {"a", "a", "b"}, false, {false, 0, 2}},
    };
    for (const auto& c : cases) {
        const RenderPlan plan = plan_render(c.shown, c.rows, c.reset);
        EXPECT_EQ(plan.unchanged, c.plan.unchanged) << c.name;
        EXPECT_EQ(plan.removed, c.plan.removed) << c.name;
        EXPECT_EQ(plan.retained, c.plan.retained) << c.name;
    }
}

// Lines are counted from 1. Removing lines above moves the record at the top of the view up by as
// many, so the view must move with it or the text would jump under the reader.
TEST(AccessLogRender, TopLineFollowsTheRecordAndStopsAtTheFirstLine) {
    // 100 - 5 = 95, the same record as before.
    EXPECT_EQ(kept_top_line({false, 5, 495}, 100), 95);
    EXPECT_EQ(kept_top_line({false, 5, 495}, 3), 1);
    EXPECT_EQ(kept_top_line({false, 0, 0}, 100), 1);  // rewritten listing: from the top
}

}  // namespace

// The plan line broken for its room: at the separators first, inside a part only when it must,
// and never between an amount and its unit. Widths here are 10 per code point.
TEST(DetailWrap, BreaksAtSeparatorsAndKeepsAmountsWhole) {
    // Stands in for a font's measuring, so that the expected breaks can be worked out by hand.
    const auto measure = [](const std::string& text) {
        int points = 0;
        // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so "已用" with its six bytes
        // counts as two points and measures 20.
        for (const unsigned char c : text) points += (c & 0xC0) != 0x80;
        return 10 * points;
    };
    struct Case {
        const char* name;
        std::string text;
        int width;
        // A break replaces the separator or space it falls on, so no line begins or ends with a
        // leftover " · ".
        std::string wrapped;
    };
    // Its parts measure 70, 230, 110 and 130, and a separator adds 30, which makes 630 in one
    // line.
    const std::string detail = "超长的套餐名称 · 已用 10.0 GiB / 100.0 GiB · 剩余 90.0 GiB · 账号限速 100 Mbps";
    // At 420 the first two parts take 70 + 30 + 230 = 330, and the third would bring 470, so the
    // line breaks there. At 130 "已用 10.0 GiB /" is exactly 130 and still fits. At 30 "套餐流量" and
    // "1.5 KiB" are too wide but stay whole, since there is no allowed place to break them.
    const std::vector<Case> cases = {
        {"room for all", detail, 1000, detail},
        {"one break", detail, 420, "超长的套餐名称 · 已用 10.0 GiB / 100.0 GiB\n剩余 90.0 GiB · 账号限速 100 Mbps"},
        {"a part per line", detail, 250, "超长的套餐名称\n已用 10.0 GiB / 100.0 GiB\n剩余 90.0 GiB\n账号限速 100 Mbps"},
        // The part alone is too wide: its words, with "10.0 GiB" and "100.0 GiB" each whole.
        {"inside a part", detail, 130, "超长的套餐名称\n已用 10.0 GiB /\n100.0 GiB\n剩余 90.0 GiB\n账号限速 100 Mbps"},
        {"a word wider than the line", "套餐流量 · 已用 1.5 KiB", 30, "套餐流量\n已用\n1.5 KiB"},
        {"nothing to break", "套餐流量 · 正在查询…", 1000, "套餐流量 · 正在查询…"},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_detail(c.text, c.width, measure), c.wrapped) << c.name;
}
