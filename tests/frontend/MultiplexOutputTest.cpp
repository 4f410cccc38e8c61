// "--mpx-out MPXFILE" end to end: the FM multiplex as a WAV file or stream at the composite
// rate, aligned with the main output and exactly as long, and its failures.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;
constexpr std::size_t kHeader = 44;

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string Settings(const TempDir& dir, const char* text) {
    const std::string path = dir.Path("fm.qvp");
    Bytes bytes;
    AppendText(bytes, text);
    WriteFile(path, bytes);
    return path;
}

// The transmitter with stereo encoder and hard limit on, the rest at the defaults.
const char* const kStereoFm =
    "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n[Common]\nHard limit output=1\n";

Bytes Wave(std::uint32_t rate, std::size_t values, std::uint32_t seed) {
    const Bytes audio = NoiseBytes(values, seed, 12000);
    return WaveFile(FormatChunkData(1, 2, rate, 16), audio,
                    static_cast<std::uint32_t>(audio.size()));
}

// The same composite whether MPXFILE is a file or a pipe (here the standard output into the
// test); the file's header carries the sizes, the stream's the streaming placeholders.
TEST(MultiplexOutput, FileAndPipeCarryTheSameSamples) {
    for (const std::uint32_t rate : {44100u, 48000u}) {
        TempDir dir;
        const std::size_t values = 2 * 20000;
        WriteFile(dir.Path("in.wav"), Wave(rate, values, 41));
        const std::string settings = Settings(dir, kStereoFm);
        const ProgramResult toFile = RunProgram({kProgram, "--mpx-out", dir.Path("mpx.wav"),
                                                 dir.Path("in.wav"), dir.Path("a.wav"), settings});
        ASSERT_EQ(toFile.exitCode, 0) << toFile.console;
        const ProgramResult toPipe = RunProgram(
            {kProgram, "--mpx-out", "-", dir.Path("in.wav"), dir.Path("b.wav"), settings});
        ASSERT_EQ(toPipe.exitCode, 0) << toPipe.console;

        const Bytes file = ReadFile(dir.Path("mpx.wav"));
        const Bytes& stream = toPipe.output;
        // Four composite pairs per input pair: 176.4 kHz and 192 kHz.
        const std::uint32_t mpxRate = 4 * rate;
        const std::size_t dataBytes = 2 * 4 * values;
        ASSERT_EQ(file.size(), kHeader + dataBytes) << rate;
        ASSERT_EQ(stream.size(), file.size()) << rate;
        EXPECT_EQ(Le32(file, 24), mpxRate);
        EXPECT_EQ(Le32(stream, 24), mpxRate);
        EXPECT_EQ(Le32(file, 4), 36 + dataBytes);
        EXPECT_EQ(Le32(file, 40), dataBytes);
        EXPECT_EQ(Le32(stream, 4), 0xFFFFFFFFu);
        EXPECT_EQ(Le32(stream, 40), 0xFFFFFFFFu);
        EXPECT_TRUE(std::equal(file.begin() + kHeader, file.end(), stream.begin() + kHeader))
            << rate;
        // The main output is the same either way.
        EXPECT_EQ(ReadFile(dir.Path("a.wav")), ReadFile(dir.Path("b.wav")));
    }
}

// The multiplex is in time with the main output: with the stereo encoder off the composite
// is the programme itself (no pilot), so every fourth composite frame is the main output's
// frame, up to the upsampler's band limit.
TEST(MultiplexOutput, CompositeIsAlignedWithTheMainOutput) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), Wave(44100, 2 * 30000, 42));
    // A transparent chain keeps the noise white, so that only lag 0 correlates.
    const std::string settings = Settings(
        dir, "[Common]\nPre amplifier=1\n[Pre Compressor]\nEnabled=0\n"
             "[Multiband Compressor]\nEnabled=0\n[Final Limiter]\nEnabled=0\n"
             "[Output Filter]\nEnabled=0\n[Stereo]\nEnabled=0\n[FM Transmitter]\nEnabled=1\n");
    const ProgramResult result = RunProgram({kProgram, "--mpx-out", dir.Path("mpx.wav"),
                                             dir.Path("in.wav"), dir.Path("out.wav"), settings});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::vector<std::int16_t> main = Values(ReadFile(dir.Path("out.wav")), kHeader);
    const std::vector<std::int16_t> mpx = Values(ReadFile(dir.Path("mpx.wav")), kHeader);
    ASSERT_EQ(mpx.size(), 4 * main.size());
    // Correlate the left channels at lags of a few input frames either way: the peak is at 0.
    const auto correlation = [&](int lag) {
        double sum = 0.0;
        for (std::size_t f = 100; f + 100 < main.size() / 2; ++f) {
            const auto g = static_cast<std::size_t>(static_cast<long>(f) + lag);
            sum += static_cast<double>(main[2 * f]) * mpx[2 * 4 * g];
        }
        return sum;
    };
    const double atZero = correlation(0);
    for (const int lag : {-3, -2, -1, 1, 2, 3}) {
        EXPECT_LT(correlation(lag), 0.5 * atZero) << lag;
    }
}

// Tracks sent back to back follow each other in the multiplex as in the main output, each
// exactly as long as its input and in time with it.
TEST(MultiplexOutput, TracksBackToBackFollowEachOther) {
    TempDir dir;
    const std::size_t first = 2 * 15000, second = 2 * 21000;
    Bytes input = Wave(44100, first, 48);
    const Bytes next = Wave(44100, second, 49);
    input.insert(input.end(), next.begin(), next.end());
    const std::string settings = Settings(
        dir, "[Common]\nPre amplifier=1\n[Pre Compressor]\nEnabled=0\n"
             "[Multiband Compressor]\nEnabled=0\n[Final Limiter]\nEnabled=0\n"
             "[Output Filter]\nEnabled=0\n[Stereo]\nEnabled=0\n[FM Transmitter]\nEnabled=1\n");
    const ProgramResult result = RunProgram(
        {kProgram, "--mpx-out", dir.Path("mpx.wav"), "-", dir.Path("out.wav"), settings}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes out = ReadFile(dir.Path("out.wav"));
    ASSERT_EQ(out.size(), input.size());
    const std::vector<std::int16_t> mpx = Values(ReadFile(dir.Path("mpx.wav")), kHeader);
    ASSERT_EQ(mpx.size(), 4 * (first + second));
    // Each track's left channel against every fourth composite frame of its part.
    const std::vector<std::int16_t> tracks[2] = {
        Values(Bytes(out.begin(), out.begin() + static_cast<long>(kHeader + 2 * first)), kHeader),
        Values(Bytes(out.begin() + static_cast<long>(kHeader + 2 * first), out.end()), kHeader)};
    std::size_t mpxFrame = 0;
    for (const std::vector<std::int16_t>& main : tracks) {
        const auto correlation = [&](int lag) {
            double sum = 0.0;
            for (std::size_t f = 100; f + 100 < main.size() / 2; ++f) {
                const auto g = static_cast<std::size_t>(static_cast<long>(f) + lag);
                sum += static_cast<double>(main[2 * f]) * mpx[2 * (mpxFrame + 4 * g)];
            }
            return sum;
        };
        const double atZero = correlation(0);
        for (const int lag : {-2, -1, 1, 2}) {
            EXPECT_LT(correlation(lag), 0.5 * atZero) << lag;
        }
        mpxFrame += 4 * main.size() / 2;
    }
}

// The main output carries the programme unless the settings file states "Send to Winamp".
TEST(MultiplexOutput, MainOutputFollowsSendToWinampOnlyWhenTheFileStatesIt) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), Wave(44100, 2 * 20000, 43));
    const std::string plain = Settings(dir, "[FM Transmitter]\nEnabled=1\n");
    ASSERT_EQ(RunProgram({kProgram, "--mpx-out", dir.Path("mpx.wav"), dir.Path("in.wav"),
                          dir.Path("normal.wav"), plain})
                  .exitCode,
              0);
    // Without the direct output the same settings make the main output the composite, which
    // without stereo encoder and pilot is the same programme.
    ASSERT_EQ(RunProgram({kProgram, dir.Path("in.wav"), dir.Path("composite.wav"), plain}).exitCode,
              0);
    EXPECT_EQ(ReadFile(dir.Path("normal.wav")), ReadFile(dir.Path("composite.wav")));

    const std::string silence = Settings(
        dir, "[FM Transmitter]\nEnabled=1\n[Direct soundcard access]\nSend to Winamp=Silence\n");
    const ProgramResult silent = RunProgram({kProgram, "--mpx-out", dir.Path("mpx.wav"),
                                             dir.Path("in.wav"), dir.Path("silent.wav"), silence});
    ASSERT_EQ(silent.exitCode, 0) << silent.console;
    // The silence is what the file asks for, but it is never left unsaid.
    EXPECT_NE(silent.console.find("Warning: \"Send to Winamp\" in " + silence + " leaves " +
                                  dir.Path("silent.wav") + " silent"),
              std::string::npos)
        << silent.console;
    for (const std::int16_t v : Values(ReadFile(dir.Path("silent.wav")), kHeader)) {
        ASSERT_EQ(v, 0);
    }
}

TEST(MultiplexOutput, WithoutTheTransmitterTheFileIsEmptyAndTheConsoleSaysSo) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), Wave(44100, 2 * 5000, 44));
    const ProgramResult result = RunProgram(
        {kProgram, "--mpx-out", dir.Path("mpx.wav"), dir.Path("in.wav"), dir.Path("out.wav")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::string warning =
        "Warning: the FM transmitter is off, " + dir.Path("mpx.wav") + " gets no multiplex\n";
    EXPECT_NE(result.console.find(warning), std::string::npos) << result.console;
    const Bytes file = ReadFile(dir.Path("mpx.wav"));
    ASSERT_EQ(file.size(), kHeader);
    EXPECT_EQ(Le32(file, 40), 0u);
}

std::vector<std::string> Entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct FailureCase {
    const char* name;
    std::string (*multiplex)(const TempDir&); // MPXFILE
    std::string (*output)(const TempDir&);    // the main output
    const char* failing;                      // the file the message names: "mpx" or "out"
};

class MultiplexFailure : public ::testing::TestWithParam<FailureCase> {};

// A multiplex that cannot be written fails the run like the main output: the message names
// the file, the exit code is 2, and neither output is left half-written or replaced.
TEST_P(MultiplexFailure, ExitsWithTwoAndLeavesNoHalfWrittenFile) {
    const FailureCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.Path("in.wav"), Wave(44100, 2 * 20000, 45));
    const std::string settings = Settings(dir, kStereoFm);
    const Bytes previous = {'o', 'l', 'd'};
    WriteFile(dir.Path("out.wav"), previous);
    WriteFile(dir.Path("mpx.wav"), previous);
    const std::vector<std::string> before = Entries(dir);
    const std::string multiplex = c.multiplex(dir);
    const std::string output = c.output(dir);
    const ProgramResult result =
        RunProgram({kProgram, "--mpx-out", multiplex, dir.Path("in.wav"), output, settings});
    EXPECT_EQ(result.exitCode, 2) << result.console;
    const std::string named = std::string(c.failing) == "mpx" ? multiplex : output;
    EXPECT_NE(result.console.find("Error writing file " + named + ": "), std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(dir.Path("out.wav")), previous);
    EXPECT_EQ(ReadFile(dir.Path("mpx.wav")), previous);
    EXPECT_EQ(Entries(dir), before);
}

const FailureCase kFailures[] = {
    {"MissingFolder", [](const TempDir& d) { return d.Path("none/mpx.wav"); },
     [](const TempDir& d) { return d.Path("out.wav"); }, "mpx"},
    {"FullDevice", [](const TempDir&) { return std::string("/dev/full"); },
     [](const TempDir& d) { return d.Path("out.wav"); }, "mpx"},
    {"MainOutputFails", [](const TempDir& d) { return d.Path("mpx.wav"); },
     [](const TempDir&) { return std::string("/dev/full"); }, "out"},
    {"SameAsTheInput", [](const TempDir& d) { return d.Path("in.wav"); },
     [](const TempDir& d) { return d.Path("out.wav"); }, "mpx"},
    {"SameAsTheOutput", [](const TempDir& d) { return d.Path("out.wav"); },
     [](const TempDir& d) { return d.Path("out.wav"); }, "mpx"},
};

INSTANTIATE_TEST_SUITE_P(Targets, MultiplexFailure, ::testing::ValuesIn(kFailures),
                         test::CaseName());

// A consumer of the multiplex stream that went away is a write error, not a hang or a kill.
TEST(MultiplexOutput, ClosedPipeIsAWriteError) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), Wave(44100, 2 * 40000, 46));
    const std::string settings = Settings(dir, kStereoFm);
    const ProgramResult result = RunProgram(
        {kProgram, "--mpx-out", "-", dir.Path("in.wav"), dir.Path("out.wav"), settings}, {}, true);
    EXPECT_EQ(result.exitCode, 2) << result.console;
    EXPECT_NE(result.console.find("Error writing file -: Broken pipe\n"), std::string::npos)
        << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));
}

// An interrupt removes both half-written files.
TEST(MultiplexOutput, InterruptRemovesBothTemporaryFiles) {
    TempDir dir;
    const std::string settings = Settings(dir, kStereoFm);
    const Bytes audio = NoiseBytes(400000, 47, 3000);
    const Bytes file =
        WaveFile(FormatChunkData(1, 2, 44100, 16), audio, static_cast<std::uint32_t>(audio.size()));
    RunningProgram program(
        {kProgram, "--mpx-out", dir.Path("mpx.wav"), "-", dir.Path("out.wav"), settings});
    ASSERT_TRUE(program.Write(Bytes(file.begin(), file.begin() + 400000)));
    // Both temporary files exist once the run is under way.
    for (int wait = 0; wait < 6000 && Entries(dir).size() < 3; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Entries(dir).size(), 3u);
    program.Signal(SIGTERM);
    const ProgramResult result = program.Wait();
    EXPECT_EQ(result.exitCode, 128 + SIGTERM);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"fm.qvp"});
}

} // namespace
} // namespace quorvane::test
