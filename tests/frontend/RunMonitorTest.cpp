/*
 * Tests the monitoring of a run without starting the program: the silence alarm on synthetic
 * audio, the Prometheus text and log line made from a status snapshot, and the command-line
 * options for them. The alarm and option tests are tables of cases that each go through one test
 * body. The two text tests both start from BusyStatus, whose fixed figures have to reappear in the
 * expected text. No state passes from one test to another, so they can run in any order.
 */
#include "PrometheusText.h"
#include "support/CaseName.h"

#include "frontend/CommandLine.h"
#include "frontend/MetricsServer.h"
#include "frontend/RunMonitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

// Stereo frames per second. The values are interleaved, so 88200 of them make one second.
constexpr double kRate = 44100.0;

struct Stretch {
    int amplitude; // of a square wave, 16-bit scale; 0: digital silence
    double seconds;
};

struct SilenceCase {
    const char* name;
    // The detector's threshold. For -30 dBFS it lies at 32768 * 10^(-30/20) = 1036 on the 16-bit
    // scale, between the 800 and the 1100 of the last case.
    double levelDbfs;
    double alarmSeconds;
    // Played one after the other without gaps, so the expected times are sums of lengths: 1 s of
    // sound plus a 30 s alarm time gives a raise at 31 s. Two pauses of 29 s with sound between
    // them must not add up.
    std::vector<Stretch> programme;
    double raisedAt;  // s into the programme; negative: never
    double clearedAt; // negative: never
};

class SilenceAlarm : public ::testing::TestWithParam<SilenceCase> {};

// Fed in batches of 1024 values, as the run loop feeds it: an event is seen at the end of
// the batch it happens in, so times agree to a batch (23 ms at 44.1 kHz).
TEST_P(SilenceAlarm, RaisedAfterTheTimeBelowTheLevelAndClearedByProgramme) {
    const SilenceCase& c = GetParam();
    std::vector<std::int16_t> values;
    for (const Stretch& stretch : c.programme) {
        // Rounded in frames and then doubled, so that a stretch cannot end between left and right.
        const auto count = static_cast<std::size_t>(std::llround(stretch.seconds * kRate)) * 2;
        for (std::size_t i = 0; i < count; ++i) {
            // The sign changes every 40 values, or 20 frames, so both channels of a frame agree
            // and the tone is 1102.5 Hz. A square wave's RMS equals its peak, so the amplitude
            // fixes the level by either measure.
            values.push_back(
                static_cast<std::int16_t>((i / 40) % 2 ? stretch.amplitude : -stretch.amplitude));
        }
    }
    SilenceDetector detector(c.levelDbfs, c.alarmSeconds, kRate);
    // -1 means not seen yet. The checks use it both to catch a repeated event and to confirm that
    // one never came.
    double raised = -1.0, cleared = -1.0;
    for (std::size_t start = 0; start < values.size(); start += 1024) {
        // The last batch is usually short: 41 s are 3616200 values, which leaves 456 after 3531
        // full batches.
        const std::size_t count = std::min<std::size_t>(1024, values.size() - start);
        const int change = detector.Add(values.data() + start, count);
        // The time at the end of the batch, with two values to a frame.
        const double at = static_cast<double>(start + count) / (2.0 * kRate);
        if (change > 0) {
            EXPECT_LT(raised, 0.0) << "raised twice";
            raised = at;
            EXPECT_TRUE(detector.Raised());
            // The quiet time grows in batches of 1024 / 88200 = 0.0116 s, so it can pass the alarm
            // time by part of one before Add reports the change.
            EXPECT_NEAR(detector.QuietSeconds(), c.alarmSeconds, 0.03);
        } else if (change < 0) {
            EXPECT_LT(cleared, 0.0) << "cleared twice";
            cleared = at;
            EXPECT_FALSE(detector.Raised());
        }
    }
    // The tolerance is one batch because an event is noticed up to that much after it happens.
    const double batch = 1024.0 / (2.0 * kRate);
    if (c.raisedAt < 0.0) {
        EXPECT_LT(raised, 0.0);
    } else {
        EXPECT_NEAR(raised, c.raisedAt, batch);
    }
    if (c.clearedAt < 0.0) {
        EXPECT_LT(cleared, 0.0);
    } else {
        EXPECT_NEAR(cleared, c.clearedAt, batch);
    }
}

// -50 dBFS is 103.6 on the 16-bit scale.
INSTANTIATE_TEST_SUITE_P(
    Programmes, SilenceAlarm,
    ::testing::Values(
        SilenceCase{"DigitalSilence", -50.0, 30.0, {{10000, 1.0}, {0, 40.0}}, 31.0, -1.0},
        SilenceCase{"HissBelowTheLevel", -50.0, 30.0, {{10000, 1.0}, {100, 40.0}}, 31.0, -1.0},
        SilenceCase{"QuietProgrammeAboveTheLevel", -50.0, 30.0, {{104, 40.0}}, -1.0, -1.0},
        SilenceCase{"PauseShorterThanTheTime",
                    -50.0,
                    30.0,
                    {{10000, 1.0}, {0, 29.0}, {10000, 1.0}, {0, 29.0}},
                    -1.0,
                    -1.0},
        SilenceCase{
            "ProgrammeReturns", -50.0, 30.0, {{10000, 1.0}, {0, 35.0}, {10000, 2.0}}, 31.0, 36.0},
        SilenceCase{
            "OwnLevelAndTime", -30.0, 5.0, {{10000, 1.0}, {800, 10.0}, {1100, 1.0}}, 6.0, 11.0}),
    CaseName());

// The multiplex power is set even with the transmitter off, so its absence from the metrics has to
// come from the flag and not from an empty value.
RunStatus BusyStatus(bool transmitter) {
    RunStatus s;
    // Minus infinity is the level of a silent channel. It must survive being written as text and
    // parsed again.
    s.inputPeakDbfs = {-3.25, -INFINITY};
    s.outputPeakDbfs = {-0.5, -0.75};
    s.shortTermLufs = -12.34;
    s.integratedLufs = -13.21;
    s.truePeakDbtp = 0.5;
    s.bands = 10;
    for (int b = 0; b < 10; ++b) {
        // Gives 0 to 4.5 dB for indexes 0 to 9. The exported labels count from 1, so index 9 is
        // band="10".
        s.gainReductionDb[static_cast<std::size_t>(b)] = 0.5 * b;
    }
    s.transmitter = transmitter;
    s.mpxPowerDbr = 1.75;
    s.pilot = s.rds = transmitter;
    s.xruns = 3;
    s.silence = true;
    s.silenceSeconds = 42.5;
    s.reloads = 7;
    s.uptimeSeconds = 3600.0;
    return s;
}

TEST(MetricsText, ParsesAsPrometheusTextWithTheSnapshotsFigures) {
    for (const bool transmitter : {false, true}) {
        SCOPED_TRACE(transmitter ? "transmitter on" : "transmitter off");
        const std::string text = MetricsText(BusyStatus(transmitter));
        const Exposition e = ParseExposition(text);
        // Stops at a syntax error, because the at() calls below throw when a sample is absent.
        ASSERT_EQ(e.error, "") << text;
        // Compared exactly: the text needs enough digits to read back as the same double, and
        // -13.2 would fail.
        EXPECT_EQ(e.samples.at("quorvane_integrated_loudness_lufs"), -13.21);
        EXPECT_EQ(e.samples.at("quorvane_short_term_loudness_lufs"), -12.34);
        EXPECT_EQ(e.samples.at("quorvane_true_peak_dbtp"), 0.5);
        EXPECT_EQ(e.samples.at("quorvane_input_peak_dbfs{channel=\"left\"}"), -3.25);
        EXPECT_EQ(e.samples.at("quorvane_input_peak_dbfs{channel=\"right\"}"), -INFINITY);
        EXPECT_EQ(e.samples.at("quorvane_gain_reduction_db{band=\"10\"}"), 4.5);
        EXPECT_EQ(e.samples.count("quorvane_gain_reduction_db{band=\"11\"}"), 0u);
        EXPECT_EQ(e.samples.at("quorvane_xruns_total"), 3.0);
        EXPECT_EQ(e.types.at("quorvane_xruns_total"), "counter");
        EXPECT_EQ(e.samples.at("quorvane_settings_reloads_total"), 7.0);
        EXPECT_EQ(e.samples.at("quorvane_silence_alarm"), 1.0);
        EXPECT_EQ(e.samples.at("quorvane_silence_seconds"), 42.5);
        // The transmitter's figures only while it is on.
        EXPECT_EQ(e.samples.count("quorvane_mpx_power_dbr"), transmitter ? 1u : 0u);
        EXPECT_EQ(e.samples.count("quorvane_pilot_enabled"), transmitter ? 1u : 0u);
        if (transmitter) {
            EXPECT_EQ(e.samples.at("quorvane_mpx_power_dbr"), 1.75);
            EXPECT_EQ(e.samples.at("quorvane_rds_enabled"), 1.0);
        }
    }
}

TEST(LogLine, OneShortTimestampedLineWithTheFiguresThatMatter) {
    RunStatus widest = BusyStatus(true);
    widest.shortTermLufs = widest.integratedLufs = -123.4;
    widest.truePeakDbtp = -100.0;
    widest.mpxPowerDbr = -100.0;
    widest.xruns = 1234567;
    // The time is in Unix seconds and printed as UTC. With these figures the line comes to 106
    // bytes including its newline.
    const std::string line = FormatLogLine(widest, 1790000000);
    // Every figure at its widest still fits a short line (a programme's lines are about 80
    // bytes: see the five-minute run).
    EXPECT_LE(line.size(), 110u) << line;
    // Backspace and carriage return redraw a console line and would spoil a log. The first newline
    // being the last character shows that there is just one line.
    EXPECT_EQ(line.find_first_of("\b\r"), std::string::npos);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // regex_match has to cover the whole line, so extra text fails too. GR 4.5 is the largest of
    // the ten band figures.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(2026-09-21T14:13:20Z S -123\.4 I -123\.4 LUFS TP -100\.0 dBTP GR 4\.5 )"
                         R"(dB MPX -100\.0 dBr xruns 1234567 SILENCE\n)")))
        << line;

    // Unmeasured levels print as a dash, while gain reduction and xruns print as zero. The MPX and
    // SILENCE parts are left out altogether.
    RunStatus quiet; // nothing measured yet
    const std::string first = FormatLogLine(quiet, 0);
    EXPECT_EQ(first, "1970-01-01T00:00:00Z S - I - LUFS TP - dBTP GR 0.0 dB xruns 0\n");
}

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    // When false, files and expected are not looked at, so refused cases leave them empty.
    bool accepted;
    std::vector<std::string> files; // the file names among them
    MonitorOptions expected;
};

class MonitorOptionsFromTheCommandLine : public ::testing::TestWithParam<OptionCase> {};

TEST_P(MonitorOptionsFromTheCommandLine, AreTakenFromAnywhereOrRefused) {
    const OptionCase& c = GetParam();
    std::vector<const char*> arguments;
    for (const std::string& argument : c.arguments) {
        // Borrows the text from the case's own strings, which outlive the parsing.
        arguments.push_back(argument.c_str());
    }
    const CommandLine line = ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
    MonitorOptions options;
    std::string error = line.error;
    // The options are read only if splitting the command line gave no error. Either step leaves
    // its message in the same string.
    const bool accepted = error.empty() && ReadMonitorOptions(line, options, error);
    ASSERT_EQ(accepted, c.accepted) << error;
    if (!c.accepted) {
        // The option is named, whichever step refused it.
        EXPECT_NE(error.find(c.arguments[c.arguments.size() > 4 ? 1 : 3]), std::string::npos)
            << error;
        return;
    }
    EXPECT_EQ(line.files, c.files);
    EXPECT_EQ(options.metricsAddress, c.expected.metricsAddress);
    EXPECT_EQ(options.logIntervalSeconds, c.expected.logIntervalSeconds);
    EXPECT_EQ(options.silenceLevelDbfs, c.expected.silenceLevelDbfs);
    EXPECT_EQ(options.silenceSeconds, c.expected.silenceSeconds);
}

// Sets all four options, so the case that uses it fails if one is lost. The address stays text,
// "9100", and "-60" must be taken as a value despite its leading dash.
MonitorOptions With(std::optional<std::string> address, double interval, double level,
                    double seconds) {
    MonitorOptions o;
    o.metricsAddress = std::move(address);
    o.logIntervalSeconds = interval;
    o.silenceLevelDbfs = level;
    o.silenceSeconds = seconds;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MonitorOptionsFromTheCommandLine,
    ::testing::Values(
        OptionCase{"None", {"q", "in", "out"}, true, {"in", "out"}, MonitorOptions{}},
        OptionCase{"Everywhere",
                   {"q", "--metrics", "9100", "in", "--log-interval", "0", "out", "--silence-level",
                    "-60", "--silence-time", "5.5"},
                   true,
                   {"in", "out"},
                   With("9100", 0.0, -60.0, 5.5)},
        OptionCase{"MissingValue", {"q", "in", "out", "--metrics"}, false, {}, {}},
        OptionCase{"NotANumber", {"q", "--log-interval", "ten", "in", "out"}, false, {}, {}},
        OptionCase{"TrailingText", {"q", "--silence-time", "30s", "in", "out"}, false, {}, {}},
        OptionCase{"NegativeInterval", {"q", "--log-interval", "-1", "in", "out"}, false, {}, {}},
        OptionCase{
            "LevelAboveFullScale", {"q", "--silence-level", "3", "in", "out"}, false, {}, {}},
        OptionCase{"NoSilenceTime", {"q", "--silence-time", "0", "in", "out"}, false, {}, {}},
        OptionCase{"NotANumberAtAll", {"q", "--silence-level", "nan", "in", "out"}, false, {}, {}}),
    CaseName());

} // namespace
} // namespace quorvane::test
