/*
 * Works out, one value at a time, the gain and level ramps that two look-ahead stages derive from
 * their ring buffers. Two functions serve the clipper, for its high band and for its mix, and one
 * serves the two-band limiter. Each takes the rings from the object it is given and puts its
 * results back there; the periodic count and the held low level carry over, so a second call on
 * the same object need not repeat the first. Sums are kept in lanes and joined in a fixed order,
 * because regrouping float additions changes the last bits.
 */
#include "pipeline/AnalysisReferences.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvane {
namespace {

using XL = ExtraLoudnessClipper;

// The clipper's own constants, stated again: the reference is a second statement of the
// analysis, not a call into it.
constexpr float kFullScale = 32767.0f;
constexpr int kHistogramWindow = 6;
// Spreads a change over 128 equal steps: a gain going from 1.0 to 1.5 gets a step of 0.00390625.
constexpr float kRampInverse = 1.0f / 128.0f;
constexpr int kLanes = 4;

// The vector operations' Min and Max: the second argument unless the first is strictly
// smaller (larger), so a value that is not a number never replaces the second one.
float MinOf(float a, float b) {
    // Comparisons with NaN are false, so MinOf(NaN, 5) is 5 but MinOf(5, NaN) is NaN. Swapping the
    // arguments of a call changes its result.
    return a < b ? a : b;
}
float MaxOf(float a, float b) {
    return a > b ? a : b;
}

// Four lanes of a sum, combined as the analyses combine them.
double Combined(const float (&lanes)[kLanes]) {
    // The lanes build up in single precision; only this last joining is done in double.
    return (static_cast<double>(lanes[0]) + lanes[1]) + (static_cast<double>(lanes[2]) + lanes[3]);
}

} // namespace

// Chooses a clip level for the channel, then the gain that makes up for what clipping at that
// level takes away, and stores both as ramps from the present values.
void AnalyzeHighBandReference(ExtraLoudnessClipper& xl, int c) {
    const auto ch = static_cast<std::size_t>(c);
    const std::array<float, XL::kAheadFrames>& ring = xl.highRing[ch];
    float magnitudes[XL::kAheadFrames];
    for (int i = 0; i < XL::kAheadFrames; ++i) {
        // The mask wraps the index and works only while kAheadFrames is a power of two.
        const int at = (xl.aheadPos + 1 + i) & (XL::kAheadFrames - 1); // oldest first
        magnitudes[i] = std::fabs(ring[static_cast<std::size_t>(at)]);
    }
    float largest = 0.0f;
    for (const float magnitude : magnitudes) {
        largest = MaxOf(magnitude, largest);
    }
    const float threshold = largest * 0.5f;
    // The level may rise by at most 2000 per analysis and stops at 32000: 20000 leads to 22000,
    // 31000 to 32000.
    const float steadyTarget = std::min(xl.highClip[ch] + 2000.0f, 32000.0f);

    float totalLanes[kLanes] = {};
    float quietLanes[kLanes] = {};
    int quietCount = 0;
    float keptLanes[kLanes] = {};
    for (int i = 0; i < XL::kAheadFrames; ++i) {
        const float magnitude = magnitudes[i];
        totalLanes[i % kLanes] += magnitude;
        if (threshold >= magnitude) {
            quietLanes[i % kLanes] += magnitude;
            ++quietCount;
        }
        keptLanes[i % kLanes] += MinOf(steadyTarget, magnitude);
    }
    const double total = Combined(totalLanes);
    // The small term prevents a division by zero when no magnitude is at or below the threshold,
    // as with a constant non-zero level; the mean is then 0.
    const float quietMean = static_cast<float>(Combined(quietLanes) / (quietCount + 1e-07));

    std::array<int, XL::kHistogramSlots> histogram{};
    const int events = XL::PeakEvents(magnitudes, threshold, histogram);
    bool isPeriodic = false;
    if (events >= 6 && events <= 40) {
        // The largest count of events in six neighbouring distances ending at j, and where.
        int best = 0;
        int bestPosition = 0;
        for (int j = kHistogramWindow; j < XL::kHistogramSlots; ++j) {
            int window = 0;
            // With j starting at 6 the first window covers slots 1 to 6, so slot 0 never counts.
            for (int d = std::max(j - kHistogramWindow + 1, 1); d <= j; ++d) {
                window += histogram[static_cast<std::size_t>(d)];
            }
            // Strictly greater, so among equal windows the one with the shortest distances wins.
            if (window > best) {
                best = window;
                bestPosition = j - 3;
            }
        }
        // At least half of the events must share the window: 12 events need a best count of 6.
        isPeriodic = events <= 2 * best && bestPosition > 4;
    }
    if (isPeriodic) {
        // Switching is slow in both directions. From -16 a periodic verdict lifts the count
        // straight to 0, and the sixth in a row sets the flag; from 4 it takes 21 verdicts the
        // other way to clear it.
        xl.periodicCount[ch] = std::max(xl.periodicCount[ch], -1) + 1;
        if (xl.periodicCount[ch] > 4) {
            xl.periodicCount[ch] = 4;
            xl.periodic[ch] = true;
        }
    } else {
        --xl.periodicCount[ch];
        if (xl.periodicCount[ch] < -16) {
            xl.periodicCount[ch] = -16;
            xl.periodic[ch] = false;
        }
    }

    float target = steadyTarget;
    if (xl.periodic[ch]) {
        const float floor =
            std::max(std::max(29000.0f - xl.lowMidEnvelope[ch], 3000.0f), 1.5f * quietMean);
        // Halfway between the present level and 1.5 times the quiet mean, but not below the floor.
        // With an envelope of 20000, a quiet mean of 4000 and a level of 16000, the floor is 9000
        // and the target 11000.
        target = std::max(floor, (1.5f * quietMean + xl.highClip[ch]) * 0.5f);
        // The lanes still hold the sum for the steady target, so they start again from zero.
        std::fill(std::begin(keptLanes), std::end(keptLanes), 0.0f);
        for (int i = 0; i < XL::kAheadFrames; ++i) {
            keptLanes[i % kLanes] += MinOf(target, magnitudes[i]);
        }
    }
    const double kept = Combined(keptLanes);
    // A total of 300000 of which 240000 is kept aims at a gain of 1.25. In silence the total is 0
    // and the gain heads for 0.
    xl.highGainStep[ch] =
        (static_cast<float>(total / (kept + 1e-08)) - xl.highGain[ch]) * kRampInverse;
    xl.highClipStep[ch] = (target - xl.highClip[ch]) * kRampInverse;
}

void AnalyzeMixReference(ExtraLoudnessClipper& xl, int c) {
    const auto ch = static_cast<std::size_t>(c);
    const auto limit = [](float v) { return MinOf(kFullScale, MaxOf(-kFullScale, v)); };
    float sumLanes[kLanes] = {};
    float highLanes[kLanes] = {};
    float overshootLanes[kLanes] = {};
    float inRangeLanes[kLanes] = {};
    for (int i = 0; i < XL::kMixFrames; ++i) {
        const float su = xl.mixSumRing[ch][static_cast<std::size_t>(i)];
        const float sh = xl.mixHighRing[ch][static_cast<std::size_t>(i)];
        sumLanes[i % kLanes] += std::fabs(su);
        highLanes[i % kLanes] += std::fabs(sh);
        const float both = std::fabs(limit(su) + limit(sh));
        overshootLanes[i % kLanes] += both;
        inRangeLanes[i % kLanes] += MinOf(kFullScale, both);
    }
    // The small terms make the ratio 1 in silence instead of undefined.
    const double r = (1e-05 + Combined(highLanes)) / (1e-05 + Combined(sumLanes));
    const double over =
        std::max((Combined(overshootLanes) + 1e-07) / (Combined(inRangeLanes) + 1e-07), 1.0);
    const double f2 = std::min(3.0 * r, 1.0);
    const double f11 = std::min(std::max(r, 1.0), 1.875);
    // Without overshoot the target is exactly 1. For r = 0.2 and over = 1.1 the factors are 0.6
    // and 1, which gives 0.36 * 2.5 * 0.1 + 1 = 1.09.
    const double target = f2 * f2 * 2.5 * f11 * (over - 1.0) + 1.0;
    xl.mixGainStep[ch] = (static_cast<float>(target) - xl.mixGain[ch]) * kRampInverse;
}

void AnalyzeReference(TwoBandLookaheadLimiter& limiter) {
    const int windowLength = limiter.windowLength;
    const int halfWindow = windowLength / 2;
    const int ringLength = 2 * windowLength;
    const int s = limiter.analysisStep;
    // The weight rises, stays at 1 and falls. A half window of 96 frames with a step of 32 gives a
    // rise of 32, a flat part from 32 to 64, a fall from 64 and a future part from 48. The rise
    // must come out above 0, as it is divided by.
    const int rise = (halfWindow - s) / 2;
    const int flat = s / 2;
    const int fallStart = rise + 2 * flat;
    const int futureStart = rise + flat;
    const float riseInverse = 1.0f / static_cast<float>(rise);
    // The window's frames, oldest first; the last one is the frame of the current call.
    int start = (limiter.writePos & ~1) - windowLength;
    if (start < 0) {
        start += ringLength;
    }
    // Per channel, one lane for the even frames and one for the odd ones; an odd window's
    // last frame comes after the lanes are combined.
    const int paired = halfWindow & ~1;
    float peakLanes[2][2];
    float weightedLanes[2][2] = {};
    float futurePeakLanes[2][2] = {};
    float futureLanes[2][2] = {};
    for (auto& lanes : peakLanes) {
        // The weighted low peak therefore never falls below kLowLimit, while the future peak
        // starts from 0.
        lanes[0] = lanes[1] = TwoBandLookaheadLimiter::kLowLimit;
    }
    const auto weightOf = [&](int j) {
        const auto frame = static_cast<float>(j);
        if (frame < static_cast<float>(rise)) {
            return frame * riseInverse;
        }
        if (frame >= static_cast<float>(fallStart)) {
            return 1.0f - (frame - static_cast<float>(fallStart)) * riseInverse;
        }
        return 1.0f;
    };
    const auto frameAt = [&](int j) {
        return static_cast<std::size_t>((start + 2 * j) % ringLength);
    };
    for (int j = 0; j < paired; ++j) {
        const float weight = weightOf(j);
        const int parity = j % 2;
        for (int c = 0; c < 2; ++c) {
            const float low = std::fabs(limiter.lowPartRing[frameAt(j) + c]);
            const float high = std::fabs(limiter.highPartRing[frameAt(j) + c]);
            peakLanes[c][parity] = MaxOf(weight * low, peakLanes[c][parity]);
            weightedLanes[c][parity] += weight * high;
            // The later part of the window is also measured without the weight, for the two
            // floors.
            if (j >= futureStart) {
                futurePeakLanes[c][parity] = MaxOf(low, futurePeakLanes[c][parity]);
                futureLanes[c][parity] += high;
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        float peak = std::max(peakLanes[c][0], peakLanes[c][1]);
        float futurePeak = std::max(futurePeakLanes[c][0], futurePeakLanes[c][1]);
        // A half window of 97 frames leaves frame 96 over; its sums go to lane 0.
        if (paired < halfWindow) {
            const int j = paired;
            const float weight = weightOf(j);
            const float low = std::fabs(limiter.lowPartRing[frameAt(j) + c]);
            const float high = std::fabs(limiter.highPartRing[frameAt(j) + c]);
            peak = std::max(peak, weight * low);
            weightedLanes[c][0] += weight * high;
            if (j >= futureStart) {
                futurePeak = std::max(futurePeak, low);
                futureLanes[c][0] += high;
            }
        }
        const float weightedHigh = weightedLanes[c][0] + weightedLanes[c][1];
        const float futureHigh = futureLanes[c][0] + futureLanes[c][1];
        const auto ch = static_cast<std::size_t>(c);
        // The held level follows a rise at once but falls by no more than kLowHeldFall per call.
        const float target =
            std::max(peak + 1.0f, limiter.lowHeld[ch] - TwoBandLookaheadLimiter::kLowHeldFall);
        limiter.lowHeld[ch] = target;
        // Both levels reach their targets after s / 2 steps: with s = 32 each step is a sixteenth
        // of the distance.
        const float perCall = 2.0f / static_cast<float>(s);
        limiter.lowLevelStep[ch] = (target - limiter.lowLevel[ch]) * perCall;
        limiter.lowFloor[ch] = futurePeak;
        limiter.highLevelStep[ch] =
            (weightedHigh * TwoBandLookaheadLimiter::kHighScale / static_cast<float>(s) + 1.0f -
             limiter.highLevel[ch]) *
            perCall;
        limiter.highFloor[ch] =
            futureHigh * TwoBandLookaheadLimiter::kHighScale / static_cast<float>(s);
    }
}

} // namespace quorvane
