/* Full default case folding of UTF-16 text, as ICU's u_strFoldCase. */
#ifndef KESTRUNE_UNICODE_USTRING_H
#define KESTRUNE_UNICODE_USTRING_H

#include "unicode/utypes.h"

#define U_FOLD_CASE_DEFAULT 0

/* srcLength -1: src ends at its first NUL. Returns the folded length; when it exceeds
   destCapacity, sets U_BUFFER_OVERFLOW_ERROR. Only U_FOLD_CASE_DEFAULT is supported. */
U_CAPI int32_t u_strFoldCase(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, uint32_t options,
                             UErrorCode* pErrorCode);

#endif
