#include "dsp/SpectralClipper.h"

#include "dsp/RealFft.h"
#include "dsp/SpectralShaping.h"
#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane {
namespace {

using namespace simd;

constexpr float kFullScale = 32767.0f;
constexpr int kIterativePasses = 8;

#if QUORVANE_VECTORS_AVX
// PlainGains eight bins per step from begin while eight are left; returns the first bin not
// done. min(x, 1) picks x only when x < 1, as std::min(1, x) does, a NaN included.
QUORVANE_AVX_TARGET int PlainGainsAvx(const float* processed, const float* reference,
                                      float allowance, int begin, int end, float* gain) {
    using namespace simd::avx;
    const Float8 factor = Broadcast8(allowance);
    const Float8 one = Broadcast8(1.0f);
    int k = begin;
    for (; k + 8 <= end; k += 8) {
        const Float8 ratio = Div(Mul(factor, Load8(reference + k)), Load8(processed + k));
        Store8(gain + k, Min(ratio, one));
    }
    return k;
}
#endif

// The soft knee's inputs over [begin, end): share[k] = clamp(processed / reference - 1, 0, 1),
// the part of the bin that the processing added, and limited[k] = processed * gain, its
// magnitude after the range rule. clamp(v, 0, 1) as Min(1, Max(0, v)): the same value for
// every v, a NaN included.
void KneeInputs(const float* processed, const float* reference, const float* gain, int begin,
                int end, float* share, float* limited) {
    const Float4 one = Broadcast(1.0f);
    const Float4 zero = Zero();
    int k = begin;
    for (; k + 4 <= end; k += 4) {
        const Float4 p = LoadUnaligned(processed + k);
        const Float4 raise = Sub(Div(p, LoadUnaligned(reference + k)), one);
        StoreUnaligned(share + k, Min(one, Max(zero, raise)));
        StoreUnaligned(limited + k, Mul(p, LoadUnaligned(gain + k)));
    }
    for (; k < end; ++k) {
        share[k] = std::clamp(processed[k] / reference[k] - 1.0f, 0.0f, 1.0f);
        limited[k] = processed[k] * gain[k];
    }
}

#if QUORVANE_VECTORS_AVX
// TakeOverPartner's bins two per step while two are left; returns the first bin not done.
// Each half takes the left slots of the partner's bin and then of its own, as LowHalves.
QUORVANE_AVX_TARGET int TakeOverAvx(SpectrumFrame* bins, const SpectrumFrame* partner, int count) {
    using namespace simd::avx;
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m256d first = _mm256_castps_pd(Load8(&partner[k].leftReal));
        const __m256d own = _mm256_castps_pd(Load8(&bins[k].leftReal));
        Store8(&bins[k].leftReal, _mm256_castpd_ps(_mm256_unpacklo_pd(first, own)));
    }
    return k;
}
#endif

// gain[k] = min(1, allowance * reference[k] / processed[k]) over [begin, end).
void PlainGains(const float* processed, const float* reference, float allowance, int begin, int end,
                float* gain) {
    int k = begin;
#if QUORVANE_VECTORS_AVX
    if (simd::CpuHasAvx()) {
        k = PlainGainsAvx(processed, reference, allowance, begin, end, gain);
    }
#endif
    for (; k < end; ++k) {
        gain[k] = std::min(1.0f, allowance * reference[k] / processed[k]);
    }
}

} // namespace

// The copy buffer is sized for bins 0 to N/2 of the largest transform, so it holds any smaller or
// shortened frame too.
SpectralClipper::SpectralClipper(int log2Size)
    : SpectralPairStage(log2Size),
      savedSpectrum(std::make_unique<SpectrumFrame[]>(kMaxFftSize / 2 + 1)) {}

void SpectralClipper::ProcessBlock() {
    if (RestartPending()) {
        std::memset(static_cast<void*>(spectrum.get()), 0,
                    sizeof(SpectrumFrame) * static_cast<std::size_t>(fftSize));
        std::memset(static_cast<void*>(savedSpectrum.get()), 0,
                    sizeof(SpectrumFrame) * static_cast<std::size_t>(halfSize + 1));
    }
    // The iterative mode clips real sample values: its frame is analysed unwindowed, with
    // its DC, and the window is applied at the synthesis.
    windowAtSynthesis = iterativeClip;
    AnalyzeFrame(analysisTail, spectrum.get(), analysisShift);
    if (iterativeClip) {
        RunIterativePasses();
    } else if (rangesOn) {
        LimitRanges();
    }
    if (outputByPartner) {
        // The partner reads the limited spectrum; this object's ring stays silent.
        SilenceRing();
        return;
    }
    if (takeOverPartner) {
        TakeOverPartner();
    }
    if (topLimitOn) {
        ApplyEndRamp();
    }
    // The synthesis reads bins 0 .. N/2 only (the upper half is implied), so the bins
    // above need no clearing.
    SynthesizeFrame(spectrum.get(), synthesisTail, true, synthesisShift);
}

void SpectralClipper::RangeSums(const float* processed, const float* reference, const int* begins,
                                const int* ends, double* processedSums, double* referenceSums) {
    // The three upper ranges, which hold nearly all bins, run side by side for their common
    // length, so that their chains overlap. The sums live in locals: through the pointers
    // each addition would wait for the store of the one before it.
    int common = ends[3] - begins[3];
    for (int r = 4; r < kRanges; ++r) {
        common = std::min(common, ends[r] - begins[r]);
    }
    common = std::max(common, 0);
    const float* p3 = processed + begins[3];
    const float* p4 = processed + begins[4];
    const float* p5 = processed + begins[5];
    const float* r3 = reference + begins[3];
    const float* r4 = reference + begins[4];
    const float* r5 = reference + begins[5];
    double processed3 = processedSums[3], processed4 = processedSums[4];
    double processed5 = processedSums[5], reference3 = referenceSums[3];
    double reference4 = referenceSums[4], reference5 = referenceSums[5];
    for (int t = 0; t < common; ++t) {
        processed3 += p3[t];
        reference3 += r3[t];
        processed4 += p4[t];
        reference4 += r4[t];
        processed5 += p5[t];
        reference5 += r5[t];
    }
    processedSums[3] = processed3;
    processedSums[4] = processed4;
    processedSums[5] = processed5;
    referenceSums[3] = reference3;
    referenceSums[4] = reference4;
    referenceSums[5] = reference5;
    for (int r = 0; r < kRanges; ++r) {
        double processedSum = processedSums[r];
        double referenceSum = referenceSums[r];
        for (int k = begins[r] + (r >= 3 ? common : 0); k < ends[r]; ++k) {
            processedSum += processed[k];
            referenceSum += reference[k];
        }
        processedSums[r] = processedSum;
        referenceSums[r] = referenceSum;
    }
}

void SpectralClipper::RangeSumsReference(const float* processed, const float* reference,
                                         const int* begins, const int* ends, double* processedSums,
                                         double* referenceSums) {
    for (int r = 0; r < kRanges; ++r) {
        for (int k = begins[r]; k < ends[r]; ++k) {
            processedSums[r] += processed[k];
            referenceSums[r] += reference[k];
        }
    }
}

void SpectralClipper::LimitRanges() {
    const int top = ProcessedTop();
    if (top <= 0) {
        return;
    }
    SlotMagnitudes(spectrum.get(), top, processedMagnitude, referenceMagnitude);
    const float* processed = processedMagnitude;
    const float* reference = referenceMagnitude;

    // Range edges: bin 0 alone, then the bass, low-mid, mid, presence and top ranges.
    const int edges[kRanges + 1] = {0,
                                    1,
                                    fftSize / 256,
                                    fftSize / 128,
                                    static_cast<int>(BinOf(5500.0f)),
                                    static_cast<int>(BinOf(11000.0f)),
                                    top};
    const float excessCeiling = 1.0f + std::max(boostLimit, 0.0f);
    // Small transforms merge the lowest ranges (N/256 is below 1 for N < 256).
    int begins[kRanges];
    int ends[kRanges];
    int end = 0;
    for (int r = 0; r < kRanges; ++r) {
        begins[r] = end;
        end = r == kRanges - 1 ? top : std::clamp(edges[r + 1], end, top);
        ends[r] = end;
    }
    double processedSums[kRanges] = {};
    double referenceSums[kRanges] = {};
    if (boundaryFactor > 0.0f) {
        RangeSums(processed, reference, begins, ends, processedSums, referenceSums);
    }
    for (int r = 0; r < kRanges; ++r) {
        const int begin = begins[r];
        if (ends[r] <= begin) {
            continue;
        }
        float allowance = 1.0f;
        if (boundaryFactor > 0.0f) {
            const double ratio = processedSums[r] / referenceSums[r];
            if (ratio <= boundaryFactor) {
                allowance = static_cast<float>(std::clamp(ratio, 1.0, double{excessCeiling}));
            }
        }
        PlainGains(processed, reference, allowance, begin, ends[r], binGain);
    }

    if (rangeMode != 1.0f) {
        float neighbours = 0.0f;
        for (int k = 0; k + 1 < top; ++k) {
            neighbours = std::max(neighbours, reference[k] + reference[k + 1]);
        }
        const float threshold = std::max(0.025f * neighbours, 15000.0f);
        lastThreshold = threshold;
        const float exponent = std::min(std::fabs(rangeMode - 1.0f), 4.0f);
        const float inverse = 1.0f / threshold;
        // Only a bin that the processing raised above its reference holds products; the
        // knee deepens with that raise and is complete at twice the reference. A bin at or
        // below its reference is the programme's own (a steady tone's skirt, say): shaping
        // it would make each block's tone a little different and put lines at the block
        // rate beside it.
        const int first = std::min(fftSize / 128, top);
        float* productShare = clippedLeft; // free outside the iterative mode
        float* limited = clippedRight;
        KneeInputs(processed, reference, binGain, first, top, productShare, limited);
        // The bins the knee shapes, listed without a branch per bin: which bins they are
        // follows the programme, and a branch would guess wrong half the time.
        int kneeCount = 0;
        for (int k = first; k < top; ++k) {
            kneeBins[kneeCount] = k;
            kneeCount += (productShare[k] > 0.0f && limited[k] < threshold) ? 1 : 0;
        }
        for (int i = 0; i < kneeCount; ++i) {
            const int k = kneeBins[i];
            const float x = std::clamp(limited[k] * inverse, 0.5f, 1.0f);
            binGain[k] *= std::pow(x, exponent * productShare[k]);
        }
    }
    ApplySlotGains(spectrum.get(), top, binGain, nullptr);
}

void SpectralClipper::RunIterativePasses() {
    const int s = EffectiveShift(analysisShift);
    const int reducedHalf = halfSize >> s;
    // A shortened frame has only bins 0 to reducedHalf.
    const int top = std::min(ProcessedTop(), reducedHalf + 1);
    SpectrumFrame* bins = spectrum.get();
    SpectrumFrame* saved = savedSpectrum.get();
    // Copied before the loop, whose inverse transform overwrites the bins in place.
    std::memcpy(static_cast<void*>(saved), bins,
                sizeof(SpectrumFrame) * static_cast<std::size_t>(reducedHalf + 1));
    // Magnitudes of the unclipped spectrum: left slot in processedMagnitude, right slot in
    // referenceMagnitude.
    SlotMagnitudes(saved, top, processedMagnitude, referenceMagnitude);

    int groupEdges[4] = {std::min(fftSize / 128, top), static_cast<int>(BinOf(5500.0f)),
                         static_cast<int>(BinOf(11000.0f)), top};
    for (int g = 1; g < 4; ++g) {
        groupEdges[g] = std::clamp(groupEdges[g], groupEdges[g - 1], top);
    }
    const int frames = fftSize >> s;
    const float inverseSize = 1.0f / static_cast<float>(fftSize);

    for (int p = 0; p < kIterativePasses; ++p) {
        // With overlap, passes 2 and 3 are left out, so the sequence is 0, 1, 4, 5, 6, 7.
        if (p == 2 && overlapShift > 0) {
            p = 4;
        }
        for (int f = 0; f < 4; ++f) {
            // Passes 0 to 2 switch everything on, pass 3 only the group from 5500 to 11000 Hz, and
            // later passes nothing. Flag 0 selects the lower clip level; flags 1 to 3 select the
            // steep gain per group.
            passFlags[f] = p <= 2 || (p == 3 && f == 2);
        }
        clipPullback = 0.95f;
        clipFactor = 3.5f;
        const float level = passFlags[0] ? clipPullback * kFullScale : kFullScale;

        InverseRealFft(bins, fftSizeLog2 - s, inverseSize);
        for (int i = 0; i < frames; ++i) {
            bins[i].leftReal = std::clamp(bins[i].leftReal, -level, level);
            bins[i].rightReal = std::clamp(bins[i].rightReal, -level, level);
        }
        TransformFrame(bins, s);
        if (!rangesOn || top <= 0) {
            continue;
        }

        SlotMagnitudes(bins, top, clippedLeft, clippedRight);
        // Bins that clipping raised return to their unclipped magnitude; those it lowered stay, as
        // the gain is capped at 1.
        PlainGains(clippedLeft, processedMagnitude, 1.0f, 0, top, binGain);
        PlainGains(clippedRight, referenceMagnitude, 1.0f, 0, top, binGainRight);
        for (int g = 1; g < 4; ++g) {
            if (!passFlags[g]) {
                continue;
            }
            // Steep gain in a switched group: a product twice its reference ends at about a
            // tenth of it, so the next pass starts from a cleaner spectrum.
            for (int k = groupEdges[g - 1]; k < groupEdges[g]; ++k) {
                binGain[k] = std::pow(binGain[k], clipFactor);
                binGainRight[k] = std::pow(binGainRight[k], clipFactor);
            }
        }
        ApplySlotGains(bins, top, binGain, binGainRight);
    }
}

void SpectralClipper::TakeOverPartner() {
    if (partnerSpectrum == nullptr || partnerMean == nullptr) {
        return;
    }
    SpectrumFrame* bins = spectrum.get();
    const SpectrumFrame* partner = partnerSpectrum;
    // In locals: the vector stores may alias the members, which would be read again each bin.
    const int count = halfSize + 1;
    int k = 0;
#if QUORVANE_VECTORS_AVX
    if (simd::CpuHasAvx()) {
        k = TakeOverAvx(bins, partner, count);
    }
#endif
    for (; k < count; ++k) {
        // (partner left, own left): the first object's channel becomes the left one.
        StoreBin(bins[k], LowHalves(LoadBin(partner[k]), LoadBin(bins[k])));
    }
    meanRight = meanLeft;
    meanLeft = *partnerMean;
}

void SpectralClipper::ApplyEndRamp() {
    ApplyLowpassRamp(spectrum.get(), fftSize, sampleRate, topFrequency, -1.0f, meanLeft, meanRight);
}

void LinkClipperPair(SpectralClipper& first, SpectralClipper& second) {
    first.outputByPartner = true;
    first.takeOverPartner = false;
    first.rangesOn = true;
    second.outputByPartner = false;
    second.takeOverPartner = true;
    // These pointers reach into the first object, so it must outlive the second and stay at its
    // address. Bins are paired by index, which needs equal transform sizes.
    second.partnerSpectrum = first.spectrum.get();
    second.partnerMean = &first.meanLeft;
    second.rangesOn = true;
}

} // namespace quorvane
