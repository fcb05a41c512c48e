#pragma once

#include <cstdint>

#include "error_exit.h"

// Size and index arithmetic that real images never push past int64_t; an
// overflow is a fatal internal error, not undefined behaviour.
inline int64_t checkedMul(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        exitWithError("tràn số khi tính kích thước ảnh");
    return r;
}

inline int64_t checkedAdd(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        exitWithError("tràn số khi tính kích thước ảnh");
    return r;
}
