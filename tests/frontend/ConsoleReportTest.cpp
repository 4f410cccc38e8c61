// The console reports: the settings summary, the level line's bars and its schedule, and how
// a level line ends on a terminal and in a file.

#include "frontend/ConsoleReport.h"
#include "ProgramRunner.h"
#include "dsp/MultibandDynamics.h"
#include "frontend/LevelLine.h"
#include "frontend/SettingsSummary.h"
#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

using Bytes = std::vector<unsigned char>;

// Passed as the first element of each RunProgram argument list, so the tests that go through the
// program all start the same binary.
const std::string kProgram = QUORVANE_BINARY;

// Each of these glyphs is three UTF-8 bytes but one column wide, so byte lengths and column counts
// of a bar differ. In a bar, a full block means both channels reach that cell, the upper half only
// the left, the lower half only the right, and the thin line neither.
const std::string kFull = "\xE2\x96\x88";
const std::string kUpper = "\xE2\x96\x80";
const std::string kLower = "\xE2\x96\x84";
const std::string kLine = "\xE2\x94\x80";

// Counts whole glyphs, so Repeat(kFull, 4) is 4 characters and 12 bytes. A count of zero gives an
// empty string.
std::string Repeat(const std::string& glyph, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += glyph;
    }
    return text;
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t CodePoints(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx, and the comparison adds 0 for them and 1 for
        // other bytes. For a full block, E2 masks to C0 and counts, while 96 and 88 mask to 80 and
        // do not, which gives 1.
        count += (c & 0xC0) != 0x80;
    }
    return count;
}

// Runs the settings through a real file and LoadSettingsFile, so a summary test covers the parsing
// as well as the printing. Empty text skips the load and leaves the processor as constructed,
// which is how the defaults are tested.
std::string SummaryAfterLoading(const std::string& settingsText) {
    TempDir dir;
    auto processor = std::make_unique<Processor>();
    if (!settingsText.empty()) {
        Bytes text;
        AppendText(text, settingsText.c_str());
        WriteFile(dir.Path("case.qvp"), text);
        EXPECT_TRUE(LoadSettingsFile(*processor, dir.Path("case.qvp")));
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    PrintSettingsSummary(*processor, stream);
    // The stream has to be closed before buffer and size are read, because open_memstream only
    // brings them up to date on a flush or close. The buffer then belongs to the caller, hence the
    // copy and the free.
    std::fclose(stream);
    std::string summary(buffer, size);
    std::free(buffer);
    return summary;
}

TEST(SettingsSummary, DefaultsShowEveryBlockInItsColumns) {
    // The comparison is exact to the byte, including the space that ends both downspeed lines. The
    // degree sign is written as its two UTF-8 bytes.
    const std::string expected =
        "AMPLIFICATION:\n"
        "  pre amp:        4.00*\n"
        "  post amp:       1.00*\n"
        "STEREO:       ON\n"
        "  phase amp:      2.00*\n"
        "  width amp:      1.00*\n"
        "  extra phase:      +0\xC2\xB0\n"
        "  mono<->stereo:  0.00 (-1 mono only...+1 stereo only)\n"
        "DUALBAND:     ON\n"
        "  maxval:         5379    6259\n"
        "  upspeed:     0.00005 0.00005\n"
        "  downspeed:   0.00040 0.00040 \n"
        "MULTIBAND:    ON\n"
        "  maxval:         5379    6259    6748    6943    6846    6308    5672    4987\n"
        "  upspeed:     0.00005 0.00005 0.00005 0.00005 0.00005 0.00005 0.00005 0.00005\n"
        "  downspeed:   0.00040 0.00040 0.00040 0.00040 0.00040 0.00040 0.00040 0.00040 \n";
    EXPECT_EQ(SummaryAfterLoading(""), expected);
}

struct SummaryCase {
    const char* name;
    const char* settings; // settings file text loaded before the summary
    // May span a line feed, which also pins what comes directly after: the StereoOff text demands
    // the DUALBAND header right below the STEREO one, with no stereo details between them.
    const char* present;  // must appear in the summary
    const char* absent;   // must not appear
};

class SettingsSummaryCase : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SettingsSummaryCase, ShowsTheSettingsInForce) {
    const std::string summary = SummaryAfterLoading(GetParam().settings);
    EXPECT_NE(summary.find(GetParam().present), std::string::npos) << summary;
    EXPECT_EQ(summary.find(GetParam().absent), std::string::npos) << summary;
}

// An extra phase shift of 1 stands for 180 degrees, so 0.5 shows as +90 and -0.25 as -45. The byte
// F8 cannot occur in valid UTF-8, so its absence rules out a single-byte symbol there. BandTargets
// matches the two-value DUALBAND line, where 1234.9 loses its fraction; as 6259 must be gone from
// the whole summary, the MULTIBAND line has to change too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSummaryCase,
    ::testing::Values(
        SummaryCase{"StereoOff", "[Stereo]\nEnabled=0\n", "STEREO:      OFF\nDUALBAND:     ON\n",
                    "phase amp"},
        // The pre compressor's own switch stays on: only the multiband switch gates both.
        SummaryCase{"MultibandOff",
                    "[Multiband Compressor]\nEnabled=0\n[Pre Compressor]\nEnabled=1\n",
                    "DUALBAND:    OFF\nMULTIBAND:   OFF\n", "maxval"},
        SummaryCase{"ExtraPhaseHalfTurn", "[Stereo]\nExtra phase shift=0.5\n",
                    "  extra phase:     +90\xC2\xB0\n", "\xF8"},
        SummaryCase{"ExtraPhaseNegativeQuarter", "[Stereo]\nExtra phase shift=-0.25\n",
                    "  extra phase:     -45\xC2\xB0\n", "\xF8"},
        SummaryCase{"Amplifiers", "[Common]\nPre amplifier=2.5\nPost amplifier=0.25\n",
                    "  pre amp:        2.50*\n  post amp:       0.25*\n", "4.00"},
        // The file numbers the multiband compressor's bands from -1: band 0 is the second.
        SummaryCase{"BandTargets", "[Multiband Compressor]\nMaximum volume - Band 0=1234.9\n",
                    "  maxval:         5379    1234\n", "6259"}),
    test::CaseName());

struct BarCase {
    const char* name;
    // The ceiling goes into maxGain and the two gains into gain for each band, so the gain bar
    // shows a gain relative to its ceiling.
    float ceiling, gainLeft, gainRight; // every band
    float inputLeft, inputRight, outputLeft, outputRight;
    std::string bandBar, inputBar, outputBar;
};

class LevelLineBars : public ::testing::TestWithParam<BarCase> {};

TEST_P(LevelLineBars, DrawTheGainsAndPeaks) {
    const BarCase& c = GetParam();
    auto bands = std::make_unique<MultibandDynamics>(11, 11);
    // Bands are filled from index 1 up to and including kMaxBands. All get the same values, so the
    // test does not depend on which band is drawn in which bar.
    for (int b = 1; b <= MultibandDynamics::kMaxBands; ++b) {
        bands->maxGain[b] = c.ceiling;
        bands->gain[b][0] = c.gainLeft;
        bands->gain[b][1] = c.gainRight;
    }
    const LevelReadings readings{
        bands.get(), {c.inputLeft, c.inputRight}, {c.outputLeft, c.outputRight}};
    char line[kLevelLineBytes];
    // The count is shown in units of 1024: 5 << 20 is 5242880, which gives 5120K.
    const std::size_t length = FormatLevelLine(5 << 20, readings, LevelLineEnd::LineFeed, line);
    std::string expected = "      5120K";
    for (int b = 0; b < 10; ++b) {
        expected += " " + c.bandBar;
    }
    // The width is 11 for the count column, 10 times 5 for a space and four cells per band, and 2
    // times 8 for a space and seven cells per peak bar, 77 in all.
    expected += " " + c.inputBar + " " + c.outputBar + "\n";
    EXPECT_EQ(std::string(line, length), expected);
    // 77 characters under the header's columns, then the line end.
    EXPECT_EQ(CodePoints(expected), 78u);
}

// A partly reached cell is drawn as reached. With seven cells for 32767, a peak of 8192 comes to
// 1.75 and lights 2, 24576 comes to 5.25 and lights 6, and 16384 lies just above 3.5 and lights 4.
// Half the ceiling lights 3 of 4 gain cells rather than 2, as the offset lifts it past the middle.
// A zero ceiling with zero gain draws full gain bars.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelLineBars,
    ::testing::Values(BarCase{"AtCeiling", 2.0f, 2.0f, 2.0f, 32767, 0, 0, 32767, Repeat(kFull, 4),
                              Repeat(kUpper, 7), Repeat(kLower, 7)},
                      BarCase{"HalfOfCeilingOne", 1.0f, 0.5f, 0.5f, 16384, 16384, 0, 0,
                              Repeat(kFull, 3) + kLine, Repeat(kFull, 4) + Repeat(kLine, 3),
                              Repeat(kLine, 7)},
                      // The 0.01 offset lights the first quarter of a channel even at zero gain.
                      BarCase{"LeftOnly", 1.0f, 1.0f, 0.0f, 8192, 24576, 32767, 32767,
                              kFull + Repeat(kUpper, 3),
                              Repeat(kFull, 2) + Repeat(kLower, 4) + kLine, Repeat(kFull, 7)},
                      BarCase{"ZeroCeiling", 0.0f, 0.0f, 0.0f, 0, 0, 0, 0, Repeat(kFull, 4),
                              Repeat(kLine, 7), Repeat(kLine, 7)}),
    test::CaseName());

// A terminal keeps the carriage return, so that the next line overwrites this one; each line
// shows the peaks since the previous one.
TEST(ConsoleReportOnTerminal, OverwritesTheLineAndRestartsThePeaks) {
    // A pseudo-terminal gives the report a real terminal to write to, while the test reads the
    // other end. The slave can be opened only after grantpt and unlockpt, and O_NOCTTY keeps it
    // from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The present mode is read first because cfmakeraw changes only some of the fields.
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode); // bytes pass unchanged
    ::tcsetattr(slave, TCSANOW, &mode);
    // From here the stream owns the slave descriptor, so fclose closes it and only the master
    // needs its own close.
    std::FILE* terminal = ::fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);

    auto processor = std::make_unique<Processor>();
    ConsoleReport report(terminal, *processor);
    // A nonzero clock and one peak on each side, left input and right output, make the resets
    // after printing visible.
    report.levelClock = 2.0f;
    processor->inputPeak[0] = 32767.0f;
    processor->transmitter.outputPeak[1] = 32767.0f;
    report.PrintLevelLine(4096);
    report.PrintLevelLine(8192);
    // The bytes must have left the stdio buffer before the read below, which blocks while the
    // terminal has nothing to deliver.
    std::fflush(terminal);
    EXPECT_EQ(report.levelClock, 0.0f);
    EXPECT_EQ(processor->inputPeak[0], 0.0f);
    EXPECT_EQ(processor->transmitter.outputPeak[1], 0.0f);

    std::string received;
    char buffer[1024];
    // A line takes 11 + 10 * 13 + 2 * 22 = 185 bytes and its carriage return, so two lines make
    // 372, below the limit of 380. The loop therefore normally ends at the second carriage return,
    // and the limit stops it when the output has none.
    while (received.size() < 2 * 190) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
        if (std::count(received.begin(), received.end(), '\r') == 2) {
            break;
        }
    }
    std::fclose(terminal);
    ::close(master);
    const std::size_t firstEnd = received.find('\r');
    ASSERT_NE(firstEnd, std::string::npos) << received;
    const std::string first = received.substr(0, firstEnd);
    // Keeps the closing carriage return of the second line, which the last check needs to show
    // that the flat output bar ends the line.
    const std::string second = received.substr(firstEnd + 1);
    EXPECT_EQ(received.find('\n'), std::string::npos);
    EXPECT_EQ(first.substr(0, 11), "         4K");
    EXPECT_EQ(second.substr(0, 11), "         8K");
    EXPECT_NE(first.find(" " + Repeat(kUpper, 7) + " " + Repeat(kLower, 7)), std::string::npos);
    EXPECT_NE(second.find(" " + Repeat(kLine, 7) + " " + Repeat(kLine, 7) + "\r"),
              std::string::npos);
}

// ---- Through the program, with the standard error stream a file ----

std::string SettingsWithRefreshSpeed(const TempDir& dir, const char* speed) {
    const std::string path = dir.Path("speed.qvp");
    Bytes text;
    AppendText(text, "[Quorvane Configuration]\nCPU usage - Screen refresh speed=");
    AppendText(text, speed);
    AppendText(text, "\n");
    WriteFile(path, text);
    return path;
}

// The count columns of the level lines after the header.
std::vector<std::string> LevelLineCounts(const std::string& console) {
    std::vector<std::string> counts;
    std::size_t start = console.find("bnd0 input   output\n");
    // Without the header the result is empty, which matches no schedule case, since each expects
    // at least the final line.
    if (start == std::string::npos) {
        return counts;
    }
    start = console.find('\n', start) + 1;
    while (start < console.size()) {
        const std::size_t end = console.find('\r', start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = console.substr(start, end - start);
        // Other text that ends in a carriage return is passed over by its width. The first 11
        // characters are the count column, plain ASCII, so cutting by bytes is right here.
        if (CodePoints(line) == 77) {
            counts.push_back(line.substr(0, 11));
        }
        start = end + 1;
    }
    return counts;
}

struct ScheduleCase {
    const char* name;
    const char* speed;
    std::vector<std::string> counts; // count columns of the lines, the final one included
};

class LevelLineSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(LevelLineSchedule, FollowsTheScreenRefreshSpeed) {
    TempDir dir;
    // 40000 values: level points at 4096 .. 36864, the final line at 40000 (39K).
    WriteFile(dir.Path("in.pcm"), NoiseBytes(40000, 3, 3000));
    RunOptions onTerminal;
    onTerminal.stderrTerminal = true;
    const ProgramResult result = RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm"),
                                             SettingsWithRefreshSpeed(dir, GetParam().speed)},
                                            onTerminal);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    // Compares the whole list, so an extra, missing or misplaced level line fails the case.
    EXPECT_EQ(LevelLineCounts(result.console), GetParam().counts) << result.console;
    // Each line overwrites the one before: no line feed after the header.
    EXPECT_EQ(result.console.find('\n', result.console.find("bnd0 input   output\n") + 20),
              std::string::npos);
}

// Builds the columns as the level line prints them, ten places and a K, so 4 becomes nine spaces
// followed by 4K.
std::vector<std::string> Counts(std::initializer_list<int> kilo) {
    std::vector<std::string> counts;
    for (int k : kilo) {
        char column[16];
        std::snprintf(column, sizeof column, "%10dK", k);
        counts.emplace_back(column);
    }
    return counts;
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, LevelLineSchedule,
    ::testing::Values(ScheduleCase{"Default", "1", Counts({4, 8, 12, 16, 20, 24, 28, 32, 36, 39})},
                      ScheduleCase{"Half", "0.5", Counts({8, 16, 24, 32, 39})},
                      ScheduleCase{"Quarter", "0.25", Counts({16, 32, 39})},
                      // At most one line per 4096 values however fast the clock runs.
                      ScheduleCase{"Double", "2", Counts({4, 8, 12, 16, 20, 24, 28, 32, 36, 39})},
                      ScheduleCase{"Stopped", "0", Counts({39})}),
    test::CaseName());

TEST(ConsoleText, ProgressTextsAreErasedAndTheSummaryFollows) {
    TempDir dir;
    WriteFile(dir.Path("in.pcm"), NoiseBytes(2000, 4, 3000));
    RunOptions onTerminal;
    onTerminal.stderrTerminal = true;
    const ProgramResult result =
        RunProgram({kProgram, dir.Path("in.pcm"), dir.Path("out.pcm")}, onTerminal);
    ASSERT_EQ(result.exitCode, 0) << result.console;
    // The text is 30 characters long. The cursor goes back over it, 31 spaces blank it and one
    // column more, and 31 backspaces return to the start, so that the next text begins in the
    // first column.
    const std::string creating = "Creating processing objects..." + std::string(30, '\b') +
                                 std::string(31, ' ') + std::string(31, '\b') + "Converting ";
    EXPECT_NE(result.console.find(creating), std::string::npos) << result.console;
    // Here the blanking is exactly as long as the text, 20 characters, and the summary starts on
    // the cleared line.
    const std::string allocating = "Allocating memory..." + std::string(20, '\b') +
                                   std::string(20, ' ') + std::string(20, '\b') +
                                   "AMPLIFICATION:\n";
    EXPECT_NE(result.console.find(allocating), std::string::npos) << result.console;
    // The summary comes before the stream messages and the delay.
    EXPECT_LT(result.console.find("MULTIBAND:"), result.console.find("DELAY:"));
}

} // namespace
} // namespace quorvane::test
