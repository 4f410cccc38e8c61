// The FM transmitter in the chain, measured as a receiver would: the composite of the direct
// output at 192 kHz (a 48 kHz stream oversampled four times), and the composite a file run
// returns at the stream rate.

#include "pipeline/Processor.h"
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

namespace quorvane {
namespace {

constexpr float kStreamRate = 48000.0f;
constexpr double kMpxRate = 192000.0;
constexpr double kFullScale = 32767.0;
constexpr int kPrerollValues = 20000;

class CaptureSink : public MultiplexSink {
public:
    void deliver(float value) override { values.push_back(value); }
    std::vector<float> values;
};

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
    p.settings.directSoundcard.enabled = true;
    p.settings.directSoundcard.volume = 1.0f;
    p.settings.directSoundcard.sendToHost = FmTransmitterStage::hostNormal;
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

void PrintTo(const SeparationCase& c, std::ostream* os) {
    *os << c.name;
}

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
                         [](const auto& info) { return std::string(info.param.name); });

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
    p.settings.directSoundcard.volume = 0.5f;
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
        p.settings.directSoundcard.volume = 0.5f;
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

} // namespace
} // namespace quorvane
