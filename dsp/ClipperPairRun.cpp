#include "dsp/ClipperPairRun.h"

#include <algorithm>

namespace quorvane {
namespace {

// One run short enough that the first object completes no block after the one the second
// object completes next: taken first object first, it gives the interleaved result.
void PairThroughRun(ClipperPair& pair, float* values, const float* references, const float* drives,
                    int count, int firstChannel) {
    SpectralClipper& first = *pair.first;
    SpectralClipper& second = *pair.second;
    const int firstStart = (firstChannel & 1) == 0 ? 0 : 1;
    first.PrefetchRun(count);
    int i = firstStart;
    while (i < count) {
        i = first.PushPairRun(values, references, i, count);
        if (i >= count) {
            break;
        }
        // This value's pushes complete a block, or the object is in its bypass.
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

    // The second object's channel is the other one; it reads the pair's result for both.
    const int secondParity = 1 - firstStart;
    second.PrefetchRun(count);
    i = 0;
    while (i < count) {
        const int end = second.PushPairPullRun(values, references, i, count, secondParity);
        if (end >= count) {
            break;
        }
        if (drives != nullptr) {
            second.boundaryFactor = drives[end];
        }
        if ((end & 1) == secondParity) {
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

} // namespace

void PairThrough(ClipperPair& pair, float* values, const float* references, const float* drives,
                 int count, int firstChannel) {
    // The objects complete their blocks hop values apart, the second one value after the
    // first: a run of fewer than hop values never holds a completion of the first object
    // together with the second one's completion before it.
    const int longest = pair.first->hopFloats - 1;
    for (int i = 0; i < count; i += longest) {
        PairThroughRun(pair, values + i, references + i, drives != nullptr ? drives + i : nullptr,
                       std::min(longest, count - i), firstChannel + i);
    }
}

} // namespace quorvane
