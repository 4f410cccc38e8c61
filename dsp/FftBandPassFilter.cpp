#include "dsp/FftBandPassFilter.h"

#include "dsp/SpectralShaping.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvane {
namespace {

// Bitwise equality: the same bits in give the same transform out (a -0 and a 0 differ).
bool SameBits(const float* a, const float* b, int count) {
    return std::memcmp(a, b, sizeof(float) * static_cast<std::size_t>(count)) == 0;
}

bool AllZeroBits(const float* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::bit_cast<std::uint32_t>(values[i]) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

FftBandPassFilter::FftBandPassFilter() {
    windowAtSynthesis = false;
    lowLatencyMode = false;
    overlapShift = 0;
    SetSizeFields(11);
    ConfigureBlocks(0, false);
    spectrum = MakeSpectrumBuffer();
    Reset();
    buffersValid = true;
}

void FftBandPassFilter::Reset() {
    ProcessingObject::Reset();
    upperHz = 15000.0f;
    rampStartHz = -1.0f;
    halfPowerEdge = false;
    highpassHz = 20.0f;
    highpassOn = false;
    analysisShift = 0;
    synthesisShift = 0;
    clipLevel = 0.0f;
    enabled = true;
}

void FftBandPassFilter::ConfigureBlocks(int shift, bool lowLatency) {
    lowLatencyMode = lowLatency;
    ConfigureGeometry(lowLatency ? BlockGeometry::chunked : BlockGeometry::perSample, shift);
}

void FftBandPassFilter::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ConfigureBlocks(overlapShift, lowLatencyMode);
}

void FftBandPassFilter::FollowAnalysisOf(FftBandPassFilter& leader) {
    if (leader.keptAnalysis == nullptr) {
        leader.keptAnalysis = std::make_unique<KeptAnalysis>();
    }
    analysisLeader = &leader;
}

void FftBandPassFilter::ProcessBlock() {
    if (clipLevel > 0.0f) {
        analysisTaken = false;
        AnalyzeWithClipStage();
    } else {
        Analyze();
    }
    ShapeBand();
    const int firstFloat = ringWrite;
    SynthesizeFrame(spectrum.get(), synthesisTail, true, synthesisShift, AnalysisBins());
    HighpassOutput(firstFloat);
}

void FftBandPassFilter::HighpassOutput(int firstFloat) {
    const bool running = enabled && highpassOn && highpassHz > 0.0f && sampleRate > 0.0f;
    if (!running) {
        highpassRunning = false;
        return;
    }
    if (highpassHz != highpassDesignHz || sampleRate != highpassDesignRate) {
        highpass.DesignButterworth(FilterKind::highpass, 4, highpassHz, sampleRate);
        highpassDesignHz = highpassHz;
        highpassDesignRate = sampleRate;
    }
    // A high-pass switched on, or a stream that restarted, starts from silence.
    if (!highpassRunning || RestartPending()) {
        highpass.Clear();
    }
    highpassRunning = true;
    // The block just appended to the ring, hopFloats floats from firstFloat, in at most two
    // spans; the ring and the hop hold whole frames, so every span starts on a left value.
    const int first = std::min(hopFloats, ringLength - firstFloat);
    highpass.Process(outputRing + firstFloat, first / 2);
    highpass.Process(outputRing, (hopFloats - first) / 2);
}

void FftBandPassFilter::Analyze() {
    if (keptAnalysis != nullptr) {
        KeepFrame();
    }
    analysisTaken = TakeLeaderAnalysis();
    if (!analysisTaken) {
        AnalyzeFrameBelow(analysisTail, spectrum.get(), analysisShift, AnalysisBins());
    }
    if (keptAnalysis != nullptr) {
        KeepAnalysis();
    }
}

void FftBandPassFilter::KeepFrame() {
    // The frame as the analysis sees it: a restarted stream starts from an empty store.
    KeptAnalysis& kept = *keptAnalysis;
    const int storeFloats = 2 * overlap;
    if (RestartPending()) {
        std::fill_n(kept.frame, storeFloats, 0.0f);
    } else {
        std::copy_n(analysisTail, storeFloats, kept.frame);
    }
    std::copy_n(inputBlock, hopFloats, kept.frame + storeFloats);
    std::copy_n(window, overlap, kept.window);
    // Not a complete copy until KeepAnalysis has run.
    kept.fftSizeLog2 = 0;
}

void FftBandPassFilter::KeepAnalysis() {
    KeptAnalysis& kept = *keptAnalysis;
    kept.bins = AnalysisBins();
    std::copy_n(spectrum.get(), kept.bins, kept.spectrum);
    kept.meanLeft = meanLeft;
    kept.meanRight = meanRight;
    kept.overlap = overlap;
    kept.shift = EffectiveShift(analysisShift);
    kept.windowAtSynthesis = windowAtSynthesis;
    kept.fftSizeLog2 = fftSizeLog2;
}

bool FftBandPassFilter::TakeLeaderAnalysis() {
    if (analysisLeader == nullptr) {
        return false;
    }
    const KeptAnalysis* kept = analysisLeader->keptAnalysis.get();
    const int bins = AnalysisBins();
    const int storeFloats = 2 * overlap;
    if (kept == nullptr || kept->fftSizeLog2 != fftSizeLog2 || kept->overlap != overlap ||
        kept->shift != EffectiveShift(analysisShift) ||
        kept->windowAtSynthesis != windowAtSynthesis || kept->bins < bins) {
        return false;
    }
    const bool sameStore = RestartPending() ? AllZeroBits(kept->frame, storeFloats)
                                            : SameBits(kept->frame, analysisTail, storeFloats);
    if (!sameStore || !SameBits(kept->frame + storeFloats, inputBlock, hopFloats) ||
        !SameBits(kept->window, window, overlap)) {
        return false;
    }
    std::copy_n(kept->spectrum, bins, spectrum.get());
    meanLeft = kept->meanLeft;
    meanRight = kept->meanRight;
    // The overlap store takes the block's last ov frames, as the own analysis leaves it.
    std::copy_n(inputBlock + hopFloats - storeFloats, storeFloats, analysisTail);
    return true;
}

bool FftBandPassFilter::ShapesBand() const {
    return enabled && sampleRate > 0.0f;
}

int FftBandPassFilter::AnalysisBins() const {
    if (!ShapesBand()) {
        return halfSize + 1;
    }
    return LowpassKeptBins(fftSize, sampleRate, RampEndHz());
}

// The automatic ramp falls linearly in gain over AutomaticRampWidthHz; its gain is 1/sqrt 2 at
// 1 - 1/sqrt 2 of the way down, so that share of the width lies below the half-power point.
float FftBandPassFilter::RampEndHz() const {
    if (!halfPowerEdge || rampStartHz >= 0.0f) {
        return upperHz;
    }
    return upperHz + 0.70710678f * AutomaticRampWidthHz(fftSize) + HalfBinHz();
}

float FftBandPassFilter::RampStartHz() const {
    if (!halfPowerEdge || rampStartHz >= 0.0f) {
        return rampStartHz;
    }
    return std::max(0.0f, upperHz - 0.29289322f * AutomaticRampWidthHz(fftSize) + HalfBinHz());
}

// The ramp's ends fall on whole bins, taken downwards: half a bin more makes them the
// nearest bins, so that the half-power point stays where it is asked for.
float FftBandPassFilter::HalfBinHz() const {
    return sampleRate > 0.0f ? 0.5f * sampleRate / static_cast<float>(fftSize) : 0.0f;
}

void FftBandPassFilter::ShapeBand() {
    if (!ShapesBand()) {
        return;
    }
    // Bins 0 .. N/2: the Nyquist bin follows the band shape like every other bin, so a
    // low-pass removes a tone at half the rate too.
    ApplyLowpassRamp(spectrum.get(), fftSize, sampleRate, RampEndHz(), RampStartHz(), meanLeft,
                     meanRight);
}

void FftBandPassFilter::AnalyzeWithClipStage() {
    const int s = EffectiveShift(analysisShift);
    SpectrumFrame* frame = spectrum.get();
    ComputeFrameMeans(analysisTail, false);
    FillFrame(analysisTail, frame, s, false);

    // The statistics run over the frame positions this block actually filled.
    const int positions = fftSize >> s;
    const float level = clipLevel;
    // Both channels side by side: |x| and max(|x| - level, 0) of (left, right), each sum in
    // double and in frame order. The vector maximum has no branch to guess wrong where the
    // frame crosses the clip level, and gives std::max's value, a NaN included.
    using namespace simd;
    const Float4 levels = Broadcast(level);
    const Float4 zero = Zero();
    Double2 sums = BroadcastDouble(0.0);
    Double2 excesses = BroadcastDouble(0.0);
    for (int j = 0; j < positions; ++j) {
        const Float4 bin = LoadBin(frame[j]);
        const Float4 magnitude = Abs(Shuffle<0, 2, 0, 2>(bin, bin)); // |left|, |right|
        sums = Add(sums, ToDouble2(magnitude));
        excesses = Add(excesses, ToDouble2(Max(zero, Sub(magnitude, levels))));
    }
    double sumLeft, sumRight, excessLeft, excessRight;
    StoreLow(&sumLeft, sums);
    StoreHigh(&sumRight, sums);
    StoreLow(&excessLeft, excesses);
    StoreHigh(&excessRight, excesses);
    const auto gainLeft = static_cast<float>(ClipCompensation(excessLeft, sumLeft));
    const auto gainRight = static_cast<float>(ClipCompensation(excessRight, sumRight));
    meanLeft *= gainLeft;
    meanRight *= gainRight;
    // The clip acts on the signal itself, frame value plus its mean.
    const float lowLeft = -level - meanLeft, highLeft = level - meanLeft;
    const float lowRight = -level - meanRight, highRight = level - meanRight;
    for (int j = 0; j < positions; ++j) {
        frame[j].leftReal = std::clamp(frame[j].leftReal * gainLeft, lowLeft, highLeft);
        frame[j].rightReal = std::clamp(frame[j].rightReal * gainRight, lowRight, highRight);
    }
    if (!windowAtSynthesis) {
        WindowFrame(frame, s);
    }
    TransformFrameBelow(frame, s, AnalysisBins());
}

} // namespace quorvane
