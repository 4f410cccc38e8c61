#include "dsp/SpectralPairStage.h"

#include "dsp/SpectralShaping.h"
#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

using namespace simd;

constexpr float kMagnitudeFloor = 1e-9f; // under the root, so silent bins compare as equal

inline Float4 Squares(const SpectrumFrame& bin) {
    const Float4 v = LoadBin(bin);
    return Mul(v, v);
}

#if QUORVANE_VECTORS_AVX
QUORVANE_AVX_INLINE simd::avx::Float8 Squares8(simd::avx::Float8 v) {
    return simd::avx::Mul(v, v);
}
// The four floats at p (any alignment) in both halves.
QUORVANE_AVX_INLINE simd::avx::Float8 LoadBoth4(const float* p) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
}
QUORVANE_AVX_INLINE simd::avx::Float8 Root8(simd::avx::Float8 v) {
    return _mm256_sqrt_ps(v);
}

// SlotMagnitudes eight bins per step while eight are left; returns the first bin not done.
// The low halves take bins k .. k+3 and the high halves k+4 .. k+7, each through the
// operations of the 4-float step, so the magnitudes are the same bits.
QUORVANE_AVX_TARGET int SlotMagnitudesAvx(const SpectrumFrame* bins, int count, float* left,
                                          float* right) {
    using namespace simd::avx;
    const Float8 floor = Broadcast8(kMagnitudeFloor);
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        const float* base = &bins[k].leftReal;
        const Float8 first = Load8(base);                      // bins k, k+1
        const Float8 second = Load8(base + 8);                 // k+2, k+3
        const Float8 third = Load8(base + 16);                 // k+4, k+5
        const Float8 fourth = Load8(base + 24);                // k+6, k+7
        const Float8 a = Squares8(LowHalves(first, third));    // k, k+4
        const Float8 b = Squares8(HighHalves(first, third));   // k+1, k+5
        const Float8 c = Squares8(LowHalves(second, fourth));  // k+2, k+6
        const Float8 d = Squares8(HighHalves(second, fourth)); // k+3, k+7
        const Float8 ab = Root8(
            Add(Add(ShuffleHalves<0, 2, 0, 2>(a, b), ShuffleHalves<1, 3, 1, 3>(a, b)), floor));
        const Float8 cd = Root8(
            Add(Add(ShuffleHalves<0, 2, 0, 2>(c, d), ShuffleHalves<1, 3, 1, 3>(c, d)), floor));
        Store8(left + k, ShuffleHalves<0, 2, 0, 2>(ab, cd));
        Store8(right + k, ShuffleHalves<1, 3, 1, 3>(ab, cd));
    }
    return k;
}

// ApplySlotGains four bins per step while four are left; returns the first bin not done.
// Each slot is multiplied by its gain once, as in the 4-float steps.
QUORVANE_AVX_TARGET int ApplySlotGainsAvx(SpectrumFrame* bins, int count, const float* leftGain,
                                          const float* rightGain) {
    using namespace simd::avx;
    // Gains g0 .. g3 of four bins spread to (g0 x4 | g1 x4) and (g2 x4 | g3 x4).
    const __m256i firstPair = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i secondPair = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
    const Float8 one = Broadcast8(1.0f);
    constexpr int kRightSlots = 0xCC; // lanes 2, 3, 6, 7
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const Float8 left = LoadBoth4(leftGain + k);
        const Float8 right = rightGain == nullptr ? one : LoadBoth4(rightGain + k);
        const Float8 gains01 = _mm256_blend_ps(_mm256_permutevar_ps(left, firstPair),
                                               _mm256_permutevar_ps(right, firstPair), kRightSlots);
        const Float8 gains23 =
            _mm256_blend_ps(_mm256_permutevar_ps(left, secondPair),
                            _mm256_permutevar_ps(right, secondPair), kRightSlots);
        float* base = &bins[k].leftReal;
        Store8(base, Mul(Load8(base), gains01));
        Store8(base + 8, Mul(Load8(base + 8), gains23));
    }
    return k;
}
#endif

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

// |left| and |right| of bins [0, count), with the floor under the root.
void SpectralPairStage::SlotMagnitudes(const SpectrumFrame* bins, int count, float* left,
                                       float* right) {
    const Float4 floor = Broadcast(kMagnitudeFloor);
    int k = 0;
#if QUORVANE_VECTORS_AVX
    if (CpuHasAvx()) {
        k = SlotMagnitudesAvx(bins, count, left, right);
    }
#endif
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
#if QUORVANE_VECTORS_AVX
    if (CpuHasAvx()) {
        k = ApplySlotGainsAvx(bins, count, leftGain, rightGain);
    }
#endif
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
