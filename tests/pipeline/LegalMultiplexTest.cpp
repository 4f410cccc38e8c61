// The multiplex stays legal under every setting: the programme is band-limited ahead of the
// stereo encoder whatever the output filter says, so the pilot's guard band and the RDS band
// stay clean; the composite clipper keeps its products out of them and the stereo separation
// intact; the BS.412 power control holds every 60 s window at the limit. Measured on the
// composite of the direct output as a receiver and a measuring set would see it.

#include "pipeline/Processor.h"
#include "support/CaptureSink.h"
#include "tools/PassThrough.h"
#include "tools/ProgrammeSignal.h"
#include "transmitter/RdsTestDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "MultiplexReceiver.h"
#include "SignalMeasures.h"
#include "support/CaseName.h"
#include "support/Noise.h"

namespace quorvane {
namespace {

using test::PrintTo;

constexpr double kFullScale = 32767.0;
constexpr int kPrerollValues = 20000;
constexpr std::int64_t kMinuteStart = 1700000040; // 2023-11-14 22:14:00 UTC
// Power of a full-scale sine, the reference of the band figures.
constexpr double kFullScaleSinePower = 0.5 * kFullScale * kFullScale;

using test::CaptureSink;

double Db(double powerRatio) {
    return 10.0 * std::log10(powerRatio);
}

// Pass-through chain (every dynamics stage off) with the transmitter, its stereo encoder and
// the direct output into `sink`.
void ConfigureMultiplex(Processor& p, CaptureSink& sink, bool rds) {
    ConfigurePassThrough(p);
    p.parameters.fmEnabled = true;
    p.parameters.stereoEncoderEnabled = true;
    p.parameters.rdsEncoderEnabled = rds;
    p.parameters.directOutputEnabled = true;
    p.parameters.directVolume = 1.0f;
    p.parameters.hostOutput = FmTransmitterStage::hostNormal;
    p.transmitter.sink = &sink;
    // The programme starts on a minute, so the clock-time group, whose bits lift the RDS
    // crest, is always in it: the composite must not depend on when the test runs.
    p.rdsEncoder->programmeClock.start(UnixTime{kMinuteStart, 0});
}

// As the run loop: a refreshed silent value, the pre-roll, the input; the composite (one value
// per composite pair) from the moment the input's first value arrives.
std::vector<float> Composite(Processor& p, const CaptureSink& sink, const std::vector<float>& input,
                             float rate) {
    float v = 0.0f;
    p.ProcessSample(v, rate, true);
    for (int i = 1; i < kPrerollValues; ++i) {
        p.ProcessSample(v, rate, false);
    }
    const std::size_t first =
        sink.values.size() + static_cast<std::size_t>(p.latencySums.multiplex);
    for (const float x : input) {
        float value = x;
        p.ProcessSample(value, rate, false);
    }
    std::vector<float> composite;
    for (std::size_t i = first; i + 1 < sink.values.size(); i += 2) {
        composite.push_back(sink.values[i]);
    }
    return composite;
}

std::vector<float> WhiteNoise(double seconds, float rate, float amplitude, std::uint64_t seed) {
    test::NoiseGenerator noise(seed);
    std::vector<float> values(2 * static_cast<std::size_t>(seconds * rate));
    for (float& v : values) {
        v = noise.Symmetric(amplitude);
    }
    return values;
}

std::vector<double> Settled(const std::vector<float>& composite, double skipSeconds, double rate) {
    const auto skip = std::min(composite.size(), static_cast<std::size_t>(skipSeconds * rate));
    return {composite.begin() + static_cast<std::ptrdiff_t>(skip), composite.end()};
}

// The pilot's guard band, 18.5 to 19.5 kHz less the pilot's own line (the window's main lobe
// of +-4 bins and a little more), relative to a full-scale sine, in dB.
double GuardBandDb(const std::vector<double>& power, double rate) {
    const double binHz = rate / (2.0 * static_cast<double>(power.size() - 1));
    const double line = 6.0 * binHz;
    const double band = test::BandPower(power, 18500.0, 19000.0 - line, rate) +
                        test::BandPower(power, 19000.0 + line, 19500.0, rate);
    return Db(band / kFullScaleSinePower);
}

struct RateCase {
    const char* name;
    float rate;
};

const RateCase kRates[] = {{"44k1", 44100.0f}, {"48k", 48000.0f}};

class MultiplexBand : public ::testing::TestWithParam<RateCase> {};

// White noise at -12 dBFS, output filter off: the guard band stays 80 dB under a full-scale
// sine, nothing of the programme reaches 53 kHz and above within 40 dB of the RDS, and a
// receiver decodes every RDS block.
TEST_P(MultiplexBand, NoiseLeavesGuardBandAndRdsBandClean) {
    const float rate = GetParam().rate;
    const float amplitude = 32767.0f * 0.25f * std::sqrt(3.0f); // RMS -12 dBFS
    const std::vector<float> noise = WhiteNoise(3.0, rate, amplitude, 24);
    double rdsPower = 0.0;
    double aboveWithoutRds = 0.0;
    for (const bool rds : {true, false}) {
        Processor p;
        CaptureSink sink;
        ConfigureMultiplex(p, sink, rds);
        const std::vector<float> composite = Composite(p, sink, noise, rate);
        const double mpxRate = p.rates.mpxSampleRate;
        const std::vector<double> power =
            test::PowerSpectrum(Settled(composite, 0.2, mpxRate), 16384);
        EXPECT_LE(GuardBandDb(power, mpxRate), -80.0) << (rds ? "with RDS" : "without RDS");
        if (rds) {
            rdsPower = test::BandPower(power, 54000.0, 60000.0, mpxRate);
            const test::Reception reception = test::Receive(composite, mpxRate);
            EXPECT_TRUE(reception.received.synced);
            EXPECT_EQ(reception.received.invalidBlocks, 0);
            EXPECT_GT(reception.received.groups.size(), 20u);
        } else {
            aboveWithoutRds = test::BandPower(power, 53000.0, mpxRate / 2.0, mpxRate);
        }
    }
    EXPECT_LE(Db(aboveWithoutRds / rdsPower), -40.0);
}

// The band limit's own shape on tones through the chain, measured on the demodulated sum:
// flat within 0.5 dB up to 14.5 kHz, 60 dB down from 18.5 kHz, 80 dB at the pilot.
TEST_P(MultiplexBand, ToneResponseIsFlatThenGone) {
    const float rate = GetParam().rate;
    struct Point {
        double hz;
        double lowestDb;
        double highestDb;
    };
    const Point points[] = {{30.0, -0.5, 0.5},    {1000.0, -0.5, 0.5},  {10000.0, -0.5, 0.5},
                            {14500.0, -0.5, 0.5}, {18500.0, -300, -60}, {18900.0, -300, -80},
                            {18950.0, -300, -80}, {19000.0, -300, -80}, {19050.0, -300, -80},
                            {19100.0, -300, -80}, {21000.0, -300, -60}};
    for (const Point& point : points) {
        Processor p;
        CaptureSink sink;
        ConfigureMultiplex(p, sink, false);
        const double amplitude = 10000.0;
        std::vector<float> tone(2 * static_cast<std::size_t>(0.6 * rate));
        for (std::size_t f = 0; f < tone.size() / 2; ++f) {
            const double s = std::sin(2.0 * M_PI * point.hz * static_cast<double>(f) / rate);
            tone[2 * f] = tone[2 * f + 1] = static_cast<float>(amplitude * s);
        }
        const std::vector<float> composite = Composite(p, sink, tone, rate);
        const double mpxRate = p.rates.mpxSampleRate;
        const std::vector<double> settled = Settled(composite, 0.25, mpxRate);
        // The mono sum at the programme's share; the pilot is fitted away at its own phase.
        const test::Pilot pilot = test::FindPilot(settled, mpxRate);
        std::vector<double> programme(settled.size());
        for (std::size_t i = 0; i < settled.size(); ++i) {
            programme[i] =
                settled[i] - pilot.amplitude * std::sin(2.0 * M_PI * pilot.frequency *
                                                            static_cast<double>(i) / mpxRate +
                                                        pilot.phase);
        }
        const double share = p.transmitter.audioGain * amplitude;
        const double gainDb =
            point.hz == 19000.0
                ? 20.0 * std::log10(std::fabs(pilot.amplitude - 0.09 * kFullScale) / share + 1e-30)
                : 20.0 * std::log10(test::FitTone(programme, mpxRate, point.hz).amplitude / share);
        EXPECT_GE(gainDb, point.lowestDb) << point.hz << " Hz";
        EXPECT_LE(gainDb, point.highestDb) << point.hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MultiplexBand, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the composite clipper ----

struct ClipperCase {
    const char* name;
    float rate;
    bool tone;       // a left-only 1 kHz tone at the programme's full share; else programme
    float driveDb;   // "MPX clipper drive"
    float overdrive; // "FM overdrive volume" (1: none)
};

const ClipperCase kClipperCases[] = {
    {"LeftTone44k1", 44100.0f, true, 3.0f, 1.0f},
    {"LeftTone48k", 48000.0f, true, 3.0f, 1.0f},
    {"Programme48k", 48000.0f, false, 3.0f, 1.0f},
    {"ProgrammeOverdrive48k", 48000.0f, false, 3.0f, 1.5f},
    {"OverdriveAlone48k", 48000.0f, false, 0.0f, 1.5f},
};

class CompositeClipping : public ::testing::TestWithParam<ClipperCase> {};

// Clipping 3 dB into the programme's share of full scale: the composite's sample peak stays
// within full scale, the clipping products stay 60 dB under a full-scale sine in the pilot's
// guard band and 40 dB under the RDS in the RDS band (54 to 60 kHz), and a tone on the left
// stays on the left by 40 dB.
TEST_P(CompositeClipping, ProductsStayInTheProgrammeBands) {
    const ClipperCase& c = GetParam();
    std::vector<float> input;
    if (c.tone) {
        input.resize(2 * static_cast<std::size_t>(1.5 * c.rate));
        for (std::size_t f = 0; f < input.size() / 2; ++f) {
            input[2 * f] = static_cast<float>(
                kFullScale * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(f) / c.rate));
        }
    } else {
        const std::vector<std::int16_t> programme =
            MakeDenseProgramme(1.5, static_cast<std::uint32_t>(c.rate));
        input.assign(programme.begin(), programme.end());
    }
    // The sink gets half the composite, so that its own bound at full scale hides nothing.
    constexpr double kVolume = 0.5;
    double rdsBand[2] = {0.0, 0.0}; // with RDS, without
    for (const bool rds : {true, false}) {
        Processor p;
        CaptureSink sink;
        ConfigureMultiplex(p, sink, rds);
        p.parameters.directVolume = static_cast<float>(kVolume);
        p.parameters.mpxClipperEnabled = c.driveDb > 0.0f;
        p.parameters.mpxClipperDriveDb = c.driveDb;
        p.parameters.overdriveVolume = c.overdrive;
        p.parameters.quality = 0;
        const std::vector<float> composite = Composite(p, sink, input, c.rate);
        const double mpxRate = p.rates.mpxSampleRate;
        const std::vector<double> settled = Settled(composite, 0.3, mpxRate);
        double peak = 0.0;
        for (const double v : settled) {
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LE(peak, kVolume * kFullScale);
        EXPECT_GT(peak, 0.9 * kVolume * kFullScale); // it is clipped to full scale
        const std::vector<double> power = test::PowerSpectrum(settled, 16384);
        EXPECT_LE(GuardBandDb(power, mpxRate) - Db(kVolume * kVolume), -60.0);
        rdsBand[rds ? 0 : 1] = test::BandPower(power, 54000.0, 60000.0, mpxRate);
        if (c.tone && rds) {
            const test::Pilot pilot = test::FindPilot(settled, mpxRate);
            const test::StereoSignal stereo = test::Demodulate(settled, mpxRate, pilot);
            const double left = test::FitTone(stereo.left, mpxRate, 1000.0).amplitude;
            const double right = test::FitTone(stereo.right, mpxRate, 1000.0).amplitude;
            EXPECT_LE(20.0 * std::log10(right / left), -40.0);
        }
    }
    EXPECT_LE(Db(rdsBand[1] / rdsBand[0]), -40.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompositeClipping, ::testing::ValuesIn(kClipperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the multiplex power ----

// ITU-R BS.412 as a measuring set takes it, apart from the controller: 100 ms blocks of the
// composite's squares, the largest 60 s window of them, 0 dBr the power of a sine of +-19 kHz
// deviation with full scale taken as 75 kHz.
class PowerWindowSink : public MultiplexSink {
public:
    explicit PowerWindowSink(double rate)
        : blockLength(static_cast<std::size_t>(rate / 10.0)),
          last(static_cast<std::size_t>(rate), 0.0f) {}
    void deliver(float value) override {
        if ((index++ & 1) != 0) {
            return; // both values of a pair carry the same composite
        }
        block += static_cast<double>(value) * value;
        last[lastPosition] = value;
        lastPosition = (lastPosition + 1) % last.size();
        if (++position == blockLength) {
            blocks.push_back(block);
            block = 0.0;
            position = 0;
        }
    }
    // The last second of composite, oldest first.
    std::vector<double> LastSecond() const {
        std::vector<double> out;
        for (std::size_t i = 0; i < last.size(); ++i) {
            out.push_back(last[(lastPosition + i) % last.size()]);
        }
        return out;
    }
    double LargestWindowDbr() const {
        double window = 0.0, largest = 0.0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            window += blocks[i] - (i >= 600 ? blocks[i - 600] : 0.0);
            largest = i + 1 >= 600 ? std::max(largest, window) : largest;
        }
        const double reference = 19.0 / 75.0 * kFullScale;
        const double meanSquare = largest / (600.0 * static_cast<double>(blockLength));
        return 10.0 * std::log10(meanSquare / (0.5 * reference * reference));
    }

private:
    std::size_t blockLength;
    std::size_t index = 0, position = 0;
    double block = 0.0;
    std::vector<double> blocks;
    std::vector<float> last; // ring of the last second
    std::size_t lastPosition = 0;
};

struct PowerCase {
    const char* name;
    bool loud;   // every per-value level stage at its loudest, else the built-in defaults
    float limit; // "MPX power limit", dBr
};

const PowerCase kPowerCases[] = {
    {"Defaults", false, 0.0f},
    {"LoudPreset", true, 0.0f},
    {"LoudPresetLowLimit", true, -3.0f},
};

class MultiplexPower : public ::testing::TestWithParam<PowerCase> {};

// Five minutes of programme that would exceed the limit: with the control every 60 s window
// stays within the limit + 0.2 dB and the largest ends within 0.5 dB of it; the gain moves by
// far less than 0.1 dB from value to value and holds steady on the programme's rhythm; the
// pilot keeps its level.
TEST_P(MultiplexPower, EveryWindowEndsAtTheLimit) {
    const PowerCase& c = GetParam();
    constexpr float kRate = 44100.0f;
    Processor p;
    PowerWindowSink sink(4.0 * kRate);
    Parameters& a = p.parameters;
    a.fmEnabled = true;
    a.stereoEncoderEnabled = true;
    a.rdsEncoderEnabled = true;
    if (c.loud) {
        a.quality = 0;
        a.extraLoudness = 2.0f; // "Extra loudness" 3
        a.bassProtectionEnabled = true;
    }
    p.parameters.directOutputEnabled = true;
    p.parameters.directVolume = 1.0f;
    p.parameters.hostOutput = FmTransmitterStage::hostNormal;
    p.parameters.mpxPowerLimitEnabled = true;
    p.parameters.mpxPowerLimitDbr = c.limit;
    p.transmitter.sink = &sink;

    const std::vector<std::int16_t> programme = MakeProgramme(300.0, 44100);
    float v = 0.0f;
    p.ProcessSample(v, kRate, true);
    double largestStepDb = 0.0;
    float previous = p.transmitter.powerControl.Gain();
    // The gain every 0.5 s over the last two minutes, when it has long settled.
    std::vector<double> settledGainDb;
    for (std::size_t i = 0; i < programme.size(); ++i) {
        float x = programme[i];
        p.ProcessSample(x, kRate, false);
        const float gain = p.transmitter.powerControl.Gain();
        largestStepDb = std::max(largestStepDb, std::fabs(20.0 * std::log10(gain / previous)));
        previous = gain;
        if (i > programme.size() - 2 * 120 * 44100 && i % 44100 == 0) {
            settledGainDb.push_back(20.0 * std::log10(gain));
        }
    }
    const MultiplexPowerFigures figures = p.transmitter.powerControl.Figures();
    ASSERT_GT(figures.largestUncontrolledWindowDbr, c.limit + 1.0); // it needs the control
    const double largest = sink.LargestWindowDbr();
    EXPECT_LE(largest, c.limit + 0.2);
    EXPECT_GE(largest, c.limit - 0.5);
    EXPECT_NEAR(figures.largestWindowDbr, largest, 0.05); // the controller's own figure
    EXPECT_LT(largestStepDb, 0.1);
    const auto [low, high] = std::minmax_element(settledGainDb.begin(), settledGainDb.end());
    EXPECT_LT(*high - *low, 1.0) << "the gain swings on a steady programme";
    const test::Pilot pilot = test::FindPilot(sink.LastSecond(), 4.0 * kRate);
    EXPECT_NEAR(pilot.amplitude, 0.09 * kFullScale, 0.005 * 0.09 * kFullScale);
}

INSTANTIATE_TEST_SUITE_P(Presets, MultiplexPower, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no DC ----

// A loud preset on an asymmetric programme (a mastered dance mix whose kicks swing further
// one way, with its own mean taken out): the band clips of the extra loudness take more from
// the taller half-waves, which must not leave a mean on the output or in the composite that a
// DC-coupled exciter would turn into a carrier offset.
TEST(MultiplexDc, LoudPresetLeavesNoMean) {
    constexpr float kRate = 44100.0f;
    Processor p;
    CaptureSink sink;
    ConfigureMultiplex(p, sink, true);
    p.parameters = Processor().parameters; // the built-in defaults, then the loud preset
    Parameters& a = p.parameters;
    a.directOutputEnabled = true; // the multiplex still into the sink
    a.directVolume = 1.0f;
    a.hostOutput = FmTransmitterStage::hostNormal;
    a.fmEnabled = true;
    a.stereoEncoderEnabled = true;
    a.rdsEncoderEnabled = true;
    a.preEmphasis = true;
    a.outputIsPreEmphasized = true;
    a.quality = 0;
    a.extraLoudness = 2.0f; // "Extra loudness" 3
    a.bassProtectionEnabled = true;
    a.deepBassProtectionEnabled = true;
    const std::vector<std::int16_t> dense = MakeDenseProgramme(12.0, 44100);
    double mean = 0.0;
    for (const std::int16_t v : dense) {
        mean += v;
    }
    mean /= static_cast<double>(dense.size());
    std::vector<float> input(dense.size());
    for (std::size_t i = 0; i < dense.size(); ++i) {
        input[i] = static_cast<float>(dense[i] - mean);
    }
    float v = 0.0f;
    p.ProcessSample(v, kRate, true);
    const std::size_t skip = static_cast<std::size_t>(2.0 * kRate) * 2; // past the start
    double outputSum = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        float x = input[i];
        p.ProcessSample(x, kRate, false);
        outputSum += i >= skip ? x : 0.0;
    }
    const double outputMean = outputSum / static_cast<double>(input.size() - skip);
    const std::vector<double> composite = Settled(
        std::vector<float>(sink.values.begin(), sink.values.end()), 4.0, p.rates.mpxSampleRate);
    double compositeSum = 0.0;
    for (const double c : composite) {
        compositeSum += c;
    }
    const double compositeMean = compositeSum / static_cast<double>(composite.size());
    const double limit = 0.0005 * kFullScale; // 0.05 % of full scale
    EXPECT_LE(std::fabs(outputMean), limit) << outputMean;
    EXPECT_LE(std::fabs(compositeMean), limit) << compositeMean;
}

} // namespace
} // namespace quorvane
