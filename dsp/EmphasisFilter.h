#pragma once

#include "dsp/ProcessingObject.h"

#include <memory>

// FM broadcast emphasis as a pure magnitude weighting of the spectrum (no phase change):
// |H(f)| = sqrt(1 + (2 pi f tau)^2) of a first-order network with tau = 50 us or 75 us,
// applied as a boost (pre-emphasis) or as its reciprocal (de-emphasis), so a boosting and a
// cutting instance in series are transparent.
//
// Latency: 2N floats per float, 2N - 64 floats in the chunked layout. Default N = 2048.
// Single caller at a time; the gain table is rebuilt inside ProcessBlock only when the
// constant, the rate or the size changed, into storage the object already owns.

namespace quorvane {

class EmphasisFilter : public ProcessingObject {
public:
    explicit EmphasisFilter(bool boostCurve);

    void Reset() override;
    void ProcessBlock() override;

    void ConfigureBlocks(int shift, bool lowLatency);
    void SetFftSize(int log2Size);

    // sqrt(f^2 * c + 1) for the current mode: the boost factor at f Hz.
    float Magnitude(float f) const;
    // (2 pi tau)^2, s^2: mode 0 is 50 us, mode 1 is 75 us, anything else practically flat.
    static float EmphasisConstant(int mode);
    // Bins 0 .. count - 1, all four values of each, times their gains; the reference does it
    // value by value.
    static void WeighBins(SpectrumFrame* bins, const float* gains, int count);
    static void WeighBinsReference(SpectrumFrame* bins, const float* gains, int count);

    // Parameters
    int emphasisMode = 0; // 0: 50 us, 1: 75 us, other: flat
    bool boost;           // true multiplies by the curve, false divides by it

    // Working storage and the cached gain table
    std::unique_ptr<SpectrumFrame[]> spectrum;   // 8192 bins
    float cachedConstant = -1.0f;                // constant the table was built for
    float cachedRate = -1.0f;                    // rate the table was built for, Hz
    int cachedSize = -1;                         // N the table was built for
    float gainTable[4097] = {};                  // gain of bins 0 .. N/2
    alignas(16) float analysisTail[8192] = {};   // overlap store of the analysis
    alignas(16) float synthesisTail[16384] = {}; // overlap store of the synthesis
    bool lowLatencyMode = false;                 // the last lowLatency of ConfigureBlocks
};

} // namespace quorvane
