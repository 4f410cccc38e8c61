#pragma once

#include "dsp/ProcessingObject.h"

#include <memory>

// Stereo image processor: works on the stereo spectrum bin by bin. The azimuth correction
// finds a time offset between the channels (a phase difference growing linearly with
// frequency) and shifts the left channel to line them up; the image steps amplify the phase
// difference of the channels against their mid, widen or narrow their level difference,
// add a fixed phase shift to the right channel, and move the image towards mono or towards
// pure difference.
//
// Layout: chunked, half overlap (ov = N/2) with the linear window; latency 2N - 64 floats
// through PushChunk / PullChunk (1984 at the chain's N = 1024). Constructed with N = 2048.
// Levels on the 16-bit scale, slopes in radians per bin (a slope s shifts by s N / (2 pi)
// frames). Single caller at a time; nothing is allocated after construction.
//
// Per block, for the complex bins 0 < k < N/2 (L, R the channels, M = (L + R) / 2); bin 0,
// the Nyquist bin N/2 and the carried means are real and follow the real-pair rule below:
//   Azimuth (azimuthOn, azimuthAllowed, azimuthLimit > 0): c = fs / (47600 N); the slope is
//   limited to smax = min(azimuthLimit c, pi/2) (beyond pi/2 per bin the slope aliases) and
//   moves by at most ds = azimuthSpeed c per block after a decay of 1 - azimuthSpeed / 512.
//   Candidate slopes on a grid through 0 (step 0.0015, 0.00225 or 0.003 rad per bin for
//   overlap shift 0, 1, 2) cover [-smax - 0.003, smax + 0.003]; the cost of a slope is the
//   sum of |wrap(k s + p_k)| min(|L_k|, |R_k|) over the search bins, p_k the phase of R_k
//   against L_k modulo pi. The interior candidate with the smallest cost relative to the
//   lower of the highest costs on either side wins; below a quotient of 0.75 it counts as a
//   detection, refined between its neighbours when both lie above it. A flat cost curve
//   (silence, or no usable phase) detects nothing. L_k is then rotated by e^(-i k slope).
//   The grid through 0 lets identical channels detect exactly 0, and keeps positive and
//   negative offsets symmetric.
//   Search bin limit (chosen here): bins below min(N/2, the bin of 8000 Hz, 0.2 / step). Above
//   8 kHz programme content is mostly decorrelated (reverb, cymbals) and carries little of
//   an inter-channel delay; and keeping k * step at or below 0.2 rad keeps the cost curve
//   smooth across neighbouring candidates at every used bin, so the refinement between
//   them stays valid. At N = 1024 and 44100 Hz: 133 bins (5.7 kHz), 88, 66 for the shifts.
//   Phase step (imageOn): q = ((|L| + |R|) / 2) / |M|; above 40000 the mid's direction is
//   first blended towards L. The amplification a is 1 up to bin 6, rises to phaseAmplifier
//   over bins 7 .. 12 (when phaseAmplifier > 1) and is phaseAmplifier elsewhere. With
//   centerBass (chosen here) a is 0 up to 120 Hz and rises linearly to its full value at
//   240 Hz: the channels of the lowest octave take the mid's phase (the bass stays centred,
//   as it must for mono and FM multipath compatibility, and phase differences down there
//   are hardly localised), and the octave above fades in so the low-mids keep their width.
//   f = a separationGain / ((1 - maxAngle) q / maxAngle + 1) (0 when maxAngle <= 0.001);
//   each channel takes the direction of M (1 - f) |X| / |M| + X f at its own magnitude.
//   Width (widthAmplifier outside (0.991, 1.009)): d = ||L| - |R|| / (|L| + |R|) becomes v
//   (min(1, w d), and for w > 1 ((1 - v) + (1 - (1 - d) / w)) v); the louder channel takes
//   (1 + v) (|L| + |R|) / 2, the quieter (1 - v) (|L| + |R|) / 2.
//   Extra phase (imageOn, |extraPhase| >= 0.01): R times e^(-i pi extraPhase).
//   Mono/stereo (|monoStereo| >= 0.01): with m = min(|L|, |R|), each |X| becomes
//   (|X| - m)(1 + v) + m for v <= 0 (-1: equal magnitudes) or |X| - m v for v > 0 (+1: the
//   smaller one vanishes).
//   Every image step needs imageOn: an instance that only corrects the azimuth leaves the
//   image alone, so the chain never applies the image twice (see the pipeline).
//   Bins whose |L| + |R| is below 1e-3 (digital silence) are left as they are, and q is
//   bounded, so no step can produce a non-finite value.
//   Carried DC (chosen here): the two frame means are treated as a real bin 0. A real pair
//   has no phase to turn, and flipping a mean's sign to the mid's (what the phase formula
//   does to a real pair) would jump from block to block at the block rate; so the phase step
//   scales the means' side instead: each mean becomes mid + f (mean - mid), with bin 0's f
//   (at most 1 there: centre bass makes it 0, a mono DC). The extra phase multiplies the
//   right mean by cos(pi extraPhase), the real part of the rotation (a polarity inversion
//   at 1, nothing at a quarter turn, as for any phase shifter at DC). Width and mono/stereo
//   act on the magnitudes of the means and keep their signs. Bin 0 and the Nyquist bin take
//   the same rule (bin 0 and N/2 are real too), and the azimuth rotation leaves the Nyquist
//   bin its real part, cos(N/2 slope) times its value.
//   Self-adjustment: separationGain (starting at 1, so that neutral settings are exact from
//   the first block) moves by 0.01 per block towards holding the level-weighted phase-spread
//   share after the phase step, divided by sqrt(maxAngle), within 2.5 % of maxSeparation.
//
// An instance with nothing to do (no azimuth correction, no image step that changes a bin)
// skips its transforms and passes the block as the exact delay the processing would give.

namespace quorvane {

class StereoImageProcessor : public ProcessingObject {
public:
    static constexpr int kMaxCandidates = 2200; // pi / 0.0015 and margins, a multiple of 8

    StereoImageProcessor();

    void Reset() override;
    void ProcessBlock() override;

    // Parameters, written by the settings derivation and the pipeline
    float phaseAmplifier = 1.0f; // "Image phase amplifier", factor
    float widthAmplifier = 1.0f; // "Image width amplifier", factor
    float extraPhase = 0.0f;     // "Extra phase shift", half turns
    float maxAngle = 1.0f;       // "Image phase amplifier maximum angle", fraction of 180 deg
    float maxSeparation = 1.0f;  // "... maximum separation strength", fraction
    float monoStereo = 0.0f;     // "Mono or stereo only", -1 mono only .. +1 stereo only
    bool centerBass = false;     // "Center bass"
    bool azimuthAllowed = true;  // second switch of the azimuth correction
    float azimuthLimit = 0.0f;   // "AZIMUTH limit"; 0 or less: no correction
    float azimuthSpeed = 0.0f;   // "AZIMUTH change speed"
    bool azimuthOn = true;       // this instance corrects the azimuth (set by the pipeline)
    bool imageOn = true;         // this instance shapes the image (set by the pipeline)

    // Running state
    float azimuthDetected = 0.0f;    // slope detected in the last detecting block, rad/bin
    bool azimuthValid = false;       // the last block detected a slope
    float azimuthMax = 0.0f;         // smax of the last block, rad/bin
    float azimuthApplied = 0.0f;     // slope applied in the last block, rad/bin
    float detectionQuality = 100.0f; // quotient of the last search; below 0.75 detects
    float separationGain = 1.0f;     // self-adjusting factor of the phase amplifier
    float phaseMeasure = 0.0f;       // level-weighted phase spread of the last block
    float phaseMeasureSum = 0.0f;    // level sum of the last block

    // Display values: block averages of the phase-spread share (level - |M|) / level before
    // and after the phase step, and of the level-difference share ||L| - |R|| / (|L| + |R|)
    // before and after the width step.
    float phaseSpreadBefore = 0.0f;
    float phaseSpreadAfter = 0.0f;
    float levelDifferenceBefore = 0.0f;
    float levelDifferenceAfter = 0.0f;

    // Working storage
    std::unique_ptr<SpectrumFrame[]> spectrum;         // 8192 bins
    alignas(16) float analysisTail[kMaxFftSize] = {};  // overlap store of the analysis
    alignas(16) float synthesisTail[kMaxFftSize] = {}; // overlap store of the synthesis

    // The search's bin limit at the current size, rate and overlap shift.
    int AzimuthSearchBins() const;
    // The candidate grid step for the current overlap shift, rad per bin.
    float AzimuthSearchStep() const;
    // The detected slope between a chosen candidate and its neighbours (their costs below,
    // centre, above), refined only when both neighbours lie above the centre.
    static float RefineSlope(float slope, float step, float below, float centre, float above);

private:
    bool PhaseStepChanges() const;
    bool WidthStepOn() const;
    bool ExtraPhaseStepOn() const;
    bool MonoStereoStepOn() const;
    void AdjustSeparationGain();
    void CorrectAzimuth();
    float SearchSlope(int bins, float limit, bool& detected);
    void ShapeImage();
    void PassBlock();

    // Image work areas: per-bin phase amplification and the terms of the block's measures
    alignas(16) float binAmplification[kMaxFftSize / 2 + 4] = {};
    alignas(16) float termLevel[kMaxFftSize / 2] = {};
    alignas(16) float termSpreadBefore[kMaxFftSize / 2] = {};
    alignas(16) float termSpreadAfter[kMaxFftSize / 2] = {};
    alignas(16) float termDifferenceBefore[kMaxFftSize / 2] = {};
    alignas(16) float termDifferenceAfter[kMaxFftSize / 2] = {};

    // Search work areas
    alignas(16) float searchWeight[kMaxFftSize / 2] = {};
    alignas(16) float searchPhase[kMaxFftSize / 2] = {};
    alignas(16) float candidateCost[kMaxCandidates] = {};
    alignas(16) float costBefore[kMaxCandidates] = {};
};

} // namespace quorvane
