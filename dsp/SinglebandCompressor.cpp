#include "dsp/SinglebandCompressor.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

void SinglebandCompressor::Compress(float x, bool enable) {
    lastIn = x;
    active = enable;
    if (!enable) {
        lastOut = x;
        return;
    }
    const float fullScale = static_cast<float>(target);
    // "Above top limiter" lowers the detection threshold by adding a fixed share of full scale.
    const float level = std::fabs(x) + aboveTopLimiter * fullScale;
    if (gain * level > fullScale) {
        const float reduced = (1.0f - decaySpeed) * gain + decaySpeed * (fullScale / level);
        if (reduced < floor) {
            gain = floor;
        } else {
            gain = reduced;
            recovery = 0.0f;
        }
    }
    recovery = std::min(recovery + rampRate * attackSpeed, 1.0f);
    gain = gain * (1.0f - attackSpeed * recovery) + attackSpeed * recovery * maximumVolume;
    if (!std::isfinite(gain + recovery)) {
        // A non-finite gain would never recover: start over.
        gain = 1.0f;
        recovery = 1.0f;
    }
    lastOut = x * gain * std::sqrt(aboveTopLimiter + 1.0f);
}

} // namespace quorvane
