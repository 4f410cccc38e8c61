#pragma once

#include "dsp/SpectrumFrame.h"

#include <memory>
#include <vector>

// Low-pass band split by exact linear convolution: a linear-phase FIR (the low-pass ramp of
// the block band limiters, windowed) applied by overlap-save, so that its output is the same
// whatever the block boundaries. A band limiter that frames and windows its input leaves a
// small residue that changes from block to block; it cancels where the split's two parts are
// added back, but not where the low part is clipped on its own. This split leaves none.
//
// The split keeps a band limiter's fixed delay: the low part and the dry input of the same
// moment come out `delayFrames` frames after the input, the FIR centred on that delay.
// With a transform of M = 2^m frames and a hop of H frames the FIR has M - H + 1 taps; its
// centre (M - H) / 2 plus the hop must fit within the delay.
//
// Units: interleaved stereo floats (left, right), frequencies in Hz at the sample rate.
// Buffers are allocated at construction; Design allocates nothing and runs only when the
// edges or the rate change. Single caller.

namespace quorvane {

class LinearPhaseSplit {
public:
    // m: log2 of the transform size (at most 13); hop and delay in frames.
    LinearPhaseSplit(int m, int hopFrames, int delayFrames);

    // Gain 1 up to rampStartHz, falling linearly to 0 at upperHz. Restarts the stream when the
    // response changes.
    void Design(float rampStartHz, float upperHz, float sampleRate);
    // The stream restarts from silence.
    void Restart();

    // `count` floats of the stream; firstChannel is the channel of in[0] (0 left, 1 right).
    // low gets the low part, dry the input, both delayFrames late.
    void Process(const float* in, float* low, float* dry, int count, int firstChannel);
    // The same, for a caller whose values always continue the stream's channel order.
    void Process(const float* in, float* low, float* dry, int count) {
        Process(in, low, dry, count, static_cast<int>(position & 1));
    }

    int LatencyFloats() const { return 2 * delay; }
    int Taps() const { return taps; }
    // The designed FIR, taps values (for tests).
    const std::vector<float>& Kernel() const { return kernel; }

private:
    void RunBlock();

    int log2Size;
    int size;  // M, frames
    int hop;   // H, frames
    int taps;  // M - H + 1
    int delay; // frames
    int ringMask;
    float designStart = -1.0f;
    float designUpper = -1.0f;
    float designRate = -1.0f;

    std::vector<float> kernel;           // taps values
    std::vector<SpectrumFrame> response; // the FIR's spectrum, bins 0 .. M/2 (left slots)
    std::vector<SpectrumFrame> work;
    std::vector<float> inputRing;  // floats
    std::vector<float> outputRing; // floats: the FIR's output, frame by frame
    long long position = 0;        // floats pushed since the restart
    int blockFill = 0;             // frames of the current hop pushed
};

} // namespace quorvane
