// The calibration filter measured: sines in, gain and phase out by a least-squares fit;
// noise in, sample-exact delay or inversion out.

#include "dsp/CalibrationFilter.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "StageStream.h"
#include "support/Noise.h"

namespace quorvane {
namespace {

using test::PrintTo;

constexpr int kLog2Size = 13;
constexpr int kSize = 1 << kLog2Size;
constexpr int kDelayFrames = kSize; // per-float layout: 2N floats

struct Response {
    double gain;
    double phase; // half turns, positive for a lag
};

// A sine at `hz` on both channels (right at half the level); the fit of sin and cos to the
// settled left output, referred to the input's own phase, gives gain and phase exactly for
// a sinusoid of known frequency.
Response Measure(CalibrationFilter& filter, double hz) {
    const double rate = filter.sampleRate;
    const int settle = kDelayFrames + 2 * kSize;
    const int frames = settle + 4 * kSize;
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    for (int p = 0; p < frames; ++p) {
        const double v = std::sin(2.0 * M_PI * hz * p / rate);
        input[2 * static_cast<std::size_t>(p)] = static_cast<float>(10000.0 * v);
        input[2 * static_cast<std::size_t>(p) + 1] = static_cast<float>(5000.0 * v);
    }
    const std::vector<float> output = test::Stream(filter, input, test::Feed::pushSample);
    double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0;
    for (int p = settle; p < frames; ++p) {
        const double phase = 2.0 * M_PI * hz * (p - kDelayFrames) / rate;
        const double s = std::sin(phase), c = std::cos(phase);
        const double y = output[2 * static_cast<std::size_t>(p)] / 10000.0;
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det; // G cos(phi)
    const double b = (yc * ss - ys * sc) / det; // -G sin(phi)
    return {std::hypot(a, b), std::atan2(-b, a) / M_PI};
}

std::unique_ptr<CalibrationFilter> MakeFilter(float rate) {
    auto filter = std::make_unique<CalibrationFilter>();
    filter->sampleRate = rate;
    return filter;
}

// Index of a calibration point by its frequency.
std::size_t Point(float hz) {
    for (std::size_t i = 0; i < CalibrationFilter::kPoints; ++i) {
        if (CalibrationFilter::kFrequencies[i] == hz) {
            return i;
        }
    }
    ADD_FAILURE() << "no calibration point at " << hz << " Hz";
    return 0;
}

struct CurveCase {
    std::string name;
    float rate;
    double bin; // the sine sits on this bin of the 8192-point transform
    std::function<void(CalibrationFilter&)> curve;
    double gain;
    double phase;
};

class CalibrationCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(CalibrationCurve, SineTakesTheInterpolatedGainAndPhase) {
    const CurveCase& c = GetParam();
    auto filter = MakeFilter(c.rate);
    c.curve(*filter);
    const Response r = Measure(*filter, c.bin * c.rate / kSize);
    // A sine on a bin leaks less than 1e-3 into its neighbours, whose gains differ from its
    // own by at most a segment step here: 5e-3 covers both.
    EXPECT_NEAR(r.gain, c.gain, 5e-3);
    EXPECT_NEAR(r.phase, c.phase, 5e-3);
}

const CurveCase kCurveCases[] = {
    {"UnityIsFlat", 192000.0f, 43.0, [](CalibrationFilter&) {}, 1.0, 0.0},
    // bin(1280 Hz) = trunc(54.6) = 54: the point's own value.
    {"GainOnItsPoint", 192000.0f, 54.0,
     [](CalibrationFilter& f) { f.calGain[Point(1280.0f)] = 0.5f; }, 0.5, 0.0},
    // Between 2560 Hz (bin 109, gain 1) and 5120 Hz (bin 218, gain 0.2): at bin 163,
    // t = 54 / 109.
    {"GainBetweenPoints", 192000.0f, 163.0,
     [](CalibrationFilter& f) { f.calGain[Point(5120.0f)] = 0.2f; }, 1.0 - 0.8 * 54.0 / 109.0, 0.0},
    // Half a half turn at 19 kHz and its neighbours: a 90° lag on the pilot.
    {"PhaseAtThePilot", 192000.0f, 810.0,
     [](CalibrationFilter& f) {
         for (float hz : {10240.0f, 19000.0f, 23000.0f}) {
             f.calPhase[Point(hz)] = 0.5f;
         }
     },
     1.0, 0.5},
    // Below 20 Hz (bin 3 at 44.1 kHz) the 20 Hz value is held.
    {"LowEndHoldsTheFirstPoint", 44100.0f, 2.0,
     [](CalibrationFilter& f) { f.calGain[Point(20.0f)] = 0.6f; }, 0.6, 0.0},
    // Above 57 kHz (bin 2432 at 192 kHz) the 57 kHz value is held.
    {"TopEndHoldsTheLastPoint", 192000.0f, 3000.0,
     [](CalibrationFilter& f) {
         f.calGain[Point(57000.0f)] = 0.4f;
         f.calPhase[Point(57000.0f)] = -0.25f;
     },
     0.4, -0.25},
    // The pilot-lock check: 45° more at the pilot on a unity curve...
    {"Mode3TurnsThePilot", 192000.0f, 810.0,
     [](CalibrationFilter& f) { f.calMode = CalibrationFilter::kModifiedCurveMode; }, 1.0, 0.25},
    // ...and the four lowest points' phases cleared (bin 3 is the 80 Hz point at 192 kHz).
    {"Mode3ClearsTheLowPhases", 192000.0f, 3.0,
     [](CalibrationFilter& f) {
         f.calMode = CalibrationFilter::kModifiedCurveMode;
         for (float hz : {20.0f, 40.0f, 80.0f, 160.0f}) {
             f.calPhase[Point(hz)] = 0.5f;
         }
     },
     1.0, 0.0},
    {"PlainCurveKeepsTheLowPhases", 192000.0f, 3.0,
     [](CalibrationFilter& f) {
         for (float hz : {20.0f, 40.0f, 80.0f, 160.0f}) {
             f.calPhase[Point(hz)] = 0.5f;
         }
     },
     1.0, 0.5},
};

INSTANTIATE_TEST_SUITE_P(Points, CalibrationCurve, ::testing::ValuesIn(kCurveCases),
                         test::CaseName());

std::vector<float> Noise(std::size_t floats, unsigned seed, float offset) {
    return test::StereoNoise(floats, seed, 20000.0f, offset, offset);
}

// Noise with a DC offset, so the frame mean that bypasses the transform is covered too.
double WorstDeviation(CalibrationFilter& filter, double sign) {
    const std::vector<float> input = Noise(2 * 8 * kSize, 5u, 3000.0f);
    const std::vector<float> output = test::Stream(filter, input, test::Feed::pushSample);
    double worst = 0.0;
    for (std::size_t t = 2 * kSize; t < output.size(); ++t) {
        worst = std::max(worst, std::fabs(output[t] - sign * input[t - 2 * kSize]));
    }
    return worst;
}

TEST(CalibrationFilter, UnityCurveIsAPureDelay) {
    auto filter = MakeFilter(192000.0f);
    // Float transforms of values up to 23000: rounding stays well below a 16-bit step.
    EXPECT_LT(WorstDeviation(*filter, 1.0), 0.05);
}

TEST(CalibrationFilter, PhaseOneEverywhereInvertsTheSignal) {
    auto filter = MakeFilter(192000.0f);
    filter->calPhase.fill(1.0f);
    EXPECT_LT(WorstDeviation(*filter, -1.0), 0.05);
}

// A changed point takes effect at the next block: the cached curve is rebuilt.
TEST(CalibrationFilter, CurveFollowsItsPointsAndRate) {
    auto filter = MakeFilter(192000.0f);
    EXPECT_NEAR(Measure(*filter, 54.0 * 192000.0 / kSize).gain, 1.0, 5e-3);
    filter->calGain[Point(1280.0f)] = 0.5f;
    EXPECT_NEAR(Measure(*filter, 54.0 * 192000.0 / kSize).gain, 0.5, 5e-3);
    // At 176.4 kHz the 1280 Hz point is bin 59.
    filter->sampleRate = 176400.0f;
    EXPECT_NEAR(Measure(*filter, 59.0 * 176400.0 / kSize).gain, 0.5, 5e-3);
    filter->Reset();
    EXPECT_NEAR(Measure(*filter, 59.0 * 176400.0 / kSize).gain, 1.0, 5e-3);
}

} // namespace
} // namespace quorvane
