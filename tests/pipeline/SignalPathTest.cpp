// The whole chain, measured the way a listener and a mono receiver hear it: at the built-in
// defaults the mono sum keeps its relation to the stereo programme, and the output filter's
// high-pass removes what lies below its edge without adding anything there.

#include "pipeline/Processor.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <vector>

#include "SignalMeasures.h"

namespace quorvane {
namespace {

using test::PrintTo;

constexpr double kRate = 44100.0;

// Values through the chain as the run loop feeds them: refresh on the first call.
std::vector<float> RunChain(Processor& p, const std::vector<float>& input) {
    std::vector<float> output(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        float v = input[i];
        p.ProcessSample(v, static_cast<float>(kRate), i == 0);
        output[i] = v;
    }
    return output;
}

// ---- mono compatibility ----

struct Octave {
    const char* name;
    double fromHz;
    double toHz;
};

constexpr Octave kOctaves[] = {
    {"63Hz", 44.0, 88.0},     {"125Hz", 88.0, 177.0},    {"250Hz", 177.0, 355.0},
    {"500Hz", 355.0, 710.0},  {"1kHz", 710.0, 1420.0},   {"2kHz", 1420.0, 2840.0},
    {"4kHz", 2840.0, 5680.0}, {"8kHz", 5680.0, 11360.0},
};

struct Spectra {
    std::vector<double> left, right, mono;
};

Spectra Measure(const std::vector<float>& stereo, std::size_t from, std::size_t frames) {
    const std::vector<double> left = test::Channel(stereo, 0, from, frames);
    const std::vector<double> right = test::Channel(stereo, 1, from, frames);
    std::vector<double> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        mono[i] = 0.5 * (left[i] + right[i]);
    }
    return {test::PowerSpectrum(left, 8192), test::PowerSpectrum(right, 8192),
            test::PowerSpectrum(mono, 8192)};
}

// Mono-sum power against the mean channel power over the octave, in dB: 0 for identical
// channels, -3 dB for unrelated ones, deeply negative where the channels cancel.
double MonoRelationDb(const Spectra& s, const Octave& o) {
    const double mono = test::BandPower(s.mono, o.fromHz, o.toHz, kRate);
    const double stereo = 0.5 * (test::BandPower(s.left, o.fromHz, o.toHz, kRate) +
                                 test::BandPower(s.right, o.fromHz, o.toHz, kRate));
    return 10.0 * std::log10(mono / stereo);
}

// The programme through the built-in defaults, input and output each measured over the same
// stretch of programme (the output shifted by the chain's latency) after the stages have
// settled. A channel delay or any other inter-channel change would turn the mono sum into a
// comb filter: in every octave it must stay within 0.5 dB of what the input's channels give.
// (Across the whole band the relation also follows the balance between the correlated bass
// and the unrelated mid range, which the compressors change on purpose; octaves keep that
// out.)
TEST(MonoSum, KeepsItsRelationToTheStereoProgrammeInEveryOctave) {
    const std::vector<std::int16_t> values = MakeProgramme(7.0, 44100);
    const std::vector<float> input(values.begin(), values.end());
    auto processor = std::make_unique<Processor>();
    const std::vector<float> output = RunChain(*processor, input);
    const std::size_t shift = static_cast<std::size_t>(processor->Latency()) / 2;
    const std::size_t from = static_cast<std::size_t>(1.5 * kRate);
    const std::size_t frames = input.size() / 2 - from - shift;
    const Spectra in = Measure(input, from, frames);
    const Spectra out = Measure(output, from + shift, frames);
    for (const Octave& o : kOctaves) {
        const double before = MonoRelationDb(in, o);
        const double after = MonoRelationDb(out, o);
        RecordProperty(std::string("octave_") + o.name,
                       std::to_string(before) + " -> " + std::to_string(after));
        EXPECT_NEAR(after, before, 0.5)
            << o.name << " octave: input " << before << " dB, output " << after << " dB";
    }
}

// ---- no sidebands at the block rate ----

struct SidebandChain {
    const char* name;
    bool lowLatency;
    bool veryHighQuality;
    int analysisFrames; // spectrum length: the sidebands must stand clear of the tone
};

class BlockRateSidebands : public ::testing::TestWithParam<SidebandChain> {};

// A steady tone at -10 dBFS through the built-in defaults: the compressors turn its band
// down and leave the others up, and a band split that changed from block to block would put
// sidebands at multiples of the multiband compressor's block rate around it (the pre
// compressor's block rate is a multiple of that rate). Every one stays 60 dB under the tone,
// for tones from 30 Hz to 16 kHz, once the compressors have settled (their gains still
// moving would smear the tone's spectrum too).
TEST_P(BlockRateSidebands, StaySixtyDbUnderASteadyTone) {
    const SidebandChain& c = GetParam();
    const double amplitude = 32767.0 * std::pow(10.0, -10.0 / 20.0);
    for (const double hz :
         {30.0, 40.0, 60.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0}) {
        auto p = std::make_unique<Processor>();
        p->parameters.lowLatency = c.lowLatency;
        p->parameters.multibandVeryHighQuality = c.veryHighQuality;
        // The lowest tones lie within a few hertz of the block rate's multiples, where the
        // tone's own harmonics are: a longer spectrum keeps them apart.
        const std::size_t analysed = static_cast<std::size_t>(hz < 50.0 ? 65536 : c.analysisFrames);
        const std::size_t frames = static_cast<std::size_t>(1.5 * kRate) + analysed;
        std::vector<float> input(2 * frames);
        for (std::size_t f = 0; f < frames; ++f) {
            const float v = static_cast<float>(
                amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(f) / kRate));
            input[2 * f] = v;
            input[2 * f + 1] = v;
        }
        const std::vector<float> output = RunChain(*p, input);
        const double blockRate = kRate / (p->multibandCompressor->hopFloats / 2);
        const double worst = test::WorstSidebandDb(
            test::Channel(output, 0, frames - analysed, analysed), hz, blockRate, 10, kRate);
        RecordProperty("sideband_db_at_" + std::to_string(static_cast<int>(hz)) + "_hz",
                       std::to_string(worst));
        EXPECT_LT(worst, -60.0) << c.name << ": " << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Defaults, BlockRateSidebands,
                         ::testing::Values(SidebandChain{"BuiltIn", false, false, 16384},
                                           SidebandChain{"LowLatency", true, false, 16384},
                                           SidebandChain{"VeryHighQuality", false, true, 65536}),
                         test::CaseName());

// ---- the output filter's high-pass ----

struct HighpassChain {
    const char* name;
    bool multiband; // on: the multiband compressor takes the high-pass over
    bool lowLatency;
};

class OutputHighpass : public ::testing::TestWithParam<HighpassChain> {};

// The defaults with "Output Filter" on (low-pass 20 kHz, high-pass 20 Hz): a 1 kHz tone at
// -20 dBFS, on the right riding on a DC offset, comes out with nothing within 90 dB of it
// below 30 Hz, whichever stage does the high-pass.
TEST_P(OutputHighpass, LeavesNothingBelowThirtyHertz) {
    const HighpassChain& c = GetParam();
    auto p = std::make_unique<Processor>();
    p->parameters.outputFilterEnabled = true;
    p->parameters.multibandEnabled = c.multiband;
    p->parameters.lowLatency = c.lowLatency;
    p->outputFilter->upperHz = 20000.0f;
    p->outputFilter->highpassHz = 20.0f;
    const std::size_t frames = static_cast<std::size_t>(3.0 * kRate);
    std::vector<float> input(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const double phase = 2.0 * M_PI * 1000.0 * static_cast<double>(f) / kRate;
        input[2 * f] = static_cast<float>(3277.0 * std::sin(phase));
        input[2 * f + 1] = static_cast<float>(3277.0 * std::cos(phase) + 2000.0);
    }
    const std::vector<float> output = RunChain(*p, input);
    const std::size_t from = static_cast<std::size_t>(1.5 * kRate);
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> power =
            test::PowerSpectrum(test::Channel(output, channel, from, frames - from), 16384);
        const double underDb = 10.0 * std::log10(test::BandPower(power, 900.0, 1100.0, kRate) /
                                                 test::BandPower(power, 0.0, 30.0, kRate));
        RecordProperty("infrasonic_under_tone_db_" + std::to_string(channel),
                       std::to_string(underDb));
        EXPECT_GT(underDb, 90.0) << c.name << " channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, OutputHighpass,
                         ::testing::Values(HighpassChain{"MultibandTakesItOver", true, false},
                                           HighpassChain{"OutputFilterAlone", false, false},
                                           HighpassChain{"LowLatency", true, true}),
                         test::CaseName());

} // namespace
} // namespace quorvane
