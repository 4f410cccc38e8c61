// The plain reference of the final limiter's band-split loops: each value through the
// operations of the band split, one value at a time.

#include "pipeline/FinalLimiter.h"

#include <cmath>

namespace quorvane::final_limiter_detail {
namespace {

// The limit of the level stages: the value held within +-level; a value that is not a
// number stays one.
float Held(float value, float level) {
    const float raised = value < -level ? -level : value;
    return level < raised ? level : raised;
}

void LowBandReference(const float* dry, const float* low, float* w, int count, float clipLevel) {
    for (int i = 0; i < count; ++i) {
        const float above = dry[i] - low[i]; // what the low split left above about 135 Hz
        w[i] = Held(above + Held(low[i], clipLevel), 29000.0f);
    }
}

void HighBandReference(const float* delayed, const float* m, float* h, int count) {
    for (int i = 0; i < count; ++i) {
        // 28000 up to a value of 14000, falling one for one to 22000 at 20000 and beyond.
        float level = 42000.0f - std::fabs(delayed[i]);
        level = level < 22000.0f ? 22000.0f : level;
        level = 28000.0f < level ? 28000.0f : level;
        h[i] = Held(delayed[i] - m[i], level);
    }
}

void SumBandsReference(const float* w, const float* m, const float* h, float* r, int count) {
    for (int i = 0; i < count; ++i) {
        // The middle band goes in as two halves, the sum held after each.
        const float halfMid = 0.5f * -Held(m[i], 32000.0f);
        const float first = Held(Held(w[i], 32000.0f) + halfMid, 34000.0f);
        r[i] = Held(first + halfMid, 34000.0f) + -h[i];
    }
}

constexpr SplitLoops kReference = {LowBandReference, HighBandReference, SumBandsReference};

} // namespace

const SplitLoops& ReferenceSplitLoops() {
    return kReference;
}

} // namespace quorvane::final_limiter_detail
