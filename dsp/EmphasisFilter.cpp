/*
 * Weights the spectrum of a stereo stream with a first-order emphasis curve, block by block.
 * ProcessBlock analyses the frame, multiplies its bins by a gain table and synthesises the result.
 * The table outlives the block and is rebuilt once the constant, rate or size differs from the one
 * it was built for.
 */
#include "dsp/EmphasisFilter.h"

#include "dsp/SpectralShaping.h"
#include "dsp/VectorOps.h"

#include <cmath>

namespace quorvane {

EmphasisFilter::EmphasisFilter(bool boostCurve) : boost(boostCurve) {
    windowAtSynthesis = false;
    lowLatencyMode = false;
    overlapShift = 0;
    SetSizeFields(11);
    ConfigureBlocks(0, false);
    spectrum = MakeSpectrumBuffer();
    emphasisMode = 0;
    // EmphasisConstant returns positive values only, so -1 cannot match and the first block builds
    // the table.
    cachedConstant = -1.0f;
    cachedRate = -1.0f;
    buffersValid = true;
}

void EmphasisFilter::Reset() {
    ProcessingObject::Reset();
    emphasisMode = 0;
}

void EmphasisFilter::ConfigureBlocks(int shift, bool lowLatency) {
    lowLatencyMode = lowLatency;
    ConfigureGeometry(lowLatency ? BlockGeometry::chunked : BlockGeometry::perSample, shift);
}

void EmphasisFilter::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ConfigureBlocks(overlapShift, lowLatencyMode);
}

float EmphasisFilter::EmphasisConstant(int mode) {
    switch (mode) {
    case 0:
        return 9.869604e-08f; // (2 pi * 50 us)^2
    case 1:
        return 2.220661e-07f; // (2 pi * 75 us)^2
    default:
        return 1e-17f;
    }
}

// At 10 kHz in mode 0 this is sqrt(1e8 * 9.869604e-08 + 1) = sqrt(10.87), about 3.30 or 10.4 dB.
float EmphasisFilter::Magnitude(float f) const {
    return std::sqrt(f * f * EmphasisConstant(emphasisMode) + 1.0f);
}

void EmphasisFilter::WeighBins(SpectrumFrame* bins, const float* gains, int count) {
    for (int k = 0; k < count; ++k) {
        // One load takes the four floats from leftReal on, so both channels get the same real gain
        // and keep their phase.
        float* bin = &bins[k].leftReal;
        simd::Store(bin, simd::Mul(simd::Load(bin), simd::Broadcast(gains[k])));
    }
}

void EmphasisFilter::ProcessBlock() {
    SpectrumFrame* bins = spectrum.get();
    AnalyzeFrameFull(analysisTail, bins);
    const float constant = EmphasisConstant(emphasisMode);
    if (constant != cachedConstant || sampleRate != cachedRate || fftSize != cachedSize) {
        cachedConstant = constant;
        cachedRate = sampleRate;
        cachedSize = fftSize;
        BuildEmphasisTable(gainTable, fftSize, sampleRate, constant, boost);
    }
    // The Nyquist bin is weighted too, so the curve holds up to half the rate.
    WeighBins(bins, gainTable, halfSize + 1);
    SynthesizeFrameFull(bins, synthesisTail, true, nullptr);
}

} // namespace quorvane
