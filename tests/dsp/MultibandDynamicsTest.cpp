// Band-wise dynamics measured on real signals: the band split must rebuild the input, loud
// bands must settle at their targets, quiet ones pass at their ceiling, and the boost, the
// clipping and the sum limiter behave as their definitions say.

#include "dsp/MultibandDynamics.h"
#include "MultibandTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SignalMeasures.h"
#include "support/CaseName.h"

namespace quorvane {
namespace {

using test::PrintTo;

using namespace multiband_test;

// ---- the band split rebuilds its input ----

struct SplitCase {
    std::string name;
    int log2Size;
    int layout;
    float rate;
    int shift;
    bool postprocessing;
    double tolerance; // largest error relative to the input RMS
};

class MultibandSplitTest : public ::testing::TestWithParam<SplitCase> {};

// With the level control off, the band shapes add up to 1 at every bin and the assembly
// overlap-adds back exactly, so white noise (with a DC offset, which rides in band 1) comes
// out as the input delayed by the stage's latency. The re-band-limiting path keeps every
// band's bins plus a margin; the window's leakage beyond that margin is the small error it
// is allowed.
TEST_P(MultibandSplitTest, RebuildsTheInputDelayedByTheLatency) {
    const SplitCase& c = GetParam();
    auto stage = Make(c.log2Size, c.layout, c.rate);
    stage->overlapShift = c.shift;
    stage->ConfigureBlocks(c.shift);
    stage->levelControlOff = true;
    stage->postprocessingOn = c.postprocessing;
    const int latencyFrames = stage->latencyFloats / 2;
    std::vector<float> input = Frames(latencyFrames + 3 * stage->fftSize + 4096);
    Noise noise(7);
    double power = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = 3000.0f * noise.Next() + (i % 2 == 0 ? 500.0f : -250.0f);
        power += static_cast<double>(input[i]) * input[i];
    }
    const double rms = std::sqrt(power / static_cast<double>(input.size()));
    const std::vector<float> output = Stream(*stage, input);
    // The first frames still carry the silence the stage started from.
    const std::size_t settled = static_cast<std::size_t>(stage->latencyFloats) + 4 * stage->fftSize;
    double worst = 0.0;
    for (std::size_t i = settled; i < output.size(); ++i) {
        worst =
            std::max(worst, std::fabs(static_cast<double>(output[i]) -
                                      input[i - static_cast<std::size_t>(stage->latencyFloats)]));
    }
    RecordProperty("worst_error_per_rms", std::to_string(worst / rms));
    EXPECT_LT(worst / rms, c.tolerance) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandSplitTest,
    ::testing::ValuesIn(std::vector<SplitCase>{
        // Float rounding only: about 1e-6 of the RMS.
        {"TwoBands2048", 11, 3, 44100.0f, 0, false, 1e-5},
        {"TwoBandMonitor128", 7, 3, 44100.0f, 0, false, 1e-5},
        {"SevenBands1024", 10, 8, 44100.0f, 0, false, 1e-5},
        {"FiveWideBands2048", 11, 6, 44100.0f, 0, false, 1e-5},
        {"NineBands2048", 11, 10, 44100.0f, 0, false, 1e-5},
        {"TenBands2048", 11, 11, 44100.0f, 0, false, 1e-5},
        {"TenBandsQuarterOverlap", 11, 11, 44100.0f, 2, false, 1e-5},
        // Low bands only one bin wide or empty: their crossovers collapse.
        {"TenBandMonitor256", 8, 11, 44100.0f, 0, false, 1e-5},
        // Every crossover in the time domain: the top band is the transform less them all.
        {"TenBands128", 7, 11, 44100.0f, 0, false, 1e-5},
        // The low crossovers in the time domain at the default quality and in low-latency
        // mode, also at 48 kHz.
        {"TenBands2048Quality1At48000", 11, 11, 48000.0f, 1, false, 1e-5},
        {"TenBands512LowLatency", 9, 11, 44100.0f, 0, false, 1e-5},
        // The two top bands lie above half the rate and collapse at N/2.
        {"TenBandsAt16000", 11, 11, 16000.0f, 0, false, 1e-5},
        {"TenBands8192At48000", 13, 11, 48000.0f, 0, false, 1e-5},
        // The bands lose a little leakage beyond their margin (peak error 0.02 % of the RMS,
        // about -74 dB: the time-domain bands keep two octaves beyond their crossovers); the
        // two wide bands lose practically nothing.
        {"TenBandsReBandLimited", 11, 11, 44100.0f, 0, true, 1e-3},
        {"TwoBandsReBandLimited", 11, 3, 44100.0f, 0, true, 1e-4},
    }),
    test::CaseName());

// ---- band records ----

struct RecordCase {
    std::string name;
    int layout;
    float rate;
    int band;
    int riseStart, riseEnd, fallStart, fallEnd;
};

class MultibandRecordTest : public ::testing::TestWithParam<RecordCase> {};

// Crossover bins at N = 2048: bin(f) = trunc(f * N / rate), limited to N/2. Two bands cross
// between bin(500 Hz) and bin(4410 Hz); octave band b is flat between 0.9 and 1.1 times its
// centre and hands over to band b + 1 up to 0.9 times the next centre.
TEST_P(MultibandRecordTest, CrossoverBins) {
    const RecordCase& c = GetParam();
    auto stage = Make(11, c.layout, c.rate);
    Stream(*stage, Frames(stage->hopFloats / 2));
    const MultibandDynamics::BandRecord& r = stage->bands[c.band];
    EXPECT_EQ(r.riseStart, c.riseStart) << c.name;
    EXPECT_EQ(r.riseEnd, c.riseEnd) << c.name;
    EXPECT_EQ(r.fallStart, c.fallStart) << c.name;
    EXPECT_EQ(r.fallEnd, c.fallEnd) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Multiband, MultibandRecordTest,
                         ::testing::ValuesIn(std::vector<RecordCase>{
                             {"TwoBandLowAt44100", 3, 44100.0f, 1, 0, 0, 23, 204},
                             {"TwoBandHighAt44100", 3, 44100.0f, 2, 23, 204, 1024, 1024},
                             {"TwoBandHighAt48000", 3, 48000.0f, 2, 21, 188, 1024, 1024},
                             {"TenBandLowest", 11, 44100.0f, 1, 0, 0, 2, 3},
                             {"TenBandSixth", 11, 44100.0f, 6, 35, 57, 70, 115},
                             {"TenBandTop", 11, 44100.0f, 10, 510, 626, 1024, 1024},
                             {"TenBandTopAbove8000", 11, 16000.0f, 10, 1024, 1024, 1024, 1024},
                             {"SevenBandFourth", 8, 44100.0f, 4, 70, 115, 140, 230},
                             {"SevenBandTop", 8, 44100.0f, 7, 563, 921, 1024, 1024},
                         }),
                         test::CaseName());

// The records follow the rate: built at 44100 Hz on the first block, rebuilt at 48000 Hz.
// Measured on the band signals: a tone at crossover bin 100 splits between the two bands in
// the raised-cosine shares of that bin, and the shares move when the rate changes.
TEST(MultibandRecords, RebuiltOnRateChangeAndSplitInRaisedCosineShares) {
    auto stage = Make(11, 3);
    stage->levelControlOff = true;
    const double binHz = kRate / 2048.0;
    std::vector<float> input = Frames(8 * 2048);
    AddSine(input, 100 * binHz, 8000.0, 8000.0);
    double low = 0.0, high = 0.0;
    Stream(*stage, input, [&] {
        // Band time signals of the latest block (frames [0, N - ov)).
        std::vector<float> band1(stage->bandTime[1], stage->bandTime[1] + stage->hopFloats);
        std::vector<float> band2(stage->bandTime[2], stage->bandTime[2] + stage->hopFloats);
        low = Peak(band1, 0, 0, stage->hopFloats / 2);
        high = Peak(band2, 0, 0, stage->hopFloats / 2);
    });
    const double x = (100.0 - 23.0) / (204.0 - 23.0);
    const double expectedHigh = 0.5 * (1.0 - std::cos(M_PI * x));
    // Peaks of a steady tone: within 1 % of the shares (the window's leakage into the
    // neighbouring bins of the smooth crossover changes the share very little).
    EXPECT_NEAR(high / 8000.0, expectedHigh, 0.01);
    EXPECT_NEAR(low / 8000.0, 1.0 - expectedHigh, 0.01);

    stage->sampleRate = 48000.0f;
    Stream(*stage, Frames(stage->hopFloats / 2));
    EXPECT_EQ(stage->bands[1].fallStart, 21);
    EXPECT_EQ(stage->bands[1].fallEnd, 188);
    EXPECT_EQ(stage->bands[2].riseStart, 21);
    EXPECT_EQ(stage->bands[2].riseEnd, 188);
}

// ---- level control ----

struct SettleCase {
    std::string name;
    int log2Size;
    int layout;
    int band;
    double hz;        // inside the band's flat part
    double amplitude; // above the band's target
    double seconds;
    // Settled output peak per unit of target, from the level rule for a steady sine:
    // ten bands detect the peak (1); seven bands add the target itself to the detected
    // level (A / (A + t)); two bands hold the envelope e = 3.5355 * mean|x| to the target,
    // with the fast follower (0.875 of it) deciding for band 2.
    double settledPerTarget;
    // Relative. Peak detection approaches the target from above and ever more slowly: only
    // the samples around each peak still exceed it, by less and less (1.5 % left after 2 s).
    double tolerance;
};

class MultibandSettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(MultibandSettleTest, LoudToneSettlesAtItsTargetWithGainAtMostOne) {
    const SettleCase& c = GetParam();
    auto stage = Make(c.log2Size, c.layout);
    const double target = stage->targetLevel[c.band];
    const int frames = static_cast<int>(c.seconds * kRate);
    std::vector<float> input = Frames(frames);
    AddSine(input, c.hz, c.amplitude, 0.7 * c.amplitude);
    float highestGain = 0.0f;
    std::int64_t blocks = 0;
    const std::vector<float> output = Stream(*stage, input, [&] {
        ++blocks;
        highestGain = std::max({highestGain, stage->gain[c.band][0], stage->gain[c.band][1]});
    });
    const int from = frames - static_cast<int>(0.2 * kRate);
    const double expected = c.settledPerTarget * target;
    EXPECT_NEAR(Peak(output, 0, from, frames) / expected, 1.0, c.tolerance) << c.name;
    // The right channel is quieter but still above target: held at the same level.
    EXPECT_NEAR(Peak(output, 1, from, frames) / expected, 1.0, c.tolerance) << c.name;
    EXPECT_LE(highestGain, 1.0f) << c.name;
    // The gain that holds the tone there.
    EXPECT_NEAR(stage->gain[c.band][0] * c.amplitude / expected, 1.0, c.tolerance) << c.name;
    // The meters counted every block, and their mean relative gain lies below the ceiling.
    EXPECT_EQ(stage->meterBlocks[c.band], blocks);
    EXPECT_LT(stage->meterGain[c.band][0] / static_cast<double>(blocks), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandSettleTest,
    ::testing::ValuesIn(std::vector<SettleCase>{
        {"TwoBandLow", 11, 3, 1, 200.0, 30000.0, 2.8, 1.0 / (3.5355 * 2.0 / M_PI), 0.03},
        {"TwoBandHigh", 11, 3, 2, 8000.0, 20000.0, 2.8, 1.0 / (0.875 * 3.5355 * 2.0 / M_PI), 0.03},
        {"SevenBandGate", 10, 8, 4, 2756.25, 1000.0, 0.4, 1000.0 / (1000.0 + 32.768), 0.03},
        {"TenBandMid", 11, 11, 6, 1378.125, 20000.0, 2.0, 1.0, 0.03},
        {"TenBandTop", 11, 11, 10, 15000.0, 8000.0, 2.0, 1.0, 0.03},
    }),
    test::CaseName());

struct RecoveryCase {
    std::string name;
    int layout;
    int band;
    double hz;
    float ceiling;
};

class MultibandRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

// A tone well above target first pulls the gain down; the same tone far below target then
// lets it recover to the ceiling and passes at exactly that gain. The recovery speed is
// raised from its default so that the test runs in well under a second of signal.
TEST_P(MultibandRecoveryTest, QuietToneRecoversToTheCeiling) {
    const RecoveryCase& c = GetParam();
    auto stage = Make(11, c.layout);
    stage->maxGainDefault = c.ceiling;
    stage->Reset();
    // The output gain also looks at the neighbours, so all bands recover at this speed.
    for (int b = 1; b <= stage->BandCount(); ++b) {
        stage->upSpeed[b] = 1e-3f;
    }
    stage->downSpeed[c.band] = 0.01f;
    const double target = stage->targetLevel[c.band];
    const int loud = 8192;
    const int frames = loud + 32768;
    std::vector<float> input = Frames(frames);
    AddSine(input, c.hz, 6.0 * target, 6.0 * target, 0, loud);
    AddSine(input, c.hz, 0.05 * target, 0.05 * target, loud, frames);
    float lowestGain = 10.0f;
    Stream(*stage, input, [&] { lowestGain = std::min(lowestGain, stage->gain[c.band][0]); });
    EXPECT_LT(lowestGain, 0.5f * c.ceiling) << c.name;
    EXPECT_NEAR(stage->gain[c.band][0], c.ceiling, 1e-4) << c.name;
    EXPECT_NEAR(stage->gain[c.band][1], c.ceiling, 1e-4) << c.name;

    // Tail: the quiet tone, the stage now at its ceiling, passes at that gain.
    std::vector<float> quiet = Frames(16384);
    AddSine(quiet, c.hz, 0.05 * target, 0.05 * target);
    const std::vector<float> output = Stream(*stage, quiet);
    const int from = stage->latencyFloats / 2 + 2048;
    const double in = Amplitude(quiet, 0, c.hz, 0, 16384);
    EXPECT_NEAR(Amplitude(output, 0, c.hz, from, 16384) / in, c.ceiling, 2e-3) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Multiband, MultibandRecoveryTest,
                         ::testing::ValuesIn(std::vector<RecoveryCase>{
                             {"TenBandCeilingOne", 11, 6, 1378.125, 1.0f},
                             {"TenBandCopiedCeiling", 11, 6, 1378.125, 1.5f},
                             {"TwoBandHigh", 3, 2, 8000.0, 1.0f},
                         }),
                         test::CaseName());

// The two lowest of ten bands are coupled: a loud tone in band 2 drags band 1 down with it
// (band 1 at most 1.75 times band 2's gain), although band 1 itself is quiet.
TEST(MultibandCoupling, LowestBandFollowsTheSecondDown) {
    auto stage = Make(11, 11);
    std::vector<float> input = Frames(static_cast<int>(0.6 * kRate));
    AddSine(input, 86.1328125, 30000.0, 30000.0);
    bool held = true;
    Stream(*stage, input, [&] {
        for (int c = 0; c < 2; ++c) {
            // Band 1 may recover within the frame after the coupling step: one up step.
            held = held && stage->gain[1][c] <= 1.75f * stage->gain[2][c] * (1.0f + 1e-3f) + 1e-4f;
        }
    });
    EXPECT_TRUE(held);
    EXPECT_LT(stage->gain[2][0], 0.5f);
    EXPECT_LT(stage->gain[1][0], 0.9f);
}

// Quiet tones in bands 6 and 8 beside a loud one in band 7 of ten (octaves whose crossovers
// the transform makes, so each tone lies in its band alone). The neighbour detector sees
// w(b) times the three-band sum, so each quiet band settles at t(b) / (w(b) * A); the
// output gain is then the mean of the band's and its neighbours' gains where that is lower.
TEST(MultibandNeighbours, QuietBandsBesideALoudOneShareItsReduction) {
    auto stage = Make(11, 11);
    const double loud = 40000.0, quiet = 100.0;
    const int frames = static_cast<int>(2.0 * kRate);
    std::vector<float> input = Frames(frames);
    AddSine(input, 2756.25, loud, loud);
    AddSine(input, 1378.125, quiet, quiet);
    AddSine(input, 5512.5, quiet, quiet);
    const std::vector<float> output = Stream(*stage, input);
    const auto gainOf = [&](int b) { return static_cast<double>(stage->gain[b][0]); };
    // Peak detection settles from above, as for a single band: 3 %.
    EXPECT_NEAR(gainOf(6) * 0.2583209 * (loud + quiet) / stage->targetLevel[6], 1.0, 0.03);
    EXPECT_NEAR(gainOf(8) * 0.3179334 * (loud + quiet) / stage->targetLevel[8], 1.0, 0.03);
    // Whole periods of all three tones (32, 16 and 8 frames), so the fit at one frequency
    // sees nothing of the loud tone.
    const int from = frames - 8192;
    const double heard6 = Amplitude(output, 0, 1378.125, from, frames) / quiet;
    const double heard8 = Amplitude(output, 0, 5512.5, from, frames) / quiet;
    EXPECT_NEAR(heard6, std::min(gainOf(6), (gainOf(5) + gainOf(6) + gainOf(7)) / 3.0), 0.01);
    EXPECT_NEAR(heard8, std::min(gainOf(8), (gainOf(7) + gainOf(8) + gainOf(9)) / 3.0), 0.01);
    // The smoothing did act: band 6 is heard at the mean of bands 5 to 7 (about 0.59, with
    // band 7 held far down), below its own gain (about 0.61).
    EXPECT_LT(heard6, gainOf(6) - 0.02);
}

// ---- sum limiter ----

// Loud noise drives all ten bands; with the limit at 0.5 the band outputs of every frame
// add up, per channel, to at most half the sum of the targets. Without it they exceed that.
TEST(MultibandSumLimiter, HalfLimitHoldsEveryFrameSum) {
    const auto worstSum = [](float limitValue) {
        auto stage = Make(11, 11);
        stage->sumLimitValue = limitValue;
        std::vector<float> input = Frames(8 * 1024);
        Noise noise(11);
        for (float& v : input) {
            v = 40000.0f * noise.Next();
        }
        double targetSum = 0.0;
        for (int b = 1; b <= 10; ++b) {
            targetSum += stage->targetLevel[b];
        }
        double worst = 0.0;
        Stream(*stage, input, [&] {
            for (int f = 0; f < stage->fftSize - stage->overlap; ++f) {
                for (int c = 0; c < 2; ++c) {
                    double sum = 0.0;
                    for (int b = 1; b <= 10; ++b) {
                        sum += stage->bandOutput[b][2 * f + c];
                    }
                    worst = std::max(worst, std::fabs(sum));
                }
            }
        });
        return worst / targetSum;
    };
    EXPECT_LE(worstSum(0.5f), 0.5 * (1.0 + 1e-5));
    EXPECT_GT(worstSum(1.0f), 0.6);
}

// ---- stereo boost ----

struct BoostCase {
    std::string name;
    float multiplier;
    float maxAmplification;
    bool neverReduce;
    double lowestRatio; // bounds of |boosted difference| / |difference|, per value
    double highestRatio;
    double meanRatioAbove; // the boost does act: sum |d'| / sum |d| above this
    double meanRatioBelow;
};

class MultibandBoostTest : public ::testing::TestWithParam<BoostCase> {};

// The same stereo noise (a strong mid, a weak side) through a stage that only splits and one
// that also boosts: per band and value, the boosted difference keeps the mid and stays within
// the ratio bounds the parameters allow.
TEST_P(MultibandBoostTest, DifferenceScaledWithinItsBounds) {
    const BoostCase& c = GetParam();
    auto plain = Make(11, 11);
    plain->levelControlOff = true;
    auto boosted = Make(11, 11);
    boosted->levelControlOff = true;
    boosted->boostOn = true;
    boosted->boostMultiplier = c.multiplier;
    boosted->boostMaxAmplification = c.maxAmplification;
    boosted->boostNeverReduce = c.neverReduce;
    std::vector<float> input = Frames(10 * 1024);
    Noise noise(3);
    for (std::size_t p = 0; p + 1 < input.size(); p += 2) {
        const float mid = 8000.0f * noise.Next();
        const float side = 800.0f * noise.Next();
        input[p] = mid + side;
        input[p + 1] = mid - side;
    }
    std::vector<std::vector<float>> plainBands;
    Stream(*plain, input, [&] {
        for (int b = 1; b <= 10; ++b) {
            plainBands.emplace_back(plain->bandOutput[b], plain->bandOutput[b] + plain->hopFloats);
        }
    });
    std::size_t block = 0;
    double lowest = 1e9, highest = 0.0, before = 0.0, after = 0.0, midError = 0.0;
    Stream(*boosted, input, [&] {
        for (int b = 1; b <= 10; ++b, ++block) {
            const std::vector<float>& dry = plainBands[block];
            for (int f = 0; f < boosted->hopFloats / 2; ++f) {
                const double d = 0.5 * (dry[2 * f] - dry[2 * f + 1]);
                const float* wet = boosted->bandOutput[b] + 2 * f;
                const double dBoosted = 0.5 * (wet[0] - wet[1]);
                midError = std::max(midError, std::fabs(0.5 * (wet[0] + wet[1]) -
                                                        0.5 * (dry[2 * f] + dry[2 * f + 1])));
                before += std::fabs(d);
                after += std::fabs(dBoosted);
                // Below 20 the float rounding of mid +- difference (about 5e-4 at these
                // levels) would show in the ratio.
                if (std::fabs(d) > 20.0) {
                    lowest = std::min(lowest, std::fabs(dBoosted) / std::fabs(d));
                    highest = std::max(highest, std::fabs(dBoosted) / std::fabs(d));
                }
            }
        }
    });
    EXPECT_GE(lowest, c.lowestRatio * (1.0 - 1e-4)) << c.name;
    EXPECT_LE(highest, c.highestRatio * (1.0 + 1e-4)) << c.name;
    EXPECT_GT(after / before, c.meanRatioAbove) << c.name;
    EXPECT_LT(after / before, c.meanRatioBelow) << c.name;
    EXPECT_LT(midError, 0.05) << c.name;
    // The boost meters saw the same difference levels.
    EXPECT_NEAR(boosted->boostBoostedLevel[0] / boosted->boostDifferenceLevel[0], after / before,
                1e-3 * after / before)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandBoostTest,
    ::testing::ValuesIn(std::vector<BoostCase>{
        // A multiplier that would shrink the side: never-reduce keeps it as it was.
        {"NeverReduceKeepsDifference", 0.25f, 3.0f, true, 1.0, 1.0, 0.9999, 1.0001},
        {"ReductionAllowed", 0.25f, 3.0f, false, 0.0, 0.75, 0.1, 0.75},
        // A weak side grows, by at most the maximum amplification.
        {"WideningBounded", 1.0f, 2.0f, true, 1.0, 2.0, 1.3, 2.0},
    }),
    test::CaseName());

// ---- clipping ----

// A tone ten times over its band's clip level, with the gain held near 1: the band output is
// clipped at the clip level, the counters and maxima record the clipped share, and the
// re-band-limiting keeps the clipping products inside the band: the third harmonic, far
// above the band, stays below 1 % of the fundamental (a hard-clipped sine has a third
// harmonic of about a third of it).
TEST(MultibandClipping, ClippedBandIsCountedAndReBandLimited) {
    auto stage = Make(11, 11);
    const int band = 6;
    stage->targetLevel[band] = 1000.0f; // clip position 2.0: clipped at 2000
    stage->downSpeed[band] = 1e-7f;
    const double hz = 1378.125;
    const int frames = 12 * 1024;
    std::vector<float> input = Frames(frames);
    AddSine(input, hz, 20000.0, 20000.0);
    double bandPeak = 0.0;
    int clippedBlocks = 0;
    const std::vector<float> output = Stream(*stage, input, [&] {
        std::vector<float> out(stage->bandOutput[band], stage->bandOutput[band] + stage->hopFloats);
        bandPeak = std::max(bandPeak, Peak(out, 0, 0, stage->hopFloats / 2));
        clippedBlocks += stage->clipCount[band] > 0 ? 1 : 0;
    });
    EXPECT_LE(bandPeak, 2000.0 * (1.0 + 1e-6));
    EXPECT_GE(clippedBlocks, 10);
    // The clipped share 1 - 2000 / 20000, less what the slightly lowered gain takes off.
    EXPECT_NEAR(stage->clipPeakA[band][0], 0.9, 0.01);
    EXPECT_FLOAT_EQ(stage->clipPeakB[band][1], stage->clipPeakA[band][1]);
    const int from = stage->latencyFloats / 2 + 2048;
    const double fundamental = Amplitude(output, 0, hz, from, frames);
    EXPECT_GT(fundamental, 2000.0);
    EXPECT_LT(Amplitude(output, 0, 3.0 * hz, from, frames), 0.01 * fundamental);
}

} // namespace
} // namespace quorvane
