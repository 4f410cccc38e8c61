#include "dsp/SpectralPairStage.h"

#include "dsp/SpectralShaping.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

SpectralPairStage::SpectralPairStage(int log2Size) {
    windowAtSynthesis = false;
    overlapShift = 0;
    SetSizeFields(log2Size);
    ConfigureBlocks(0);
    spectrum = MakeSpectrumBuffer();
    Reset();
    buffersValid = true;
}

void SpectralPairStage::Reset() {
    ProcessingObject::Reset();
    iterativeClip = false;
    takeOverPartner = false;
    outputByPartner = false;
    partnerSpectrum = nullptr;
    partnerMean = nullptr;
    analysisShift = 0;
    synthesisShift = 0;
    clipPullback = 0.85f;
    clipFactor = 2.0f;
    std::fill(std::begin(passFlags), std::end(passFlags), false);
    rangesOn = false;
    reducedTop = false;
    boundaryFactor = 2.0f;
    boostLimit = 2.0f;
    topLimitOn = false;
    topFrequency = 0.0f;
    rangeMode = 1.0f;
}

void SpectralPairStage::ConfigureBlocks(int shift) {
    ConfigureGeometry(BlockGeometry::perSample, shift);
}

void SpectralPairStage::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ConfigureBlocks(overlapShift);
}

double SpectralPairStage::BinOf(float hz) const {
    return BinPosition(hz, fftSize, sampleRate);
}

int SpectralPairStage::ProcessedTop() const {
    // The full band includes the Nyquist bin N/2, so that nothing passes unprocessed.
    int top = reducedTop ? fftSize / 32 : halfSize + 1;
    if (topLimitOn) {
        top = std::min(top, static_cast<int>(BinOf(topFrequency)) + 1);
    }
    return std::max(top, 0);
}

void SpectralPairStage::ClearUpperHalf() {
    // The Nyquist bin N/2 stays: it is part of the signal, and clearing it would take the
    // component at half the rate out of every block (a pure delay would no longer be one).
    std::memset(static_cast<void*>(spectrum.get() + halfSize + 1), 0,
                sizeof(SpectrumFrame) * static_cast<std::size_t>(fftSize - halfSize - 1));
}

} // namespace quorvane
