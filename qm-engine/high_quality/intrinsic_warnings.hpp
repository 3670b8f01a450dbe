#pragma once
// GCC 12 reports the undefined pass-through operands inside its own AVX-512 intrinsics as
// uninitialised once they are inlined; the report lands in the code that uses them. Included by the
// headers whose inline code uses those intrinsics.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
