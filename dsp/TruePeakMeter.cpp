#include "dsp/TruePeakMeter.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHistory = TruePeakMeter::kMaxTapsPerPhase - 1;

// Taps as [tap][phase], zero beyond the filter's end.
struct Taps {
    float value[TruePeakMeter::kMaxTapsPerPhase][TruePeakMeter::kMaxFactor] = {};
};

Taps BuildTaps(int factor) {
    Taps taps;
    constexpr int n = TruePeakMeter::kTaps;
    for (int j = 0; j < n; ++j) {
        const double m = static_cast<double>(j) - (n - 1) / 2.0;
        const double x = m * kPi / factor;
        const double sinc = std::fabs(m) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double hann = 0.5 * (1.0 - std::cos(2.0 * kPi * j / (n - 1)));
        // Tap j feeds phase j mod factor from the value j div factor steps back.
        taps.value[j / factor][j % factor] = static_cast<float>(sinc * hann);
    }
    return taps;
}

const Taps& TapTable(int factor) {
    static const Taps fourfold = BuildTaps(4);
    static const Taps twofold = BuildTaps(2);
    return factor == 4 ? fourfold : twofold;
}

int FactorFor(unsigned long rate) {
    return rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
}

} // namespace

TruePeakMeter::TruePeakMeter(int channels, unsigned long sampleRate)
    : channelCount(std::clamp(channels, 1, 2)), factor(FactorFor(sampleRate)) {
    TapTable(4);
}

float TruePeakMeter::Coefficient(int pointsPerValue, int phase, int tap) {
    return TapTable(pointsPerValue).value[tap][phase];
}

template <int Factor> void TruePeakMeter::Filter(Channel& c) const {
    constexpr int tapsPerPhase = (kTaps + Factor - 1) / Factor;
    const Taps& taps = TapTable(Factor);
    const float* x = c.line.data() + kHistory; // x[-kHistory] .. x[waiting - 1]
    const int n = c.waiting;
    simd::Float4 peak = simd::Zero();
    int i = 0;
    // Four consecutive points of one phase per vector: the filter slides along the values.
    for (; i + 4 <= n; i += 4) {
        for (int p = 0; p < Factor; ++p) {
            simd::Float4 sum = simd::Zero();
            for (int k = 0; k < tapsPerPhase; ++k) {
                sum = simd::Add(sum, simd::Mul(simd::Broadcast(taps.value[k][p]),
                                               simd::LoadUnaligned(x + i - k)));
            }
            peak = simd::Max(peak, simd::Abs(sum));
        }
    }
    alignas(16) float lanes[4];
    simd::Store(lanes, peak);
    float best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; i < n; ++i) {
        for (int p = 0; p < Factor; ++p) {
            float sum = 0.0f;
            for (int k = 0; k < tapsPerPhase; ++k) {
                sum += taps.value[k][p] * x[i - k];
            }
            best = std::max(best, std::fabs(sum));
        }
    }
    c.peak = std::max(c.peak, best);
}

void TruePeakMeter::FilterWaiting(Channel& c) const {
    const int n = c.waiting;
    if (factor == 4) {
        Filter<4>(c);
    } else if (factor == 2) {
        Filter<2>(c);
    } else {
        const float* x = c.line.data() + kHistory;
        for (int i = 0; i < n; ++i) {
            c.peak = std::max(c.peak, std::fabs(x[i]));
        }
    }
    std::copy(c.line.begin() + n, c.line.begin() + n + kHistory, c.line.begin());
    c.waiting = 0;
}

void TruePeakMeter::Add(const std::int16_t* values, std::size_t count) {
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < count; ++i) {
        Channel& c = channelState[static_cast<std::size_t>(nextChannel)];
        c.line[static_cast<std::size_t>(kHistory + c.waiting)] =
            static_cast<float>(values[i]) * kScale;
        if (++c.waiting == kBlock) {
            FilterWaiting(c);
        }
        nextChannel = channelCount == 2 ? nextChannel ^ 1 : 0;
    }
    for (int ch = 0; ch < channelCount; ++ch) {
        FilterWaiting(channelState[static_cast<std::size_t>(ch)]);
    }
}

double TruePeakMeter::Peak() const {
    float peak = 0.0f;
    for (int c = 0; c < channelCount; ++c) {
        peak = std::max(peak, channelState[static_cast<std::size_t>(c)].peak);
    }
    return static_cast<double>(peak);
}

} // namespace quorvane
