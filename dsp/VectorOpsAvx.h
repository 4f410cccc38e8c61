#pragma once

#include "dsp/VectorOps.h"

// 8-float vectors for kernels that pick AVX at run time: one `Float8` holds two
// SpectrumFrames (two bins, or two complex points of both channels), low half first in
// memory. Every lane sees exactly the operation its Float4 counterpart would apply, so a
// kernel written with these gives the SSE2 kernel's results bit for bit; there is no fused
// multiply-add here, as there is none in the 4-float path.
//
// The baseline build targets SSE2, so everything here is compiled for AVX function by
// function (QUORVANE_AVX_TARGET): only a caller that has checked CpuHasAvx() may run it, and
// only functions that carry the same attribute can inline these operations. Available where
// the SSE2 path is (QUORVANE_VECTORS_AVX); the plain build has no AVX code at all, nor has a
// build with QUORVANE_NO_AVX, which measures the SSE2 path itself.
//
// Loads and stores are unaligned (32-byte alignment is not guaranteed by SpectrumFrame).
// Everything is inline and allocation-free, callable from any thread.

#if QUORVANE_VECTORS_SSE2 && !defined(QUORVANE_NO_AVX) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANE_VECTORS_AVX 1
#include <immintrin.h>
#define QUORVANE_AVX_TARGET __attribute__((target("avx")))
#define QUORVANE_AVX_INLINE __attribute__((always_inline, target("avx"))) inline
#else
#define QUORVANE_VECTORS_AVX 0
#endif

namespace quorvane::simd {

// True when this processor and its operating system run AVX code (the upper vector
// halves are saved on a context switch). Cheap after the first call; decided once.
inline bool CpuHasAvx() {
#if QUORVANE_VECTORS_AVX
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return has;
#else
    return false;
#endif
}

#if QUORVANE_VECTORS_AVX

namespace avx {

using Float8 = __m256;

QUORVANE_AVX_INLINE Float8 Load8(const float* p) {
    return _mm256_loadu_ps(p);
}
QUORVANE_AVX_INLINE void Store8(float* p, Float8 v) {
    _mm256_storeu_ps(p, v);
}
// The 4-float vector at p (16-byte aligned) in both halves.
QUORVANE_AVX_INLINE Float8 LoadBoth(const float* p) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
}

// Lanes in memory order; the same four in both halves.
QUORVANE_AVX_INLINE Float8 MakeBoth(float l0, float l1, float l2, float l3) {
    return _mm256_setr_ps(l0, l1, l2, l3, l0, l1, l2, l3);
}
QUORVANE_AVX_INLINE Float8 Broadcast8(float x) {
    return _mm256_set1_ps(x);
}
// A mask with the lanes given as 1 set, the same in both halves.
template <int l0, int l1, int l2, int l3> QUORVANE_AVX_INLINE Float8 LaneMaskBoth() {
    return _mm256_castsi256_ps(
        _mm256_setr_epi32(l0 != 0 ? -1 : 0, l1 != 0 ? -1 : 0, l2 != 0 ? -1 : 0, l3 != 0 ? -1 : 0,
                          l0 != 0 ? -1 : 0, l1 != 0 ? -1 : 0, l2 != 0 ? -1 : 0, l3 != 0 ? -1 : 0));
}

QUORVANE_AVX_INLINE Float8 Add(Float8 a, Float8 b) {
    return _mm256_add_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Sub(Float8 a, Float8 b) {
    return _mm256_sub_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Mul(Float8 a, Float8 b) {
    return _mm256_mul_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 And(Float8 a, Float8 b) {
    return _mm256_and_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Xor(Float8 a, Float8 b) {
    return _mm256_xor_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Or(Float8 a, Float8 b) {
    return _mm256_or_ps(a, b);
}
// ~a & b, as AndNot on a Float4.
QUORVANE_AVX_INLINE Float8 AndNot(Float8 a, Float8 b) {
    return _mm256_andnot_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Div(Float8 a, Float8 b) {
    return _mm256_div_ps(a, b);
}
// b where either lane is NaN, as the 4-float Min and Max.
QUORVANE_AVX_INLINE Float8 Min(Float8 a, Float8 b) {
    return _mm256_min_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Max(Float8 a, Float8 b) {
    return _mm256_max_ps(a, b);
}
QUORVANE_AVX_INLINE Float8 Abs(Float8 v) {
    return AndNot(Broadcast8(-0.0f), v);
}
// Ordered comparisons, false where either lane is NaN, as cmpgtps and cmpltps.
QUORVANE_AVX_INLINE Float8 GreaterThan(Float8 a, Float8 b) {
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
QUORVANE_AVX_INLINE Float8 LessThan(Float8 a, Float8 b) {
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
// Where the mask (all ones or all zeros per lane) is set whenSet, elsewhere otherwise. In
// bit operations, not blendv: the compiler may rewrite a blendv as a sign test on 8 integer
// lanes, which AVX without AVX2 does one lane at a time.
QUORVANE_AVX_INLINE Float8 Select(Float8 mask, Float8 whenSet, Float8 otherwise) {
    return Or(And(mask, whenSet), AndNot(mask, otherwise));
}
QUORVANE_AVX_INLINE Float8 Zero8() {
    return _mm256_setzero_ps();
}

// Within each half: (a[i0], a[i1], b[i2], b[i3]), as Shuffle does on a Float4.
template <int i0, int i1, int i2, int i3>
QUORVANE_AVX_INLINE Float8 ShuffleHalves(Float8 a, Float8 b) {
    static_assert(i0 >= 0 && i0 < 4 && i1 >= 0 && i1 < 4 && i2 >= 0 && i2 < 4 && i3 >= 0 && i3 < 4);
    return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(i3, i2, i1, i0));
}
// (v1, v0, v3, v2) in each half: real and imaginary slots of both channels swapped.
QUORVANE_AVX_INLINE Float8 SwapPairs(Float8 v) {
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}
// (high half, low half): two frames in the opposite order.
QUORVANE_AVX_INLINE Float8 SwapHalves(Float8 v) {
    return _mm256_permute2f128_ps(v, v, 0x01);
}
// (low half of a, low half of b)
QUORVANE_AVX_INLINE Float8 LowHalves(Float8 a, Float8 b) {
    return _mm256_permute2f128_ps(a, b, 0x20);
}
// (high half of a, high half of b)
QUORVANE_AVX_INLINE Float8 HighHalves(Float8 a, Float8 b) {
    return _mm256_permute2f128_ps(a, b, 0x31);
}
// The low half from a, the high half from b.
QUORVANE_AVX_INLINE Float8 LowFromFirst(Float8 a, Float8 b) {
    return _mm256_blend_ps(a, b, 0xF0);
}

// The low 4-float half.
QUORVANE_AVX_INLINE Float4 LowHalf(Float8 v) {
    return _mm256_castps256_ps128(v);
}
// The high 4-float half.
QUORVANE_AVX_INLINE Float4 HighHalf(Float8 v) {
    return _mm256_extractf128_ps(v, 1);
}
QUORVANE_AVX_INLINE Float8 Combine(Float4 low, Float4 high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

} // namespace avx

#endif

} // namespace quorvane::simd
