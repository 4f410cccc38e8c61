// The multiband stage's spectrum options, its high-pass and noise-gate uses, the band each
// octave lands in, the sidebands of its block rate and its defaults per layout.

#include "MultibandTestSupport.h"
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

using test::PrintTo;

using namespace multiband_test;

// ---- spectrum options ----

struct OptionCase {
    std::string name;
    int layout;
    double hz;
    double expectedGain;
    std::function<void(MultibandDynamics&)> configure;
};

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
