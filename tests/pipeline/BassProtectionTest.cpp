// Bass protection and deep-bass protection: coefficients, their bounds, and the deep-bass
// soft clip in both of its modes.

#include "pipeline/BassProtection.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

struct BassRig {
    std::array<std::unique_ptr<FftBandPassFilter>, 6> filters;
    std::array<std::unique_ptr<SpectralClipper>, 4> pairObjects;
    std::array<std::unique_ptr<DelayLine>, 2> delays;
    BassProtection bass;

    explicit BassRig(const BassProtectionConfig& s, float rate = 44100.0f) {
        for (auto& f : filters) {
            f = std::make_unique<FftBandPassFilter>();
        }
        for (auto& o : pairObjects) {
            o = std::make_unique<SpectralClipper>(11);
        }
        for (auto& d : delays) {
            d = std::make_unique<DelayLine>();
        }
        bass.bassSplit = filters[0].get();
        bass.bassSplit2 = filters[1].get();
        bass.deepBassSplit = filters[2].get();
        bass.deepBassSmooth = filters[3].get();
        bass.dbpSplit = filters[4].get();
        bass.dbpSmooth = filters[5].get();
        bass.bassClipPair = ClipperPair{pairObjects[0].get(), pairObjects[1].get()};
        bass.bassClipPair.Link();
        bass.bassClipPair2 = ClipperPair{pairObjects[2].get(), pairObjects[3].get()};
        bass.bassClipPair2.Link();
        bass.deepBassDelay = delays[0].get();
        bass.dbpDelay = delays[1].get();
        bass.ConfigureBlocks(s.lowLatency, s.quality);
        bass.ConfigureSizes(s.lowLatency);
        bass.Configure(s, rate);
    }
};

BassProtectionConfig Defaults() {
    BassProtectionConfig s;
    s.extraLoudness = 1.0f;
    return s;
}

TEST(BassProtectionCoefficients, ClipLevelFollowsPreAmpAndExtraLoudness) {
    BassProtectionConfig s = Defaults();
    s.extraLoudness = 2.0f;
    s.finalLimiterStage = true;
    s.limiterInputGain = 1.25f;
    BassRig rig(s);
    const float base = 140.0f * 327.68f / 1.25f / 3.0f;
    EXPECT_FLOAT_EQ(rig.bass.bassClipBase, base);
    EXPECT_FLOAT_EQ(rig.bass.highsScale, 1.4f / base);
    EXPECT_FLOAT_EQ(rig.bass.dbpLevel, 0.6366197f * base);
    // Without the final limiter its pre-amp does not count.
    s.finalLimiterStage = false;
    BassRig off(s);
    EXPECT_FLOAT_EQ(off.bass.bassClipBase, 140.0f * 327.68f / 3.0f);
}

// Out-of-range settings would saturate the boost far above the clip level, invert the clamp or
// make the levels infinite (sin(0) * inf: NaN in the deep-bass protection, on by default).
struct BoundCase {
    const char* name;
    float clipLevel;
    float boostPercent;
    float preAmp;
    float expectedBase;
    float expectedBoostGain;
};

class BassProtectionBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BassProtectionBounds, KeepTheCoefficientsFiniteAndTheBoostAtMostTheClipLevel) {
    const BoundCase& c = GetParam();
    BassProtectionConfig s = Defaults();
    s.clipLevel = c.clipLevel;
    s.boostPercent = c.boostPercent;
    s.finalLimiterStage = true;
    s.limiterInputGain = c.preAmp;
    BassRig rig(s);
    EXPECT_FLOAT_EQ(rig.bass.bassClipBase, c.expectedBase);
    EXPECT_TRUE(std::isfinite(rig.bass.deepBoostDrive));
    EXPECT_TRUE(std::isfinite(rig.bass.dbpDrive));
    if (c.expectedBoostGain >= 0.0f) {
        // At 100 % the sine curve's crest is the clip level itself.
        EXPECT_FLOAT_EQ(rig.bass.deepBoostGain, c.expectedBoostGain);
    }
    // A loud deep-bass tone through the deep-bass protection stays finite.
    for (int i = 0; i < 40000; ++i) {
        const float x = 30000.0f * std::sin(static_cast<float>(i / 2) * 0.006f);
        const float y = rig.bass.ProtectDeepBass(x);
        ASSERT_TRUE(std::isfinite(y)) << i;
    }
}

constexpr float kBase = 140.0f * 327.68f / 2.0f; // extra loudness 1: halved

INSTANTIATE_TEST_SUITE_P(
    Settings, BassProtectionBounds,
    ::testing::Values(BoundCase{"BoostAt100", 140.0f, 100.0f, 1.0f, kBase, kBase},
                      BoundCase{"BoostAt390", 140.0f, 390.0f, 1.0f, kBase, kBase},
                      BoundCase{"BoostAt400", 140.0f, 400.0f, 1.0f, kBase, kBase},
                      BoundCase{"NegativeBoost", 140.0f, -50.0f, 1.0f, kBase, -1.0f},
                      BoundCase{"NegativeClipLevel", -140.0f, 50.0f, 1.0f, 0.0f, -1.0f},
                      BoundCase{"PreAmpZero", 140.0f, 50.0f, 0.0f, 140.0f * 327.68f / 0.01f / 2.0f,
                                -1.0f}),
    test::CaseName());

struct HighsCase {
    const char* name;
    double highAmplitude; // of a 3 kHz tone beside a loud 60 Hz bass tone
};

class BassClipLevel : public ::testing::TestWithParam<HighsCase> {};

// Loud highs mask bass distortion: the clip level stays at its base while the scaled mean
// |highs| a stays at or below "Raise clip level if highs get above" / 100, rises by a - 1.5
// above it and stops at "Maximum clip level raise" (35 %).
TEST_P(BassClipLevel, RisesWithTheHighsAndIsCapped) {
    const double amplitude = GetParam().highAmplitude;
    BassRig rig(Defaults());
    const float base = rig.bass.bassClipBase;
    for (int i = 0; i < 300000; ++i) {
        const double t = static_cast<double>(i / 2) / 44100.0;
        const double x = 20000.0 * std::sin(2.0 * M_PI * 60.0 * t) +
                         amplitude * std::sin(2.0 * M_PI * 3000.0 * t);
        rig.bass.ProtectBass(static_cast<float>(x), i & 1);
    }
    // The envelope follows mean |highs| = 2A / pi; 1.4144 scales it to the peak, and the clip
    // percentage over the base turns it into a fraction of the clip level.
    const double a = 2.0 * amplitude / M_PI * 1.4144272 * 140.0 * 0.01 / base;
    const double expected = base * std::clamp(a - 0.5, 1.0, 1.35);
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(rig.bass.clipLevel[static_cast<std::size_t>(c)], expected, 0.003 * base)
            << GetParam().name;
    }
}

INSTANTIATE_TEST_SUITE_P(Highs, BassClipLevel,
                         ::testing::Values(HighsCase{"None", 0.0}, HighsCase{"Below", 20000.0},
                                           HighsCase{"Raising", 30000.0},
                                           HighsCase{"Capped", 40000.0}),
                         test::CaseName());

// A programme without deep bass: a 1 kHz tone and a 300 Hz tone.
std::vector<float> NoDeepBass(std::size_t values) {
    std::vector<float> out(values);
    for (std::size_t i = 0; i < values; ++i) {
        const double t = static_cast<double>(i / 2) / 44100.0;
        out[i] = static_cast<float>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t) +
                                    6000.0 * std::sin(2.0 * M_PI * 300.0 * t));
    }
    return out;
}

TEST(DeepBassProtection, DifferenceModeIsSilentWithoutDeepBass) {
    BassProtectionConfig s = Defaults();
    s.deepProtectionDifference = true;
    BassRig rig(s);
    const std::vector<float> input = NoDeepBass(80000);
    float largest = 0.0f;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float y = rig.bass.ProtectDeepBass(input[i]);
        if (i > 40000) {
            largest = std::max(largest, std::fabs(y));
        }
    }
    // Below the soft clip's knee sin(s) * level is the input itself to within s^3 / 6.
    EXPECT_LT(largest, 2.0f);
}

// Normal mode: the highs pass delayed, the deep bass is soft-clipped at dbpLevel.
TEST(DeepBassProtection, NormalModePassesTheHighsAndSoftClipsTheDeepBass) {
    BassProtectionConfig s = Defaults();
    BassRig rig(s);
    const int latency = rig.bass.LatencyDeepBass();
    EXPECT_EQ(latency, 2 * 8192);
    const std::vector<float> input = NoDeepBass(80000);
    double error = 0.0;
    double power = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float y = rig.bass.ProtectDeepBass(input[i]);
        if (i > 40000) {
            const double e = y - input[i - static_cast<std::size_t>(latency)];
            error += e * e;
            power += static_cast<double>(input[i]) * input[i];
        }
    }
    EXPECT_LT(10.0 * std::log10(error / power), -50.0);

    BassRig loud(s);
    float largest = 0.0f;
    for (int i = 0; i < 80000; ++i) {
        const double t = static_cast<double>(i / 2) / 44100.0;
        const float x = static_cast<float>(40000.0 * std::sin(2.0 * M_PI * 40.0 * t));
        const float y = loud.bass.ProtectDeepBass(x);
        if (i > 40000) {
            largest = std::max(largest, std::fabs(y));
        }
    }
    // The 40 Hz tone of 40000 is flattened at the soft-clip level; the smoothing below 106 Hz
    // then keeps its fundamental, which for a wave flattened this hard lies near 4/pi of it.
    EXPECT_GT(largest, loud.bass.dbpLevel);
    EXPECT_LT(largest, 1.3f * loud.bass.dbpLevel);
}

} // namespace
} // namespace quorvane
