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
    filter.PushPullSpan(values, count, difference);
}

// Push each input; `out` gets the filter's output and `dry` the input of the same moment.
inline void PushPullDry(FftBandPassFilter& filter, const float* in, float* out, float* dry,
                        int count) {
    Prefetch(filter, count);
    filter.PushPullDrySpan(in, out, dry, count);
}

// Each value with its reference through a clipper pair (ClipperPair::Process for each):
// values[i] becomes the pair's output. With `drives`, drives[i] is the boundary factor of
// both objects when value i goes in. The first object takes its channel's values as one span
// (its block is complete before the second object needs it, in the same frame); the second
// one, which pushes and pulls, goes value by value.
inline void PairThrough(ClipperPair& pair, float* values, const float* references,
                        const float* drives, int count, int firstChannel) {
    SpectralClipper& first = *pair.first;
    SpectralClipper& second = *pair.second;
    float firstInput[2 * kLevelBlock] = {};
    int firstValues = 0;
    int lastFirst = -1;
    int completing = -1; // the value whose push completes the first object's block
    const int toComplete = (first.hopFloats - first.fillCount + 1) / 2;
    for (int i = 0; i < count; ++i) {
        if (((firstChannel + i) & 1) == 0) {
            firstInput[2 * firstValues] = values[i];
            firstInput[2 * firstValues + 1] = references[i];
            if (++firstValues == toComplete) {
                completing = i;
            }
            lastFirst = i;
        }
    }
    if (drives != nullptr && lastFirst >= 0) {
        first.boundaryFactor = drives[completing >= 0 ? completing : lastFirst];
    }
    Prefetch(first, 2 * firstValues);
    first.PushSpan(firstInput, 2 * firstValues);
    if (drives != nullptr && lastFirst >= 0) {
        first.boundaryFactor = drives[lastFirst];
    }
    Prefetch(second, count);
    for (int i = 0; i < count; ++i) {
        if (drives != nullptr) {
            second.boundaryFactor = drives[i];
        }
        if (((firstChannel + i) & 1) == 1) {
            second.PushSampleGated(values[i], true);
            second.PushSampleGated(references[i], true);
        }
        float out = 0.0f;
        second.PullSample(out, false);
        values[i] = out;
    }
}

} // namespace quorvane
