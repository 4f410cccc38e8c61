// What the program says about a station's settings and RDS files, through the binary: a
// misspelt name with the nearest known one, a PS text too long for the display, a now-playing
// file that is missing, the --rds-files folder, and a template merged in place that keeps the
// station's comments.

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane::test {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

// Occurrences may overlap, since the search resumes one character after the last match.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Writes the settings and the input afresh, then runs the program with the options ahead of the
// three file names. The output of an earlier run in the same folder is not removed, so a test that
// checks for its absence must delete it first.
ProgramResult RunWith(TempDir& dir, const char* settings, std::vector<std::string> options = {}) {
    Bytes text;
    AppendText(text, settings);
    WriteFile(dir.Path("station.qvp"), text);
    // 44100 * 2 * 3 = 264600 values, which is three seconds of stereo.
    WriteFile(dir.Path("in.pcm"), NoiseBytes(44100 * 2 * 3, 31, 3000));
    std::vector<std::string> arguments = {kProgram};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(),
                     {dir.Path("in.pcm"), dir.Path("out.pcm"), dir.Path("station.qvp")});
    return RunProgram(arguments);
}

TEST(SettingsConsole, AMisspeltNameIsNamedWithTheNearestOneAndTheRunGoesOn) {
    TempDir dir;
    const ProgramResult result = RunWith(dir, "[Comon]\nPre amplifier=2\n[Common]\n"
                                              "Pre amplifer=2\n");
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(
        result.console.find("Warning: unknown section [Comon] on line 1, did you mean [Common]?\n"),
        std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find("Warning: [Common] unknown key \"Pre amplifer\" on line 4, did "
                                  "you mean \"Pre amplifier\"?\n"),
              std::string::npos)
        << result.console;
}

TEST(SettingsConsole, RdsTextProblemsAreWarnedOnce) {
    // Three seconds of RadioText frames of one second each: the missing file is read at every
    // frame, and named once.
    TempDir dir;
    // "Radio Quorvane FM" has 17 characters against the 8 of the display. The script names np.txt
    // without a folder, and the warning expected below gives it in the folder of the settings
    // file.
    const ProgramResult result = RunWith(dir, "[FM Transmitter]\nEnabled=1\nRDS encoder enabled=1\n"
                                              "RDS PS text=2s:Radio Quorvane FM\n"
                                              "RDS RadioText text=1s:\\R\"np.txt\"\n");
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_EQ(Count(result.console, "Warning: [FM Transmitter] RDS PS text \"2s:Radio Quorvane "
                                    "FM\" is longer than the 8 characters of the display"),
              1u)
        << result.console;
    EXPECT_EQ(Count(result.console, "Warning: cannot read RDS text file " + dir.Path("np.txt") +
                                        ": No such file or directory\n"),
              1u)
        << result.console;
}

TEST(SettingsConsole, RdsFilesFolderConfinesTheScriptsFiles) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Path("rds").c_str(), 0700), 0);
    // One-second frames over three seconds of audio read the file repeatedly, yet one warning is
    // expected.
    const char* settings = "[FM Transmitter]\nEnabled=1\nRDS encoder enabled=1\n"
                           "RDS RadioText text=1s:\\R\"/etc/passwd\"\n";
    // A refused script file is a matter for a warning: the run completes with exit code 0, whereas
    // the unusable folder in the second run is an error.
    const ProgramResult confined = RunWith(dir, settings, {"--rds-files", dir.Path("rds")});
    EXPECT_EQ(confined.exitCode, 0) << confined.console;
    EXPECT_EQ(Count(confined.console, "Warning: cannot read RDS text file /etc/passwd: it is not "
                                      "inside the --rds-files directory"),
              1u)
        << confined.console;

    // Left by the first run; without this the last check would find that file and say nothing
    // about the second run.
    ASSERT_EQ(::unlink(dir.Path("out.pcm").c_str()), 0);
    // This folder is never created, so the program must stop before it makes an output file.
    const ProgramResult missing = RunWith(dir, settings, {"--rds-files", dir.Path("none")});
    EXPECT_EQ(missing.exitCode, 1) << missing.console;
    EXPECT_NE(missing.console.find("Error: --rds-files " + dir.Path("none") +
                                   ": No such file or directory"),
              std::string::npos)
        << missing.console;
    EXPECT_FALSE(FileExists(dir.Path("out.pcm")));
}

TEST(SettingsTemplate, MergedInPlaceKeepsTheStationsComments) {
    TempDir dir;
    Bytes text;
    // The CRLF line ends are part of the test: the searches below include them, so a merge that
    // wrote bare newlines would fail.
    AppendText(text, "; Morning show preset\r\n[Common]\r\n; two, since the new console\r\n"
                     "Pre amplifier=2\r\n[FM Transmitter]\r\n; the PI of our licence\r\n"
                     "RDS PI=0xC201\r\n");
    WriteFile(dir.Path("station.qvp"), text);
    // The same path is given twice, as the file to write and as the settings to merge, so the old
    // contents must be read before they are overwritten.
    const ProgramResult result = RunProgram(
        {kProgram, "--write-settings", dir.Path("station.qvp"), dir.Path("station.qvp")});
    ASSERT_EQ(result.exitCode, 0) << result.console;
    const Bytes written = ReadFile(dir.Path("station.qvp"));
    const std::string merged(written.begin(), written.end());
    // The comment opened the station's file, but here a line end must come before it, so the
    // merged file has to begin with something else.
    EXPECT_NE(merged.find("\r\n; Morning show preset\r\n[Common]\r\n"), std::string::npos)
        << merged;
    EXPECT_NE(merged.find("\r\n; two, since the new console\r\nPre amplifier=2\r\n"),
              std::string::npos)
        << merged;
    // The value survives but not its notation: 0xC201 is 12 * 4096 + 2 * 256 + 1 = 49665, written
    // in decimal.
    EXPECT_NE(merged.find("\r\n; the PI of our licence\r\nRDS PI=49665\r\n"), std::string::npos)
        << merged;
    // The station's file does not have this key, so the merge must also add settings that were
    // absent.
    EXPECT_NE(merged.find("\r\nExtra loudness - Punchy=0.225\r\n"), std::string::npos);
}

} // namespace
} // namespace quorvane::test
