#pragma once

#include "dsp/SpectrumFrame.h"

// Spectrum weightings shared by the band-limiting stages: the low-pass ramp and the FM
// emphasis curve. Bin k of an N-point transform stands for k * sampleRate / N Hz.

namespace quorvane {

// Fractional bin of hz, bounded well outside the spectrum so that no edge, however odd,
// indexes beyond it.
double BinPosition(float hz, int fftSize, float sampleRate);

// The bins ApplyLowpassRamp keeps: every bin from this one up to N/2 is set to exactly zero,
// so a transform that feeds it need not compute them and one that follows it may take them as
// zero. Between 0 and N/2 + 1.
int LowpassKeptBins(int fftSize, float sampleRate, float upperHz);

// Width in Hz of the automatic low-pass ramp below: about 10 bins of a 2048-point transform
// at 44100 Hz, the same width in Hz at any size and rate.
float AutomaticRampWidthHz(int fftSize);

// Linear ramp from gain 1 at rampStartHz (negative: about 10 bins of a 2048-point transform
// at 44100 Hz, the same width in Hz at any size and rate) down to 0 at upperHz, and 0 above,
// over bins 0 .. N/2. When the ramp reaches DC the carried frame means take its gain at bin 0.
void ApplyLowpassRamp(SpectrumFrame* bins, int fftSize, float sampleRate, float upperHz,
                      float rampStartHz, float& meanLeft, float& meanRight);

// ApplyLowpassRamp one value at a time, with the same gain per bin: the plain reference the
// vector loop is held to.
void ApplyLowpassRampReference(SpectrumFrame* bins, int fftSize, float sampleRate, float upperHz,
                               float rampStartHz, float& meanLeft, float& meanRight);

// Loudness compensation of a clip stage from the clipped share r = clipped / total of a
// window: a window that had to be clipped harder is raised more, by at most a factor 2.
double ClipCompensation(double clipped, double total);

// Gain of the emphasis curve sqrt(1 + f^2 c) at hz: the boost, or its reciprocal.
double EmphasisMagnitude(double hz, float constant, bool boost);

// That gain per bin 0 .. N/2.
void BuildEmphasisTable(float* table, int fftSize, float sampleRate, float constant, bool boost);

} // namespace quorvane
