// The main output's true peak, as libebur128 measures it (ITU-R BS.1770-4, 4x oversampling),
// stays at or below "[Final Limiter] True peak ceiling" on generated programmes, at the
// defaults and at loud settings, and the run report says so too. Without the ceiling the
// clipper pairs let inter-sample peaks regrow to +0.7 dBTP at the defaults and +2 dBTP at
// "Extra loudness" 3, which a lossy encoder after the processor clips.

#include "ProgrammeRuns.h"
#include "support/CaseName.h"
#include "support/SecondMeter.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

struct CeilingCase {
    const char* name;
    std::vector<std::int16_t> (*programme)(double seconds, std::uint32_t rate);
    std::uint32_t rate;
    double ceiling;       // dBTP
    const char* settings; // beyond the ceiling's key
};

class TruePeakCeiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(TruePeakCeiling, HoldsOnTheOutputAsMeasured) {
    const CeilingCase& c = GetParam();
    // The programmes start at full level on their first value: the cut at the file's start
    // is a step that a meter reading the file sees too.
    const std::vector<std::int16_t> input = c.programme(20.0, c.rate);
    const std::string settings = std::string("[Final Limiter]\nTrue peak ceiling=") +
                                 std::to_string(c.ceiling) + "\n" + c.settings;
    const ProcessedRun run = RunOnProgramme(input, c.rate, settings);
    ASSERT_EQ(run.output.size(), input.size());
    const SecondMeter m = MeasureWithSecondMeter(run.output, c.rate);
    EXPECT_LE(m.truePeakDb, c.ceiling);
    EXPECT_LE(ReportNumber(run.report, "output", "true_peak_dbtp"), c.ceiling) << run.report;
    // A ceiling, not a gain: the programme stays within a few tenths of a dB of it.
    EXPECT_GT(m.truePeakDb, c.ceiling - 0.5);
    EXPECT_EQ(m.atLimits, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, TruePeakCeiling,
    ::testing::Values(CeilingCase{"MusicAtTheDefaults", MakeProgramme, 44100, -0.1, ""},
                      CeilingCase{"DenseAtTheDefaults", MakeDenseProgramme, 44100, -0.1, ""},
                      CeilingCase{"DenseAt48kHz", MakeDenseProgramme, 48000, -0.1, ""},
                      CeilingCase{"DenseAtExtraLoudness3", MakeDenseProgramme, 44100, -0.1,
                                  "[Common]\nExtra loudness=3\n"},
                      CeilingCase{
                          "MusicAtExtraLoudness2Quality0", MakeProgramme, 44100, -1.0,
                          "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\nExtra "
                          "loudness=2\n"},
                      CeilingCase{"SpeechWithTheGateAtMinus3", MakeSpeechProgramme, 44100, -3.0,
                                  "[Noise Gate]\nEnabled=1\n"},
                      CeilingCase{"MixedWithTheLoudnessTarget", MakeMixedProgramme, 44100, -1.0,
                                  "[Loudness]\nTarget enabled=1\nTarget=-9\n"}),
    test::CaseName());

} // namespace
} // namespace quorvane::test
