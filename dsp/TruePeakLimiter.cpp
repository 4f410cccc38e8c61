#include "dsp/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quorvane {
namespace {

constexpr double kRecoverySeconds = 0.05; // time constant of the gain's way back to unity
constexpr double kWindowSeconds = 0.0015; // look-ahead: the gain falls over this time
// The gain moves a little across the interpolator's span, and the 16-bit conversion rounds
// and dithers: the limiter aims this far below the ceiling so that the measured true peak
// stays under it.
constexpr double kMarginDb = 0.05;

} // namespace

TruePeakLimiter::TruePeakLimiter() {
    // The 4x interpolator of the true-peak measurement of ITU-R BS.1770-4 (Annex 2): a
    // 49-tap sinc low-pass at the original Nyquist frequency, Hann-windowed, on the
    // zero-stuffed signal. Phase p takes taps p, p + 4, ... on frames n, n - 1, ...; its
    // output lies p/4 after frame n - 6, so the three phases between frames m and m + 1 use
    // m + 6 .. m - 6.
    constexpr int kTaps = 4 * (kHistory - 1) + 1;
    for (int j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j) - (kTaps - 1) / 2.0;
        const double x = m * std::numbers::pi / kPhases;
        const double sinc = std::fabs(m) < 1e-12 ? 1.0 : std::sin(x) / x;
        const double hann = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / (kTaps - 1)));
        const int phase = j % kPhases;
        const int back = j / kPhases; // frames before the newest
        taps[static_cast<std::size_t>(phase)][static_cast<std::size_t>(kHistory - 1 - back)] =
            static_cast<float>(sinc * hann);
    }
    Configure(44100.0f, -0.1f);
}

void TruePeakLimiter::Configure(float sampleRate, float ceilingDb) {
    const float rate = sampleRate > 0.0f ? sampleRate : 44100.0f;
    const double db = std::clamp(static_cast<double>(ceilingDb), -60.0, 0.0) - kMarginDb;
    ceiling = static_cast<float>(kFullScale * std::pow(10.0, db / 20.0));
    window = std::clamp(static_cast<int>(std::lround(kWindowSeconds * rate)), 16, kMaxWindow);
    recovery = static_cast<float>(1.0 - std::exp(-1.0 / (kRecoverySeconds * rate)));
    if (window != configuredWindow || rate != configuredRate) {
        configuredWindow = window;
        configuredRate = rate;
        Reset();
    }
}

void TruePeakLimiter::Reset() {
    for (auto& h : history) {
        h.fill(0.0f);
    }
    for (auto& d : delay) {
        d.fill(0.0f);
    }
    writePos = 0;
    previousPeak = 0.0f;
    minHead = 0;
    minCount = 0;
    frameIndex = 0;
    released = 1.0f;
    averageRing.fill(1.0f);
    averagePos = 0;
    averageSum = static_cast<double>(window);
    lastGain = 1.0f;
}

void TruePeakLimiter::ForgetHistory() {
    for (auto& h : history) {
        h.fill(0.0f);
    }
    previousPeak = 0.0f;
}

void TruePeakLimiter::ProcessFrame(float& left, float& right) {
    const float in[2] = {left, right};
    float peak = 0.0f;
    for (std::size_t c = 0; c < 2; ++c) {
        delay[c][static_cast<std::size_t>(writePos)] = in[c];
        std::array<float, kHistory>& h = history[c];
        std::copy(h.begin() + 1, h.end(), h.begin());
        h[kHistory - 1] = in[c];
        // The interval from frame m (h[kHalfTaps]) to m + 1: both ends and three places
        // between them.
        float p = std::max(std::fabs(h[kHalfTaps]), std::fabs(h[kHalfTaps + 1]));
        for (std::size_t phase = 1; phase < kPhases; ++phase) {
            float y = 0.0f;
            for (std::size_t j = 0; j < kHistory; ++j) {
                y += taps[phase][j] * h[j];
            }
            p = std::max(p, std::fabs(y));
        }
        peak = std::max(peak, p);
    }
    // Frame m belongs to the intervals on both sides of it.
    const float around = std::max(peak, previousPeak);
    previousPeak = peak;
    const float need = around > ceiling ? ceiling / around : 1.0f;

    // Sliding minimum over the last W needs: candidates in rising order of value from the
    // head; older ones leave once they are W frames old.
    const auto capacity = static_cast<int>(minValue.size());
    while (minCount > 0) {
        const int last = (minHead + minCount - 1) % capacity;
        if (minValue[static_cast<std::size_t>(last)] < need) {
            break;
        }
        --minCount;
    }
    const int slot = (minHead + minCount) % capacity;
    minValue[static_cast<std::size_t>(slot)] = need;
    minIndex[static_cast<std::size_t>(slot)] = frameIndex;
    ++minCount;
    const auto age = [&](int index) {
        return static_cast<std::uint32_t>(frameIndex) - static_cast<std::uint32_t>(index);
    };
    while (age(minIndex[static_cast<std::size_t>(minHead)]) >= static_cast<std::uint32_t>(window)) {
        minHead = (minHead + 1) % capacity;
        --minCount;
    }
    frameIndex = static_cast<int>(static_cast<std::uint32_t>(frameIndex) + 1u);
    const float lowest = minValue[static_cast<std::size_t>(minHead)];

    released = std::min(lowest, released + (1.0f - released) * recovery);
    averageSum += static_cast<double>(released) -
                  static_cast<double>(averageRing[static_cast<std::size_t>(averagePos)]);
    averageRing[static_cast<std::size_t>(averagePos)] = released;
    if (++averagePos >= window) {
        averagePos = 0;
        // Refresh the running sum once per window so that no rounding builds up over hours.
        double exact = 0.0;
        for (int i = 0; i < window; ++i) {
            exact += static_cast<double>(averageRing[static_cast<std::size_t>(i)]);
        }
        averageSum = exact;
    }
    const float gain = std::min(static_cast<float>(averageSum / window), 1.0f);
    lastGain = gain;

    const int readPos = (writePos - LatencyFrames()) & kRingMask;
    left = delay[0][static_cast<std::size_t>(readPos)] * gain;
    right = delay[1][static_cast<std::size_t>(readPos)] * gain;
    writePos = (writePos + 1) & kRingMask;
}

} // namespace quorvane
