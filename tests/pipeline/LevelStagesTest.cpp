// The level stages in the whole chain: bass protection, final limiter, extra loudness and the
// level guard, as the run loop drives them.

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

using test::PrintTo;

// Primes the chain as the run loop does, then runs `input` through it.
std::vector<float> RunChain(Processor& p, const std::vector<float>& input, float rate) {
    float v = 0.0f;
    p.ProcessSample(v, rate, true);
    for (int i = 1; i < 20000; ++i) {
        v = 0.0f;
        p.ProcessSample(v, rate, false);
    }
    std::vector<float> output(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        v = input[i];
        p.ProcessSample(v, rate, false);
        output[i] = v;
    }
    return output;
}

// The output of `input` aligned with it: the chain runs on silence until the latency is out.
std::vector<float> RunAligned(Processor& p, std::vector<float> input, float rate) {
    float v = 0.0f;
    p.ProcessSample(v, rate, true);
    const auto latency = static_cast<std::size_t>(p.Latency());
    input.resize(input.size() + latency, 0.0f);
    std::vector<float> output = RunChain(p, input, rate);
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(latency));
    return output;
}

std::vector<float> Programme(double seconds, float gain, bool dense = false) {
    const std::vector<std::int16_t> values =
        dense ? MakeDenseProgramme(seconds, 44100) : MakeProgramme(seconds, 44100);
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = gain * values[i];
    }
    return out;
}

// Pink noise (Kellett's filter on white noise) in steps of 2 dB from -30 to -4 dBFS RMS.
std::vector<float> PinkNoiseSteps(double secondsPerStep) {
    std::vector<float> out;
    unsigned state = 1u;
    double b[7] = {};
    const auto frames = static_cast<std::size_t>(secondsPerStep * 44100.0);
    for (int db = -30; db <= -4; db += 2) {
        // The filter's output has an RMS of about 0.2 for white noise of RMS 0.577.
        const double gain = std::pow(10.0, db / 20.0) * 32767.0 / 0.2;
        for (std::size_t i = 0; i < 2 * frames; ++i) {
            state = state * 1664525u + 1013904223u;
            const double w =
                static_cast<double>(static_cast<int>(state >> 8) - (1 << 23)) / 8388608.0;
            b[0] = 0.99886 * b[0] + w * 0.0555179;
            b[1] = 0.99332 * b[1] + w * 0.0750759;
            b[2] = 0.96900 * b[2] + w * 0.1538520;
            b[3] = 0.86650 * b[3] + w * 0.3104856;
            b[4] = 0.55000 * b[4] + w * 0.5329522;
            b[5] = -0.7616 * b[5] - w * 0.0168980;
            const double pink =
                (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362) * 0.11;
            b[6] = w * 0.115926;
            out.push_back(static_cast<float>(pink * gain));
        }
    }
    return out;
}

// Largest |value|; a value beyond 32766.5 could reach 32767 after the dither of the 16-bit
// conversion.
float Peak(const std::vector<float>& values) {
    float peak = 0.0f;
    for (const float v : values) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

// One biquad section, direct form I.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    double Step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Loudness as BS.1770 weighs it, ungated (the test programmes never pause): the K-weighting
// (a +4 dB shelf above 1.7 kHz and a high-pass at 38 Hz, designed at the stream's rate),
// mean square summed over both channels, in LUFS.
double Loudness(const std::vector<float>& values, double rate = 44100.0) {
    const auto shelf = [rate] {
        const double k = std::tan(M_PI * 1681.974450955533 / rate);
        const double q = 0.7071752369554196;
        const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        return Biquad{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                      (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                      (1.0 - k / q + k * k) / a0};
    };
    const auto highPass = [rate] {
        const double k = std::tan(M_PI * 38.13547087602444 / rate);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        return Biquad{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    };
    Biquad filters[2][2] = {{shelf(), highPass()}, {shelf(), highPass()}};
    double energy = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Biquad* f = filters[i & 1];
        const double y = f[1].Step(f[0].Step(values[i] / 32768.0));
        energy += y * y;
    }
    return -0.691 + 10.0 * std::log10(2.0 * energy / static_cast<double>(values.size()));
}

struct LoudCase {
    const char* name;
    std::vector<float> (*make)();
};

class DefaultsOnLoudProgrammes : public ::testing::TestWithParam<LoudCase> {};

// With the built-in defaults the final limiter holds loud programmes below full scale: no
// value reaches the 16-bit limits.
TEST_P(DefaultsOnLoudProgrammes, StayOffThe16BitLimits) {
    auto p = std::make_unique<Processor>();
    const std::vector<float> output = RunChain(*p, GetParam().make(), 44100.0f);
    EXPECT_LT(Peak(output), 32766.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, DefaultsOnLoudProgrammes,
    ::testing::Values(LoudCase{"DemoRaisedBy12dB", [] { return Programme(12.0, 3.98f); }},
                      LoudCase{"PinkNoiseFromMinus30ToMinus4dBFS",
                               [] { return PinkNoiseSteps(0.6); }},
                      LoudCase{"DenseProgramme", [] { return Programme(10.0, 1.0f, true); }}),
    test::CaseName());

// Each step of "Extra loudness" (1, the default, to 4) is louder than the one before, and none
// reaches the limits. The top step gains least: much of what it adds are peaks between the
// samples, which the true-peak ceiling takes back.
TEST(ExtraLoudnessSteps, EachIsLouderAndStaysOffThe16BitLimits) {
    for (const bool dense : {false, true}) {
        const std::vector<float> input = Programme(6.0, 1.0f, dense);
        double previous = -100.0;
        for (const float extra : {0.0f, 1.0f, 2.0f, 3.0f}) {
            auto p = std::make_unique<Processor>();
            p->parameters.extraLoudness = extra;
            std::vector<float> output = RunAligned(*p, input, 44100.0f);
            // Judge the programme after the stages have settled.
            output.erase(output.begin(), output.begin() + 2 * 44100);
            const double level = Loudness(output);
            EXPECT_GT(level, previous + (extra < 3.0f ? 0.5 : 0.3))
                << "dense " << dense << ", extra loudness " << extra;
            EXPECT_LT(Peak(output), 32766.5f) << "dense " << dense << ", extra loudness " << extra;
            previous = level;
        }
    }
}

struct HighRateCase {
    const char* name;
    float rate;          // Hz: the chain decimates by 2 or by 4
    bool dense;          // the denser programme, else the demo programme
    float extraLoudness; // the file's "Extra loudness" minus 1
};

class HighRatesOnLoudProgrammes : public ::testing::TestWithParam<HighRateCase> {};

// At the rates the chain decimates, the hold and the interpolation filter rebuild the values
// between the processed ones, inter-sample peaks included: the level guard's ceiling must
// hold after them too.
TEST_P(HighRatesOnLoudProgrammes, StayOffThe16BitLimits) {
    const HighRateCase& c = GetParam();
    const auto rate = static_cast<int>(c.rate);
    const std::vector<std::int16_t> values =
        c.dense ? MakeDenseProgramme(10.0, rate) : MakeProgramme(10.0, rate);
    const std::vector<float> input(values.begin(), values.end());
    auto p = std::make_unique<Processor>();
    p->parameters.extraLoudness = c.extraLoudness;
    const std::vector<float> output = RunAligned(*p, input, c.rate);
    ASSERT_GT(p->rates.decimation, 1);
    EXPECT_LT(Peak(output), 32766.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, HighRatesOnLoudProgrammes,
    ::testing::Values(HighRateCase{"DemoDefaultsAt96k", 96000.0f, false, 0.0f},
                      HighRateCase{"DenseExtraLoudness3At96k", 96000.0f, true, 2.0f},
                      HighRateCase{"DenseExtraLoudness3At192k", 192000.0f, true, 2.0f}),
    test::CaseName());

struct ImpulseCase {
    const char* name;
    int quality;
    float rate;
};

class LevelStagesImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// Every level stage on (bass protection with both options, deep-bass protection, pre-limiter,
// final limiter, extra loudness with its pre-processor, the level guard): an impulse leaves
// exactly the reported latency later, so the run loop's compensation aligns the output.
TEST_P(LevelStagesImpulse, LeavesExactlyAtTheReportedLatency) {
    const ImpulseCase& c = GetParam();
    auto p = std::make_unique<Processor>();
    ConfigurePassThrough(*p);
    Parameters& a = p->parameters;
    a.quality = c.quality;
    a.finalLimiterEnabled = true;
    a.extraLoudness = 2.5f;
    a.bassProtectionEnabled = true;
    a.bassProtectionTwoSteps = true;
    a.bassProtectionDeepBassBoost = 50.0f;
    a.deepBassProtectionEnabled = true;
    // The chain's latency grows with the rate: 4.5 s of audio hold it at every rate.
    std::vector<float> input(static_cast<std::size_t>(9.0f * c.rate), 0.0f);
    input[0] = 8000.0f;
    const std::vector<float> output = RunChain(*p, input, c.rate);
    ASSERT_TRUE(p->switches.bassProtectionStage && p->switches.deepBassBoost &&
                p->switches.deepBassProtectionStage && p->switches.finalLimiterStage &&
                p->switches.preLimiterStage && p->switches.extraLoudness > 0.0f);
    EXPECT_EQ(p->switches.bassTwoSteps, c.quality == 0);
    EXPECT_TRUE(p->extraLoudnessClipper->preProcessorOn);
    const auto latency = static_cast<std::size_t>(p->Latency());
    ASSERT_LT(latency, output.size());
    std::size_t peak = 0;
    for (std::size_t i = 0; i < output.size(); i += 2) {
        if (std::fabs(output[i]) > std::fabs(output[peak])) {
            peak = i;
        }
    }
    EXPECT_EQ(peak, latency);
    EXPECT_GT(std::fabs(output[peak]), 4000.0f);
}

INSTANTIATE_TEST_SUITE_P(Modes, LevelStagesImpulse,
                         ::testing::Values(ImpulseCase{"Quality0At44k1", 0, 44100.0f},
                                           ImpulseCase{"Quality0At48k", 0, 48000.0f},
                                           ImpulseCase{"Quality1At44k1", 1, 44100.0f},
                                           ImpulseCase{"Quality1At48k", 1, 48000.0f},
                                           ImpulseCase{"Quality1At96k", 1, 96000.0f}),
                         test::CaseName());

// Whether both objects of a clipper pair have processed a block since the chain started.
bool Ran(const Processor& p, ClipPairRole role) {
    const ClipperPair pair = p.ClipPair(role);
    return pair.first->OutputStarted() && pair.second->OutputStarted();
}

// Quality 1 leaves out the second pair (and the second high smoothing and the top low-pass);
// quality 0 runs all five.
TEST(ExtraLoudnessPairs, QualityOneUsesPairsOneThreeFourAndFive) {
    for (const int quality : {0, 1}) {
        auto p = std::make_unique<Processor>();
        p->parameters.quality = quality;
        p->parameters.extraLoudness = 1.0f;
        RunChain(*p, Programme(1.0, 1.0f), 44100.0f);
        const ExtraLoudnessClipper& xl = *p->extraLoudnessClipper;
        EXPECT_TRUE(Ran(*p, ClipPairRole::extraLoudness1)) << quality;
        EXPECT_EQ(Ran(*p, ClipPairRole::extraLoudness2), quality == 0);
        EXPECT_TRUE(Ran(*p, ClipPairRole::extraLoudness3)) << quality;
        EXPECT_TRUE(Ran(*p, ClipPairRole::extraLoudness4)) << quality;
        EXPECT_TRUE(Ran(*p, ClipPairRole::extraLoudness5)) << quality;
        EXPECT_EQ(xl.highSmooth2->OutputStarted(), quality == 0);
        EXPECT_EQ(xl.topLowpass->OutputStarted(), quality == 0);
        const int pairs = xl.clipPairs[0].LatencyFloats() + xl.clipPairs[2].LatencyFloats() +
                          xl.clipPairs[3].LatencyFloats() + xl.clipPairs[4].LatencyFloats() +
                          (quality == 0 ? xl.clipPairs[1].LatencyFloats() : 0);
        EXPECT_EQ(xl.Latency(), xl.xlDelay + pairs);
    }
}

struct MovedCase {
    const char* name;
    int quality;
    bool lowLatency;
};

class ExtraLoudnessMoved : public ::testing::TestWithParam<MovedCase> {};

// At quality 2 or more, or in low-latency mode, the extra-loudness clipper never runs: the
// final limiter takes the raise into its pre-amp and runs its band split, and the programme
// still comes out louder than without extra loudness.
TEST_P(ExtraLoudnessMoved, IntoTheFinalLimitersPreAmp) {
    const MovedCase& c = GetParam();
    const std::vector<float> input = Programme(5.0, 1.0f);
    double levels[2] = {};
    for (const float extra : {0.0f, 1.0f}) {
        auto p = std::make_unique<Processor>();
        p->parameters.quality = c.quality;
        p->parameters.lowLatency = c.lowLatency;
        p->parameters.extraLoudness = extra;
        std::vector<float> output = RunAligned(*p, input, 44100.0f);
        output.erase(output.begin(), output.begin() + 44100);
        levels[extra > 0.0f ? 1 : 0] = Loudness(output);
        EXPECT_LT(Peak(output), 32766.5f);
        EXPECT_EQ(p->switches.extraLoudness, 0.0f);
        EXPECT_EQ(p->extraLoudnessClipper->clipPairs[0].first->OutputStarted(), false);
        EXPECT_EQ(p->finalLimiter->inputGain, extra + 1.0f);
        // Band split: always at quality 0 and 1, above only as the alternate limiter.
        EXPECT_EQ(p->finalLimiter->bandSplit, c.quality <= 1 || extra > 0.0f);
    }
    EXPECT_GT(levels[1], levels[0] + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExtraLoudnessMoved,
                         ::testing::Values(MovedCase{"Quality2", 2, false},
                                           MovedCase{"Quality3", 3, false},
                                           MovedCase{"LowLatency", 1, true}),
                         test::CaseName());

struct PresetCase {
    const char* name;
    void (*configure)(Parameters&);
};

class LevelStagesBatched : public ::testing::TestWithParam<PresetCase> {};

// The per-value stages take each block of the block stage object by object; value by value,
// their reference, they must give the same output bit for bit.
TEST_P(LevelStagesBatched, GiveTheSameOutputAsValueByValue) {
    const std::vector<float> input = Programme(4.0, 2.0f, true);
    std::vector<float> outputs[2];
    for (const bool batched : {false, true}) {
        auto p = std::make_unique<Processor>();
        GetParam().configure(p->parameters);
        p->batchLevelStages = batched;
        outputs[batched ? 1 : 0] = RunChain(*p, input, 44100.0f);
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    for (std::size_t i = 0; i < outputs[0].size(); ++i) {
        ASSERT_EQ(outputs[0][i], outputs[1][i]) << GetParam().name << " at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, LevelStagesBatched,
                         ::testing::Values(PresetCase{"Defaults", [](Parameters&) {}},
                                           PresetCase{"LoudAtQuality0",
                                                      [](Parameters& a) {
                                                          a.quality = 0;
                                                          a.extraLoudness = 2.0f;
                                                          a.bassProtectionTwoSteps = true;
                                                          a.bassProtectionDeepBassBoost = 50.0f;
                                                          a.singlebandEnabled = true;
                                                          a.outputFilterEnabled = true;
                                                      }},
                                           PresetCase{"DifferencesAtQuality1",
                                                      [](Parameters& a) {
                                                          a.extraLoudness = 2.5f;
                                                          a.finalLimiterDifference = true;
                                                          a.deepBassProtectionDifference = true;
                                                      }}),
                         test::CaseName());

// A stage switched off and on again starts from silence, not from what its buffers held.
TEST(LevelStages, SwitchedBackOnStartFromSilence) {
    auto p = std::make_unique<Processor>();
    p->parameters.extraLoudness = 2.0f;
    RunChain(*p, Programme(3.0, 1.0f), 44100.0f);
    p->parameters.extraLoudness = 0.0f;
    p->parameters.finalLimiterEnabled = false;
    RunChain(*p, std::vector<float>(20000, 0.0f), 44100.0f);
    p->parameters.extraLoudness = 2.0f;
    p->parameters.finalLimiterEnabled = true;
    const std::vector<float> output = RunChain(*p, std::vector<float>(200000, 0.0f), 44100.0f);
    EXPECT_LT(Peak(output), 1.0f);
}

} // namespace
} // namespace quorvane
