#pragma once

#include "dsp/SpectralPairStage.h"

// Spectral restorer: pulls the spectrum of its own stereo signal down, bin by bin, to the
// spectrum of a partner object's signal, never raising a bin. The chain uses a linked pair
// (N = 256) as the reverb protection of the stereo boost: the first object (`outputByPartner`)
// analyses the dry signal raised by 1.175, the second one the boosted signal, and where the
// boost made a bin louder than the raised dry signal the bin goes back to the dry level.
//
// Per block, for bins k = 1 .. top - 1 (top = N/2, or N/32 with reducedTop, or at most the
// bin of topFrequency plus one with topLimitOn), with own = |L| + |R| and ref the same sum of
// the partner's bin: g = min(1, max(ratio, 1 - 0.1 k, k fs / (8000 N))), ratio = ref / own.
// So the lowest ten bins are cut less (the ramp 1 - 0.1 k keeps the bass's width), the cut
// fades out towards 8000 Hz (about half at 4000 Hz) and nothing changes from 8000 Hz up,
// where reverb tails are masked and the boost's air is wanted. Bin 0 and the carried DC pass.
//
// Pair protocol, per interleaved value (both objects take both channels):
//   reference.PushSampleGated(referenceValue, true); restorer.PushSampleGated(value, true);
//   restorer.PullSample(value, false);
// The reference completes each block just before the restorer, whose spectrum it serves.
// Latency: 2N floats (the per-sample layout) from push to pull, on the restorer.
// With rangesOn false the restorer is a pure delay. Single caller; no allocation.

namespace quorvane {

class SpectralRestorer : public SpectralPairStage {
public:
    explicit SpectralRestorer(int log2Size);

    void ProcessBlock() override;

private:
    void Restore();

    // Work areas, bins 0 .. N/2
    static constexpr int kWorkBins = kMaxFftSize / 2 + 4;
    alignas(16) float ownLeft[kWorkBins] = {};
    alignas(16) float ownRight[kWorkBins] = {};
    alignas(16) float partnerLeft[kWorkBins] = {};
    alignas(16) float partnerRight[kWorkBins] = {};
    alignas(16) float binGain[kWorkBins] = {};
};

// Links a reference (analyses only) and a restorer that reads the reference's spectrum;
// both get rangesOn.
void LinkRestorerPair(SpectralRestorer& reference, SpectralRestorer& restorer);

} // namespace quorvane
