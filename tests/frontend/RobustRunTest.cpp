// The program as a station runs it, around the clock, fed by pipes and supervisors and given
// hand-edited files: bad input is refused or reported, and never silences, corrupts or floods.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

// ---- Settings files ----

struct SettingsFileCase {
    const char* name;
    std::string (*make)(TempDir& dir); // the settings file's path, made ready
    const char* reason;                // what the error line says after the file's name
};

class RefusedSettingsFile : public ::testing::TestWithParam<SettingsFileCase> {};

// A settings file named on the command line that cannot be used stops the run before any
// output exists: a station's typo must not put an unprocessed-sounding programme on air.
TEST_P(RefusedSettingsFile, StopsTheRunBeforeAnyOutputAndSaysWhy) {
    TempDir dir;
    const std::string settings = GetParam().make(dir);
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 21));
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), settings});
    EXPECT_EQ(result.exitCode, 1) << result.console;
    EXPECT_NE(
        result.console.find("Error reading settings file " + settings + ": " + GetParam().reason),
        std::string::npos)
        << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

std::string WithContents(TempDir& dir, const Bytes& contents) {
    WriteFile(dir.Path("station.qvp"), contents);
    return dir.Path("station.qvp");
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

Bytes Utf16WithoutMark() {
    Bytes text;
    for (const char c : std::string_view("[Common]\r\nPre amplifier=2\r\n")) {
        text.push_back(static_cast<unsigned char>(c));
        text.push_back(0);
    }
    return text;
}

const SettingsFileCase kRefusedSettingsFiles[] = {
    {"Missing", [](TempDir& dir) { return dir.Path("typo.qvp"); }, "No such file or directory"},
    {"Directory", [](TempDir& dir) { return dir.Path(""); }, "it is a directory"},
    {"EndlessDevice", [](TempDir&) { return std::string("/dev/zero"); }, "not a regular file"},
    // Nobody writes into it: opening it must not wait for a writer.
    {"FifoNobodyWrites",
     [](TempDir& dir) {
         const std::string fifo = dir.Path("station.qvp");
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
     },
     "not a regular file"},
    {"TooLong", [](TempDir& dir) { return WithContents(dir, LongerThanOneMebibyte()); },
     "longer than 1 MiB"},
    {"BinaryGarbage", [](TempDir& dir) { return WithContents(dir, NoiseBytes(3000, 22)); },
     "no settings found (binary data"},
    {"WaveFile", [](TempDir& dir) { return WithContents(dir, SmallWave()); },
     "no settings found (binary data"},
    {"Utf16WithoutByteOrderMark",
     [](TempDir& dir) { return WithContents(dir, Utf16WithoutMark()); },
     "no settings found (UTF-16 without a byte order mark"},
    {"TextWithoutSection",
     [](TempDir& dir) {
         Bytes text;
         AppendText(text, "Pre amplifier=2\n");
         return WithContents(dir, text);
     },
     "no settings found (no [section] line)"},
};

INSTANTIATE_TEST_SUITE_P(Files, RefusedSettingsFile, ::testing::ValuesIn(kRefusedSettingsFiles),
                         test::CaseName());

// Files saved with old Mac line ends (CR alone) are read line by line.
TEST(SettingsFileLineEnds, CarriageReturnsAloneEndLines) {
    TempDir dir;
    Bytes text;
    AppendText(text, "; station\r[Common]\rPost amplifier=0\r");
    WriteFile(dir.Path("mac.qvp"), text);
    WriteFile(dir.Path("in.pcm"), NoiseBytes(20000, 26, 3000));
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), dir.Path("mac.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(result.console.find("Warning"), std::string::npos) << result.console;
    // A post amplifier of 0 is silence: only the dither's last bit is left.
    const std::vector<std::int16_t> values = Values(ReadFile(dir.Path("out.pcm")), 0);
    ASSERT_EQ(values.size(), 20000u);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(),
                            [](std::int16_t v) { return v >= -1 && v <= 1; }));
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
    RunOptions options;
    options.stdinBytes = input; // from a pipe: the output is the first file the program opens
    options.closeStderr = true;
    const ProgramResult result =
        RunProgram({kProgram, "-", dir.Path("out.pcm"), TransparentSettings(dir)}, options);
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
    EXPECT_NE(result.console.find("Error writing file -: it is the input file"), std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(dir.Path("a.pcm")), input);
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputAppendedToInput,
                         ::testing::Values(AppendCase{"NamedInput", false},
                                           AppendCase{"RedirectedInput", true}),
                         test::CaseName());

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
    int exitCode = 0; // 0: 128 + the signal
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

// A supervisor's SIGTERM, a Ctrl-C or any other signal that ends the process removes the
// half-written output and leaves yesterday's file alone; the exit code tells the signal.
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
    for (int wait = 0; wait < 6000 && !temporaryExists; ++wait) {
        temporaryExists = !OtherFiles(dir, {"out.wav"}).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(temporaryExists);
    program.Signal(GetParam().signalNumber);
    const ProgramResult result = program.Wait();
    const int expected =
        GetParam().exitCode != 0 ? GetParam().exitCode : 128 + GetParam().signalNumber;
    EXPECT_EQ(result.exitCode, expected);
    EXPECT_EQ(ReadFile(dir.Path("out.wav")), previous);
    EXPECT_TRUE(OtherFiles(dir, {"out.wav"}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(InterruptCase{"Terminate", SIGTERM}, InterruptCase{"Interrupt", SIGINT},
                      InterruptCase{"Alarm", SIGALRM}, InterruptCase{"User1", SIGUSR1},
                      InterruptCase{"User2", SIGUSR2}, InterruptCase{"Quit", SIGQUIT},
                      InterruptCase{"CpuLimit", SIGXCPU}, InterruptCase{"RealTime", SIGRTMIN + 2},
                      // A file-size limit is an output that cannot be written.
                      InterruptCase{"FileSizeLimit", SIGXFSZ, 2},
                      // A fault ends the process as its default action would.
                      InterruptCase{"Fault", SIGSEGV}),
    test::CaseName());

// `ulimit -f` below the output's size: the write that passes it fails, which ends the run with
// exit 2 and the file's name and reason, and the partial output is removed.
TEST(OutputFile, FileSizeLimitEndsTheRunWithExitTwoAndNoPartialFile) {
    TempDir dir;
    const Bytes previous = {'o', 'l', 'd'};
    WriteFile(dir.Path("out.pcm"), previous);
    RunOptions options;
    options.stdinBytes = NoiseBytes(400000, 35);
    options.fileSizeLimit = 200000;
    const ProgramResult result =
        RunProgram({kProgram, "--report", dir.Path("run.json"), "-", dir.Path("out.pcm")}, options);
    EXPECT_EQ(result.exitCode, 2) << result.console;
    const std::string said = "Error writing file " + dir.Path("out.pcm") + ": File too large";
    EXPECT_NE(result.console.find(said + "\n"), std::string::npos) << result.console;
    const Bytes report = ReadFile(dir.Path("run.json"));
    EXPECT_NE(std::string(report.begin(), report.end()).find("\"error\": \"" + said + "\""),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir.Path("out.pcm")), previous);
    EXPECT_TRUE(OtherFiles(dir, {"out.pcm", "run.json"}).empty());
}

// ---- WAV streams ----

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

Bytes Concatenated(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Runs input through the chain at half gain (everything else passes), through a pipe or as a
// named file.
ProgramResult RunHalfGain(const TempDir& dir, const Bytes& input, bool viaPipe, Bytes& output) {
    const std::string settings = TransparentSettings(dir, "0.5");
    if (viaPipe) {
        ProgramResult result = RunProgram({kProgram, "-", "-", settings}, input);
        output = result.output;
        return result;
    }
    WriteFile(dir.Path("in.wav"), input);
    ProgramResult result =
        RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav"), settings});
    output = ReadFile(dir.Path("out.wav"));
    return result;
}

// A stated size that is a placeholder or stale (sox writes 0x7FFFF000 to a pipe) must not end
// the processing: the audio after it is processed to the end of the input.
TEST(WaveStream, AudioBeyondTheStatedSizeIsProcessed) {
    const Bytes audio = NoiseBytes(300000, 41, 12000);
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio, 100000);
    for (const bool viaPipe : {true, false}) {
        TempDir dir;
        Bytes output;
        const ProgramResult result = RunHalfGain(dir, file, viaPipe, output);
        ASSERT_EQ(result.exitCode, 0) << result.console;
        ASSERT_EQ(output.size(), file.size()) << viaPipe;
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + 44, output.begin()));
        ExpectSameAudio(file, output, 44, 0.5);
    }
}

// An odd data size leaves half a value and the pad byte before the next chunk: both, and the
// chunk, are copied as they came.
TEST(WaveStream, OddDataSizeKeepsItsPadByteAndTheChunkAfterIt) {
    Bytes audio = NoiseBytes(5000, 42, 12000);
    audio.push_back(0x33); // 10001 bytes: the last one is half a value
    Bytes trailer;
    AppendChunk(trailer, "LIST", {'I', 'N', 'F', 'O'});
    const Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), audio, 10001, {},
                                Concatenated({{0x00}, trailer})); // the pad byte, then LIST
    TempDir dir;
    Bytes output;
    const ProgramResult result = RunHalfGain(dir, file, true, output);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ASSERT_EQ(output.size(), file.size());
    const std::size_t audioEnd = 44 + 10000;
    ExpectSameAudio(Slice(file, 0, audioEnd), Slice(output, 0, audioEnd), 44, 0.5);
    EXPECT_EQ(Slice(output, audioEnd, output.size()), Slice(file, audioEnd, file.size()));
}

struct LooseHeaderCase {
    const char* name;
    Bytes (*file)(const Bytes& audio);
    std::size_t audioOffset;
};

class LooseHeader : public ::testing::TestWithParam<LooseHeaderCase> {};

// Headers that only loosely follow the format are still copied unchanged, their audio taken as
// 16-bit stereo on trust and processed.
TEST_P(LooseHeader, IsCopiedAndItsAudioProcessed) {
    const Bytes audio = NoiseBytes(20000, 43, 12000);
    const Bytes file = GetParam().file(audio);
    TempDir dir;
    Bytes output;
    const ProgramResult result = RunHalfGain(dir, file, false, output);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ASSERT_EQ(output.size(), file.size());
    const std::size_t from = GetParam().audioOffset, to = from + audio.size();
    EXPECT_EQ(Slice(output, 0, from), Slice(file, 0, from));
    ExpectSameAudio(Slice(file, from, to), Slice(output, from, to), 0, 0.5);
    EXPECT_EQ(Slice(output, to, output.size()), Slice(file, to, file.size()));
}

Bytes WithoutFormatChunk(const Bytes& audio) {
    Bytes file;
    AppendText(file, "RIFF");
    Append32(file, 0);
    AppendText(file, "WAVE");
    AppendChunk(file, "data", audio);
    return file;
}

Bytes FormatChunkAfterData(const Bytes& audio) {
    Bytes file = WithoutFormatChunk(audio);
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, 44100, 16));
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, LooseHeader,
    ::testing::Values(LooseHeaderCase{"MissingFormatChunk", WithoutFormatChunk, 20},
                      LooseHeaderCase{"FormatChunkAfterData", FormatChunkAfterData, 20}),
    test::CaseName());

// A chunk before "data" is held until the output opens: one that states more than 64 MiB is
// refused before anything is buffered, instead of filling the memory from a pipe.
TEST(WaveStream, HugeChunkBeforeTheAudioIsRefused) {
    Bytes file;
    AppendText(file, "RIFF");
    Append32(file, 0);
    AppendText(file, "WAVE");
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, 44100, 16));
    AppendText(file, "LIST");
    Append32(file, 0xFFFFFFF0u); // far more than follows
    file = Concatenated({file, NoiseBytes(5000, 44)});
    TempDir dir;
    RunOptions options;
    options.stdinBytes = file;
    const ProgramResult result = RunProgram({kProgram, "-", dir.Path("out.wav")}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("\"LIST\" chunk of 4294967280 bytes"), std::string::npos)
        << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));
}

// RF64 and BW64 (files over 4 GiB) state their sizes in a "ds64" chunk.
Bytes LongFormHeader(const char* kind, const Bytes& audio, const Bytes& after) {
    Bytes file;
    AppendText(file, kind);
    Append32(file, 0xFFFFFFFFu);
    AppendText(file, "WAVE");
    Bytes ds64;
    const std::uint64_t riffSize = 4 + 36 + 24 + 8 + audio.size() + after.size();
    const std::uint64_t frames = audio.size() / 4;
    for (const std::uint64_t v : {riffSize, static_cast<std::uint64_t>(audio.size()), frames}) {
        Append32(ds64, static_cast<std::uint32_t>(v));
        Append32(ds64, static_cast<std::uint32_t>(v >> 32));
    }
    Append32(ds64, 0); // no table
    AppendChunk(file, "ds64", ds64);
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, 44100, 16));
    AppendText(file, "data");
    Append32(file, 0xFFFFFFFFu);
    return Concatenated({file, audio, after});
}

TEST(WaveStream, LongFormHeadersAreProcessedWithTheirSizes) {
    const Bytes audio = NoiseBytes(30000, 45, 12000);
    Bytes after;
    AppendChunk(after, "LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M'});
    for (const char* kind : {"RF64", "BW64"}) {
        const Bytes file = LongFormHeader(kind, audio, after);
        const std::size_t from = file.size() - after.size() - audio.size();
        TempDir dir;
        Bytes output;
        const ProgramResult result = RunHalfGain(dir, file, true, output);
        ASSERT_EQ(result.exitCode, 0) << kind << result.console;
        ASSERT_EQ(output.size(), file.size()) << kind;
        EXPECT_EQ(Slice(output, 0, from), Slice(file, 0, from)) << kind;
        ExpectSameAudio(Slice(file, from, from + audio.size()),
                        Slice(output, from, from + audio.size()), 0, 0.5);
        EXPECT_EQ(Slice(output, from + audio.size(), output.size()), after) << kind;
        EXPECT_NE(result.console.find("\"data\", processing 60000 bytes"), std::string::npos)
            << result.console;
    }
}

TEST(WaveStream, BigEndianFileIsRefused) {
    Bytes file = WaveFile(FormatChunkData(1, 2, 44100, 16), NoiseBytes(1000, 46), 2000);
    std::memcpy(file.data(), "RIFX", 4);
    TempDir dir;
    WriteFile(dir.Path("in.wav"), file);
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.wav"), dir.Path("out.wav")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("big-endian RIFX"), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.wav")));
}

// Playout systems send WAV tracks back to back on one pipe: each header is copied, each
// track's audio processed, every track exactly as long as it came.
TEST(WaveStream, TracksBackToBackAreEachProcessed) {
    const Bytes a = NoiseBytes(10000, 47, 12000), b = NoiseBytes(70000, 48, 12000),
                c = NoiseBytes(3000, 49, 12000);
    Bytes info;
    AppendChunk(info, "LIST", {'I', 'N', 'F', 'O', 'x'});
    // Track 1 ends in a chunk, track 2 right after its audio, track 3 is the last.
    const Bytes first = WaveFile(FormatChunkData(1, 2, 44100, 16), a, 20000, {}, info);
    const Bytes second = WaveFile(FormatChunkData(1, 2, 44100, 16), b, 140000);
    const Bytes third = WaveFile(FormatChunkData(1, 2, 44100, 16), c, 6000, info);
    const Bytes input = Concatenated({first, second, third});
    TempDir dir;
    Bytes output;
    const ProgramResult result = RunHalfGain(dir, input, true, output);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    ASSERT_EQ(output.size(), input.size());
    std::size_t at = 0;
    for (const auto& [track, audio, headerSize] :
         {std::tuple{first, a, 44}, std::tuple{second, b, 44}, std::tuple{third, c, 58}}) {
        const Bytes out = Slice(output, at, at + track.size());
        const std::size_t audioEnd = headerSize + audio.size();
        EXPECT_EQ(Slice(out, 0, headerSize), Slice(track, 0, headerSize));
        ExpectSameAudio(Slice(track, 0, audioEnd), Slice(out, 0, audioEnd), headerSize, 0.5);
        EXPECT_EQ(Slice(out, audioEnd, out.size()), Slice(track, audioEnd, track.size()));
        at += track.size();
    }
}

// A track in another format ends the run with a message, never with garbage; and a failing
// run leaves the previous output as it was.
TEST(WaveStream, TrackInAnotherFormatEndsTheRun) {
    const Bytes a = NoiseBytes(10000, 50), b = NoiseBytes(10000, 51);
    const Bytes input = Concatenated({WaveFile(FormatChunkData(1, 2, 44100, 16), a, 20000),
                                      WaveFile(FormatChunkData(1, 2, 48000, 16), b, 20000)});
    TempDir dir;
    WriteFile(dir.Path("out.wav"), {'o', 'l', 'd'});
    RunOptions options;
    options.stdinBytes = input;
    const ProgramResult result = RunProgram({kProgram, "-", dir.Path("out.wav")}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("track 2 is PCM, 2 channels, 16 bits, 48000 Hz"),
              std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(dir.Path("out.wav")), (Bytes{'o', 'l', 'd'}));
}

// ---- Delay compensation with the real chain ----

struct AlignmentCase {
    const char* name;
    std::size_t values;    // input length
    std::size_t burstFrom; // value where a tone burst starts, in silence
};

class RealDelay : public ::testing::TestWithParam<AlignmentCase> {};

// With the built-in settings the chain lags by 31760 values (the azimuth correction's image
// processor, the final limiter, its level guard and the true-peak ceiling included); the output
// must still be exactly as long as the input, with the programme where it was, for inputs shorter
// and longer than the delay.
TEST_P(RealDelay, OutputIsAsLongAsTheInputAndLinedUp) {
    const AlignmentCase& c = GetParam();
    Bytes input;
    for (std::size_t i = 0; i < c.values; ++i) {
        const std::size_t frame = i / 2;
        const bool inBurst = i >= c.burstFrom && i < c.burstFrom + 4000;
        const double s =
            inBurst ? 8000.0 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 44100.0)
                    : 0.0;
        Append16(input, static_cast<std::int16_t>(std::lround(s)));
    }
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(result.console.find("DELAY: 31760 samples (15880 stereo samples)\n"),
              std::string::npos)
        << result.console;
    ASSERT_EQ(result.output.size(), input.size());
    const std::vector<std::int16_t> out = Values(result.output);
    // The burst leaves at its own position: nothing of it before (spectral pre-echo stays far
    // below a quarter of its level), and it is there right after its start.
    int peak = 0;
    for (const std::int16_t v : out) {
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    ASSERT_GT(peak, 4000);
    std::size_t onset = out.size();
    for (std::size_t i = 0; i < out.size() && onset == out.size(); ++i) {
        if (std::abs(static_cast<int>(out[i])) > peak / 4) {
            onset = i;
        }
    }
    EXPECT_GE(onset, c.burstFrom);
    EXPECT_LE(onset, c.burstFrom + 100);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealDelay,
                         ::testing::Values(AlignmentCase{"ShorterThanTheDelay", 10000, 3000},
                                           AlignmentCase{"LongerThanTheDelay", 60000, 40000}),
                         test::CaseName());

} // namespace
} // namespace quorvane::test
