// The shared test noise: the published generator, and values whose range and moments are what
// the tests that use it assume.

#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvane::test {
namespace {

// The first outputs of SplitMix64 from seed 0, as its authors' reference code gives them: the
// same on every machine, which is the point of having it.
TEST(NoiseGenerator, IsSplitMix64) {
    NoiseGenerator generator(0);
    EXPECT_EQ(generator.Next(), 0xE220A8397B1DCDAFu);
    EXPECT_EQ(generator.Next(), 0x6E789E6AA1B965F4u);
    EXPECT_EQ(generator.Next(), 0x06C45D188009454Fu);
}

// Uniform noise within +-A: every value inside, the extremes close to both ends, mean 0 and
// variance A^2 / 3. With 200000 values the mean's standard error is A / 775 and the variance's
// about 0.2 %, so the bounds below are four standard errors or more.
TEST(NoiseGenerator, UniformNoiseFillsItsRangeEvenly) {
    const float amplitude = 20000.0f;
    const std::vector<float> values = UniformNoise(200000, 7, amplitude);
    double sum = 0.0, squares = 0.0;
    for (const float v : values) {
        ASSERT_GE(v, -amplitude);
        ASSERT_LT(v, amplitude);
        sum += v;
        squares += double{v} * v;
    }
    const double mean = sum / static_cast<double>(values.size());
    const double variance = squares / static_cast<double>(values.size()) - mean * mean;
    EXPECT_NEAR(mean, 0.0, amplitude / 150.0);
    EXPECT_NEAR(variance / (double{amplitude} * amplitude / 3.0), 1.0, 0.01);
    EXPECT_LT(*std::min_element(values.begin(), values.end()), -0.999f * amplitude);
    EXPECT_GT(*std::max_element(values.begin(), values.end()), 0.999f * amplitude);
}

// Each channel of the stereo noise sits on its own offset.
TEST(NoiseGenerator, StereoNoiseCarriesEachChannelsOffset) {
    const std::vector<float> values = StereoNoise(200000, 3, 12000.0f, 2000.0f, -900.0f);
    double left = 0.0, right = 0.0;
    for (std::size_t i = 0; i < values.size(); i += 2) {
        left += values[i];
        right += values[i + 1];
    }
    const double frames = static_cast<double>(values.size() / 2);
    // Standard error of each mean: 12000 / sqrt(3 * 100000) = 22.
    EXPECT_NEAR(left / frames, 2000.0, 100.0);
    EXPECT_NEAR(right / frames, -900.0, 100.0);
}

// Counts in [0, 10) come out about equally often (a chi-square of 9 degrees of freedom stays
// below 27.9 with probability 0.999) and never reach the count.
TEST(NoiseGenerator, BelowIsEvenAndInRange) {
    NoiseGenerator generator(11);
    std::vector<int> counts(10, 0);
    const int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        const std::uint32_t k = generator.Below(10);
        ASSERT_LT(k, 10u);
        ++counts[k];
    }
    double chiSquare = 0.0;
    for (const int c : counts) {
        chiSquare += (c - draws / 10.0) * (c - draws / 10.0) / (draws / 10.0);
    }
    EXPECT_LT(chiSquare, 27.9);
}

// The near-normal noise: mean 0, the asked deviation, never beyond six deviations, and within
// one deviation the share of the Irwin-Hall sum of twelve (67.85 %, a normal distribution's
// being 68.27 %); the share's standard error over 200000 draws is 0.1 %.
TEST(NoiseGenerator, GaussianHasTheAskedDeviation) {
    NoiseGenerator generator(31);
    const int draws = 200000;
    const float deviation = 9000.0f;
    double sum = 0.0, squares = 0.0;
    int within = 0;
    for (int i = 0; i < draws; ++i) {
        const double v = generator.Gaussian(deviation);
        ASSERT_LE(std::fabs(v), 6.0 * deviation);
        sum += v;
        squares += v * v;
        within += std::fabs(v) < deviation ? 1 : 0;
    }
    EXPECT_NEAR(sum / draws, 0.0, deviation / 100.0);
    EXPECT_NEAR(std::sqrt(squares / draws) / deviation, 1.0, 0.01);
    EXPECT_NEAR(static_cast<double>(within) / draws, 0.6785, 0.004);
}

} // namespace
} // namespace quorvane::test
