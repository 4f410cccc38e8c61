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

// ---- the 4-float width on the build's vector path ----

#define QUORVANE_LEVEL_INLINE [[gnu::always_inline]] inline
#define QUORVANE_LEVEL_ENTRY

#include "dsp/MultibandLevelFourFloatWidth.inc"

#include "dsp/MultibandLevelWidthKernel.inc"

#undef QUORVANE_LEVEL_INLINE
#undef QUORVANE_LEVEL_ENTRY

} // namespace narrow
} // namespace

void RunLevelKernel(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job) {
    narrow::kKernels[static_cast<std::size_t>(layout)](k, st, job);
}

} // namespace quorvane::multiband_detail
