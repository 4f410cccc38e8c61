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
    // low gets the low part, dry the input (unless null), both delayFrames late.
    void Process(const float* in, float* low, float* dry, int count, int firstChannel);
    // The same, for a caller whose values always continue the stream's channel order.
    void Process(const float* in, float* low, float* dry, int count) {
        Process(in, low, dry, count, static_cast<int>(position & 1));
    }

    // Process for this split and `second` on the same input: secondLow gets second's low
    // part; the dry input is the same for both. While the two streams restarted together and
    // share the framing, one forward transform serves both; the values are Process's.
    void ProcessPair(LinearPhaseSplit& second, const float* in, float* low, float* dry,
                     float* secondLow, int count, int firstChannel);

    int LatencyFloats() const { return 2 * delay; }
    int Taps() const { return taps; }
    // The designed FIR, taps values (for tests).
    const std::vector<float>& Kernel() const { return kernel; }

private:
    void RunBlock();
    void Transform(); // the last M frames into work, transformed
    // spectrum (bins 0 .. M/2) times the response, into work, back to outputRing.
    void Filter(const SpectrumFrame* spectrum);
    // Pushes values up to the end of the current hop; returns how many, blockDue when the
    // hop is complete. position is not advanced.
    int Advance(const float* in, int count, int firstChannel, bool& blockDue);
    void CopyIn(const float* from, long long at, int count);
    void CopyOut(const std::vector<float>& ring, long long at, float* to, int count) const;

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
