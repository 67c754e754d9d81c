// Writes the Unicode data the client needs as C tables, taken from the build machine's ICU, so
// every build classifies and folds text the same way without an ICU library at run time: the
// general category of every code point (as runs) and the full default case folding of every code
// point that folds.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <vector>

int main() {
    std::printf("/* Generated from ICU %s by generate_tables.cpp; do not edit. */\n", U_ICU_VERSION);
    std::printf("#include \"unicode_tables.h\"\n\n");

    std::printf("const struct kestrune_category_run kestrune_category_runs[] = {\n");
    int runs = 0, last = -1;
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        int type = u_charType(cp);
        if (type != last) {
            std::printf("{0x%X,%d},", cp, type);
            if (++runs % 8 == 0) std::printf("\n");
            last = type;
        }
    }
    std::printf("};\nconst int kestrune_category_run_count = %d;\n\n", runs);

    std::printf("const struct kestrune_fold kestrune_folds[] = {\n");
    int folds = 0;
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        UChar src[2];
        int32_t n = 0;
        U16_APPEND_UNSAFE(src, n, cp);
        UChar out[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = u_strFoldCase(out, 8, src, n, U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) return 1;
        std::vector<UChar32> mapped;
        for (int32_t i = 0; i < len;) {
            UChar32 c;
            U16_NEXT(out, i, len, c);
            mapped.push_back(c);
        }
        if (mapped.size() == 1 && mapped[0] == cp) continue;
        if (mapped.size() > 3) return 1;
        std::printf("{0x%X,%zu,{", cp, mapped.size());
        for (std::size_t i = 0; i < 3; ++i) std::printf("%s0x%X", i ? "," : "", i < mapped.size() ? mapped[i] : 0);
        std::printf("}},");
        if (++folds % 4 == 0) std::printf("\n");
    }
    std::printf("};\nconst int kestrune_fold_count = %d;\n", folds);
    return 0;
}
