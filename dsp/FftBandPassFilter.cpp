#include "dsp/FftBandPassFilter.h"

#include "dsp/SpectralShaping.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

using namespace simd;

inline void ScaleBin(SpectrumFrame& bin, float gain) {
    Store(&bin.leftReal, Mul(Load(&bin.leftReal), Broadcast(gain)));
}

inline void ClearBin(SpectrumFrame& bin) {
    Store(&bin.leftReal, Zero());
}

// Loudness compensation of the clip stage from the clipped share r of a channel's frame:
// a frame that had to be clipped harder is raised more, by at most a factor 2.
float ClipCompensation(double clipped, double total) {
    const double r = clipped / (total + 0.00001);
    const double a = 1.0 + r;
    const double q = a * a * a * a - 2.0 * r;
    const double curve = std::clamp(1.0 + 0.7 * (q * q - 1.0) - 0.12, 1.0, 2.0);
    return static_cast<float>(std::max(1.0 + 1.8 * r, curve));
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

void FftBandPassFilter::ProcessBlock() {
    if (clipLevel > 0.0f) {
        AnalyzeWithClipStage();
    } else {
        AnalyzeFrame(analysisTail, spectrum.get(), analysisShift);
    }
    ShapeBand();
    SynthesizeFrame(spectrum.get(), synthesisTail, true, synthesisShift);
}

double FftBandPassFilter::BinPosition(float hz) const {
    return quorvane::BinPosition(hz, fftSize, sampleRate);
}

void FftBandPassFilter::ShapeBand() {
    if (!enabled || !(sampleRate > 0.0f)) {
        return;
    }
    SpectrumFrame* bins = spectrum.get();
    // Bins 0 .. N/2: the Nyquist bin follows the band shape like every other bin, so a
    // low-pass removes a tone at half the rate too.
    const int top = halfSize + 1;

    if (highpassOn) {
        const double edge = std::max(0.0, BinPosition(highpassHz));
        const int edgeBin = static_cast<int>(edge);
        for (int k = 0; k < std::min(edgeBin, top); ++k) {
            ClearBin(bins[k]);
        }
        if (edgeBin < top) {
            ScaleBin(bins[edgeBin], static_cast<float>(1.0 - (edge - edgeBin)));
        }
        // The carried frame means stay: the frame's DC passes even with the high-pass on.
    }

    ApplyLowpassRamp(bins, fftSize, sampleRate, upperHz, rampStartHz, meanLeft, meanRight);
}

void FftBandPassFilter::AnalyzeWithClipStage() {
    const int s = EffectiveShift(analysisShift);
    SpectrumFrame* frame = spectrum.get();
    ComputeFrameMeans(analysisTail, false);
    FillFrame(analysisTail, frame, s, false);

    // The statistics run over the frame positions this block actually filled.
    const int positions = fftSize >> s;
    const float level = clipLevel;
    double sumLeft = 0.0, sumRight = 0.0, excessLeft = 0.0, excessRight = 0.0;
    for (int j = 0; j < positions; ++j) {
        const float left = std::fabs(frame[j].leftReal);
        const float right = std::fabs(frame[j].rightReal);
        sumLeft += left;
        sumRight += right;
        excessLeft += std::max(left - level, 0.0f);
        excessRight += std::max(right - level, 0.0f);
    }
    const float gainLeft = ClipCompensation(excessLeft, sumLeft);
    const float gainRight = ClipCompensation(excessRight, sumRight);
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
    TransformFrame(frame, s);
}

} // namespace quorvane
