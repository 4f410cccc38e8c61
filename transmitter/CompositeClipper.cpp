#include "transmitter/CompositeClipper.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr int kMask = CompositeClipper::kLineLength - 1;
static_assert((CompositeClipper::kLineLength & kMask) == 0);
static_assert(CompositeClipper::kLineLength >
              2 * CompositeClipper::kHalfSpan +
                  (CompositeClipper::kLooks - 1) * CompositeClipper::kRecheck);

// Zeroth-order modified Bessel function of the first kind, by its series.
double BesselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

} // namespace

CompositeClipper::CompositeClipper()
    : programmeLine(kLineLength, 0.0f), carrierLine(kLineLength, 0.0f), leftLine(kLineLength, 0.0f),
      rightLine(kLineLength, 0.0f), restLine(kLineLength, 0.0f) {}

void CompositeClipper::Configure(float compositeRate) {
    if (compositeRate == rate) {
        return;
    }
    rate = compositeRate;
    // Kaiser window with beta 7 (about 70 dB of stop band) on a sinc whose cut-off lies
    // midway through the transition, scaled to 1 at its centre.
    constexpr double kBeta = 7.0;
    const double cutoff = rate > 0.0f ? 0.5 * (kFlatHz + kStopHz) / rate : 0.0;
    const double windowScale = 1.0 / BesselI0(kBeta);
    for (int k = -kHalfSpan; k <= kHalfSpan; ++k) {
        const double t = static_cast<double>(k) / kHalfSpan;
        const double window = BesselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - t * t))) * windowScale;
        const double x = 2.0 * M_PI * cutoff * k;
        const double sinc = k == 0 ? 1.0 : std::sin(x) / x;
        pulse[static_cast<std::size_t>(k + kHalfSpan)] = static_cast<float>(sinc * window);
    }
    std::fill(programmeLine.begin(), programmeLine.end(), 0.0f);
    std::fill(carrierLine.begin(), carrierLine.end(), 0.0f);
    std::fill(leftLine.begin(), leftLine.end(), 0.0f);
    std::fill(rightLine.begin(), rightLine.end(), 0.0f);
    std::fill(restLine.begin(), restLine.end(), 0.0f);
    write = 0;
}

void CompositeClipper::CancelPeak(int middle) {
    float* x = programmeLine.data();
    const float* s = carrierLine.data();
    const float value = x[middle];
    if (!(std::fabs(value) > threshold)) {
        return;
    }
    const float sign = value > 0.0f ? 1.0f : -1.0f;
    const float change = sign * threshold - value;
    const float s0 = s[middle];
    const auto m = static_cast<std::size_t>(middle);
    float pL = std::max(0.0f, sign * leftLine[m]);
    float pR = std::max(0.0f, sign * rightLine[m]);
    float share = 0.5f * (pL * (1.0f + s0) + pR * (1.0f - s0));
    if (!(share > 0.25f * std::fabs(value))) {
        // Left and right do not account for the peak (the line holds the programme as
        // a limiter changed it): the least change of the two that gives it.
        pL = 1.0f + s0;
        pR = 1.0f - s0;
        share = 1.0f + s0 * s0;
    }
    const float changeLeft = change * pL / share;
    const float changeRight = change * pR / share;
    const float sum = 0.5f * (changeLeft + changeRight);
    const float difference = 0.5f * (changeLeft - changeRight);
    const int first = middle - kHalfSpan;
    for (int k = 0; k <= 2 * kHalfSpan; ++k) {
        const int at = (first + k) & kMask;
        x[at] += pulse[static_cast<std::size_t>(k)] * (sum + difference * s[at]);
    }
}

float CompositeClipper::Process(float programme, float left, float right, float carrier,
                                float pilotAndRds, float& delayedPilotAndRds) {
    float* x = programmeLine.data();
    x[write] = programme;
    carrierLine[static_cast<std::size_t>(write)] = carrier;
    leftLine[static_cast<std::size_t>(write)] = left;
    rightLine[static_cast<std::size_t>(write)] = right;
    restLine[static_cast<std::size_t>(write)] = pilotAndRds;

    // The peak at the middle of the look-ahead: every pulse before it is in, every value it
    // reaches is still in the line. The side lobes of later pulses can lift a value already
    // taken a little above the threshold again; two more looks at it, kRecheck and twice
    // that later, take those too before it leaves.
    if (clipping) {
        for (int look = 0; look < kLooks; ++look) {
            CancelPeak((write - kHalfSpan - look * kRecheck) & kMask);
        }
    }

    const int oldest = (write - DelayPairs()) & kMask;
    delayedPilotAndRds = restLine[static_cast<std::size_t>(oldest)];
    const float out = x[oldest];
    write = (write + 1) & kMask;
    return out;
}

} // namespace quorvane
