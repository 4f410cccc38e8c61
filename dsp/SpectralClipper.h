#pragma once

#include "dsp/SpectralPairStage.h"

// Spectral clipper: limits the spectrum of a processed (clipped or limited) signal against
// the spectrum of its reference, the same signal before the clipper, so that the clipping
// products that rise above the reference are removed and the rest passes.
//
// Clippers always work in linked pairs, one audio channel per object:
//
//   Input. Each object takes two floats per frame of its channel: first the processed value
//   (its left slot), then the reference value of the same moment (its right slot). Channel 0
//   (left) goes into the pair's first object, channel 1 (right) into the second one.
//
//   Output. Only the second object writes output: after the take-over its ring holds the
//   pair's stereo result, the first object's limited channel on the left and its own on the
//   right. It is read one float per call, interleaved left, right. The first object's ring
//   stays silent.
//
//   Protocol per call, for the value of channel c (ClipperPair::Process does exactly this):
//     object c .PushSampleGated(processed, true); object c .PushSampleGated(reference, true);
//     second   .PullSample(out, false);
//   Calls alternate strictly left, right, so both objects complete their blocks in the same
//   frame, the first one (on the left call) before the second one (on the right call), as
//   the second one reads the first one's spectrum.
//
//   Latency: the result leaves the pair 2N floats (N frames) after its inputs went in; this
//   is latencyFloats of either object. The reference handed in must be aligned with the
//   processed value, and a caller that needs the reference again afterwards delays it by
//   latencyFloats.
//
//   Set-up by the caller: both objects the same N (SetFftSize), overlapShift 0
//   (ConfigureBlocks(0)), the same sampleRate; then the link (LinkClipperPair or
//   ClipperPair::Link: outputByPartner on the first, takeOverPartner, partnerSpectrum and
//   partnerMean on the second, rangesOn on both) and the limits of the stage (boundaryFactor,
//   boostLimit, rangeMode, topLimitOn, topFrequency, the same on both). Links survive size
//   changes; Reset clears them. buffersValid false on both restarts the pair from silence.
//
// The full band is bins 0 .. N/2: the Nyquist bin N/2 is limited and taken over like the
// others and goes into the synthesis, since leaving it out would take the component at half
// the rate out of every block (and a pair of equal signals would no longer pass as a pure
// delay); the bins above it are implied by the real inverse.
//
// Normal mode, per block. The bins [0, top) (see ProcessedTop) are split into the ranges
// {0}, [1, N/256), [N/256, N/128), [N/128, bin of 5500 Hz), [5500 Hz, 11000 Hz),
// [11000 Hz, top). |x| is the complex magnitude with 1e-9 added under the root. In every
// bin the processed value is multiplied by g = min(1, a * |reference| / |processed|), where
// the allowance a of the bin's range is
//   - 1 (the plain rule: the processed bin never exceeds its reference), unless
//   - bounded excess: with boundaryFactor > 0 and the range's level ratio
//     r = sum |processed| / sum |reference| at most boundaryFactor, a = clamp(r, 1,
//     1 + max(boostLimit, 0)). A range that is louder than its reference by no more than
//     boundaryFactor carries a level raise of the chain (the extra-loudness mixing gain, the
//     punch), not clipping products, and keeps that raise up to 1 + boostLimit; a range
//     louder than that is dominated by products and gets the plain rule. boundaryFactor 0
//     gives the plain rule everywhere. Either way no processed bin ever exceeds
//     (1 + max(boostLimit, 0)) times its reference, and with a = 1 never its reference.
// Soft knee (rangeMode != 1): with T = max(0.025 * the largest sum of two neighbouring
// reference magnitudes, 15000), every bin from N/128 up (the bass below N/128 is protected:
// its bins are fundamentals, not products) whose limited magnitude m lies below T is
// attenuated further by clamp(m / T, 0.5, 1)^e with e = min(|rangeMode - 1|, 4): untouched
// from T up, a knee between T/2 and T, a constant 2^-e below T/2. The residue of clipping
// products between the strong partials falls below T; the output magnitude stays monotonic
// in the input and never exceeds the plain rule's. Then, with takeOverPartner, the stereo
// result is assembled (left: the partner's limited processed bins and mean; right: this
// object's), and with topLimitOn the bins are faded out by the low-pass ramp of the band-pass
// filter ending at topFrequency and removed above it.
//
// Iterative mode (iterativeClip): the object clips both of its slots as audio channels,
// against themselves. The frame is analysed unwindowed with its DC (windowAtSynthesis is
// set), the spectrum U is saved, and each pass takes the spectrum to the time domain,
// clips every value at a level L, transforms it back and limits each slot's bins against the
// same slot of U. Passes p = 0 .. 7 (0, 1, 4 .. 7 when overlapShift > 0; later passes refine
// less, so the cheaper quality drops the middle ones). Pass switches: all four on for
// p <= 2, only the third for p = 3, none from p = 4. Switch 0 pulls the clip level back to
// L = clipPullback * 32767 (early passes aim low, since the limiting regrows the peaks);
// otherwise L = 32767. Switches 1 to 3 stand for the groups [N/128, 5500 Hz), [5500 Hz,
// 11000 Hz), [11000 Hz, top): in a switched group a bin above its reference gets the steep
// gain min(1, |U| / |clipped|)^clipFactor, so products die out in few passes; otherwise and
// below N/128 the plain rule. Every pass sets clipPullback 0.95 and clipFactor 3.5. The last
// passes use the plain rule, so the result never exceeds U in any bin. With rangesOn false
// the passes only clip. Take-over and end ramp follow as in the normal mode.
//
// With rangesOn false in the normal mode the object only re-synthesizes: a pure delay of
// both slots, or the pair's two processed channels with the take-over.

namespace quorvane {

class SpectralClipper : public SpectralPairStage {
public:
    explicit SpectralClipper(int log2Size);

    void ProcessBlock() override;

    // Limiting state of the last block (for tests and meters)
    float lastThreshold = 0.0f; // soft-knee threshold T

    // Iterative mode: the unclipped spectrum of the current block, bins 0 .. N/2.
    std::unique_ptr<SpectrumFrame[]> savedSpectrum;

    // The limiting ranges: bin 0, bass, low-mid, mid, presence and top.
    static constexpr int kRanges = 6;
    // Adds to processedSums[r] and referenceSums[r] the magnitudes of the bins
    // [begins[r], ends[r]) of each range r (empty ranges allowed, ranges in ascending order),
    // each sum in the order of its bins; RangeSumsReference does it range after range, with
    // the same bits.
    static void RangeSums(const float* processed, const float* reference, const int* begins,
                          const int* ends, double* processedSums, double* referenceSums);
    static void RangeSumsReference(const float* processed, const float* reference,
                                   const int* begins, const int* ends, double* processedSums,
                                   double* referenceSums);

private:
    void LimitRanges();
    void RunIterativePasses();
    void TakeOverPartner();
    void ApplyEndRamp();

    // Work areas of the limiting, bins 0 .. N/2; the iterative mode uses all six.
    static constexpr int kWorkBins = kMaxFftSize / 2 + 4;
    alignas(16) float processedMagnitude[kWorkBins] = {};
    alignas(16) float referenceMagnitude[kWorkBins] = {};
    alignas(16) float binGain[kWorkBins] = {};
    alignas(16) float binGainRight[kWorkBins] = {};
    alignas(16) float clippedLeft[kWorkBins] = {};
    alignas(16) float clippedRight[kWorkBins] = {};
    int kneeBins[kWorkBins] = {}; // the bins the soft knee shapes in this block
};

// Links two clippers as a pair: `first` analyses and limits only, `second` reads its spectrum
// and mean and assembles the stereo output. Both get rangesOn, since a pair exists to limit.
void LinkClipperPair(SpectralClipper& first, SpectralClipper& second);

// A linked pair as the chain drives it; the objects belong to the Processor.
struct ClipperPair {
    SpectralClipper* first = nullptr;  // channel 0; analyses only
    SpectralClipper* second = nullptr; // channel 1; holds the stereo result

    void Link() { LinkClipperPair(*first, *second); }

    // One value of channel c (0 left, 1 right) with its reference; returns the pair's output
    // value of the same channel, latencyFloats later.
    float Process(float processed, float reference, int channel) {
        SpectralClipper& own = channel == 0 ? *first : *second;
        own.PushSampleGated(processed, true);
        own.PushSampleGated(reference, true);
        float out = 0.0f;
        second->PullSample(out, false);
        return out;
    }

    // The pair's latency in interleaved values (the chain's lat(first object of the pair)).
    int LatencyFloats() const { return first->latencyFloats; }

    // Size, overlap shift 0 and rate for both objects, as the stages need them.
    void Configure(int log2Size, float rate) {
        for (SpectralClipper* c : {first, second}) {
            c->sampleRate = rate;
            if (c->fftSizeLog2 != log2Size || c->overlapShift != 0) {
                c->overlapShift = 0;
                c->SetFftSize(log2Size);
            }
        }
    }

    // The same limits on both objects.
    template <class Setter> void ForBoth(Setter&& set) {
        set(*first);
        set(*second);
    }

    // A pair whose stage is off restarts from silence when the stage comes back.
    void KeepBuffersIf(bool stageOn) {
        first->buffersValid = first->buffersValid && stageOn;
        second->buffersValid = second->buffersValid && stageOn;
    }
};

} // namespace quorvane
