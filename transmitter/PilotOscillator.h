#pragma once

#include <cstdint>

// The 19 kHz pilot's phase and its sine and cosine, stepped once per composite pair.
//
// The phase is a fraction of a cycle in units of 2^-64, advanced by integer addition, so it
// keeps no error of its own: the step is 19000 / rate cycles rounded up to 2^-64 (the
// composite rate taken exactly as the float it is), and after any number of pairs the phase
// is that many steps, exactly. Over a day at 192 kHz the rounding of the step adds up to less
// than 10^-9 of a cycle. The sine and cosine are turned by the step as a rotation between
// re-syncs from the phase (Sync), which the owner makes every few pilot cycles; the rotation's
// rounding over that span stays near 10^-14.
//
// Subcarriers locked to the pilot are taken from this sine and cosine (sin 2 phi = 2 sin cos,
// sin 3 phi = sin (3 - 4 sin^2)). Allocation-free; one thread.

namespace quorvane {

struct PilotOscillator {
    static constexpr double kPilotHz = 19000.0;

    // The step for a composite rate, Hz, and a re-sync; the phase stays where it is. A rate
    // of 0 or less (or not a number) leaves the phase standing.
    void Configure(float compositeRate);

    // One composite pair on: the phase and the rotation advance; returns the pilot cycles
    // completed (one at most above 19 kHz).
    int Advance() {
        const std::uint64_t before = cycle;
        cycle += step;
        const double turned = cosine * stepCosine - sine * stepSine;
        sine = sine * stepCosine + cosine * stepSine;
        cosine = turned;
        return wholeCycles + (cycle < before ? 1 : 0);
    }

    // Sine and cosine set from the phase itself.
    void Sync();

    // phi in radians, [0, 2 pi].
    double Phase() const;

    // State
    std::uint64_t cycle = 0; // phi / 2 pi, in units of 2^-64
    double sine = 0.0;       // sin phi, turned pair by pair between syncs
    double cosine = 1.0;     // cos phi

    // Derived by Configure
    std::uint64_t step = 0; // fraction of a cycle per pair, 2^-64 units
    int wholeCycles = 0;    // whole cycles per pair (composite rates below 19 kHz)
    double stepSine = 0.0;  // the step's fraction as a rotation
    double stepCosine = 1.0;
};

} // namespace quorvane
