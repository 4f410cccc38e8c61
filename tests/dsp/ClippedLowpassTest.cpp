// The clipped low-pass has no framing: a steady tone clipped deep comes out periodic (its
// harmonics and nothing between them), and the output does not depend on how the values are
// handed in. (The Nuttall window's own leakage lies near -98 dB a few bins out, so the bar
// is -90 dB: a framed clip stage leaves lines near -50 dB.)

#include "dsp/ClippedLowpass.h"
#include "SignalMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr float kRate = 44100.0f;
constexpr std::size_t kAnalysed = 32768;

struct ToneCase {
    const char* name;
    double hz;
    double peak; // against the clip level of 28000
};

std::vector<float> ClipInRuns(const std::vector<float>& in, int run) {
    ClippedLowpass clip(10, 256, 512, 1024);
    clip.clipLevel = 28000.0f;
    clip.Design(275.0f, 850.0f, kRate);
    std::vector<float> out(in);
    for (std::size_t i = 0; i < out.size(); i += static_cast<std::size_t>(run)) {
        const auto count = std::min(out.size() - i, static_cast<std::size_t>(run));
        clip.Process(out.data() + i, static_cast<int>(count), static_cast<int>(i & 1));
    }
    return out;
}

class ClippedLowpassTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ClippedLowpassTones, OnlyHarmonicsWhateverTheRuns) {
    const ToneCase& c = GetParam();
    const std::size_t frames = kAnalysed + 8192;
    std::vector<float> in;
    for (std::size_t f = 0; f < frames; ++f) {
        const double v = c.peak * std::sin(2.0 * M_PI * c.hz * static_cast<double>(f) / kRate);
        in.push_back(static_cast<float>(v));
        in.push_back(static_cast<float>(-0.5 * v));
    }
    const std::vector<float> out = ClipInRuns(in, 64);
    for (const int run : {1, 37}) {
        EXPECT_EQ(ClipInRuns(in, run), out) << run << " values at a time";
    }
    std::vector<std::complex<double>> bins(kAnalysed);
    for (std::size_t n = 0; n < kAnalysed; ++n) {
        bins[n] = test::Nuttall(n, kAnalysed) * out[2 * (frames - kAnalysed + n)];
    }
    test::Transform(bins);
    const double binHz = kRate / static_cast<double>(kAnalysed);
    double strongest = 0.0;
    double worst = 0.0;
    double worstHz = 0.0;
    for (std::size_t k = 1; k < kAnalysed / 2; ++k) {
        const double hz = static_cast<double>(k) * binHz;
        const double magnitude = std::abs(bins[k]);
        strongest = std::max(strongest, magnitude);
        const double harmonic = std::round(hz / c.hz) * c.hz;
        if (std::fabs(hz - harmonic) > 6.0 * binHz && magnitude > worst) {
            worst = magnitude;
            worstHz = hz;
        }
    }
    ASSERT_GT(strongest, 0.0);
    EXPECT_LT(20.0 * std::log10(worst / strongest), -90.0) << "line at " << worstHz << " Hz";
}

const ToneCase kTones[] = {
    {"40HzTwiceTheLevel", 40.0, 56000.0},
    {"70HzJustAbove", 70.0, 30000.0},
    {"100HzThreeTimes", 100.0, 84000.0},
};

INSTANTIATE_TEST_SUITE_P(Tones, ClippedLowpassTones, ::testing::ValuesIn(kTones),
                         [](const ::testing::TestParamInfo<ToneCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quorvane
