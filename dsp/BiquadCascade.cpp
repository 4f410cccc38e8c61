#include "dsp/BiquadCascade.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

void BiquadCascade::DesignButterworth(FilterKind kind, int order, double cutoffHz, double rate) {
    order = std::clamp(order - order % 2, 2, 2 * kMaxSections);
    if (!(rate > 0.0) || !(cutoffHz > 0.0)) {
        sectionCount = 0;
        return;
    }
    const double k = std::tan(M_PI * std::min(cutoffHz, 0.45 * rate) / rate);
    sectionCount = order / 2;
    for (int s = 0; s < sectionCount; ++s) {
        // The pole pairs of the Butterworth polynomial: 1/Q = 2 sin((2s + 1) pi / (2 order)).
        const double inverseQ = 2.0 * std::sin((2 * s + 1) * M_PI / (2.0 * order));
        const double norm = 1.0 / (1.0 + k * inverseQ + k * k);
        BiquadSection& section = sections[s];
        if (kind == FilterKind::lowpass) {
            section.b0 = k * k * norm;
            section.b1 = 2.0 * section.b0;
        } else {
            section.b0 = norm;
            section.b1 = -2.0 * section.b0;
        }
        section.b2 = section.b0;
        section.a1 = 2.0 * (k * k - 1.0) * norm;
        section.a2 = (1.0 - k * inverseQ + k * k) * norm;
    }
}

void BiquadCascade::Clear() {
    for (auto& section : state) {
        for (auto& channel : section) {
            channel[0] = channel[1] = 0.0;
        }
    }
}

void BiquadCascade::Process(float* frames, int count) {
    Process(frames, frames, count);
}

void BiquadCascade::Process(const float* source, float* target, int count) {
    if (sectionCount == 0) {
        if (target != source) {
            std::copy(source, source + 2 * count, target);
        }
        return;
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < count; ++i) {
            double x = source[2 * i + c];
            for (int s = 0; s < sectionCount; ++s) {
                const BiquadSection& f = sections[s];
                double* z = state[s][c];
                const double y = f.b0 * x + z[0];
                z[0] = f.b1 * x - f.a1 * y + z[1];
                z[1] = f.b2 * x - f.a2 * y;
                x = y;
            }
            target[2 * i + c] = static_cast<float>(x);
        }
    }
    // A state that decayed far below any audible level is cleared, so a long silence never
    // runs the sections into denormal arithmetic.
    for (int s = 0; s < sectionCount; ++s) {
        for (auto& channel : state[s]) {
            for (double& z : channel) {
                if (std::fabs(z) < 1e-30) {
                    z = 0.0;
                }
            }
        }
    }
}

double BiquadCascade::GroupDelayAtDc() const {
    // Per section: sum(n b_n) / sum(b_n) - sum(n a_n) / sum(a_n), with a_0 = 1.
    double delay = 0.0;
    for (int s = 0; s < sectionCount; ++s) {
        const BiquadSection& f = sections[s];
        const double numerator = f.b0 + f.b1 + f.b2;
        const double denominator = 1.0 + f.a1 + f.a2;
        if (numerator != 0.0) {
            delay += (f.b1 + 2.0 * f.b2) / numerator;
        }
        delay -= (f.a1 + 2.0 * f.a2) / denominator;
    }
    return delay;
}

} // namespace quorvane
