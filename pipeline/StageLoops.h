#pragma once

#include "dsp/ClipperPairRun.h"
#include "dsp/FftBandPassFilter.h"

#include <algorithm>

// The per-value level stages run a block of values through one object after the other
// (stage-major) instead of one value through every object (value-major). Each object still
// sees exactly the same sequence of pushes and pulls, so the results are the same bit for
// bit; the object's counters stay in registers and its rings in the cache for the whole block.
// The runs themselves are the objects' own (ProcessingObject's span operations, PairThrough);
// channels alternate from `firstChannel` on.

namespace quorvane {

// The longest block the level stages take at once: one block of the block stage.
inline constexpr int kLevelBlock = 64;

inline float Limit(float value, float level) {
    // min/max rather than clamp: the order stays defined whatever the level, without branches.
    return std::min(std::max(value, -level), level);
}

// Push each value and pull the filter's output (or, with `difference`, output minus dry).
inline void PushPull(FftBandPassFilter& filter, float* values, int count, bool difference) {
    filter.PushPullSpan(values, count, difference);
}

// Push each input; `out` gets the filter's output and `dry` the input of the same moment.
inline void PushPullDry(FftBandPassFilter& filter, const float* in, float* out, float* dry,
                        int count) {
    filter.PushPullDrySpan(in, out, dry, count);
}

} // namespace quorvane
