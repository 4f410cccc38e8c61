#include "dsp/SpectralPairStage.h"

#include "dsp/SpectralShaping.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane {
namespace {

using namespace simd;

constexpr float kMagnitudeFloor = 1e-9f; // under the root, so silent bins compare as equal

inline Float4 Squares(const SpectrumFrame& bin) {
    const Float4 v = LoadBin(bin);
    return Mul(v, v);
}

} // namespace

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

// |left| and |right| of bins [0, count), with the floor under the root.
void SpectralPairStage::SlotMagnitudes(const SpectrumFrame* bins, int count, float* left,
                                       float* right) {
    const Float4 floor = Broadcast(kMagnitudeFloor);
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const Float4 a = Squares(bins[k]);
        const Float4 b = Squares(bins[k + 1]);
        const Float4 c = Squares(bins[k + 2]);
        const Float4 d = Squares(bins[k + 3]);
        // (re^2 of L, R of two bins) + (im^2 of the same): |L0|, |R0|, |L1|, |R1|
        const Float4 ab =
            Sqrt(Add(Add(Shuffle<0, 2, 0, 2>(a, b), Shuffle<1, 3, 1, 3>(a, b)), floor));
        const Float4 cd =
            Sqrt(Add(Add(Shuffle<0, 2, 0, 2>(c, d), Shuffle<1, 3, 1, 3>(c, d)), floor));
        Store(left + k, Shuffle<0, 2, 0, 2>(ab, cd));
        Store(right + k, Shuffle<1, 3, 1, 3>(ab, cd));
    }
    for (; k < count; ++k) {
        const SpectrumFrame& bin = bins[k];
        left[k] =
            std::sqrt(bin.leftReal * bin.leftReal + bin.leftImag * bin.leftImag + kMagnitudeFloor);
        right[k] = std::sqrt(bin.rightReal * bin.rightReal + bin.rightImag * bin.rightImag +
                             kMagnitudeFloor);
    }
}

// Left slots of bins [0, count) times leftGain[k]; right slots times rightGain[k], or
// unchanged when rightGain is null.
void SpectralPairStage::ApplySlotGains(SpectrumFrame* bins, int count, const float* leftGain,
                                       const float* rightGain) {
    const Float4 one = Broadcast(1.0f);
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const Float4 gl = LoadPair(leftGain + k); // (g0, g1, 0, 0)
        const Float4 gr = rightGain == nullptr ? one : LoadPair(rightGain + k);
        const Float4 l = InterleaveLow(gl, gl); // (g0, g0, g1, g1)
        const Float4 r = rightGain == nullptr ? one : InterleaveLow(gr, gr);
        float* b0 = &bins[k].leftReal;
        float* b1 = &bins[k + 1].leftReal;
        Store(b0, Mul(Load(b0), LowHalves(l, r)));
        Store(b1, Mul(Load(b1), HighHalves(l, r)));
    }
    for (; k < count; ++k) {
        bins[k].leftReal *= leftGain[k];
        bins[k].leftImag *= leftGain[k];
        if (rightGain != nullptr) {
            bins[k].rightReal *= rightGain[k];
            bins[k].rightImag *= rightGain[k];
        }
    }
}

} // namespace quorvane
