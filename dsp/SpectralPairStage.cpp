#include "dsp/SpectralPairStage.h"

#include "dsp/SpectralShaping.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane {
namespace {

constexpr float kMagnitudeFloor = 1e-9f; // under the root, so silent bins compare as equal

inline __m128 Squares(const SpectrumFrame& bin) {
    const __m128 v = _mm_load_ps(&bin.leftReal);
    return _mm_mul_ps(v, v);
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

// |left| and |right| of bins [0, count), with the floor under the root.
void SpectralPairStage::SlotMagnitudes(const SpectrumFrame* bins, int count, float* left,
                                       float* right) {
    const __m128 floor = _mm_set1_ps(kMagnitudeFloor);
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128 a = Squares(bins[k]);
        const __m128 b = Squares(bins[k + 1]);
        const __m128 c = Squares(bins[k + 2]);
        const __m128 d = Squares(bins[k + 3]);
        // (re^2 of L, R of two bins) + (im^2 of the same): |L0|, |R0|, |L1|, |R1|
        const __m128 ab =
            _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                              _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                   floor));
        const __m128 cd =
            _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0)),
                                              _mm_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1))),
                                   floor));
        _mm_store_ps(left + k, _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_store_ps(right + k, _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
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
    const __m128 one = _mm_set1_ps(1.0f);
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128 gl = _mm_castpd_ps(
            _mm_load_sd(reinterpret_cast<const double*>(leftGain + k))); // (g0, g1, 0, 0)
        const __m128 gr =
            rightGain == nullptr
                ? one
                : _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rightGain + k)));
        const __m128 l = _mm_unpacklo_ps(gl, gl); // (g0, g0, g1, g1)
        const __m128 r = rightGain == nullptr ? one : _mm_unpacklo_ps(gr, gr);
        float* b0 = &bins[k].leftReal;
        float* b1 = &bins[k + 1].leftReal;
        _mm_store_ps(b0, _mm_mul_ps(_mm_load_ps(b0), _mm_movelh_ps(l, r)));
        _mm_store_ps(b1, _mm_mul_ps(_mm_load_ps(b1), _mm_movehl_ps(r, l)));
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
