#include "transmitter/CompositeClipper.h"

#include <algorithm>

namespace quorvane {

CompositeClipper::CompositeClipper() {
    line.assign(3 * static_cast<std::size_t>(kMaxDelayValues), 0.0f);
}

void CompositeClipper::Configure(FftBandPassFilter* lowpass) {
    const int newDelay =
        lowpass != nullptr ? std::clamp(lowpass->latencyFloats / 2, 0, kMaxDelayValues) : 0;
    if (lowpass == filter && newDelay == delay) {
        return; // a refresh that changes nothing here keeps the programme in the line
    }
    filter = lowpass;
    delay = newDelay;
    write = 0;
    std::fill(line.begin(), line.end(), 0.0f);
}

float CompositeClipper::Process(float programme, float limited, float carrier, float pilotAndRds,
                                float& delayedPilotAndRds, float& delayedCarrier) {
    if (clipping) {
        limited = std::clamp(limited, -threshold, threshold);
    }
    if (filter == nullptr || delay == 0) {
        delayedPilotAndRds = pilotAndRds;
        delayedCarrier = carrier;
        return limited;
    }
    const float change = limited - programme;
    const float s = carrier;
    const float share = change / (1.0f + s * s);
    float left = share * (1.0f + s);
    float right = share * (1.0f - s);
    filter->PushSample(left);
    filter->PushSample(right);

    float* slot = &line[3 * static_cast<std::size_t>(write)];
    const float delayedProgramme = slot[0];
    delayedCarrier = slot[1];
    delayedPilotAndRds = slot[2];
    slot[0] = programme;
    slot[1] = carrier;
    slot[2] = pilotAndRds;
    if (++write == delay) {
        write = 0;
    }
    return delayedProgramme +
           0.5f * (left * (1.0f + delayedCarrier) + right * (1.0f - delayedCarrier));
}

} // namespace quorvane
