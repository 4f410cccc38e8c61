// The program as a station runs it, around the clock, fed by pipes and supervisors and given
// hand-edited files: bad input is refused or reported, and never silences, corrupts or floods.

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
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

// ---- Standard streams and the output file ----

// Started with the standard error stream closed (as some supervisors do), the console text must
// not land in the output file that would otherwise get descriptor 2.
TEST(StandardStreams, ClosedStandardErrorKeepsConsoleTextOutOfTheOutput) {
    TempDir dir;
    const Bytes input = NoiseBytes(40000, 31);
    WriteFile(dir.Path("in.pcm"), input);
    RunOptions options;
    options.closeStderr = true;
    const ProgramResult result = RunProgram(
        {kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), TransparentSettings(dir)}, options);
    EXPECT_EQ(result.exitCode, 0);
    ExpectSameAudio(input, ReadFile(dir.Path("out.pcm")));
}

struct AppendCase {
    const char* name;
    bool inputFromStandardInput;
};

class OutputAppendedToInput : public ::testing::TestWithParam<AppendCase> {};

// `quorvane a.wav - >> a.wav` would read its own output until the disk is full.
TEST_P(OutputAppendedToInput, IsRefusedAndTheInputSurvives) {
    TempDir dir;
    const Bytes input = NoiseBytes(5000, 32);
    WriteFile(dir.Path("a.pcm"), input);
    RunOptions options;
    options.stdoutFile = dir.Path("a.pcm");
    std::vector<std::string> args = {kProgram, dir.Path("a.pcm"), "-"};
    if (GetParam().inputFromStandardInput) {
        options.stdinFile = dir.Path("a.pcm");
        args[1] = "-";
    }
    const ProgramResult result = RunProgram(args, options);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file -\n"), std::string::npos) << result.console;
    EXPECT_EQ(ReadFile(dir.Path("a.pcm")), input);
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputAppendedToInput,
                         ::testing::Values(AppendCase{"NamedInput", false},
                                           AppendCase{"RedirectedInput", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files in dir other than those named.
std::vector<std::string> OtherFiles(const TempDir& dir, const std::vector<std::string>& known) {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            others.push_back(name);
        }
    }
    return others;
}

// A finished run replaces the previous output, keeps its permissions and leaves nothing else.
TEST(OutputFile, FinishedRunReplacesThePreviousOutput) {
    TempDir dir;
    const Bytes input = NoiseBytes(30000, 33);
    WriteFile(dir.Path("in.pcm"), input);
    WriteFile(dir.Path("out.pcm"), {'o', 'l', 'd'});
    ::chmod(dir.Path("out.pcm").c_str(), 0640);
    const std::string settings = TransparentSettings(dir);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), settings});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ExpectSameAudio(input, ReadFile(dir.Path("out.pcm")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path("out.pcm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(
        OtherFiles(dir, {"in.pcm", "out.pcm", std::filesystem::path(settings).filename()}).empty());
}

struct InterruptCase {
    const char* name;
    int signalNumber;
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

// A supervisor's SIGTERM or a Ctrl-C ends the run with 128 + signal, removes the half-written
// output and leaves yesterday's file alone.
TEST_P(Interrupted, RunLeavesThePreviousOutputAndNoTemporaryFile) {
    TempDir dir;
    const Bytes previous = {'y', 'e', 's', 't', 'e', 'r', 'd', 'a', 'y'};
    WriteFile(dir.Path("out.wav"), previous);
    const Bytes audio = NoiseBytes(400000, 34, 3000);
    const Bytes file =
        WaveFile(FormatChunkData(1, 2, 44100, 16), audio, static_cast<std::uint32_t>(audio.size()));
    RunningProgram program({kProgram, "-", dir.Path("out.wav")});
    // Half of the stream: the output is open and being written when the signal comes.
    ASSERT_TRUE(program.Write(Bytes(file.begin(), file.begin() + 400000)));
    bool temporaryExists = false;
    for (int wait = 0; wait < 500 && !temporaryExists; ++wait) {
        temporaryExists = !OtherFiles(dir, {"out.wav"}).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(temporaryExists);
    program.Signal(GetParam().signalNumber);
    const ProgramResult result = program.Wait();
    EXPECT_EQ(result.exitCode, 128 + GetParam().signalNumber);
    EXPECT_EQ(ReadFile(dir.Path("out.wav")), previous);
    EXPECT_TRUE(OtherFiles(dir, {"out.wav"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(InterruptCase{"Terminate", SIGTERM},
                                           InterruptCase{"Interrupt", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test
