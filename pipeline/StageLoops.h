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

// values[i] through PushSample(values[i]) for i < count, in place: between block boundaries
// each value goes into the input block and takes the ring's next float, and the value that
// completes a block goes through the single operation.
inline void PushSampleRun(ProcessingObject& object, float* values, int count) {
    Prefetch(object, count);
    int i = 0;
    while (i < count) {
        const int end = std::min(count, i + object.hopFloats - object.fillCount - 1);
        float* block = object.inputBlock + object.fillCount;
        const float* ring = object.outputRing;
        int read = object.ringRead;
        const int step = object.readStep;
        const int length = object.ringLength;
        for (int j = i; j < end; ++j) {
            *block++ = values[j];
            values[j] = ring[read];
            read += step;
            if (read >= length) {
                read = 0;
            }
        }
        object.fillCount = static_cast<int>(block - object.inputBlock);
        object.ringRead = read;
        if (end >= count) {
            break;
        }
        object.PushSample(values[end]);
        i = end + 1;
    }
}

// The pushes of one object of a pair for the values of its channel from `from` on (every
// second value) that complete none of its blocks, straight into its input block, as
// PushSampleGated would store them. Returns the first value not pushed.
inline int PushPairsRun(SpectralClipper& object, const float* values, const float* references,
                        int from, int count) {
    // Pairs whose second float still leaves the block incomplete.
    const int fitting = (object.hopFloats - object.fillCount - 1) / 2;
    const int end = std::min(count, from + 2 * fitting);
    float* block = object.inputBlock + object.fillCount;
    int i = from;
    for (; i < end; i += 2) {
        block[0] = values[i];
        block[1] = references[i];
        block += 2;
    }
    object.fillCount = static_cast<int>(block - object.inputBlock);
    return i;
}

// Each value with its reference through a clipper pair (ClipperPair::Process for each):
// values[i] becomes the pair's output. With `drives`, drives[i] is the boundary factor of
// both objects when value i goes in; it matters only to the push that completes a block.
// The first object takes all of its channel's values before the second one (its block is
// complete before the second object needs it, in the same frame). Between block boundaries
// the pushes and pulls run on plain copies; the value that completes a block, and every
// value of an object in its bypass, goes through the single operations.
inline void PairThrough(ClipperPair& pair, float* values, const float* references,
                        const float* drives, int count, int firstChannel) {
    SpectralClipper& first = *pair.first;
    SpectralClipper& second = *pair.second;
    const int firstStart = (firstChannel & 1) == 0 ? 0 : 1;
    Prefetch(first, count);
    int i = firstStart;
    while (i < count) {
        if (first.active) {
            i = PushPairsRun(first, values, references, i, count);
            if (i >= count) {
                break;
            }
        }
        if (drives != nullptr) {
            first.boundaryFactor = drives[i];
        }
        first.PushSampleGated(values[i], true);
        first.PushSampleGated(references[i], true);
        i += 2;
    }
    if (drives != nullptr && firstStart < count) {
        first.boundaryFactor = drives[firstStart + (count - 1 - firstStart) / 2 * 2];
    }

    Prefetch(second, count);
    i = 0;
    while (i < count) {
        int end = i; // the next value through the single operations
        if (second.active) {
            // The values up to the one whose pushes complete the block.
            const int room = second.hopFloats - second.fillCount;
            const int ownStart = i + ((firstChannel + i + 1) & 1);
            end = std::min(count, ownStart + 2 * ((room - 1) / 2));
            float* block = second.inputBlock + second.fillCount;
            const float* ring = second.outputRing;
            int read = second.ringRead;
            const int step = second.readStep;
            const int length = second.ringLength;
            if (step == 1 && read + (end - i) < length) {
                // The usual case, the read not wrapping: the own channel's values go in
                // before the run of the ring's floats takes their places.
                for (int j = ownStart; j < end; j += 2) {
                    block[0] = values[j];
                    block[1] = references[j];
                    block += 2;
                }
                std::copy_n(ring + read, end - i, values + i);
                read += end - i;
            } else {
                for (int j = i; j < end; ++j) {
                    if (((firstChannel + j) & 1) == 1) {
                        block[0] = values[j];
                        block[1] = references[j];
                        block += 2;
                    }
                    values[j] = ring[read];
                    read += step;
                    if (read >= length) {
                        read = 0;
                    }
                }
            }
            second.fillCount = static_cast<int>(block - second.inputBlock);
            second.ringRead = read;
            if (end >= count) {
                break;
            }
        }
        if (drives != nullptr) {
            second.boundaryFactor = drives[end];
        }
        if (((firstChannel + end) & 1) == 1) {
            second.PushSampleGated(values[end], true);
            second.PushSampleGated(references[end], true);
        }
        float out = 0.0f;
        second.PullSample(out, false);
        values[end] = out;
        i = end + 1;
    }
    if (drives != nullptr && count > 0) {
        second.boundaryFactor = drives[count - 1];
    }
}

} // namespace quorvane
