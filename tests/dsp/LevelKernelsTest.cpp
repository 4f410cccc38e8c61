// The vectorised kernels of the level and peak building blocks held bit for bit to their plain
// references: the loudness control's weighting of both channels side by side, the true-peak
// limiter's estimate between two frames and its sum of gains in lanes, the true-peak meter's
// interpolation (eight and four points at a time) and the emphasis weighting of the bins, on
// generated inputs of odd and even lengths, at the edges of full scale and beyond.

#include "dsp/EmphasisFilter.h"
#include "dsp/LoudnessControl.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TruePeakMeter.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// ---- loudness control ----

struct LoudnessCase {
    const char* name;
    float rate;       // where the gain acts, Hz
    int pieces[3];    // the lengths of the pieces, in turn
    int firstChannel; // of the first piece
};

// Pieces of one value, odd lengths that start every other piece on the right channel, a
// whole hop and more at 11025 Hz (1103 frames) and at 44100 Hz (4410 frames).
const LoudnessCase kLoudnessCases[] = {
    {"SingleValues", 11025.0f, {1, 1, 1}, 0},        {"OddPieces", 11025.0f, {63, 64, 65}, 0},
    {"StartsOnTheRight", 11025.0f, {1, 2207, 2}, 1}, {"LongPieces", 11025.0f, {4097, 2206, 3}, 0},
    {"ChainRate", 44100.0f, {8821, 64, 1}, 0},
};

// The public state after the measurements, doubles and floats as their bits.
std::vector<std::uint64_t> LoudnessState(const LoudnessControl& control) {
    return {std::bit_cast<std::uint64_t>(control.inputPower),
            std::bit_cast<std::uint64_t>(control.inputRawPower),
            std::bit_cast<std::uint64_t>(control.offsetDb),
            std::bit_cast<std::uint32_t>(control.gainDb),
            std::bit_cast<std::uint32_t>(control.gain),
            std::bit_cast<std::uint32_t>(control.correctionDb),
            static_cast<std::uint64_t>(control.blocksCounted),
            static_cast<std::uint64_t>(control.outputBlocks)};
}

class LoudnessKernel : public ::testing::TestWithParam<LoudnessCase> {};

// Eight seconds of noise whose level steps every second (loud, quiet, pauses), so the gain
// moves down fast, holds in the pauses and comes back up; output frames come in between the
// pieces, as the pipeline measures them.
TEST_P(LoudnessKernel, BlockMeasurementMatchesTheValueByValueReference) {
    const LoudnessCase& c = GetParam();
    auto kernel = std::make_unique<LoudnessControl>();
    kernel->Configure(c.rate, c.rate, -16.0f);
    auto reference = std::make_unique<LoudnessControl>();
    reference->Configure(c.rate, c.rate, -16.0f);
    const float levels[] = {24000.0f, 3000.0f, 0.0f, 30000.0f, 800.0f, 12000.0f, 2.0f, 18000.0f};
    const auto total = static_cast<std::size_t>(8.0f * c.rate) * 2;
    test::NoiseGenerator noise(41);
    std::vector<float> values(total);
    for (std::size_t i = 0; i < total; ++i) {
        values[i] = noise.Symmetric(levels[i * 8 / total]);
    }
    std::size_t at = 0;
    int channel = c.firstChannel;
    for (int piece = 0; at < total; ++piece) {
        const auto length = std::min(static_cast<std::size_t>(c.pieces[piece % 3]), total - at);
        const int count = static_cast<int>(length);
        kernel->MeasureInputBlock(values.data() + at, count, channel);
        reference->MeasureInputBlockReference(values.data() + at, count, channel);
        for (int f = 0; f < 3; ++f) {
            const float left = 0.5f * values[at];
            kernel->MeasureOutput(left, -left);
            reference->MeasureOutput(left, -left);
        }
        at += length;
        channel = (channel + count) & 1;
        ASSERT_EQ(LoudnessState(*kernel), LoudnessState(*reference)) << "after value " << at;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(kernel->Gain()),
                  std::bit_cast<std::uint32_t>(reference->Gain()));
    }
    // The measurement did work: gated blocks moved the gain.
    EXPECT_GT(kernel->blocksCounted, 20);
    EXPECT_NE(kernel->gainDb, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Pieces, LoudnessKernel, ::testing::ValuesIn(kLoudnessCases),
                         test::CaseName());

// ---- true-peak limiter ----

enum class History { noise, silence, impulse, nyquist, overload, tiny };

struct IntervalCase {
    const char* name;
    History kind;
    bool ownTaps; // the limiter's interpolator, or random taps of both signs, per channel
};

const IntervalCase kIntervalCases[] = {
    {"Noise", History::noise, true},       {"Silence", History::silence, true},
    {"Impulse", History::impulse, true},   {"Nyquist", History::nyquist, true},
    {"Overload", History::overload, true}, {"Denormals", History::tiny, true},
    {"RandomTaps", History::noise, false},
};

float HistoryValue(History kind, test::NoiseGenerator& noise, int i) {
    switch (kind) {
    case History::noise:
        return noise.Symmetric(32768.0f);
    case History::silence:
        return 0.0f;
    case History::impulse:
        return i == static_cast<int>(noise.Below(26)) ? 32767.0f : 0.0f;
    case History::nyquist: // full scale alternating frame by frame, both channels
        return (i / 2) % 2 == 0 ? 32767.0f : -32767.0f;
    case History::overload:
        return noise.Symmetric(200000.0f);
    case History::tiny:
        return noise.Symmetric(1e-38f);
    }
    return 0.0f;
}

class IntervalPeakKernel : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalPeakKernel, MatchesTheReference) {
    const IntervalCase& c = GetParam();
    auto limiter = std::make_unique<TruePeakLimiter>();
    test::NoiseGenerator noise(43);
    constexpr std::size_t kPad = 2 * TruePeakLimiter::kHistory;
    alignas(16) TruePeakLimiter::PairTaps taps = limiter->InterpolatorTaps();
    if (!c.ownTaps) {
        for (auto& phase : taps) {
            for (float& tap : phase) {
                tap = noise.Symmetric(1.5f);
            }
            phase[kPad] = phase[kPad + 1] = 0.0f; // the pair after the history
        }
    }
    // Thirteen frames and the pair after them, which meets only zero taps of the limiter.
    constexpr auto kFloats = TruePeakLimiter::kPairTaps;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> h(kFloats);
        for (std::size_t i = 0; i < kFloats; ++i) {
            h[i] = HistoryValue(c.kind, noise, static_cast<int>(i));
        }
        const float expected = TruePeakLimiter::IntervalPeakReference(taps, h.data());
        const float peak = TruePeakLimiter::IntervalPeak(taps, h.data());
        ASSERT_EQ(std::bit_cast<std::uint32_t>(peak), std::bit_cast<std::uint32_t>(expected))
            << "trial " << trial << ": " << peak << " against " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, IntervalPeakKernel, ::testing::ValuesIn(kIntervalCases),
                         test::CaseName());

// The limiter's interpolator sees what lies between the samples: a full-scale tone at a
// quarter of the rate whose crest falls halfway between frames 6 and 7 (its samples read
// 3 dB lower) reads its crest within the interpolator's 1 %.
TEST(IntervalPeakKernel, FindsThePeakBetweenTheSamples) {
    auto limiter = std::make_unique<TruePeakLimiter>();
    std::vector<float> h(TruePeakLimiter::kPairTaps);
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double frame = static_cast<double>(i / 2);
        h[i] = static_cast<float>(23170.0 * std::sqrt(2.0) *
                                  std::cos(M_PI / 2.0 * frame - M_PI / 4.0));
    }
    const float peak = TruePeakLimiter::IntervalPeak(limiter->InterpolatorTaps(), h.data());
    EXPECT_NEAR(peak, 32767.0f, 0.01f * 32767.0f);
}

// The average's refresh: gains the limiter's recovery and needs leave (coarse, down to 2^-19,
// some exactly 0 or 1), and gains below that, where the lanes would round otherwise.
struct GainSumCase {
    const char* name;
    int count;
    float smallest; // gains uniform in [smallest, 1]
    bool zeros;     // every seventh gain 0
    int fineAt;     // where one gain far below 2^-19 lies (-1: nowhere)
};

const GainSumCase kGainSumCases[] = {
    {"ShortestWindow", 16, 0x1p-19f, false, -1},  {"OddWindow", 67, 0x1p-19f, true, -1},
    {"LongestWindow", 1024, 0x1p-19f, false, -1}, {"AllButOne", 1023, 0.5f, true, -1},
    {"FineGains", 1024, 1e-12f, false, -1},       {"OneFineGain", 1021, 0x1p-19f, false, 500},
};

class GainSumKernel : public ::testing::TestWithParam<GainSumCase> {};

TEST_P(GainSumKernel, MatchesTheSumInOrder) {
    const GainSumCase& c = GetParam();
    test::NoiseGenerator noise(59);
    std::vector<float> gains(static_cast<std::size_t>(c.count));
    for (int k = 0; k < c.count; ++k) {
        // Spread over the decades down to the smallest, so that the order shows in the bits.
        const float span = std::log2(c.smallest);
        gains[k] = (c.zeros && k % 7 == 3) ? 0.0f : std::exp2(noise.Uniform(span, 0.0f));
    }
    if (c.fineAt >= 0) {
        gains[static_cast<std::size_t>(c.fineAt)] = 3e-12f;
    }
    const double expected = TruePeakLimiter::SumOfGainsReference(gains.data(), c.count);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(TruePeakLimiter::SumOfGains(gains.data(), c.count)),
              std::bit_cast<std::uint64_t>(expected))
        << expected;
}

INSTANTIATE_TEST_SUITE_P(Windows, GainSumKernel, ::testing::ValuesIn(kGainSumCases),
                         test::CaseName());

// ---- true-peak meter ----

struct PeakFilterCase {
    const char* name;
    int factor;
    int count;
    float amplitude;
};

// Counts of none, one, four and eight points less and more one, and the meter's block.
const PeakFilterCase kPeakFilterCases[] = {
    {"FourfoldNone", 4, 0, 1.0f},    {"FourfoldOne", 4, 1, 1.0f},
    {"FourfoldSeven", 4, 7, 1.0f},   {"FourfoldNine", 4, 9, 1.0f},
    {"FourfoldBlock", 4, 512, 1.0f}, {"FourfoldQuiet", 4, 333, 1e-4f},
    {"TwofoldThree", 2, 3, 1.0f},    {"TwofoldSeventeen", 2, 17, 1.0f},
    {"TwofoldBlock", 2, 512, 1.0f},  {"FourfoldBeyondFullScale", 4, 101, 8.0f},
};

class InterpolatedPeakKernel : public ::testing::TestWithParam<PeakFilterCase> {};

TEST_P(InterpolatedPeakKernel, MatchesTheReference) {
    const PeakFilterCase& c = GetParam();
    constexpr int kHistory = TruePeakMeter::kMaxTapsPerPhase - 1;
    const std::vector<float> line =
        test::UniformNoise(static_cast<std::size_t>(kHistory + c.count), 47, c.amplitude);
    const float* x = line.data() + kHistory;
    const float expected = true_peak_detail::InterpolatedPeakReference(c.factor, x, c.count);
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    EXPECT_EQ(bits(true_peak_detail::InterpolatedPeak(c.factor, x, c.count)), bits(expected));
    EXPECT_EQ(bits(true_peak_detail::InterpolatedPeakFourFloat(c.factor, x, c.count)),
              bits(expected));
    if (c.count > 0) {
        EXPECT_GT(expected, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, InterpolatedPeakKernel, ::testing::ValuesIn(kPeakFilterCases),
                         test::CaseName());

// ---- emphasis ----

class EmphasisWeighting : public ::testing::TestWithParam<int> {};

// Bins of noise, gains over the range a boost and a cut span, a zero gain and an infinite
// bin among them.
TEST_P(EmphasisWeighting, MatchesTheReference) {
    const int count = GetParam();
    test::NoiseGenerator noise(53);
    std::vector<SpectrumFrame> bins(static_cast<std::size_t>(count));
    std::vector<float> gains(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        bins[k] = {noise.Symmetric(1e6f), noise.Symmetric(1e6f), noise.Symmetric(1e6f),
                   noise.Symmetric(1e6f)};
        gains[k] = std::exp2(noise.Uniform(-4.0f, 4.0f));
    }
    gains[static_cast<std::size_t>(count / 2)] = 0.0f;
    bins[static_cast<std::size_t>(count - 1)].leftImag = std::numeric_limits<float>::infinity();
    std::vector<SpectrumFrame> expected = bins;
    EmphasisFilter::WeighBins(bins.data(), gains.data(), count);
    EmphasisFilter::WeighBinsReference(expected.data(), gains.data(), count);
    const auto floats = [](const std::vector<SpectrumFrame>& frames) {
        std::vector<float> values;
        for (const SpectrumFrame& f : frames) {
            values.insert(values.end(), {f.leftReal, f.leftImag, f.rightReal, f.rightImag});
        }
        return values;
    };
    const std::vector<float> want = floats(expected);
    EXPECT_EQ(test::FirstBitDifference(floats(bins), want), want.size());
}

// One bin, a few, and bins 0 .. N/2 of N = 256, 2048 and 8192.
INSTANTIATE_TEST_SUITE_P(Bins, EmphasisWeighting, ::testing::Values(1, 3, 129, 1025, 4097));

} // namespace
} // namespace quorvane
