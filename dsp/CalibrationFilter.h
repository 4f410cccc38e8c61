#pragma once

#include "dsp/ProcessingObject.h"

#include <array>
#include <memory>

// Corrects the frequency response of the transmitter path: the spectrum of the composite is
// multiplied by a gain and rotated by a phase given at 19 fixed frequencies (octaves from
// 20 Hz to 10240 Hz, then about every 5 kHz across the multiplex band up to 57 kHz) and
// interpolated linearly in between.
//
// Ends: below the first point and above the last the end point's gain and phase are held,
// so the correction is a shelf there, not a cut. The DC bin and the Nyquist bin of a real
// signal can only be scaled, so they (and the frame DC carried past the transform) take the
// real part g cos(pi p) of their value: a curve of phase 1 everywhere inverts the whole
// signal, and a unity curve is an exact delay.
//
// Mode 3 (`calMode`) is a field check of a receiver's pilot lock: a quarter half-turn (45°)
// is added at the 19000 Hz point, which moves the doubled pilot the receiver regenerates by
// 90° against the 38 kHz subcarrier, and the phases of the four lowest points (20 to 160 Hz)
// are cleared, since they fall within the first few bins at multiplex rates, where a phase
// correction only smears.
//
// Latency: 2N floats (per-float layout). Default N = 8192. Frequencies in Hz at sampleRate;
// gains linear; phases in half turns (the rotation is pi times the value, a lag for positive
// values). Single caller at a time; the curve is rebuilt inside ProcessBlock only when a
// point, the mode, the rate or the size changed, into storage the object already owns.

namespace quorvane {

// The correction's kernel: bins[k] of both channels times the complex gain (c, s) at
// curve[2k], curve[2k + 1], as (re + i im)(c - i s), for k = 0 .. count - 1; the vector form
// and its plain reference, equal bit for bit. bins and curve 16-byte aligned.
void TurnBins(SpectrumFrame* bins, const float* curve, int count);
void TurnBinsReference(SpectrumFrame* bins, const float* curve, int count);

class CalibrationFilter : public ProcessingObject {
public:
    static constexpr int kPoints = 19;
    static constexpr std::array<float, kPoints> kFrequencies = {
        20.0f,    40.0f,    80.0f,    160.0f,   320.0f,   640.0f,   1280.0f,
        2560.0f,  5120.0f,  10240.0f, 19000.0f, 23000.0f, 28000.0f, 33000.0f,
        38000.0f, 43000.0f, 48000.0f, 53000.0f, 57000.0f};
    static constexpr int kPilotPoint = 10;       // 19000 Hz
    static constexpr int kModifiedCurveMode = 3; // calMode of the pilot-lock check

    CalibrationFilter();

    void Reset() override;
    void ProcessBlock() override;

    void ConfigureBlocks(int shift);
    void SetFftSize(int log2Size);

    // Parameters, written by the settings apply step; index 0 is the 20 Hz point
    std::array<float, kPoints> calPhase{}; // half turns
    std::array<float, kPoints> calGain{};  // linear
    int calMode = 0;                       // 3: the pilot-lock check curve; other: plain

    // Working storage
    std::unique_ptr<SpectrumFrame[]> spectrum;   // 8192 bins
    alignas(16) float analysisTail[8192] = {};   // overlap store of the analysis
    alignas(16) float synthesisTail[16384] = {}; // overlap store of the synthesis

private:
    void BuildCurve();

    // Complex gain g exp(-i pi p) of bins 0 .. N/2, as (g cos, g sin) pairs, and what it was
    // built for.
    alignas(16) float curve[2 * (kMaxSpectrumBins / 2 + 1)] = {};
    std::array<float, kPoints> builtPhase{};
    std::array<float, kPoints> builtGain{};
    int builtMode = -1;
    float builtRate = -1.0f;
    int builtSize = -1;
};

} // namespace quorvane
