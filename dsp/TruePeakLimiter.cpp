#include "dsp/TruePeakLimiter.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <bit>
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
        const auto position = static_cast<std::size_t>(kHistory - 1 - back);
        const auto p = static_cast<std::size_t>(phase);
        pairTaps[p][2 * position] = static_cast<float>(sinc * hann);
        pairTaps[p][2 * position + 1] = static_cast<float>(sinc * hann);
    }
    // No place between the samples exceeds the largest sum of |taps| of a phase times the
    // largest magnitude among the frames it reads.
    for (std::size_t p = 0; p < kPhases; ++p) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < kPairTaps; k += 2) {
            sum += std::fabs(pairTaps[p][k]);
        }
        largestTapSum = std::max(largestTapSum, sum);
    }
    Configure(44100.0f, -0.1f);
}

void TruePeakLimiter::Configure(float sampleRate, float ceilingDb) {
    const float rate = sampleRate > 0.0f ? sampleRate : 44100.0f;
    const double db = std::clamp(static_cast<double>(ceilingDb), -60.0, 0.0) - kMarginDb;
    ceiling = static_cast<float>(kFullScale * std::pow(10.0, db / 20.0));
    loudLevel = ceiling / largestTapSum;
    window = std::clamp(static_cast<int>(std::lround(kWindowSeconds * rate)), 16, kMaxWindow);
    windowLength = static_cast<double>(window);
    inverseWindow = 1.0 / windowLength;
    recovery = static_cast<float>(1.0 - std::exp(-1.0 / (kRecoverySeconds * rate)));
    if (window != configuredWindow || rate != configuredRate) {
        configuredWindow = window;
        configuredRate = rate;
        Reset();
    }
}

void TruePeakLimiter::Reset() {
    ForgetHistory();
    historyPos = 0;
    for (auto& d : delay) {
        d.fill(0.0f);
    }
    writePos = 0;
    minHead = 0;
    minCount = 0;
    frameIndex = 0;
    released = 1.0f;
    averageRing.fill(1.0f);
    averagePos = 0;
    averageSum = static_cast<double>(window);
    lastGain = 1.0f;
    needOnes = 0;
    sameReleased = 0;
    quiet = false;
    settled = false;
    settledGain = 1.0f;
}

void TruePeakLimiter::ForgetHistory() {
    pairs.fill(0.0f);
    loudAge = kHistory;
    previousPeak = 0.0f;
}

void TruePeakLimiter::RefreshAtRest() {
    averagePos = 0;
    // The refresh's sum of W equal values, exact in double (W < 2^11).
    averageSum = static_cast<double>(released) * windowLength;
    settledGain = std::min(static_cast<float>(averageSum / windowLength), 1.0f);
}

double TruePeakLimiter::RingSum() const {
    return SumOfGains(averageRing.data(), window);
}

double TruePeakLimiter::SumOfGains(const float* ring, int count) {
    // Gains of 0 or at least 2^-19 are whole multiples of 2^-42, and W of them (each at most
    // 1) add up without rounding in double whatever the order: four independent sums then
    // give the sum in order exactly, at a quarter of its chain of additions.
    constexpr float kCoarse = 1.0f / 524288.0f; // 2^-19
    std::array<double, 4> lanes{};
    bool coarse = true;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
            const float g = ring[static_cast<std::size_t>(i) + l];
            coarse = coarse && (g >= kCoarse || g == 0.0f);
            lanes[l] += static_cast<double>(g);
        }
    }
    for (; i < count; ++i) {
        const float g = ring[static_cast<std::size_t>(i)];
        coarse = coarse && (g >= kCoarse || g == 0.0f);
        lanes[0] += static_cast<double>(g);
    }
    if (coarse) {
        return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
    double sum = 0.0; // finer gains: the sum in order, as rounding makes it
    for (int k = 0; k < count; ++k) {
        sum += static_cast<double>(ring[static_cast<std::size_t>(k)]);
    }
    return sum;
}

float TruePeakLimiter::AddReleased(float lowest) {
    const float before = released;
    // Close to unity the recovery's step rounds away in float before the gain arrives (it
    // would stay some 7e-5 short, -0.0006 dB, for good): where the step no longer moves it,
    // the gain is back.
    const float recovered = released + (1.0f - released) * recovery;
    released = std::min(lowest, recovered == released ? 1.0f : recovered);
    averageSum += static_cast<double>(released) -
                  static_cast<double>(averageRing[static_cast<std::size_t>(averagePos)]);
    averageRing[static_cast<std::size_t>(averagePos)] = released;
    if (++averagePos >= window) {
        averagePos = 0;
        // Refresh the running sum once per window so that no rounding builds up over hours.
        averageSum = RingSum();
    }
    const float gain = std::min(AverageGain(), 1.0f);
    // W frames in a row that left the released gain where it was: the average ring holds W
    // copies of it, and (with a minimum of 1) the recovery is too small a step to move it in
    // float.
    sameReleased = released == before ? std::min(sameReleased + 1, window) : 0;
    return gain;
}

float TruePeakLimiter::AverageGain() const {
    // The quotient through the reciprocal lies within three units in the last place of the
    // divided one, so both round to the same float unless they lie that close to a midpoint
    // between two floats: the 29 bits below a float's precision tell, and there (about one
    // average in ten million) the division decides.
    const double quotient = averageSum * inverseWindow;
    constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
    constexpr std::uint64_t kMidpoint = std::uint64_t{1} << 28;
    constexpr std::uint64_t kNear = 4;
    const std::uint64_t low = std::bit_cast<std::uint64_t>(quotient) & kBelowFloat;
    if (low - (kMidpoint - kNear) < 2 * kNear) {
        return static_cast<float>(averageSum / windowLength);
    }
    return static_cast<float>(quotient);
}

float TruePeakLimiter::Recover() {
    const float gain = AddReleased(1.0f);
    if (sameReleased >= window) {
        settled = true;
        settledGain = gain;
    }
    return gain;
}

float TruePeakLimiter::IntervalPeak(const PairTaps& taps, const float* h) {
    // The interval from frame m (h[kHalfTaps]) to m + 1: both ends and three places between
    // them, both channels at once.
    const auto end = static_cast<std::size_t>(2 * kHalfTaps);
    float peak = std::max(
        {std::fabs(h[end]), std::fabs(h[end + 1]), std::fabs(h[end + 2]), std::fabs(h[end + 3])});
    // The three phases in one sweep over the history, four floats (two frames) at a time.
    using namespace simd;
    Float4 first = Zero();
    Float4 second = Zero();
    Float4 third = Zero();
    for (std::size_t k = 0; k < kPairTaps; k += 4) {
        const Float4 x = LoadUnaligned(h + k);
        first = Add(first, Mul(Load(taps[1].data() + k), x));
        second = Add(second, Mul(Load(taps[2].data() + k), x));
        third = Add(third, Mul(Load(taps[3].data() + k), x));
    }
    alignas(16) float lanes[3][4];
    Store(lanes[0], first);
    Store(lanes[1], second);
    Store(lanes[2], third);
    for (const auto& l : lanes) {
        peak = std::max({peak, std::fabs(l[0] + l[2]), std::fabs(l[1] + l[3])});
    }
    return peak;
}

void TruePeakLimiter::LimitFrame(float& left, float& right) {
    const float peak =
        loudAge < kHistory ? IntervalPeak(pairTaps, pairs.data() + 2 * (historyPos + 1)) : 0.0f;
    // Frame m belongs to the intervals on both sides of it.
    const float around = std::max(peak, previousPeak);
    previousPeak = peak;
    const float need = around > ceiling ? ceiling / around : 1.0f;

    if (quiet) {
        if (need == 1.0f) {
            // The sliding minimum is this frame's 1 (nothing in the window needed more).
            frameIndex = static_cast<int>(static_cast<std::uint32_t>(frameIndex) + 1u);
            Output(left, right, settled ? RestingGain() : Recover());
            return;
        }
        // Back to the full path: the candidates are the last frame's 1 alone.
        quiet = false;
        settled = false;
        minHead = 0;
        minCount = 1;
        minValue[0] = 1.0f;
        minIndex[0] = static_cast<int>(static_cast<std::uint32_t>(frameIndex) - 1u);
        needOnes = 0;
        sameReleased = 0;
    }

    // Sliding minimum over the last W needs: candidates in rising order of value from the
    // head; older ones leave once they are W frames old.
    while (minCount > 0) {
        const int last = (minHead + minCount - 1) & kMinMask;
        if (minValue[static_cast<std::size_t>(last)] < need) {
            break;
        }
        --minCount;
    }
    const int slot = (minHead + minCount) & kMinMask;
    minValue[static_cast<std::size_t>(slot)] = need;
    minIndex[static_cast<std::size_t>(slot)] = frameIndex;
    ++minCount;
    const auto age = [&](int index) {
        return static_cast<std::uint32_t>(frameIndex) - static_cast<std::uint32_t>(index);
    };
    while (age(minIndex[static_cast<std::size_t>(minHead)]) >= static_cast<std::uint32_t>(window)) {
        minHead = (minHead + 1) & kMinMask;
        --minCount;
    }
    frameIndex = static_cast<int>(static_cast<std::uint32_t>(frameIndex) + 1u);
    const float gain = AddReleased(minValue[static_cast<std::size_t>(minHead)]);
    // W frames in a row that needed nothing: the minimum is 1 from here on, until a need.
    needOnes = need == 1.0f ? std::min(needOnes + 1, window) : 0;
    quiet = needOnes >= window;
    if (quiet && sameReleased >= window) {
        settled = true;
        settledGain = gain;
    }
    Output(left, right, gain);
}

} // namespace quorvane
