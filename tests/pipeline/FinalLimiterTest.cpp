// The final limiter's band split, its fold and its last guard.

#include "pipeline/FinalLimiter.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// The limiter's filters and clipper pairs, configured as the chain configures them.
struct LimiterRig {
    std::array<std::unique_ptr<FftBandPassFilter>, 5> filters;
    std::array<std::unique_ptr<SpectralClipper>, 6> pairObjects;
    FinalLimiter limiter;

    LimiterRig(bool lowLatency, int quality, float rate, bool shareAnalyses = false) {
        for (auto& f : filters) {
            f = std::make_unique<FftBandPassFilter>();
        }
        for (auto& o : pairObjects) {
            o = std::make_unique<SpectralClipper>(11);
        }
        limiter.lowSplit = filters[0].get();
        limiter.lowSmooth = filters[1].get();
        limiter.midSplit = filters[2].get();
        limiter.midSmooth = filters[3].get();
        limiter.highSmooth = filters[4].get();
        limiter.clipPair1 = ClipperPair{pairObjects[0].get(), pairObjects[1].get()};
        limiter.clipPair1.Link();
        limiter.clipPair2 = ClipperPair{pairObjects[2].get(), pairObjects[3].get()};
        limiter.clipPair2.Link();
        limiter.clipPair3 = ClipperPair{pairObjects[4].get(), pairObjects[5].get()};
        limiter.clipPair3.Link();
        if (shareAnalyses) {
            limiter.ShareAnalyses();
        }
        limiter.ConfigureBlocks(lowLatency, quality);
        limiter.ConfigureSizes(lowLatency);
        FinalLimiterConfig s;
        s.lowLatency = lowLatency;
        limiter.Configure(s, rate);
    }
};

struct SplitCase {
    const char* name;
    bool lowLatency;
    int quality;
    float rate;
    double errorDb; // largest error relative to the input
};

class FinalLimiterBandSplit : public ::testing::TestWithParam<SplitCase> {};

// Below every clip level the three bands add up to the input, delayed by bandDelay: the low
// band's smoothing and the middle band's lower edge share one edge, and so do the middle
// band's upper edge and the high band.
TEST_P(FinalLimiterBandSplit, SumsBackToItsInputWhenNothingClips) {
    const SplitCase& c = GetParam();
    LimiterRig rig(c.lowLatency, c.quality, c.rate);
    const int delay = rig.limiter.bandDelay;
    EXPECT_EQ(delay, rig.filters[0]->latencyFloats + rig.filters[1]->latencyFloats);
    EXPECT_EQ(delay, rig.filters[2]->latencyFloats + rig.filters[3]->latencyFloats);

    // Tones across all three bands and both crossovers, 2500 each: peaks of 17500 stay below
    // the low band's 24000, the sum's 29000 and the high band's 22000.
    constexpr std::array<double, 7> kTones = {55.0, 140.0, 480.0, 1300.0, 4400.0, 7000.0, 13000.0};
    const std::size_t values = 120000;
    std::vector<float> input(values);
    for (std::size_t i = 0; i < values; ++i) {
        const double t = static_cast<double>(i / 2) / static_cast<double>(c.rate);
        double sum = 0.0;
        for (std::size_t k = 0; k < kTones.size(); ++k) {
            sum += 2500.0 * std::sin(2.0 * M_PI * kTones[k] * t + 0.7 * static_cast<double>(k) +
                                     0.3 * static_cast<double>(i & 1));
        }
        input[i] = static_cast<float>(sum);
    }
    double error = 0.0;
    double power = 0.0;
    for (std::size_t i = 0; i < values; ++i) {
        const float out = rig.limiter.SplitBands(input[i]);
        if (i >= 40000) {
            const double e = out - input[i - static_cast<std::size_t>(delay)];
            error += e * e;
            power += static_cast<double>(input[i]) * input[i];
        }
    }
    // The transform filters are not exactly complementary at the crossovers, the small ones of
    // low-latency mode least (about -50 dB); a middle band framed unlike the low band's
    // smoothing would leave -33 dB, and -20 dB in low-latency mode.
    EXPECT_LT(10.0 * std::log10(error / power), c.errorDb) << c.name;
}

// The block split combines its bands four values to a vector, a value at a time where a
// block leaves fewer: on noise loud enough to drive every band and sum limit, blocks of
// changing length give, bit for bit, what the split gives one value at a time.
TEST_P(FinalLimiterBandSplit, BlocksAgreeBitForBitWithValueByValue) {
    const SplitCase& c = GetParam();
    LimiterRig blocks(c.lowLatency, c.quality, c.rate);
    LimiterRig single(c.lowLatency, c.quality, c.rate);
    test::NoiseGenerator noise(0x5b1175u);
    const std::size_t values = 60000;
    std::vector<float> input(values);
    for (float& x : input) {
        x = noise.Gaussian(150000.0f);
    }
    std::vector<float> blockOut(values), singleOut(values);
    constexpr std::array<int, 6> kLengths = {64, 7, 1, 33, 4, 63};
    std::size_t lengthIndex = 0;
    for (std::size_t at = 0; at < values;) {
        const int length = static_cast<int>(
            std::min<std::size_t>(kLengths[lengthIndex++ % kLengths.size()], values - at));
        blocks.limiter.SplitBands(input.data() + at, blockOut.data() + at, length);
        at += static_cast<std::size_t>(length);
    }
    for (std::size_t i = 0; i < values; ++i) {
        singleOut[i] = single.limiter.SplitBands(input[i]);
    }
    EXPECT_EQ(test::FirstBitDifference(blockOut, singleOut), values) << c.name;
    const float loudest =
        std::fabs(*std::max_element(blockOut.begin(), blockOut.end(),
                                    [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    EXPECT_GT(loudest, 30000.0f) << "the split passed nothing loud";
}

INSTANTIATE_TEST_SUITE_P(Modes, FinalLimiterBandSplit,
                         ::testing::Values(SplitCase{"Quality0", false, 0, 44100.0f, -75.0},
                                           SplitCase{"Quality1", false, 1, 44100.0f, -75.0},
                                           SplitCase{"Quality1At48k", false, 1, 48000.0f, -75.0},
                                           SplitCase{"LowLatency", true, 1, 44100.0f, -44.0},
                                           SplitCase{"LowLatencyAt48k", true, 0, 48000.0f, -44.0}),
                         test::CaseName());

struct ShareModeCase {
    const char* name;
    bool lowLatency;
    int quality;
    float rate;
};

class FinalLimiterSharedAnalysis : public ::testing::TestWithParam<ShareModeCase> {};

// The low split takes the middle split's analysis of the same values: the limiter's output
// must stay, bit for bit, that of a limiter whose splits analyse on their own, with the band
// split switched off and on again (every split restarts) and blocks of changing length.
TEST_P(FinalLimiterSharedAnalysis, OutputEqualsSplitsOnTheirOwn) {
    const ShareModeCase& c = GetParam();
    LimiterRig shared(c.lowLatency, c.quality, c.rate, true);
    LimiterRig own(c.lowLatency, c.quality, c.rate, false);
    // Loud noise: every clip of the band split and the pairs is at work.
    const std::vector<float> input = test::UniformNoise(240000, 5u, 45000.0f);
    std::vector<float> sharedOut(input), ownOut(input), scaled(kLevelBlock);
    constexpr int kCounts[] = {64, 64, 1, 37, 64, 26};
    std::size_t at = 0;
    for (int block = 0; at < input.size(); ++block) {
        const bool splitRuns = block < 900 || block >= 1000;
        const int count = std::min<int>(kCounts[block % 6], static_cast<int>(input.size() - at));
        for (LimiterRig* rig : {&shared, &own}) {
            rig->limiter.FollowSwitches(true, splitRuns);
            rig->limiter.bandSplit = splitRuns;
            std::vector<float>& out = rig == &shared ? sharedOut : ownOut;
            rig->limiter.ProcessBlock(out.data() + at, scaled.data(), count,
                                      static_cast<int>(at & 1));
        }
        at += static_cast<std::size_t>(count);
    }
    const std::size_t differs = test::FirstBitDifference(sharedOut, ownOut);
    EXPECT_EQ(differs, sharedOut.size()) << "from value " << differs;
    EXPECT_TRUE(shared.limiter.lowSplit->analysisTaken);
}

INSTANTIATE_TEST_SUITE_P(Modes, FinalLimiterSharedAnalysis,
                         ::testing::Values(ShareModeCase{"Quality0", false, 0, 44100.0f},
                                           ShareModeCase{"Quality1At48k", false, 1, 48000.0f},
                                           ShareModeCase{"LowLatency", true, 1, 44100.0f}),
                         test::CaseName());

// The whole limiter in blocks of changing length against the same limiter one value at a
// time, bit for bit, over several turns of its input history (the blocks cross the ring's end
// at changing offsets, where the references the pairs compare with are read in two runs); the
// difference output reads the references furthest back.
class FinalLimiterBlocks : public ::testing::TestWithParam<bool> {};

TEST_P(FinalLimiterBlocks, AgreeBitForBitWithValueByValueAcrossTheRingsEnd) {
    LimiterRig blocks(false, 1, 44100.0f);
    LimiterRig single(false, 1, 44100.0f);
    for (LimiterRig* rig : {&blocks, &single}) {
        rig->limiter.difference = GetParam();
    }
    const std::size_t values = 3 * FinalLimiter::kRingLength + 1000;
    const std::vector<float> input = test::UniformNoise(values, 11u, 45000.0f);
    std::vector<float> blockOut(input), singleOut(input);
    std::vector<float> blockScaled(values), singleScaled(values);
    constexpr std::array<int, 6> kLengths = {64, 7, 1, 33, 4, 63};
    std::size_t lengthIndex = 0;
    for (std::size_t at = 0; at < values;) {
        const int length = static_cast<int>(
            std::min<std::size_t>(kLengths[lengthIndex++ % kLengths.size()], values - at));
        blocks.limiter.ProcessBlock(blockOut.data() + at, blockScaled.data() + at, length,
                                    static_cast<int>(at & 1));
        at += static_cast<std::size_t>(length);
    }
    for (std::size_t i = 0; i < values; ++i) {
        singleOut[i] = single.limiter.Process(input[i], static_cast<int>(i & 1), singleScaled[i]);
    }
    EXPECT_EQ(test::FirstBitDifference(blockOut, singleOut), values);
    EXPECT_EQ(test::FirstBitDifference(blockScaled, singleScaled), values);
    const float loudest = *std::max_element(blockOut.begin(), blockOut.end());
    EXPECT_GT(loudest, 1000.0f) << "the limiter passed nothing";
}

INSTANTIATE_TEST_SUITE_P(Outputs, FinalLimiterBlocks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Difference" : "Limited";
                         });

TEST(FinalLimiterFold, MirrorsOvershootsAtFullScale) {
    EXPECT_EQ(Fold(40000.0f), 25535.0f);
    EXPECT_EQ(Fold(-40000.0f), -25535.0f);
    EXPECT_EQ(Fold(32767.0f), 32767.0f);
    EXPECT_EQ(Fold(-12345.0f), -12345.0f);
}

// Results of ±1000000 and beyond, infinities and NaN are no signal: silence. A NaN fails every
// comparison, so the guard must let through only what it can prove to be in range.
TEST(FinalLimiterGuard, LetsThroughOnlyValuesWithin999999) {
    struct Case {
        float in;
        float out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c :
         {Case{999999.0f, 999999.0f}, Case{-999999.0f, -999999.0f}, Case{1000000.0f, 0.0f},
          Case{-1000000.0f, 0.0f}, Case{3e6f, 0.0f}, Case{inf, 0.0f}, Case{-inf, 0.0f},
          Case{nan, 0.0f}, Case{-32767.0f, -32767.0f}}) {
        EXPECT_EQ(GuardLevel(c.in), c.out) << c.in;
    }
}

} // namespace
} // namespace quorvane
