#pragma once

#include "dsp/FftBandPassFilter.h"
#include "dsp/SpectralClipper.h"

#include <algorithm>

// The per-value level stages run a block of values through one object after the other
// (stage-major) instead of one value through every object (value-major). Each object still
// sees exactly the same sequence of pushes and pulls, so the results are the same bit for
// bit; the object's counters stay in registers and its rings in the cache for the whole block.
// Channels alternate from `firstChannel` on.

namespace quorvane {

// The longest block the level stages take at once: one block of the block stage.
inline constexpr int kLevelBlock = 64;

inline float Limit(float value, float level) {
    // min/max rather than clamp: the order stays defined whatever the level, without branches.
    return std::min(std::max(value, -level), level);
}

// Asks for the cache lines of an object that the next `count` values read and write, all at
// once: the transforms of the other objects have evicted them since the last block.
inline void Prefetch(const ProcessingObject& object, int count) {
    for (int i = 0; i < count; i += 16) {
        __builtin_prefetch(object.inputBlock + object.fillCount + i, 1);
        __builtin_prefetch(object.outputRing + object.ringRead + i, 0);
        __builtin_prefetch(object.dryDelay + object.dryIndex + i, 1);
    }
}

// Push each value and pull the filter's output (or, with `difference`, output minus dry).
inline void PushPull(FftBandPassFilter& filter, float* values, int count, bool difference) {
    Prefetch(filter, count);
    for (int i = 0; i < count; ++i) {
        filter.PushSampleGated(values[i], true);
        filter.PullSample(values[i], difference);
    }
}

// Push each input; `out` gets the filter's output and `dry` the input of the same moment.
inline void PushPullDry(FftBandPassFilter& filter, const float* in, float* out, float* dry,
                        int count) {
    Prefetch(filter, count);
    for (int i = 0; i < count; ++i) {
        filter.PushSampleGated(in[i], true);
        out[i] = in[i];
        filter.PullSampleAndDry(out[i], dry[i]);
    }
}

} // namespace quorvane
