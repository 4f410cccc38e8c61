#pragma once

#include "dsp/FftBandPassFilter.h"
#include "dsp/SpectralClipper.h"
#include "pipeline/LevelGuards.h"
#include "pipeline/StageLoops.h"

#include <vector>

// The final limiter: the last level stage of the chain, on by default. In the full variant it
// splits the value into three bands, clips the low band below about 135 Hz and smooths it, adds
// the middle band in two clamped halves and clips the high band at a level that falls while
// the signal is loud; the sum is held at full scale and two or three clipper pairs then take
// out, band by band, what the clipping added above the spectrum of the limiter's own input.
//
// Units: values on the 16-bit scale, interleaved left, right. Latency: bandDelay (full variant)
// plus the pairs in the path (Latency()). The processing objects belong to the Processor.
// Single caller; nothing is allocated after construction.

namespace quorvane {

// The band split's loops over the values, for their test and benchmark: the low band's clip
// (w = the value above the low split plus the clipped low band, held at 29000), the high
// band's clip at a level that falls as the value grows, and the bands' sum (r). `Picked` is
// the set SplitBands runs (AVX's wider vectors where the processor has them), `Vector` the
// build's vector path, `Reference` the same operations written out value by value; all
// agree bit for bit, values that are not numbers included.
namespace final_limiter_detail {
struct SplitLoops {
    void (*lowBand)(const float* dry, const float* low, float* w, int count, float clipLevel);
    void (*highBand)(const float* delayed, const float* m, float* h, int count);
    void (*sumBands)(const float* w, const float* m, const float* h, float* r, int count);
};
const SplitLoops& PickedSplitLoops();
const SplitLoops& VectorSplitLoops();
const SplitLoops& ReferenceSplitLoops();
} // namespace final_limiter_detail

// The settings the limiter's configuration comes from, after the stage-switch derivation.
struct FinalLimiterConfig {
    bool lowLatency = false;
    bool bassProtectionStage = false;
    bool bandSplit = true;      // full variant: quality 0 or 1, or the alternate limiter
    bool secondPair = true;     // no extra loudness after the limiter
    float inputGain = 1.0f;     // limiterInputGain of the stage switches, linear
    bool difference = false;    // "Final Limiter" / "Difference"
    bool topLimitOn = false;    // "Output Filter" / "Enabled"
    float lowpassHz = 15000.0f; // the output filter's "Lowpass filter" edge
};

class FinalLimiter {
public:
    static constexpr int kRingLength = 16384; // values of input history
    static constexpr int kRingMask = kRingLength - 1;

    FinalLimiter();

    // Filter edges, the band clip level and the pairs' limits; every refresh.
    void Configure(const FinalLimiterConfig& s, float sampleRate);
    // Overlap shifts and layouts (quality or latency-mode change), then the sizes.
    void ConfigureBlocks(bool lowLatency, int quality);
    void ConfigureSizes(bool lowLatency);
    // A switched-off limiter (or band split) is marked so that its buffers restart from
    // silence; when it comes back on its objects' streams and its ring restart at once.
    void FollowSwitches(bool stage, bool bandSplitRuns);
    // Once the objects are in place: the two splits frame the same values alike, so the low
    // split takes the analysis of the middle one (the wider band), which runs first.
    void ShareAnalyses();

    // `count` (at most kLevelBlock) values in place, channels alternating from firstChannel.
    // `scaled` receives the limiter's inputs, the values times the pre-amp, which the
    // transmitter's history keeps.
    void ProcessBlock(float* values, float* scaled, int count, int firstChannel);
    // One value of channel c.
    float Process(float v, int c, float& scaled);

    // The band split of the full variant alone (the values R before the clipper pairs), for
    // values x that are already scaled by the pre-amp.
    void SplitBands(const float* x, float* r, int count);
    float SplitBands(float x);

    int Latency() const;

    // Objects, owned by the Processor
    FftBandPassFilter* lowSplit = nullptr;   // flLowSplit: below about 135 Hz
    FftBandPassFilter* lowSmooth = nullptr;  // flLowSmooth: low band up to about 500 Hz
    FftBandPassFilter* midSplit = nullptr;   // flMidSplit: below about 4.5 kHz
    FftBandPassFilter* midSmooth = nullptr;  // flMidSmooth: the middle band's lower edge
    FftBandPassFilter* highSmooth = nullptr; // flHighSmooth: the high band's lower edge
    ClipperPair clipPair1;
    ClipperPair clipPair2;
    ClipperPair clipPair3;

    // Parameters, set by Configure
    float inputGain = 1.0f;         // ahead of the limiter, linear
    float bandClipLevel = 24000.0f; // L: clip level of the low band, sample units
    bool bandSplit = true;          // full variant
    bool secondPair = true;         // the middle pair runs
    bool difference = false;        // output what the limiter removes
    int bandDelay = 0;              // values: lat(lowSplit) + lat(lowSmooth)

    // Running state
    std::vector<float> limiterRing; // the limiter's input, kRingLength values
    int limiterPos = 0;             // next position in limiterRing
    bool stageOn = false;           // the limiter and its band split ran after the last refresh
    bool splitOn = false;

    // Work areas of one block, each written for the block's values before it is read
private:
    float scaledWork[kLevelBlock];    // the values times the pre-amp
    float limitedWork[kLevelBlock];   // R and the pairs' results
    float referenceWork[kLevelBlock]; // the limiter's input, delayed as far as the pair
    float lowWork[kLevelBlock];       // the band split's bands and their dry values
    float lowDryWork[kLevelBlock];
    float lowBandWork[kLevelBlock];
    float midWork[kLevelBlock];
    float midDryWork[kLevelBlock];
    float highWork[kLevelBlock];
};

} // namespace quorvane
