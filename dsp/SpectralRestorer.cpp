/*
 * Transforms a block, scales its bins by gains derived from the partner's spectrum and transforms
 * it back. The analysing object of a pair stops after the forward transform, and the other one
 * reads that result for the same block. Linking stores a raw pointer to the reference's spectrum,
 * so the reference must outlive the restorer's processing.
 */
#include "dsp/SpectralRestorer.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

SpectralRestorer::SpectralRestorer(int log2Size) : SpectralPairStage(log2Size) {}

void SpectralRestorer::ProcessBlock() {
    if (RestartPending()) {
        std::memset(static_cast<void*>(spectrum.get()), 0,
                    sizeof(SpectrumFrame) * static_cast<std::size_t>(fftSize));
    }
    windowAtSynthesis = iterativeClip;
    AnalyzeFrame(analysisTail, spectrum.get(), analysisShift);
    if (outputByPartner) {
        // Only the spectrum is wanted: the ring stays silent.
        SilenceRing();
        return;
    }
    if (rangesOn && partnerSpectrum != nullptr) {
        Restore();
    }
    SynthesizeFrame(spectrum.get(), synthesisTail, true, synthesisShift);
}

void SpectralRestorer::Restore() {
    // ProcessedTop() may include the Nyquist bin, which this cap leaves out. Bin 0 keeps gain 1,
    // so a range of one bin needs no work.
    const int top = std::min(ProcessedTop(), halfSize);
    if (top <= 1) {
        return;
    }
    SpectrumFrame* bins = spectrum.get();
    SlotMagnitudes(bins, top, ownLeft, ownRight);
    SlotMagnitudes(partnerSpectrum, top, partnerLeft, partnerRight);
    // The floor k * fs / (8000 N) reaches 1 at 8000 Hz; 1 - 0.1 k spares the lowest bins.
    const float slope =
        sampleRate > 0.0f ? sampleRate / (8000.0f * static_cast<float>(fftSize)) : 1.0f;
    binGain[0] = 1.0f;
    for (int k = 1; k < top; ++k) {
        const float kf = static_cast<float>(k);
        const float own = ownLeft[k] + ownRight[k] + 1e-9f;
        const float reference = partnerLeft[k] + partnerRight[k] + 1e-9f;
        const float floor = std::max(1.0f - 0.1f * kf, kf * slope);
        // At N = 256 and 44100 Hz the slope is about 0.0215, so bin 20 has a floor of 0.43: a
        // ratio of 0.2 gives gain 0.43, a ratio of 0.6 gives 0.6.
        binGain[k] = std::min(std::max(floor, reference / own), 1.0f);
    }
    ApplySlotGains(bins, top, binGain, binGain);
}

void LinkRestorerPair(SpectralRestorer& reference, SpectralRestorer& restorer) {
    reference.outputByPartner = true;
    reference.rangesOn = true;
    restorer.outputByPartner = false;
    restorer.partnerSpectrum = reference.spectrum.get();
    restorer.rangesOn = true;
}

} // namespace quorvane
