// The Windows build's Unicode categories and case folding (tables generated from the Linux
// build's ICU) give ICU's answers, at the edges of the tables and of UTF-16 too.
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>

namespace {

// Besides ordinary characters the cases take the first and last surrogate (D800 and DFFF), the
// last code point (10FFFF) and the values just outside the range on both sides. UChar32 is signed,
// so -1 is a possible argument and must give U_UNASSIGNED like 110000.
TEST(UnicodeTables, GeneralCategories) {
    struct Case {
        UChar32 cp;
        int type;
    } cases[] = {
        {0x0000, U_CONTROL_CHAR},     {0x0020, U_SPACE_SEPARATOR},
        {0x0041, U_UPPERCASE_LETTER}, {0x00AD, U_FORMAT_CHAR},
        {0x2028, U_LINE_SEPARATOR},   {0x2029, U_PARAGRAPH_SEPARATOR},
        {0x3000, U_SPACE_SEPARATOR},  {0x4E2D, U_OTHER_LETTER},
        {0xD800, U_SURROGATE},        {0xDFFF, U_SURROGATE},
        {0xE000, U_PRIVATE_USE_CHAR}, {0xFFFF, U_UNASSIGNED},
        {0x1F600, U_OTHER_SYMBOL},    {0x1F1E8, U_OTHER_SYMBOL},
        {0xE0001, U_FORMAT_CHAR},     {0x10FFFD, U_PRIVATE_USE_CHAR},
        {0x10FFFF, U_UNASSIGNED},     {0x110000, U_UNASSIGNED},
        {-1, U_UNASSIGNED},
    };
    for (const auto& c : cases) EXPECT_EQ(u_charType(c.cp), c.type) << std::hex << c.cp;
}

std::u16string fold(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string out(text.size() * 3 + 1, u'\0');
    int32_t n = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                              static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(UnicodeTables, FullCaseFolding) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"Google.COM", u"google.com"},
        {u"Stra\u00DFe", u"strasse"},        // one to two
        {u"\u0130", u"i\u0307"},             // dotted capital I
        {u"\u03A3\u03C2", u"\u03C3\u03C3"},  // both sigmas fold alike
        {u"\U00010400", u"\U00010428"},      // a surrogate pair folds to a surrogate pair
        {u"\u4E2D\u6587 \U0001F600", u"\u4E2D\u6587 \U0001F600"},
        {std::u16string(1, u'\xD800') + u"A", std::u16string(1, u'\xD800') + u"a"},  // an unpaired surrogate stays
    };
    for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out);
}

// The input is STRASSE, 7 units, plus one sharp s that folds to "ss", so the full length is 9
// whatever the buffer holds. A source length of -1 means the text ends at its null.
TEST(UnicodeTables, FoldingReportsTheLengthItNeeds) {
    const UChar in[] = u"STRASSE\u00DF";
    UChar small[4];
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_EQ(u_strFoldCase(small, 4, in, -1, U_FOLD_CASE_DEFAULT, &status), 9);
    EXPECT_EQ(status, U_BUFFER_OVERFLOW_ERROR);

    // ICU functions return at once when the status passed in already holds a failure, so it is
    // cleared before each call.
    status = U_ZERO_ERROR;
    EXPECT_EQ(u_strFoldCase(nullptr, 0, in, -1, U_FOLD_CASE_DEFAULT, &status), 9);  // preflight
    EXPECT_EQ(status, U_BUFFER_OVERFLOW_ERROR);

    UChar exact[9];
    status = U_ZERO_ERROR;
    EXPECT_EQ(u_strFoldCase(exact, 9, in, -1, U_FOLD_CASE_DEFAULT, &status), 9);
    EXPECT_EQ(status, U_STRING_NOT_TERMINATED_WARNING);
    // The result fills the buffer with no null after it, so the length has to be given.
    EXPECT_EQ(std::u16string(exact, 9), u"strassess");

    status = U_ZERO_ERROR;
    EXPECT_EQ(u_strFoldCase(exact, 9, nullptr, 1, U_FOLD_CASE_DEFAULT, &status), 0);
    EXPECT_EQ(status, U_ILLEGAL_ARGUMENT_ERROR);
}

}  // namespace
