#pragma once

#include <array>
#include <vector>

// The composite clipper: clips the programme part of the FM multiplex (the mono sum plus the
// stereo difference on its 38 kHz carrier) before pilot and RDS are added, and keeps what the
// clipping changes inside the two bands the programme itself occupies, 0 to 15 kHz and
// 38 kHz +-15 kHz, so that the pilot's guard band and the RDS band stay clean.
//
// How: a hard clip changes a peak by a narrow pulse, whose spectrum fills the whole composite.
// Instead, each peak beyond the threshold gets a band-limited pulse taken away that brings it
// exactly to the threshold: a windowed sinc h(t) (flat to 12 kHz, 70 dB down from 15 kHz, 1 at
// its centre), split into a left and a right change as a stereo decoder hears them. With the
// carrier s = sin 2 phi, the composite at the peak's moment t0 is L (1 + s0) / 2 + R (1 - s0)
// / 2; the change e is shared between the channels in proportion to what each brings to the
// peak (pL, pR: L and R where they have the peak's sign, else 0): eL = e pL / D, eR = e pR / D
// with D = (pL (1 + s0) + pR (1 - s0)) / 2. Band-limited and put back on the carrier, the
// pulse is h(t - t0) ((eL + eR) + (eL - eR) s(t)) / 2, which is e at t0. A peak made by the
// left channel alone so takes nothing from the right, which keeps the stereo separation. Peaks are
// taken in time order at the middle of a look-ahead of K values, so that the pulse's whole span is
// still in the line.
//
// What one pulse's side lobes lift elsewhere stays well inside full scale; the transmitter
// holds the sum with pilot and RDS at full scale after it.
//
// Latency: DelayPairs() composite values (2K and the later looks). Units: the 16-bit scale. One
// thread; buffers allocated at construction, the pulse computed when the rate changes.

namespace quorvane {

class CompositeClipper {
public:
    static constexpr int kHalfSpan = 128;      // K: the pulse spans 2K + 1 values
    static constexpr int kLineLength = 512;    // delay line, a power of two > 2K
    static constexpr float kFlatHz = 12000.0f; // the pulse's band: flat to here ...
    static constexpr float kStopHz = 15000.0f; // ... and 70 dB down from here
    static constexpr int kLooks = 3;           // looks at each value for a peak
    static constexpr int kRecheck = 16;        // values between them

    CompositeClipper();

    // A composite rate: the pulse for it, and the delay line from silence. The same rate
    // again changes nothing.
    void Configure(float compositeRate);

    // One composite value: the programme part, the left and right programme it was made of
    // (on its scale: programme = (left (1 + carrier) + right (1 - carrier)) / 2), the carrier
    // sin 2 phi of this value (0 without the stereo subcarrier) and the rest of the composite
    // (pilot and RDS). Returns the programme part DelayPairs() values late, clipped;
    // delayedPilotAndRds receives the rest of the composite of that moment.
    float Process(float programme, float left, float right, float carrier, float pilotAndRds,
                  float& delayedPilotAndRds);

    int DelayPairs() const { return 2 * kHalfSpan + (kLooks - 1) * kRecheck; }

    // Parameters, written by the refresh path
    bool clipping = false;      // off: Process only delays
    float threshold = 32767.0f; // clip level of the programme part, 16-bit scale

private:
    // Takes the peak at line position `middle` to the threshold, if it lies beyond.
    void CancelPeak(int middle);

    float rate = 0.0f;                            // the pulse's composite rate
    std::array<float, 2 * kHalfSpan + 1> pulse{}; // h, 1 at the centre
    std::vector<float> programmeLine;             // kLineLength values each
    std::vector<float> carrierLine;
    std::vector<float> leftLine;
    std::vector<float> rightLine;
    std::vector<float> restLine;
    int write = 0; // position of the newest value
};

} // namespace quorvane
