#pragma once

#include "dsp/BiquadCascade.h"
#include "dsp/ProcessingObject.h"

#include <memory>

// Band limiter in the frequency domain: bins above an upper edge are removed after a linear
// ramp, and an optional clip stage with loudness compensation runs on the time frame before
// the transform, so the band limit also removes what the clipping produced.
//
// The optional high-pass is not done on the bins: its edge (20 Hz by default) lies below the
// first bin, and clearing bin 0 of a windowed frame removes a different residue every block,
// which leaves a staircase at the block rate in the output. A fourth-order Butterworth
// high-pass (-3 dB at the edge, 24 dB per octave below) runs on the output stream instead:
// it removes DC and infrasonic content and adds nothing at the block rate.
//
// Latency: 2N floats with the per-float operations (lowLatency false), 2N - 64 floats with
// the chunk operations (lowLatency true). Default N = 2048. Frequencies in Hz at
// sampleRate; levels on the 16-bit scale. Single caller at a time; no allocation after
// construction.

namespace quorvane {

class FftBandPassFilter : public ProcessingObject {
public:
    FftBandPassFilter();

    void Reset() override;
    void ProcessBlock() override;

    // Per-float layout when lowLatency is false, chunked layout when true.
    void ConfigureBlocks(int shift, bool lowLatency);
    // New transform size (log2 N), keeping the overlap shift and the latency mode.
    void SetFftSize(int log2Size);

    // Parameters, written by the pipeline
    float upperHz = 15000.0f;  // low-pass end: gain 0 from here, Hz
    float rampStartHz = -1.0f; // low-pass ramp start at gain 1, Hz; negative: automatic
    float highpassHz = 20.0f;  // high-pass edge, Hz (-3 dB); 0 or less: no high-pass
    bool highpassOn = false;
    int analysisShift = 0;  // decimation exponent of the analysis (upsamplers use it)
    int synthesisShift = 0; // decimation exponent of the synthesis
    float clipLevel = 0.0f; // above 0: clip the time frame at this level first
    bool enabled = true;    // false: framing and transforms run, the band is untouched

    // Working storage
    std::unique_ptr<SpectrumFrame[]> spectrum;   // 8192 bins, read by partner stages
    alignas(16) float analysisTail[8192] = {};   // overlap store of the analysis
    alignas(16) float synthesisTail[49152] = {}; // overlap store of the synthesis
    bool lowLatencyMode = false;                 // the last lowLatency of ConfigureBlocks

    // High-pass on the output stream, designed for the edge and rate below
    BiquadCascade highpass;
    float highpassDesignHz = -1.0f;
    float highpassDesignRate = -1.0f;
    bool highpassRunning = false; // ran on the previous block

private:
    void AnalyzeWithClipStage();
    void ShapeBand();
    // The bins [0, bins) the analysis must produce (0: all of them). ShapeBand zeroes the
    // bins from there up to N/2 and the synthesis never reads above N/2, so the transform
    // skips them; whatever else reads this spectrum before ShapeBand must widen the bound.
    int AnalysisBins() const;
    void HighpassOutput(int firstFloat);
};

} // namespace quorvane
