#pragma once

#include "dsp/FftBandPassFilter.h"
#include "dsp/LinearPhaseSplit.h"
#include "dsp/SpectralClipper.h"
#include "pipeline/DelayLine.h"
#include "pipeline/LevelGuards.h"
#include "pipeline/StageLoops.h"

#include <array>

// Bass protection and deep-bass protection: the per-value stages that keep the low
// frequencies from eating the headroom of the final limiter and the extra-loudness clipper.
//
// Bass protection splits the signal at about 150 Hz (75 Hz in two-step mode), hard-clips the
// low part at a level that rises while the highs are loud, and lets a clipper pair take out
// what the clip added above the unclipped spectrum; optionally the deepest bass is boosted and
// soft-clipped on a sine curve, and in two-step mode a second split at 150 Hz follows.
// Deep-bass protection soft-clips the bass below about 75 Hz at a fixed level (or, in
// difference mode, outputs only what that clip removes).
//
// Units: values on the 16-bit scale, interleaved left, right; levels in sample units. The
// latencies are those of the filters and pairs in the path (Latency*). The processing objects
// belong to the Processor; this record holds their roles, the coefficients and the envelopes.
// Single caller; nothing is allocated after construction.

namespace quorvane {

// The settings the coefficients come from, after the stage-switch derivation.
struct BassProtectionConfig {
    float clipLevel = 140.0f;               // "Bass protection - Clip level", percent of full scale
    float boostPercent = 0.0f;              // "Bass protection - Deep bass boost", percent
    float raiseAbove = 150.0f;              // "... - Raise clip level if highs get above", percent
    float maximumRaise = 35.0f;             // "... - Maximum clip level raise", percent
    float deepProtectionValue = 0.6366197f; // "Extra loudness - Deep bass protection - Value"
    bool deepProtectionDifference = false;
    bool finalLimiterStage = false;
    float limiterInputGain = 1.0f; // the gain ahead of the final limiter, linear
    float extraLoudness = 0.0f;    // amount in force
    bool twoSteps = false;         // bassTwoSteps
    bool deepBassBoost = false;    // the switch: boost in force
    bool lowLatency = false;
    int quality = 1;
};

class BassProtection {
public:
    static constexpr float kHalfPi = 1.5707964f;
    static constexpr float kLowestPreAmp = 0.01f; // a pre-amp of 0 would make the level infinite

    // Filter edges and coefficients of the settings; every refresh.
    void Configure(const BassProtectionConfig& s, float sampleRate);
    // Overlap shifts and layouts (quality or latency-mode change), then the transform sizes
    // (latency-mode change only).
    void ConfigureBlocks(bool lowLatency, int quality);
    void ConfigureSizes(bool lowLatency);
    // Objects whose stage is off are marked so that their buffers restart from silence; a
    // part that comes back on restarts its objects' streams and delay line at once.
    void FollowSwitches(bool bassStage, bool deepBoost, bool twoSteps, bool deepProtection);

    // Bass protection, with its optional steps, of `count` (at most kLevelBlock) values in
    // place, channels alternating from firstChannel (0 left, 1 right); or of one value.
    void ProtectBass(float* values, int count, int firstChannel);
    float ProtectBass(float x, int c);
    // Deep-bass protection of `count` values in place, or of one value.
    void ProtectDeepBass(float* values, int count);
    float ProtectDeepBass(float x);

    // Latencies, in interleaved values, of the parts in the path.
    int LatencyBass() const;
    int LatencyDeepBass() const;

    // Objects, owned by the Processor
    FftBandPassFilter* bassSplit = nullptr;      // 150 Hz split (75 Hz in two-step mode)
    FftBandPassFilter* bassSplit2 = nullptr;     // the second step's 150 Hz split
    FftBandPassFilter* deepBassSplit = nullptr;  // 75 Hz split ahead of the deep-bass boost
    FftBandPassFilter* deepBassSmooth = nullptr; // low-pass of the soft-clipped boost
    FftBandPassFilter* dbpSplit = nullptr;       // deep-bass protection's 75 Hz split (edges)
    FftBandPassFilter* dbpSmooth = nullptr;      // low-pass of its soft clip
    // The split deep-bass protection runs: its low part goes through a hard knee on its own,
    // so it comes from a split whose output does not depend on block boundaries, with
    // dbpSplit's delay.
    LinearPhaseSplit dbpBand{12, 1024, 4096};
    ClipperPair bassClipPair;
    ClipperPair bassClipPair2;
    DelayLine* deepBassDelay = nullptr; // the boost's high part, for deepBassSmooth's latency
    DelayLine* dbpDelay = nullptr;      // deep-bass protection's high part, for dbpSmooth's

    // Coefficients, set by Configure
    float bassClipBase = 0.0f;   // clip level of the low part, sample units
    float highsScale = 0.0f;     // highs envelope to the clip-level raise
    float raiseStart = 0.0f;     // 1 - raiseAbove / 100: the raise starts at a = raiseAbove / 100
    float raiseLimit = 1.0f;     // 1 + maximumRaise / 100
    float deepBoostGain = 0.0f;  // output scale of the boost's sine curve
    float deepBoostDrive = 0.0f; // input scale of the boost's sine curve
    float dbpLevel = 0.0f;       // deep-bass protection's soft-clip level
    float dbpDrive = 0.0f;       // its input scale
    bool deepBassBoost = false;  // the boost step runs
    bool twoSteps = false;       // the second split runs
    bool dbpDifference = false;  // deep-bass protection outputs only what it removes

    // Per-channel state
    std::array<float, 2> highsEnvelope{};  // mean |highs| of the first split
    std::array<float, 2> highsEnvelope2{}; // and of the second
    std::array<float, 2> clipLevel{};      // the first split's clip level of the last value
    // The parts that ran after the last refresh: bass split, boost, second step, deep bass.
    std::array<bool, 4> partsOn{};

private:
    // One split, clip and clipper pair over a block; `level` (if given) keeps the clip level.
    void ClipStep(FftBandPassFilter& split, ClipperPair& pair, std::array<float, 2>& envelope,
                  std::array<float, 2>* level, float* values, int count, int firstChannel);

    // Work areas of one block, kept here so that no block clears them.
    struct BlockWork {
        float low[kLevelBlock];       // a split's low band
        float dry[kLevelBlock];       // its input of the same moment
        float reference[kLevelBlock]; // the clipper pair's reference
        float envelope[kLevelBlock];  // the highs' envelope after each value
        float level[kLevelBlock];     // the bass clip level of each value
    };
    BlockWork work;
};

} // namespace quorvane
