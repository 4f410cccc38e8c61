/*
 * Turns frequencies into bin positions and weights spectra with them, beside two closed-form gain
 * curves. The ramp's shape and its zeroed region both derive from BinPosition with the same
 * truncation, so the vector loop and the plain loop end at the same bin. The functions keep no
 * state; bins, tables and means belong to the caller.
 */
#include "dsp/SpectralShaping.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

double BinPosition(float hz, int fftSize, float sampleRate) {
    const double limit = 4.0 * fftSize;
    const double position = static_cast<double>(hz) * fftSize / sampleRate;
    // The negated test also catches NaN, as from 0 Hz at rate 0, so the integer casts in the
    // callers get a finite value.
    if (!(position > -limit)) {
        return -limit;
    }
    return std::min(position, limit);
}

int LowpassKeptBins(int fftSize, float sampleRate, float upperHz) {
    const int upperBin = std::max(0, static_cast<int>(BinPosition(upperHz, fftSize, sampleRate)));
    // An edge at or below DC keeps no bin; one beyond Nyquist keeps all N/2 + 1.
    return std::min(upperBin, fftSize / 2 + 1);
}

float AutomaticRampWidthHz(int fftSize) {
    // The minimum of two bins widens the ramp of small transforms: N = 2048 gives 10 bins or 215
    // Hz, N = 256 gives 2 bins or 345 Hz.
    const int width = std::max(2, 10 * fftSize / 2048);
    return static_cast<float>(width * 44100.0 / fftSize);
}

namespace {

// Where the ramp starts and how it falls: its first bin (may lie below DC), the gain it loses
// per bin, and its gain at the first bin it touches.
struct LowpassRamp {
    int rampBin;
    double step;
    double gain;
};

LowpassRamp RampOf(int fftSize, float sampleRate, float upperHz, float rampStartHz) {
    const int upperBin = std::max(0, static_cast<int>(BinPosition(upperHz, fftSize, sampleRate)));
    int rampBin;
    if (rampStartHz >= 0.0f) {
        rampBin = static_cast<int>(BinPosition(rampStartHz, fftSize, sampleRate));
    } else {
        const int width = std::max(2, 10 * fftSize / 2048);
        // The width is counted in bins at 44100 Hz and rescaled to the actual rate: 10 bins become
        // 5 at 88200 Hz.
        rampBin = static_cast<int>(upperBin - width * 44100.0 / sampleRate);
    }
    // The small addend keeps the division finite when the ramp starts at its own end.
    const double step = 1.0 / (upperBin - rampBin + 0.00001);
    // A ramp that starts below DC has already lost gain at bin 0. With upperBin 4 and rampBin -6
    // the step is about 0.1, so bins 0 to 3 get 0.4, 0.3, 0.2 and 0.1.
    const double gain = rampBin <= 0 ? std::max(0.0, 1.0 - (-rampBin) * step) : 1.0;
    return {rampBin, step, gain};
}

} // namespace

void ApplyLowpassRamp(SpectrumFrame* bins, int fftSize, float sampleRate, float upperHz,
                      float rampStartHz, float& meanLeft, float& meanRight) {
    const int top = fftSize / 2 + 1;
    const auto [rampBin, step, rampGain] = RampOf(fftSize, sampleRate, upperHz, rampStartHz);
    double gain = rampGain;
    if (rampBin <= 0) {
        meanLeft *= static_cast<float>(gain);
        meanRight *= static_cast<float>(gain);
    }
    const int rampEnd = LowpassKeptBins(fftSize, sampleRate, upperHz);
    for (int k = std::max(rampBin, 0); k < rampEnd; ++k) {
        float* bin = &bins[k].leftReal;
        simd::Store(bin, simd::Mul(simd::Load(bin), simd::Broadcast(static_cast<float>(gain))));
        gain -= step;
    }
    for (int k = rampEnd; k < top; ++k) {
        simd::Store(&bins[k].leftReal, simd::Zero());
    }
}

void ApplyLowpassRampReference(SpectrumFrame* bins, int fftSize, float sampleRate, float upperHz,
                               float rampStartHz, float& meanLeft, float& meanRight) {
    const LowpassRamp ramp = RampOf(fftSize, sampleRate, upperHz, rampStartHz);
    if (ramp.rampBin <= 0) {
        meanLeft *= static_cast<float>(ramp.gain);
        meanRight *= static_cast<float>(ramp.gain);
    }
    const int rampEnd = LowpassKeptBins(fftSize, sampleRate, upperHz);
    double gain = ramp.gain;
    for (int k = 0; k <= fftSize / 2; ++k) {
        SpectrumFrame& bin = bins[k];
        if (k >= rampEnd) {
            bin = SpectrumFrame{};
        } else if (k >= ramp.rampBin) {
            const auto factor = static_cast<float>(gain);
            bin.leftReal *= factor;
            bin.leftImag *= factor;
            bin.rightReal *= factor;
            bin.rightImag *= factor;
            // The gain falls only after a bin has used it, in double precision as in the vector
            // loop; another order would shift the ramp by a bin.
            gain -= ramp.step;
        }
    }
}

// Takes the larger of a straight line and a clamped curve. With r = 0 the curve's 0.88 is clamped
// to 1, so an unclipped window is unchanged; with r = 0.1 the line gives 1.18 and the curve about
// 1.30, which wins.
double ClipCompensation(double clipped, double total) {
    const double r = clipped / (total + 0.00001);
    const double a = 1.0 + r;
    const double q = a * a * a * a - 2.0 * r;
    const double curve = std::clamp(1.0 + 0.7 * (q * q - 1.0) - 0.12, 1.0, 2.0);
    return std::max(1.0 + 1.8 * r, curve);
}

// The gain is 1 at 0 Hz; where hz * hz * constant is 1, the boost is 1.414 and the cut 0.707.
double EmphasisMagnitude(double hz, float constant, bool boost) {
    const double magnitude = std::sqrt(hz * hz * constant + 1.0);
    return boost ? magnitude : 1.0 / magnitude;
}

// The table must hold N/2 + 1 values, since the Nyquist bin is written too.
void BuildEmphasisTable(float* table, int fftSize, float sampleRate, float constant, bool boost) {
    for (int k = 0; k <= fftSize / 2; ++k) {
        const double f = static_cast<double>(k) * sampleRate / fftSize;
        table[k] = static_cast<float>(EmphasisMagnitude(f, constant, boost));
    }
}

} // namespace quorvane
