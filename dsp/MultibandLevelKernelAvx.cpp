// The AVX entry point of the multiband level control's vector kernel: four bands (eight
// lanes) to an 8-float vector for layouts of three bands or more, the 4-float width in the
// AVX encoding for one or two. Every lane sees the operations of the 4-float width in the
// same order, so all give the same bits; where that width treats the first or last vector
// apart (the bands without a lower or upper neighbour), the 8-float one blends the same
// values into the lanes of those bands. Compiled for AVX function by function;
// MultibandDynamics runs it only where the processor has AVX.

#include "dsp/MultibandLevelControl.h"

#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#if QUORVANE_VECTORS_AVX

namespace quorvane::multiband_detail {
namespace {
namespace wide {

using simd::Float4;
using namespace simd::avx;

// ---- the 8-float width: four bands (eight lanes) to a vector ----

#define QUORVANE_LEVEL_INLINE QUORVANE_AVX_INLINE
#define QUORVANE_LEVEL_ENTRY QUORVANE_AVX_TARGET

using Vec = Float8;
constexpr int kVectorLanes = 8;
// One or two bands fill a single 4-float vector: the 4-float width runs them.
constexpr int kFirstBands = 3;

QUORVANE_LEVEL_INLINE Vec LoadLanes(const float* p) {
    return Load8(p);
}
QUORVANE_LEVEL_INLINE void StoreLanes(float* p, Vec v) {
    Store8(p, v);
}
QUORVANE_LEVEL_INLINE Vec Splat(float x) {
    return Broadcast8(x);
}
QUORVANE_LEVEL_INLINE Vec ZeroLanes() {
    return Zero8();
}
QUORVANE_LEVEL_INLINE Vec MaskOf(bool on) {
    return on ? LaneMaskBoth<1, 1, 1, 1>() : Zero8();
}
template <int l0, int l1, int l2, int l3> QUORVANE_LEVEL_INLINE Vec PairMask() {
    return LaneMaskBoth<l0, l1, l2, l3>();
}
template <int i0, int i1, int i2, int i3> QUORVANE_LEVEL_INLINE Vec PairShuffle(Vec a, Vec b) {
    return ShuffleHalves<i0, i1, i2, i3>(a, b);
}

// The lanes of the last vector of a `Bands`-band layout whose band lies in first .. last, as
// the bits of a blend's immediate.
template <int Bands, int first, int last> constexpr int LastVectorBands() {
    constexpr int base = 8 * ((2 * Bands + 7) / 8 - 1);
    int bits = 0;
    for (int l = 0; l < 8; ++l) {
        const int band = (base + l) / 2 + 1;
        bits |= band >= first && band <= last ? 1 << l : 0;
    }
    return bits;
}

// Each band's value from the band below it: lanes (6, 7) of `below` and 0 .. 5 of `v`.
QUORVANE_LEVEL_INLINE Vec FromBandBelow(Vec below, Vec v) {
    const Vec straddle = _mm256_permute2f128_ps(below, v, 0x21); // below high, v low
    return ShuffleHalves<2, 3, 0, 1>(straddle, v);
}
// Each band's value from the band above it: lanes 2 .. 7 of `v` and (0, 1) of `above`.
QUORVANE_LEVEL_INLINE Vec FromBandAbove(Vec v, Vec above) {
    const Vec straddle = _mm256_permute2f128_ps(v, above, 0x21); // v high, above low
    return ShuffleHalves<2, 3, 0, 1>(v, straddle);
}
// The outer bands' lanes blended in by an immediate mask.
QUORVANE_LEVEL_INLINE Vec BelowFirst(Vec edge, Vec v) {
    return _mm256_blend_ps(FromBandBelow(Zero8(), v), edge, 0x03);
}
template <int Bands> QUORVANE_LEVEL_INLINE Vec AboveLast(Vec v, Vec edge) {
    constexpr int outer = LastVectorBands<Bands, Bands, Bands + Bands % 2>();
    return _mm256_blend_ps(FromBandAbove(v, Zero8()), edge, outer);
}
// Bands 1 and 2 are the low half of the first vector.
QUORVANE_LEVEL_INLINE Vec WithLowestPair(Vec pair, Vec rest) {
    return LowFromFirst(pair, rest);
}

// Two bands from their rows, or silence beyond the rows the layout has.
template <int rowBands>
QUORVANE_LEVEL_INLINE Float4 LoadBandPair(const float* rows, int at, int band) {
    if (band > rowBands) {
        return simd::Zero();
    }
    const float* row = rows + at + (band - 1) * kRow;
    return simd::LoadHighPair(simd::LoadLowPair(simd::Zero(), row), row + kRow);
}
template <int rowBands>
QUORVANE_LEVEL_INLINE void StoreBandPair(float* rows, int at, int band, Float4 pair) {
    if (band > rowBands) {
        return;
    }
    float* row = rows + at + (band - 1) * kRow;
    simd::StoreLowPair(row, pair);
    simd::StoreHighPair(row + kRow, pair);
}
template <int rowBands> QUORVANE_LEVEL_INLINE Vec LoadBands(const float* rows, int at, int v) {
    return Combine(LoadBandPair<rowBands>(rows, at, 4 * v + 1),
                   LoadBandPair<rowBands>(rows, at, 4 * v + 3));
}
template <int rowBands> QUORVANE_LEVEL_INLINE void StoreBands(float* rows, int at, int v, Vec x) {
    StoreBandPair<rowBands>(rows, at, 4 * v + 1, LowHalf(x));
    StoreBandPair<rowBands>(rows, at, 4 * v + 3, HighHalf(x));
}

#include "dsp/MultibandLevelWidthKernel.inc"

#undef QUORVANE_LEVEL_INLINE
#undef QUORVANE_LEVEL_ENTRY

} // namespace wide

// ---- the 4-float width in the AVX encoding: layouts of one or two bands ----
//
// Their bands fill a single 4-float vector, so the 8-float width would carry only padding;
// the same 4-float operations, in AVX's three-operand encoding, spare the copies that the
// two-operand SSE2 forms need.
namespace narrow {

using namespace simd;

#define QUORVANE_LEVEL_INLINE QUORVANE_AVX_INLINE
#define QUORVANE_LEVEL_ENTRY QUORVANE_AVX_TARGET

#include "dsp/MultibandLevelFourFloatWidth.inc"

#include "dsp/MultibandLevelWidthKernel.inc"

#undef QUORVANE_LEVEL_INLINE
#undef QUORVANE_LEVEL_ENTRY

} // namespace narrow
} // namespace

void RunLevelKernelAvx(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job) {
    const auto at = static_cast<std::size_t>(layout);
    const auto kernel = wide::kKernels[at] != nullptr ? wide::kKernels[at] : narrow::kKernels[at];
    kernel(k, st, job);
}

} // namespace quorvane::multiband_detail

#endif
