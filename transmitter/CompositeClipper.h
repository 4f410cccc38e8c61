#pragma once

#include "dsp/FftBandPassFilter.h"

#include <vector>

// The composite clipper: clips the programme part of the FM multiplex (the mono sum plus the
// stereo difference on its 38 kHz carrier) before pilot and RDS are added, and keeps what the
// clipping adds inside the two bands the programme itself occupies, 0 to 15 kHz and 38 kHz
// +-15 kHz, so that the pilot's guard band stays clean.
//
// How: the change e = (clipped or limited) - (as it was) is split into a left and a right
// change, as a stereo decoder would hear them, with the least total (eL, eR) that gives e
// at this point of the carrier s = sin 2 phi: eL = e (1 + s) / (1 + s^2), eR = e (1 - s) /
// (1 + s^2). Both are low-passed below 15 kHz and put back on the carrier of their own
// moment: e' = (eL (1 + s) + eR (1 - s)) / 2. A left-only programme clipped at the carrier's
// crest gets its change on the left, which keeps the stereo separation.
//
// What the low-pass removes from e lets the peaks grow back a little above the threshold;
// the transmitter holds the sum with pilot and RDS at full scale after it.
//
// Latency: DelayPairs() composite values (the filter's N frames). Units: the 16-bit scale.
// One thread; buffers allocated at construction.

namespace quorvane {

class CompositeClipper {
public:
    static constexpr int kMaxDelayValues = 8192; // composite values: the filter's largest N

    CompositeClipper();

    // The filter: a stereo low-pass at the composite rate, configured by the caller. Another
    // filter or latency restarts the delay line.
    void Configure(FftBandPassFilter* lowpass);

    // One composite value: `programme` as it stands, `limited` what a limiter made of it,
    // `carrier` sin 2 phi for this value (0 without the stereo subcarrier), `pilotAndRds` the
    // rest of the composite. With clipping on, `limited` is also clipped at the threshold.
    // Returns the programme part DelayPairs() values late, its change band-limited;
    // delayedPilotAndRds and delayedCarrier receive the rest of the composite and the carrier
    // of that moment.
    float Process(float programme, float limited, float carrier, float pilotAndRds,
                  float& delayedPilotAndRds, float& delayedCarrier);

    int DelayPairs() const { return delay; }

    // Parameters, written by the refresh path
    bool clipping = false;      // clip at the threshold (else only band-limit a limiter's change)
    float threshold = 32767.0f; // clip level of the programme part, 16-bit scale

private:
    FftBandPassFilter* filter = nullptr;
    int delay = 0; // composite values
    int write = 0; // position in the delay line
    // (programme, carrier, pilot and RDS) per composite value, `delay` values long
    std::vector<float> line;
};

} // namespace quorvane
