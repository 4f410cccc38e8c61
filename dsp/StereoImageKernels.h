#pragma once

#include "dsp/SpectrumFrame.h"

// The per-bin image steps of the stereo image processor (phase, width, extra phase, mono or
// stereo only), as a vector kernel and its plain reference. Both do the same float operations
// in the same order and agree bit for bit; the processor uses the vector kernel.

namespace quorvane {

// |L| + |R| below this is digital silence: such a bin is left as it is.
inline constexpr float kImageSilentBin = 1e-3f;

// The steps one block runs, with their parameters.
struct ImageSteps {
    bool phase = false;
    bool width = false;
    bool extraPhase = false;
    bool monoStereo = false;
    float separationGain = 1.0f;
    float maxAngle = 1.0f;    // at most 1; 0.001 or less collapses the phase step to the mid
    float widthFactor = 1.0f; // "Image width amplifier"
    float rotationCos = 1.0f; // e^(-i pi extraPhase)
    float rotationSin = 0.0f;
    float monoStereoValue = 0.0f; // -1 .. 1
};

// Per-bin terms of the block's measures, indexed by bin (0 for a silent bin): the level
// (|L| + |R|) / 2, the phase spread level - |M| before and after the phase step, and
// ||L| - |R|| before and after the width step.
struct ImageTerms {
    float* level;
    float* spreadBefore;
    float* spreadAfter;
    float* differenceBefore;
    float* differenceAfter;
};

// Bins [begin, end) through the steps; amplification[k] is bin k's phase amplification.
void ShapeImageBins(SpectrumFrame* bins, int begin, int end, const float* amplification,
                    const ImageSteps& steps, const ImageTerms& terms);
void ShapeImageBinsReference(SpectrumFrame* bins, int begin, int end, const float* amplification,
                             const ImageSteps& steps, const ImageTerms& terms);

// The azimuth search's costs: for candidate j (slope s = (j - half) * step, j < count),
// costs[j] = sum over k in [1, bins) of |k s + phase[k]| folded into [-pi/2, pi/2], times
// weight[k]. The vector kernel takes eight candidates at a time, each summed in the
// reference's order; costs must have room for count rounded up to a multiple of 8.
void AzimuthSearchCosts(const float* phase, const float* weight, int bins, float step, int half,
                        int count, float* costs);
void AzimuthSearchCostsReference(const float* phase, const float* weight, int bins, float step,
                                 int half, int count, float* costs);

// A real pair (bin 0, the carried frame means) through the steps: the phase step scales its
// side by the mix factor instead of turning a phase, the others act on the magnitudes.
void ShapeImageRealPair(float amplification, const ImageSteps& steps, float& left, float& right);

} // namespace quorvane
