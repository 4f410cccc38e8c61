#pragma once

#include <cmath>
#include <numbers>

namespace quorvane {

// The K-weighting of ITU-R BS.1770: a +4 dB shelf above about 1.7 kHz (the acoustic effect
// of the head) followed by the revised low-frequency B curve, a 38 Hz high-pass. Designed for
// any rate from the analogue prototypes behind the standard's 48 kHz coefficients, so that
// every rate gets the same curve. Coefficients of y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct KWeighting {
    struct Biquad {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };
    Biquad shelf;
    Biquad highpass;

    static KWeighting Design(double sampleRate) {
        KWeighting w;
        {
            const double f0 = 1681.974450955533;
            const double shelfDb = 3.999843853973347;
            const double q = 0.7071752369554196;
            const double k = std::tan(std::numbers::pi * f0 / sampleRate);
            const double vh = std::pow(10.0, shelfDb / 20.0);
            const double vb = std::pow(vh, 0.4996667741545416);
            const double a0 = 1.0 + k / q + k * k;
            w.shelf.b0 = (vh + vb * k / q + k * k) / a0;
            w.shelf.b1 = 2.0 * (k * k - vh) / a0;
            w.shelf.b2 = (vh - vb * k / q + k * k) / a0;
            w.shelf.a1 = 2.0 * (k * k - 1.0) / a0;
            w.shelf.a2 = (1.0 - k / q + k * k) / a0;
        }
        {
            const double f0 = 38.13547087602444;
            const double q = 0.5003270373238773;
            const double k = std::tan(std::numbers::pi * f0 / sampleRate);
            const double a0 = 1.0 + k / q + k * k;
            w.highpass.b0 = 1.0;
            w.highpass.b1 = -2.0;
            w.highpass.b2 = 1.0;
            w.highpass.a1 = 2.0 * (k * k - 1.0) / a0;
            w.highpass.a2 = (1.0 - k / q + k * k) / a0;
        }
        return w;
    }
};

} // namespace quorvane
