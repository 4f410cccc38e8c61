#pragma once

#include "dsp/ProcessingObject.h"

#include <memory>

// Band limiter in the frequency domain: bins above an upper edge are removed after a linear
// ramp, bins below an optional high-pass edge are removed with a fractional edge bin, and
// an optional clip stage with loudness compensation runs on the time frame before the
// transform, so the band limit also removes what the clipping produced.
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
    float highpassHz = 20.0f;  // high-pass edge, Hz (a fractional bin)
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

private:
    void AnalyzeWithClipStage();
    void ShapeBand();
    double BinPosition(float hz) const;
};

} // namespace quorvane
