/* The few basic ICU types that the client's Unicode calls use; see unicode_subset.c. */
#ifndef KESTRUNE_UNICODE_UTYPES_H
#define KESTRUNE_UNICODE_UTYPES_H

#include <stdint.h>

#ifdef __cplusplus
typedef char16_t UChar;
#define U_CAPI extern "C"
#else
typedef uint16_t UChar;
#define U_CAPI extern
#endif
typedef int32_t UChar32;
typedef int8_t UBool;

typedef enum UErrorCode {
    U_ZERO_ERROR = 0,
    U_ILLEGAL_ARGUMENT_ERROR = 1,
    U_BUFFER_OVERFLOW_ERROR = 15,
    U_STRING_NOT_TERMINATED_WARNING = -124
} UErrorCode;

#define U_SUCCESS(x) ((x) <= U_ZERO_ERROR)
#define U_FAILURE(x) ((x) > U_ZERO_ERROR)

#endif
