// The presets that ship in presets/ do what the README's table says of them, through the
// program on the generated programmes: the loud FM preset is loud, the speech presets keep
// the pauses between words down, the classical preset keeps its range, the loudness-target
// presets land on their targets, and none exceeds its true-peak ceiling.

#include "ProgrammeRuns.h"
#include "support/CaseName.h"
#include "support/SecondMeter.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 75.0;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct PresetCase {
    const char* name;
    const char* file; // in presets/
    std::vector<std::int16_t> (*programme)(double seconds, std::uint32_t rate);
    double ceiling;      // dBTP the output stays at or below
    double target;       // LUFS within 1 LU after the first 10 s, or kNone
    double loudAtLeast;  // LUFS the output reaches at least, or kNone
    double rangeAtLeast; // LU of loudness range the output keeps, or kNone
    bool quietPauses;    // the pauses come out no louder than they went in
};

std::string PresetText(const char* file) {
    const std::vector<unsigned char> bytes = ReadFile(std::string(QUORVANE_PRESETS) + "/" + file);
    return {bytes.begin(), bytes.end()};
}

// The level of the quietest tenth of the 50 ms stretches of the left channel, dBFS: the
// pauses between words and phrases.
double PauseLevel(const std::vector<std::int16_t>& values) {
    const std::size_t stretch = kRate / 20;
    std::vector<double> powers;
    for (std::size_t first = 0; 2 * (first + stretch) <= values.size(); first += stretch) {
        double sum = 0.0;
        for (std::size_t i = first; i < first + stretch; ++i) {
            const double v = values[2 * i];
            sum += v * v;
        }
        powers.push_back(sum / static_cast<double>(stretch));
    }
    std::sort(powers.begin(), powers.end());
    const std::size_t tenth = std::max<std::size_t>(1, powers.size() / 10);
    double sum = 0.0;
    for (std::size_t i = 0; i < tenth; ++i) {
        sum += powers[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(tenth) / (32768.0 * 32768.0) + 1e-20);
}

class Presets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(Presets, DoWhatTheirRowSays) {
    const PresetCase& c = GetParam();
    const std::string text = PresetText(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    const std::vector<std::int16_t> input = c.programme(kSeconds, kRate);
    const ProcessedRun run = RunOnProgramme(input, kRate, text);
    ASSERT_EQ(run.output.size(), input.size());
    // The run report's figures are the table's.
    const double truePeak = ReportNumber(run.report, "output", "true_peak_dbtp");
    const double integrated = ReportNumber(run.report, "output", "integrated_lufs");
    const double range = ReportNumber(run.report, "output", "loudness_range_lu");
    EXPECT_LE(truePeak, c.ceiling);
    EXPECT_LE(MeasureWithSecondMeter(run.output, kRate).truePeakDb, c.ceiling);
    if (!std::isnan(c.target)) {
        const SecondMeter settled =
            MeasureWithSecondMeter(Stretch(run.output, kRate, 10.0, kSeconds), kRate);
        EXPECT_NEAR(settled.integrated, c.target, 1.0);
    }
    if (!std::isnan(c.loudAtLeast)) {
        EXPECT_GE(integrated, c.loudAtLeast);
    }
    if (!std::isnan(c.rangeAtLeast)) {
        EXPECT_GE(range, c.rangeAtLeast);
    }
    if (c.quietPauses) {
        EXPECT_LE(PauseLevel(run.output), PauseLevel(input));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, Presets,
    ::testing::Values(PresetCase{"FmPopRockOnMusic", "fm-pop-rock.qvp", MakeProgramme, -0.1, kNone,
                                 -8.0, kNone, false},
                      PresetCase{"FmPopRockOnDenseMusic", "fm-pop-rock.qvp", MakeDenseProgramme,
                                 -0.1, kNone, -11.0, kNone, false},
                      PresetCase{"FmSpeechNewsOnSpeech", "fm-speech-news.qvp", MakeSpeechProgramme,
                                 -0.1, kNone, -10.0, kNone, true},
                      PresetCase{"ClassicalOnOrchestral", "classical.qvp", MakeOrchestralProgramme,
                                 -1.0, kNone, kNone, 6.0, false},
                      PresetCase{"StreamingOnTheMix", "streaming.qvp", MakeMixedProgramme, -1.0,
                                 -16.0, kNone, kNone, false},
                      PresetCase{"StreamingOnMusic", "streaming.qvp", MakeProgramme, -1.0, -16.0,
                                 kNone, kNone, false},
                      PresetCase{"PodcastOnSpeech", "podcast.qvp", MakeSpeechProgramme, -1.0, -19.0,
                                 kNone, kNone, true}),
    test::CaseName());

} // namespace
} // namespace quorvane::test
