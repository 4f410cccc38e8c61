// Extra loudness stays clean: through the program, steady tones come out with their harmonics
// (a pair of tones with its intermodulation products of order 3 or less) and nothing else
// within 70 dB of the strongest line. Block-rate processing shows up here as lines spaced at
// the rate of some stage's blocks beside every tone (fs/1024 beside bass notes from the
// deep-bass protection, fs/128 beside 1 kHz from the last clipper pair).

#include "ProgrammeRuns.h"
#include "SignalMeasures.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kAnalysed = 65536; // frames: 0.67 Hz per bin

struct Signal {
    const char* name;
    double hz;       // the tone, or the lower of a pair
    double secondHz; // the pair's upper tone, 0 for one tone
    double dbfs;     // peak level of the input
};

struct Setting {
    const char* name;
    const char* text; // settings file
};

struct LineCase {
    std::string name;
    Signal signal;
    Setting setting;
};

std::vector<LineCase> Cases() {
    const Signal signals[] = {
        {"40HzAtMinus6", 40, 0, -6},        {"40HzAtMinus20", 40, 0, -20},
        {"50HzAtMinus6", 50, 0, -6},        {"50HzAtMinus20", 50, 0, -20},
        {"70HzAtMinus6", 70, 0, -6},        {"70HzAtMinus20", 70, 0, -20},
        {"100HzAtMinus6", 100, 0, -6},      {"100HzAtMinus20", 100, 0, -20},
        {"1kHzAtMinus6", 1000, 0, -6},      {"1kHzAtMinus20", 1000, 0, -20},
        {"CcifAtMinus6", 19000, 20000, -6},
    };
    const Setting settings[] = {
        {"Extra1p1Q1", "[Common]\nExtra loudness=1.1\n"},
        {"Extra2Q1", "[Common]\nExtra loudness=2\n"},
        {"Extra1p1Q0", "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\nExtra "
                       "loudness=1.1\n"},
        {"Extra2Q0", "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\nExtra "
                     "loudness=2\n"},
        {"Extra2Q1TwoSteps", "[Common]\nExtra loudness=2\nBass protection - Two steps=1\n"},
        {"Extra2Q0TwoSteps", "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\nExtra "
                             "loudness=2\nBass protection - Two steps=1\n"},
    };
    std::vector<LineCase> cases;
    for (const Setting& setting : settings) {
        for (const Signal& signal : signals) {
            cases.push_back({std::string(setting.name) + "_" + signal.name, signal, setting});
        }
    }
    return cases;
}

std::vector<std::int16_t> Tones(const Signal& s, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    const double peak = 32767.0 * std::pow(10.0, s.dbfs / 20.0);
    const double each = s.secondHz > 0.0 ? peak / 2.0 : peak;
    std::vector<std::int16_t> values;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        double v = each * std::sin(2.0 * M_PI * s.hz * t);
        if (s.secondHz > 0.0) {
            v += each * std::sin(2.0 * M_PI * s.secondHz * t);
        }
        const auto value = static_cast<std::int16_t>(std::lround(v));
        values.push_back(value);
        values.push_back(value);
    }
    return values;
}

// Frequencies where lines belong: the harmonics of one tone, or the products |i f1 + j f2| of
// order |i| + |j| <= 3 of a pair (the tones themselves included).
std::vector<double> AllowedLines(const Signal& s) {
    std::vector<double> allowed;
    if (s.secondHz <= 0.0) {
        for (int h = 0; h * s.hz < kRate; ++h) {
            allowed.push_back(h * s.hz);
        }
        return allowed;
    }
    for (int i = -3; i <= 3; ++i) {
        for (int j = -3; j <= 3; ++j) {
            if (std::abs(i) + std::abs(j) <= 3) {
                allowed.push_back(std::fabs(i * s.hz + j * s.secondHz));
            }
        }
    }
    return allowed;
}

class SpectralLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SpectralLines, NoLineBesideTheTonesWithin70dB) {
    const LineCase& c = GetParam();
    const std::vector<std::int16_t> input = Tones(c.signal, 4.5);
    const ProcessedRun run = RunOnProgramme(input, kRate, c.setting.text);
    ASSERT_EQ(run.output.size(), input.size());
    // The left channel over the last 1.5 s but 0.5 s, after the level stages have settled.
    const std::size_t first = run.output.size() / 2 - kAnalysed - kRate / 2;
    std::vector<std::complex<double>> bins(kAnalysed);
    for (std::size_t n = 0; n < kAnalysed; ++n) {
        bins[n] = Nuttall(n, kAnalysed) * run.output[2 * (first + n)];
    }
    Transform(bins);
    const double binHz = static_cast<double>(kRate) / kAnalysed;
    // Six bins hold a line's main lobe (Nuttall: four bins each side, with room).
    const double guard = 6.0 * binHz;
    const std::vector<double> allowed = AllowedLines(c.signal);
    double strongest = 0.0;
    double worst = 0.0;
    double worstHz = 0.0;
    for (std::size_t k = 1; k < kAnalysed / 2; ++k) {
        const double magnitude = std::abs(bins[k]);
        strongest = std::max(strongest, magnitude);
        const double hz = static_cast<double>(k) * binHz;
        bool belongs = false;
        for (const double line : allowed) {
            belongs = belongs || std::fabs(hz - line) < guard;
        }
        if (!belongs && magnitude > worst) {
            worst = magnitude;
            worstHz = hz;
        }
    }
    ASSERT_GT(strongest, 0.0);
    EXPECT_LT(20.0 * std::log10(worst / strongest), -70.0) << "line at " << worstHz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(TonesAndSettings, SpectralLines, ::testing::ValuesIn(Cases()),
                         test::CaseName());

} // namespace
} // namespace quorvane::test
