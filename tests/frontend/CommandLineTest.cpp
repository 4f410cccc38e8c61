// The console program end to end: arguments, exit codes, streams, headers and lengths.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

// Compared word for word with the program's own text, so the two have to be changed together. The
// adjacent literals join into one string, and each line carries its own line break.
const char* const kUsage =
    "Usage: quorvane [infile] [outfile] <[qvpfile]>\n"
    "  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n"
    "  - outfile will get the same format as infile\n"
    "  - if qvpfile is specified, the data from this qvpfile is read,\n"
    "    otherwise default settings are used.\n"
    "  - infile and outfile can be - for pipe input/output.\n"
    "  - infile and outfile can be of any length, files as well as pipes:\n"
    "    quorvane - - qvpfile < input_file.wav > output_file.wav\n"
    "\n"
    "Examples:\n"
    "  Normal usage:\n"
    "    quorvane infile.wav outfile.wav /etc/quorvane/station.qvp\n"
    "  Piping, here using FFmpeg to decode from and encode to MP3 format:\n"
    "    ffmpeg -i in.mp3 -f wav - | quorvane - - ~/station.qvp | ffmpeg -i - out.mp3\n"
    "\n"
    "Options (--report, --mpx-out, --write-settings, ...): quorvane --help\n";

struct ArgumentCase {
    const char* name;
    // File arguments after the program name, which is not counted.
    int count;
};

class WrongArgumentCount : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(WrongArgumentCount, PrintsUsageAfterProgressTextAndFails) {
    TempDir dir;
    std::vector<std::string> args = {kProgram};
    for (int i = 0; i < GetParam().count; ++i) {
        // Gives file0, file1 and so on in the scratch folder. None of them is created beforehand,
        // so one that exists after the run was made by the program.
        args.push_back(dir.Path("file" + std::to_string(i)));
    }
    RunOptions onTerminal;
    // Standard error is made a terminal for this run, and the progress text is then expected on
    // it.
    onTerminal.stderrTerminal = true;
    const ProgramResult result = RunProgram(args, onTerminal);
    EXPECT_EQ(result.exitCode, 1);
    // The usage follows the progress text on the same line, so the two are sought joined, without
    // a line break between.
    EXPECT_NE(result.console.find(std::string("Creating processing objects...") + kUsage),
              std::string::npos)
        << result.console;
    for (int i = 0; i < GetParam().count; ++i) {
        EXPECT_FALSE(FileExists(dir.Path("file" + std::to_string(i))));
    }
}

// Two names, or three with a settings file, are valid. One and four are the nearest wrong counts
// on either side, none and five lie further out.
INSTANTIATE_TEST_SUITE_P(Usage, WrongArgumentCount,
                         ::testing::Values(ArgumentCase{"None", 0}, ArgumentCase{"One", 1},
                                           ArgumentCase{"Four", 4}, ArgumentCase{"Five", 5}),
                         test::CaseName());

TEST(OpenFailures, MissingInputAndUnwritableOutputHaveTheirExitCodes) {
    TempDir dir;
    const ProgramResult missing =
        RunProgram({kProgram, dir.Path("absent.wav"), dir.Path("out.wav")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.console.find("Error reading file " + dir.Path("absent.wav") +
                                   ": No such file or directory\n"),
              std::string::npos)
        << missing.console;
    // An input that cannot be opened must be noticed before the output is created, or an empty
    // file would be left behind.
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));

    WriteFile(dir.Path("in.pcm"), NoiseBytes(100, 1));
    // The input is good this time and the folder of the output does not exist. The system's reason
    // is the same as for the missing input, so the exit code and the word "writing" are what tells
    // the two failures apart.
    const std::string badOutput = dir.Path("no-such-dir/out.pcm");
    const ProgramResult unwritable = RunProgram({kProgram, dir.Path("in.pcm"), badOutput});
    EXPECT_EQ(unwritable.exitCode, 2);
    EXPECT_NE(unwritable.console.find("Error writing file " + badOutput +
                                      ": No such file or directory\n"),
              std::string::npos)
        << unwritable.console;
}

TEST(OpenFailures, OutputThatIsTheInputIsRefusedAndTheInputSurvives) {
    TempDir dir;
    const Bytes audio = NoiseBytes(1000, 2);
    WriteFile(dir.Path("in.pcm"), audio);
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("in.pcm")});
    EXPECT_EQ(result.exitCode, 2);
    // Opening the output for writing would cut the file to nothing before it had been read, so the
    // refusal counts only if each byte is still there.
    EXPECT_EQ(ReadFile(dir.Path("in.pcm")), audio);
}

struct RawLengthCase {
    const char* name;
    // Length of the whole input in bytes, two to a value; an odd number leaves half a value at the
    // end.
    std::size_t bytes;
};

class RawLength : public ::testing::TestWithParam<RawLengthCase> {};

// Every whole input value comes out once; a trailing odd byte of raw input is no value, but
// is copied, so the output is exactly as long as the input.
TEST_P(RawLength, OutputHasAsManyValuesAsTheInput) {
    TempDir dir;
    // NoiseBytes counts in 16-bit values, hence the division: for 5 bytes it makes 2 values, 4
    // bytes, and the odd byte is appended.
    Bytes input = NoiseBytes(GetParam().bytes / 2, 3);
    if (GetParam().bytes % 2) {
        input.push_back(0x5A);
    }
    WriteFile(dir.Path("in.pcm"), input);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), TransparentSettings(dir)});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes output = ReadFile(dir.Path("out.pcm"));
    // Stops here on a wrong length, because output.back() below needs at least one byte and the
    // range taken from the input must not be longer than the input.
    ASSERT_EQ(output.size(), GetParam().bytes);
    if (GetParam().bytes % 2) {
        EXPECT_EQ(output.back(), 0x5A);
    }
    // The delay counts both channels: 64 samples are 32 pairs of left and right.
    EXPECT_NE(result.console.find("DELAY: 64 samples (32 stereo samples)\n"), std::string::npos);
    ExpectSameAudio(Bytes(input.begin(), input.begin() + static_cast<long>(output.size())), output);
    // Raw input is taken as such whatever its length, even when it is empty.
    EXPECT_NE(result.console.find("No RIFF/WAVE header found, assuming raw PCM data.\n"),
              std::string::npos);
    EXPECT_NE(result.console.find("DELAY: "), std::string::npos);
}

// 8 bytes are fewer than the 12 that a RIFF/WAVE file opens with, so the probe for a header meets
// the end of the input. 65536 and 65537 sit on and just past a buffer boundary, and 300002 is four
// times 65536 and 37858 bytes more.
INSTANTIATE_TEST_SUITE_P(Streams, RawLength,
                         ::testing::Values(RawLengthCase{"Empty", 0},
                                           RawLengthCase{"OddFiveBytes", 5},
                                           RawLengthCase{"ShorterThanProbe", 8},
                                           RawLengthCase{"ExactlyOneBuffer", 65536},
                                           RawLengthCase{"OneBufferAndOddByte", 65537},
                                           RawLengthCase{"SeveralBuffers", 300002}),
                         test::CaseName());

TEST(Pipes, StandardStreamsCarryOnlyAudio) {
    TempDir dir;
    const Bytes input = NoiseBytes(70000, 4);
    RunOptions options;
    options.stdinBytes = input;
    // Progress text is wanted in this run, which makes it a real test that the text stays on
    // standard error.
    options.stderrTerminal = true;
    const ProgramResult result =
        RunProgram({kProgram, "-", "-", TransparentSettings(dir)}, options);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    // A single message on standard output would end up between the samples and spoil the
    // comparison.
    ExpectSameAudio(input, result.output);
    // A pipe has no known length: the level header counts 0.
    EXPECT_NE(result.console.find("         0K bnd1 bnd2"), std::string::npos) << result.console;
}

// With the built-in defaults, so that real processing runs.
TEST(Pipes, TwoRunsGiveIdenticalBytes) {
    const Bytes input = NoiseBytes(50000, 5, 300);
    // Each run is a process of its own, so equal bytes mean that nothing depends on the time, on
    // addresses or on a random start. Dither has to begin with the same sequence in both.
    const ProgramResult first = RunProgram({kProgram, "-", "-"}, input);
    const ProgramResult second = RunProgram({kProgram, "-", "-"}, input);
    ASSERT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.output, second.output);
}

TEST(WaveHeader, HeaderAndChunksBeforeDataAreCopiedByteForByte) {
    TempDir dir;
    Bytes list;
    AppendChunk(list, "LIST", {'a', 'b', 'c', 'd', 'e'}); // 5 bytes and a pad byte
    // 98304 is one and a half times 65536, so this chunk cannot pass through a buffer of that size
    // in one piece.
    Bytes big(98304);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The low byte of i * 7 runs through 256 different values before it repeats, so a piece
        // copied from the wrong place shows unless it is off by a multiple of 256.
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
    // Nothing follows the audio in this file, so all that remains is header: 12 bytes of RIFF, 24
    // of "fmt ", 14 of "LIST" with its pad byte, 98312 of "junk" and 8 of the "data" header, 98370
    // in total.
    const std::size_t headerSize = file.size() - audio.size();
    ASSERT_EQ(output.size(), file.size());
    // Reads the output over the length of the header, which the size check just before has made
    // sure is there.
    EXPECT_TRUE(
        std::equal(file.begin(), file.begin() + static_cast<long>(headerSize), output.begin()));
    ExpectSameAudio(file, output, headerSize);
    // The lengths are those stated in the chunk headers, so the pad byte of "LIST" is not counted:
    // 5, not 6. The audio is 4000 values of two bytes.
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
    // The container is RIFF but its form type is not "WAVE". These 12 bytes have been read by the
    // time that is known, and they must still come out as the first samples.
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
    // 70001 values are 140002 bytes, more than two buffers of 65536, so the trailer is copied in
    // several pieces.
    AppendChunk(trailer, "id3 ", NoiseBytes(70001, 8));
    const Bytes audio = NoiseBytes(40000, 9);
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                                static_cast<std::uint32_t>(audio.size()), {}, trailer);
    // A pipe cannot be searched or rewound, so there the end of the audio has to be found by
    // counting the stated bytes.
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
        // Where the audio ends: 44 bytes of header and 80000 of samples put the trailer at 80044.
        const std::size_t trailerStart = file.size() - trailer.size();
        EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(),
                               output.begin() + static_cast<long>(trailerStart)));
        // The trailer is cut off on both sides, since it must match exactly and is no audio. 44 is
        // the length of the header before the samples: 12 + 24 + 8.
        ExpectSameAudio(Bytes(file.begin(), file.begin() + static_cast<long>(trailerStart)),
                        Bytes(output.begin(), output.begin() + static_cast<long>(trailerStart)),
                        44);
    }
}

struct PlaceholderCase {
    const char* name;
    // What the "data" header claims; the audio that follows it has 60000 bytes in each case.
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
    // The output ends with the input and not at the stated size: 44 + 60000 bytes in each of the
    // cases.
    ASSERT_EQ(output.size(), file.size());
    ExpectSameAudio(file, output, 44);
}

// Zero must not be taken for an empty file, and the other two must not end in a complaint about
// missing audio: 4294967295 and 1000000 are both far more than the 60000 bytes present.
INSTANTIATE_TEST_SUITE_P(Sizes, PlaceholderDataSize,
                         ::testing::Values(PlaceholderCase{"Zero", 0},
                                           PlaceholderCase{"AllOnes", 0xFFFFFFFFu},
                                           PlaceholderCase{"PastEndOfFile", 1000000}),
                         test::CaseName());

struct FormatCase {
    const char* name;
    // Body of the "fmt " chunk, without its 8-byte header.
    Bytes format;
    bool accepted;
};

class WaveFormat : public ::testing::TestWithParam<FormatCase> {};

// Anything but 16-bit stereo integer PCM is refused before the output is touched.
TEST_P(WaveFormat, OnlySixteenBitStereoPcmIsProcessed) {
    TempDir dir;
    const Bytes audio = NoiseBytes(2000, 11);
    const Bytes file = WaveFile(GetParam().format, audio, static_cast<std::uint32_t>(audio.size()));
    WriteFile(dir.Path("in.wav"), file);
    // An output from an earlier run. Its content shows whether the program opened, and so emptied,
    // the file before it had checked the format.
    const Bytes previous = {'k', 'e', 'e', 'p'};
    WriteFile(dir.Path("out.wav"), previous);
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav")});
    if (GetParam().accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.console;
        // Accepted formats run with the default settings, so the samples may change and only the
        // length is compared.
        EXPECT_EQ(ReadFile(dir.Path("out.wav")).size(), file.size());
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.console.find("Quorvane needs 2-channel 16-bit integer PCM"),
                  std::string::npos)
            << result.console;
        // Still the four old bytes: the refusal came before the output was opened.
        EXPECT_EQ(ReadFile(dir.Path("out.wav")), previous);
    }
}

// The arguments of FormatChunkData are format tag, channels, rate and bits per sample, where tag 1
// is integer PCM and 3 is float. Mono, 24-bit and zero-rate rows differ from the accepted first
// row in a single field. The last row has 12 bytes, while a format chunk needs at least 16.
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
    test::CaseName());

struct TruncatedCase {
    const char* name;
    std::size_t keepBytes; // of a valid header with a 6-byte LIST chunk before "data"
};

class TruncatedHeader : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedHeader, IsRefusedWithoutCreatingTheOutput) {
    TempDir dir;
    Bytes list;
    AppendChunk(list, "LIST", {1, 2, 3, 4, 5, 6});
    // The uncut file has 12 + 24 + 14 + 8 = 58 bytes and holds no audio.
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), {}, 0, list);
    WriteFile(dir.Path("in.wav"),
              Bytes(file.begin(), file.begin() + static_cast<long>(GetParam().keepBytes)));
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav")});
    EXPECT_EQ(result.exitCode, 1);
    // Just the common part of the message is sought, since what follows depends on the place of
    // the cut.
    EXPECT_NE(result.console.find("ends inside its"), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));
}

// The file header takes bytes 0 to 11, the header of "fmt " 12 to 19 and its body 20 to 35. So 8
// falls inside the file header, 12 right behind it, 16 in a chunk header and 30 in the format
// itself.
INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedHeader,
                         ::testing::Values(TruncatedCase{"InsideFileHeader", 8},
                                           TruncatedCase{"BeforeFirstChunk", 12},
                                           TruncatedCase{"InsideChunkHeader", 16},
                                           TruncatedCase{"InsideFormatChunk", 30},
                                           TruncatedCase{"InsideListChunk", 50},
                                           TruncatedCase{"BeforeDataChunk", 50 + 4}),
                         test::CaseName());

TEST(WriteErrors, FullDiskIsReportedWithExitCodeTwo) {
    // Opening /dev/full succeeds and writing to it fails with "No space left on device", so this
    // takes the path of a failed write, not of a failed open as in the test with the missing
    // folder.
    const ProgramResult result = RunProgram({kProgram, "-", "/dev/full"}, NoiseBytes(100000, 12));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file /dev/full: No space left on device\n"),
              std::string::npos)
        << result.console;
}

TEST(WriteErrors, ClosedPipeIsReportedWithExitCodeTwo) {
    // By default SIGPIPE kills a process that writes to a closed pipe, without a message or an
    // exit code. To pass, the program has to survive the signal and see the error from the write
    // itself.
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, NoiseBytes(200000, 13), true);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file -: Broken pipe\n"), std::string::npos)
        << result.console;
}

TEST(ReadErrors, UnreadableInputIsReportedWithExitCodeOne) {
    TempDir dir;
    // A directory opens but cannot be read.
    const ProgramResult result = RunProgram({kProgram, "/", dir.Path("out.pcm")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("Error reading file /: Is a directory\n"), std::string::npos)
        << result.console;
    // Opening the folder works and the failure comes with the first read, so the input must have
    // been read from before the output is created.
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

} // namespace
} // namespace quorvane::test

namespace quorvane::test {
namespace {

TEST(SettingsFile, ReadableFileGivesNoWarning) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 15));
    Bytes settings;
    // A known section and key, a value in range and CR LF line ends: nothing here gives cause for
    // a warning.
    AppendText(settings, "[Common]\r\nPost amplifier=1\r\n");
    WriteFile(dir.Path("station.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), dir.Path("station.qvp")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.console.find("Warning"), std::string::npos) << result.console;
}

TEST(SettingsTemplate, WritesEveryKeyAndReproducesALoadedFile) {
    TempDir dir;
    // Without a settings file after the name, the template holds the defaults.
    const ProgramResult defaults =
        RunProgram({kProgram, "--write-settings", dir.Path("defaults.qvp")});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.console;
    const Bytes written = ReadFile(dir.Path("defaults.qvp"));
    const std::string text(written.begin(), written.end());
    // Samples from several sections stand for the whole file. The line break in front of the two
    // RDS lines pins them to the start of a line, and the version is joined into the expected text
    // at compile time.
    for (const char* line :
         {"[Quorvane Configuration]", "CPU usage - Screen refresh speed=1", "[Common]",
          "Pre amplifier=4", "[Multiband Compressor]",
          "\r\nRDS PS text=2s:QUORVANE/2s:" QUORVANE_VERSION "/<1=1.5s,2..-2=2t,-1=1.5s:",
          "\r\nRDS RadioText text=60s:Quorvane broadcast audio processor "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Change one key, and the template written from the changed file differs only there.
    std::string changed = text;
    const std::string from = "Pre amplifier=4";
    // The new value is longer than the old one, which is fine as replace shifts the rest along.
    changed.replace(changed.find(from), from.size(), "Pre amplifier=2.5");
    WriteFile(dir.Path("station.qvp"), Bytes(changed.begin(), changed.end()));
    const ProgramResult again =
        RunProgram({kProgram, "--write-settings", dir.Path("again.qvp"), dir.Path("station.qvp")});
    ASSERT_EQ(again.exitCode, 0) << again.console;
    const Bytes rewritten = ReadFile(dir.Path("again.qvp"));
    // Comparing the whole text shows that loading and writing again loses nothing: a key left out,
    // moved or rounded differently would fail.
    EXPECT_EQ(std::string(rewritten.begin(), rewritten.end()), changed);
}

TEST(SettingsTemplate, CarriesTheStationsPsScript) {
    TempDir dir;
    Bytes settings;
    // The script uses colons and slashes of its own, which must not be mistaken for the syntax of
    // the settings file.
    AppendText(settings, "[FM Transmitter]\r\nRDS PS text=2s:STATION/2s:FM\r\n");
    WriteFile(dir.Path("station.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, "--write-settings", dir.Path("out.qvp"), dir.Path("station.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes written = ReadFile(dir.Path("out.qvp"));
    const std::string text(written.begin(), written.end());
    // The line breaks on both sides demand the complete line, so a shortened script or one with
    // something added does not pass.
    EXPECT_NE(text.find("\r\nRDS PS text=2s:STATION/2s:FM\r\n"), std::string::npos) << text;
}

// A run without a settings file is the run with the written defaults, byte for byte; and a
// file holding one key is the written defaults with that key changed.
TEST(SettingsTemplate, DefaultsFileGivesTheSameBytesAsNoFile) {
    TempDir dir;
    const std::string demo = dir.Path("demo.wav");
    ASSERT_EQ(RunProgram({QUORVANE_SIGGEN, "--seconds", "3", demo}).exitCode, 0);
    ASSERT_EQ(RunProgram({kProgram, "--write-settings", dir.Path("defaults.qvp")}).exitCode, 0);
    const Bytes written = ReadFile(dir.Path("defaults.qvp"));
    std::string changed(written.begin(), written.end());
    // Section and first key are sought together, which makes sure that the gate is off by default;
    // otherwise switching it on would change nothing.
    const std::size_t gate = changed.find("[Noise Gate]\r\nEnabled=0");
    ASSERT_NE(gate, std::string::npos);
    // The search starts at the section, so an "Enabled=0" further up in the file is left alone. 9
    // is the length of the text replaced.
    changed.replace(changed.find("Enabled=0", gate), 9, "Enabled=1");
    WriteFile(dir.Path("gate-full.qvp"), Bytes(changed.begin(), changed.end()));
    Bytes gateOnly;
    // Line ends are LF here and CR LF in the full file, so the equality below covers both.
    AppendText(gateOnly, "[Noise Gate]\nEnabled=1\n");
    WriteFile(dir.Path("gate-only.qvp"), gateOnly);

    // An empty settings name leaves the argument out altogether, which is the run without a file.
    // The checks are EXPECT because the lambda returns a value, and a failing ASSERT returns from
    // a function without one.
    const auto run = [&](const std::string& output, const std::string& settings) {
        std::vector<std::string> args = {kProgram, demo, dir.Path(output)};
        if (!settings.empty()) {
            args.push_back(dir.Path(settings));
        }
        const ProgramResult result = RunProgram(args);
        EXPECT_EQ(result.exitCode, 0) << result.console;
        EXPECT_EQ(result.console.find("Warning"), std::string::npos) << result.console;
        return ReadFile(dir.Path(output));
    };
    const Bytes none = run("none.wav", "");
    EXPECT_EQ(none.size(), ReadFile(demo).size());
    // Bare run against the written defaults, which holds only if the template carries each value
    // that matters to the sound.
    EXPECT_TRUE(none == run("defaults.wav", "defaults.qvp"));
    // The second pair shows that keys absent from a file keep their defaults.
    EXPECT_TRUE(run("gate-full.wav", "gate-full.qvp") == run("gate-only.wav", "gate-only.qvp"));
}

struct HostileValueCase {
    const char* name;
    // The whole content of the settings file: one section with one key.
    const char* settings;
    // Complete line including its line break, so the value put in place of the broken one is
    // checked as well.
    const char* warning;
};

class HostileValue : public ::testing::TestWithParam<HostileValueCase> {};

// A broken value is held in range and named; the programme goes on sounding to its end.
TEST_P(HostileValue, IsHeldAndNamedAndTheProgrammeStaysAudible) {
    TempDir dir;
    const std::string demo = dir.Path("demo.wav");
    ASSERT_EQ(RunProgram({QUORVANE_SIGGEN, "--seconds", "2", demo}).exitCode, 0);
    Bytes settings;
    AppendText(settings, GetParam().settings);
    WriteFile(dir.Path("station.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, demo, dir.Path("out.wav"), dir.Path("station.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(result.console.find(GetParam().warning), std::string::npos) << result.console;
    const std::vector<std::int16_t> values = Values(ReadFile(dir.Path("out.wav")), 44);
    // Two seconds of two channels at 44100 are 176400 values. Stopping here on a shorter file also
    // protects the loop below, whose start would wrap round if fewer than 88200 values were there.
    ASSERT_EQ(values.size(), 2u * 2 * 44100);
    double energy = 0.0;
    // Takes the last second alone, so a broken value has had a full second to silence or choke the
    // programme, and sound at the beginning cannot hide it.
    for (std::size_t i = values.size() - 2 * 44100; i < values.size(); ++i) {
        energy += static_cast<double>(values[i]) * values[i];
    }
    // Not silent: dither alone has an RMS below 1, the programme some 60 dB more.
    EXPECT_GT(std::sqrt(energy / (2 * 44100)), 10.0);
}

// Numbers out of range go to the nearest bound, which is not zero for each key: -0.001 becomes 0
// for a decay speed but 0.1 for the final limiter value. Text that is no number keeps the value in
// force, such as 4 for the pre amplifier. 1e40 overflows a float and 1e10 an int, so the limit
// must apply before a conversion. "nan" has its own row because it fails every range comparison,
// and "1,5" must not be read as 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, HostileValue,
    ::testing::Values(
        HostileValueCase{"AttackSpeedOfThree", "[Pre Compressor]\nAttack speed - Band 1=3\n",
                         "Warning: [Pre Compressor] Attack speed - Band 1 = 3 is out of range, "
                         "using 1\n"},
        HostileValueCase{"NegativeDecaySpeed", "[Pre Compressor]\nDecay speed - Band 1=-0.001\n",
                         "Warning: [Pre Compressor] Decay speed - Band 1 = -0.001 is out of range, "
                         "using 0\n"},
        HostileValueCase{"NegativeFinalLimiterValue",
                         "[Multiband Compressor]\nFinal limiter value=-0.001\n",
                         "Warning: [Multiband Compressor] Final limiter value = -0.001 is out of "
                         "range, using 0.1\n"},
        HostileValueCase{"ZeroPreAmp", "[Final Limiter]\nPre-amp=0\n",
                         "Warning: [Final Limiter] Pre-amp = 0 is out of range, using 0.01\n"},
        HostileValueCase{"ZeroPreLimiterVolume", "[Final Limiter]\nPre-limiter relative volume=0\n",
                         "Warning: [Final Limiter] Pre-limiter relative volume = 0 is out of "
                         "range, using 0.01\n"},
        HostileValueCase{"HugePreAmplifier", "[Common]\nPre amplifier=1e40\n",
                         "Warning: [Common] Pre amplifier = 1e40 is out of range, using 100\n"},
        HostileValueCase{"QualityBeyondInt", "[Quorvane Configuration]\nCPU usage - Quality=1e10\n",
                         "Warning: [Quorvane Configuration] CPU usage - Quality = 1e10 is out of "
                         "range, using 3\n"},
        HostileValueCase{"ChannelDelayBeyondInt", "[Channel Delay]\nLeft Delay=1e38\n",
                         "Warning: [Channel Delay] Left Delay = 1e38 is out of range, using "
                         "0.4\n"},
        HostileValueCase{"NotANumberKeepsTheValue", "[Common]\nPost amplifier=nan\n",
                         "Warning: [Common] Post amplifier = nan is not a number, keeping 1\n"},
        HostileValueCase{"WordKeepsTheValue", "[Common]\nPre amplifier=abc\n",
                         "Warning: [Common] Pre amplifier = abc is not a number, keeping 4\n"},
        HostileValueCase{"CommaKeepsTheValue", "[Common]\nPre amplifier=1,5\n",
                         "Warning: [Common] Pre amplifier = 1,5 is not a number, keeping 4\n"}),
    test::CaseName());

TEST(SettingsTemplate, FailuresHaveTheirExitCodes) {
    TempDir dir;
    const ProgramResult missing =
        RunProgram({kProgram, "--write-settings", dir.Path("out.qvp"), dir.Path("absent.qvp")});
    // Exit 1 belongs to input that cannot be read, here the settings file, and the template must
    // not be created before that file has been loaded.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(FileExists(dir.Path("out.qvp")));
    const ProgramResult unwritable =
        RunProgram({kProgram, "--write-settings", dir.Path("no-dir/out.qvp")});
    // Exit 2 belongs to output that cannot be written, the same division as in a run that
    // processes audio.
    EXPECT_EQ(unwritable.exitCode, 2);
    EXPECT_NE(unwritable.console.find("Error writing file"), std::string::npos);
}

} // namespace
} // namespace quorvane::test
