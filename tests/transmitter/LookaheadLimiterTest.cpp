#include "transmitter/LookaheadLimiter.h"
#include "support/CaseName.h"

#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr float kFullScale = 32767.0f;

struct Window {
    const char* name;
    int totalLength; // interleaved values
    int blockLength; // pairs
    int expectedDelayPairs;
    int expectedBlocksAhead;
    // Ramp lengths around a lone peak of twice full scale, in blocks. Attack: the line that
    // rises to the peak's level over K blocks passes full scale after K / 2 of them. Release:
    // each block leaving the delay lays its own falling line over the blocks behind it, so
    // with K = 4 the reduction falls to 1/2, then 1/8 of its peak over three blocks.
    int attackBlocks;
    int releaseBlocks;
};

std::ostream& operator<<(std::ostream& os, const Window& w) {
    return os << w.name << " (L " << w.totalLength << ", B " << w.blockLength << ")";
}

// The windows the transmitter stage and the pipeline give their limiters at 44.1 kHz.
const Window kOwnerWindows[] = {
    {"Overdrive", 128, 32, 64, 2, 1, 1},
    {"HardLimiter1", 256, 32, 128, 4, 2, 3},
    {"HardLimiter2", 1024, 256, 512, 2, 1, 1},
    {"HardLimiter3ReducedQuality", 32, 8, 16, 2, 1, 1},
    {"PreLimiter", 2048, 512, 1024, 2, 1, 1},
    {"PeakRemover", 4096, 1024, 2048, 2, 1, 1},
    {"PeakRemoverLowLatency", 512, 128, 256, 2, 1, 1},
};

struct Output {
    std::vector<float> values; // interleaved
    std::vector<float> gains;  // gain reported with each value
};

LookaheadLimiter makeLimiter(int totalLength, int blockLength) {
    LookaheadLimiter limiter;
    limiter.totalLength = totalLength;
    limiter.blockLength = blockLength;
    limiter.enabled = true;
    limiter.configure();
    return limiter;
}

Output run(LookaheadLimiter& limiter, const std::vector<float>& input) {
    Output out;
    out.values.reserve(input.size());
    out.gains.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        float gain = 0.0f;
        out.values.push_back(limiter.process(input[i], static_cast<int>(i & 1), gain));
        out.gains.push_back(gain);
    }
    return out;
}

float peakMagnitude(const std::vector<float>& values) {
    float peak = 0.0f;
    for (const float v : values) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

// Uniform noise within +-amplitude, both channels independent.
std::vector<float> noise(std::size_t values, float amplitude, unsigned seed) {
    return test::UniformNoise(values, seed, amplitude);
}

// One value of 65534 (twice full scale) on one channel, silence elsewhere.
std::vector<float> lonePeak(int pairs, int peakPair, int channel) {
    std::vector<float> in(static_cast<std::size_t>(2 * pairs), 0.0f);
    in[static_cast<std::size_t>(2 * peakPair + channel)] = 2.0f * kFullScale;
    return in;
}

class LimiterWindows : public testing::TestWithParam<Window> {};

TEST_P(LimiterWindows, ConfiguresTheDelayAndBlocksOfItsWindow) {
    const Window& w = GetParam();
    LookaheadLimiter limiter = makeLimiter(w.totalLength, w.blockLength);
    EXPECT_EQ(limiter.totalLength, w.totalLength);
    EXPECT_EQ(limiter.blockLength, w.blockLength);
    EXPECT_EQ(limiter.delayPairs, w.expectedDelayPairs);
    EXPECT_EQ(limiter.blocksAhead, w.expectedBlocksAhead);
    EXPECT_EQ(limiter.reportedLatency, w.totalLength);

    limiter.enabled = false; // the owner bypasses a disabled limiter: no latency to compensate
    limiter.configure();
    EXPECT_EQ(limiter.reportedLatency, 0);
    EXPECT_EQ(limiter.delayPairs, w.expectedDelayPairs);
}

TEST_P(LimiterWindows, SignalWithinFullScaleIsOnlyDelayed) {
    const Window& w = GetParam();
    LookaheadLimiter limiter = makeLimiter(w.totalLength, w.blockLength);
    std::vector<float> in =
        noise(static_cast<std::size_t>(8 * w.totalLength + 2 * 77), kFullScale, 11);
    in[in.size() / 2] = kFullScale; // exactly full scale is not limited either
    in[in.size() / 2 + 3] = -kFullScale;
    const Output out = run(limiter, in);

    // The delay is L / 2 pairs, that is L interleaved values: bit-exact, gain exactly 1.
    const auto delay = static_cast<std::size_t>(w.totalLength);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float expected = i < delay ? 0.0f : in[i - delay];
        ASSERT_EQ(out.values[i], expected) << "value " << i;
        ASSERT_EQ(out.gains[i], 1.0f) << "value " << i;
    }
    EXPECT_EQ(limiter.reduction[0], 0.0);
    EXPECT_EQ(limiter.reduction[1], 0.0);
}

TEST_P(LimiterWindows, LonePeakLeavesAtFullScaleBetweenLinearRamps) {
    const Window& w = GetParam();
    const int block = w.blockLength;
    const int delay = w.expectedDelayPairs;
    const int ahead = w.expectedBlocksAhead;
    for (const int channel : {0, 1}) {
        for (const int phase : {0, 1, block / 2, block - 1}) {
            SCOPED_TRACE("channel " + std::to_string(channel) + ", phase " + std::to_string(phase));
            const int peakPair = (ahead + 3) * block + phase;
            const int pairs = peakPair + delay + (ahead + 3) * block;
            LookaheadLimiter limiter = makeLimiter(w.totalLength, w.blockLength);
            const Output out = run(limiter, lonePeak(pairs, peakPair, channel));

            EXPECT_LE(peakMagnitude(out.values), kFullScale);
            const int peakOut = peakPair + delay; // output pair that carries the peak
            EXPECT_FLOAT_EQ(out.values[static_cast<std::size_t>(2 * peakOut + channel)],
                            kFullScale);

            // Reduction r = 32767 / gain - 32767 of the peak's channel, per output pair.
            std::vector<double> r(static_cast<std::size_t>(pairs));
            for (int p = 0; p < pairs; ++p) {
                const auto i = static_cast<std::size_t>(2 * p);
                r[static_cast<std::size_t>(p)] = kFullScale / out.gains[i + channel] - kFullScale;
                ASSERT_EQ(out.gains[i + (1 - channel)], 1.0f) << "the other channel, pair " << p;
            }
            // Confined to the K blocks before and after the peak's block, rising up to the
            // peak and falling after it, and straight between this channel's ramp starts
            // (right: the boundary pair itself; left: one pair later).
            const int peakBlockStart = peakOut - phase;
            const int firstStart = channel == 1 ? 0 : 1;
            // r is read back through the float gain, which resolves about 1e-7 of it.
            const double tolerance = 1e-6 * kFullScale;
            for (int p = 1; p < pairs; ++p) {
                const double now = r[static_cast<std::size_t>(p)];
                const double step = now - r[static_cast<std::size_t>(p - 1)];
                if (p < peakBlockStart - ahead * block ||
                    p > peakBlockStart + (ahead + 1) * block) {
                    ASSERT_NEAR(now, 0.0, tolerance) << "pair " << p;
                }
                if (p <= peakOut) {
                    ASSERT_GE(step, -tolerance) << "attack not monotonic at pair " << p;
                } else {
                    ASSERT_LE(step, tolerance) << "release not monotonic at pair " << p;
                }
                if (p >= 2 && (p - firstStart) % block != 0) {
                    const double previousStep =
                        r[static_cast<std::size_t>(p - 1)] - r[static_cast<std::size_t>(p - 2)];
                    ASSERT_NEAR(step, previousStep, tolerance) << "ramp bends at pair " << p;
                }
            }
            EXPECT_NEAR(r[static_cast<std::size_t>(peakOut)], kFullScale, tolerance);
            // The attack is one straight line from no reduction to the full one.
            const auto firstAbove = [&](std::size_t from, double level) {
                std::size_t p = from;
                while (p < r.size() && r[p] <= level) {
                    ++p;
                }
                return p;
            };
            const auto firstBelow = [&](std::size_t from, double level) {
                std::size_t p = from;
                while (p < r.size() && r[p] >= level) {
                    ++p;
                }
                return p;
            };
            const std::size_t attackStart = firstAbove(0, tolerance) - 1; // last pair at 0
            const std::size_t attackEnd = firstAbove(attackStart, kFullScale - tolerance);
            EXPECT_EQ(attackEnd - attackStart, static_cast<std::size_t>(w.attackBlocks * block));
            const double attackStep = r[attackStart + 1] - r[attackStart];
            for (std::size_t p = attackStart + 1; p <= attackEnd; ++p) {
                ASSERT_NEAR(r[p] - r[p - 1], attackStep, tolerance) << "attack bends at pair " << p;
            }
            const std::size_t releaseStart = firstBelow(attackEnd, kFullScale - tolerance) - 1;
            const std::size_t releaseEnd = firstBelow(releaseStart, tolerance);
            EXPECT_EQ(releaseEnd - releaseStart, static_cast<std::size_t>(w.releaseBlocks * block));
        }
    }
}

TEST_P(LimiterWindows, LoudNoiseWithSpikesNeverLeavesAboveFullScale) {
    const Window& w = GetParam();
    LookaheadLimiter limiter = makeLimiter(w.totalLength, w.blockLength);
    // Passages of different loudness up to six times full scale, with lone spikes in between,
    // so ramps start from and head for every kind of level. Long ramps over large reductions
    // are where rounding in the ramp would let a peak through.
    test::NoiseGenerator rng(2024);
    const float passageLevels[] = {200000.0f, 20000.0f, 60000.0f, 33000.0f, 0.0f, 120000.0f};
    std::vector<float> in(400000);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float level = passageLevels[(i / 3001) % std::size(passageLevels)];
        in[i] =
            rng.Below(1000) == 0 ? 300000.0f * rng.Symmetric(1.0f) : level * rng.Symmetric(1.0f);
    }
    const Output out = run(limiter, in);

    EXPECT_LE(peakMagnitude(out.values), kFullScale);
    // Every value is the delayed input times the gain reported with it.
    const auto delay = static_cast<std::size_t>(w.totalLength);
    for (std::size_t i = delay; i < in.size(); ++i) {
        ASSERT_NEAR(out.values[i], out.gains[i] * in[i - delay], 1e-6f * std::fabs(in[i - delay]))
            << "value " << i;
    }
    EXPECT_LT(*std::min_element(out.gains.begin(), out.gains.end()), 0.2f);
}

INSTANTIATE_TEST_SUITE_P(OwnerWindows, LimiterWindows, testing::ValuesIn(kOwnerWindows),
                         test::CaseName());

// Lengths the limiter cannot run as given are bounded to the nearest window it can, and the
// owner reads back what it got: the latency it reports is the delay it applies, and a peak
// still leaves at full scale.
struct BoundedCase {
    const char* name;
    int totalLength;
    int blockLength;
    int boundedTotalLength;
    int boundedBlockLength;
};

std::ostream& operator<<(std::ostream& os, const BoundedCase& b) {
    return os << b.name << " (L " << b.totalLength << ", B " << b.blockLength << ")";
}

const BoundedCase kBoundedCases[] = {
    {"WindowNotPowerOfTwo", 200, 25, 128, 32},
    {"BlockFillsTheDelay", 64, 32, 64, 16}, // one block ahead cannot plan a ramp in time
    {"BlockLongerThanTheDelay", 64, 100, 64, 16},
    {"BlocksBeyondTheLevelRing", 4096, 16, 4096, 64},
    {"WindowBeyondCapacity", 65536, 1024, LookaheadLimiter::kDefaultMaxTotalLength, 1024},
    {"ZeroLengths", 0, 0, 4, 1},
    {"NegativeLengths", -8, -1, 4, 1},
};

class BoundedWindows : public testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedWindows, RunsTheNearestWindowItCanAndReportsIt) {
    const BoundedCase& b = GetParam();
    LookaheadLimiter limiter = makeLimiter(b.totalLength, b.blockLength);
    EXPECT_EQ(limiter.totalLength, b.boundedTotalLength);
    EXPECT_EQ(limiter.blockLength, b.boundedBlockLength);
    EXPECT_EQ(limiter.reportedLatency, b.boundedTotalLength);
    const int delay = limiter.delayPairs;
    const int block = limiter.blockLength;
    EXPECT_EQ(delay, b.boundedTotalLength / 2);
    EXPECT_EQ(limiter.blocksAhead * block, delay);

    // A quiet impulse on each channel comes out after reportedLatency values.
    std::vector<float> impulse(static_cast<std::size_t>(4 * delay + 8), 0.0f);
    impulse[2] = 1000.0f;
    impulse[5] = -1000.0f;
    const Output quiet = run(limiter, impulse);
    const auto latency = static_cast<std::size_t>(limiter.reportedLatency);
    EXPECT_EQ(quiet.values[2 + latency], 1000.0f);
    EXPECT_EQ(quiet.values[5 + latency], -1000.0f);

    for (const int channel : {0, 1}) {
        for (const int phase : {0, 1, block / 2, block - 1}) {
            LookaheadLimiter fresh = makeLimiter(b.totalLength, b.blockLength);
            const int peakPair = (limiter.blocksAhead + 2) * block + phase;
            const Output out =
                run(fresh, lonePeak(peakPair + delay + 3 * block, peakPair, channel));
            ASSERT_LE(peakMagnitude(out.values), kFullScale)
                << "channel " << channel << ", phase " << phase;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BoundedWindows, testing::ValuesIn(kBoundedCases),
                         test::CaseName());

TEST(LookaheadLimiter, ReturnReductionGivesThePartRemoved) {
    LookaheadLimiter limited = makeLimiter(128, 32);
    LookaheadLimiter removed = makeLimiter(128, 32);
    removed.returnReduction = true;

    std::vector<float> in = noise(4000, 20000.0f, 5); // quiet first half
    const std::vector<float> loud = noise(4000, 90000.0f, 6);
    in.insert(in.end(), loud.begin(), loud.end());
    const Output a = run(limited, in);
    const Output b = run(removed, in);

    const std::size_t delay = 128;
    for (std::size_t i = 0; i < 4000; ++i) {
        ASSERT_EQ(b.values[i], 0.0f) << "nothing loud has entered yet, value " << i;
    }
    float largestRemoved = 0.0f;
    for (std::size_t i = delay; i < in.size(); ++i) {
        const float dry = in[i - delay];
        ASSERT_EQ(a.gains[i], b.gains[i]);
        if (b.gains[i] == 1.0f) {
            ASSERT_EQ(b.values[i], 0.0f) << "unlimited value " << i;
        }
        ASSERT_NEAR(a.values[i] + b.values[i], dry, 1e-6f * std::fabs(dry)) << "value " << i;
        largestRemoved = std::max(largestRemoved, std::fabs(b.values[i]));
    }
    EXPECT_GT(largestRemoved, 30000.0f);
}

TEST(LookaheadLimiter, CloseRepeatedPeaksHoldTheGainDown) {
    // Two peaks three blocks apart with four blocks ahead: the gain must not recover in
    // between only to fall again (audible pumping).
    LookaheadLimiter limiter = makeLimiter(256, 32);
    const int delay = 128;
    const int first = 10 * 32 + 3;
    const int second = first + 3 * 32;
    std::vector<float> in = lonePeak(second + delay + 10 * 32, first, 0);
    in[static_cast<std::size_t>(2 * second)] = 2.0f * kFullScale;
    const Output out = run(limiter, in);
    for (int p = first + delay; p <= second + delay; ++p) {
        ASSERT_FLOAT_EQ(out.gains[static_cast<std::size_t>(2 * p)], 0.5f) << "pair " << p;
    }
    EXPECT_LE(peakMagnitude(out.values), kFullScale);
}

TEST(LookaheadLimiter, PeaksOfDifferentHeightsAreJoinedByOneLine) {
    // With four blocks ahead, two peaks two blocks apart: the reduction runs in one straight
    // line from what the first needs to what the second needs, instead of flattening and then
    // steepening late. Rising, the line runs between the block starts of the two peaks as
    // they leave the delay (each need is met when its block begins); falling, between the
    // block ends (each need holds until its block is out).
    struct Case {
        const char* name;
        float firstPeak;
        float secondPeak;
        int lineOffset; // pairs from a peak's block start to the line's end point
    };
    const Case cases[] = {
        {"softer then louder", 45000.0f, 2.0f * kFullScale, 0},
        {"louder then softer", 2.0f * kFullScale, 45000.0f, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LookaheadLimiter limiter = makeLimiter(256, 32);
        const int delay = 128;
        const int phase = 5;
        const int first = 10 * 32 + phase;
        const int second = first + 2 * 32;
        std::vector<float> in(static_cast<std::size_t>(2 * (second + delay + 8 * 32)), 0.0f);
        in[static_cast<std::size_t>(2 * first)] = c.firstPeak;
        in[static_cast<std::size_t>(2 * second)] = c.secondPeak;
        const Output out = run(limiter, in);

        const auto reductionAt = [&](int pair) {
            return kFullScale / out.gains[static_cast<std::size_t>(2 * pair)] - kFullScale;
        };
        const int from = first + delay - phase + c.lineOffset;
        const int to = second + delay - phase + c.lineOffset;
        EXPECT_NEAR(reductionAt(from), c.firstPeak - kFullScale, 0.05f);
        EXPECT_NEAR(reductionAt(to), c.secondPeak - kFullScale, 0.05f);
        const float step = (reductionAt(to) - reductionAt(from)) / static_cast<float>(to - from);
        for (int p = from + 1; p <= to; ++p) {
            ASSERT_NEAR(reductionAt(p) - reductionAt(p - 1), step, 0.05f) << "pair " << p;
        }
        EXPECT_LE(peakMagnitude(out.values), kFullScale);
    }
}

TEST(LookaheadLimiter, MeanModeLimitsTheMeanLevelInsteadOfThePeak) {
    // A square wave has |x| = A throughout: the peak mode settles at 32767 / A, the mean mode
    // at 32767 / (sqrt(2) A), and in the mean mode a square below full scale / sqrt(2) passes.
    struct Case {
        bool meanMode;
        float amplitude;
        float settledGain;
    };
    const Case cases[] = {
        {false, 40000.0f, kFullScale / 40000.0f},
        {true, 40000.0f, kFullScale / (std::sqrt(2.0f) * 40000.0f)},
        {true, 23000.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.meanMode ? "mean" : "peak") + " mode, amplitude " +
                     std::to_string(c.amplitude));
        LookaheadLimiter limiter = makeLimiter(1024, 256);
        limiter.meanMode = c.meanMode;
        std::vector<float> in(40000);
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = (i / 2 / 37) % 2 == 0 ? c.amplitude : -c.amplitude;
        }
        const Output out = run(limiter, in);
        for (std::size_t i = in.size() - 2048; i < in.size(); ++i) {
            ASSERT_NEAR(out.gains[i], c.settledGain, 1e-5f) << "value " << i;
        }
    }
}

TEST(LookaheadLimiter, NewBlockLengthKeepsTheSignalNewWindowClearsIt) {
    LookaheadLimiter limiter = makeLimiter(1024, 256);
    const std::vector<float> in = noise(6000, 30000.0f, 9);
    std::vector<float> out;
    const auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(limiter.process(in[i], static_cast<int>(i & 1)));
        }
    };
    feed(0, 2000);
    limiter.blockLength = 128;
    limiter.configure();
    EXPECT_EQ(limiter.blocksAhead, 4);
    feed(2000, 4000);
    for (std::size_t i = 1024; i < 4000; ++i) {
        ASSERT_EQ(out[i], in[i - 1024]) << "the signal runs on through the ring, value " << i;
    }

    limiter.totalLength = 512;
    limiter.configure();
    feed(4000, 6000);
    for (std::size_t i = 4000; i < 6000; ++i) {
        const float expected = i < 4512 ? 0.0f : in[i - 512];
        ASSERT_EQ(out[i], expected) << "a new window starts from silence, value " << i;
    }
}

// The run form against the single calls: the same values bit for bit, on loud noise with a
// broken value, through a shorter block configured mid-block, with returnReduction and with
// mean block levels, for runs that start and end anywhere relative to the blocks.
TEST(LookaheadLimiter, PairRunsGiveWhatTheSingleCallsGive) {
    for (const int form : {0, 1, 2}) {
        const bool returnReduction = form == 1;
        LookaheadLimiter single = makeLimiter(256, 32);
        LookaheadLimiter runs = makeLimiter(256, 32);
        for (LookaheadLimiter* l : {&single, &runs}) {
            l->returnReduction = returnReduction;
            l->meanMode = form == 2;
        }
        std::vector<float> in = noise(40000, 90000.0f, 11);
        in[5001] = std::numeric_limits<float>::infinity();
        const std::vector<int> runLengths = {1, 3, 4, 31, 32, 33, 7, 100};
        std::size_t position = 0;
        std::size_t next = 0;
        while (position + 2 * 100 <= in.size()) {
            if (position >= 20000 && single.blockLength == 32 && single.blockCounter > 8) {
                // Mid-block: the counter is already past the new block length.
                for (LookaheadLimiter* l : {&single, &runs}) {
                    l->blockLength = 8;
                    l->configure();
                }
            }
            const int pairs = runLengths[next++ % runLengths.size()];
            std::vector<float> values(in.begin() + static_cast<std::ptrdiff_t>(position),
                                      in.begin() + static_cast<std::ptrdiff_t>(position) +
                                          2 * pairs);
            runs.processPairs(values.data(), pairs);
            for (int i = 0; i < 2 * pairs; ++i) {
                const float expected =
                    single.process(in[position + static_cast<std::size_t>(i)], i & 1);
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(values[static_cast<std::size_t>(i)])) << position + i;
                } else {
                    ASSERT_EQ(values[static_cast<std::size_t>(i)], expected)
                        << "value " << position + i;
                }
            }
            position += 2 * static_cast<std::size_t>(pairs);
        }
        EXPECT_EQ(single.blockLength, 8) << "the shorter block was configured";
        EXPECT_EQ(runs.blockCounter, single.blockCounter);
        EXPECT_EQ(runs.reduction, single.reduction);
    }
}

TEST(LookaheadLimiter, ChannelNumbersBeyondTheStereoPairWrapAround) {
    LookaheadLimiter reference = makeLimiter(128, 32);
    LookaheadLimiter wrapped = makeLimiter(128, 32);
    const std::vector<float> in = noise(3000, 80000.0f, 3);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int channel = static_cast<int>(i & 1);
        const int alias = i < in.size() / 2 ? channel + 2 : channel - 2;
        const float expected = reference.process(in[i], channel);
        ASSERT_EQ(wrapped.process(in[i], alias), expected) << "value " << i;
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A value that is not finite (a broken upstream stage) is let through once, but the limiting
// state must not keep it: after the window has passed, the signal leaves at unity gain again.
TEST(LookaheadLimiter, NonFiniteInputDoesNotStopTheSignalForGood) {
    for (const float broken :
         {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        LookaheadLimiter limiter = makeLimiter(2048, 512);
        std::vector<float> input = noise(40000, 10000.0f, 3);
        input[1000] = broken;
        const Output out = run(limiter, input);
        // Two windows after the broken value everything is finite and passes unchanged.
        for (std::size_t i = 1000 + 2 * 2048 + 2 * 1024; i < input.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out.values[i])) << i;
            ASSERT_FLOAT_EQ(out.gains[i], 1.0f) << i;
            ASSERT_FLOAT_EQ(out.values[i], input[i - 2048]) << i;
        }
    }
}

} // namespace
} // namespace quorvane
