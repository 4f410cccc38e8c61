#pragma once

// The band layouts of MultibandDynamics: what tells them apart (band split, targets, clip
// ratios and level rule), as constant tables indexed by the layout count. Internal to the
// multiband stage: its class, its level-control kernel and that kernel's reference.

#include "dsp/MultibandDynamics.h"

namespace quorvane::multiband_detail {

inline constexpr int kMaxBands = MultibandDynamics::kMaxBands;

// ---- layouts ----

// How a layout detects the level its gain rule holds to the target.
enum class Detector {
    ownLevel,      // |x| of the band
    envelopes,     // the two-band layout: |x| and slow, medium and fast followers of it
    neighbourhood, // the ten-band layout: |x| or a share of the three-band neighbourhood sum
};

// Everything that tells the band layouts apart. Per-band arrays start at band 1.
struct LayoutTable {
    // Level-control defaults.
    float upSpeed;   // gain recovery rate, per frame
    float downSpeed; // share of the way to the required gain, per frame
    // Targets: the spreads scaled so that the first scaledSpreads bands share kTargetBudget,
    // or fixedTarget in every band when that is above 0.
    float spreads[kMaxBands];
    int scaledSpreads;
    float fixedTarget;
    float clipRatios[kMaxBands]; // clip level / target; 20 or more: no clipping
    bool clippingOn;
    float aboveTop; // share of the target added to the detected level
    float finalLimiterClipping;
    // Band split: two bands handing over between splitLowHz and splitHighHz, or octave bands
    // flat around fc(b) that hand over from upperFactor * fc(b) to lowerFactor * fc(b + 1).
    bool twoBand;
    float splitLowHz;
    float splitHighHz;
    double lowerFactor;
    double upperFactor;
    double centreHz[kMaxBands]; // fc(b), the band's nominal frequency
    // Level rule.
    Detector detector;
    float neighbourWeights[kMaxBands]; // neighbourhood: share of the sum that counts as own
    bool coupledLowBands;              // bands 1 and 2 may not drift far apart
    bool secondLeans;                  // band 2 leans towards band 1's gain when that is lower
};

// Target spreads share 49152, one and a half times full scale.
inline constexpr float kTargetBudget = 49152.0f;

// B - 1 octave bands, the highest ending at 22050 Hz, sharing the target budget evenly.
inline constexpr LayoutTable OctaveLayout(int layout) {
    LayoutTable t{};
    t.upSpeed = 5e-05f;
    t.downSpeed = 0.03f;
    t.scaledSpreads = layout - 1;
    t.fixedTarget = 0.0f;
    t.clippingOn = true;
    t.aboveTop = 0.0f;
    t.finalLimiterClipping = 2.5f;
    t.twoBand = false;
    t.lowerFactor = 0.9;
    t.upperFactor = 1.1;
    for (int b = 1; b < layout; ++b) {
        t.spreads[b - 1] = 1.0f;
        t.clipRatios[b - 1] = 1.5f;
        t.centreHz[b - 1] = 22050.0 / static_cast<double>(1 << (layout - b - 1));
    }
    t.detector = Detector::ownLevel;
    t.coupledLowBands = false;
    t.secondLeans = false;
    return t;
}

// Layout 3, the pre compressor: two slow bands crossing over between 500 and 4410 Hz.
inline constexpr LayoutTable kTwoBands = {
    .upSpeed = 5e-06f,
    .downSpeed = 0.00025f,
    .spreads = {9.0f, 3.66666f},
    .scaledSpreads = 2,
    .fixedTarget = 0.0f,
    .clipRatios = {1.5f, 1.5f},
    .clippingOn = false,
    .aboveTop = 0.0f,
    .finalLimiterClipping = 2.5f,
    .twoBand = true,
    .splitLowHz = 500.0f,
    .splitHighHz = 4410.0f,
    .lowerFactor = 0.0,
    .upperFactor = 0.0,
    .centreHz = {1227.5, 4910.0}, // half and twice the crossover at 2455 Hz
    .detector = Detector::envelopes,
    .neighbourWeights = {},
    .coupledLowBands = false,
    .secondLeans = true,
};

// Layout 6: five octave bands with wide hand-overs.
inline constexpr LayoutTable kWideOctaves = [] {
    LayoutTable t = OctaveLayout(6);
    t.lowerFactor = 0.75;
    t.upperFactor = 1.25;
    return t;
}();

// Layout 8, the noise gate: seven fast octave bands held to a fixed low level.
inline constexpr LayoutTable kNoiseGate = [] {
    LayoutTable t = OctaveLayout(8);
    t.upSpeed = 0.00015f;
    t.downSpeed = 0.2f;
    t.fixedTarget = 32.768f;
    t.clipRatios[0] = 20.0f; // the lowest gate band never clips
    t.aboveTop = 1.0f;
    t.finalLimiterClipping = 1.0f;
    return t;
}();

// Layout 10: nine octave bands, the two lowest held together.
inline constexpr LayoutTable kNineOctaves = [] {
    LayoutTable t = OctaveLayout(10);
    t.coupledLowBands = true;
    return t;
}();

// Layout 11, the multiband compressor and the stereo boost: ten bands, octaves up to
// 5.5 kHz and then 10 and 15 kHz; bands 9 and 10 sit on top of the target budget.
inline constexpr LayoutTable kTenBands = [] {
    LayoutTable t = OctaveLayout(11);
    t.downSpeed = 0.0004f;
    constexpr float spreads[kMaxBands] = {5.5f,  6.4f, 6.9f, 7.1f, 7.0f,
                                          6.45f, 5.8f, 5.1f, 3.8f, 1.6f};
    constexpr float clipRatios[kMaxBands] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f,
                                             2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    // A missing neighbour of the outer bands is taken as kMissingNeighbour of the band.
    constexpr float weights[kMaxBands] = {0.2185792f, 0.2185792f, 0.2185792f, 0.2185792f,
                                          0.2384501f, 0.2583209f, 0.2781917f, 0.3179334f,
                                          0.3576751f, 0.3974168f};
    for (int i = 0; i < kMaxBands; ++i) {
        t.spreads[i] = spreads[i];
        t.clipRatios[i] = clipRatios[i];
        t.neighbourWeights[i] = weights[i];
    }
    t.scaledSpreads = 8;
    t.centreHz[8] = 10000.0;
    t.centreHz[9] = 15000.0;
    t.detector = Detector::neighbourhood;
    t.coupledLowBands = true;
    return t;
}();

// Indexed by the layout count B, 2 .. 11.
inline constexpr LayoutTable kLayouts[MultibandDynamics::kBandSlots + 1] = {
    {},
    {},
    OctaveLayout(2),
    kTwoBands,
    OctaveLayout(4),
    OctaveLayout(5),
    kWideOctaves,
    OctaveLayout(7),
    kNoiseGate,
    OctaveLayout(9),
    kNineOctaves,
    kTenBands,
};

inline constexpr float kMissingNeighbour = 2.2875f / 3.0f;

// The two-band layout's level followers of |x|: slow, medium and fast one-pole averages.
inline constexpr float kSlowIn = 0.000176775f, kSlowKeep = 0.99995f;
inline constexpr float kMediumIn = 0.00176775f, kMediumKeep = 0.9995f;
inline constexpr float kFastIn = 0.0176775f, kFastKeep = 0.995f;

} // namespace quorvane::multiband_detail
