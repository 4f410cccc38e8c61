// The FM transmitter in the chain, measured as a receiver would: the composite of the direct
// output at 192 kHz (a 48 kHz stream oversampled four times), and the composite a file run
// returns at the stream rate.

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "support/CaptureSink.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "MultiplexReceiver.h"
#include "support/CaseName.h"

namespace quorvane {
namespace {

using test::PrintTo;

constexpr float kStreamRate = 48000.0f;
constexpr double kMpxRate = 192000.0;
constexpr double kFullScale = 32767.0;
constexpr int kPrerollValues = 20000;

using test::CaptureSink;

// A source whose symbol is a constant: the RDS part of the composite is then a plain 57 kHz
// carrier of the RDS volume, easy to measure beside the programme.
class ConstantRds : public RdsSource {
public:
    int nextBit() override {
        ++bits;
        return 1;
    }
    void buildWaveTables(float rate) override { builtFor = rate; }
    float waveTable(int, int) const override { return 32768.0f; }
    int bits = 0;
    float builtFor = 0.0f;
};

// Pass-through chain with the transmitter and its stereo encoder on.
void ConfigureFm(Processor& p) {
    ConfigurePassThrough(p);
    p.parameters.fmEnabled = true;
    p.parameters.stereoEncoderEnabled = true;
}

void ConfigureDirect(Processor& p, CaptureSink& sink) {
    p.parameters.directOutputEnabled = true;
    p.parameters.directVolume = 1.0f;
    p.parameters.hostOutput = FmTransmitterStage::hostNormal;
    p.transmitter.sink = &sink;
}

struct ChainRun {
    std::vector<float> output;      // main output, one value per input value
    std::vector<float> interleaved; // sink values from the moment of the first input value
    std::vector<double> composite;  // their left values, one per composite pair
};

// As the run loop: a refreshed silent value, the pre-roll, then the input. The sink's values
// are taken from where the input's first value arrives.
ChainRun RunChain(Processor& p, const std::vector<float>& input, float rate,
                  const CaptureSink* sink = nullptr) {
    float v = 0.0f;
    p.ProcessSample(v, rate, true);
    for (int i = 1; i < kPrerollValues; ++i) {
        p.ProcessSample(v, rate, false);
    }
    const std::size_t first = sink ? sink->values.size() + p.latencySums.multiplex : 0;
    ChainRun run;
    run.output.resize(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        float x = input[i];
        p.ProcessSample(x, rate, false);
        run.output[i] = x;
    }
    if (sink) {
        run.interleaved.assign(sink->values.begin() + static_cast<std::ptrdiff_t>(first),
                               sink->values.end());
        for (std::size_t i = 0; i + 1 < run.interleaved.size(); i += 2) {
            run.composite.push_back(run.interleaved[i]);
        }
    }
    return run;
}

// Stereo tones: left amplitude a at hz, right amplitude b at hz.
std::vector<float> Tones(double seconds, float rate, double hz, double a, double b) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> values(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const double s = std::sin(2.0 * M_PI * hz * static_cast<double>(f) / rate);
        values[2 * f] = static_cast<float>(a * s);
        values[2 * f + 1] = static_cast<float>(b * s);
    }
    return values;
}

std::vector<float> Programme(double seconds, float rate, float gain) {
    const std::vector<std::int16_t> values =
        MakeProgramme(seconds, static_cast<std::uint32_t>(rate));
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = gain * values[i];
    }
    return out;
}

// The settled last part of a composite.
std::vector<double> Tail(const std::vector<double>& composite, double seconds) {
    auto count = static_cast<std::size_t>(seconds * kMpxRate);
    if (count > composite.size()) {
        ADD_FAILURE() << "only " << composite.size() << " composite pairs, " << count << " asked";
        count = composite.size();
    }
    return {composite.end() - static_cast<std::ptrdiff_t>(count), composite.end()};
}

double Peak(const std::vector<float>& values) {
    double peak = 0.0;
    for (const float v : values) {
        peak = std::max(peak, std::fabs(double{v}));
    }
    return peak;
}

// ---- the composite at 192 kHz ----

TEST(FmComposite, DirectOutputRunsAtFourTimesA48kStream) {
    Processor p;
    ConfigureFm(p);
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run =
        RunChain(p, Tones(0.2, kStreamRate, 1000.0, 8000.0, 0.0), kStreamRate, &sink);
    EXPECT_EQ(p.rates.outputOversampling, 4);
    EXPECT_EQ(p.rates.mpxSampleRate, 192000.0f);
    // Four composite pairs per input pair, both values of a pair the same composite.
    EXPECT_EQ(sink.values.size(), 4 * (kPrerollValues + 2 * 9600u));
    for (std::size_t i = 0; i < sink.values.size(); i += 2) {
        ASSERT_EQ(sink.values[i], sink.values[i + 1]) << i;
    }
}

TEST(FmComposite, PilotIsAt19kHzAndAtItsVolume) {
    for (const float volume : {9.0f, 4.0f}) {
        Processor p;
        ConfigureFm(p);
        p.parameters.pilotSignalVolume = volume;
        CaptureSink sink;
        ConfigureDirect(p, sink);
        const ChainRun run =
            RunChain(p, Tones(1.2, kStreamRate, 1000.0, 8000.0, -3000.0), kStreamRate, &sink);
        const test::Pilot pilot = test::FindPilot(Tail(run.composite, 1.0), kMpxRate);
        EXPECT_NEAR(pilot.frequency, 19000.0, 0.1) << volume;
        const double expected = 0.01 * volume * kFullScale;
        EXPECT_NEAR(pilot.amplitude, expected, 1e-3 * expected) << volume;
    }
}

struct SeparationCase {
    const char* name;
    double hz;
    double left;
    double right;
};

class StereoSeparation : public ::testing::TestWithParam<SeparationCase> {};

// A tone on one channel comes back on that channel at the programme's share of full scale,
// and at least 50 dB lower on the other.
TEST_P(StereoSeparation, OneSidedToneStaysOnItsSide) {
    const SeparationCase& c = GetParam();
    Processor p;
    ConfigureFm(p);
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run =
        RunChain(p, Tones(0.7, kStreamRate, c.hz, c.left, c.right), kStreamRate, &sink);
    const std::vector<double> composite = Tail(run.composite, 0.5);
    const test::Pilot pilot = test::FindPilot(composite, kMpxRate);
    const test::StereoSignal stereo = test::Demodulate(composite, kMpxRate, pilot);
    const double left = test::FitTone(stereo.left, kMpxRate, c.hz).amplitude / 0.91;
    const double right = test::FitTone(stereo.right, kMpxRate, c.hz).amplitude / 0.91;
    const double wanted = std::max(c.left, c.right);
    const double got = c.left > c.right ? left : right;
    const double crosstalk = c.left > c.right ? right : left;
    EXPECT_NEAR(got, wanted, 2e-3 * wanted);
    EXPECT_LT(crosstalk, wanted * std::pow(10.0, -50.0 / 20.0))
        << 20.0 * std::log10(wanted / crosstalk) << " dB separation";
}

INSTANTIATE_TEST_SUITE_P(Tones, StereoSeparation,
                         ::testing::Values(SeparationCase{"LeftOnly1kHz", 1000.0, 10000.0, 0.0},
                                           SeparationCase{"RightOnly1kHz", 1000.0, 0.0, 10000.0},
                                           SeparationCase{"LeftOnly10kHz", 10000.0, 12000.0, 0.0},
                                           SeparationCase{"RightOnly150Hz", 150.0, 0.0, 15000.0}),
                         test::CaseName());

// The difference signal rides a suppressed carrier: nothing is left at 38 kHz itself, with
// a loud difference signal on air.
TEST(FmComposite, StereoCarrierIsSuppressed) {
    Processor p;
    ConfigureFm(p);
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run = RunChain(p, Programme(1.2, kStreamRate, 1.0f), kStreamRate, &sink);
    const std::vector<double> composite = Tail(run.composite, 1.0);
    const test::Pilot pilot = test::FindPilot(composite, kMpxRate);
    const double carrier = test::FitTone(composite, kMpxRate, 2.0 * pilot.frequency).amplitude;
    EXPECT_LT(carrier, 1e-3 * kFullScale);
}

// With a 9 % pilot the programme keeps 91 % of full scale: a mono tone comes back scaled by
// 0.91 in the sum signal.
TEST(FmComposite, AudioKeepsTheShareThePilotLeaves) {
    Processor p;
    ConfigureFm(p);
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run =
        RunChain(p, Tones(0.7, kStreamRate, 800.0, 20000.0, 20000.0), kStreamRate, &sink);
    EXPECT_FLOAT_EQ(p.transmitter.audioGain, 0.91f);
    const double sum = test::FitTone(Tail(run.composite, 0.5), kMpxRate, 800.0).amplitude;
    EXPECT_NEAR(sum / 20000.0, 0.91, 1e-3);
}

// A programme three times too loud: the hard limiter keeps the composite (programme and
// pilot) within full scale. The sink gets half the composite so that its own bound to full
// scale cannot hide an overshoot.
TEST(FmComposite, HardLimiterKeepsTheCompositeWithinFullScale) {
    Processor p;
    ConfigureFm(p);
    p.parameters.hardLimitOutput = true;
    p.parameters.outputFilterEnabled = true;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    p.parameters.directVolume = 0.5f;
    const ChainRun run = RunChain(p, Programme(2.0, kStreamRate, 3.0f), kStreamRate, &sink);
    EXPECT_GT(Peak(run.interleaved), 0.4 * kFullScale); // it is loud
    EXPECT_LE(Peak(run.interleaved), 0.5 * kFullScale);
}

// Under overdrive the limiter lowers only the programme: pilot and RDS keep their levels in
// every 40 ms of a loud programme, and the sum stays within full scale.
TEST(FmComposite, OverdriveNeverScalesPilotAndRds) {
    for (const float overdrive : {1.5f, 12.0f}) {
        Processor p;
        ConfigureFm(p);
        p.parameters.quality = 0;
        p.parameters.overdriveVolume = overdrive;
        p.parameters.rdsEncoderEnabled = true;
        p.parameters.hardLimitOutput = true;
        p.parameters.outputFilterEnabled = true;
        ConstantRds rds;
        p.transmitter.rds = &rds;
        CaptureSink sink;
        ConfigureDirect(p, sink);
        p.parameters.directVolume = 0.5f;
        const ChainRun run = RunChain(p, Programme(2.6, kStreamRate, 2.0f), kStreamRate, &sink);
        ASSERT_EQ(p.rates.overdriveOversampling, 8);
        EXPECT_LE(Peak(run.interleaved), 0.5 * kFullScale) << overdrive;
        const std::vector<double> composite = Tail(run.composite, 2.0);
        const test::Pilot pilot = test::FindPilot(composite, kMpxRate);
        const double pilotLevel = 0.5 * 0.09 * kFullScale;
        const double rdsLevel = 0.5 * 0.045 * 32768.0;
        const std::size_t window = static_cast<std::size_t>(0.04 * kMpxRate);
        for (std::size_t begin = 0; begin + window <= composite.size(); begin += window) {
            const double pilotFit =
                test::FitTone(composite, kMpxRate, pilot.frequency, begin, begin + window)
                    .amplitude;
            const double rdsFit =
                test::FitTone(composite, kMpxRate, 3.0 * pilot.frequency, begin, begin + window)
                    .amplitude;
            ASSERT_NEAR(pilotFit, pilotLevel, 0.01 * pilotLevel) << overdrive << " at " << begin;
            ASSERT_NEAR(rdsFit, rdsLevel, 0.01 * rdsLevel) << overdrive << " at " << begin;
        }
    }
}

// ---- the composite a file run returns ----

std::vector<float> Noise(std::size_t values, unsigned seed) {
    std::vector<float> out(values);
    unsigned state = seed;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int>(state >> 16) - 32768) * 0.6f;
    }
    return out;
}

// What is left of a file run's output once the programme the composite should carry is
// taken out: the pilot and whatever else the stage added.
std::vector<double> Remainder(const std::vector<float>& output, const std::vector<float>& input,
                              int delayPairs, bool mono, double gain, int channelOfInterest) {
    std::vector<double> rest;
    for (std::size_t p = static_cast<std::size_t>(delayPairs); 2 * p + 1 < output.size(); ++p) {
        const std::size_t q = p - static_cast<std::size_t>(delayPairs);
        const double programme =
            mono ? 0.5 * gain * (input[2 * q] + input[2 * q + 1])
                 : gain * input[2 * q + static_cast<std::size_t>(channelOfInterest)];
        rest.push_back(output[2 * p + static_cast<std::size_t>(channelOfInterest)] - programme);
    }
    return rest;
}

// Largest deviation of a signal from a fitted sine at `hz`.
double Residual(const std::vector<double>& values, double rate, const test::Pilot& pilot) {
    double worst = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double sine =
            pilot.amplitude *
            std::sin(2.0 * M_PI * pilot.frequency * static_cast<double>(i) / rate + pilot.phase);
        worst = std::max(worst, std::fabs(values[i] - sine));
    }
    return worst;
}

// Tones well inside the band the multiplex keeps for the programme (up to 14.5 kHz), which its
// band limit passes unchanged: a few per channel, at levels and frequencies from the seed.
std::vector<float> InBandTones(std::size_t values, unsigned seed) {
    std::vector<float> out(values, 0.0f);
    unsigned state = seed;
    for (int channel = 0; channel < 2; ++channel) {
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            const double hz = 50.0 + static_cast<double>(state >> 8) / 16777216.0 * 13000.0;
            const double amplitude = 2000.0 + static_cast<double>(state & 0xFF) * 20.0;
            for (std::size_t f = 0; 2 * f + 1 < values; ++f) {
                out[2 * f + static_cast<std::size_t>(channel)] += static_cast<float>(
                    amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / 44100.0));
            }
        }
    }
    return out;
}

// The band limit ahead of the multiplex: N = 2048 frames at 44.1 kHz.
constexpr int kBandLimitPairs = 2048;

// Past the tones' abrupt start, whose click the band limit rounds off.
std::vector<double> Settled(const std::vector<double>& rest) {
    const std::size_t skip = std::min<std::size_t>(rest.size(), 2 * kBandLimitPairs);
    return {rest.begin() + static_cast<std::ptrdiff_t>(skip), rest.end()};
}

// At 44.1 kHz only the mono sum and the pilot fit: the output is 0.5 (L + R) of the
// previous pair times 0.91, plus the pilot, the same on both channels.
TEST(FmFileRun, At44k1TheOutputIsTheMonoSumOfThePreviousPairPlusThePilot) {
    Processor p;
    ConfigureFm(p);
    const std::vector<float> input = InBandTones(2 * 44100, 3u);
    const ChainRun run = RunChain(p, input, 44100.0f);
    // The block stage's 32 pairs, the band limit's and the encoder's one.
    ASSERT_EQ(p.Latency(), 66 + 2 * kBandLimitPairs);
    for (std::size_t i = 0; i < run.output.size(); i += 2) {
        ASSERT_EQ(run.output[i], run.output[i + 1]) << i;
    }
    const std::vector<double> rest =
        Settled(Remainder(run.output, input, 33 + kBandLimitPairs, true, 0.91, 0));
    const test::Pilot pilot = test::FindPilot(rest, 44100.0);
    EXPECT_NEAR(pilot.frequency, 19000.0, 0.1);
    EXPECT_NEAR(pilot.amplitude, 0.09 * kFullScale, 1e-3 * 0.09 * kFullScale);
    // Nothing else: no difference signal on a 38 kHz carrier (it would alias to 6.1 kHz).
    EXPECT_LT(Residual(rest, 44100.0, pilot), 0.5);
}

// RDS alone enables the pilot; RDS itself needs 120 kHz, and the pair stays a stereo pair.
TEST(FmFileRun, StereoEncoderOffAndRdsOnStillAddsThePilot) {
    Processor p;
    ConfigureFm(p);
    p.parameters.stereoEncoderEnabled = false;
    p.parameters.rdsEncoderEnabled = true;
    ConstantRds rds;
    p.transmitter.rds = &rds;
    const std::vector<float> input = InBandTones(2 * 44100, 4u);
    const ChainRun run = RunChain(p, input, 44100.0f);
    ASSERT_EQ(p.Latency(), 64 + 2 * kBandLimitPairs);
    EXPECT_FLOAT_EQ(p.transmitter.audioGain, 0.91f);
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> rest =
            Settled(Remainder(run.output, input, 32 + kBandLimitPairs, false, 0.91, channel));
        const test::Pilot pilot = test::FindPilot(rest, 44100.0);
        EXPECT_NEAR(pilot.amplitude, 0.09 * kFullScale, 1e-3 * 0.09 * kFullScale) << channel;
        EXPECT_LT(Residual(rest, 44100.0, pilot), 0.5) << channel;
    }
    EXPECT_GT(rds.bits, 0); // the bit clock runs with the pilot
}

// ---- delays ----

struct DelayCase {
    const char* name;
    std::function<void(Processor&)> configure;
    int expectedLatency; // 0: only that the impulse arrives at the reported latency
};

class TransmitterDelay : public ::testing::TestWithParam<DelayCase> {};

// An impulse on both channels leaves the chain exactly at the reported latency, so that the
// run loop's compensation keeps the output in time with the input and drains all of it.
TEST_P(TransmitterDelay, ImpulseArrivesAtTheReportedLatency) {
    const DelayCase& c = GetParam();
    Processor p;
    ConfigurePassThrough(p);
    p.parameters.pilotSignalVolume = 0.0f; // the composite is then the programme alone
    c.configure(p);
    std::vector<float> input(60000, 0.0f);
    input[0] = 12000.0f;
    input[1] = 12000.0f;
    const ChainRun run = RunChain(p, input, 44100.0f);
    if (c.expectedLatency > 0) {
        EXPECT_EQ(p.Latency(), c.expectedLatency);
    }
    std::size_t peak = 0;
    for (std::size_t i = 0; i < run.output.size(); i += 2) {
        if (std::fabs(run.output[i]) > std::fabs(run.output[peak])) {
            peak = i;
        }
    }
    EXPECT_EQ(peak, static_cast<std::size_t>(p.Latency()));
    EXPECT_GT(std::fabs(run.output[peak]), 6000.0f);
}

const DelayCase kDelayCases[] = {
    {"HardLimitWithoutFm", [](Processor& p) { p.parameters.hardLimitOutput = true; }, 64 + 1024},
    {"HardLimitOversampled",
     [](Processor& p) {
         p.parameters.fmEnabled = true;
         p.parameters.hardLimitOutput = true;
         p.parameters.mpxOversamplingMode = 2;
     },
     0},
    {"HardLimitOversampledWithOutputFilter",
     [](Processor& p) {
         p.parameters.fmEnabled = true;
         p.parameters.hardLimitOutput = true;
         p.parameters.outputFilterEnabled = true;
         p.parameters.mpxOversamplingMode = 2;
     },
     0},
    // The band limit's 2048 frames, the encoder's pair, the overdrive ring's 575 pairs and the
    // calibration's 8192 frames.
    {"StereoOverdriveCalibration",
     [](Processor& p) {
         p.parameters.fmEnabled = true;
         p.parameters.stereoEncoderEnabled = true;
         p.parameters.overdriveVolume = 1.5f;
         p.parameters.mpxOversamplingMode = 2;
         p.parameters.calibrationEnabled = true;
     },
     64 + 2 * 2048 + 2 + 2 * 575 + 16384},
    {"DeEmphasis",
     [](Processor& p) {
         p.parameters.fmEnabled = true;
         p.parameters.preEmphasis = true;
     },
     0},
    {"DirectOutputNormal",
     [](Processor& p) {
         static CaptureSink sink;
         p.parameters.fmEnabled = true;
         p.parameters.stereoEncoderEnabled = true;
         p.parameters.hardLimitOutput = true;
         ConfigureDirect(p, sink);
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Paths, TransmitterDelay, ::testing::ValuesIn(kDelayCases),
                         test::CaseName());

// ---- the overdrive path's gain ----

// Mono tone at twice full scale into the stage, twelve times overdriven: the limiter asks for
// a reduction beyond the programme's share of the sum (G < 1 - g), where the audio-only gain
// 1 - (1 - G) / g would turn negative and play the programme inverted and over full scale.
TEST(FmOverdrive, GainNeverInvertsTheProgramme) {
    Processor p;
    ConfigureFm(p);
    p.parameters.overdriveVolume = 12.0f;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    p.parameters.directVolume = 0.5f;
    const ChainRun run =
        RunChain(p, Tones(0.6, kStreamRate, 1000.0, 65534.0, 65534.0), kStreamRate, &sink);
    ASSERT_TRUE(p.transmitter.overdriveOn);
    EXPECT_LE(Peak(run.interleaved), 0.5 * kFullScale);
    // The composite is aligned with the input, whose tone starts at phase 0: the tone's share
    // of the composite points the input's way, if it is there at all.
    const std::size_t settled = run.composite.size() / 2;
    const test::Tone tone =
        test::FitTone(run.composite, kMpxRate, 1000.0, settled, run.composite.size());
    EXPECT_GT(tone.amplitude * std::cos(tone.phase), -1.0)
        << tone.amplitude << " at " << tone.phase;
    EXPECT_GE(p.transmitter.overdriveAppliedGain, 0.0f);
}

// With the whole scale given to the pilot the programme's share g is 0 and the audio-only
// gain 0 / 0: the composite must stay a number.
TEST(FmOverdrive, WholeScaleOnThePilotKeepsTheCompositeFinite) {
    Processor p;
    ConfigureFm(p);
    p.parameters.overdriveVolume = 1.5f;
    p.parameters.pilotSignalVolume = 100.0f;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run =
        RunChain(p, Tones(0.3, kStreamRate, 1000.0, 20000.0, 20000.0), kStreamRate, &sink);
    ASSERT_TRUE(p.transmitter.overdriveOn);
    for (std::size_t i = 0; i < run.interleaved.size(); ++i) {
        ASSERT_TRUE(std::isfinite(run.interleaved[i])) << i;
    }
}

// RDS alone enables the pilot but leaves the pair a plain stereo pair; the overdrive path
// would hand the left composite to both channels, so it runs only under the stereo encoder.
TEST(FmOverdrive, NeedsTheStereoEncoder) {
    Processor p;
    ConfigureFm(p);
    p.parameters.stereoEncoderEnabled = false;
    p.parameters.rdsEncoderEnabled = true;
    p.parameters.overdriveVolume = 1.5f;
    p.parameters.quality = 0;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const ChainRun run =
        RunChain(p, Tones(0.5, kStreamRate, 1000.0, 15000.0, 0.0), kStreamRate, &sink);
    std::vector<double> left, right;
    for (std::size_t i = 0; i + 1 < run.interleaved.size(); i += 2) {
        left.push_back(run.interleaved[i]);
        right.push_back(run.interleaved[i + 1]);
    }
    const double gain = p.transmitter.audioGain;
    EXPECT_NEAR(test::FitTone(Tail(left, 0.3), kMpxRate, 1000.0).amplitude, 15000.0 * gain,
                1e-3 * 15000.0);
    EXPECT_LT(test::FitTone(Tail(right, 0.3), kMpxRate, 1000.0).amplitude, 1.0);
}

// ---- emphasis ----

double ToneGain(Processor& p, double hz, double amplitude, float rate = 44100.0f) {
    const ChainRun run = RunChain(p, Tones(1.2, rate, hz, amplitude, amplitude), rate);
    std::vector<double> left;
    for (std::size_t i = run.output.size() / 2; i + 1 < run.output.size(); i += 2) {
        left.push_back(run.output[i]);
    }
    return test::FitTone(left, rate, hz).amplitude / amplitude;
}

double Network(double tau, double hz) {
    return std::sqrt(1.0 + std::pow(2.0 * M_PI * hz * tau, 2));
}

// The block stage pre-emphasises and the transmitter takes it out again: flat within
// 0.5 dB over the programme band, for both time constants.
TEST(FmEmphasis, PreThenDeEmphasisIsFlat) {
    for (const int mode : {0, 1}) {
        for (const double hz : {50.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0}) {
            Processor p;
            ConfigureFm(p);
            p.parameters.stereoEncoderEnabled = false;
            p.parameters.preEmphasis = true;
            for (auto& filter : p.emphasisFilters) {
                filter->emphasisMode = mode;
            }
            const double db = 20.0 * std::log10(ToneGain(p, hz, 3000.0));
            EXPECT_NEAR(db, 0.0, 0.5) << hz << " Hz, mode " << mode;
            EXPECT_TRUE(p.switches.blockEmphasisStage);
        }
    }
}

// With "Output is pre-emphasized" the composite keeps the emphasis the network defines.
TEST(FmEmphasis, EmphasizedOutputCarriesTheCurve) {
    for (const double hz : {1000.0, 5000.0, 15000.0}) {
        Processor p;
        ConfigureFm(p);
        p.parameters.stereoEncoderEnabled = false;
        p.parameters.preEmphasis = true;
        p.parameters.outputIsPreEmphasized = true;
        const double expected = Network(50e-6, hz);
        EXPECT_NEAR(ToneGain(p, hz, 3000.0), expected, 0.02 * expected) << hz << " Hz";
    }
}

// The multiband compressor weights its bands by the emphasis and raises their targets by
// the emphasis factor, so a loud treble tone leaves at the level it has without the
// transmitter; without the compensation it would come out 10 dB low after the de-emphasis.
TEST(FmEmphasis, MultibandCompressorCompensatesThePreEmphasis) {
    const auto level = [](bool fm) {
        Processor p;
        ConfigurePassThrough(p);
        p.parameters.multibandEnabled = true;
        p.parameters.fmEnabled = fm;
        p.parameters.preEmphasis = true;
        return ToneGain(p, 10000.0, 12000.0);
    };
    const double plain = level(false);
    const double emphasized = level(true);
    EXPECT_NEAR(20.0 * std::log10(emphasized / plain), 0.0, 1.0) << plain << " " << emphasized;
}

// ---- what the main output carries beside the direct output ----

TEST(FmHostOutput, UnprocessedInputLeavesInTimeWithTheProgramme) {
    Processor p;
    ConfigureFm(p);
    p.parameters.hardLimitOutput = true;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    p.parameters.hostOutput = FmTransmitterStage::hostUnprocessed;
    const std::vector<float> input = Noise(40000, 9u);
    const ChainRun run = RunChain(p, input, kStreamRate, &sink);
    const auto latency = static_cast<std::size_t>(p.Latency());
    for (std::size_t i = latency; i < input.size(); ++i) {
        ASSERT_EQ(run.output[i], input[i - latency]) << i;
    }
}

TEST(FmHostOutput, SilenceAndNothingGiveZero) {
    for (const int host : {FmTransmitterStage::hostSilence, FmTransmitterStage::hostNothing}) {
        Processor p;
        ConfigureFm(p);
        CaptureSink sink;
        ConfigureDirect(p, sink);
        p.parameters.hostOutput = host;
        const ChainRun run = RunChain(p, Noise(8000, 2u), kStreamRate, &sink);
        EXPECT_EQ(Peak(run.output), 0.0) << host;
        EXPECT_GT(Peak(run.interleaved), 1000.0) << host;
    }
}

// The composite keeps its emphasis; the host's "Normal" copy of the programme is made flat.
TEST(FmHostOutput, NormalCopyOfAnEmphasizedProgrammeIsFlat) {
    Processor p;
    ConfigureFm(p);
    p.parameters.stereoEncoderEnabled = false;
    p.parameters.preEmphasis = true;
    p.parameters.outputIsPreEmphasized = true;
    CaptureSink sink;
    ConfigureDirect(p, sink);
    const double hz = 10000.0;
    const ChainRun run =
        RunChain(p, Tones(1.0, kStreamRate, hz, 2000.0, 2000.0), kStreamRate, &sink);
    std::vector<double> host;
    for (std::size_t i = run.output.size() / 2; i + 1 < run.output.size(); i += 2) {
        host.push_back(run.output[i]);
    }
    EXPECT_NEAR(test::FitTone(host, kStreamRate, hz).amplitude / 2000.0, 1.0, 0.02);
    const double expected = Network(50e-6, hz);
    EXPECT_NEAR(test::FitTone(Tail(run.composite, 0.4), kMpxRate, hz).amplitude / 2000.0, expected,
                0.02 * expected);
}

// A value that is not a number reaching the oversampled hard limiter must not pass its
// clipper pair: the bound after the pair turns it (and the block it spoils) into silence,
// and the programme comes back once the transforms have moved past it.
TEST(FmHardLimit, NotANumberBecomesSilenceAndTheProgrammeReturns) {
    Processor p;
    ConfigureFm(p);
    p.parameters.stereoEncoderEnabled = false;
    p.parameters.hardLimitOutput = true;
    p.parameters.mpxOversamplingMode = 2;
    std::vector<float> input = Tones(1.5, 44100.0f, 1000.0, 10000.0, 10000.0);
    input[2 * 8820] = std::nanf("");
    const ChainRun run = RunChain(p, input, 44100.0f);
    ASSERT_TRUE(p.rates.hardLimitOversampled);
    for (std::size_t i = 0; i < run.output.size(); ++i) {
        ASSERT_TRUE(std::isfinite(run.output[i])) << i;
    }
    std::vector<double> left;
    for (std::size_t i = run.output.size() - 2 * 22050; i < run.output.size(); i += 2) {
        left.push_back(run.output[i]);
    }
    EXPECT_NEAR(test::FitTone(left, 44100.0, 1000.0).amplitude, 10000.0, 100.0);
}

// The settings' calibration points reach the filter in their order and come back from it.
TEST(FmCalibration, SettingsPointsReachTheFilterAndComeBack) {
    Processor p;
    SettingsRecord record;
    CaptureSettings(p, record);
    for (std::size_t i = 0; i < kCalibrationPoints; ++i) {
        record.fmTransmitter.calibrationVolume[i] = 1.0f + 0.01f * static_cast<float>(i);
        record.fmTransmitter.calibrationPhaseShift[i] = -0.02f * static_cast<float>(i);
    }
    ApplySettings(record, p);
    for (std::size_t i = 0; i < kCalibrationPoints; ++i) {
        EXPECT_EQ(p.calibrationFilter->calGain[i], record.fmTransmitter.calibrationVolume[i]) << i;
        EXPECT_EQ(p.calibrationFilter->calPhase[i], record.fmTransmitter.calibrationPhaseShift[i])
            << i;
    }
    SettingsRecord back;
    CaptureSettings(p, back);
    EXPECT_EQ(back.fmTransmitter.calibrationVolume, record.fmTransmitter.calibrationVolume);
    EXPECT_EQ(back.fmTransmitter.calibrationPhaseShift, record.fmTransmitter.calibrationPhaseShift);
}

} // namespace
} // namespace quorvane
