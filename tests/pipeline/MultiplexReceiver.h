#pragma once

// A small FM stereo receiver for the tests: it finds the pilot by fitting a sine, and
// demodulates the sum and difference signals coherently with the doubled pilot phase, as a
// stereo decoder locked to the pilot does. Tones are measured by least-squares fits at their
// known frequency, which rejects every other component of the composite by far more than
// the levels the tests compare.

#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvane::test {

struct Tone {
    double amplitude = 0.0;
    double phase = 0.0; // of amplitude * sin(2 pi f t + phase), t from the first value
};

// Least-squares fit of a sin + b cos + c at hz over values[begin, end).
inline Tone FitTone(const std::vector<double>& values, double rate, double hz, std::size_t begin,
                    std::size_t end) {
    double m[3][3] = {};
    double r[3] = {};
    for (std::size_t i = begin; i < end; ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        const double basis[3] = {std::sin(w), std::cos(w), 1.0};
        for (int a = 0; a < 3; ++a) {
            r[a] += basis[a] * values[i];
            for (int b = 0; b < 3; ++b) {
                m[a][b] += basis[a] * basis[b];
            }
        }
    }
    const auto det = [](const double q[3][3]) {
        return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) -
               q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
               q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
    };
    double solution[2];
    for (int column = 0; column < 2; ++column) {
        double q[3][3];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                q[a][b] = b == column ? r[a] : m[a][b];
            }
        }
        solution[column] = det(q) / det(m);
    }
    return {std::hypot(solution[0], solution[1]), std::atan2(solution[1], solution[0])};
}

inline Tone FitTone(const std::vector<double>& values, double rate, double hz) {
    return FitTone(values, rate, hz, 0, values.size());
}

struct Pilot {
    double frequency = 0.0; // Hz
    double amplitude = 0.0;
    double phase = 0.0; // at the first value, sine reference
};

// The pilot's frequency from the phase its fit gains between the first and the second half
// of the signal, then amplitude and phase from a fit at that frequency; twice, so that the
// second round starts within a small fraction of a hertz.
inline Pilot FindPilot(const std::vector<double>& composite, double rate) {
    const std::size_t half = composite.size() / 2;
    const double span = static_cast<double>(half) / rate; // s between the halves' centres
    double frequency = 19000.0;
    for (int round = 0; round < 2; ++round) {
        const Tone first = FitTone(composite, rate, frequency, 0, half);
        const Tone second = FitTone(composite, rate, frequency, half, 2 * half);
        double drift = second.phase - first.phase;
        drift = std::remainder(drift, 2.0 * M_PI);
        frequency += drift / (2.0 * M_PI * span);
    }
    const Tone whole = FitTone(composite, rate, frequency);
    return {frequency, whole.amplitude, whole.phase};
}

struct StereoSignal {
    std::vector<double> left;
    std::vector<double> right;
};

// L = sum + difference and R = sum - difference, with the difference taken off the 38 kHz
// carrier by multiplying with 2 sin(2 theta), theta the pilot's phase. What the product puts
// at 38 and 76 kHz is left in: the fits at audio frequencies do not see it.
inline StereoSignal Demodulate(const std::vector<double>& composite, double rate,
                               const Pilot& pilot) {
    StereoSignal out;
    out.left.resize(composite.size());
    out.right.resize(composite.size());
    for (std::size_t i = 0; i < composite.size(); ++i) {
        const double theta =
            2.0 * M_PI * pilot.frequency * static_cast<double>(i) / rate + pilot.phase;
        const double carrier = 2.0 * std::sin(2.0 * theta);
        out.left[i] = composite[i] * (1.0 + carrier);
        out.right[i] = composite[i] * (1.0 - carrier);
    }
    return out;
}

} // namespace quorvane::test
