// The program as a station runs it, around the clock, fed by pipes and supervisors and given
// hand-edited files: bad input is refused or reported, and never silences, corrupts or floods.

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

// ---- Settings files ----

struct SettingsFileCase {
    const char* name;
    Bytes (*contents)();
    const char* warning; // printf format with the file name
};

class UnusableSettingsFile : public ::testing::TestWithParam<SettingsFileCase> {};

// Whatever the file is, the broadcast goes on with the defaults, and the console says why.
TEST_P(UnusableSettingsFile, WarnsAndTheRunGoesOnWithDefaults) {
    TempDir dir;
    const std::string settings = dir.Path("station.qvp");
    WriteFile(settings, GetParam().contents());
    const Bytes input = NoiseBytes(20000, 21, 3000);
    WriteFile(dir.Path("in.pcm"), input);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), settings});
    EXPECT_EQ(result.exitCode, 0) << result.console;
    char warning[512];
    std::snprintf(warning, sizeof warning, GetParam().warning, settings.c_str());
    EXPECT_NE(result.console.find(warning), std::string::npos) << result.console;
    EXPECT_EQ(ReadFile(dir.Path("out.pcm")).size(), input.size());
}

Bytes Garbage() {
    return NoiseBytes(3000, 22);
}

Bytes SmallWave() {
    const Bytes audio = NoiseBytes(4000, 23);
    return WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                    static_cast<std::uint32_t>(audio.size()));
}

Bytes LongerThanOneMebibyte() {
    Bytes text;
    AppendText(text, "[Common]\nPre amplifier=2\n");
    text.resize((1 << 20) + 1, ';');
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableSettingsFile,
    ::testing::Values(SettingsFileCase{"BinaryGarbage", Garbage,
                                       "Warning: no settings found in %s, using defaults\n"},
                      SettingsFileCase{"WaveFile", SmallWave,
                                       "Warning: no settings found in %s, using defaults\n"},
                      SettingsFileCase{"TooLong", LongerThanOneMebibyte,
                                       "Warning: cannot read settings file %s, using defaults\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An endless settings file is read no further than a settings file can be long.
TEST(SettingsFileLimits, EndlessFileIsUnreadable) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 24));
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), "/dev/zero"});
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(result.console.find("Warning: cannot read settings file /dev/zero, using defaults\n"),
              std::string::npos)
        << result.console;
}

// A settings file saved as UTF-16 (with its byte order mark) is read as text.
TEST(SettingsFileEncoding, Utf16FileIsApplied) {
    for (const bool bigEndian : {false, true}) {
        TempDir dir;
        const std::vector<unsigned char> utf8 = ReadFile(TransparentSettings(dir, "0.5"));
        Bytes utf16 = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
        for (const unsigned char c : utf8) {
            utf16.push_back(bigEndian ? 0 : c);
            utf16.push_back(bigEndian ? c : 0);
        }
        WriteFile(dir.Path("utf16.qvp"), utf16);
        const Bytes input = NoiseBytes(30000, 25, 10000);
        const ProgramResult result = RunProgram({kProgram, "-", "-", dir.Path("utf16.qvp")}, input);
        ASSERT_EQ(result.exitCode, 0) << result.console;
        EXPECT_EQ(result.console.find("Warning"), std::string::npos) << result.console;
        ExpectSameAudio(input, result.output, 0, 0.5);
    }
}

} // namespace
} // namespace quorvane::test
