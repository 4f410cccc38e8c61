#include "dsp/MultibandDynamics.h"

#include "dsp/MultibandLevelControl.h"
#include "dsp/SpectralShaping.h"

#include "dsp/EmphasisFilter.h"
#include "dsp/RealFft.h"
#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvane {

using namespace multiband_detail;
using namespace simd;

MultibandDynamics::MultibandDynamics(int log2Size, int layout)
    : bandLayout(std::clamp(layout, 2, kBandSlots)), spectrum(MakeSpectrumBuffer()),
      bandSpectrum(MakeSpectrumBuffer()), accumulation(MakeSpectrumBuffer()) {
    std::memset(targetLevel, 0, sizeof targetLevel);
    std::memset(upSpeed, 0, sizeof upSpeed);
    std::memset(downSpeed, 0, sizeof downSpeed);
    std::memset(clipRatio, 0, sizeof clipRatio);
    std::memset(equalizerGain, 0, sizeof equalizerGain);
    std::memset(bandFactorA, 0, sizeof bandFactorA);
    std::memset(maxGain, 0, sizeof maxGain);
    std::memset(recovery, 0, sizeof recovery);
    std::memset(boostRecovery, 0, sizeof boostRecovery);
    std::memset(effectiveTarget, 0, sizeof effectiveTarget);
    std::memset(clipCount, 0, sizeof clipCount);
    std::memset(clipPeakA, 0, sizeof clipPeakA);
    std::memset(clipPeakB, 0, sizeof clipPeakB);
    std::memset(slowEnvelope, 0, sizeof slowEnvelope);
    std::memset(mediumEnvelope, 0, sizeof mediumEnvelope);
    std::memset(fastEnvelope, 0, sizeof fastEnvelope);
    std::memset(meterBlocks, 0, sizeof meterBlocks);
    std::memset(meterGain, 0, sizeof meterGain);
    std::memset(emphasisTable, 0, sizeof emphasisTable);
    std::memset(analysisTail, 0, sizeof analysisTail);
    std::memset(bandShape, 0, sizeof bandShape);
    std::memset(bandTime, 0, sizeof bandTime);
    std::memset(bandOutput, 0, sizeof bandOutput);
    std::memset(sumFrame, 0, sizeof sumFrame);

    overlapShift = 0;
    windowAtSynthesis = false;
    sampleRate = 0.0f;
    blockLayout = BlockGeometry::chunkedLookahead;
    SetSizeFields(log2Size);
    ClearBandStores();
    ConfigureBlocks(0);
    maxGainDefault = 1.0f;
    for (int b = 0; b < kBandSlots; ++b) {
        // Far above any ceiling: Reset brings every gain down to its ceiling.
        gain[b][0] = gain[b][1] = 10000.0f;
        boostGain[b][0] = boostGain[b][1] = 10000.0f;
        sumPeak[b] = 1.0f;
        bandFactorB[b] = 1.0f;
    }
    Reset();
    buffersValid = true;
    emphasisBoost = true;
}

void MultibandDynamics::Reset() {
    ProcessingObject::Reset();
    const int count = BandCount();

    boostNeverReduce = true;
    boostOn = false;
    levelControlOff = false;
    boostStrength = 1.0f;
    boostMaxAmplification = 3.0f;
    boostMultiplier = 1.0f;
    for (int c = 0; c < 2; ++c) {
        boostSumLevel[c] = 0.0;
        boostDifferenceLevel[c] = 0.0;
        boostBoostedLevel[c] = 0.0;
        boostSampleCount[c] = 0;
    }

    const LayoutTable& table = kLayouts[bandLayout];
    float spreadSum = 0.0f;
    for (int i = 0; i < table.scaledSpreads; ++i) {
        spreadSum += table.spreads[i];
    }
    const float scale = std::trunc(kTargetBudget / spreadSum);

    for (int b = 1; b <= count; ++b) {
        targetLevel[b] =
            table.fixedTarget > 0.0f ? table.fixedTarget : scale * table.spreads[b - 1];
        maxGain[b] = maxGainDefault;
        for (int c = 0; c < 2; ++c) {
            gain[b][c] = std::min(gain[b][c], maxGain[b]);
            boostGain[b][c] = std::min(boostGain[b][c], maxGain[b]);
            recovery[b][c] = 1.0f;
            boostRecovery[b][c] = 1.0f;
            clipPeakA[b][c] = 0.0f;
            clipPeakB[b][c] = 0.0f;
        }
        upSpeed[b] = table.upSpeed;
        downSpeed[b] = table.downSpeed;
        equalizerGain[b] = 1.0f;
        bandFactorA[b] = 1.0f;
        clipRatio[b] = table.clipRatios[b - 1];
    }

    clippingOn = table.clippingOn;
    aboveTop = table.aboveTop;
    sumLimitValue = 1.0f;
    equalizerOn = false;
    equalizeAfterCompression = false;
    postprocessingOn = false;
    lowBandHighpassOn = false;
    highpassHz = 0.0f;
    finalLimiterClipping = table.finalLimiterClipping;
    finalLimiterDecaySpeed = 0.0007f;
}

void MultibandDynamics::ClearBandStores() {
    std::memset(bandOverlap, 0, sizeof bandOverlap);
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
}

void MultibandDynamics::BlocksConfigured() {
    // The processed tails are not overlap stores of the frame operations; they hold ov frames
    // of the old geometry and restart from silence with the stream.
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
    bandsStale = true;
}

void MultibandDynamics::FftSizeChanged() {
    ClearBandStores();
}

double MultibandDynamics::BinPosition(float hz) const {
    return quorvane::BinPosition(hz, fftSize, sampleRate);
}

// ---- band records ----

void MultibandDynamics::RebuildBands() {
    bandRate = sampleRate;
    bandsStale = false;
    for (BandRecord& record : bands) {
        record = BandRecord{};
    }
    std::memset(bandShape, 0, sizeof bandShape);
    timeDomainCrossovers = 0;
    for (int b = 0; b < kBandSlots; ++b) {
        crossoverHz[b] = 0.0f;
        bandCentreHz[b] = 0.0f;
        spectralFrom[b] = spectralTo[b] = 0;
    }
    if (!(sampleRate > 0.0f)) {
        return; // no rate, no bands: nothing passes
    }

    const int half = halfSize;
    const int count = BandCount();
    const auto bin = [&](double hz) {
        return static_cast<int>(std::min(hz * fftSize / sampleRate, static_cast<double>(half)));
    };

    const LayoutTable& table = kLayouts[bandLayout];
    if (table.twoBand) {
        // Two bands with one hand-over between the split frequencies.
        const int lo = std::min(std::max(1, bin(table.splitLowHz)), half);
        const int hi = std::min(std::max(lo + 1, bin(table.splitHighHz)), half);
        bands[1] = {0, 0, lo, hi, 0.0f, 0.0f};
        bands[2] = {lo, hi, half, half, 0.0f, 0.0f};
        crossoverHz[1] = 0.5f * (table.splitLowHz + table.splitHighHz);
        bandCentreHz[1] = static_cast<float>(table.centreHz[0]);
        bandCentreHz[2] = static_cast<float>(table.centreHz[1]);
    } else {
        // Octave bands: band b is flat around its crossover frequency fc(b) and hands over
        // to the next band between (upper factor) * fc(b) and (lower factor) * fc(b + 1).
        const double lowerFactor = table.lowerFactor;
        const double upperFactor = table.upperFactor;
        int lo[kBandSlots + 1] = {};
        int hi[kBandSlots + 1] = {};
        for (int b = 1; b <= count; ++b) {
            const double centre = table.centreHz[b - 1];
            lo[b] = bin(lowerFactor * centre);
            hi[b] = bin(upperFactor * centre);
            bandCentreHz[b] = static_cast<float>(centre);
        }
        for (int b = 1; b < count; ++b) {
            // Half-way through the hand-over from upperFactor * fc(b) to lowerFactor * fc(b + 1).
            crossoverHz[b] = 0.5f * (static_cast<float>(upperFactor) * bandCentreHz[b] +
                                     static_cast<float>(lowerFactor) * bandCentreHz[b + 1]);
        }
        for (int b = 1; b <= count; ++b) {
            BandRecord& record = bands[b];
            record.riseStart = b == 1 ? 0 : hi[b - 1];
            record.riseEnd = b == 1 ? 0 : std::max(record.riseStart, lo[b]);
            record.fallStart = b == count ? half : std::max(record.riseEnd, hi[b]);
            record.fallEnd = b == count ? half : std::max(record.fallStart, lo[b + 1]);
        }
    }

    for (int b = 1; b <= count; ++b) {
        BandRecord& record = bands[b];
        const int riseWidth = std::max(1, record.riseEnd - record.riseStart);
        const int fallWidth = std::max(1, record.fallEnd - record.fallStart);
        record.riseStep = 1.0f / static_cast<float>(riseWidth);
        record.fallStep = -1.0f / static_cast<float>(fallWidth);
        const bool hasRise = b > 1;
        const bool hasFall = b < count;
        // A zero-width crossover still takes one bin, at 0 for the upper band and 1 for the
        // lower one, so the bands add up to 1 there too.
        for (int k = record.riseStart; k <= std::min(record.fallEnd, half); ++k) {
            double value;
            if (hasRise && k < record.riseStart + riseWidth) {
                const double x = (k - record.riseStart) * static_cast<double>(record.riseStep);
                value = 0.5 * (1.0 - std::cos(M_PI * x));
            } else if (!hasFall || k <= record.fallStart) {
                value = 1.0;
            } else if (k < record.fallStart + fallWidth) {
                const double x =
                    1.0 + (k - record.fallStart) * static_cast<double>(record.fallStep);
                value = 0.5 * (1.0 - std::cos(M_PI * x));
            } else {
                value = 0.0;
            }
            bandShape[b][k] = static_cast<float>(value);
        }
        spectralFrom[b] = record.riseStart;
        spectralTo[b] = record.fallEnd;
    }
    DesignTimeDomainCrossovers();
}

void MultibandDynamics::DesignTimeDomainCrossovers() {
    const int count = BandCount();
    const int half = halfSize;
    const int ov = overlap;
    // A raised-cosine hand-over of W bins has an impulse response about N / W frames long.
    // The frames' circular wrap stays inside the window's fade while that is at most an
    // eighth of the overlap; beyond it the split changes from block to block.
    const int narrowestBins = 8 * fftSize / ov;
    int m = 0;
    while (m + 1 < count && bands[m + 1].fallEnd - bands[m + 1].fallStart < narrowestBins) {
        ++m;
    }
    timeDomainCrossovers = m;
    std::memset(lowpassFrame, 0, sizeof lowpassFrame);
    // A band that moved between the transform and the time domain keeps no stale overlap.
    for (int b = 1; b <= std::min(m + 1, count); ++b) {
        std::memset(bandOverlap[b], 0, sizeof bandOverlap[b]);
    }
    const auto bin = [&](double hz) {
        return static_cast<int>(
            std::clamp(hz * fftSize / sampleRate, 0.0, static_cast<double>(half)));
    };
    // The low-pass of a crossover: Butterworth at 1/2 (-6 dB) on the crossover frequency,
    // read ahead by its group delay at DC, so that its pass band lines up with the input
    // and the complement (input minus low-pass) is small below the crossover. Where the
    // overlap holds the look-ahead, a first-order all-pass also cancels the cubic term of
    // the phase, and the complement falls at 30 dB per octave instead of 18; the sixth
    // order falls at 36 dB per octave above the crossover, the fourth at 24, the second at
    // 12. The best of these whose look-ahead fits is taken (the second order read ahead by
    // the whole overlap where not even it fits).
    struct Design {
        int order;
        bool allpass;
    };
    constexpr Design kDesigns[] = {{6, true}, {4, true}, {4, false}, {2, false}};
    for (int c = 1; c <= m; ++c) {
        BiquadCascade& lowpass = crossoverLowpass[c - 1];
        int lead = 0;
        for (const Design& design : kDesigns) {
            const double cutoff = crossoverHz[c] / std::pow(3.0, 1.0 / (2.0 * design.order));
            lowpass.DesignButterworth(FilterKind::lowpass, design.order, cutoff, sampleRate);
            if (design.allpass) {
                // Corner a * cutoff with 2 / (3 a^3) = sum over the sections of q - q^3 / 3,
                // q = 1 / Q: the all-pass's cubic phase term then cancels the sections'.
                double cubic = 0.0;
                for (int s = 0; s < design.order / 2; ++s) {
                    const double q = 2.0 * std::sin((2 * s + 1) * M_PI / (2.0 * design.order));
                    cubic += q - q * q * q / 3.0;
                }
                lowpass.AppendAllpass(std::cbrt(2.0 / (3.0 * cubic)) * cutoff, sampleRate);
            }
            lead = static_cast<int>(std::lround(lowpass.GroupDelayAtDc()));
            if (lead <= ov) {
                break;
            }
        }
        crossoverLead[c - 1] = std::min(lead, ov);
        lowpass.Clear();
    }
    if (m == 0) {
        return;
    }
    // The band above the time-domain crossovers is flat down to bin 0 (its rise end too,
    // which a zero-width rise leaves at 0): the low-passes take their share out of it in the
    // time domain.
    const BandRecord& above = bands[m + 1];
    for (int k = 0; k <= std::min(above.riseEnd, half); ++k) {
        bandShape[m + 1][k] = 1.0f;
    }
    // Clipped bands keep, when re-band-limited, two octaves beyond a time-domain crossover:
    // its slopes are gentler than a hand-over in bins.
    for (int b = 1; b <= m + 1; ++b) {
        spectralFrom[b] = b == 1 ? 0 : bin(0.25 * crossoverHz[b - 1]);
        if (b <= m) {
            spectralTo[b] = bin(4.0 * crossoverHz[b]);
        }
    }
}

// ---- spectrum options ----

void MultibandDynamics::ApplyLowpass(SpectrumFrame* bins) {
    ApplyLowpassRamp(bins, fftSize, sampleRate, upperHz, rampStartHz, meanLeft, meanRight);
}

void MultibandDynamics::ApplyEmphasis(SpectrumFrame* bins) {
    const float constant = EmphasisFilter::EmphasisConstant(emphasisMode);
    if (constant != cachedEmphasisConstant || sampleRate != cachedEmphasisRate ||
        fftSize != cachedEmphasisSize || emphasisBoost != cachedEmphasisBoost) {
        cachedEmphasisConstant = constant;
        cachedEmphasisBoost = emphasisBoost;
        cachedEmphasisRate = sampleRate;
        cachedEmphasisSize = fftSize;
        BuildEmphasisTable(emphasisTable, fftSize, sampleRate, constant, emphasisBoost);
    }
    for (int k = 0; k <= halfSize; ++k) {
        StoreBin(bins[k], Mul(LoadBin(bins[k]), Broadcast(emphasisTable[k])));
    }
}

// ---- block ----

void MultibandDynamics::ProcessBlock() {
    if (RestartPending()) {
        // A stage switched back on must not replay the processed tails of before, nor the
        // low-passed frames and the low-pass states.
        std::memset(bandTail, 0, sizeof bandTail);
        std::memset(sumTail, 0, sizeof sumTail);
        for (int c = 0; c < timeDomainCrossovers; ++c) {
            std::memset(lowpassFrame[c], 0, sizeof(float) * 2 * static_cast<std::size_t>(fftSize));
            crossoverLowpass[c].Clear();
        }
    }
    if (bandsStale || sampleRate != bandRate) {
        RebuildBands();
    }
    const int count = BandCount();
    const bool targetsFollowEqualizer = equalizerOn && equalizeAfterCompression;
    for (int b = 1; b <= count; ++b) {
        float target = targetLevel[b] * bandFactorA[b] * bandFactorB[b];
        if (targetsFollowEqualizer) {
            target *= equalizerGain[b];
        }
        effectiveTarget[b] = target;
    }

    HighpassInput();
    RunCrossoverLowpasses();
    AnalyzeFrameFull(analysisTail, spectrum.get());
    if (sampleRate > 0.0f) {
        if (lowpassOn) {
            ApplyLowpass(spectrum.get());
        }
        if (emphasisOn) {
            ApplyEmphasis(spectrum.get());
        }
    } else {
        // Without a rate there are no bands, and the frame's DC must not slip through either.
        meanLeft = 0.0f;
        meanRight = 0.0f;
    }
    SplitBands();
    ControlLevels();
    AssembleBands();
    EmitOutput();
    UpdateMeters();
}

void MultibandDynamics::HighpassInput() {
    const bool running = lowBandHighpassOn && highpassHz > 0.0f && sampleRate > 0.0f;
    if (!running) {
        highpassRunning = false;
        return;
    }
    if (highpassHz != highpassDesignHz || sampleRate != highpassDesignRate) {
        inputHighpass.DesignButterworth(FilterKind::highpass, 4, highpassHz, sampleRate);
        highpassDesignHz = highpassHz;
        highpassDesignRate = sampleRate;
    }
    if (!highpassRunning || RestartPending()) {
        inputHighpass.Clear();
    }
    highpassRunning = true;
    // The block's new frames, in place: the analysis and its overlap store see them filtered.
    inputHighpass.Process(inputBlock, hopFloats / 2);
}

void MultibandDynamics::RunCrossoverLowpasses() {
    const int n = fftSize;
    const int ov = overlap;
    for (int c = 1; c <= timeDomainCrossovers; ++c) {
        float* frame = lowpassFrame[c - 1];
        // The frame's first ov frames are the previous block's last ov; the new block's
        // frames follow, filtered continuously.
        std::memmove(frame, frame + 2 * (n - ov), sizeof(float) * 2 * static_cast<std::size_t>(ov));
    }
    // Two low-passes at a time: they read the same block, and side by side the recursions of
    // both keep the arithmetic units busy. A pair needs as many sections in both, and the
    // designs differ with the crossover (those whose look-ahead does not fit the overlap are
    // of lower order), so the pairs are matched by section count rather than by neighbours.
    BiquadCascade* cascades[kMaxBands];
    float* targets[kMaxBands];
    for (int c = 1; c <= timeDomainCrossovers; ++c) {
        cascades[c - 1] = &crossoverLowpass[c - 1];
        targets[c - 1] = lowpassFrame[c - 1] + 2 * ov;
    }
    BiquadCascade::ProcessGroup(cascades, timeDomainCrossovers, inputBlock, targets, n - ov);
}

// The emphasis weighting that the transform gives per bin, taken at a time-domain band's
// nominal frequency (1 without emphasis).
float MultibandDynamics::EmphasisWeight(int band) const {
    if (!emphasisOn) {
        return 1.0f;
    }
    return static_cast<float>(EmphasisMagnitude(
        bandCentreHz[band], EmphasisFilter::EmphasisConstant(emphasisMode), emphasisBoost));
}

void MultibandDynamics::ComposeTimeDomainBand(int band) {
    // Band b = (low-pass of crossover b) - (low-pass of crossover b - 1), each read ahead by
    // its delay, so the low-passes' pass bands line up with each other and the input.
    const int floats = 2 * (fftSize - overlap);
    const float weight = (equalizerOn ? equalizerGain[band] : 1.0f) * EmphasisWeight(band);
    const float* upper = lowpassFrame[band - 1] + 2 * crossoverLead[band - 1];
    float* out = bandTime[band];
    if (band == 1) {
        for (int i = 0; i < floats; ++i) {
            out[i] = weight * upper[i];
        }
        return;
    }
    const float* lower = lowpassFrame[band - 2] + 2 * crossoverLead[band - 2];
    for (int i = 0; i < floats; ++i) {
        out[i] = weight * (upper[i] - lower[i]);
    }
}

void MultibandDynamics::RemoveTimeDomainShare(int band) {
    // The band above the time-domain crossovers came from the transform flat down to 0 Hz,
    // equalized with its own gain: what the bands below took (their share of the emphasis
    // weighting included) goes out of it, so that all bands still add up to the input.
    const int floats = 2 * (fftSize - overlap);
    const float equalizer = equalizerOn ? equalizerGain[band] : 1.0f;
    float* out = bandTime[band];
    // sum over b of E(b) (L(b) - L(b - 1)) = sum over c of (E(c) - E(c + 1)) L(c), E(band) = 0
    for (int c = 1; c < band; ++c) {
        const float next = c + 1 < band ? EmphasisWeight(c + 1) : 0.0f;
        const float weight = equalizer * (EmphasisWeight(c) - next);
        if (weight == 0.0f) {
            continue;
        }
        const float* lowpass = lowpassFrame[c - 1] + 2 * crossoverLead[c - 1];
        for (int i = 0; i < floats; ++i) {
            out[i] -= weight * lowpass[i];
        }
    }
}

void MultibandDynamics::SplitBands() {
    const int count = BandCount();
    const int half = halfSize;
    const int timeDomain = timeDomainCrossovers;
    const SpectrumFrame* source = spectrum.get();
    SpectrumFrame* band = bandSpectrum.get();
    for (int b = 1; b <= count; ++b) {
        clipCount[b] = 0;
        if (b <= timeDomain) {
            ComposeTimeDomainBand(b);
            continue;
        }
        const BandRecord& record = bands[b];
        const int first = b == timeDomain + 1 ? 0 : std::min(record.riseStart, half);
        const int last = std::min(record.fallEnd, half);
        const float equalizer = equalizerOn ? equalizerGain[b] : 1.0f;
        const float* shape = bandShape[b];
        std::memset(static_cast<void*>(band), 0,
                    sizeof(SpectrumFrame) * static_cast<std::size_t>(first));
        for (int k = first; k <= last; ++k) {
            StoreBin(band[k], Mul(LoadBin(source[k]), Broadcast(shape[k] * equalizer)));
        }
        if (last < half) {
            std::memset(static_cast<void*>(band + last + 1), 0,
                        sizeof(SpectrumFrame) * static_cast<std::size_t>(half - last));
        }
        // The lowest band from the transform is synthesised first and takes the frame's DC
        // back.
        SynthesizeFrameFull(band, bandOverlap[b], false, bandTime[b]);
        if (b == timeDomain + 1 && timeDomain > 0) {
            RemoveTimeDomainShare(b);
        }
    }
}

void MultibandDynamics::ControlLevels() {
    RunLevelControl(LevelKernel::widest);
}

void MultibandDynamics::ControlLevelsReference() {
    RunLevelControl(LevelKernel::reference);
}

void MultibandDynamics::ControlLevelsFourFloat() {
    RunLevelControl(LevelKernel::fourFloat);
}

void MultibandDynamics::RunLevelControl(LevelKernel kernel) {
    const int count = BandCount();
    const int frames = fftSize - overlap;
    const LayoutTable& table = kLayouts[bandLayout];

    float targetSum = 0.0f;
    for (int b = 1; b <= count; ++b) {
        targetSum += effectiveTarget[b];
    }
    const float sumLimit = std::max(0.0f, sumLimitValue * targetSum);

    // Lane constants and state. Padding lanes (beyond the layout's bands) hold a silent band
    // with harmless values, so the vectors need no masks.
    LaneConstants k;
    LaneState st;
    for (int l = 0; l < kLanes; ++l) {
        k.target[l] = 1.0f;
        k.floor[l] = 0.0f;
        k.down[l] = 0.0f;
        k.keep[l] = 1.0f;
        k.up[l] = 0.0f;
        k.upKeep[l] = 1.0f;
        k.rampStep[l] = 0.0f;
        k.ceiling[l] = 1.0f;
        k.clip[l] = std::numeric_limits<float>::infinity();
        k.weight[l] = 0.0f;
        st.gain[l] = st.ramp[l] = st.boostGain[l] = st.boostRamp[l] = st.sumPeak[l] = 1.0f;
        st.slow[l] = st.medium[l] = st.fast[l] = st.clipped[l] = 0.0f;
        st.clipCount[l] = 0;
        st.meterSum[l] = st.meterDifference[l] = st.meterBoosted[l] = 0.0f;
    }
    for (int b = 1; b <= count; ++b) {
        // Negative targets or ceilings would turn the level rule upside down.
        const float target = std::max(0.0f, effectiveTarget[b]);
        const bool clips = clippingOn && clipRatio[b] < 20.0f;
        for (int c = 0; c < 2; ++c) {
            const int l = 2 * (b - 1) + c;
            k.target[l] = target;
            k.floor[l] = aboveTop * target;
            k.down[l] = downSpeed[b];
            k.keep[l] = 1.0f - downSpeed[b];
            k.up[l] = upSpeed[b];
            k.upKeep[l] = 1.0f - upSpeed[b];
            k.rampStep[l] = 4.0f * upSpeed[b];
            k.ceiling[l] = std::max(0.0f, maxGain[b]);
            k.clip[l] = clips ? std::max(0.0f, target * clipRatio[b])
                              : std::numeric_limits<float>::infinity();
            k.weight[l] = table.neighbourWeights[b - 1];
            st.gain[l] = gain[b][c];
            st.ramp[l] = recovery[b][c];
            st.boostGain[l] = boostGain[b][c];
            st.boostRamp[l] = boostRecovery[b][c];
            st.sumPeak[l] = sumPeak[b];
            st.slow[l] = slowEnvelope[b][c];
            st.medium[l] = mediumEnvelope[b][c];
            st.fast[l] = fastEnvelope[b][c];
        }
    }

    FrameJob job;
    job.count = count;
    job.frames = frames;
    job.boostOn = boostOn;
    job.levelControlOff = levelControlOff;
    job.limiting = sumLimitValue < 0.991f;
    job.sumLimit = sumLimit;
    job.boostStrength = boostStrength;
    job.boostMaxAmplification = boostMaxAmplification;
    job.boostMultiplier = boostMultiplier;
    job.boostNeverReduce = boostNeverReduce;
    job.time = bandTime[1];
    job.output = bandOutput[1];
    if (count % 2 != 0) {
        std::memset(bandTime[count + 1], 0, sizeof(float) * 2 * static_cast<std::size_t>(frames));
    }

    if (kernel == LevelKernel::reference) {
        RunFramesReference(k, st, job, table);
    } else {
#if QUORVANE_VECTORS_AVX
        if (kernel == LevelKernel::widest && simd::CpuHasAvx()) {
            RunLevelKernelAvx(bandLayout, k, st, job);
        } else {
            RunLevelKernel(bandLayout, k, st, job);
        }
#else
        RunLevelKernel(bandLayout, k, st, job);
#endif
    }

    double blockSum = 0.0, blockDifference = 0.0, blockBoosted = 0.0;
    for (int b = 1; b <= count; ++b) {
        const int band = 2 * (b - 1); // one lane per band: both carry the same values
        blockSum += st.meterSum[band];
        blockDifference += st.meterDifference[band];
        blockBoosted += st.meterBoosted[band];
        clipCount[b] = st.clipCount[band] + st.clipCount[band + 1];
        sumPeak[b] = st.sumPeak[band];
        for (int c = 0; c < 2; ++c) {
            const int l = band + c;
            gain[b][c] = st.gain[l];
            recovery[b][c] = st.ramp[l];
            boostGain[b][c] = st.boostGain[l];
            boostRecovery[b][c] = st.boostRamp[l];
            slowEnvelope[b][c] = st.slow[l];
            mediumEnvelope[b][c] = st.medium[l];
            fastEnvelope[b][c] = st.fast[l];
            if (st.clipped[l] > k.clip[l]) {
                const float share = 1.0f - k.clip[l] / st.clipped[l];
                clipPeakA[b][c] = std::max(clipPeakA[b][c], share);
                clipPeakB[b][c] = std::max(clipPeakB[b][c], share);
            }
        }
        RestartBandIfBroken(b);
    }
    if (boostOn) {
        const std::int64_t counted = static_cast<std::int64_t>(frames) * count;
        for (int c = 0; c < 2; ++c) {
            boostSumLevel[c] += blockSum;
            boostDifferenceLevel[c] += blockDifference;
            boostBoostedLevel[c] += blockBoosted;
            boostSampleCount[c] += counted;
        }
    }
}

void MultibandDynamics::RestartBandIfBroken(int b) {
    // One non-finite value in these feedback states would stay for good and silence the band
    // (or fill the chain with NaN): such a band starts over from its starting state.
    float check = sumPeak[b];
    for (int c = 0; c < 2; ++c) {
        check += gain[b][c] + recovery[b][c] + boostGain[b][c] + boostRecovery[b][c] +
                 slowEnvelope[b][c] + mediumEnvelope[b][c] + fastEnvelope[b][c];
    }
    if (std::isfinite(check)) {
        return; // a sum of finite states can overflow only from values far beyond any level
    }
    const float ceiling = std::isfinite(maxGain[b]) ? maxGain[b] : 1.0f;
    sumPeak[b] = 1.0f;
    for (int c = 0; c < 2; ++c) {
        gain[b][c] = ceiling;
        boostGain[b][c] = ceiling;
        recovery[b][c] = 1.0f;
        boostRecovery[b][c] = 1.0f;
        slowEnvelope[b][c] = 0.0f;
        mediumEnvelope[b][c] = 0.0f;
        fastEnvelope[b][c] = 0.0f;
    }
}

void MultibandDynamics::AssembleBands() {
    const int n = fftSize;
    const int ov = overlap;
    const int body = n - 2 * ov;
    const int half = halfSize;
    const int count = BandCount();
    bool anySpectral = false;
    SpectrumFrame* scratch = bandSpectrum.get();
    SpectrumFrame* collected = accumulation.get();

    // Unclipped bands are still band-limited and are added as they are, all in one pass.
    int unclipped[kBandSlots] = {};
    int unclippedCount = 0;
    for (int b = 1; b <= count; ++b) {
        if (!postprocessingOn && clipCount[b] == 0) {
            unclipped[unclippedCount++] = b;
        }
    }
    AddUnclippedBands(unclipped, unclippedCount);

    for (int b = 1; b <= count; ++b) {
        const float* out = bandOutput[b];
        float* previous = bandTail[b];
        const float* lastFrames = out + 2 * body; // the block's last ov processed frames
        if (postprocessingOn || clipCount[b] != 0) {
            // Clipped (or forced): the windowed frame is transformed and only the band's own
            // bins, with a margin, are kept, so the clipping products stay in the band.
            if (!anySpectral) {
                std::memset(static_cast<void*>(collected), 0,
                            sizeof(SpectrumFrame) * static_cast<std::size_t>(half + 1));
                anySpectral = true;
            }
            for (int i = 0; i < ov; ++i) {
                const float w = window[i];
                scratch[i] = {previous[2 * i] * w, 0.0f, previous[2 * i + 1] * w, 0.0f};
                const float fall = 1.0f - w;
                scratch[n - ov + i] = {lastFrames[2 * i] * fall, 0.0f, lastFrames[2 * i + 1] * fall,
                                       0.0f};
            }
            for (int i = 0; i < body; ++i) {
                scratch[ov + i] = {out[2 * i], 0.0f, out[2 * i + 1], 0.0f};
            }
            RealFft(scratch, fftSizeLog2);
            int spread = 3;
            if (b > 2) {
                const double used = std::clamp(clipCount[b] + static_cast<double>(downSpeed[b]) *
                                                                  upSpeed[b] * 20000000.0,
                                               -1e6, 1e6);
                const int widest = std::min(16, std::max(3, n / 128));
                spread = std::max(0, widest - static_cast<int>(used));
            }
            const int from = std::max(0, spectralFrom[b] - spread / 2);
            const int to = std::min(half, spectralTo[b] + spread);
            for (int bin = from; bin <= to; ++bin) {
                StoreBin(collected[bin], Add(LoadBin(collected[bin]), LoadBin(scratch[bin])));
            }
        }
        std::memcpy(previous, lastFrames, sizeof(float) * 2 * static_cast<std::size_t>(ov));
    }

    if (!anySpectral) {
        return;
    }
    // The collected bins came from real frames, so bins 0 and N/2 are real; fold any rounding
    // residue of their imaginary parts in, as the full inverse would.
    for (const int bin : {0, half}) {
        SpectrumFrame& frame = collected[bin];
        frame.leftReal += frame.leftImag;
        frame.rightReal += frame.rightImag;
    }
    InverseRealFft(collected, fftSizeLog2, 1.0f / static_cast<float>(n));
    const int fadeLength = static_cast<int>(0.085f * static_cast<float>(ov));
    for (int i = 0; i < n; ++i) {
        const SpectrumFrame& frame = collected[i];
        float scale = 1.0f;
        if (i < fadeLength) {
            scale = static_cast<float>(i + 1) / static_cast<float>(fadeLength);
        } else if (i >= n - fadeLength) {
            scale = static_cast<float>(n - i) / static_cast<float>(fadeLength);
        }
        sumFrame[2 * i] += frame.leftReal * scale;
        sumFrame[2 * i + 1] += frame.rightReal * scale;
    }
}

void MultibandDynamics::AddUnclippedBands(const int* list, int listed) {
    // Each value of the frame is summed over the listed bands in band order, as adding the
    // bands to the frame one after the other would sum it; one pass reads every band once.
    const int n = fftSize;
    const int ov = overlap;
    const int body = n - 2 * ov;
    const float* tails[kBandSlots];
    const float* rows[kBandSlots];
    for (int j = 0; j < listed; ++j) {
        tails[j] = bandTail[list[j]];
        rows[j] = bandOutput[list[j]];
    }
    // The overlap, two frames to a vector: the previous block's tails rising with the window,
    // the block's last ov frames falling with its complement. ov and body are even.
    const Float4 one = Broadcast(1.0f);
    float* falling = sumFrame + 2 * (n - ov);
    for (int i = 0; i < ov; i += 2) {
        const Float4 pair = LoadLowPair(Zero(), window + i);
        const Float4 rise = Shuffle<0, 0, 1, 1>(pair, pair);
        const Float4 fall = Sub(one, rise);
        Float4 risingSum = Zero();
        Float4 fallingSum = Zero();
        for (int j = 0; j < listed; ++j) {
            risingSum = Add(risingSum, Mul(Load(tails[j] + 2 * i), rise));
            fallingSum = Add(fallingSum, Mul(Load(rows[j] + 2 * (body + i)), fall));
        }
        Store(sumFrame + 2 * i, risingSum);
        Store(falling + 2 * i, fallingSum);
    }
    // The body, sixteen floats at a time (2 * body is a multiple of 64 in every geometry).
    float* middle = sumFrame + 2 * ov;
    int i = 0;
    for (; i + 16 <= 2 * body; i += 16) {
        Float4 s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
        for (int j = 0; j < listed; ++j) {
            const float* row = rows[j] + i;
            s0 = Add(s0, Load(row));
            s1 = Add(s1, Load(row + 4));
            s2 = Add(s2, Load(row + 8));
            s3 = Add(s3, Load(row + 12));
        }
        Store(middle + i, s0);
        Store(middle + i + 4, s1);
        Store(middle + i + 8, s2);
        Store(middle + i + 12, s3);
    }
    for (; i < 2 * body; i += 4) {
        Float4 sum = Zero();
        for (int j = 0; j < listed; ++j) {
            sum = Add(sum, Load(rows[j] + i));
        }
        Store(middle + i, sum);
    }
}

void MultibandDynamics::EmitOutput() {
    const int n = fftSize;
    const int ov = overlap;
    for (int i = 0; i < 2 * ov; ++i) {
        sumFrame[i] += sumTail[i];
    }
    AppendToRing(sumFrame, hopFloats);
    std::memcpy(sumTail, sumFrame + 2 * (n - ov), sizeof(float) * 2 * static_cast<std::size_t>(ov));
}

void MultibandDynamics::UpdateMeters() {
    for (int b = 1; b <= BandCount(); ++b) {
        ++meterBlocks[b];
        for (int c = 0; c < 2; ++c) {
            meterGain[b][c] += std::min(1.0f, (gain[b][c] + 0.01f) / (maxGain[b] + 0.01f));
        }
    }
}

} // namespace quorvane
