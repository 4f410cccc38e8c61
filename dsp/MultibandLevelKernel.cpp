// The 4-float entry point of the multiband level control's vector kernel, on the vector path
// the build selected (SSE2, or the portable one): two bands (four lanes) to a vector.

#include "dsp/MultibandLevelControl.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorvane::multiband_detail {

void LimitBandSum(const FrameJob& job, float* y) {
    for (int c = 0; c < 2; ++c) {
        float sum = 0.0f;
        for (int l = c; l < 2 * job.count; l += 2) {
            sum += y[l];
        }
        if (std::fabs(sum) <= job.sumLimit) {
            continue;
        }
        float pushing = 0.0f;
        for (int l = c; l < 2 * job.count; l += 2) {
            if (y[l] * sum > 0.0f) {
                pushing += y[l];
            }
        }
        const float factor = 1.0f - (std::fabs(sum) - job.sumLimit) / std::fabs(pushing);
        for (int l = c; l < 2 * job.count; l += 2) {
            if (y[l] * sum > 0.0f) {
                y[l] *= factor;
            }
        }
    }
}

namespace {
namespace narrow {

using namespace simd;

// ---- the 4-float width: two bands (four lanes) to a vector ----

#define QUORVANE_LEVEL_INLINE [[gnu::always_inline]] inline
#define QUORVANE_LEVEL_ENTRY

using Vec = Float4;
constexpr int kVectorLanes = 4;
constexpr int kFirstBands = 1;

QUORVANE_LEVEL_INLINE Vec LoadLanes(const float* p) {
    return Load(p);
}
QUORVANE_LEVEL_INLINE void StoreLanes(float* p, Vec v) {
    Store(p, v);
}
QUORVANE_LEVEL_INLINE Vec Splat(float x) {
    return Broadcast(x);
}
QUORVANE_LEVEL_INLINE Vec ZeroLanes() {
    return Zero();
}
QUORVANE_LEVEL_INLINE Vec MaskOf(bool on) {
    return MaskIf(on);
}
template <int l0, int l1, int l2, int l3> QUORVANE_LEVEL_INLINE Vec PairMask() {
    return LaneMask<l0, l1, l2, l3>();
}
template <int i0, int i1, int i2, int i3> QUORVANE_LEVEL_INLINE Vec PairShuffle(Vec a, Vec b) {
    return Shuffle<i0, i1, i2, i3>(a, b);
}

// Lanes 2, 3 of `below` and 0, 1 of `v`: each band's value from the band below it.
QUORVANE_LEVEL_INLINE Vec FromBandBelow(Vec below, Vec v) {
    return Shuffle<2, 3, 0, 1>(below, v);
}
// Lanes 2, 3 of `v` and 0, 1 of `above`: each band's value from the band above it.
QUORVANE_LEVEL_INLINE Vec FromBandAbove(Vec v, Vec above) {
    return Shuffle<2, 3, 0, 1>(v, above);
}
// The first vector holds bands 1 and 2: band 1 takes `edge`, band 2 band 1 of v.
QUORVANE_LEVEL_INLINE Vec BelowFirst(Vec edge, Vec v) {
    return LowHalves(edge, v);
}
// The last vector ends on the top band (an even count: band 2 of v takes `edge`, band 1
// band 2 of v) or opens with it (an odd count: it and the padding band take `edge`).
template <int Bands> QUORVANE_LEVEL_INLINE Vec AboveLast(Vec v, Vec edge) {
    if constexpr (Bands % 2 == 0) {
        return Shuffle<2, 3, 2, 3>(v, edge);
    } else {
        return edge;
    }
}
// The first vector holds just bands 1 and 2.
QUORVANE_LEVEL_INLINE Vec WithLowestPair(Vec pair, Vec) {
    return pair;
}

// Every vector's two bands have their rows (a padding band takes the row after the top
// band's, which holds silence and is read by nothing).
template <int rowBands> QUORVANE_LEVEL_INLINE Vec LoadBands(const float* rows, int at, int v) {
    const float* row = rows + at + 2 * v * kRow;
    return LoadHighPair(LoadLowPair(Zero(), row), row + kRow);
}
template <int rowBands> QUORVANE_LEVEL_INLINE void StoreBands(float* rows, int at, int v, Vec x) {
    float* row = rows + at + 2 * v * kRow;
    StoreLowPair(row, x);
    StoreHighPair(row + kRow, x);
}

#include "dsp/MultibandLevelWidthKernel.inc"

#undef QUORVANE_LEVEL_INLINE
#undef QUORVANE_LEVEL_ENTRY

} // namespace narrow
} // namespace

void RunLevelKernel(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job) {
    narrow::kKernels[static_cast<std::size_t>(layout)](k, st, job);
}

} // namespace quorvane::multiband_detail
