// `--report FILE.json` through the program: the figures agree with a second meter (libebur128
// fed by the test from the WAV files), and a failed run still leaves its report.

#include "ProgramRunner.h"
#include "support/CaseName.h"
#include "support/SecondMeter.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

// The path comes from a macro defined outside this code. It is the first entry of each argument
// list below.
const std::string kProgram = QUORVANE_BINARY;

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The value after "key": inside the object named `object` ("" for the top level).
std::string JsonValue(const std::string& json, const std::string& object, const std::string& key) {
    // A plain text search, not a JSON parser: it relies on one space after each colon, and the
    // first matching key from this position on wins. With no object named, that is the first match
    // in the whole report.
    std::size_t from = 0;
    if (!object.empty()) {
        from = json.find("\"" + object + "\": {");
        if (from == std::string::npos) {
            // These markers equal no expected value and do not parse as a number, so a missing
            // object or key fails the calling check and shows its name.
            return "<no object " + object + ">";
        }
    }
    const std::size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) {
        return "<no key " + key + ">";
    }
    // Skips the key, its two quotes, the colon and the space: for "status" that is 6 + 4 = 10
    // characters.
    const std::size_t start = at + key.size() + 4;
    // The value ends at a comma or a newline, so a string that holds a comma would come back cut
    // short. Quotes are kept, which is why expected strings below carry their own.
    const std::size_t end = json.find_first_of(",\n", start);
    return json.substr(start, end - start);
}

double JsonNumber(const std::string& json, const std::string& object, const std::string& key) {
    const std::string text = JsonValue(json, object, key);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text has to be used up by strtod, so "null" or a marker fails here. Empty text
    // needs its own check, since the end pointer would then already stand on the terminator. The
    // test goes on after a failure, with whatever strtod returned.
    EXPECT_TRUE(end && *end == '\0' && !text.empty()) << key << ": " << text << "\n" << json;
    return value;
}

// Builds a 16-bit stereo PCM file from interleaved values. The header is 12 bytes of RIFF, 24 of
// format chunk and 8 of data chunk head, 44 in all, which WaveValues depends on.
Bytes WaveFile(const std::vector<std::int16_t>& values, std::uint32_t rate) {
    Bytes file;
    AppendText(file, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus two bytes per value.
    Append32(file, static_cast<std::uint32_t>(36 + 2 * values.size()));
    AppendText(file, "WAVE");
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, rate, 16));
    AppendText(file, "data");
    Append32(file, static_cast<std::uint32_t>(2 * values.size()));
    for (const std::int16_t v : values) {
        Append16(file, v);
    }
    return file;
}

// The 16-bit values after the 44-byte header of a file written by WaveFile (the program
// copies the header unchanged).
std::vector<std::int16_t> WaveValues(const Bytes& file) {
    std::vector<std::int16_t> values;
    // Stops before a single left-over byte, so the second index stays inside the file.
    for (std::size_t i = 44; i + 1 < file.size(); i += 2) {
        // Low byte first. The cast restores the sign: FF FF is 65535 and becomes -1.
        values.push_back(static_cast<std::int16_t>(file[i] | (file[i + 1] << 8)));
    }
    return values;
}

// Compares one object of the report, "input" or "output", with figures measured by the test.
// Rounding to two decimals moves a peak by at most 0.005, so 0.006 allows little beyond that.
void ExpectAgrees(const std::string& json, const std::string& object, const SecondMeter& m) {
    // Loudness within 0.1 LU of the second meter; peaks to the report's two decimals.
    EXPECT_NEAR(JsonNumber(json, object, "integrated_lufs"), m.integrated, 0.1) << object;
    EXPECT_NEAR(JsonNumber(json, object, "loudness_range_lu"), m.range, 0.1) << object;
    EXPECT_NEAR(JsonNumber(json, object, "true_peak_dbtp"), m.truePeakDb, 0.006) << object;
    EXPECT_NEAR(JsonNumber(json, object, "sample_peak_dbfs"), m.samplePeakDb, 0.006) << object;
}

struct ProgrammeCase {
    const char* name;
    std::uint32_t rate;
    double seconds;
    double gain;          // applied to the generated programme before the run
    const char* settings; // settings file text, or "" for the built-in defaults
};

class ReportFigures : public ::testing::TestWithParam<ProgrammeCase> {};

// Runs the program on a generated file, then measures the same input and the written output with
// the second meter. The report has to match both, and also what the console said about the delay.
TEST_P(ReportFigures, AgreeWithASecondMeter) {
    const ProgrammeCase& c = GetParam();
    TempDir dir;
    std::vector<std::int16_t> values = MakeProgramme(c.seconds, c.rate);
    // A quieter second half gives the loudness range something to measure.
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A sixth of the gain is about 15.6 dB less.
        const double gain = i < values.size() / 2 ? c.gain : c.gain / 6.0;
        // Clamped before the cast, because converting a double outside the 16-bit range is
        // undefined. The changed values are kept, as the second meter has to measure exactly what
        // was written to the file.
        values[i] = static_cast<std::int16_t>(
            std::clamp(static_cast<double>(values[i]) * gain, -32768.0, 32767.0));
    }
    WriteFile(dir.Path("in.wav"), WaveFile(values, c.rate));
    std::vector<std::string> args = {kProgram, "--report", dir.Path("run.json"), dir.Path("in.wav"),
                                     dir.Path("out.wav")};
    // Without a settings file the report holds a bare null. With one it holds the path in quotes,
    // taken from the end of args and therefore after the push.
    std::string settingsName("null");
    if (*c.settings) {
        Bytes text;
        AppendText(text, c.settings);
        WriteFile(dir.Path("case.qvp"), text);
        args.push_back(dir.Path("case.qvp"));
        settingsName = '"' + args.back() + '"';
    }
    const ProgramResult result = RunProgram(args);
    // Ends the test here on a failed run, with the console text as the explanation.
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::string json = ReadText(dir.Path("run.json"));
    ASSERT_FALSE(json.empty());

    EXPECT_EQ(JsonValue(json, "", "status"), "\"complete\"");
    EXPECT_EQ(JsonValue(json, "", "error"), "null");
    EXPECT_EQ(JsonValue(json, "", "settings_file"), settingsName);
    EXPECT_EQ(JsonNumber(json, "", "sample_rate_hz"), c.rate);
    EXPECT_NEAR(JsonNumber(json, "", "duration_seconds"), c.seconds, 0.001);
    const std::size_t delayAt = result.console.find("DELAY: ");
    // Has to come before the number is read, since adding 7 to npos would point outside the
    // console text.
    ASSERT_NE(delayAt, std::string::npos);
    // Skips the 7 characters of "DELAY: ". atof stops at the first character that is not part of
    // the number.
    EXPECT_EQ(JsonNumber(json, "", "latency_values"),
              std::atof(result.console.c_str() + delayAt + 7));
    EXPECT_GT(JsonNumber(json, "", "realtime_factor"), 0.0);

    ExpectAgrees(json, "input", MeasureWithSecondMeter(values, c.rate));
    const std::vector<std::int16_t> output = WaveValues(ReadFile(dir.Path("out.wav")));
    // The program must write as many values as it read, so its delay may neither lengthen nor
    // shorten the file.
    ASSERT_EQ(output.size(), values.size());
    const SecondMeter outputFigures = MeasureWithSecondMeter(output, c.rate);
    ExpectAgrees(json, "output", outputFigures);
    // A count, so it has to agree exactly. The case with every stage off is there to drive the
    // output onto the limits.
    EXPECT_EQ(JsonNumber(json, "output", "values_at_16bit_limits"), outputFigures.atLimits);
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, ReportFigures,
    ::testing::Values(
        ProgrammeCase{"Defaults", 44100, 12.0, 1.0, ""},
        // Every stage off, pre amplifier 4: the output sits on the 16-bit limits.
        ProgrammeCase{"DrivenIntoTheLimits", 44100, 6.0, 1.0,
                      "[Common]\nPre amplifier=4\nPost amplifier=1\n[Pre Compressor]\nEnabled=0\n"
                      "[Multiband Compressor]\nEnabled=0\n[Final Limiter]\nEnabled=0\n"},
        ProgrammeCase{"Rate48k", 48000, 8.0, 0.5, ""}),
    test::CaseName());

// The composite's figures, computed here from its left values: peak and power over the
// whole programme (shorter than a 60 s window) on the scale full scale = 75 kHz.
struct CompositeFigures {
    // 100 % is a deviation of 75 kHz. 0 dBr is the power of a sine that deviates by 19 kHz.
    double peakPercent, powerDbr;
};

CompositeFigures Composite(const std::vector<std::int16_t>& interleaved) {
    double peak = 0.0, sum = 0.0;
    std::size_t count = 0;
    // Steps over the right values and counts frames, so the mean is taken over the left channel
    // alone. Empty input would divide by zero, so the caller checks the size first.
    for (std::size_t i = 0; i < interleaved.size(); i += 2, ++count) {
        const double x = interleaved[i];
        peak = std::max(peak, std::fabs(x));
        sum += x * x;
    }
    // Deviation in kHz for one step of the 16-bit scale.
    const double deviation = 75.0 / 32767.0;
    const double meanSquare = sum / static_cast<double>(count) * deviation * deviation;
    // A sine of 19 kHz peak has a mean square of 19 * 19 / 2, and the factor 2 makes its ratio 1,
    // or 0 dBr. A full-scale sine gives 5625 / 361 = 15.6, or about 11.9 dBr.
    return {100.0 * peak / 32767.0, 10.0 * std::log10(2.0 * meanSquare / (19.0 * 19.0))};
}

struct FmCase {
    const char* name;
    bool multiplexOutput; // "--mpx-out": the composite goes to its own file
};

class ReportMultiplex : public ::testing::TestWithParam<FmCase> {};

// A 9 % pilot and the stereo encoder: the report's composite figures are those of the
// composite as written, on the output or in the multiplex file.
TEST_P(ReportMultiplex, FiguresOfTheCompositeAsWritten) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), WaveFile(MakeProgramme(20.0, 44100), 44100));
    Bytes settings;
    AppendText(settings, "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                         "Pilot signal volume=9\n");
    WriteFile(dir.Path("fm.qvp"), settings);
    std::vector<std::string> args = {kProgram, "--report", dir.Path("run.json")};
    if (GetParam().multiplexOutput) {
        args.insert(args.end(), {"--mpx-out", dir.Path("mpx.wav")});
    }
    // The option goes in ahead of the file names, whose order is input, output, settings.
    args.insert(args.end(), {dir.Path("in.wav"), dir.Path("out.wav"), dir.Path("fm.qvp")});
    const ProgramResult result = RunProgram(args);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::string json = ReadText(dir.Path("run.json"));

    std::vector<std::int16_t> composite;
    if (GetParam().multiplexOutput) {
        const Bytes file = ReadFile(dir.Path("mpx.wav"));
        // Copied to a string only for its find. The range constructor keeps the zero bytes of the
        // header.
        const std::string text(file.begin(), file.end());
        const std::size_t data = text.find("data");
        ASSERT_NE(data, std::string::npos);
        // The data chunk is searched for, so no header length is assumed for this file. The 8
        // bytes skipped are the chunk's name and its size.
        for (std::size_t i = data + 8; i + 1 < file.size(); i += 2) {
            composite.push_back(static_cast<std::int16_t>(file[i] | (file[i + 1] << 8)));
        }
    } else {
        composite = WaveValues(ReadFile(dir.Path("out.wav")));
    }
    // Guards against comparing figures of an empty or cut-off file. On the output, 20 s of stereo
    // are 1764000 values.
    ASSERT_GT(composite.size(), 100000u);
    const CompositeFigures expected = Composite(composite);
    EXPECT_NEAR(JsonNumber(json, "fm", "composite_peak_percent"), expected.peakPercent, 0.006);
    EXPECT_NEAR(JsonNumber(json, "fm", "mpx_power_dbr"), expected.powerDbr, 0.006);
    // The level asked for in the settings, in percent of the same 75 kHz scale: 9 % is 6.75 kHz.
    EXPECT_NEAR(JsonNumber(json, "fm", "pilot_level_percent"), 9.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReportMultiplex,
                         ::testing::Values(FmCase{"OnTheOutput", false},
                                           FmCase{"InTheMultiplexFile", true}),
                         test::CaseName());

// With the BS.412 power control the report gives the power with and without it; a flat
// composite from a pre-emphasized chain is named on the console, once.
TEST(ReportMultiplex, PowerWithAndWithoutTheControl) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), WaveFile(MakeProgramme(20.0, 44100), 44100));
    Bytes settings;
    AppendText(settings, "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                         "Pre-emphasize=1\nMPX power limit enabled=1\nMPX power limit=-3\n");
    WriteFile(dir.Path("fm.qvp"), settings);
    const ProgramResult result =
        RunProgram({kProgram, "--report", dir.Path("run.json"), "--mpx-out", dir.Path("mpx.wav"),
                    dir.Path("in.wav"), dir.Path("out.wav"), dir.Path("fm.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const std::string json = ReadText(dir.Path("run.json"));
    const double controlled = JsonNumber(json, "fm", "mpx_power_dbr");
    const double uncontrolled = JsonNumber(json, "fm", "mpx_power_uncontrolled_dbr");
    // The control must have taken off more than 2 dB, otherwise the programme would not have
    // tested it.
    EXPECT_GT(uncontrolled, controlled + 2.0);
    // The limit is set to -3 dBr, and the check leaves 1 dB above it.
    EXPECT_LT(controlled, -2.0);
    const std::string warning = "the multiplex carries no pre-emphasis; \"Output is "
                                "pre-emphasized=1\" in [FM Transmitter]";
    const std::size_t at = result.console.find(warning);
    // Needed for the next check as well: npos + 1 wraps to 0, so with no warning at all the second
    // search would find nothing and pass.
    ASSERT_NE(at, std::string::npos) << result.console;
    EXPECT_EQ(result.console.find(warning, at + 1), std::string::npos);
}

TEST(ReportMultiplex, NoFiguresWithTheTransmitterOff) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), WaveFile(MakeProgramme(2.0, 44100), 44100));
    const ProgramResult result = RunProgram(
        {kProgram, "--report", dir.Path("run.json"), dir.Path("in.wav"), dir.Path("out.wav")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    // The whole object has to be absent, not present with empty figures.
    EXPECT_EQ(ReadText(dir.Path("run.json")).find("\"fm\""), std::string::npos);
}

TEST(ReportAfterFailure, MissingInputLeavesAReportWithTheError) {
    TempDir dir;
    const ProgramResult result = RunProgram(
        {kProgram, "--report", dir.Path("run.json"), dir.Path("absent.wav"), dir.Path("out.wav")});
    // Exit status 1 is expected for a missing input or a usage error, 2 for a failed write, and
    // 128 plus the signal number for an interrupted run.
    EXPECT_EQ(result.exitCode, 1);
    const std::string json = ReadText(dir.Path("run.json"));
    EXPECT_EQ(JsonValue(json, "", "status"), "\"failed\"") << json;
    EXPECT_EQ(JsonNumber(json, "", "exit_code"), 1.0);
    EXPECT_EQ(JsonValue(json, "", "error"),
              "\"Error reading file " + dir.Path("absent.wav") + ": No such file or directory\"");
    // Nothing was read, so there is a null where the object with the input figures would be.
    EXPECT_EQ(JsonValue(json, "", "input"), "null");
}

// The disk fills up in the middle of the programme: the report says so and holds the figures
// of what was processed until then.
TEST(ReportAfterFailure, WriteErrorMidStreamKeepsTheFiguresSoFar) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(400000, 21, 8000));
    // On Linux each write to /dev/full fails with "No space left on device", which gives a full
    // disk without filling one.
    const ProgramResult result =
        RunProgram({kProgram, "--report", dir.Path("run.json"), dir.Path("in.pcm"), "/dev/full"});
    EXPECT_EQ(result.exitCode, 2);
    const std::string json = ReadText(dir.Path("run.json"));
    EXPECT_EQ(JsonValue(json, "", "status"), "\"failed\"") << json;
    EXPECT_EQ(JsonNumber(json, "", "exit_code"), 2.0);
    EXPECT_EQ(JsonValue(json, "", "error"),
              "\"Error writing file /dev/full: No space left on device\"");
    // JsonNumber also fails on null, so this shows that a loudness was really measured before the
    // error.
    EXPECT_LT(JsonNumber(json, "input", "integrated_lufs"), 0.0);
}

// Ended by a signal in the middle of the stream: the report says so, with the exit status.
TEST(ReportAfterFailure, InterruptedRunLeavesAReportThatSaysSo) {
    TempDir dir;
    // The input is "-", standard input, so the test decides how much the program gets and can
    // signal it while the stream is unfinished.
    RunningProgram program({kProgram, "--report", dir.Path("run.json"), "-", dir.Path("out.pcm")});
    ASSERT_TRUE(program.Write(NoiseBytes(100000, 23)));
    // Waits for the report to have content, so the signal does not arrive while the program is
    // still starting. Gives up after 500 waits of 10 ms, about 5 s.
    for (int wait = 0; wait < 500 && ReadText(dir.Path("run.json")).empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    program.Signal(SIGTERM);
    const ProgramResult result = program.Wait();
    // The shell's convention for an end by signal: SIGTERM is 15, so 143.
    EXPECT_EQ(result.exitCode, 128 + SIGTERM);
    const std::string json = ReadText(dir.Path("run.json"));
    EXPECT_EQ(JsonValue(json, "", "status"), "\"interrupted\"") << json;
    EXPECT_EQ(JsonNumber(json, "", "exit_code"), 128.0 + SIGTERM);
    EXPECT_EQ(JsonValue(json, "", "error"), "\"Interrupted by a signal\"");
    // No temporary file may stay beside the finished report.
    EXPECT_FALSE(FileExists(dir.Path("run.json.tmp")));
}

TEST(ReportFile, OptionWithoutItsFileNameIsAUsageError) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 24));
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"), "--report"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.console.find("Error: --report needs FILE.json\n"), std::string::npos)
        << result.console;
    // The command line has to be refused before the output file is created.
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

TEST(ReportFile, UnwritableReportStopsBeforeAnyOutput) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(1000, 22));
    // The folder is not created, so the report cannot be opened.
    const std::string report = dir.Path("no-such-folder/run.json");
    const ProgramResult result =
        RunProgram({kProgram, "--report", report, dir.Path("in.pcm"), dir.Path("out.pcm")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.console.find("Error writing file " + report), std::string::npos)
        << result.console;
    // The report is tried before the output, so a run that could not report leaves no audio file
    // behind.
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

} // namespace
} // namespace quorvane::test
