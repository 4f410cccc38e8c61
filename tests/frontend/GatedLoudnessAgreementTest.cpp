// The run report's loudness figures come from the project's own gated measurement; they must
// read what libebur128 reads in its exact mode, on programmes of every kind the report sees:
// music, a loud and a quiet half (a wide range), speech-like bursts with pauses (the gates at
// work), at the rates of the stream.

#include "frontend/LoudnessMeter.h"
#include "support/CaseName.h"
#include "support/SecondMeter.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane::test {
namespace {

using Values = std::vector<std::int16_t>;

Values Scaled(Values v, std::size_t from, double gain) {
    for (std::size_t i = from; i < v.size(); ++i) {
        v[i] = static_cast<std::int16_t>(std::lrint(v[i] * gain));
    }
    return v;
}

// Half a second of programme, then a pause of near-silence, over and over: the relative gate
// decides which blocks count.
Values Bursts(unsigned long rate) {
    Values v = MakeDenseProgramme(40.0, static_cast<std::uint32_t>(rate));
    const std::size_t period = 2 * rate * 13 / 10;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % period > period / 3) {
            v[i] = static_cast<std::int16_t>(v[i] / 300);
        }
    }
    return v;
}

struct LoudnessCase {
    const char* name;
    unsigned long rate;
    std::function<Values(unsigned long)> make;
};

class GatedLoudnessAgreement : public testing::TestWithParam<LoudnessCase> {};

TEST_P(GatedLoudnessAgreement, ReadsWhatLibebur128ReadsExactly) {
    const LoudnessCase& c = GetParam();
    const Values values = c.make(c.rate);
    LoudnessMeter meter(c.rate);
    meter.Add(values.data(), values.size());
    const LoudnessFigures figures = meter.Figures();
    const SecondMeter reference = MeasureWithSecondMeter(values, c.rate);
    // The histograms decide only the blocks of the one 0.01 LU bin at each relative gate as a
    // whole, and place the range's percentiles at bin centres.
    EXPECT_NEAR(figures.integratedLufs, reference.integrated, 0.01);
    EXPECT_NEAR(figures.loudnessRangeLu, reference.range, 0.02);
    EXPECT_DOUBLE_EQ(figures.samplePeakDbfs, reference.samplePeakDb);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, GatedLoudnessAgreement,
    testing::Values(LoudnessCase{"Music44k", 44100,
                                 [](unsigned long r) {
                                     return MakeProgramme(30.0, static_cast<std::uint32_t>(r));
                                 }},
                    LoudnessCase{"Dense48k", 48000,
                                 [](unsigned long r) {
                                     return MakeDenseProgramme(30.0, static_cast<std::uint32_t>(r));
                                 }},
                    LoudnessCase{"LoudAndQuietHalves96k", 96000,
                                 [](unsigned long r) {
                                     Values v = MakeProgramme(40.0, static_cast<std::uint32_t>(r));
                                     return Scaled(v, v.size() / 2, 0.1);
                                 }},
                    LoudnessCase{"BurstsWithPauses44k", 44100, Bursts},
                    LoudnessCase{"Short32k", 32000,
                                 [](unsigned long r) {
                                     return MakeDenseProgramme(2.5, static_cast<std::uint32_t>(r));
                                 }}),
    CaseName());

} // namespace
} // namespace quorvane::test
