// The multiplex figures of the run report, from composites whose power and pilot are known
// by construction.

#include "frontend/MultiplexMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

namespace quorvane::test {
namespace {

constexpr double kFullScale = 32767.0;
constexpr double kReferencePeak = 19.0 / 75.0 * kFullScale; // +-19 kHz of 75 kHz: 0 dBr

class MultiplexMeterRates : public ::testing::TestWithParam<double> {};

// A sine at the reference deviation for 60 s is 0 dBr, and the quiet programme around it does
// not dilute the largest window.
TEST_P(MultiplexMeterRates, ReferenceSineIsZeroDbrInTheLoudestWindow) {
    const double rate = GetParam();
    MultiplexMeter meter(rate);
    const auto total = static_cast<long>(120.0 * rate);
    for (long n = 0; n < total; ++n) {
        const bool loud = n >= static_cast<long>(30.0 * rate) && n < static_cast<long>(90.0 * rate);
        const double amplitude = loud ? kReferencePeak : 0.1 * kReferencePeak;
        meter.Add(static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate)));
    }
    const MultiplexFigures f = meter.Figures();
    EXPECT_NEAR(f.mpxPowerDbr, 0.0, 0.01);
    EXPECT_NEAR(f.compositePeakPercent, 100.0 * 19.0 / 75.0, 0.01);
    EXPECT_LT(f.pilotLevelPercent, 0.01); // no pilot
}

// A 9 % pilot whose phase is a float advanced per pair (a few millihertz off 19 kHz) under loud
// audio just below 15 kHz is measured to a hundredth of a percent.
TEST_P(MultiplexMeterRates, PilotLevelUnderLoudAudio) {
    const double rate = GetParam();
    MultiplexMeter meter(rate);
    float phase = 0.0f;
    const float step = static_cast<float>(1.0 / rate) * 119380.52f;
    const auto total = static_cast<long>(20.0 * rate);
    for (long n = 0; n < total; ++n) {
        const double audio =
            0.9 * kFullScale *
            std::sin(2.0 * std::numbers::pi * 14900.0 * static_cast<double>(n) / rate);
        meter.Add(static_cast<float>(audio + 327.67 * 9.0 * std::sin(phase)));
        phase += step;
        if (phase > 6.2831855f) {
            phase -= 6.2831855f;
        }
    }
    const MultiplexFigures f = meter.Figures();
    EXPECT_NEAR(f.pilotLevelPercent, 9.0, 0.01);
    EXPECT_NEAR(f.compositePeakPercent, 99.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Rates, MultiplexMeterRates, ::testing::Values(44100.0, 192000.0));

// Shorter than a window: the whole programme is the window.
TEST(MultiplexMeter, ShortProgrammeIsOneWindow) {
    MultiplexMeter meter(44100.0);
    for (long n = 0; n < 441000 + 123; ++n) {
        meter.Add(static_cast<float>(
            kReferencePeak / 2.0 *
            std::sin(2.0 * std::numbers::pi * 400.0 * static_cast<double>(n) / 44100.0)));
    }
    EXPECT_NEAR(meter.Figures().mpxPowerDbr, 20.0 * std::log10(0.5), 0.01);
}

// The meter thread hands over runs of stereo values; their left values measured as a run give
// what value by value gives, to the last bit, with runs that end inside a 100 ms block and
// runs that cross one.
TEST(MultiplexMeter, RunsOfLeftValuesMeasureAsValueByValue) {
    const double rate = 44100.0;
    std::mt19937 random(11u);
    std::uniform_int_distribution<int> noise(-20000, 20000);
    std::vector<std::int16_t> stereo(2 * 150000); // 3.4 s: 34 blocks
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        const double pilot =
            2949.0 * std::sin(2.0 * std::numbers::pi * 19000.0 * static_cast<double>(i / 2) / rate);
        stereo[i] = static_cast<std::int16_t>(noise(random) / 2 + static_cast<int>(pilot));
    }
    MultiplexMeter byValue(rate);
    for (std::size_t i = 0; i < stereo.size(); i += 2) {
        byValue.Add(stereo[i]);
    }
    MultiplexMeter byRun(rate);
    const std::size_t runs[] = {2, 8191 * 2, 3, 2 * 4410, 2 * 4410 + 1, 8192};
    std::size_t at = 0;
    for (std::size_t r = 0; at < stereo.size(); ++r) {
        // Whole pairs, as the meter thread's blocks hold them.
        std::size_t n = std::min(runs[r % std::size(runs)], stereo.size() - at);
        if (n % 2 == 1 && at + n < stereo.size()) {
            ++n;
        }
        byRun.AddLeftValues(stereo.data() + at, n);
        at += n;
    }
    const MultiplexFigures a = byValue.Figures();
    const MultiplexFigures b = byRun.Figures();
    EXPECT_EQ(a.compositePeakPercent, b.compositePeakPercent);
    EXPECT_EQ(a.pilotLevelPercent, b.pilotLevelPercent);
    EXPECT_EQ(a.mpxPowerDbr, b.mpxPowerDbr);
    EXPECT_EQ(byValue.RecentPowerDbr(), byRun.RecentPowerDbr());
    EXPECT_NEAR(a.pilotLevelPercent, 9.0, 0.5); // the pilot under the noise is found at all
}

} // namespace
} // namespace quorvane::test
