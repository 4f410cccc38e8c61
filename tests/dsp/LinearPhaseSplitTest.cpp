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

// Two splits of the same framing on the same input, taken together, give each split's own
// values bit for bit, however the values are handed in, also after one of them restarted
// alone (its history then differs from the other's) or both did.
struct PairCase {
    const char* name;
    int run;            // floats per call
    int firstChannel;   // channel of the stream's first value
    int restartAtFrame; // -1: never
    bool restartBoth;
};

class LinearPhaseSplitPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(LinearPhaseSplitPairs, SharedTransformGivesEachSplitsOwnValues) {
    const PairCase& c = GetParam();
    const int frames = 9000;
    const std::vector<float> in = Programme(frames);
    const auto total = in.size() - static_cast<std::size_t>(c.firstChannel);
    const float* source = in.data() + c.firstChannel;
    LinearPhaseSplit aloneLow(11, 512, 2048), aloneHigh(11, 512, 2048);
    LinearPhaseSplit pairLow(11, 512, 2048), pairHigh(11, 512, 2048);
    for (LinearPhaseSplit* s : {&aloneLow, &pairLow}) {
        s->Design(100.0f, 200.0f, kRate);
    }
    for (LinearPhaseSplit* s : {&aloneHigh, &pairHigh}) {
        s->Design(4000.0f, 5000.0f, kRate);
    }
    std::vector<float> low(total), dry(total), high(total), highDry(total);
    std::vector<float> pairedLow(total), pairedDry(total), pairedHigh(total);
    const auto restartAt =
        c.restartAtFrame < 0 ? total : 2 * static_cast<std::size_t>(c.restartAtFrame);
    bool restarted = false;
    // Value by value for the splits alone, in runs for the pair.
    for (std::size_t i = 0; i < total; ++i) {
        if (i == restartAt) {
            aloneHigh.Design(3000.0f, 4000.0f, kRate);
            if (c.restartBoth) {
                aloneLow.Design(90.0f, 180.0f, kRate);
            }
        }
        const int channel = static_cast<int>((i + static_cast<std::size_t>(c.firstChannel)) & 1);
        aloneLow.Process(source + i, &low[i], &dry[i], 1, channel);
        aloneHigh.Process(source + i, &high[i], &highDry[i], 1, channel);
    }
    for (std::size_t i = 0, count = 0; i < total; i += count) {
        if (!restarted && i == restartAt) {
            pairHigh.Design(3000.0f, 4000.0f, kRate);
            if (c.restartBoth) {
                pairLow.Design(90.0f, 180.0f, kRate);
            }
            restarted = true;
        }
        count = std::min(total - i, static_cast<std::size_t>(c.run));
        if (!restarted && i + count > restartAt) {
            count = restartAt - i; // the restart falls between two calls
        }
        const int channel = static_cast<int>((i + static_cast<std::size_t>(c.firstChannel)) & 1);
        pairLow.ProcessPair(pairHigh, source + i, &pairedLow[i], &pairedDry[i], &pairedHigh[i],
                            static_cast<int>(count), channel);
    }
    double largest = 0.0;
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_EQ(pairedLow[i], low[i]) << i;
        ASSERT_EQ(pairedHigh[i], high[i]) << i;
        ASSERT_EQ(pairedDry[i], dry[i]) << i;
        largest = std::max(largest, static_cast<double>(std::fabs(high[i])));
    }
    ASSERT_GT(largest, 1000.0);
}

const PairCase kPairCases[] = {
    {"Runs64", 64, 0, -1, false},
    {"OddRunsFromARightValue", 333, 1, -1, false},
    {"OneRestartedAlone", 100, 0, 3001, false},
    {"BothRestarted", 1000, 0, 5000, true},
};

INSTANTIATE_TEST_SUITE_P(Splits, LinearPhaseSplitPairs, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quorvane
