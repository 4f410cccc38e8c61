// The run report's text and file.

#include "frontend/RunReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace quorvane::test {
namespace {

// Covers a run that ended with an error and never measured anything: the figures left unset must
// appear as null, so that a reader of the report finds the same keys whether or not audio was
// processed.
TEST(RunReportText, FailedRunBeforeTheAudioHasTheErrorAndNullFigures) {
    RunReportContent content;
    content.exitCode = 1;
    // Quotes, a backslash and a newline are the characters JSON cannot hold raw in a string; the
    // text expected below has each of them escaped.
    content.error = "Error reading file \"in\\put\".wav\n";
    content.inputName = "in.wav";
    content.outputName = "out.wav";
    const std::string text = RunReportJson(content);
    EXPECT_NE(text.find("\"status\": \"failed\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"exit_code\": 1"), std::string::npos);
    EXPECT_NE(text.find("\"error\": \"Error reading file \\\"in\\\\put\\\".wav\\n\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"settings_file\": null"), std::string::npos);
    EXPECT_NE(text.find("\"input\": null"), std::string::npos);
    EXPECT_NE(text.find("\"duration_seconds\": null"), std::string::npos);
    // Unlike the other figures, the multiplex block is left out entirely when unset, not written
    // as null.
    EXPECT_EQ(text.find("\"fm\""), std::string::npos);
}

// The report file says "running" from its creation on, and the final report replaces it
// entirely (the final text may be shorter).
TEST(RunReportFile, ProvisionalReportUntilTheEndThenTheFinalOne) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char folder[] = "/tmp/quorvane-report-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/run.json";
    auto read = [&path] {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::string text;
        // The int keeps EOF apart from a byte of 0xFF. A file that cannot be opened yields an
        // empty text, on which the searches below fail.
        for (int c; f && (c = std::fgetc(f)) != EOF;) {
            text += static_cast<char>(c);
        }
        if (f) {
            std::fclose(f);
        }
        return text;
    };
    {
        RunReport report(path);
        report.inputName = std::string(300, 'i'); // a long provisional text
        ASSERT_TRUE(report.Create());
        // Read through a second handle while the report is still open, so Create must already have
        // pushed its text out to the file.
        const std::string provisional = read();
        EXPECT_NE(provisional.find("\"status\": \"running\""), std::string::npos) << provisional;
        EXPECT_NE(provisional.find("\"exit_code\": null"), std::string::npos) << provisional;
        EXPECT_NE(provisional.find("\"error\": null"), std::string::npos) << provisional;
        report.inputName = "in.wav";
        report.error = "Error reading file in.wav";
        ASSERT_TRUE(report.Write(1));
    }
    // The report has been destroyed by now, so this also shows that its destructor leaves the
    // final text alone.
    const std::string final = read();
    // A run of the old name here would mean that the tail of the longer provisional text survived.
    EXPECT_EQ(final.find("iiii"), std::string::npos) << final;
    EXPECT_NE(final.find("\"exit_code\": 1,"), std::string::npos) << final;
    EXPECT_EQ(final.back(), '\n');
    // With no output figures the value of "output" is null and opens no brace of its own. The
    // first closing brace after it therefore ends the document, with just the newline behind it.
    EXPECT_EQ(final.find('}', final.rfind("\"output\"")), final.size() - 2);
    std::remove(path.c_str());
    ::rmdir(folder);
}

TEST(RunReportText, SilenceIsNullAndFiguresAreNumbers) {
    RunReportContent content;
    content.inputName.assign(1, '-'); // assigned this way: g++ 12 warns wrongly on "-"
    content.outputName.assign(1, '-');
    content.settingsFile.emplace("station.qvp");
    content.sampleRate = 44100;
    // Counts values of both channels: 13760 / (2 * 44100) = 0.1560 seconds. The 441000 values
    // below give 5.000 seconds in the same way.
    content.latencyValues = 13760;
    content.cpuSeconds = 0.5;
    content.wallSeconds = 0.6;
    LoudnessFigures silent;
    silent.integratedLufs = -INFINITY;
    silent.truePeakDbtp = -INFINITY;
    silent.samplePeakDbfs = -INFINITY;
    silent.values = 441000;
    content.input = silent;
    LoudnessFigures loud{-9.25, 4.5, -0.4, -0.6, 441000, 17};
    content.output = loud;
    const std::string text = RunReportJson(content);
    EXPECT_NE(text.find("\"status\": \"complete\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"error\": null"), std::string::npos);
    EXPECT_NE(text.find("\"settings_file\": \"station.qvp\""), std::string::npos);
    EXPECT_NE(text.find("\"duration_seconds\": 5.000"), std::string::npos);
    EXPECT_NE(text.find("\"latency_seconds\": 0.1560"), std::string::npos);
    // Audio time over CPU time, 5.0 / 0.5 = 10.0; the wall time of 0.6 would have given 8.3.
    EXPECT_NE(text.find("\"realtime_factor\": 10.0"), std::string::npos);
    EXPECT_NE(text.find("\"integrated_lufs\": null"), std::string::npos);
    EXPECT_NE(text.find("\"integrated_lufs\": -9.25"), std::string::npos);
    EXPECT_NE(text.find("\"values_at_16bit_limits\": 17"), std::string::npos);
    EXPECT_EQ(text.find("\"fm\""), std::string::npos);

    content.multiplex = MultiplexFigures{101.25, 9.01, 0.37};
    const std::string withFm = RunReportJson(content);
    // Matched as one piece, so the order of the keys, their indentation and the two decimals are
    // all fixed.
    EXPECT_NE(withFm.find("\"fm\": {\n    \"composite_peak_percent\": 101.25,\n"
                          "    \"pilot_level_percent\": 9.01,\n    \"mpx_power_dbr\": 0.37\n  }"),
              std::string::npos)
        << withFm;
}

} // namespace
} // namespace quorvane::test
