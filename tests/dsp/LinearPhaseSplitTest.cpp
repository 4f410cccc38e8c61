// The linear-phase split is a plain linear filter: its low part is the convolution of the
// input with its FIR, centred on the split's delay, whatever the block boundaries and however
// the caller hands the values in; the dry output is the input at that delay.

#include "dsp/LinearPhaseSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr float kRate = 44100.0f;

struct SplitCase {
    const char* name;
    int log2Size;
    int hop;
    int delay; // frames
    float rampStartHz;
    float upperHz;
    int run; // floats handed in per call
};

// A programme that is not periodic at any block length: two bass tones, a middle one and a
// little noise from a fixed generator.
std::vector<float> Programme(int frames) {
    std::vector<float> values;
    unsigned state = 12345u;
    for (int f = 0; f < frames; ++f) {
        const double t = f / static_cast<double>(kRate);
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 600.0;
        const double left = 20000.0 * std::sin(2.0 * M_PI * 53.0 * t) +
                            3000.0 * std::sin(2.0 * M_PI * 1234.5 * t) + noise;
        const double right = 15000.0 * std::sin(2.0 * M_PI * 71.0 * t + 1.0) - noise;
        values.push_back(static_cast<float>(left));
        values.push_back(static_cast<float>(right));
    }
    return values;
}

class LinearPhaseSplitRuns : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LinearPhaseSplitRuns, LowPartIsTheConvolutionAtTheDelay) {
    const SplitCase& c = GetParam();
    LinearPhaseSplit split(c.log2Size, c.hop, c.delay);
    split.Design(c.rampStartHz, c.upperHz, kRate);
    ASSERT_EQ(split.LatencyFloats(), 2 * c.delay);
    const int frames = 3 * c.delay + 5000;
    const std::vector<float> in = Programme(frames);
    std::vector<float> low(in.size());
    std::vector<float> dry(in.size());
    for (std::size_t i = 0; i < in.size(); i += static_cast<std::size_t>(c.run)) {
        const int count =
            static_cast<int>(std::min(in.size() - i, static_cast<std::size_t>(c.run)));
        split.Process(in.data() + i, low.data() + i, dry.data() + i, count,
                      static_cast<int>(i & 1));
    }
    const std::vector<float>& h = split.Kernel();
    const int taps = split.Taps();
    const int centre = (taps - 1) / 2;
    double worst = 0.0;
    double largest = 0.0;
    for (int f = c.delay + centre; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            const std::size_t at = 2 * static_cast<std::size_t>(f) + static_cast<std::size_t>(ch);
            ASSERT_EQ(dry[at], in[at - 2 * static_cast<std::size_t>(c.delay)]);
            // Frame f holds the FIR's output for frame f - delay + centre.
            const int n = f - c.delay + centre;
            double expected = 0.0;
            for (int k = 0; k < taps; ++k) {
                expected += static_cast<double>(h[static_cast<std::size_t>(k)]) *
                            in[2 * static_cast<std::size_t>(n - k) + static_cast<std::size_t>(ch)];
            }
            worst = std::max(worst, std::fabs(expected - low[at]));
            largest = std::max(largest, std::fabs(expected));
        }
    }
    ASSERT_GT(largest, 1000.0);
    // Float transforms of 20000-unit values: a few thousandths of a unit, nothing that steps.
    EXPECT_LT(worst, 0.05) << "largest " << largest;
}

// The ramp's plateau passes at unit gain and the band above its end is taken out.
TEST_P(LinearPhaseSplitRuns, PassesThePlateauAndStopsAboveTheEdge) {
    const SplitCase& c = GetParam();
    LinearPhaseSplit split(c.log2Size, c.hop, c.delay);
    split.Design(c.rampStartHz, c.upperHz, kRate);
    const auto gainAt = [&](double hz) {
        const std::vector<float>& h = split.Kernel();
        double re = 0.0;
        double im = 0.0;
        for (std::size_t k = 0; k < h.size(); ++k) {
            re += h[k] * std::cos(2.0 * M_PI * hz * static_cast<double>(k) / kRate);
            im += h[k] * std::sin(2.0 * M_PI * hz * static_cast<double>(k) / kRate);
        }
        return 20.0 * std::log10(std::hypot(re, im));
    };
    EXPECT_NEAR(gainAt(0.5 * c.rampStartHz), 0.0, 0.1);
    EXPECT_LT(gainAt(2.0 * c.upperHz), -30.0);
}

const SplitCase kCases[] = {
    {"DeepBassOneValueAtATime", 12, 1024, 4096, 62.5f, 87.5f, 1},
    {"DeepBassOddRuns", 12, 1024, 4096, 62.5f, 87.5f, 333},
    {"BassBlocksOf64", 11, 512, 2048, 100.0f, 200.0f, 64},
};

INSTANTIATE_TEST_SUITE_P(Splits, LinearPhaseSplitRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quorvane
