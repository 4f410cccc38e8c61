#include "dsp/CalibrationFilter.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

using namespace simd;

constexpr int kLowPointsClearedInMode3 = 4; // 20, 40, 80 and 160 Hz
constexpr float kMode3PilotTurn = 0.25f;    // half turns added at 19000 Hz

// Fractional bins are truncated: the points sit on the bin grid as the segments begin.
int PointBin(float hz, int fftSize, float sampleRate) {
    return static_cast<int>(static_cast<double>(hz) * fftSize / sampleRate);
}

} // namespace

CalibrationFilter::CalibrationFilter() {
    windowAtSynthesis = false;
    SetSizeFields(13);
    ConfigureBlocks(0);
    spectrum = MakeSpectrumBuffer();
    calGain.fill(1.0f);
    calPhase.fill(0.0f);
    calMode = 0;
    buffersValid = true;
}

void CalibrationFilter::Reset() {
    ProcessingObject::Reset();
    calGain.fill(1.0f);
    calPhase.fill(0.0f);
    calMode = 0;
}

void CalibrationFilter::ConfigureBlocks(int shift) {
    ConfigureGeometry(BlockGeometry::perSample, shift);
}

void CalibrationFilter::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ConfigureBlocks(overlapShift);
}

void CalibrationFilter::BuildCurve() {
    builtPhase = calPhase;
    builtGain = calGain;
    builtMode = calMode;
    builtRate = sampleRate;
    builtSize = fftSize;

    std::array<float, kPoints> gain = calGain;
    std::array<float, kPoints> phase = calPhase;
    if (calMode == kModifiedCurveMode) {
        phase[kPilotPoint] += kMode3PilotTurn;
        std::fill_n(phase.begin(), kLowPointsClearedInMode3, 0.0f);
    }

    const int n = fftSize;
    const int half = halfSize;
    const float rate = sampleRate > 0.0f ? sampleRate : 1.0f;
    std::array<int, kPoints> bins{};
    for (int i = 0; i < kPoints; ++i) {
        bins[static_cast<std::size_t>(i)] =
            PointBin(kFrequencies[static_cast<std::size_t>(i)], n, rate);
    }
    int segment = 0; // the segment [bins[segment], bins[segment + 1]) that holds bin k
    for (int k = 0; k <= half; ++k) {
        while (segment < kPoints - 1 && k >= bins[static_cast<std::size_t>(segment) + 1]) {
            ++segment;
        }
        double g;
        double p;
        const auto a = static_cast<std::size_t>(segment);
        if (k < bins[0]) {
            g = gain[0];
            p = phase[0];
        } else if (segment >= kPoints - 1) {
            g = gain[kPoints - 1];
            p = phase[kPoints - 1];
        } else {
            // Linear in the bin index between the two points.
            const double t =
                static_cast<double>(k - bins[a]) / static_cast<double>(bins[a + 1] - bins[a]);
            g = (1.0 - t) * gain[a] + t * gain[a + 1];
            p = (1.0 - t) * phase[a] + t * phase[a + 1];
        }
        const double phi = M_PI * p;
        double re = g * std::cos(phi);
        double im = g * std::sin(phi);
        if (k == 0 || k == half) {
            // A real signal's DC and Nyquist bins can only be scaled.
            im = 0.0;
        }
        curve[2 * k] = static_cast<float>(re);
        curve[2 * k + 1] = static_cast<float>(im);
    }
}

void TurnBins(SpectrumFrame* bins, const float* curve, int count) {
    // (re + i im)(c - i s): real' = re c + im s, imaginary' = im c - re s, on both channels.
    for (int k = 0; k < count; ++k) {
        float* bin = &bins[k].leftReal;
        const Float4 v = Load(bin);
        const Float4 swapped = SwapPairs(v);
        const float c = curve[2 * k];
        const float s = curve[2 * k + 1];
        const Float4 cosine = Broadcast(c);
        const Float4 sine = Make(s, -s, s, -s);
        Store(bin, Add(Mul(v, cosine), Mul(swapped, sine)));
    }
}

void TurnBinsReference(SpectrumFrame* bins, const float* curve, int count) {
    for (int k = 0; k < count; ++k) {
        SpectrumFrame& bin = bins[k];
        const float c = curve[2 * k];
        const float s = curve[2 * k + 1];
        const SpectrumFrame v = bin;
        bin.leftReal = v.leftReal * c + v.leftImag * s;
        bin.leftImag = v.leftImag * c + v.leftReal * -s;
        bin.rightReal = v.rightReal * c + v.rightImag * s;
        bin.rightImag = v.rightImag * c + v.rightReal * -s;
    }
}

void CalibrationFilter::ProcessBlock() {
    SpectrumFrame* bins = spectrum.get();
    AnalyzeFrame(analysisTail, bins, 0);
    if (calMode != builtMode || sampleRate != builtRate || fftSize != builtSize ||
        calGain != builtGain || calPhase != builtPhase) {
        BuildCurve();
    }
    TurnBins(bins, curve, halfSize + 1);
    // The frame DC left out of the transform is scaled like the DC bin.
    meanLeft *= curve[0];
    meanRight *= curve[0];
    SynthesizeFrame(bins, synthesisTail, true, 0);
}

} // namespace quorvane
