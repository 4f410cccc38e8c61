// "[Loudness] Target": the integrated loudness of a programme longer than a minute lands
// within 1 LU of the target (libebur128 over the whole output after its first 10 s), on
// music, on speech, on a wide-range orchestral programme and on a mix with hard cuts between them,
// with the true-peak ceiling still held; in the mix, speech and music come out within 2 LU of each
// other.

#include "ProgrammeRuns.h"
#include "support/CaseName.h"
#include "support/SecondMeter.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 75.0;

struct TargetCase {
    const char* name;
    std::vector<std::int16_t> (*programme)(double seconds, std::uint32_t rate);
    double target; // LUFS
};

class LoudnessTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LoudnessTarget, BringsTheProgrammeToTheTarget) {
    const TargetCase& c = GetParam();
    const std::vector<std::int16_t> input = c.programme(kSeconds, kRate);
    const std::string settings =
        "[Loudness]\nTarget enabled=1\nTarget=" + std::to_string(c.target) +
        "\n[Final Limiter]\nTrue peak "
        "ceiling=-1\n";
    const ProcessedRun run = RunOnProgramme(input, kRate, settings);
    ASSERT_EQ(run.output.size(), input.size());
    const SecondMeter settled =
        MeasureWithSecondMeter(Stretch(run.output, kRate, 10.0, kSeconds), kRate);
    EXPECT_NEAR(settled.integrated, c.target, 1.0);
    EXPECT_LE(MeasureWithSecondMeter(run.output, kRate).truePeakDb, -1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, LoudnessTarget,
    ::testing::Values(TargetCase{"Music", MakeProgramme, -16.0},
                      TargetCase{"Speech", MakeSpeechProgramme, -16.0},
                      TargetCase{"MixedWithHardCuts", MakeMixedProgramme, -16.0},
                      TargetCase{"DenseMusicQuieter", MakeDenseProgramme, -23.0},
                      TargetCase{"SpeechLouder", MakeSpeechProgramme, -12.0},
                      // Opens quietly, then swells by 25 LU: the first swell must not
                      // meet the gain the quiet opening raised.
                      TargetCase{"Orchestral", MakeOrchestralProgramme, -16.0}),
    test::CaseName());

// The mix cuts between music and speech every 15 s: after the first 10 s each kind, measured
// on its own segments (without the 2 s after each cut), lies within 2 LU of the other.
TEST(LoudnessTarget, KeepsSpeechAndMusicTogetherAcrossHardCuts) {
    const std::vector<std::int16_t> input = MakeMixedProgramme(kSeconds, kRate);
    const ProcessedRun run =
        RunOnProgramme(input, kRate, "[Loudness]\nTarget enabled=1\nTarget=-16\n");
    std::vector<std::int16_t> music;
    std::vector<std::int16_t> speech;
    for (double start = 15.0; start + 15.0 <= kSeconds; start += 15.0) {
        const std::vector<std::int16_t> segment =
            Stretch(run.output, kRate, start + 2.0, start + 15.0);
        std::vector<std::int16_t>& kind = static_cast<int>(start / 15.0) % 2 == 0 ? music : speech;
        kind.insert(kind.end(), segment.begin(), segment.end());
    }
    const double musicLufs = MeasureWithSecondMeter(music, kRate).integrated;
    const double speechLufs = MeasureWithSecondMeter(speech, kRate).integrated;
    EXPECT_NEAR(musicLufs, speechLufs, 2.0);
    EXPECT_NEAR(musicLufs, -16.0, 1.5);
    EXPECT_NEAR(speechLufs, -16.0, 1.5);
}

} // namespace
} // namespace quorvane::test
