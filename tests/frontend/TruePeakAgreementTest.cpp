// The run report's true peak comes from the project's own interpolator; it must read what
// libebur128's does, within 0.05 dB, on programmes and on the signals that put peaks between
// the samples (a quarter-rate tone sampled off its crests, a square wave, noise).

#include "dsp/TruePeakMeter.h"
#include "frontend/LoudnessMeter.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

namespace quorvane::test {
namespace {

using Values = std::vector<std::int16_t>;

double LibraryTruePeakDb(const Values& values, unsigned long rate) {
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_short(st, values.data(), values.size() / 2);
    double peak = 0.0;
    for (unsigned ch = 0; ch < 2; ++ch) {
        double p = 0.0;
        ebur128_true_peak(st, ch, &p);
        peak = std::fmax(peak, p);
    }
    ebur128_destroy(&st);
    return 20.0 * std::log10(peak);
}

// Stereo tone: left at `hz`, right a quarter turn later, amplitude `a` of full scale.
Values Tone(unsigned long rate, double hz, double a, double seconds = 2.0) {
    Values v;
    const auto frames = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    for (std::size_t n = 0; n < frames; ++n) {
        const double phase =
            2.0 * std::numbers::pi * hz * static_cast<double>(n) / static_cast<double>(rate) +
            std::numbers::pi / 4.0;
        v.push_back(static_cast<std::int16_t>(std::lrint(32767.0 * a * std::sin(phase))));
        v.push_back(static_cast<std::int16_t>(std::lrint(32767.0 * a * std::cos(phase))));
    }
    return v;
}

Values Square(unsigned long rate, double hz) {
    Values v;
    const double period = static_cast<double>(rate) / hz;
    for (std::size_t n = 0; n < rate; ++n) {
        const auto x = static_cast<std::int16_t>(
            std::fmod(static_cast<double>(n), period) < period / 2.0 ? 29000 : -29000);
        v.push_back(x);
        v.push_back(x);
    }
    return v;
}

Values Noise(unsigned long rate) {
    Values v;
    std::uint32_t state = 12345;
    for (std::size_t n = 0; n < 2 * rate; ++n) {
        state = state * 1664525u + 1013904223u;
        v.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768));
    }
    return v;
}

struct PeakCase {
    const char* name;
    unsigned long rate;
    std::function<Values(unsigned long)> make;
};

class TruePeakAgreement : public testing::TestWithParam<PeakCase> {};

TEST_P(TruePeakAgreement, ReadsWithinFiveHundredthsOfADecibelOfLibebur128) {
    const PeakCase& c = GetParam();
    const Values values = c.make(c.rate);
    const double expected = LibraryTruePeakDb(values, c.rate);
    // Through the report's meter, in uneven pieces that split frames.
    LoudnessMeter meter(c.rate);
    for (std::size_t at = 0, piece = 1; at < values.size(); at += piece, piece = piece * 7 % 4099) {
        meter.Add(values.data() + at, std::min(piece, values.size() - at));
    }
    EXPECT_NEAR(meter.Figures().truePeakDbtp, expected, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TruePeakAgreement,
    testing::Values(
        PeakCase{"Programme44k", 44100,
                 [](unsigned long r) { return MakeProgramme(6.0, static_cast<std::uint32_t>(r)); }},
        PeakCase{
            "DenseProgramme48k", 48000,
            [](unsigned long r) { return MakeDenseProgramme(6.0, static_cast<std::uint32_t>(r)); }},
        PeakCase{
            "DenseProgramme96k", 96000,
            [](unsigned long r) { return MakeDenseProgramme(3.0, static_cast<std::uint32_t>(r)); }},
        // Sampled 45 degrees off its crests: the samples read 3 dB under the true peak.
        PeakCase{"QuarterRateTone", 48000,
                 [](unsigned long r) { return Tone(r, static_cast<double>(r) / 4.0, 0.9); }},
        PeakCase{"Tone10k", 44100, [](unsigned long r) { return Tone(r, 10253.0, 0.8); }},
        PeakCase{"Tone1k", 44100, [](unsigned long r) { return Tone(r, 997.0, 0.5); }},
        PeakCase{"Square", 44100, [](unsigned long r) { return Square(r, 1000.0); }},
        PeakCase{"Noise", 44100, Noise}, PeakCase{"Noise192k", 192000, Noise}),
    CaseName());

// The filter itself against the plain sum of the windowed sinc, in double, on random values,
// at each oversampling factor: the vector form must be the same filter, point for point.
class TruePeakFilter : public testing::TestWithParam<unsigned long> {};

TEST_P(TruePeakFilter, EqualsThePlainInterpolatorOnRandomInput) {
    std::vector<std::int16_t> mono(5000);
    std::uint32_t state = 99;
    for (auto& v : mono) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
    }
    TruePeakMeter meter(1, GetParam());
    const int factor = meter.Factor();
    constexpr int taps = TruePeakMeter::kTaps;
    double reference = 0.0;
    for (std::size_t n = 0; n < mono.size(); ++n) {
        for (int p = 0; p < factor; ++p) {
            double sum = 0.0;
            for (int j = p; j < taps; j += factor) {
                const double m = j - (taps - 1) / 2.0;
                const double x = m * std::numbers::pi / factor;
                const double sinc =
                    factor == 1 || m == 0.0 ? (m == 0.0 ? 1.0 : 0.0) : std::sin(x) / x;
                const double hann =
                    factor == 1 ? 1.0
                                : 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / (taps - 1)));
                const auto back = static_cast<std::size_t>(j / factor);
                if (back <= n) {
                    sum += sinc * hann * mono[n - back] / 32768.0;
                }
            }
            reference = std::fmax(reference, std::fabs(sum));
        }
    }
    meter.Add(mono.data(), 1234);
    meter.Add(mono.data() + 1234, mono.size() - 1234);
    EXPECT_NEAR(meter.Peak(), reference, 1e-5 * reference);
}

INSTANTIATE_TEST_SUITE_P(Rates, TruePeakFilter, testing::Values(48000ul, 96000ul, 192000ul));

} // namespace
} // namespace quorvane::test
