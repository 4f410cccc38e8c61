#pragma once

#include "dsp/LinearPhaseSplit.h"

#include <vector>

// Clip with loudness compensation, then a linear-phase low-pass: the clip stage of a band
// limiter without its framing. The compensation gain follows the clipped share of a sliding
// window centred on each value (a block-wise gain would step at every block and modulate a
// steady tone at the block rate), the clip acts value by value, and the low-pass is an
// exact convolution (LinearPhaseSplit), so a steady input gives a periodic output.
//
// Latency: delayFrames, the window's half included. Units: interleaved stereo floats on the
// 16-bit scale; buffers allocated at construction. Single caller.

namespace quorvane {

class ClippedLowpass {
public:
    // The low-pass: transform 2^m frames, hop in frames; window in frames (even).
    ClippedLowpass(int m, int hopFrames, int windowFrames, int delayFrames);

    void Design(float rampStartHz, float upperHz, float sampleRate) {
        lowpass.Design(rampStartHz, upperHz, sampleRate);
    }
    void Restart();

    float clipLevel = 28000.0f; // above 0: clip at this level; else only the low-pass

    // `count` floats in place; firstChannel is the channel of values[0].
    void Process(float* values, int count, int firstChannel);

    int LatencyFloats() const { return 2 * (half + lowpass.LatencyFloats() / 2); }

private:
    LinearPhaseSplit lowpass;
    int window; // frames
    int half;   // frames the clip looks ahead: the window's half
    int ringMask;
    std::vector<float> input;      // floats, interleaved
    std::vector<double> magnitude; // |x| and its excess over the level, per float
    std::vector<double> excess;
    double sumMagnitude[2] = {};
    double sumExcess[2] = {};
    long long position = 0;
};

} // namespace quorvane
