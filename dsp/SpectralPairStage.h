#pragma once

#include "dsp/ProcessingObject.h"

#include <memory>

// Common ground of the two spectral classes that work in linked pairs, the spectral clipper
// and the spectral restorer: the parameter block both share, their spectrum and overlap
// stores, and the per-sample block layout they run in.
//
// A pair is two objects of the same class, size and rate. The first one only analyses (and,
// for a clipper, limits): `outputByPartner` is set and it never writes its output ring. The
// second one reads the first one's spectrum through `partnerSpectrum` while it processes its
// own block, so the caller must complete each block in the first object before it completes
// the same block in the second one (push the first object's values first).
//
// Latency: the per-sample layout, 2N floats from push to pull. Frequencies in Hz at
// `sampleRate`. Single caller at a time; nothing is allocated after construction.

namespace quorvane {

class SpectralPairStage : public ProcessingObject {
public:
    // The Reset values of the shared parameter block; the links are cleared as well.
    void Reset() override;

    // Shared parameter block, written by the pipeline
    bool iterativeClip = false;   // clipper: iterative time-domain clip mode
    bool takeOverPartner = false; // clipper: this object assembles the pair's stereo output
    bool outputByPartner = false; // analyse only, never synthesize (the pair's first object)
    const SpectrumFrame* partnerSpectrum = nullptr; // the first object's spectrum buffer
    const float* partnerMean = nullptr;             // clipper: the first object's left mean
    int analysisShift = 0;                          // decimation exponent of the analysis
    int synthesisShift = 0;                         // decimation exponent of the synthesis
    float clipPullback = 0.85f;  // clipper, iterative mode: clip level factor of early passes
    float clipFactor = 2.0f;     // clipper, iterative mode: steepness of early-pass limiting
    bool passFlags[4] = {};      // clipper, iterative mode: switches of the current pass
    bool rangesOn = false;       // the bin-wise limiting (restoration) runs
    bool reducedTop = false;     // only bins below N/32 are processed
    float boundaryFactor = 2.0f; // clipper: range level ratio up to which excess is kept
    float boostLimit = 2.0f;     // clipper: kept excess is at most 1 + boostLimit
    bool topLimitOn = false;     // bins are processed up to topFrequency, removed above
    float topFrequency = 0.0f;   // Hz
    float rangeMode = 1.0f;      // clipper: 1 plain rule, otherwise the soft knee

    // Working storage
    std::unique_ptr<SpectrumFrame[]> spectrum;         // 8192 bins; the partner reads it
    alignas(16) float analysisTail[kMaxFftSize] = {};  // overlap store of the analysis
    alignas(16) float synthesisTail[kMaxFftSize] = {}; // overlap store of the synthesis

protected:
    explicit SpectralPairStage(int log2Size);

    // The processed bins are [0, ProcessedTop()): up to the Nyquist bin N/2 included, or
    // below N/32 with reducedTop, and with topLimitOn at most up to the bin of topFrequency.
    int ProcessedTop() const;
    // Fractional bin of a frequency at this object's size and rate, bounded.
    double BinOf(float hz) const;

    // Kernels of the bin-wise rules. |left| and |right| of bins [0, count), each with 1e-9
    // under the root so that silent bins compare as equal.
    static void SlotMagnitudes(const SpectrumFrame* bins, int count, float* left, float* right);
    // Left slots of bins [0, count) times leftGain[k], right slots times rightGain[k] (left
    // slots only when rightGain is null).
    static void ApplySlotGains(SpectrumFrame* bins, int count, const float* leftGain,
                               const float* rightGain);
};

} // namespace quorvane
