#include "dsp/TruePeakMeter.h"

#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHistory = TruePeakMeter::kMaxTapsPerPhase - 1;

// Taps as [tap][phase], zero beyond the filter's end.
struct Taps {
    float value[TruePeakMeter::kMaxTapsPerPhase][TruePeakMeter::kMaxFactor] = {};
    // The largest sum of magnitudes over the phases: no interpolated point exceeds the largest
    // input magnitude in reach times this.
    float bound = 0.0f;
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
    for (int p = 0; p < factor; ++p) {
        double sum = 0.0;
        for (const auto& tap : taps.value) {
            sum += std::fabs(static_cast<double>(tap[p]));
        }
        // A hair over, so that the float rounding of the points can never beat it.
        taps.bound = std::max(taps.bound, static_cast<float>(sum * 1.0001));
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

#if QUORVANE_VECTORS_AVX
// Eight consecutive points of one phase per vector; returns the largest magnitude of the
// points of phases 1 .. Factor - 1 of the first `count` (a multiple of 8) values.
template <int Factor>
QUORVANE_AVX_TARGET float FilterEight(const Taps& taps, const float* x, int count) {
    constexpr int tapsPerPhase = (TruePeakMeter::kTaps + Factor - 1) / Factor;
    const __m256 signBits = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps();
    for (int i = 0; i < count; i += 8) {
        for (int p = 1; p < Factor; ++p) {
            __m256 sum = _mm256_setzero_ps();
            for (int k = 0; k < tapsPerPhase; ++k) {
                sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(taps.value[k][p]),
                                                       _mm256_loadu_ps(x + i - k)));
            }
            peak = _mm256_max_ps(peak, _mm256_andnot_ps(signBits, sum));
        }
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, peak);
    return *std::max_element(lanes, lanes + 8);
}
#endif

namespace {

// The largest magnitude of the points of phases 1 .. Factor - 1 of the values x[0 .. n),
// eight at a time where `wide` (the processor has AVX), else four at a time.
template <int Factor> float FilterPoints(const Taps& taps, const float* x, int n, bool wide) {
    constexpr int tapsPerPhase = (TruePeakMeter::kTaps + Factor - 1) / Factor;
    // Phase 0 falls on the values themselves (its other taps are the sinc's zeros), so it is
    // the sample peak, which the reach below already holds; phases 1 .. Factor - 1 lie between.
    simd::Float4 peak = simd::Zero();
    float widePeak = 0.0f;
    int i = 0;
#if QUORVANE_VECTORS_AVX
    if (wide) {
        const int eights = n & ~7;
        widePeak = FilterEight<Factor>(taps, x, eights);
        i = eights;
    }
#else
    static_cast<void>(wide);
#endif
    // Four consecutive points of one phase per vector: the filter slides along the values.
    for (; i + 4 <= n; i += 4) {
        for (int p = 1; p < Factor; ++p) {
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
        for (int p = 1; p < Factor; ++p) {
            float sum = 0.0f;
            for (int k = 0; k < tapsPerPhase; ++k) {
                sum += taps.value[k][p] * x[i - k];
            }
            best = std::max(best, std::fabs(sum));
        }
    }
    return std::max(widePeak, best);
}

float FilterPointsOf(int factor, const float* x, int n, bool wide) {
    if (factor == 4) {
        return FilterPoints<4>(TapTable(4), x, n, wide);
    }
    if (factor == 2) {
        return FilterPoints<2>(TapTable(2), x, n, wide);
    }
    return 0.0f;
}

} // namespace

namespace true_peak_detail {

float InterpolatedPeak(int factor, const float* x, int count) {
    return FilterPointsOf(factor, x, count, simd::CpuHasAvx());
}

float InterpolatedPeakFourFloat(int factor, const float* x, int count) {
    return FilterPointsOf(factor, x, count, false);
}

} // namespace true_peak_detail

template <int Factor> void TruePeakMeter::Filter(Channel& c) const {
    const float* x = c.line.data() + kHistory; // x[-kHistory] .. x[waiting - 1]
    c.peak =
        std::max(c.peak, FilterPoints<Factor>(TapTable(Factor), x, c.waiting, simd::CpuHasAvx()));
}

void TruePeakMeter::FilterWaiting(Channel& c) const {
    const int n = c.waiting;
    // Once a peak is found, most of a programme cannot reach it: where the largest value in
    // reach of the filter, times the filter's largest gain, stays under the peak so far, no
    // point between these values can beat it, and the filter is skipped.
    float reach = 0.0f;
    for (int i = 0; i < kHistory + n; ++i) {
        reach = std::max(reach, std::fabs(c.line[static_cast<std::size_t>(i)]));
    }
    c.peak = std::max(c.peak, reach);
    if (factor > 1 && reach * TapTable(factor).bound <= c.peak) {
        // nothing here can raise the peak
    } else if (factor == 4) {
        Filter<4>(c);
    } else if (factor == 2) {
        Filter<2>(c);
    }
    std::copy(c.line.begin() + n, c.line.begin() + n + kHistory, c.line.begin());
    c.waiting = 0;
}

void TruePeakMeter::Add(const std::int16_t* values, std::size_t count) {
    constexpr float kScale = 1.0f / 32768.0f;
    const auto take = [this](Channel& c, std::int16_t value) {
        c.line[static_cast<std::size_t>(kHistory + c.waiting)] = static_cast<float>(value) * kScale;
        if (++c.waiting == kBlock) {
            FilterWaiting(c);
        }
    };
    std::size_t i = 0;
    if (channelCount == 2) {
        // A right value left over from the previous piece first; then whole frames, which
        // keep both channels at the same fill.
        if (nextChannel == 1 && count > 0) {
            take(channelState[1], values[i++]);
            nextChannel = 0;
        }
        Channel& left = channelState[0];
        Channel& right = channelState[1];
        while (count - i >= 2) {
            const auto room =
                static_cast<std::size_t>(std::min(kBlock - left.waiting, kBlock - right.waiting));
            const std::size_t frames = std::min((count - i) / 2, room);
            float* l = left.line.data() + kHistory + left.waiting;
            float* r = right.line.data() + kHistory + right.waiting;
            for (std::size_t f = 0; f < frames; ++f) {
                l[f] = static_cast<float>(values[i + 2 * f]) * kScale;
                r[f] = static_cast<float>(values[i + 2 * f + 1]) * kScale;
            }
            left.waiting += static_cast<int>(frames);
            right.waiting += static_cast<int>(frames);
            i += 2 * frames;
            if (left.waiting == kBlock) {
                FilterWaiting(left);
            }
            if (right.waiting == kBlock) {
                FilterWaiting(right);
            }
        }
        if (i < count) {
            take(left, values[i++]);
            nextChannel = 1;
        }
    } else {
        for (; i < count; ++i) {
            take(channelState[0], values[i]);
        }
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
