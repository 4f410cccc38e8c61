#include "transmitter/FmTransmitterStage.h"

#include <cmath>

namespace quorvane {

float FmTransmitterStage::processSample(float sample, int delayIndex, float sampleRate,
                                        float unprocessedSample) {
    (void)delayIndex;
    (void)sampleRate;
    (void)unprocessedSample;
    const float audio = sample * postAmpGain;
    const float magnitude = std::fabs(audio);
    if (magnitude > outputPeak[channel]) {
        outputPeak[channel] = magnitude;
    }
    channel ^= 1;
    return audio;
}

} // namespace quorvane
