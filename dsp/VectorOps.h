#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// The 4-float vector operations of the spectral stages and the per-sample kernels. One
// `Float4` holds one SpectrumFrame (left re, left im, right re, right im) or two stereo
// frames, so every operation works on both channels at once; `Double2` holds one stereo
// frame in double precision for the recursive filters, `Int4` four 32-bit counters.
//
// Two implementations with the same results, bit for bit:
//  - SSE2, the x86-64 baseline: each operation is one intrinsic, so the kernels compile to
//    the same instructions as if written with intrinsics directly.
//  - portable (namespace `simd::plain`), written with the GCC/Clang vector extensions, for
//    every other processor (NEON on ARM), and for x86 when the build sets
//    QUORVANE_PLAIN_VECTORS. It is always compiled, so tests can hold the vector path
//    against it.
// The selection is made at build time; `simd::Float4` and the unqualified operations after
// `using namespace quorvane::simd` are the selected path.
//
// Masks are vectors whose lanes are all ones or all zeros, as the comparisons return them;
// Select, And, Or, AndNot and Xor work on the bits. Min and Max return their second
// argument when either lane is NaN, as SSE does. Loads and stores of `Load`/`Store` need
// 16-byte alignment, `LoadPair`/`StorePair` 8-byte alignment (two floats at an even index
// of an aligned array); the other pair loads and stores and the unaligned ones need none.
// Everything is inline and allocation-free, callable from any thread.

#if defined(__SSE2__) && !defined(QUORVANE_PLAIN_VECTORS)
#define QUORVANE_VECTORS_SSE2 1
#include <emmintrin.h>
#else
#define QUORVANE_VECTORS_SSE2 0
#endif

// Every operation inlines into its kernel, as the intrinsics themselves do.
#define QUORVANE_VECTOR_INLINE [[gnu::always_inline]] inline

namespace quorvane::simd {

namespace plain {

// The compiler's own vector types (GCC and Clang vector extensions): the operations below
// compile to the processor's 128-bit vector instructions, NEON on ARM and SSE on x86, and
// to lane-by-lane code where there are none. A lane sees exactly the IEEE operation that
// the SSE2 path gives it.
namespace detail {
using FloatLanes = float __attribute__((vector_size(16)));
using IntLanes = std::int32_t __attribute__((vector_size(16)));
using UintLanes = std::uint32_t __attribute__((vector_size(16)));
using DoubleLanes = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));
} // namespace detail

// `lane[i]` reads and writes lane i.
struct alignas(16) Float4 {
    detail::FloatLanes lane;
};

struct alignas(16) Int4 {
    detail::IntLanes lane;
};

struct alignas(16) Double2 {
    detail::DoubleLanes lane;
};

namespace detail {

QUORVANE_VECTOR_INLINE UintLanes Bits(Float4 v) {
    return std::bit_cast<UintLanes>(v.lane);
}
QUORVANE_VECTOR_INLINE Float4 FromBits(UintLanes bits) {
    return {std::bit_cast<FloatLanes>(bits)};
}
// A comparison's lanes (-1 where true, 0 elsewhere) as a mask.
QUORVANE_VECTOR_INLINE Float4 FromMask(IntLanes mask) {
    return {std::bit_cast<FloatLanes>(mask)};
}
QUORVANE_VECTOR_INLINE float MaskLane(bool on) {
    return std::bit_cast<float>(on ? 0xFFFFFFFFu : 0u);
}
// Where mask is set, whenSet, elsewhere otherwise (bitwise).
QUORVANE_VECTOR_INLINE FloatLanes Blend(IntLanes mask, FloatLanes whenSet, FloatLanes otherwise) {
    const UintLanes m = std::bit_cast<UintLanes>(mask);
    return std::bit_cast<FloatLanes>((m & std::bit_cast<UintLanes>(whenSet)) |
                                     (~m & std::bit_cast<UintLanes>(otherwise)));
}

} // namespace detail

// ---- loads and stores ----

QUORVANE_VECTOR_INLINE Float4 Load(const float* p) {
    Float4 r;
    std::memcpy(&r.lane, p, sizeof r.lane);
    return r;
}
QUORVANE_VECTOR_INLINE void Store(float* p, Float4 v) {
    std::memcpy(p, &v.lane, sizeof v.lane);
}
QUORVANE_VECTOR_INLINE Float4 LoadUnaligned(const float* p) {
    return Load(p);
}
QUORVANE_VECTOR_INLINE void StoreUnaligned(float* p, Float4 v) {
    Store(p, v);
}
// (p[0], p[1], v2, v3)
QUORVANE_VECTOR_INLINE Float4 LoadLowPair(Float4 v, const float* p) {
    detail::FloatPair pair;
    std::memcpy(&pair, p, sizeof pair);
    const detail::FloatLanes low = __builtin_shufflevector(pair, pair, 0, 1, -1, -1);
    return {__builtin_shufflevector(low, v.lane, 0, 1, 6, 7)};
}
// (v0, v1, p[0], p[1])
QUORVANE_VECTOR_INLINE Float4 LoadHighPair(Float4 v, const float* p) {
    detail::FloatPair pair;
    std::memcpy(&pair, p, sizeof pair);
    const detail::FloatLanes high = __builtin_shufflevector(pair, pair, 0, 1, -1, -1);
    return {__builtin_shufflevector(v.lane, high, 0, 1, 4, 5)};
}
// (p[0], p[1], 0, 0); p 8-byte aligned
QUORVANE_VECTOR_INLINE Float4 LoadPair(const float* p) {
    return LoadLowPair({detail::FloatLanes{}}, p);
}
// p[0], p[1] = v0, v1: the counterpart of LoadPair; p 8-byte aligned
QUORVANE_VECTOR_INLINE void StorePair(float* p, Float4 v) {
    const detail::FloatPair low = __builtin_shufflevector(v.lane, v.lane, 0, 1);
    std::memcpy(p, &low, sizeof low);
}
// p[0], p[1] = v0, v1
QUORVANE_VECTOR_INLINE void StoreLowPair(float* p, Float4 v) {
    StorePair(p, v);
}
// p[0], p[1] = v2, v3
QUORVANE_VECTOR_INLINE void StoreHighPair(float* p, Float4 v) {
    const detail::FloatPair high = __builtin_shufflevector(v.lane, v.lane, 2, 3);
    std::memcpy(p, &high, sizeof high);
}

// ---- constants ----

QUORVANE_VECTOR_INLINE Float4 Zero() {
    return {detail::FloatLanes{}};
}
QUORVANE_VECTOR_INLINE Float4 Broadcast(float x) {
    return {detail::FloatLanes{x, x, x, x}};
}
// Lanes in memory order: l0 is the lowest.
QUORVANE_VECTOR_INLINE Float4 Make(float l0, float l1, float l2, float l3) {
    return {detail::FloatLanes{l0, l1, l2, l3}};
}
// A mask with the lanes given as 1 set.
template <int l0, int l1, int l2, int l3> QUORVANE_VECTOR_INLINE Float4 LaneMask() {
    return detail::FromMask(
        detail::IntLanes{l0 != 0 ? -1 : 0, l1 != 0 ? -1 : 0, l2 != 0 ? -1 : 0, l3 != 0 ? -1 : 0});
}
// All lanes set or none.
QUORVANE_VECTOR_INLINE Float4 MaskIf(bool on) {
    return Broadcast(detail::MaskLane(on));
}

// ---- arithmetic, lane by lane ----

QUORVANE_VECTOR_INLINE Float4 Add(Float4 a, Float4 b) {
    return {a.lane + b.lane};
}
QUORVANE_VECTOR_INLINE Float4 Sub(Float4 a, Float4 b) {
    return {a.lane - b.lane};
}
QUORVANE_VECTOR_INLINE Float4 Mul(Float4 a, Float4 b) {
    return {a.lane * b.lane};
}
QUORVANE_VECTOR_INLINE Float4 Div(Float4 a, Float4 b) {
    return {a.lane / b.lane};
}
// b where either lane is NaN, as SSE's minimum.
QUORVANE_VECTOR_INLINE Float4 Min(Float4 a, Float4 b) {
    return {detail::Blend(a.lane < b.lane, a.lane, b.lane)};
}
QUORVANE_VECTOR_INLINE Float4 Max(Float4 a, Float4 b) {
    return {detail::Blend(a.lane > b.lane, a.lane, b.lane)};
}
QUORVANE_VECTOR_INLINE Float4 Sqrt(Float4 a) {
    Float4 r;
    for (int i = 0; i < 4; ++i) {
        r.lane[i] = __builtin_sqrtf(a.lane[i]);
    }
    return r;
}

// ---- bits and masks ----

QUORVANE_VECTOR_INLINE Float4 And(Float4 a, Float4 b) {
    return detail::FromBits(detail::Bits(a) & detail::Bits(b));
}
QUORVANE_VECTOR_INLINE Float4 Or(Float4 a, Float4 b) {
    return detail::FromBits(detail::Bits(a) | detail::Bits(b));
}
QUORVANE_VECTOR_INLINE Float4 Xor(Float4 a, Float4 b) {
    return detail::FromBits(detail::Bits(a) ^ detail::Bits(b));
}
// ~a & b
QUORVANE_VECTOR_INLINE Float4 AndNot(Float4 a, Float4 b) {
    return detail::FromBits(~detail::Bits(a) & detail::Bits(b));
}
QUORVANE_VECTOR_INLINE Float4 GreaterThan(Float4 a, Float4 b) {
    return detail::FromMask(a.lane > b.lane);
}
QUORVANE_VECTOR_INLINE Float4 LessThan(Float4 a, Float4 b) {
    return detail::FromMask(a.lane < b.lane);
}
QUORVANE_VECTOR_INLINE Float4 GreaterOrEqual(Float4 a, Float4 b) {
    return detail::FromMask(a.lane >= b.lane);
}

// ---- rearrangements ----

// (a[i0], a[i1], b[i2], b[i3])
template <int i0, int i1, int i2, int i3>
QUORVANE_VECTOR_INLINE Float4 Shuffle(Float4 a, Float4 b) {
    static_assert(i0 >= 0 && i0 < 4 && i1 >= 0 && i1 < 4 && i2 >= 0 && i2 < 4 && i3 >= 0 && i3 < 4);
    return {__builtin_shufflevector(a.lane, b.lane, i0, i1, i2 + 4, i3 + 4)};
}
// (a0, a1, b0, b1)
QUORVANE_VECTOR_INLINE Float4 LowHalves(Float4 a, Float4 b) {
    return {__builtin_shufflevector(a.lane, b.lane, 0, 1, 4, 5)};
}
// (a2, a3, b2, b3)
QUORVANE_VECTOR_INLINE Float4 HighHalves(Float4 a, Float4 b) {
    return {__builtin_shufflevector(a.lane, b.lane, 2, 3, 6, 7)};
}
// (a0, b0, a1, b1)
QUORVANE_VECTOR_INLINE Float4 InterleaveLow(Float4 a, Float4 b) {
    return {__builtin_shufflevector(a.lane, b.lane, 0, 4, 1, 5)};
}
// (a2, b2, a3, b3)
QUORVANE_VECTOR_INLINE Float4 InterleaveHigh(Float4 a, Float4 b) {
    return {__builtin_shufflevector(a.lane, b.lane, 2, 6, 3, 7)};
}
// (v1, 0, v3, 0): the upper lane of each pair moved down, zero above it.
QUORVANE_VECTOR_INLINE Float4 PairHighToLow(Float4 v) {
    return {__builtin_shufflevector(v.lane, detail::FloatLanes{}, 1, 4, 3, 4)};
}
// Four vectors as the rows of a 4 x 4 matrix, transposed in place: lane j of row i becomes
// lane i of row j.
QUORVANE_VECTOR_INLINE void Transpose(Float4& row0, Float4& row1, Float4& row2, Float4& row3) {
    const Float4 low01 = InterleaveLow(row0, row1);   // r00 r10 r01 r11
    const Float4 low23 = InterleaveLow(row2, row3);   // r20 r30 r21 r31
    const Float4 high01 = InterleaveHigh(row0, row1); // r02 r12 r03 r13
    const Float4 high23 = InterleaveHigh(row2, row3); // r22 r32 r23 r33
    row0 = LowHalves(low01, low23);
    row1 = HighHalves(low01, low23);
    row2 = LowHalves(high01, high23);
    row3 = HighHalves(high01, high23);
}

// ---- 32-bit integer lanes ----

QUORVANE_VECTOR_INLINE Int4 LoadInt4(const std::int32_t* p) {
    Int4 r;
    std::memcpy(&r.lane, p, sizeof r.lane);
    return r;
}
QUORVANE_VECTOR_INLINE void StoreInt4(std::int32_t* p, Int4 v) {
    std::memcpy(p, &v.lane, sizeof v.lane);
}
// Wrapping subtraction, as the hardware does it.
QUORVANE_VECTOR_INLINE Int4 Sub(Int4 a, Int4 b) {
    return {std::bit_cast<detail::IntLanes>(std::bit_cast<detail::UintLanes>(a.lane) -
                                            std::bit_cast<detail::UintLanes>(b.lane))};
}
// The bits of the float lanes as integers: a mask lane is -1 or 0.
QUORVANE_VECTOR_INLINE Int4 AsInt4(Float4 v) {
    return {std::bit_cast<detail::IntLanes>(v.lane)};
}
// Lanes in memory order.
QUORVANE_VECTOR_INLINE Int4 MakeInt4(std::int32_t l0, std::int32_t l1, std::int32_t l2,
                                     std::int32_t l3) {
    return {detail::IntLanes{l0, l1, l2, l3}};
}
// Toward zero; a lane that does not fit in 32 bits (or NaN) gives INT32_MIN, as SSE2 does.
// Such lanes are converted as 0 first: processors differ on them (ARM saturates).
QUORVANE_VECTOR_INLINE Int4 TruncateToInt4(Float4 v) {
    const detail::IntLanes fits = (v.lane >= -2147483648.0f) & (v.lane < 2147483648.0f);
    const detail::IntLanes truncated = __builtin_convertvector(
        detail::Blend(fits, v.lane, detail::FloatLanes{}), detail::IntLanes);
    return {(fits & truncated) | (~fits & INT32_MIN)};
}
// Each integer lane as the nearest float.
QUORVANE_VECTOR_INLINE Float4 ToFloat4(Int4 v) {
    return {__builtin_convertvector(v.lane, detail::FloatLanes)};
}

// ---- two double lanes ----

QUORVANE_VECTOR_INLINE Double2 BroadcastDouble(double x) {
    return {detail::DoubleLanes{x, x}};
}
QUORVANE_VECTOR_INLINE Double2 MakeDouble2(double l0, double l1) {
    return {detail::DoubleLanes{l0, l1}};
}
QUORVANE_VECTOR_INLINE Double2 Add(Double2 a, Double2 b) {
    return {a.lane + b.lane};
}
QUORVANE_VECTOR_INLINE Double2 Sub(Double2 a, Double2 b) {
    return {a.lane - b.lane};
}
QUORVANE_VECTOR_INLINE Double2 Mul(Double2 a, Double2 b) {
    return {a.lane * b.lane};
}
// Float lanes 0 and 1 as doubles (exact).
QUORVANE_VECTOR_INLINE Double2 ToDouble2(Float4 v) {
    return {__builtin_convertvector(__builtin_shufflevector(v.lane, v.lane, 0, 1),
                                    detail::DoubleLanes)};
}
// (d0, d1, 0, 0), each rounded to the nearest float.
QUORVANE_VECTOR_INLINE Float4 ToFloat4(Double2 v) {
    const detail::FloatPair pair = __builtin_convertvector(v.lane, detail::FloatPair);
    return {__builtin_shufflevector(pair, detail::FloatPair{}, 0, 1, 2, 3)};
}
QUORVANE_VECTOR_INLINE void StoreLow(double* p, Double2 v) {
    *p = v.lane[0];
}
QUORVANE_VECTOR_INLINE void StoreHigh(double* p, Double2 v) {
    *p = v.lane[1];
}

// ---- scalar conversion ----

// Round to nearest, ties to even (the default rounding mode); x must fit in 32 bits.
QUORVANE_VECTOR_INLINE std::int32_t RoundToInt(float x) {
    return static_cast<std::int32_t>(std::lrint(x));
}

// ---- built on the operations above (plain inline: weighed like any small helper) ----

// (v1, v0, v3, v2): real and imaginary slots of both channels swapped.
inline Float4 SwapPairs(Float4 v) {
    return Shuffle<1, 0, 3, 2>(v, v);
}
// Where the mask is set whenSet, elsewhere otherwise.
inline Float4 Select(Float4 mask, Float4 whenSet, Float4 otherwise) {
    return Or(And(mask, whenSet), AndNot(mask, otherwise));
}
inline Float4 Abs(Float4 v) {
    return AndNot(Broadcast(-0.0f), v);
}

} // namespace plain

#if QUORVANE_VECTORS_SSE2

namespace sse2 {

using Float4 = __m128;
using Int4 = __m128i;
using Double2 = __m128d;

QUORVANE_VECTOR_INLINE Float4 Load(const float* p) {
    return _mm_load_ps(p);
}
QUORVANE_VECTOR_INLINE void Store(float* p, Float4 v) {
    _mm_store_ps(p, v);
}
QUORVANE_VECTOR_INLINE Float4 LoadUnaligned(const float* p) {
    return _mm_loadu_ps(p);
}
QUORVANE_VECTOR_INLINE void StoreUnaligned(float* p, Float4 v) {
    _mm_storeu_ps(p, v);
}
QUORVANE_VECTOR_INLINE Float4 LoadLowPair(Float4 v, const float* p) {
    return _mm_loadl_pi(v, reinterpret_cast<const __m64*>(p));
}
QUORVANE_VECTOR_INLINE Float4 LoadHighPair(Float4 v, const float* p) {
    return _mm_loadh_pi(v, reinterpret_cast<const __m64*>(p));
}
QUORVANE_VECTOR_INLINE Float4 LoadPair(const float* p) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
}
QUORVANE_VECTOR_INLINE void StorePair(float* p, Float4 v) {
    _mm_store_sd(reinterpret_cast<double*>(p), _mm_castps_pd(v));
}
QUORVANE_VECTOR_INLINE void StoreLowPair(float* p, Float4 v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
}
QUORVANE_VECTOR_INLINE void StoreHighPair(float* p, Float4 v) {
    _mm_storeh_pi(reinterpret_cast<__m64*>(p), v);
}

QUORVANE_VECTOR_INLINE Float4 Zero() {
    return _mm_setzero_ps();
}
QUORVANE_VECTOR_INLINE Float4 Broadcast(float x) {
    return _mm_set1_ps(x);
}
QUORVANE_VECTOR_INLINE Float4 Make(float l0, float l1, float l2, float l3) {
    return _mm_setr_ps(l0, l1, l2, l3);
}
template <int l0, int l1, int l2, int l3> QUORVANE_VECTOR_INLINE Float4 LaneMask() {
    return _mm_castsi128_ps(
        _mm_setr_epi32(l0 != 0 ? -1 : 0, l1 != 0 ? -1 : 0, l2 != 0 ? -1 : 0, l3 != 0 ? -1 : 0));
}
QUORVANE_VECTOR_INLINE Float4 MaskIf(bool on) {
    return on ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps();
}

QUORVANE_VECTOR_INLINE Float4 Add(Float4 a, Float4 b) {
    return _mm_add_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Sub(Float4 a, Float4 b) {
    return _mm_sub_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Mul(Float4 a, Float4 b) {
    return _mm_mul_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Div(Float4 a, Float4 b) {
    return _mm_div_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Min(Float4 a, Float4 b) {
    return _mm_min_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Max(Float4 a, Float4 b) {
    return _mm_max_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Sqrt(Float4 a) {
    return _mm_sqrt_ps(a);
}

QUORVANE_VECTOR_INLINE Float4 And(Float4 a, Float4 b) {
    return _mm_and_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Or(Float4 a, Float4 b) {
    return _mm_or_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 Xor(Float4 a, Float4 b) {
    return _mm_xor_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 AndNot(Float4 a, Float4 b) {
    return _mm_andnot_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 GreaterThan(Float4 a, Float4 b) {
    return _mm_cmpgt_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 LessThan(Float4 a, Float4 b) {
    return _mm_cmplt_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 GreaterOrEqual(Float4 a, Float4 b) {
    return _mm_cmpge_ps(a, b);
}

template <int i0, int i1, int i2, int i3>
QUORVANE_VECTOR_INLINE Float4 Shuffle(Float4 a, Float4 b) {
    static_assert(i0 >= 0 && i0 < 4 && i1 >= 0 && i1 < 4 && i2 >= 0 && i2 < 4 && i3 >= 0 && i3 < 4);
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(i3, i2, i1, i0));
}
QUORVANE_VECTOR_INLINE Float4 LowHalves(Float4 a, Float4 b) {
    return _mm_movelh_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 HighHalves(Float4 a, Float4 b) {
    return _mm_movehl_ps(b, a);
}
QUORVANE_VECTOR_INLINE Float4 InterleaveLow(Float4 a, Float4 b) {
    return _mm_unpacklo_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 InterleaveHigh(Float4 a, Float4 b) {
    return _mm_unpackhi_ps(a, b);
}
QUORVANE_VECTOR_INLINE Float4 PairHighToLow(Float4 v) {
    return _mm_castsi128_ps(_mm_srli_epi64(_mm_castps_si128(v), 32));
}
QUORVANE_VECTOR_INLINE void Transpose(Float4& row0, Float4& row1, Float4& row2, Float4& row3) {
    _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
}

QUORVANE_VECTOR_INLINE Int4 LoadInt4(const std::int32_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
QUORVANE_VECTOR_INLINE void StoreInt4(std::int32_t* p, Int4 v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
QUORVANE_VECTOR_INLINE Int4 Sub(Int4 a, Int4 b) {
    return _mm_sub_epi32(a, b);
}
QUORVANE_VECTOR_INLINE Int4 AsInt4(Float4 v) {
    return _mm_castps_si128(v);
}
QUORVANE_VECTOR_INLINE Int4 MakeInt4(std::int32_t l0, std::int32_t l1, std::int32_t l2,
                                     std::int32_t l3) {
    return _mm_setr_epi32(l0, l1, l2, l3);
}
QUORVANE_VECTOR_INLINE Int4 TruncateToInt4(Float4 v) {
    return _mm_cvttps_epi32(v);
}
QUORVANE_VECTOR_INLINE Float4 ToFloat4(Int4 v) {
    return _mm_cvtepi32_ps(v);
}

QUORVANE_VECTOR_INLINE Double2 BroadcastDouble(double x) {
    return _mm_set1_pd(x);
}
QUORVANE_VECTOR_INLINE Double2 MakeDouble2(double l0, double l1) {
    return _mm_setr_pd(l0, l1);
}
QUORVANE_VECTOR_INLINE Double2 Add(Double2 a, Double2 b) {
    return _mm_add_pd(a, b);
}
QUORVANE_VECTOR_INLINE Double2 Sub(Double2 a, Double2 b) {
    return _mm_sub_pd(a, b);
}
QUORVANE_VECTOR_INLINE Double2 Mul(Double2 a, Double2 b) {
    return _mm_mul_pd(a, b);
}
QUORVANE_VECTOR_INLINE Double2 ToDouble2(Float4 v) {
    return _mm_cvtps_pd(v);
}
QUORVANE_VECTOR_INLINE Float4 ToFloat4(Double2 v) {
    return _mm_cvtpd_ps(v);
}
QUORVANE_VECTOR_INLINE void StoreLow(double* p, Double2 v) {
    _mm_storel_pd(p, v);
}
QUORVANE_VECTOR_INLINE void StoreHigh(double* p, Double2 v) {
    _mm_storeh_pd(p, v);
}

QUORVANE_VECTOR_INLINE std::int32_t RoundToInt(float x) {
    return _mm_cvtss_si32(_mm_set_ss(x));
}

// ---- built on the operations above (plain inline: weighed like any small helper) ----

inline Float4 SwapPairs(Float4 v) {
    return Shuffle<1, 0, 3, 2>(v, v);
}
inline Float4 Select(Float4 mask, Float4 whenSet, Float4 otherwise) {
    return Or(And(mask, whenSet), AndNot(mask, otherwise));
}
inline Float4 Abs(Float4 v) {
    return AndNot(Broadcast(-0.0f), v);
}

} // namespace sse2

using namespace sse2;
inline constexpr const char* kVectorPath = "SSE2";

#else

using namespace plain;
inline constexpr const char* kVectorPath = "plain C++";

#endif

} // namespace quorvane::simd
