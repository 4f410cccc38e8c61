// The plain reference of the multiband level control, lane by lane.

#include "dsp/MultibandLevelControl.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::multiband_detail {
namespace {

// Min and Max as the vector operations take them: the second argument unless the first is
// strictly smaller (larger).
float MinOf(float a, float b) {
    // The comparison is false for equal arguments or a NaN, and b comes back, so swapping the
    // arguments can change the result.
    return a < b ? a : b;
}
float MaxOf(float a, float b) {
    return a > b ? a : b;
}
float Flushed(float v) {
    // Stops a decaying follower at zero before it reaches denormal values; a NaN becomes zero as
    // well.
    return std::fabs(v) > 1e-30f ? v : 0.0f;
}

// The gain rule of StepGain for one lane, written out.
float StepGainOfLane(float perGain, float gain, const LaneConstants& k, int l, float& ramp) {
    const float target = k.target[l];
    // The gain that would bring the level exactly to the target; the 1e-30 keeps silence from
    // dividing by zero.
    const float required = target / MaxOf(perGain, 1e-30f);
    const bool loud = perGain * gain > target;
    if (loud) {
        // With target 100, level 400, gain 1 and down 0.03, required is 0.25 and the gain falls to
        // 0.97 + 0.0075 = 0.9775.
        gain = k.keep[l] * gain + k.down[l] * required;
        ramp = 0.0f;
    }
    // Runs in loud frames too, so the ramp restarts at one step. With up at 5e-05 a step is
    // 0.0002, and full recovery speed returns after about 5000 frames.
    ramp = MinOf(1.0f, ramp + k.rampStep[l]);
    const float u = k.up[l] * ramp;
    return k.ceiling[l] * u + (1.0f - u) * gain;
}

} // namespace

// The level control of every frame, lane by lane, in the order the kernel computes it.
void RunFramesReference(const LaneConstants& k, LaneState& st, const FrameJob& job,
                        const LayoutTable& layout) {
    const int count = job.count;
    const int lanes = 2 * count;
    for (int f = 0; f < job.frames; ++f) {
        const int at = 2 * f;
        float sample[kLanes];
        float unboosted[kLanes];
        for (int l = 0; l < lanes; ++l) {
            sample[l] = job.time[(l / 2) * kRow + at + l % 2];
        }
        if (layout.coupledLowBands) {
            for (int c = 0; c < 2; ++c) {
                // Order matters: band 2 is capped against the already capped band 1. Gains 4 and 1
                // become 1.75 and 1; gains 1 and 3 become 1 and 2.
                st.gain[c] = MinOf(st.gain[c], 1.75f * st.gain[2 + c]);
                st.gain[2 + c] = MinOf(st.gain[2 + c], st.gain[c] + st.gain[c]);
            }
        }
        // Taken before the boost rewrites the samples: the neighbourhood detector reads its upper
        // neighbour from here and its lower one from the boosted samples.
        std::copy(sample, sample + lanes, unboosted);

        if (job.boostOn) {
            const float scale = 32768.0f * std::max(job.boostStrength, 0.001f);
            const float limit = job.boostMaxAmplification >= 0.0f
                                    ? job.boostMaxAmplification
                                    : std::numeric_limits<float>::infinity();
            for (int l = 0; l < lanes; l += 2) {
                const float left = sample[l], right = sample[l + 1];
                const float level = (std::fabs(left) + std::fabs(right)) * 0.5f;
                const float mid = (left + right) * 0.5f;
                const float side[2] = {(left - right) * 0.5f, (right - left) * 0.5f};
                // The peak decays by upKeep per frame, and its 1e-07 floor keeps the division by
                // it below finite in silence.
                const float peak = MaxOf(MaxOf(level, 1e-07f), k.upKeep[l] * st.sumPeak[l]);
                st.sumPeak[l] = st.sumPeak[l + 1] = peak;
                float fresh[2];
                for (int c = 0; c < 2; ++c) {
                    const float own = c == 0 ? level : std::fabs(side[c]);
                    // Lane 0 tracks the overall level and lane 1 the side level, both relative to
                    // the peak. Adding the target keeps the required gain at or below 1.
                    const float detected = std::fabs(own * (scale / peak)) + k.target[l + c];
                    fresh[c] = StepGainOfLane(detected, st.boostGain[l + c], k, l + c,
                                              st.boostRamp[l + c]);
                    st.boostGain[l + c] = fresh[c];
                }
                float ratio = fresh[1] / MaxOf(fresh[0], 1e-30f);
                // The limit comes before the multiplier, so a multiplier above 1 can carry the
                // ratio past it.
                ratio = MinOf(ratio, limit) * job.boostMultiplier;
                if (job.boostNeverReduce && std::fabs(ratio) < 1.0f) {
                    ratio = 1.0f;
                }
                for (int c = 0; c < 2; ++c) {
                    const float boosted = ratio * side[c];
                    // The two side values are opposite, so the boost changes left minus right and
                    // keeps their sum; a ratio of 1 gives the input back.
                    sample[l + c] = mid + boosted;
                    st.meterSum[l + c] += level;
                    st.meterDifference[l + c] += std::fabs(side[c]);
                    st.meterBoosted[l + c] += std::fabs(boosted);
                }
            }
        }

        float y[kLanes] = {};
        if (job.levelControlOff) {
            std::copy(sample, sample + lanes, y);
        } else {
            float before[kLanes];
            for (int l = 0; l < lanes; ++l) {
                const float x = sample[l];
                float detected = std::fabs(x);
                if (layout.detector == Detector::neighbourhood) {
                    const float lower = l < 2 ? x * kMissingNeighbour : sample[l - 2];
                    const float upper = l + 2 >= lanes ? x * kMissingNeighbour : unboosted[l + 2];
                    // The sum is signed, so neighbours of opposite phase cancel. For x = 1000,
                    // both neighbours 4000 and weight 0.2185792, it gives about 1967, which
                    // replaces 1000.
                    detected = MaxOf(detected, std::fabs(((x + lower) + upper) * k.weight[l]));
                }
                float perGain = detected + k.floor[l];
                if (layout.detector == Detector::envelopes) {
                    // Each follower's input factor is about 3.5355 times its decay loss, so a
                    // steady 1000 settles near 3535 in all three.
                    st.slow[l] = Flushed(kSlowIn * detected + kSlowKeep * st.slow[l]);
                    st.medium[l] = Flushed(kMediumIn * detected + kMediumKeep * st.medium[l]);
                    const float fastOwn = Flushed(kFastIn * detected + kFastKeep * st.fast[l]);
                    // Band 1 takes twice its medium follower here, so 0.875 of it is 1.75 times
                    // medium and cannot be the minimum below.
                    st.fast[l] = l < 2 ? st.medium[l] + st.medium[l] : fastOwn;
                    const float envelope =
                        MinOf(MinOf(st.slow[l], st.medium[l]), 0.875f * st.fast[l]);
                    perGain = MaxOf(0.8f * perGain, envelope + k.floor[l]);
                }
                // Saved before the step because the smoothing below reads the upper neighbour's
                // old gain but the lower neighbour's new one.
                before[l] = st.gain[l];
                st.gain[l] = StepGainOfLane(perGain, st.gain[l], k, l, st.ramp[l]);
            }
            const float* after = st.gain;
            for (int l = 0; l < lanes; ++l) {
                const float own = after[l];
                const float lower = l < 2 ? own : after[l - 2];
                const float upper = l + 2 >= lanes ? own : before[l + 2];
                // Smoothing can only lower a gain: 1 between 0.4 and 1 becomes 0.8, while 0.4
                // between two ones stays 0.4.
                float h = MinOf(own, ((lower + own) + upper) * (1.0f / 3.0f));
                if (layout.secondLeans && l >= 2) {
                    // Goes halfway to band 1's unsmoothed gain: 1 against 0.6 gives 0.8.
                    h = (h + MinOf(h, after[l - 2])) * 0.5f;
                }
                const float value = sample[l] * h;
                const float magnitude = std::fabs(value);
                if (magnitude > k.clip[l]) {
                    y[l] = std::copysign(k.clip[l], value);
                    // Records the magnitude before clipping, so the meter shows how far the band
                    // overshot.
                    st.clipped[l] = MaxOf(st.clipped[l], magnitude);
                    ++st.clipCount[l];
                } else {
                    y[l] = value;
                    st.clipped[l] = MaxOf(st.clipped[l], 0.0f);
                }
            }
        }
        // Follows the per-band clipping, since bands that each stay within their clip level can
        // still add up past the sum limit.
        if (job.limiting) {
            LimitBandSum(job, y);
        }
        for (int l = 0; l < lanes; ++l) {
            job.output[(l / 2) * kRow + at + l % 2] = y[l];
        }
    }
}

} // namespace quorvane::multiband_detail
