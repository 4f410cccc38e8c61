// The chain as a whole: delay, alignment, stage latencies, rates, instance independence.

#include "pipeline/Processor.h"
#include "support/CaseName.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs values through the chain as the run loop does: refresh on the first call.
std::vector<float> RunChain(Processor& p, const std::vector<float>& input, float rate,
                            bool first = true) {
    std::vector<float> output(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        float v = input[i];
        p.ProcessSample(v, rate, first && i == 0);
        output[i] = v;
    }
    return output;
}

std::vector<float> Noise(std::size_t values, unsigned seed) {
    std::vector<float> out(values);
    unsigned state = seed;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int>(state >> 16) - 32768) * 0.5f;
    }
    return out;
}

TEST(Processor, WithEveryStageOffTheOutputIsTheInputDelayedBy64TimesThePostAmplifier) {
    Processor p;
    ConfigurePassThrough(p);
    p.parameters.postAmplifier = 0.5f;
    const std::vector<float> input = Noise(20000, 1);
    const std::vector<float> output = RunChain(p, input, 44100.0f);
    EXPECT_EQ(p.Latency(), 64);
    // The first 64 calls hand each value straight back: there is no previous block yet.
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_FLOAT_EQ(output[i], input[i] * 0.5f) << i;
    }
    // Afterwards the block stage delays by 64 values; the 1e-9 offset is far below a float step.
    for (std::size_t i = 64; i < input.size(); ++i) {
        ASSERT_NEAR(output[i], input[i - 64] * 0.5f, 1e-6f) << i;
    }
}

// The index of the largest |value| on the channel of `start`.
std::size_t PeakIndex(const std::vector<float>& values, std::size_t start) {
    std::size_t best = start;
    for (std::size_t i = start; i < values.size(); i += 2) {
        if (std::fabs(values[i]) > std::fabs(values[best])) {
            best = i;
        }
    }
    return best;
}

// The stereo image on with settings that change it.
void EnableImage(Processor& p) {
    p.parameters.stereoEnabled = true;
    p.parameters.imageEnabled = true;
    StereoImageProcessor& image = *p.imageProcessor;
    image.phaseAmplifier = 1.6f;
    image.maxAngle = 1.0f;
    image.maxSeparation = 0.3f;
    image.widthAmplifier = 1.3f;
    // No channel delay: it would move the left channel's impulse.
    p.channelDelayBlock->delayOn = false;
    p.channelDelayBlock->delaySeconds = 0.0f;
}

struct LatencyCase {
    const char* name;
    void (*configure)(Processor&);
    int (*expectedExtra)(const Processor&); // beyond the block stage, in values
};

class StageLatency : public ::testing::TestWithParam<LatencyCase> {};

// An impulse must leave the chain exactly the reported latency later, so that the run loop's
// compensation lines the output up with the input.
TEST_P(StageLatency, ImpulseLeavesExactlyTheReportedLatencyLater) {
    Processor p;
    ConfigurePassThrough(p);
    GetParam().configure(p);
    RunChain(p, std::vector<float>(20000, 0.0f), 44100.0f);
    const int latency = p.Latency();
    const int expected = 64 + GetParam().expectedExtra(p);
    EXPECT_EQ(latency, expected);
    std::vector<float> input(static_cast<std::size_t>(latency) + 4000, 0.0f);
    input[0] = 20000.0f;
    const std::vector<float> output = RunChain(p, input, 44100.0f, false);
    EXPECT_EQ(PeakIndex(output, 0), static_cast<std::size_t>(latency));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StageLatency,
    ::testing::Values(
        LatencyCase{"NothingOn", [](Processor&) {}, [](const Processor&) { return 0; }},
        LatencyCase{"OutputFilter", [](Processor& p) { p.parameters.outputFilterEnabled = true; },
                    [](const Processor& p) { return p.outputFilter->latencyFloats; }},
        LatencyCase{"FinalLimiterWithPreLimiter",
                    [](Processor& p) { p.parameters.finalLimiterEnabled = true; },
                    [](const Processor& p) {
                        // pre-limiter, band split, the three pairs, the level guard, the
                        // true-peak ceiling (66 frames of look-ahead, 6 of interpolation, the
                        // frame it waits for)
                        EXPECT_EQ(p.finalLimiter->Latency(), 6144 + 4096 + 4096 + 512);
                        EXPECT_EQ(p.truePeakLimiter->LatencyFrames(), 66 + 6 - 1);
                        return 2048 + p.finalLimiter->Latency() + 1024 + 2 * (66 + 6);
                    }},
        LatencyCase{"SinglebandCompressor",
                    [](Processor& p) { p.parameters.singlebandEnabled = true; },
                    [](const Processor&) { return 0; }},
        // The delay is kept with the stage off, and the programme really is delayed by it.
        LatencyCase{"PreCompressorDelayWithStageOff",
                    [](Processor& p) { p.parameters.preCompressorDelay = true; },
                    [](const Processor& p) { return p.preCompressor->latencyFloats + 4096; }},
        LatencyCase{"PreCompressorDelayWithoutPeakRemoval",
                    [](Processor& p) {
                        p.parameters.preCompressorDelay = true;
                        p.parameters.removeRemainingLoudPeaks = false;
                    },
                    [](const Processor& p) { return p.preCompressor->latencyFloats; }},
        LatencyCase{"MultibandCompressor",
                    [](Processor& p) { p.parameters.multibandEnabled = true; },
                    [](const Processor& p) { return p.multibandCompressor->latencyFloats; }},
        LatencyCase{"StereoImage",
                    [](Processor& p) {
                        EnableImage(p);
                        p.parameters.azimuthEnabled = false;
                    },
                    [](const Processor& p) { return p.imageProcessor->latencyFloats; }},
        // The image after the stereo boost, the boost's reverb protection and the azimuth
        // correction ahead of them all in the path at once.
        LatencyCase{"ImageAfterTheBoostWithReverbProtection",
                    [](Processor& p) {
                        EnableImage(p);
                        p.parameters.stereoBoostEnabled = true;
                        p.parameters.reverbProtectionEnabled = true;
                        p.imageProcessor->azimuthLimit = 40.0f;
                        p.imageProcessor->azimuthSpeed = 10.0f;
                    },
                    [](const Processor& p) {
                        EXPECT_TRUE(p.switches.imageStage2 && p.switches.reverbProtectionStage);
                        return p.imageProcessor->latencyFloats + p.stereoBoost->latencyFloats +
                               p.reverbReference->latencyFloats + p.imageProcessor2->latencyFloats;
                    }}),
    test::CaseName());

// The refresh path hands the image to the instance that runs it: the first one alone, or,
// when the image must follow the stereo boost, the second one with the first one's settings
// while the first one only corrects the azimuth. The reverb protection's pair is linked.
TEST(Processor, ImageSettingsGoToTheInstanceThatRunsThem) {
    Processor p;
    ConfigurePassThrough(p);
    EnableImage(p);
    p.imageProcessor->azimuthLimit = 30.0f;
    RunChain(p, std::vector<float>(2000, 0.0f), 44100.0f);
    EXPECT_TRUE(p.switches.imageStage && !p.switches.imageStage2);
    EXPECT_TRUE(p.imageProcessor->imageOn && p.imageProcessor->azimuthOn);
    EXPECT_FALSE(p.imageProcessor2->imageOn || p.imageProcessor2->azimuthOn);

    p.parameters.stereoBoostEnabled = true;
    p.parameters.reverbProtectionEnabled = true;
    p.parameters.azimuthEnabled = false;
    p.settingsChanged = true;
    RunChain(p, std::vector<float>(20000, 0.0f), 44100.0f);
    EXPECT_TRUE(p.switches.imageStage && p.switches.imageStage2);
    EXPECT_FALSE(p.imageProcessor->imageOn);
    EXPECT_FALSE(p.imageProcessor->azimuthAllowed) << "the azimuth switch is off";
    EXPECT_TRUE(p.imageProcessor2->imageOn && !p.imageProcessor2->azimuthOn);
    EXPECT_EQ(p.imageProcessor2->phaseAmplifier, 1.6f);
    EXPECT_EQ(p.imageProcessor2->widthAmplifier, 1.3f);
    EXPECT_EQ(p.imageProcessor2->maxSeparation, 0.3f);
    EXPECT_EQ(p.imageProcessor2->latencyFloats, 1984);
    EXPECT_TRUE(p.reverbReference->outputByPartner);
    EXPECT_EQ(p.reverbRestorer->partnerSpectrum, p.reverbReference->spectrum.get());
    EXPECT_TRUE(p.reverbRestorer->rangesOn);
    EXPECT_TRUE(p.reverbRestorer->OutputStarted()) << "the restorer has processed blocks";
}

struct ChannelDelayCase {
    const char* name;
    float seconds;
    float rate;
    int leftFrames;  // expected delay of the left channel, frames
    int rightFrames; // and of the right channel
};

class ChannelDelay : public ::testing::TestWithParam<ChannelDelayCase> {};

TEST_P(ChannelDelay, DelaysOneChannelByWholeFrames) {
    const ChannelDelayCase& c = GetParam();
    Processor p;
    ConfigurePassThrough(p);
    p.parameters.stereoEnabled = true;
    p.parameters.azimuthEnabled = true;
    p.channelDelayBlock->delayOn = true;
    p.channelDelayBlock->delaySeconds = c.seconds;
    RunChain(p, std::vector<float>(20000, 0.0f), c.rate);
    // The azimuth switch also puts the image processor into the path (with no limit it
    // corrects nothing).
    const int latency = 64 + p.imageProcessor->latencyFloats;
    ASSERT_EQ(p.Latency(), latency);
    std::vector<float> input(
        static_cast<std::size_t>(latency + 200 + 2 * std::max(c.leftFrames, c.rightFrames)), 0.0f);
    input[0] = 10000.0f;  // left
    input[1] = -10000.0f; // right, same frame
    const std::vector<float> output = RunChain(p, input, c.rate, false);
    EXPECT_EQ(PeakIndex(output, 0), static_cast<std::size_t>(latency + 2 * c.leftFrames));
    EXPECT_EQ(PeakIndex(output, 1), static_cast<std::size_t>(latency + 1 + 2 * c.rightFrames));
}

INSTANTIATE_TEST_SUITE_P(
    Delays, ChannelDelay,
    ::testing::Values(ChannelDelayCase{"RightTenMsAt44k1", -0.01f, 44100.0f, 0, 441},
                      ChannelDelayCase{"RightTenMsAt48k", -0.01f, 48000.0f, 0, 480},
                      ChannelDelayCase{"LeftSixMsAt44k1", 0.006f, 44100.0f, 264, 0},
                      ChannelDelayCase{"OneMsIsNone", 0.001f, 44100.0f, 0, 0},
                      ChannelDelayCase{"LongestIsBounded", -1.0f, 44100.0f, 0, 17639},
                      // Far beyond the int range: bounded before the conversion.
                      ChannelDelayCase{"BeyondIntRangeIsBounded", 1e38f, 44100.0f, 17639, 0}),
    test::CaseName());

TEST(Processor, HighRatesRunThroughTheDecimatingPathAndKeepTheFrequency) {
    Processor p;
    ConfigurePassThrough(p);
    constexpr float kRate = 96000.0f;
    constexpr std::size_t kFrames = 96000;
    std::vector<float> input(2 * kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const float v = static_cast<float>(
            10000.0 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(f) / kRate));
        input[2 * f] = v;
        input[2 * f + 1] = -v;
    }
    const std::vector<float> output = RunChain(p, input, kRate);
    EXPECT_EQ(p.rates.decimation, 2);
    EXPECT_EQ(p.Latency(),
              128 + p.decimationFilter->latencyFloats + p.interpolationFilter->latencyFloats);
    // Over the last half second: a 1 kHz sine crosses zero 1000 times and keeps its level
    // (the band limit at fs/4 - 300 Hz leaves 1 kHz untouched).
    int crossings = 0;
    double energy = 0.0;
    const std::size_t from = kFrames / 2;
    for (std::size_t f = from + 1; f < kFrames; ++f) {
        const float a = output[2 * (f - 1)], b = output[2 * f];
        crossings += (a < 0.0f) != (b < 0.0f);
        energy += static_cast<double>(b) * b;
    }
    EXPECT_NEAR(crossings, 1000, 4);
    const double rms = std::sqrt(energy / static_cast<double>(kFrames - from - 1));
    EXPECT_NEAR(rms, 10000.0 / std::sqrt(2.0), 0.05 * 10000.0 / std::sqrt(2.0));
}

// No hidden shared state: two processors interleaved call by call give exactly what each
// gives alone.
TEST(Processor, InstancesAreIndependent) {
    const std::vector<std::int16_t> programme = MakeProgramme(0.5, 44100);
    const std::vector<float> a(programme.begin(), programme.end());
    std::vector<float> b = Noise(a.size(), 7);
    Processor aloneA, aloneB;
    const std::vector<float> expectedA = RunChain(aloneA, a, 44100.0f);
    const std::vector<float> expectedB = RunChain(aloneB, b, 44100.0f);
    auto first = std::make_unique<Processor>();
    auto second = std::make_unique<Processor>();
    for (std::size_t i = 0; i < a.size(); ++i) {
        float x = a[i], y = b[i];
        first->ProcessSample(x, 44100.0f, i == 0);
        second->ProcessSample(y, 44100.0f, i == 0);
        ASSERT_EQ(x, expectedA[i]) << i;
        ASSERT_EQ(y, expectedB[i]) << i;
    }
}

} // namespace
} // namespace quorvane
