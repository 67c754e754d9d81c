/* The two ICU calls the client makes, over tables generated from the build machine's ICU: Windows
   before 10 1903, and Wine, have no system ICU to call, and on the development platform ICU's
   libraries would cost the window process more memory than these tables. */
#include <stddef.h>

#include "unicode/uchar.h"
#include "unicode/ustring.h"
#include "unicode_tables.h"

int8_t u_charType(UChar32 c) {
    if (c < 0 || c > 0x10FFFF) return U_UNASSIGNED;
    int lo = 0, hi = kestrune_category_run_count - 1;
    while (lo < hi) { /* last run whose start <= c */
        int mid = lo + (hi - lo + 1) / 2;
        if (kestrune_category_runs[mid].start <= c) lo = mid;
        else hi = mid - 1;
    }
    return (int8_t)kestrune_category_runs[lo].type;
}

static const struct kestrune_fold* find_fold(UChar32 c) {
    int lo = 0, hi = kestrune_fold_count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (kestrune_folds[mid].from == c) return &kestrune_folds[mid];
        if (kestrune_folds[mid].from < c) lo = mid + 1;
        else hi = mid - 1;
    }
    return NULL;
}

static void put(UChar* dest, int32_t capacity, int32_t* length, UChar32 c) {
    if (c >= 0x10000) {
        if (*length < capacity) dest[*length] = (UChar)(0xD7C0 + (c >> 10));
        ++*length;
        c = 0xDC00 | (c & 0x3FF);
    }
    if (*length < capacity) dest[*length] = (UChar)c;
    ++*length;
}

int32_t u_strFoldCase(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, uint32_t options,
                      UErrorCode* pErrorCode) {
    if (!pErrorCode || U_FAILURE(*pErrorCode)) return 0;
    if (!src || srcLength < -1 || destCapacity < 0 || (!dest && destCapacity > 0) || options != U_FOLD_CASE_DEFAULT) {
        *pErrorCode = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    if (srcLength == -1)
        for (srcLength = 0; src[srcLength]; ++srcLength) {
        }
    int32_t length = 0;
    for (int32_t i = 0; i < srcLength;) {
        UChar32 c = src[i++];
        /* An unpaired surrogate passes through unchanged, as in ICU. */
        if (c >= 0xD800 && c <= 0xDBFF && i < srcLength && src[i] >= 0xDC00 && src[i] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (src[i++] - 0xDC00);
        const struct kestrune_fold* fold = find_fold(c);
        if (!fold) {
            put(dest, destCapacity, &length, c);
            continue;
        }
        for (int k = 0; k < fold->count; ++k) put(dest, destCapacity, &length, fold->to[k]);
    }
    if (length < destCapacity) dest[length] = 0;
    else if (length == destCapacity) *pErrorCode = U_STRING_NOT_TERMINATED_WARNING;
    else *pErrorCode = U_BUFFER_OVERFLOW_ERROR;
    return length;
}
