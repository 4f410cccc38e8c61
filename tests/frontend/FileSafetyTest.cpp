// The files around a run: what it writes never destroys what it reads or another output, a
// temporary file always protects the previous output, closed standard streams and report
// targets that are not files are refused, and every refusal says the system's reason.

#include "ProgramRunner.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

// Every entry of dir with its bytes (a link by its target's).
std::map<std::string, Bytes> Snapshot(const TempDir& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        files[entry.path().filename()] = ReadFile(entry.path());
    }
    return files;
}

std::vector<std::string> Expand(const TempDir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {kProgram};
    for (const std::string& argument : arguments) {
        args.push_back(argument[0] == '@' ? dir.Path(argument.substr(1)) : argument);
    }
    return args;
}

// ---- Clashes between the files of a run ----

struct ClashCase {
    const char* name;
    std::vector<std::string> arguments;  // "@name": that file in the scratch folder
    const char* refused;                 // the file named in the message ("@..." or as typed)
    const char* role;                    // what it is said to be
    bool standardOutputIsOutput = false; // the standard output appends to o.wav
};

class FileClash : public ::testing::TestWithParam<ClashCase> {};

// Refused with exit 2 before anything is created: every file keeps its bytes, none is added.
TEST_P(FileClash, IsRefusedAndEveryFileKeepsItsBytes) {
    const ClashCase& c = GetParam();
    TempDir dir;
    const Bytes audio = NoiseBytes(4000, 81);
    WriteFile(dir.Path("in.wav"), WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                                           static_cast<std::uint32_t>(audio.size())));
    std::filesystem::rename(TransparentSettings(dir), dir.Path("s.qvp"));
    WriteFile(dir.Path("o.wav"), {'o', 'l', 'd'});
    WriteFile(dir.Path("m.wav"), {'m', 'p', 'x'});
    std::filesystem::create_symlink(dir.Path("s.qvp"), dir.Path("link.qvp"));
    const std::map<std::string, Bytes> before = Snapshot(dir);
    RunOptions options;
    if (c.standardOutputIsOutput) {
        options.stdoutFile = dir.Path("o.wav");
    }
    const ProgramResult result = RunProgram(Expand(dir, c.arguments), options);
    EXPECT_EQ(result.exitCode, 2) << result.console;
    const std::string refused = c.refused[0] == '@' ? dir.Path(c.refused + 1) : c.refused;
    EXPECT_NE(result.console.find("Error writing file " + refused + ": it is " + c.role),
              std::string::npos)
        << result.console;
    EXPECT_EQ(Snapshot(dir), before);
}

const ClashCase kClashes[] = {
    {"ReportIsTheInput", {"--report", "@in.wav", "@in.wav", "@n.wav"}, "@in.wav", "the input file"},
    {"ReportIsTheSettings",
     {"--report", "@s.qvp", "@in.wav", "@n.wav", "@s.qvp"},
     "@s.qvp",
     "the settings file"},
    {"ReportIsTheOutput", {"--report", "@o.wav", "@in.wav", "@o.wav"}, "@o.wav", "the output file"},
    {"ReportIsTheMultiplex",
     {"--report", "@m.wav", "--mpx-out", "@m.wav", "@in.wav", "@n.wav"},
     "@m.wav",
     "the multiplex output"},
    {"ReportIsTheStandardOutput",
     {"--report", "/dev/stdout", "@in.wav", "-"},
     "/dev/stdout",
     "the output file",
     true},
    {"ReportAndOutputOneNewPath",
     {"--report", "@sub/../n.wav", "@in.wav", "@n.wav"},
     "@sub/../n.wav",
     "the output file"},
    {"OutputIsTheSettings", {"@in.wav", "@s.qvp", "@s.qvp"}, "@s.qvp", "the settings file"},
    {"OutputIsALinkToTheSettings",
     {"@in.wav", "@link.qvp", "@s.qvp"},
     "@link.qvp",
     "the settings file"},
    {"MultiplexIsTheSettings",
     {"--mpx-out", "@s.qvp", "@in.wav", "@n.wav", "@s.qvp"},
     "@s.qvp",
     "the settings file"},
    {"MultiplexIsTheOutput",
     {"--mpx-out", "@o.wav", "@in.wav", "@o.wav"},
     "@o.wav",
     "the output file"},
};

INSTANTIATE_TEST_SUITE_P(Files, FileClash, ::testing::ValuesIn(kClashes), test::CaseName());

// ---- The report target ----

struct ReportTargetCase {
    const char* name;
    void (*make)(const std::string& path); // makes the target at path
};

class ReportTarget : public ::testing::TestWithParam<ReportTargetCase> {};

// A report is rewritten at the end, so it must be a regular file: a FIFO nobody reads must not
// hang the start, and nothing else is created.
TEST_P(ReportTarget, ThatIsNoRegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 82));
    const std::string report = dir.Path("report");
    GetParam().make(report);
    const ProgramResult result =
        RunProgram({kProgram, "--report", report, dir.Path("in.pcm"), dir.Path("out.pcm")});
    EXPECT_EQ(result.exitCode, 2) << result.console;
    EXPECT_NE(result.console.find("Error writing file " + report + ": not a regular file\n"),
              std::string::npos)
        << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

const ReportTargetCase kReportTargets[] = {
    {"FifoNobodyReads",
     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"Folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
    {"NullDevice",
     [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); }},
};

INSTANTIATE_TEST_SUITE_P(Targets, ReportTarget, ::testing::ValuesIn(kReportTargets),
                         test::CaseName());

// ---- The temporary output file ----

// Two tracks, the second in another format: the run fails after the first was written.
Bytes FailingInput() {
    const Bytes audio = NoiseBytes(20000, 83, 5000);
    Bytes input =
        WaveFile(FormatChunkData(1, 2, 44100, 16), audio, static_cast<std::uint32_t>(audio.size()));
    const Bytes second =
        WaveFile(FormatChunkData(1, 2, 48000, 16), audio, static_cast<std::uint32_t>(audio.size()));
    input.insert(input.end(), second.begin(), second.end());
    return input;
}

// A name so long that the name with a temporary suffix passes the name limit still gets its
// temporary file: a failing run leaves the previous output as it was.
TEST(TemporaryFile, LongOutputNameStillProtectsThePreviousOutput) {
    TempDir dir;
    const std::string output = dir.Path(std::string(249, 'o') + ".wav");
    const Bytes previous = {'o', 'l', 'd'};
    WriteFile(output, previous);
    const ProgramResult result = RunProgram({kProgram, "-", output}, FailingInput());
    EXPECT_EQ(result.exitCode, 1) << result.console;
    EXPECT_EQ(ReadFile(output), previous);
    EXPECT_EQ(Snapshot(dir).size(), 1u);

    const Bytes audio = NoiseBytes(3000, 84);
    const ProgramResult done = RunProgram({kProgram, "-", output, TransparentSettings(dir)}, audio);
    ASSERT_EQ(done.exitCode, 0) << done.console;
    ExpectSameAudio(audio, ReadFile(output));
    EXPECT_EQ(Snapshot(dir).size(), 2u); // the output and the settings
}

// A folder whose path leaves no room for a temporary name beside the output: refused with
// exit 2 unless --in-place asks for writing in place.
TEST(TemporaryFile, NonePossibleIsRefusedUnlessInPlaceIsAsked) {
    TempDir dir;
    std::string folder = dir.Path("");
    const std::size_t pathMax = 4096;
    while (folder.size() + 200 < pathMax - 40) {
        folder += "/" + std::string(200, 'd');
    }
    folder += "/" + std::string(pathMax - 40 - folder.size(), 'e');
    std::filesystem::create_directories(folder);
    const std::string output = folder + "/" + std::string(20, 'o') + ".pcm"; // 4081 characters
    const Bytes previous = {'o', 'l', 'd'};
    WriteFile(output, previous);
    const Bytes audio = NoiseBytes(3000, 85);

    const ProgramResult refused = RunProgram({kProgram, "-", output}, audio);
    EXPECT_EQ(refused.exitCode, 2) << refused.console;
    EXPECT_NE(refused.console.find("Error writing file " + output +
                                   ": no temporary file can be made beside it (--in-place "
                                   "writes it in place): File name too long\n"),
              std::string::npos)
        << refused.console;
    EXPECT_EQ(ReadFile(output), previous);

    const ProgramResult inPlace =
        RunProgram({kProgram, "--in-place", "-", output, TransparentSettings(dir)}, audio);
    ASSERT_EQ(inPlace.exitCode, 0) << inPlace.console;
    ExpectSameAudio(audio, ReadFile(output));
}

// ---- Closed standard streams ----

struct ClosedStreamCase {
    const char* name;
    std::vector<std::string> arguments;
    bool closeInput;
    int exitCode;
    const char* said;
};

class ClosedStandardStream : public ::testing::TestWithParam<ClosedStreamCase> {};

// A closed stream used as "-" is an error, not an empty input or audio lost in silence.
TEST_P(ClosedStandardStream, UsedAsDashIsAnError) {
    const ClosedStreamCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 86));
    RunOptions options;
    options.closeStdin = c.closeInput;
    options.closeStdout = !c.closeInput;
    const ProgramResult result = RunProgram(Expand(dir, c.arguments), options);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.console;
    EXPECT_NE(result.console.find(c.said), std::string::npos) << result.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

const ClosedStreamCase kClosedStreams[] = {
    {"Input",
     {"-", "@out.pcm"},
     true,
     1,
     "Error reading file -: the standard input is closed: Bad file descriptor\n"},
    {"Output",
     {"@in.pcm", "-"},
     false,
     2,
     "Error writing file -: the standard output is closed: Bad file descriptor\n"},
    {"Multiplex",
     {"--mpx-out", "-", "@in.pcm", "@out.pcm"},
     false,
     2,
     "Error writing file -: the standard output is closed: Bad file descriptor\n"},
};

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStandardStream, ::testing::ValuesIn(kClosedStreams),
                         test::CaseName());

// ---- The reasons of errors ----

struct ReasonCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* line; // the whole error line; "@" as in the arguments
};

class ErrorReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ErrorReason, EndsTheErrorLine) {
    const ReasonCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(400000, 87, 3000));
    const ProgramResult result = RunProgram(Expand(dir, c.arguments));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.console;
    std::string line = c.line;
    for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@')) {
        line.replace(at, 1, dir.Path(""));
    }
    EXPECT_NE(result.console.find(line + "\n"), std::string::npos) << result.console;
}

const ReasonCase kReasons[] = {
    {"MultiplexInMissingFolder",
     {"--mpx-out", "@none/m.wav", "@in.pcm", "@out.pcm"},
     2,
     "Error writing file @none/m.wav: No such file or directory"},
    {"MultiplexOnAFullDevice",
     {"--mpx-out", "/dev/full", "@in.pcm", "@out.pcm"},
     2,
     "Error writing file /dev/full: No space left on device"},
    {"ReportInMissingFolder",
     {"--report", "@none/r.json", "@in.pcm", "@out.pcm"},
     2,
     "Error writing file @none/r.json: No such file or directory"},
    {"TemplateInMissingFolder",
     {"--write-settings", "@none/t.qvp"},
     2,
     "Error writing file @none/t.qvp: No such file or directory"},
    {"InputIsAFolder", {"@", "@out.pcm"}, 1, "Error reading file @: Is a directory"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ErrorReason, ::testing::ValuesIn(kReasons), test::CaseName());

// ---- Start-up warnings and console floods ----

struct EpochCase {
    const char* name;
    const char* value;
    bool valid;
};

class SourceDateEpoch : public ::testing::TestWithParam<EpochCase> {};

// An epoch that is not taken is named: the run is then not reproducible.
TEST_P(SourceDateEpoch, ThatIsInvalidIsNamedInAWarning) {
    TempDir dir;
    ::setenv("SOURCE_DATE_EPOCH", GetParam().value, 1);
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, NoiseBytes(2000, 88));
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(result.exitCode, 0) << result.console;
    const std::string warning = std::string("Warning: SOURCE_DATE_EPOCH=\"") + GetParam().value +
                                "\" is not a number of seconds since 1970-01-01 00:00 UTC; the "
                                "RDS clock follows the wall clock\n";
    EXPECT_EQ(result.console.find(warning) == std::string::npos, GetParam().valid)
        << result.console;
}

const EpochCase kEpochs[] = {
    {"Negative", "-1", false},     {"Exponent", "1e30", false},
    {"Word", "abc", false},        {"TrailingText", "1700000000x", false},
    {"Valid", "1700000000", true},
};

INSTANTIATE_TEST_SUITE_P(Values, SourceDateEpoch, ::testing::ValuesIn(kEpochs), test::CaseName());

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Countless chunks print the first lines and then their count, not a line each.
TEST(ChunkLines, AreCappedWithTheCountOfTheRest) {
    Bytes chunks;
    for (int i = 0; i < 1000; ++i) {
        AppendChunk(chunks, "JUNK", {});
    }
    const Bytes audio = NoiseBytes(2000, 89);
    const Bytes input = WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                                 static_cast<std::uint32_t>(audio.size()), chunks);
    const ProgramResult result = RunProgram({kProgram, "-", "-"}, input);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(result.output.size(), input.size());
    EXPECT_EQ(Count(result.console, "Encountered RIFF/WAVE header"), 20u) << result.console;
    // 1002 chunks: "fmt ", the 1000 others and "data".
    EXPECT_NE(result.console.find("... and 982 more RIFF/WAVE headers encountered (not shown)\n"),
              std::string::npos)
        << result.console;
}

} // namespace
} // namespace quorvane::test
