// The two-band look-ahead limiter ahead of the extra-loudness clipper: latency, the gains of
// its two parts, the slow recovery of the low part and the running-sum smoothing.

#include "pipeline/TwoBandLookaheadLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

constexpr int kLatency = 2304; // values, with the lengths the chain sets

std::unique_ptr<TwoBandLookaheadLimiter> MakeLimiter(float highThreshold = 81500.0f) {
    auto limiter = std::make_unique<TwoBandLookaheadLimiter>();
    limiter->windowLength = 2048;
    limiter->analysisStep = 256;
    limiter->smoothWidth = 16;
    limiter->splitDelay = 1024;
    limiter->Configure();
    limiter->highThreshold = highThreshold;
    return limiter;
}

// Interleaved input through the limiter, left first.
std::vector<float> Feed(TwoBandLookaheadLimiter& limiter, const std::vector<float>& input) {
    std::vector<float> output(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        output[i] = limiter.Process(input[i], static_cast<int>(i & 1));
    }
    return output;
}

TEST(TwoBandLookaheadLimiter, ChainLengthsGiveTheLatencyAndKeepTheConstructionLengthsValid) {
    auto limiter = MakeLimiter();
    EXPECT_EQ(limiter->latency, kLatency);
    EXPECT_EQ(limiter->windowLength, 2048);
    EXPECT_EQ(limiter->analysisStep, 256);
    EXPECT_EQ(limiter->smoothWidth, 16);
    EXPECT_EQ(limiter->splitDelay, 1024);
    TwoBandLookaheadLimiter fresh;
    EXPECT_EQ(fresh.latency, 32 / 2 + 8 + 8);
}

TEST(TwoBandLookaheadLimiter, FirstAnalysisRunsOnTheFirstCall) {
    auto limiter = MakeLimiter();
    limiter->Process(0.0f, 0);
    // The silent window still sets the low target to the fixed level plus one.
    EXPECT_FLOAT_EQ(limiter->lowHeld[0], 100001.0f);
    EXPECT_FLOAT_EQ(limiter->lowLevelStep[0], 100001.0f * 2.0f / 256.0f);
}

// A constant input is all low part once the kernel is full; it leaves `latency` values later
// at the gain the low level settles at within the first analysis step, 100000 / 100002.
TEST(TwoBandLookaheadLimiter, ConstantInputLeavesDelayedAtTheSettledLowGain) {
    auto limiter = MakeLimiter();
    const std::vector<float> input(40000, 20000.0f);
    const std::vector<float> output = Feed(*limiter, input);
    // Before it, only the kernel's lead of W/2 frames shows, as the low gain's last 2e-5 below 1.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kLatency); ++i) {
        ASSERT_NEAR(output[i], 0.0f, 20000.0f * 2e-5f) << i;
    }
    const float settled = 100000.0f / 100002.0f * 20000.0f;
    for (std::size_t i = kLatency + 100; i < output.size(); ++i) {
        ASSERT_NEAR(output[i], settled, 0.02f) << i;
    }
}

// Gains of 1 recombine the two parts exactly: an impulse leaves exactly `latency` values later.
TEST(TwoBandLookaheadLimiter, ImpulseLeavesExactlyTheLatencyLater) {
    for (const int start : {0, 1, 777, 5000}) {
        auto limiter = MakeLimiter();
        std::vector<float> input(12000, 0.0f);
        input[static_cast<std::size_t>(start)] = 30000.0f;
        const std::vector<float> output = Feed(*limiter, input);
        const auto peak = std::max_element(output.begin(), output.end(), [](float a, float b) {
            return std::fabs(a) < std::fabs(b);
        });
        EXPECT_EQ(peak - output.begin(), start + kLatency) << start;
        EXPECT_NEAR(*peak, 30000.0f, 1.0f) << start;
        // The low and high parts cancel everywhere else, up to the settled low gain's 2e-5 below
        // 1 on the kernel's share (at most 4/40) of the impulse: far below one 16-bit step.
        for (std::size_t i = 0; i < output.size(); ++i) {
            if (output.begin() + static_cast<std::ptrdiff_t>(i) != peak) {
                ASSERT_NEAR(output[i], 0.0f, 0.07f) << start << " at " << i;
            }
        }
    }
}

// A low part of 200000 is brought to about half by the time it is output; the look-ahead
// lowers the gain before the loud passage arrives.
TEST(TwoBandLookaheadLimiter, LoudLowPartIsHalvedWhenItIsOutput) {
    auto limiter = MakeLimiter();
    std::vector<float> input(60000, 0.0f);
    for (std::size_t i = 20000; i < input.size(); ++i) {
        input[i] = 200000.0f; // both channels
    }
    const std::vector<float> output = Feed(*limiter, input);
    // 100 frames into the loud passage at the output (the kernel's edge is past).
    const std::size_t arrival = 20000 + kLatency + 200;
    EXPECT_NEAR(output[arrival] / 200000.0f, 0.5f, 0.02f);
    EXPECT_NEAR(output[arrival + 1] / 200000.0f, 0.5f, 0.02f);
    for (std::size_t i = arrival; i < output.size(); ++i) {
        ASSERT_LT(std::fabs(output[i]), 102000.0f) << i;
    }
}

// After the loud passage the low target falls by 4000 per analysis (128 frames), so the gain
// recovers slowly instead of jumping back.
TEST(TwoBandLookaheadLimiter, LowTargetFallsBy4000PerAnalysisAfterALoudPassage) {
    auto limiter = MakeLimiter();
    std::vector<float> input(40000, 0.0f);
    for (std::size_t i = 10000; i < 12000; ++i) {
        input[i] = 300000.0f;
    }
    std::vector<float> held;
    for (std::size_t i = 0; i < input.size(); ++i) {
        limiter->Process(input[i], static_cast<int>(i & 1));
        if (i % 256 == 0) {
            held.push_back(limiter->lowHeld[0]);
        }
    }
    const auto top = std::max_element(held.begin(), held.end());
    EXPECT_NEAR(*top, 300001.0f, 1.0f);
    // Once the passage has left the window, every analysis lowers the target by exactly 4000.
    const std::size_t clear = static_cast<std::size_t>(top - held.begin()) + 10;
    for (std::size_t k = clear; k < clear + 20; ++k) {
        ASSERT_FLOAT_EQ(held[k - 1] - held[k], 4000.0f) << k;
    }
}

// A loud tone at 11 kHz is high part only; its level is held near the threshold, while a
// quiet one passes unchanged.
TEST(TwoBandLookaheadLimiter, HighPartIsHeldNearItsThreshold) {
    const float threshold = 40000.0f;
    for (const float amplitude : {20000.0f, 120000.0f}) {
        auto limiter = MakeLimiter(threshold);
        std::vector<float> input(80000);
        for (std::size_t i = 0; i < input.size(); ++i) {
            const double frame = static_cast<double>(i / 2);
            input[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frame / 4.0 + 0.3));
        }
        const std::vector<float> output = Feed(*limiter, input);
        double meanOut = 0.0;
        double meanIn = 0.0;
        for (std::size_t i = 60000; i < output.size(); ++i) {
            meanOut += std::fabs(output[i]);
            meanIn += std::fabs(input[i]);
        }
        // Level measure of the limiter: 1.4142 * 2.5 * mean |high| over the weighted window.
        const double level = 1.4142 * 2.5 * meanIn / 20000.0;
        const double expectedGain = std::min(1.0, threshold / level);
        EXPECT_NEAR(meanOut / meanIn, expectedGain, 0.01) << amplitude;
    }
}

// The running sum adds and later removes the same values; once the programme falls silent, its
// rounding residue must not be heard (the two parts carry it with opposite signs).
TEST(TwoBandLookaheadLimiter, RunningSumLeavesNoResidueAfterLongLoudNoise) {
    auto limiter = MakeLimiter();
    unsigned state = 12345u;
    const auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int>(state >> 8) - (1 << 23)) / 256.0f;
    };
    // Ten minutes of stereo at 44.1 kHz.
    for (int i = 0; i < 2 * 44100 * 600; ++i) {
        limiter->Process(noise(), i & 1);
    }
    float largest = 0.0f;
    for (int i = 0; i < 20000; ++i) {
        const float out = limiter->Process(0.0f, i & 1);
        if (i > 2 * kLatency) {
            largest = std::max(largest, std::fabs(out));
        }
    }
    EXPECT_LT(largest, 0.05f);
}

// Blocks of any length, starting on either channel, give the values of one call per value.
TEST(TwoBandLookaheadLimiter, BlocksGiveTheValuesOfSingleCalls) {
    std::vector<float> input(12000);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto t = static_cast<float>(i / 2);
        input[i] = 90000.0f * std::sin(0.05f * t) * std::sin(0.0007f * t) +
                   ((i & 1) != 0 ? 20000.0f * std::sin(1.3f * t) : 0.0f);
    }
    auto single = MakeLimiter(30000.0f);
    const std::vector<float> expected = Feed(*single, input);
    for (const int blockLength : {1, 7, 64}) {
        SCOPED_TRACE(blockLength);
        auto blocked = MakeLimiter(30000.0f);
        std::vector<float> output = input;
        for (std::size_t start = 0; start < output.size();) {
            const int count = std::min(blockLength, static_cast<int>(output.size() - start));
            blocked->ProcessBlock(output.data() + start, count, static_cast<int>(start & 1));
            start += static_cast<std::size_t>(count);
        }
        ASSERT_EQ(output, expected);
    }
}

} // namespace
} // namespace quorvane
