// Band-wise dynamics measured on real signals: the band split must rebuild the input, loud
// bands must settle at their targets, quiet ones pass at their ceiling, and the boost, the
// clipping, the sum limiter and the noise-gate use behave as their definitions say.

#include "dsp/MultibandDynamics.h"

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

constexpr double kRate = 44100.0;
constexpr int kChunk = ProcessingObject::kChunkFloats;

std::unique_ptr<MultibandDynamics> Make(int log2Size, int layout, float rate = 44100.0f) {
    auto stage = std::make_unique<MultibandDynamics>(log2Size, layout);
    stage->sampleRate = rate;
    return stage;
}

// Uniform noise in [-1, 1) from a fixed seed (xorshift), the same on every platform.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    float Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }

private:
    std::uint32_t state_;
};

// Interleaved stereo of whole chunks.
std::vector<float> Frames(int frames) {
    const int chunks = (2 * frames + kChunk - 1) / kChunk;
    return std::vector<float>(static_cast<std::size_t>(chunks) * kChunk, 0.0f);
}

void AddSine(std::vector<float>& signal, double hz, double left, double right, int fromFrame = 0,
             int toFrame = -1) {
    const int frames = static_cast<int>(signal.size() / 2);
    toFrame = toFrame < 0 ? frames : toFrame;
    for (int p = fromFrame; p < toFrame; ++p) {
        const double s = std::sin(2.0 * M_PI * hz * p / kRate);
        signal[2 * p] += static_cast<float>(left * s);
        signal[2 * p + 1] += static_cast<float>(right * s);
    }
}

// The stage driven as the pipeline drives it: one chunk pushed, one pulled. `afterBlock`
// runs whenever a block was just processed, so the band buffers can be inspected.
std::vector<float> Stream(MultibandDynamics& stage, const std::vector<float>& input,
                          const std::function<void()>& afterBlock = {}) {
    std::vector<float> output(input.size());
    for (std::size_t c = 0; c < input.size(); c += kChunk) {
        stage.PushChunk(&input[c]);
        if (stage.fillCount == 0 && afterBlock) {
            afterBlock();
        }
        float* chunk = const_cast<float*>(&input[c]);
        stage.PullChunk(chunk, false);
        std::copy(chunk, chunk + kChunk, output.begin() + static_cast<std::ptrdiff_t>(c));
    }
    return output;
}

// Amplitude of the sinusoid at `hz` in one channel over frames [from, to), by a
// least-squares fit of sin, cos and DC: exact for a steady tone of known frequency.
double Amplitude(const std::vector<float>& signal, int channel, double hz, int from, int to) {
    double n[3][3] = {}, r[3] = {};
    for (int p = from; p < to; ++p) {
        const double phase = 2.0 * M_PI * hz * p / kRate;
        const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
        for (int i = 0; i < 3; ++i) {
            r[i] += basis[i] * signal[2 * static_cast<std::size_t>(p) + channel];
            for (int j = 0; j < 3; ++j) {
                n[i][j] += basis[i] * basis[j];
            }
        }
    }
    // Cramer's rule on the 3x3 normal equations.
    const auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(n);
    double solution[2];
    for (int column = 0; column < 2; ++column) {
        double m[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] = j == column ? r[i] : n[i][j];
            }
        }
        solution[column] = det(m) / d;
    }
    return std::hypot(solution[0], solution[1]);
}

double Peak(const std::vector<float>& signal, int channel, int from, int to) {
    double peak = 0.0;
    for (int p = from; p < to; ++p) {
        peak = std::max(peak, std::fabs(static_cast<double>(
                                  signal[2 * static_cast<std::size_t>(p) + channel])));
    }
    return peak;
}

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

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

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

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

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

void PrintTo(const SettleCase& c, std::ostream* os) {
    *os << c.name;
}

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

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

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

void PrintTo(const BoostCase& c, std::ostream* os) {
    *os << c.name;
}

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

// ---- spectrum options ----

struct OptionCase {
    std::string name;
    int layout;
    double hz;
    double expectedGain;
    std::function<void(MultibandDynamics&)> configure;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class MultibandOptionTest : public ::testing::TestWithParam<OptionCase> {};

// Gains of the emphasis weighting, the low-pass ramp and the low-band high-pass, measured
// on a tone with the level control off. Emphasis: sqrt(1 + (2 pi f tau)^2).
TEST_P(MultibandOptionTest, ToneGain) {
    const OptionCase& c = GetParam();
    auto stage = Make(11, c.layout);
    stage->levelControlOff = true;
    c.configure(*stage);
    const int frames = 16384;
    std::vector<float> input = Frames(frames);
    AddSine(input, c.hz, 3000.0, 3000.0);
    const std::vector<float> output = Stream(*stage, input);
    const int from = stage->latencyFloats / 2 + 4096;
    const double gainLeft = Amplitude(output, 0, c.hz, from, frames) / 3000.0;
    EXPECT_NEAR(gainLeft, c.expectedGain, 5e-4 * std::max(1.0, c.expectedGain)) << c.name;
}

double Emphasis(double hz, double tau) {
    return std::sqrt(1.0 + std::pow(2.0 * M_PI * hz * tau, 2.0));
}

INSTANTIATE_TEST_SUITE_P(Multiband, MultibandOptionTest,
                         ::testing::ValuesIn(
                             std::vector<OptionCase>{
                                 {"PreEmphasis50us", 11, 9991.40625, Emphasis(9991.40625, 50e-6),
                                  [](MultibandDynamics& s) { s.emphasisOn = true; }},
                                 {"DeEmphasis75us", 11, 4995.703125,
                                  1.0 / Emphasis(4995.703125, 75e-6),
                                  [](MultibandDynamics& s) {
                                      s.emphasisOn = true;
                                      s.emphasisBoost = false;
                                      s.emphasisMode = 1;
                                  }},
                                 // In a band the time domain splits off: the weighting there is
                                 // the one of the transform too.
                                 {"PreEmphasisInTheLowBands", 11, 300.0, Emphasis(300.0, 50e-6),
                                  [](MultibandDynamics& s) { s.emphasisOn = true; }},
                                 {"LowpassStops", 11, 8000.0, 0.0,
                                  [](MultibandDynamics& s) {
                                      s.lowpassOn = true;
                                      s.upperHz = 5000.0f;
                                  }},
                                 {"LowpassPasses", 3, 2000.0, 1.0,
                                  [](MultibandDynamics& s) {
                                      s.lowpassOn = true;
                                      s.upperHz = 5000.0f;
                                  }},
                                 // The fourth-order Butterworth high-pass, two octaves below
                                 // its edge: (43 / 150)^4.
                                 {"LowBandHighpassStops", 11, 43.06640625,
                                  std::pow(43.06640625 / 150.0, 4.0) /
                                      std::sqrt(1.0 + std::pow(43.06640625 / 150.0, 8.0)),
                                  [](MultibandDynamics& s) {
                                      s.lowBandHighpassOn = true;
                                      s.highpassHz = 150.0f;
                                  }},
                                 {"LowBandHighpassLeavesHigherBands", 11, 1000.0, 1.0,
                                  [](MultibandDynamics& s) {
                                      s.lowBandHighpassOn = true;
                                      s.highpassHz = 150.0f;
                                  }},
                                 {"EqualizerScalesBand", 11, 1378.125, 0.5,
                                  [](MultibandDynamics& s) {
                                      s.equalizerOn = true;
                                      s.equalizerGain[6] = 0.5f;
                                  }},
                             }),
                         test::CaseName());

// ---- the high-pass taken over from the output filter ----

struct TakeOverCase {
    std::string name;
    int log2Size;
    int shift;
    float rate;
};

void PrintTo(const TakeOverCase& c, std::ostream* os) {
    *os << c.name;
}

class MultibandHighpassTest : public ::testing::TestWithParam<TakeOverCase> {
protected:
    // The ten-band compressor with the output filter's 20 Hz high-pass, level control off,
    // so the output is the split and its high-pass alone; from one second on.
    std::vector<float> Settled(double seconds, const std::function<double(double, int)>& value) {
        const TakeOverCase& c = GetParam();
        auto stage = Make(c.log2Size, 11, c.rate);
        stage->overlapShift = c.shift;
        stage->ConfigureBlocks(c.shift);
        stage->levelControlOff = true;
        stage->lowBandHighpassOn = true;
        stage->highpassHz = 20.0f;
        std::vector<float> input = Frames(static_cast<int>(seconds * c.rate));
        for (std::size_t p = 0; p < input.size() / 2; ++p) {
            for (int channel = 0; channel < 2; ++channel) {
                input[2 * p + channel] =
                    static_cast<float>(value(static_cast<double>(p) / c.rate, channel));
            }
        }
        const std::vector<float> output = Stream(*stage, input);
        return std::vector<float>(output.begin() + 2 * static_cast<std::ptrdiff_t>(c.rate),
                                  output.end());
    }
};

// As for the band-pass filter: a 1 kHz tone at -20 dBFS, on the right with a DC offset,
// leaves nothing within 90 dB of it below 30 Hz; a 5 Hz tone is 48 dB down.
TEST_P(MultibandHighpassTest, RemovesDcAndInfrasoundAndAddsNothing) {
    const TakeOverCase& c = GetParam();
    const std::vector<float> output = Settled(2.5, [](double t, int channel) {
        return 3277.0 * std::sin(2.0 * M_PI * 1000.0 * t + channel) + (channel == 0 ? 0.0 : 2000.0);
    });
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> signal = test::Channel(output, channel, 0, output.size() / 2);
        const std::vector<double> power = test::PowerSpectrum(signal, 16384);
        const double underDb = 10.0 * std::log10(test::BandPower(power, 900.0, 1100.0, c.rate) /
                                                 test::BandPower(power, 0.0, 30.0, c.rate));
        RecordProperty("infrasonic_under_tone_db_" + std::to_string(channel),
                       std::to_string(underDb));
        EXPECT_GT(underDb, 90.0) << c.name << " channel " << channel;
    }
    const std::vector<float> slow = Settled(3.0, [](double t, int channel) {
        return 10000.0 * std::sin(2.0 * M_PI * 5.0 * t + channel);
    });
    const double gainDb =
        20.0 *
        std::log10(test::ToneAmplitude(test::Channel(slow, 0, 0, slow.size() / 2), 5.0, c.rate) /
                   10000.0);
    RecordProperty("gain_5hz_db", std::to_string(gainDb));
    EXPECT_NEAR(gainDb, 80.0 * std::log10(5.0 / 20.0), 0.1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Multiband, MultibandHighpassTest,
                         ::testing::ValuesIn(std::vector<TakeOverCase>{
                             {"LowLatency512", 9, 0, 44100.0f},
                             {"Default2048", 11, 1, 44100.0f},
                             {"Default2048At48000", 11, 1, 48000.0f},
                             {"VeryHighQuality8192", 13, 1, 44100.0f},
                             {"VeryHighQuality8192At48000", 13, 1, 48000.0f},
                         }),
                         test::CaseName());

// ---- no rate, nothing passes ----

TEST(MultibandWithoutRate, NothingPasses) {
    for (const float rate : {0.0f, -44100.0f}) {
        auto stage = Make(11, 11, rate);
        std::vector<float> input = Frames(6 * 2048);
        Noise noise(5);
        for (float& v : input) {
            v = 1000.0f + 5000.0f * noise.Next(); // the DC must not pass either
        }
        const std::vector<float> output = Stream(*stage, input);
        EXPECT_EQ(Peak(output, 0, 0, 6 * 2048), 0.0) << rate;
        EXPECT_EQ(Peak(output, 1, 0, 6 * 2048), 0.0) << rate;
    }
}

// ---- the noise gate as the pipeline uses it ----

// The gate object outputs what it removes; the pipeline pulls with the difference switch
// and negates, hearing (dry - removed), or without it hears the negated removed part.
// A hiss well below the gate level (noise level 1 %, band targets 40.96) is removed, a loud
// tone is left; the "Difference" output is the removed part, negated.
struct GateOutputs {
    std::vector<float> gated;
    std::vector<float> difference;
    int latencyFloats;
};

GateOutputs Gate(const std::vector<float>& input) {
    GateOutputs result;
    for (const bool differenceSetting : {false, true}) {
        auto gate = Make(10, 8);
        for (int b = 1; b <= 7; ++b) {
            gate->targetLevel[b] = 1.0f * 1.0f * 327.68f * 0.125f;
        }
        std::vector<float> output(input.size());
        for (std::size_t c = 0; c < input.size(); c += kChunk) {
            gate->PushChunk(&input[c]);
            float* chunk = const_cast<float*>(&input[c]);
            gate->PullChunk(chunk, !differenceSetting);
            for (int j = 0; j < kChunk; ++j) {
                output[c + j] = -chunk[j];
            }
        }
        (differenceSetting ? result.difference : result.gated) = output;
        result.latencyFloats = gate->latencyFloats;
    }
    return result;
}

double Rms(const std::vector<float>& signal, std::size_t from, std::size_t to,
           std::size_t shift = 0) {
    double power = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        power += static_cast<double>(signal[i - shift]) * signal[i - shift];
    }
    return std::sqrt(power / static_cast<double>(to - from));
}

TEST(MultibandNoiseGate, RemovesHissLeavesToneAndDifferenceIsTheRemovedPart) {
    const int frames = 16384;
    std::vector<float> hiss = Frames(frames);
    Noise noise(9);
    for (float& v : hiss) {
        v = 3.0f * noise.Next();
    }
    std::vector<float> tone = Frames(frames);
    AddSine(tone, 1378.125, 10000.0, 10000.0);

    const GateOutputs hissed = Gate(hiss);
    const std::size_t shift = static_cast<std::size_t>(hissed.latencyFloats);
    const std::size_t from = shift + 4096, to = hiss.size();
    const double hissLevel = Rms(hiss, from, to, shift);
    EXPECT_LT(Rms(hissed.gated, from, to), 0.1 * hissLevel);
    EXPECT_GT(Rms(hissed.difference, from, to), 0.9 * hissLevel);

    const GateOutputs toned = Gate(tone);
    const int fromFrame = toned.latencyFloats / 2 + 2048;
    EXPECT_NEAR(Amplitude(toned.gated, 0, 1378.125, fromFrame, frames) / 10000.0, 1.0, 0.01);
    EXPECT_LT(Rms(toned.difference, from, to), 0.01 * Rms(tone, from, to, shift));

    // Gated signal and difference together are the dry signal: what the difference output
    // plays is exactly what the gate took out.
    double worst = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(toned.gated[i]) -
                                          toned.difference[i] - tone[i - shift]));
    }
    EXPECT_LT(worst, 0.05);
}

// ---- every band holds its own octave ----

struct PlacementCase {
    std::string name;
    int log2Size;
    int layout;
    int shift;
    int timeDomainCrossovers; // how many of the crossovers this size leaves to the time domain
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

class MultibandPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// A tone at each band's nominal frequency, level control off: the band carries it within
// 3.5 dB and every other band at least 10 dB lower. In the transform's bands a tone at the
// centre reaches no neighbour at all; a time-domain crossover half an octave away leaves
// 11 to 22 dB in the neighbour (its slopes are 12 to 36 dB per octave, 18 to 30 on the
// complement's side), so this also catches a crossover that lines up wrongly. The widest
// case is low-latency mode, whose look-ahead holds only a second-order crossover at 62 Hz:
// band 2 carries its 86 Hz tone 3 dB down there, band 1 keeps 10.7 dB of it.
TEST_P(MultibandPlacementTest, ToneAtABandsFrequencyLandsInThatBand) {
    const PlacementCase& c = GetParam();
    const int count = Make(c.log2Size, c.layout)->BandCount();
    for (int tone = 1; tone <= count; ++tone) {
        auto stage = Make(c.log2Size, c.layout);
        stage->overlapShift = c.shift;
        stage->ConfigureBlocks(c.shift);
        stage->levelControlOff = true;
        // The top band of seven sits at half the rate, where a sine vanishes: just above its
        // hand-over (19.8 kHz) instead.
        double hz = c.layout == 3
                        ? (tone == 1 ? 250.0 : 10000.0)
                        : std::min(20500.0, 22050.0 / std::ldexp(1.0, c.layout - tone - 1));
        if (c.layout == 11 && tone >= 9) {
            hz = tone == 9 ? 10000.0 : 15000.0;
        }
        std::vector<float> input = Frames(stage->latencyFloats / 2 + 6 * stage->fftSize);
        AddSine(input, hz, 1000.0, 1000.0);
        std::vector<double> peak(static_cast<std::size_t>(count) + 1, 0.0);
        int blocks = 0;
        Stream(*stage, input, [&] {
            // Past the first blocks, which still carry the silence before the tone.
            if (++blocks * stage->hopFloats < stage->latencyFloats + 4 * stage->fftSize) {
                return;
            }
            for (int b = 1; b <= count; ++b) {
                std::vector<float> band(stage->bandTime[b], stage->bandTime[b] + stage->hopFloats);
                peak[b] = std::max(peak[b], Peak(band, 0, 0, stage->hopFloats / 2));
            }
        });
        EXPECT_EQ(stage->timeDomainCrossovers, c.timeDomainCrossovers) << c.name;
        for (int b = 1; b <= count; ++b) {
            const double db = 20.0 * std::log10(std::max(peak[b], 1e-9) / 1000.0);
            if (b == tone) {
                EXPECT_NEAR(db, 0.0, 3.5) << c.name << ": " << hz << " Hz in band " << b;
            } else {
                EXPECT_LT(db, -10.0) << c.name << ": " << hz << " Hz in band " << b;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandPlacementTest,
    ::testing::ValuesIn(std::vector<PlacementCase>{
        // The multiband compressor: crossovers up to 1 kHz in the time domain by default,
        // up to 2 kHz in low-latency mode, up to 250 Hz at the very high quality.
        {"TenBands2048", 11, 11, 1, 5},
        {"TenBands512LowLatency", 9, 11, 0, 6},
        {"TenBands8192VeryHighQuality", 13, 11, 1, 3},
        // The noise gate, and the two-band monitor copy (the only two-band split the
        // transform is too short for).
        {"SevenBandGate1024", 10, 8, 1, 3},
        {"TwoBandMonitor128", 7, 3, 0, 1},
        {"TwoBands1024", 10, 3, 1, 0},
    }),
    test::CaseName());

// ---- no sidebands at the block rate ----

struct SidebandCase {
    std::string name;
    int log2Size;
    int layout;
    int shift;
    bool gate;          // the noise gate as the pipeline hears it: dry minus the output
    int analysisFrames; // spectrum length: the sidebands must stand clear of the tone
};

void PrintTo(const SidebandCase& c, std::ostream* os) {
    *os << c.name;
}

class MultibandSidebandTest : public ::testing::TestWithParam<SidebandCase> {};

// A steady tone at -10 dBFS, loud enough that its band turns down while the bands beside it
// stay up: a band split that changes from block to block would put sidebands at multiples
// of the block rate around the tone (where neighbouring band gains differ, the blocks'
// differing leakage no longer cancels). Every one must stay 60 dB under the tone, for
// tones from 30 Hz to 16 kHz in half octaves, in each layout at the sizes the chain uses.
TEST_P(MultibandSidebandTest, EveryToneKeepsItsSidebandsSixtyDbDown) {
    const SidebandCase& c = GetParam();
    const double amplitude = 32767.0 * std::pow(10.0, -10.0 / 20.0);
    for (int step = 0; step < 20; ++step) {
        const double hz = std::min(16000.0, 30.0 * std::pow(2.0, step / 2.0));
        auto stage = Make(c.log2Size, c.layout);
        stage->overlapShift = c.shift;
        stage->ConfigureBlocks(c.shift);
        if (c.gate) {
            for (int b = 1; b <= stage->BandCount(); ++b) {
                stage->targetLevel[b] = 327.68f * 0.125f; // the built-in noise level of 1 %
            }
        }
        // The lowest tones lie within a few hertz of the block rate and its multiples, where
        // the tone's own harmonics are: a longer spectrum keeps them apart.
        const int analysed = hz < 50.0 ? 65536 : c.analysisFrames;
        const int settle = static_cast<int>(0.5 * kRate);
        const int frames = (settle + analysed + stage->latencyFloats / 2) / 32 * 32 + 32;
        std::vector<float> input = Frames(frames);
        AddSine(input, hz, amplitude, amplitude);
        std::vector<float> output(input.size());
        for (std::size_t k = 0; k < input.size(); k += kChunk) {
            stage->PushChunk(&input[k]);
            float* chunk = &input[k];
            stage->PullChunk(chunk, c.gate);
            for (int j = 0; j < kChunk; ++j) {
                output[k + j] = c.gate ? -chunk[j] : chunk[j];
            }
        }
        const std::vector<double> left =
            test::Channel(output, 0, static_cast<std::size_t>(frames - analysed),
                          static_cast<std::size_t>(analysed));
        const double blockRate = kRate / (stage->hopFloats / 2);
        const double worst = test::WorstSidebandDb(left, hz, blockRate, 10, kRate);
        RecordProperty("sideband_db_at_" + std::to_string(static_cast<int>(hz)) + "_hz",
                       std::to_string(worst));
        EXPECT_LT(worst, -60.0) << c.name << ": " << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandSidebandTest,
    ::testing::ValuesIn(std::vector<SidebandCase>{
        // The multiband compressor: defaults, low latency, very high quality.
        {"TenBands2048", 11, 11, 1, false, 16384},
        {"TenBands512LowLatency", 9, 11, 0, false, 16384},
        {"TenBands8192VeryHighQuality", 13, 11, 1, false, 65536},
        // Its quality levels: a shorter overlap leaves less room in the window.
        {"TenBands2048BestQuality", 11, 11, 0, false, 16384},
        {"TenBands2048Quality3", 11, 11, 3, false, 16384},
        // The stereo boost's size and the sound-card monitor copy.
        {"TenBands1024", 10, 11, 1, false, 16384},
        {"TenBands256Monitor", 8, 11, 0, false, 16384},
        // The pre compressor: defaults and low latency.
        {"TwoBands1024", 10, 3, 1, false, 16384},
        {"TwoBands256LowLatency", 8, 3, 0, false, 16384},
        // The noise gate: defaults and low latency.
        {"SevenBandGate1024", 10, 8, 1, true, 16384},
        {"SevenBandGate256LowLatency", 8, 8, 0, true, 16384},
    }),
    test::CaseName());

// ---- defaults per layout ----

struct DefaultCase {
    std::string name;
    int layout;
    int band;
    float target;
    float up;
    float down;
    float clipRatio;
    bool clipping;
    float aboveTop;
};

void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MultibandDefaultTest : public ::testing::TestWithParam<DefaultCase> {};

// The derived targets: two bands share trunc(49152 / 12.66666) = 3880 in the ratio 9 : 3.66666,
// ten bands trunc(49152 / 50.25) = 978 per spread unit; the gate bands start at 32.768.
TEST_P(MultibandDefaultTest, ResetDefaults) {
    const DefaultCase& c = GetParam();
    const MultibandDynamics stage(11, c.layout);
    EXPECT_FLOAT_EQ(stage.targetLevel[c.band], c.target) << c.name;
    EXPECT_FLOAT_EQ(stage.upSpeed[c.band], c.up) << c.name;
    EXPECT_FLOAT_EQ(stage.downSpeed[c.band], c.down) << c.name;
    EXPECT_FLOAT_EQ(stage.clipRatio[c.band], c.clipRatio) << c.name;
    EXPECT_EQ(stage.clippingOn, c.clipping) << c.name;
    EXPECT_FLOAT_EQ(stage.aboveTop, c.aboveTop) << c.name;
    EXPECT_FLOAT_EQ(stage.gain[c.band][0], 1.0f) << c.name;
    EXPECT_FLOAT_EQ(stage.boostGain[c.band][1], 1.0f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Multiband, MultibandDefaultTest,
    ::testing::ValuesIn(std::vector<DefaultCase>{
        {"TwoBandLow", 3, 1, 3880.0f * 9.0f, 5e-06f, 0.00025f, 1.5f, false, 0.0f},
        {"TwoBandHigh", 3, 2, 3880.0f * 3.66666f, 5e-06f, 0.00025f, 1.5f, false, 0.0f},
        {"TenBandLowest", 11, 1, 978.0f * 5.5f, 5e-05f, 0.0004f, 3.0f, true, 0.0f},
        {"TenBandThird", 11, 3, 978.0f * 6.9f, 5e-05f, 0.0004f, 2.5f, true, 0.0f},
        {"TenBandTop", 11, 10, 978.0f * 1.6f, 5e-05f, 0.0004f, 2.0f, true, 0.0f},
        {"GateLowest", 8, 1, 32.768f, 0.00015f, 0.2f, 20.0f, true, 1.0f},
        {"GateTop", 8, 7, 32.768f, 0.00015f, 0.2f, 1.5f, true, 1.0f},
    }),
    test::CaseName());

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A stage switched off (buffersValid false) and on again starts from silence: nothing it
// processed before may come back, its own processed tails included.
TEST(MultibandRestart, SwitchedBackOnReplaysNothingFromBefore) {
    for (const int layout : {3, 11}) {
        auto stage = std::make_unique<MultibandDynamics>(11, layout);
        stage->sampleRate = kRate;
        stage->ConfigureBlocks(1);
        std::vector<float> loud = Frames(4 * stage->fftSize);
        Noise noise(7);
        for (float& v : loud) {
            v = 20000.0f * noise.Next();
        }
        Stream(*stage, loud);
        stage->buffersValid = false;
        const std::vector<float> silence = Frames(4 * stage->fftSize);
        // The restart takes effect when the next block completes; from then on only silence.
        std::size_t restartedAt = 0;
        std::size_t pushed = 0;
        std::vector<float> output(silence.size());
        for (std::size_t c = 0; c < silence.size(); c += kChunk) {
            stage->PushChunk(&silence[c]);
            pushed += kChunk;
            if (stage->fillCount == 0 && restartedAt == 0) {
                restartedAt = pushed - kChunk;
            }
            float* chunk = const_cast<float*>(&silence[c]);
            stage->PullChunk(chunk, false);
            std::copy(chunk, chunk + kChunk, output.begin() + static_cast<std::ptrdiff_t>(c));
        }
        ASSERT_GT(restartedAt, 0u);
        float peak = 0.0f;
        for (std::size_t i = restartedAt; i < output.size(); ++i) {
            peak = std::max(peak, std::fabs(output[i]));
        }
        EXPECT_EQ(peak, 0.0f) << "layout " << layout;
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// A non-finite input value goes through the time-domain crossovers and the input's
// high-pass too, whose recursive states would otherwise keep it for good: a few blocks
// later the output is finite again and carries the tone at its level.
TEST(MultibandRestart, NonFiniteInputLeavesNoTraceInTheRecursiveFilters) {
    auto stage = Make(11, 11);
    stage->overlapShift = 1;
    stage->ConfigureBlocks(1);
    stage->levelControlOff = true;
    stage->lowBandHighpassOn = true;
    stage->highpassHz = 20.0f;
    std::vector<float> input = Frames(60000);
    AddSine(input, 100.0, 8000.0, 8000.0);
    input[2 * 20000] = std::numeric_limits<float>::infinity();
    input[2 * 20000 + 1] = std::nanf("");
    const std::vector<float> output = Stream(*stage, input);
    EXPECT_GT(stage->timeDomainCrossovers, 0);
    const int from = 40000, to = 60000;
    for (int p = from; p < to; ++p) {
        ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p)])) << p;
        ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p) + 1])) << p;
    }
    EXPECT_NEAR(Amplitude(output, 0, 100.0, from, to), 8000.0, 80.0);
    EXPECT_NEAR(Amplitude(output, 1, 100.0, from, to), 8000.0, 80.0);
}

// A band whose gain state turned non-finite restarts from its starting state: within a few
// blocks the output is finite again and carries the tone.
TEST(MultibandRestart, NonFiniteBandStateStartsOver) {
    for (const int layout : {3, 11}) {
        auto stage = Make(11, layout);
        std::vector<float> input = Frames(60000);
        AddSine(input, 100.0, 8000.0, 8000.0);
        const std::vector<float> output = Stream(*stage, input, [&] {
            if (stage->meterBlocks[1] == 20) { // about frame 20000
                stage->gain[1][0] = std::nanf("");
                stage->recovery[1][1] = std::numeric_limits<float>::infinity();
                stage->slowEnvelope[1][1] = std::nanf("");
            }
        });
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(std::isfinite(stage->gain[1][c])) << layout;
            EXPECT_TRUE(std::isfinite(stage->recovery[1][c])) << layout;
        }
        const int from = 40000, to = 60000;
        for (int p = from; p < to; ++p) {
            ASSERT_TRUE(std::isfinite(output[2 * static_cast<std::size_t>(p)])) << p;
        }
        EXPECT_GT(Amplitude(output, 0, 100.0, from, to), 1000.0) << layout;
        EXPECT_GT(Amplitude(output, 1, 100.0, from, to), 1000.0) << layout;
    }
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// ---- the vectorised level control against its plain reference ----

enum class LevelMode { levels, clipping, boost, limiting, boostOnly };

struct LevelControlCase {
    int layout;
    LevelMode mode;
};

std::string LevelControlCaseName(const ::testing::TestParamInfo<LevelControlCase>& info) {
    static const char* const kModes[] = {"Levels", "Clipping", "Boost", "Limiting", "BoostOnly"};
    return "Layout" + std::to_string(info.param.layout) + kModes[static_cast<int>(info.param.mode)];
}

void PrintTo(const LevelControlCase& c, std::ostream* os) {
    *os << "layout " << c.layout << ", mode " << static_cast<int>(c.mode);
}

void SetUpLevelMode(MultibandDynamics& stage, LevelMode mode) {
    stage.ConfigureBlocks(1);
    switch (mode) {
    case LevelMode::levels:
        break;
    case LevelMode::clipping:
        stage.clippingOn = true;
        for (int b = 1; b <= stage.BandCount(); ++b) {
            stage.clipRatio[b] = 1.2f;
            stage.downSpeed[b] = 0.002f; // slow enough to leave peaks above the clip level
        }
        break;
    case LevelMode::boost:
        stage.boostOn = true;
        stage.boostMaxAmplification = 2.5f;
        stage.boostNeverReduce = false;
        stage.boostMultiplier = 1.2f;
        break;
    case LevelMode::limiting:
        stage.sumLimitValue = 0.3f;
        break;
    case LevelMode::boostOnly:
        stage.boostOn = true;
        stage.levelControlOff = true;
        stage.boostMaxAmplification = -1.0f; // unlimited
        break;
    }
    for (int b = 1; b <= stage.BandCount(); ++b) {
        stage.effectiveTarget[b] = stage.targetLevel[b];
        stage.upSpeed[b] *= 40.0f; // recovery that shows within a few blocks
    }
}

int FirstDifference(const float* a, const float* b, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return i;
        }
    }
    return -1;
}

class LevelControlReferenceTest : public ::testing::TestWithParam<LevelControlCase> {};

// Random band signals, loud in some bands and blocks and quiet in others, so that gains
// reduce, recover, clip and boost: the kernel and the reference agree bit for bit in every
// output value and every piece of running state, block after block.
TEST_P(LevelControlReferenceTest, AgreesBitForBitOnRandomBands) {
    const LevelControlCase& c = GetParam();
    auto vectorised = Make(10, c.layout);
    auto reference = Make(10, c.layout);
    SetUpLevelMode(*vectorised, c.mode);
    SetUpLevelMode(*reference, c.mode);
    const int count = vectorised->BandCount();
    const int floats = 2 * (vectorised->fftSize - vectorised->overlap);
    Noise noise(0x5eed0000u + static_cast<std::uint32_t>(c.layout));
    bool reduced = false, recovered = false;
    int clipped = 0;
    for (int block = 0; block < 8; ++block) {
        for (int b = 1; b <= count; ++b) {
            // Levels from a fifth to four times the band's target, changing every block.
            const float loudness = 0.2f + 3.8f * static_cast<float>((b * 7 + block * 3) % 8) / 7.0f;
            const float scale = loudness * std::max(vectorised->targetLevel[b], 100.0f);
            for (int i = 0; i < floats; ++i) {
                const float x = scale * noise.Next();
                vectorised->bandTime[b][i] = x;
                reference->bandTime[b][i] = x;
            }
        }
        float gainsBefore[MultibandDynamics::kBandSlots];
        for (int b = 1; b <= count; ++b) {
            gainsBefore[b] = vectorised->gain[b][0];
        }
        vectorised->ControlLevels();
        reference->ControlLevelsReference();

        for (int b = 1; b <= count; ++b) {
            const std::string where =
                "block " + std::to_string(block) + " band " + std::to_string(b);
            EXPECT_EQ(FirstDifference(vectorised->bandOutput[b], reference->bandOutput[b], floats),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->gain[b], reference->gain[b], 2), -1) << where;
            EXPECT_EQ(FirstDifference(vectorised->recovery[b], reference->recovery[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->boostGain[b], reference->boostGain[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->boostRecovery[b], reference->boostRecovery[b], 2),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->slowEnvelope[b], reference->slowEnvelope[b], 2),
                      -1)
                << where;
            EXPECT_EQ(
                FirstDifference(vectorised->mediumEnvelope[b], reference->mediumEnvelope[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->fastEnvelope[b], reference->fastEnvelope[b], 2),
                      -1)
                << where;
            EXPECT_EQ(FirstDifference(vectorised->clipPeakA[b], reference->clipPeakA[b], 2), -1)
                << where;
            EXPECT_EQ(FirstDifference(&vectorised->sumPeak[b], &reference->sumPeak[b], 1), -1)
                << where;
            EXPECT_EQ(vectorised->clipCount[b], reference->clipCount[b]) << where;
            clipped += vectorised->clipCount[b];
            reduced = reduced || vectorised->gain[b][0] < 0.99f * gainsBefore[b];
            recovered = recovered || vectorised->gain[b][0] > gainsBefore[b];
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(vectorised->boostSumLevel[ch], reference->boostSumLevel[ch]);
            EXPECT_EQ(vectorised->boostDifferenceLevel[ch], reference->boostDifferenceLevel[ch]);
            EXPECT_EQ(vectorised->boostBoostedLevel[ch], reference->boostBoostedLevel[ch]);
        }
    }
    // The signals did drive the paths under comparison.
    if (c.mode != LevelMode::boostOnly) {
        EXPECT_TRUE(reduced) << "no band gain was reduced";
        EXPECT_TRUE(recovered) << "no band gain recovered";
    } else {
        EXPECT_GT(vectorised->boostBoostedLevel[0], vectorised->boostDifferenceLevel[0]);
    }
    if (c.mode == LevelMode::clipping) {
        EXPECT_GT(clipped, 0) << "nothing clipped";
    }
}

std::vector<LevelControlCase> EveryLayoutAndMode() {
    std::vector<LevelControlCase> cases;
    for (int layout = 2; layout <= MultibandDynamics::kBandSlots; ++layout) {
        for (const LevelMode mode : {LevelMode::levels, LevelMode::clipping, LevelMode::boost,
                                     LevelMode::limiting, LevelMode::boostOnly}) {
            cases.push_back({layout, mode});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Multiband, LevelControlReferenceTest,
                         ::testing::ValuesIn(EveryLayoutAndMode()), LevelControlCaseName);

} // namespace
} // namespace quorvane
