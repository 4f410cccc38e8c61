// The sample rate a WAV header states sizes the chain's filters and the RDS symbol tables. A
// header from anyone may state gigahertz or a few hertz; it is refused before anything is
// built for it, while every rate that real interfaces use still runs. The run report, whose
// loudness meter has no meaning at a few hertz, says why.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

struct RateCase {
    const char* name;
    std::uint32_t rate; // Hz, as the format chunk states it
    bool accepted;
};

class StatedSampleRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(StatedSampleRate, IsRefusedAboveTheBoundAndRunsBelowIt) {
    const RateCase& c = GetParam();
    const Bytes audio = NoiseBytes(2000, 71, 8000);
    const Bytes file = WaveFile(FormatChunkData(1, 2, c.rate, 16), audio,
                                static_cast<std::uint32_t>(audio.size()));
    TempDir dir;
    WriteFile(dir.Path("in.wav"), file);
    const ProgramResult result = RunProgram(
        {kProgram, "--report", dir.Path("run.json"), dir.Path("in.wav"), dir.Path("out.wav")});
    const std::vector<unsigned char> report = ReadFile(dir.Path("run.json"));
    const std::string json(report.begin(), report.end());
    if (c.accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.console;
        EXPECT_EQ(ReadFile(dir.Path("out.wav")).size(), file.size());
    } else {
        EXPECT_EQ(result.exitCode, 1) << result.console;
        const std::string said = "states a sample rate of " + std::to_string(c.rate) + " Hz";
        EXPECT_NE(result.console.find(said), std::string::npos) << result.console;
        EXPECT_FALSE(FileExists(dir.Path("out.wav")));
        EXPECT_NE(json.find(said), std::string::npos) << json;
        EXPECT_NE(json.find("\"exit_code\": 1"), std::string::npos) << json;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StatedSampleRate,
    ::testing::Values(RateCase{"One", 1, false}, RateCase{"Fifteen", 15, false},
                      // libebur128 refuses these; the meter's thread crashed on them before.
                      RateCase{"Sixteen", 16, false}, RateCase{"Seventeen", 17, false},
                      RateCase{"JustBelow", 7999, false}, RateCase{"Telephone", 8000, true},
                      RateCase{"Studio", 192000, true}, RateCase{"Highest", 768000, true},
                      RateCase{"JustAbove", 768001, false},
                      // The rate of a header the stream fuzzer made: seconds of start-up and
                      // over 100 MiB of symbol tables before the mend.
                      RateCase{"FoundByFuzzing", 2970615876u, false},
                      RateCase{"Largest", 0xFFFFFFFFu, false}),
    test::CaseName());

} // namespace
} // namespace quorvane::test
