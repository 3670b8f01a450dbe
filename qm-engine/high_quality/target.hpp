#pragma once
// Instruction-set targets of the engine's kernels. Each tier's code carries its target as a function
// attribute, so the rest of the program stays plain x86-64 and the tier is chosen at run time.
//
// Tier 130 (AVX-VNNI, VEX encoding) also has a test build: compiled with QM_AVXVNNI_AS_EVEX=1, the
// same source uses the EVEX form of the dot product (AVX-512 VNNI + VL), which computes the same
// result, so its logic can be checked bit for bit on a processor without AVX-VNNI. That build
// renames the tier's entry points with QM_AVXVNNI_NAME (and its record with QM_AVXVNNI_RECORD) so both
// copies can live in one test binary.
//
// Files built from the lane templates (float_lanes.hpp) set their target for everything that follows
// with QM_BEGIN_TARGET(QM_ISA_...) and close it with QM_END_TARGET. No inline function with external
// linkage may be defined after the opening, or the linker could choose that copy for callers built for
// plain x86-64; so such a file includes every other header first, and the lane templates after it.

#define QM_ISA_AVX2 "avx2,fma,f16c"
#define QM_ISA_AVX512 "avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni"

#define QM_TARGET_AVX2 __attribute__((target(QM_ISA_AVX2)))
#define QM_TARGET_AVX512 __attribute__((target(QM_ISA_AVX512)))

#define QM_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QM_BEGIN_TARGET(isa) QM_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QM_END_TARGET QM_PRAGMA(clang attribute pop)
#else
#define QM_BEGIN_TARGET(isa) QM_PRAGMA(GCC push_options) QM_PRAGMA(GCC target(isa))
#define QM_END_TARGET QM_PRAGMA(GCC pop_options)
#endif

#if defined(QM_AVXVNNI_AS_EVEX) && QM_AVXVNNI_AS_EVEX
#define QM_ISA_AVXVNNI QM_ISA_AVX512
#define QM_TARGET_AVXVNNI __attribute__((target(QM_ISA_AVXVNNI)))
#define QM_DPBUSD256(acc, u8, s8) _mm256_dpbusd_epi32((acc), (u8), (s8))
#define QM_AVXVNNI_NAME(name) name##_evex
#define QM_AVXVNNI_RECORD AVXVNNI_EVEX_KERNELS
#else
#define QM_ISA_AVXVNNI "avx2,fma,f16c,avxvnni"
#define QM_TARGET_AVXVNNI __attribute__((target(QM_ISA_AVXVNNI)))
#define QM_DPBUSD256(acc, u8, s8) _mm256_dpbusd_avx_epi32((acc), (u8), (s8))
#define QM_AVXVNNI_NAME(name) name
#define QM_AVXVNNI_RECORD AVXVNNI_KERNELS
#endif
