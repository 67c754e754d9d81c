// The client's own IDNA 2003 against GNU libidn, which this test alone links (the client does
// not): every code point as a label of its own and after a base letter, generated labels from a
// pool of the characters where nameprep is intricate (combining marks in and out of order, Hangul
// jamo, compatibility forms, right-to-left letters, characters mapped to nothing, case
// foldings that expand), and whole names, must all come out exactly as libidn's answers.
#include <idn-free.h>
#include <idna.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/idna.hpp"
#include "base/utf8.hpp"

namespace kestrune {
namespace {

std::optional<std::string> libidn_label(const std::u32string& label) {
    std::vector<std::uint32_t> code(label.begin(), label.end());
    char buffer[64] = {};
    if (idna_to_ascii_4i(code.data(), code.size(), buffer, 0) != IDNA_SUCCESS) return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> libidn_name(const std::string& name) {
    char* out = nullptr;
    const int rc = idna_to_ascii_8z(name.c_str(), &out, 0);
    std::optional<std::string> result;
    if (rc == IDNA_SUCCESS) result = out;
    if (out) idn_free(out);
    return result;
}

std::string shown(const std::u32string& label) {
    std::string out;
    for (char32_t c : label) out += "U+" + std::to_string(static_cast<std::uint32_t>(c)) + " ";
    return out;
}

bool character(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

TEST(Idna, EveryCodePointAloneAndAfterALetterAsLibidn) {
    int differences = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF && differences < 20; ++c) {
        if (!character(c)) continue;
        // Planes 3 to 13 and 15 to 16 are unassigned or private use throughout: samples suffice.
        if (c >= 0x30000 && c < 0xE0000 && (c & 0xFFF) != 0) continue;
        if (c >= 0xF0000 && (c & 0xFFF) != 0 && (c & 0xFFFF) < 0xFFFD) continue;
        for (const std::u32string& label : {std::u32string(1, c), U"a" + std::u32string(1, c)}) {
            const auto ours = idna::label_to_ascii(label);
            const auto theirs = libidn_label(label);
            if (ours != theirs) {
                ++differences;
                ADD_FAILURE() << shown(label) << ": ours " << ours.value_or("(refused)") << ", libidn "
                              << theirs.value_or("(refused)");
            }
        }
    }
}

TEST(Idna, GeneratedLabelsAsLibidn) {
    const std::u32string pool =
        U"aAzZ09-ßẞİıſﬀﬃΐΣσςΆᾈᾼ"                                         // case foldings, some expanding
        U"\u0300\u0301\u0316\u0327\u0345\u05B0\u0651\u093C\u0F71\u302A"  // marks of many classes
        U"\u1100\u1161\u11A8\uAC00\uAC01\u3131"                          // Hangul jamo and syllables
        U"\u0B47\u0B3E\u0B57\u0DD9\u0DCF\u0DDF"                          // starters that compose with starters
        U"\u00AD\u200B\u200D\uFE0F\u180B"                                // mapped to nothing
        U"\uFF21\u2460\u3300\u00BD\u1E9B\u2126\u212B\uFB2A\u0958"        // compatibility and excluded forms
        U"\u05D0\u05D1\u0627\u0644\u200F\u202E"                          // right-to-left, and bidi controls
        U"\u0221\u3002\uFF0E\u00A0\u3000\u2028"                          // unassigned in 3.2, full stops, spaces
        U"\U0001D400\U0001D7CE\U000E0001\U0002F800";
    std::mt19937 random(20270104);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), length(1, 8);
    int differences = 0;
    for (int i = 0; i < 100000 && differences < 20; ++i) {
        std::u32string label;
        for (std::size_t n = length(random); n > 0; --n) label += pool[pick(random)];
        const auto ours = idna::label_to_ascii(label);
        const auto theirs = libidn_label(label);
        if (ours != theirs) {
            ++differences;
            ADD_FAILURE() << shown(label) << ": ours " << ours.value_or("(refused)") << ", libidn "
                          << theirs.value_or("(refused)");
        }
    }
}

TEST(Idna, NamesAsLibidn) {
    for (const char* name : {"",
                             ".",
                             "example.com",
                             "Example.COM.",
                             "例子.测试",
                             "例子。测试",
                             "例子．测试｡",
                             "Bücher.de",
                             "ß.de",
                             "a..b",
                             ".a",
                             "a.",
                             "xn--bcher-kva.de",
                             "xn--ü.de",
                             "XN--Ü.de",
                             "ü.",
                             "ü..",
                             "\xff.de",
                             "عربي.com",
                             "a\u05D0.com",
                             "a b.com",
                             "\u00AD.com",
                             "\u0221.com",
                             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaü.com"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(idna::to_ascii(name), libidn_name(name));
    }
}

TEST(Idna, KnownAnswers) {
    // RFC 3492's own samples among them.
    struct Case {
        const char32_t* label;
        const char* ascii;
    };
    for (const Case& c : {Case{U"例子", "xn--fsqu00a"}, Case{U"bücher", "xn--bcher-kva"}, Case{U"ß", "ss"},
                          Case{U"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
                          Case{U"почемужеонинеговорятпорусски", "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
                          Case{U"3年B組金八先生", "xn--3b-ww4c5e180e575a65lsy2b"}}) {
        EXPECT_EQ(idna::label_to_ascii(c.label), std::optional<std::string>(c.ascii)) << c.ascii;
    }
    EXPECT_FALSE(idna::label_to_ascii(U"").has_value());
    EXPECT_FALSE(idna::label_to_ascii(std::u32string(1, char32_t{0x110000})).has_value());
}

}  // namespace
}  // namespace kestrune
