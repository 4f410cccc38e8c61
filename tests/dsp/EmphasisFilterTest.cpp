// Measured responses of the emphasis filter: sines in, gain out by a least-squares fit,
// compared with the first-order network it is defined to be.

#include "dsp/EmphasisFilter.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "StageGains.h"
#include "support/Noise.h"

namespace quorvane {
namespace {

using test::ChannelGains;
using test::MeasureGains;
using test::PrintTo;
using test::Stream;

struct EmphasisCase {
    std::string name;
    int mode;
    bool boost;
    float rate;
    double hz;
    double expected; // |H(f)| of the first-order network, or its reciprocal
};

class EmphasisResponse : public ::testing::TestWithParam<EmphasisCase> {};

double Network(double tau, double hz) {
    return std::sqrt(1.0 + std::pow(2.0 * M_PI * hz * tau, 2));
}

TEST_P(EmphasisResponse, SineGainFollowsTheNetwork) {
    const EmphasisCase& c = GetParam();
    auto filter = std::make_unique<EmphasisFilter>(c.boost);
    filter->emphasisMode = c.mode;
    filter->sampleRate = c.rate;
    const ChannelGains gain = MeasureGains(*filter, c.hz, false);
    EXPECT_NEAR(gain.left, c.expected, 0.01 * c.expected);
    EXPECT_NEAR(gain.right, c.expected, 0.01 * c.expected);
    const double magnitude = filter->Magnitude(static_cast<float>(c.hz));
    EXPECT_NEAR(c.boost ? magnitude : 1.0 / magnitude, c.expected, 1e-4 * c.expected);
}

const EmphasisCase kEmphasisCases[] = {
    // About 4.82, 13.7 dB.
    {"PreEmphasis50usAt15kHz", 0, true, 44100.0f, 15000.0, Network(50e-6, 15000.0)},
    {"PreEmphasis50usAt1kHz", 0, true, 44100.0f, 1000.0, Network(50e-6, 1000.0)},
    {"PreEmphasis75usAt10kHz", 1, true, 48000.0f, 10000.0, Network(75e-6, 10000.0)},
    {"DeEmphasis50usAt15kHz", 0, false, 44100.0f, 15000.0, 1.0 / Network(50e-6, 15000.0)},
    {"DeEmphasis75usAt5kHz", 1, false, 88200.0f, 5000.0, 1.0 / Network(75e-6, 5000.0)},
    {"FlatAt20kHz", 2, true, 44100.0f, 20000.0, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Curves, EmphasisResponse, ::testing::ValuesIn(kEmphasisCases),
                         test::CaseName());

TEST(EmphasisFilter, FlatModeTableIsUnity) {
    auto filter = std::make_unique<EmphasisFilter>(true);
    filter->emphasisMode = 2;
    Stream(*filter, std::vector<float>(2 * 2048, 0.0f), false); // one block builds the table
    for (int k = 0; k < filter->halfSize; ++k) {
        ASSERT_NEAR(filter->gainTable[k], 1.0f, 1e-7f) << "bin " << k;
    }
}

TEST(EmphasisFilter, BoostThenCutIsTransparent) {
    for (bool chunks : {false, true}) {
        auto boost = std::make_unique<EmphasisFilter>(true);
        auto cut = std::make_unique<EmphasisFilter>(false);
        boost->ConfigureBlocks(1, chunks);
        cut->ConfigureBlocks(1, chunks);
        const std::vector<float> input = test::UniformNoise(2 * 10 * 2048, 31u, 20000.0f);
        const std::vector<float> output = Stream(*cut, Stream(*boost, input, chunks), chunks);
        const int delay = 2 * (chunks ? boost->latencyFloats : 2 * boost->fftSize);
        double worst = 0.0;
        for (std::size_t t = static_cast<std::size_t>(delay + 2 * 4096); t < output.size(); ++t) {
            worst = std::max(worst, std::fabs(double{output[t]} - input[t - delay]));
        }
        // Noise up to 20000 boosted by up to 7 and cut again: float rounding stays below 1.
        EXPECT_LT(worst, 1.0) << (chunks ? "chunks" : "per float");
    }
}

// The table follows the rate and the size: a 10 kHz sine measured after either change gets
// the network's gain at 10 kHz, not the gain of the bin's old frequency (7 % off here).
TEST(EmphasisFilter, TableFollowsRateAndSize) {
    auto filter = std::make_unique<EmphasisFilter>(true);
    const double expected = Network(50e-6, 10000.0);
    EXPECT_NEAR(MeasureGains(*filter, 10000.0, false).left, expected, 0.01 * expected);
    filter->sampleRate = 48000.0f;
    EXPECT_NEAR(MeasureGains(*filter, 10000.0, false).left, expected, 0.01 * expected);
    filter->SetFftSize(9);
    EXPECT_NEAR(MeasureGains(*filter, 10000.0, false).left, expected, 0.01 * expected);
    EXPECT_EQ(filter->cachedSize, 512);
    EXPECT_EQ(filter->cachedRate, 48000.0f);
}

} // namespace
} // namespace quorvane
