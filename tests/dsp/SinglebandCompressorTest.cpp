// The wide-band gain control: reduction towards full scale, ramped recovery, difference.

#include "dsp/SinglebandCompressor.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quorvane {
namespace {

using test::PrintTo;

TEST(SinglebandCompressor, QuietInputNeverLowersTheGainWhichRisesTowardsTheCeiling) {
    SinglebandCompressor c;
    float previous = c.gain;
    for (int i = 0; i < 200000; ++i) {
        // At most full scale divided by the ceiling, so that the gain never has to act.
        c.Compress((i & 1) ? 21000.0f : -21000.0f, true);
        ASSERT_GE(c.gain, previous) << i;
        previous = c.gain;
    }
    EXPECT_NEAR(c.gain, c.maximumVolume, 1e-3f);
}

TEST(SinglebandCompressor, LoudValueMovesTheGainPartWayToFullScaleAndRestartsTheRecovery) {
    SinglebandCompressor c;
    const float x = 60000.0f;
    const float before = c.gain;
    c.Compress(x, true);
    // Reduction by Kd of the way to 32767 / |x|, then one recovery step from a zero ramp.
    const float reduced = (1.0f - c.decaySpeed) * before + c.decaySpeed * (32767.0f / x);
    const float ramp = c.rampRate * c.attackSpeed;
    const float expected =
        reduced * (1.0f - c.attackSpeed * ramp) + c.attackSpeed * ramp * c.maximumVolume;
    EXPECT_FLOAT_EQ(c.recovery, ramp);
    EXPECT_FLOAT_EQ(c.gain, expected);
    EXPECT_FLOAT_EQ(c.lastOut, x * expected);
}

// A steady sine at one level and where its output peak settles: the settings say where.
struct SettleCase {
    const char* name;
    float amplitude;       // input sine peak, 16-bit scale
    float maximumVolume;   // gain ceiling
    float aboveTopLimiter; // detection offset, fraction of full scale
};

class SinglebandSettling : public testing::TestWithParam<SettleCase> {};

// Where the output peak of a steady sine must settle. A loud sine is held where its peaks,
// with the detection offset added, just reach full scale: gain T / (A + a T), and the output
// carries the make-up sqrt(1 + a). A sine too quiet for that rises to the ceiling instead.
double SettledPeak(const SettleCase& c) {
    const double fullScale = 32767.0;
    const double a = c.aboveTopLimiter;
    const double gain =
        std::min(double{c.maximumVolume}, fullScale / (c.amplitude + a * fullScale));
    return c.amplitude * gain * std::sqrt(1.0 + a);
}

// Ten seconds of a 1 kHz sine, one value at a time at 44.1 kHz; the peak of the last half
// second is the settled level. A loud sine does not sit exactly on it: each reduction restarts
// the recovery ramp, which over the 44 values to the next peak lifts the gain by some 4e-5 of
// itself, and the two or three values above full scale at a peak take back only 1.5 % of their
// excess each, so the peaks balance a few tenths of a percent high. 0.5 % (0.04 dB) is allowed.
// A quiet sine climbs to its ceiling with a time constant of 1 / attack speed = 6700 values,
// settled long before the end.
TEST_P(SinglebandSettling, SineSettlesWhereTheSettingsSay) {
    const SettleCase& c = GetParam();
    SinglebandCompressor compressor;
    compressor.maximumVolume = c.maximumVolume;
    compressor.aboveTopLimiter = c.aboveTopLimiter;
    const int rate = 44100;
    float settledPeak = 0.0f;
    for (int n = 0; n < 10 * rate; ++n) {
        const double phase = 2.0 * std::numbers::pi * 1000.0 * n / rate;
        compressor.Compress(static_cast<float>(c.amplitude * std::sin(phase)), true);
        ASSERT_TRUE(std::isfinite(compressor.lastOut)) << n;
        if (n >= 19 * rate / 2) {
            settledPeak = std::max(settledPeak, std::fabs(compressor.lastOut));
        }
    }
    EXPECT_NEAR(settledPeak / SettledPeak(c), 1.0, 5e-3) << settledPeak;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SinglebandSettling,
    testing::Values(SettleCase{"LoudSineHeldAtFullScale", 60000.0f, 1.5f, 0.0f},
                    SettleCase{"JustAboveTheCeilingsReach", 25000.0f, 1.5f, 0.0f},
                    SettleCase{"QuietSineRisesToTheCeiling", 15000.0f, 1.5f, 0.0f},
                    SettleCase{"HigherCeiling", 8000.0f, 3.0f, 0.0f},
                    SettleCase{"DetectionOffsetHoldsTheLoudSineLower", 60000.0f, 1.5f, 0.1f},
                    SettleCase{"DetectionOffsetOnAQuietSine", 12000.0f, 1.5f, 0.2f}),
    test::CaseName());

TEST(SinglebandCompressor, DifferenceOfAQuietInputAtTheCeilingIsSilence) {
    SinglebandCompressor c;
    c.gain = c.maximumVolume;
    for (const float x : {100.0f, -2500.0f, 7000.0f}) {
        c.Compress(x, true);
        // Silence on the 16-bit scale; the recovery step itself rounds in the last float bit.
        EXPECT_NEAR(c.lastOut - c.lastIn * c.maximumVolume, 0.0f, 0.01f) << x;
    }
}

TEST(SinglebandCompressor, DisabledPassesTheValueAndKeepsItsState) {
    SinglebandCompressor c;
    c.gain = 0.7f;
    c.recovery = 0.3f;
    c.Compress(50000.0f, false);
    EXPECT_EQ(c.lastOut, 50000.0f);
    EXPECT_EQ(c.gain, 0.7f);
    EXPECT_EQ(c.recovery, 0.3f);
    EXPECT_FALSE(c.active);
}

TEST(SinglebandCompressor, ResetRestoresTheStartingState) {
    SinglebandCompressor c;
    c.maximumVolume = 3.0f;
    c.Compress(90000.0f, true);
    c.Reset();
    const SinglebandCompressor fresh;
    EXPECT_EQ(c.gain, fresh.gain);
    EXPECT_EQ(c.recovery, fresh.recovery);
    EXPECT_EQ(c.maximumVolume, 1.5f);
    EXPECT_EQ(c.floor, 0.0f);
    EXPECT_EQ(c.target, 32767);
}

// A gain that turned non-finite would never recover; the stage starts over instead.
TEST(SinglebandCompressor, NonFiniteGainStartsOver) {
    SinglebandCompressor c;
    c.gain = std::nanf("");
    c.Compress(1000.0f, true);
    EXPECT_EQ(c.gain, 1.0f);
    EXPECT_EQ(c.lastOut, 1000.0f);
    c.gain = std::numeric_limits<float>::infinity();
    c.Compress(-2000.0f, true);
    EXPECT_TRUE(std::isfinite(c.lastOut));
}

} // namespace
} // namespace quorvane
