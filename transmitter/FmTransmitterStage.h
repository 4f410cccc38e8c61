#pragma once

// The last stage of the chain, called once per value (left, then right). It applies the post
// amplifier and holds the output peaks for the console's level line. The FM multiplex,
// RDS, hard limiter and de-emphasis of the transmitter are not in this build yet: with them
// off this is exactly what the transmitter does. Latency 0; single-threaded.

#include <cmath>

namespace quorvane {

class FmTransmitterStage {
public:
    // sample: the processed value; delayIndex: the pipeline's history position (meters);
    // sampleRate: Hz; unprocessedSample: the raw input of this channel. Returns the value
    // for the output stream.
    // Inline: the chain calls it for every value.
    float processSample(float sample, int delayIndex, float sampleRate, float unprocessedSample) {
        (void)delayIndex;
        (void)sampleRate;
        (void)unprocessedSample;
        const float audio = sample * postAmpGain;
        const float magnitude = std::fabs(audio);
        outputPeak[channel] = magnitude > outputPeak[channel] ? magnitude : outputPeak[channel];
        channel ^= 1;
        return audio;
    }

    // Parameters, written by the refresh path
    float postAmpGain = 1.0f; // linear

    // Meters: largest |output| per channel since the console last reset them.
    float outputPeak[2] = {0.0f, 0.0f};

private:
    int channel = 0; // 0 left, 1 right; toggles every call
};

} // namespace quorvane
