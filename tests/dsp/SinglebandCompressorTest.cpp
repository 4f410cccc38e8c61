// The wide-band gain control: reduction towards full scale, ramped recovery, difference.

#include "dsp/SinglebandCompressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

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

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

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
