#include "transmitter/PilotOscillator.h"

#include <cmath>
#include <numbers>

namespace quorvane {
namespace {

constexpr int kPilotCyclesPerSecond = 19000;
// Rates are taken as mantissa x 2^exponent; beyond these exponents the integer division
// below would overflow, and no composite rate comes near them.
constexpr int kLowestExponent = -30;
constexpr int kHighestExponent = 23;

// A fraction of a cycle in 2^-64 units as radians, from its top 53 bits (exact in a double).
double Radians(std::uint64_t fraction) {
    return std::ldexp(static_cast<double>(fraction >> 11), -53) * (2.0 * std::numbers::pi);
}

} // namespace

void PilotOscillator::Configure(float compositeRate) {
    step = 0;
    wholeCycles = 0;
    if (compositeRate > 0.0f && std::isfinite(compositeRate)) {
        // rate = mantissa x 2^exponent with a 24-bit integer mantissa, exactly.
        int exponent = 0;
        const float unit = std::frexp(compositeRate, &exponent);
        const auto mantissa = static_cast<std::uint64_t>(std::ldexp(unit, 24));
        exponent -= 24;
        if (exponent >= kLowestExponent && exponent <= kHighestExponent) {
            // 19000 / rate = numerator / denominator, both integers below 2^47.
            const std::uint64_t numerator = static_cast<std::uint64_t>(kPilotCyclesPerSecond)
                                            << (exponent < 0 ? -exponent : 0);
            const std::uint64_t denominator = mantissa << (exponent > 0 ? exponent : 0);
            wholeCycles = static_cast<int>(numerator / denominator);
            // The fraction, 16 bits at a time: remainder x 2^16 stays below 2^63.
            std::uint64_t remainder = numerator % denominator;
            for (int part = 0; part < 4; ++part) {
                remainder <<= 16;
                step = (step << 16) | (remainder / denominator);
                remainder %= denominator;
            }
            // Rounded up, so that a cycle the exact phase completes on a pair is counted on
            // that pair, as it is for a day of pairs: the excess stays far below the phases'
            // spacing of 1 / rate of a cycle.
            if (remainder != 0 && ++step == 0) {
                ++wholeCycles;
            }
        }
    }
    const double angle = Radians(step);
    stepSine = std::sin(angle);
    stepCosine = std::cos(angle);
    Sync();
}

void PilotOscillator::Sync() {
    const double phi = Phase();
    sine = std::sin(phi);
    cosine = std::cos(phi);
}

double PilotOscillator::Phase() const {
    return Radians(cycle);
}

} // namespace quorvane
