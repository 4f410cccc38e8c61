// The console program end to end: arguments, exit codes, streams, headers and lengths.

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

const char* const kUsage =
    "Usage: quorvane.exe [infile] [outfile] <[qvpfile]>\n"
    "  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n"
    "  - outfile will get the same format as infile\n"
    "  - if qvpfile is specified, the data from this qvpfile is read,\n"
    "    otherwise default settings are used.\n"
    "  - infile and outfile can be - for pipe input/output.\n"
    "  - infile and outfile must be smaller than 2 GB. For larger files, use pipes:\n"
    "    quorvane - - qvpfile < input_file.wav > output_file.wav\n"
    "\n"
    "Examples:\n"
    "  Normal usage:\n"
    "    quorvane infile.wav outfile.wav C:\\settings.qvp\n"
    "  Piping, here using LAME to decode from and encode to MP3 format:\n"
    "    lame --decode in.mp3 - | quorvane - - C:\\settings.qvp | lame - out.mp3\n"
    "\n";

// Every stage off and both amplifiers at unity: the chain only delays, by its 64-value block
// stage, so the output must match the input exactly once the run loop has compensated.
std::string TransparentSettings(const TempDir& dir) {
    const std::string path = dir.Path("transparent.qvp");
    Bytes text;
    AppendText(text,
               "[Common]\nPre amplifier=1\nPost amplifier=1\n"
               "[Pre Compressor]\nEnabled=0\n[Multiband Compressor]\nEnabled=0\n"
               "[Final Limiter]\nEnabled=0\n[Output Filter]\nEnabled=0\n[Stereo]\nEnabled=0\n");
    WriteFile(path, text);
    return path;
}

std::vector<std::int16_t> Values(const Bytes& bytes, std::size_t offset = 0) {
    std::vector<std::int16_t> values;
    for (std::size_t i = offset; i + 1 < bytes.size(); i += 2) {
        values.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return values;
}

// With the chain passing values through, the only change is the one-LSB dither, which can
// move a value by one step at a rounding tie.
void ExpectSameAudio(const Bytes& expected, const Bytes& actual, std::size_t offset = 0) {
    const auto want = Values(expected, offset);
    const auto got = Values(actual, offset);
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_LE(std::abs(want[i] - got[i]), 1) << "value " << i;
    }
}

Bytes WaveFile(const Bytes& format, const Bytes& audio, std::uint32_t statedDataSize,
               const Bytes& beforeData = {}, const Bytes& afterData = {}) {
    Bytes file;
    AppendText(file, "RIFF");
    Append32(file, 0); // never examined
    AppendText(file, "WAVE");
    AppendChunk(file, "fmt ", format);
    file.insert(file.end(), beforeData.begin(), beforeData.end());
    AppendText(file, "data");
    Append32(file, statedDataSize);
    file.insert(file.end(), audio.begin(), audio.end());
    file.insert(file.end(), afterData.begin(), afterData.end());
    return file;
}

struct ArgumentCase {
    const char* name;
    int count;
};

class WrongArgumentCount : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(WrongArgumentCount, PrintsUsageAfterProgressTextAndFails) {
    TempDir dir;
    std::vector<std::string> args = {kProgram};
    for (int i = 0; i < GetParam().count; ++i) {
        args.push_back(dir.Path("file" + std::to_string(i)));
    }
    const ProgramResult result = RunProgram(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find(std::string("Creating processing objects...") + kUsage),
              std::string::npos)
        << result.console;
    for (int i = 0; i < GetParam().count; ++i) {
        EXPECT_FALSE(FileExists(dir.Path("file" + std::to_string(i))));
    }
}

INSTANTIATE_TEST_SUITE_P(Usage, WrongArgumentCount,
                         ::testing::Values(ArgumentCase{"None", 0}, ArgumentCase{"One", 1},
                                           ArgumentCase{"Four", 4}, ArgumentCase{"Five", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFailures, MissingInputAndUnwritableOutputHaveTheirExitCodes) {
    TempDir dir;
    const ProgramResult missing =
        RunProgram({kProgram, dir.Path("absent.wav"), dir.Path("out.wav")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.console.find("Error reading file " + dir.Path("absent.wav") + "\n"),
              std::string::npos);
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));

    WriteFile(dir.Path("in.pcm"), NoiseBytes(100, 1));
    const std::string badOutput = dir.Path("no-such-dir/out.pcm");
    const ProgramResult unwritable = RunProgram({kProgram, dir.Path("in.pcm"), badOutput});
    EXPECT_EQ(unwritable.exitCode, 2);
    EXPECT_NE(unwritable.console.find("Error writing file " + badOutput + "\n"), std::string::npos);
}

TEST(OpenFailures, OutputThatIsTheInputIsRefusedAndTheInputSurvives) {
    TempDir dir;
    const Bytes audio = NoiseBytes(1000, 2);
    WriteFile(dir.Path("in.pcm"), audio);
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("in.pcm")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(ReadFile(dir.Path("in.pcm")), audio);
}

struct RawLengthCase {
    const char* name;
    std::size_t bytes;
};

class RawLength : public ::testing::TestWithParam<RawLengthCase> {};

// Every whole input value comes out once; a trailing odd byte of raw input is no value.
TEST_P(RawLength, OutputHasAsManyValuesAsTheInput) {
    TempDir dir;
    Bytes input = NoiseBytes(GetParam().bytes / 2, 3);
    if (GetParam().bytes % 2) {
        input.push_back(0x5A);
    }
    WriteFile(dir.Path("in.pcm"), input);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), TransparentSettings(dir)});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes output = ReadFile(dir.Path("out.pcm"));
    EXPECT_EQ(output.size(), GetParam().bytes / 2 * 2);
    EXPECT_NE(result.console.find("DELAY: 64 samples (32 stereo samples)\n"), std::string::npos);
    ExpectSameAudio(Bytes(input.begin(), input.begin() + static_cast<long>(output.size())), output);
    EXPECT_NE(result.console.find("No RIFF/WAVE header found, assuming raw PCM data.\n"),
              std::string::npos);
    EXPECT_NE(result.console.find("DELAY: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Streams, RawLength,
                         ::testing::Values(RawLengthCase{"Empty", 0},
                                           RawLengthCase{"OddFiveBytes", 5},
                                           RawLengthCase{"ShorterThanProbe", 8},
                                           RawLengthCase{"ExactlyOneBuffer", 65536},
                                           RawLengthCase{"OneBufferAndOddByte", 65537},
                                           RawLengthCase{"SeveralBuffers", 300002}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pipes, StandardStreamsCarryOnlyAudio) {
    TempDir dir;
    const Bytes input = NoiseBytes(70000, 4);
    const ProgramResult result = RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ExpectSameAudio(input, result.output);
    // A pipe has no known length: the level header counts 0.
    EXPECT_NE(result.console.find("         0K bnd1 bnd2"), std::string::npos) << result.console;
}

// With the built-in defaults, so that real processing runs.
TEST(Pipes, TwoRunsGiveIdenticalBytes) {
    const Bytes input = NoiseBytes(50000, 5, 300);
    const ProgramResult first = RunProgram({kProgram, "-", "-"}, input);
    const ProgramResult second = RunProgram({kProgram, "-", "-"}, input);
    ASSERT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.output, second.output);
}

TEST(WaveHeader, HeaderAndChunksBeforeDataAreCopiedByteForByte) {
    TempDir dir;
    Bytes list;
    AppendChunk(list, "LIST", {'a', 'b', 'c', 'd', 'e'}); // 5 bytes and a pad byte
    Bytes big(98304);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<unsigned char>(i * 7);
    }
    AppendChunk(list, "junk", big);
    const Bytes audio = NoiseBytes(4000, 6);
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                                static_cast<std::uint32_t>(audio.size()), list);
    WriteFile(dir.Path("in.wav"), file);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav"), TransparentSettings(dir)});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes output = ReadFile(dir.Path("out.wav"));
    const std::size_t headerSize = file.size() - audio.size();
    ASSERT_EQ(output.size(), file.size());
    EXPECT_TRUE(
        std::equal(file.begin(), file.begin() + static_cast<long>(headerSize), output.begin()));
    ExpectSameAudio(file, output, headerSize);
    for (const char* message : {"Encountered RIFF/WAVE header \"fmt \", copying 16 bytes\n",
                                "Encountered RIFF/WAVE header \"LIST\", copying 5 bytes\n",
                                "Encountered RIFF/WAVE header \"junk\", copying 98304 bytes\n",
                                "Encountered RIFF/WAVE header \"data\", processing 8000 bytes\n"}) {
        EXPECT_NE(result.console.find(message), std::string::npos) << message;
    }
}

TEST(WaveHeader, RiffWithoutWaveIsRawAudio) {
    TempDir dir;
    Bytes input;
    AppendText(input, "RIFF");
    Append32(input, 1234);
    AppendText(input, "AVI ");
    const Bytes rest = NoiseBytes(100, 7);
    input.insert(input.end(), rest.begin(), rest.end());
    const ProgramResult result = RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, input);
    ASSERT_EQ(result.exitCode, 0);
    ExpectSameAudio(input, result.output);
    EXPECT_NE(result.console.find("No RIFF/WAVE header found"), std::string::npos);
}

TEST(WaveHeader, ChunksAfterTheStatedAudioAreCopiedUnchanged) {
    Bytes trailer;
    AppendChunk(trailer, "LIST", {'I', 'N', 'F', 'O', 'x'});
    AppendChunk(trailer, "id3 ", NoiseBytes(70001, 8));
    const Bytes audio = NoiseBytes(40000, 9);
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                                static_cast<std::uint32_t>(audio.size()), {}, trailer);
    for (const bool viaPipe : {false, true}) {
        TempDir dir;
        WriteFile(dir.Path("in.wav"), file);
        const ProgramResult result =
            viaPipe ? RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, file)
                    : RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav"),
                                  TransparentSettings(dir)});
        ASSERT_EQ(result.exitCode, 0) << result.console;
        const Bytes output = viaPipe ? result.output : ReadFile(dir.Path("out.wav"));
        ASSERT_EQ(output.size(), file.size()) << (viaPipe ? "pipe" : "file");
        const std::size_t trailerStart = file.size() - trailer.size();
        EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(),
                               output.begin() + static_cast<long>(trailerStart)));
        ExpectSameAudio(Bytes(file.begin(), file.begin() + static_cast<long>(trailerStart)),
                        Bytes(output.begin(), output.begin() + static_cast<long>(trailerStart)),
                        44);
    }
}

struct PlaceholderCase {
    const char* name;
    std::uint32_t statedSize;
};

class PlaceholderDataSize : public ::testing::TestWithParam<PlaceholderCase> {};

// Streaming writers cannot know the length: the audio then runs to the end of the input.
TEST_P(PlaceholderDataSize, AudioRunsToTheEndOfTheInput) {
    TempDir dir;
    const Bytes audio = NoiseBytes(30000, 10);
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio, GetParam().statedSize);
    WriteFile(dir.Path("in.wav"), file);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav"), TransparentSettings(dir)});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes output = ReadFile(dir.Path("out.wav"));
    ASSERT_EQ(output.size(), file.size());
    ExpectSameAudio(file, output, 44);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaceholderDataSize,
                         ::testing::Values(PlaceholderCase{"Zero", 0},
                                           PlaceholderCase{"AllOnes", 0xFFFFFFFFu},
                                           PlaceholderCase{"PastEndOfFile", 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    Bytes format;
    bool accepted;
};

Bytes ExtensibleFormat(std::uint16_t channels, std::uint16_t bits, std::uint16_t subFormat) {
    Bytes data = FormatChunkData(0xFFFE, channels, 44100, bits);
    Append16(data, 22);                              // extension size
    Append16(data, static_cast<std::int16_t>(bits)); // valid bits
    Append32(data, 3);                               // front left, front right
    const unsigned char guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    Append16(data, static_cast<std::int16_t>(subFormat));
    data.insert(data.end(), guidTail, guidTail + 14);
    return data;
}

class WaveFormat : public ::testing::TestWithParam<FormatCase> {};

// Anything but 16-bit stereo integer PCM is refused before the output is touched.
TEST_P(WaveFormat, OnlySixteenBitStereoPcmIsProcessed) {
    TempDir dir;
    const Bytes audio = NoiseBytes(2000, 11);
    const Bytes file = WaveFile(GetParam().format, audio, static_cast<std::uint32_t>(audio.size()));
    WriteFile(dir.Path("in.wav"), file);
    const Bytes previous = {'k', 'e', 'e', 'p'};
    WriteFile(dir.Path("out.wav"), previous);
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav")});
    if (GetParam().accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.console;
        EXPECT_EQ(ReadFile(dir.Path("out.wav")).size(), file.size());
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.console.find("Quorvane needs 2-channel 16-bit integer PCM"),
                  std::string::npos)
            << result.console;
        EXPECT_EQ(ReadFile(dir.Path("out.wav")), previous);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WaveFormat,
    ::testing::Values(FormatCase{"StereoPcm16", FormatChunkData(1, 2, 44100, 16), true},
                      FormatCase{"StereoPcm16At48k", FormatChunkData(1, 2, 48000, 16), true},
                      FormatCase{"ExtensiblePcm16", ExtensibleFormat(2, 16, 1), true},
                      FormatCase{"MonoPcm16", FormatChunkData(1, 1, 44100, 16), false},
                      FormatCase{"StereoPcm24", FormatChunkData(1, 2, 44100, 24), false},
                      FormatCase{"StereoFloat32", FormatChunkData(3, 2, 44100, 32), false},
                      FormatCase{"ExtensibleFloat", ExtensibleFormat(2, 32, 3), false},
                      FormatCase{"ZeroRate", FormatChunkData(1, 2, 0, 16), false},
                      FormatCase{"ShortFormatChunk", Bytes(12, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TruncatedCase {
    const char* name;
    std::size_t keepBytes; // of a valid header with a 6-byte LIST chunk before "data"
};

class TruncatedHeader : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedHeader, IsRefusedWithoutCreatingTheOutput) {
    TempDir dir;
    Bytes list;
    AppendChunk(list, "LIST", {1, 2, 3, 4, 5, 6});
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), {}, 0, list);
    WriteFile(dir.Path("in.wav"),
              Bytes(file.begin(), file.begin() + static_cast<long>(GetParam().keepBytes)));
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("ends inside its"), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedHeader,
                         ::testing::Values(TruncatedCase{"InsideFileHeader", 8},
                                           TruncatedCase{"BeforeFirstChunk", 12},
                                           TruncatedCase{"InsideChunkHeader", 16},
                                           TruncatedCase{"InsideFormatChunk", 30},
                                           TruncatedCase{"InsideListChunk", 50},
                                           TruncatedCase{"BeforeDataChunk", 50 + 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteErrors, FullDiskIsReportedWithExitCodeTwo) {
    const ProgramResult result = RunProgram({kProgram, "-", "/dev/full"}, NoiseBytes(100000, 12));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file /dev/full\n"), std::string::npos)
        << result.console;
}

TEST(WriteErrors, ClosedPipeIsReportedWithExitCodeTwo) {
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, NoiseBytes(200000, 13), true);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file -\n"), std::string::npos) << result.console;
}

TEST(ReadErrors, UnreadableInputIsReportedWithExitCodeOne) {
    TempDir dir;
    // A directory opens but cannot be read.
    const ProgramResult result = RunProgram({kProgram, "/", dir.Path("out.pcm")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("Error reading file /\n"), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

} // namespace
} // namespace quorvane::test

namespace quorvane::test {
namespace {

TEST(SettingsFile, UnreadableFileWarnsAndTheRunGoesOnWithDefaults) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 14));
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), dir.Path("typo.qvp")});
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(result.console.find(" using settings from " + dir.Path("typo.qvp") + "\n\n" +
                                  "Warning: cannot read settings file " + dir.Path("typo.qvp") +
                                  ", using defaults\n"),
              std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(dir.Path("out.pcm")).size(), 2000u);
}

TEST(SettingsFile, ReadableFileGivesNoWarning) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 15));
    Bytes settings;
    AppendText(settings, "[Common]\r\nPost amplifier=1\r\n");
    WriteFile(dir.Path("station.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), dir.Path("station.qvp")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.console.find("Warning"), std::string::npos) << result.console;
}

TEST(SettingsTemplate, WritesEveryKeyAndReproducesALoadedFile) {
    TempDir dir;
    const ProgramResult defaults =
        RunProgram({kProgram, "--write-settings", dir.Path("defaults.qvp")});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.console;
    const Bytes written = ReadFile(dir.Path("defaults.qvp"));
    const std::string text(written.begin(), written.end());
    for (const char* line : {"[Quorvane Configuration]", "CPU usage - Screen refresh speed=1",
                             "[Common]", "Pre amplifier=4", "[Multiband Compressor]",
                             "\r\nRDS PS text=2s:QUORVANE/2s:4.22/<1=1.5s,2..-2=2t,-1=1.5s:",
                             "\r\nRDS RadioText text=60s:Quorvane broadcast audio processor "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Change one key, and the template written from the changed file differs only there.
    std::string changed = text;
    const std::string from = "Pre amplifier=4";
    changed.replace(changed.find(from), from.size(), "Pre amplifier=2.5");
    WriteFile(dir.Path("station.qvp"), Bytes(changed.begin(), changed.end()));
    const ProgramResult again =
        RunProgram({kProgram, "--write-settings", dir.Path("again.qvp"), dir.Path("station.qvp")});
    ASSERT_EQ(again.exitCode, 0) << again.console;
    const Bytes rewritten = ReadFile(dir.Path("again.qvp"));
    EXPECT_EQ(std::string(rewritten.begin(), rewritten.end()), changed);
}

TEST(SettingsTemplate, CarriesTheStationsPsScript) {
    TempDir dir;
    Bytes settings;
    AppendText(settings, "[FM Transmitter]\r\nRDS PS text=2s:STATION/2s:FM\r\n");
    WriteFile(dir.Path("station.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, "--write-settings", dir.Path("out.qvp"), dir.Path("station.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes written = ReadFile(dir.Path("out.qvp"));
    const std::string text(written.begin(), written.end());
    EXPECT_NE(text.find("\r\nRDS PS text=2s:STATION/2s:FM\r\n"), std::string::npos) << text;
}

TEST(SettingsTemplate, FailuresHaveTheirExitCodes) {
    TempDir dir;
    const ProgramResult missing =
        RunProgram({kProgram, "--write-settings", dir.Path("out.qvp"), dir.Path("absent.qvp")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(FileExists(dir.Path("out.qvp")));
    const ProgramResult unwritable =
        RunProgram({kProgram, "--write-settings", dir.Path("no-dir/out.qvp")});
    EXPECT_EQ(unwritable.exitCode, 2);
    EXPECT_NE(unwritable.console.find("Error writing file"), std::string::npos);
}

} // namespace
} // namespace quorvane::test
