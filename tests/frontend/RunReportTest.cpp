// The run report's meters and its text. The figures are checked against libebur128 driven
// directly by the test, in its exact (non-histogram) mode, as a second meter.

#include "frontend/RunReport.h"
#include "frontend/LoudnessMeter.h"
#include "frontend/MultiplexMeter.h"
#include "tools/ProgrammeSignal.h"

#include "support/SecondMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvane::test {
namespace {

// A programme with a loud and a quiet half, so that the loudness range is far from 0, and a
// few values driven to the 16-bit limits.
std::vector<std::int16_t> TestProgramme(double seconds, unsigned long rate) {
    std::vector<std::int16_t> values = MakeProgramme(seconds, static_cast<std::uint32_t>(rate));
    for (std::size_t i = values.size() / 2; i < values.size(); ++i) {
        values[i] = static_cast<std::int16_t>(values[i] / 8);
    }
    values[1001] = INT16_MAX;
    values[2002] = INT16_MIN;
    values[2003] = INT16_MIN;
    return values;
}

class MeterThreadRates : public ::testing::TestWithParam<unsigned long> {};

// 40 s are 430 blocks of the meter thread's ring (32 blocks), so the producer laps the ring
// and waits on the meter many times; pieces of odd size split frames across hand-overs.
TEST_P(MeterThreadRates, AgreesWithADirectlyFedMeter) {
    const unsigned long rate = GetParam();
    const std::vector<std::int16_t> values = TestProgramme(40.0, rate);
    MeterThread meter(rate);
    // The first half value by value, the rest in runs of odd sizes.
    const std::size_t half = values.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        meter.Add(values[i]);
    }
    for (std::size_t at = half, run = 1; at < values.size(); at += run, run = run * 5 % 20011) {
        meter.Add(values.data() + at, std::min(run, values.size() - at));
    }
    const LoudnessFigures figures = meter.Finish();
    const SecondMeter reference = MeasureWithSecondMeter(values, rate);
    // The histogram's 0.1 LU bins put the gated figures within half a bin of the exact ones.
    EXPECT_NEAR(figures.integratedLufs, reference.integrated, 0.05);
    EXPECT_NEAR(figures.loudnessRangeLu, reference.range, 0.1);
    EXPECT_GT(figures.loudnessRangeLu, 10.0);
    EXPECT_DOUBLE_EQ(figures.truePeakDbtp, reference.truePeakDb);
    EXPECT_DOUBLE_EQ(figures.samplePeakDbfs, reference.samplePeakDb);
    EXPECT_EQ(figures.values, static_cast<std::int64_t>(values.size()));
    EXPECT_EQ(figures.valuesAtLimits, 3);
}

INSTANTIATE_TEST_SUITE_P(Rates, MeterThreadRates, ::testing::Values(44100ul, 48000ul));

TEST(LoudnessMeter, OddPiecesGiveTheSameFiguresAsWholeFrames) {
    const std::vector<std::int16_t> values = TestProgramme(8.0, 44100);
    LoudnessMeter whole(44100);
    whole.Add(values.data(), values.size());
    LoudnessMeter pieces(44100);
    for (std::size_t at = 0, piece = 1; at < values.size(); at += piece, piece = piece * 7 % 4099) {
        pieces.Add(values.data() + at, std::min(piece, values.size() - at));
    }
    const LoudnessFigures a = whole.Figures();
    const LoudnessFigures b = pieces.Figures();
    EXPECT_EQ(a.integratedLufs, b.integratedLufs);
    EXPECT_EQ(a.loudnessRangeLu, b.loudnessRangeLu);
    EXPECT_EQ(a.truePeakDbtp, b.truePeakDbtp);
    EXPECT_EQ(a.values, b.values);
}

TEST(LoudnessMeter, SilenceHasNoLoudnessAndNoPeak) {
    MeterThread meter(44100);
    for (int i = 0; i < 88200; ++i) {
        meter.Add(0);
    }
    const LoudnessFigures figures = meter.Finish();
    EXPECT_TRUE(std::isinf(figures.integratedLufs) && figures.integratedLufs < 0);
    EXPECT_TRUE(std::isinf(figures.truePeakDbtp) && figures.truePeakDbtp < 0);
    EXPECT_EQ(figures.valuesAtLimits, 0);
}

// A meter that is never finished explicitly still ends its thread.
TEST(MeterThread, DestructorJoinsAMeterWithWorkInFlight) {
    auto meter = std::make_unique<MeterThread>(44100);
    for (int i = 0; i < 100000; ++i) {
        meter->Add(static_cast<std::int16_t>(i));
    }
    meter.reset();
    SUCCEED();
}

// The transmitter puts one composite on both channels; the meter thread measures the left
// values as the composite, across its block hand-overs.
TEST(MeterThread, MeasuresTheCompositeOfTheLeftChannel) {
    MeterThread meter(44100, MeterThread::Scope::LoudnessAndMultiplex);
    MeterThread alone(44100, MeterThread::Scope::MultiplexOnly);
    MultiplexMeter reference(44100.0);
    for (long n = 0; n < 44100L * 70; ++n) {
        const double t = static_cast<double>(n) / 44100.0;
        const auto composite = static_cast<std::int16_t>(
            std::lrint(7000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                       2949.0 * std::sin(2.0 * std::numbers::pi * 19000.0 * t)));
        meter.Add(composite);
        meter.Add(static_cast<std::int16_t>(n % 7)); // the right channel is not measured
        alone.Add(composite);
        alone.Add(composite);
        reference.Add(composite);
    }
    EXPECT_FALSE(meter.Multiplex().has_value()); // not before the end
    meter.Finish();
    const std::optional<MultiplexFigures> figures = meter.Multiplex();
    ASSERT_TRUE(figures.has_value());
    const MultiplexFigures expected = reference.Figures();
    EXPECT_DOUBLE_EQ(figures->mpxPowerDbr, expected.mpxPowerDbr);
    EXPECT_DOUBLE_EQ(figures->pilotLevelPercent, expected.pilotLevelPercent);
    EXPECT_NEAR(figures->pilotLevelPercent, 9.0, 0.01);
    EXPECT_DOUBLE_EQ(figures->compositePeakPercent, expected.compositePeakPercent);
    EXPECT_FALSE(MeterThread(44100).Multiplex().has_value());
    EXPECT_EQ(alone.Finish().values, 0); // no loudness measured
    ASSERT_TRUE(alone.Multiplex().has_value());
    EXPECT_DOUBLE_EQ(alone.Multiplex()->mpxPowerDbr, expected.mpxPowerDbr);
}

TEST(RunReportText, FailedRunBeforeTheAudioHasTheErrorAndNullFigures) {
    RunReportContent content;
    content.exitCode = 1;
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
    EXPECT_EQ(text.find("\"fm\""), std::string::npos);
}

// The report file holds a provisional report from its creation on, which the final one
// replaces entirely (the final text may be shorter).
TEST(RunReportFile, ProvisionalReportUntilTheEndThenTheFinalOne) {
    char folder[] = "/tmp/quorvane-report-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/run.json";
    auto read = [&path] {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::string text;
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
        const std::string provisional = read();
        EXPECT_NE(provisional.find("\"exit_code\": null"), std::string::npos) << provisional;
        EXPECT_NE(provisional.find("\"error\": \"The run did not finish (interrupted or killed)\""),
                  std::string::npos);
        report.inputName = "in.wav";
        report.error = "Error reading file in.wav";
        ASSERT_TRUE(report.Write(1));
    }
    const std::string final = read();
    EXPECT_EQ(final.find("iiii"), std::string::npos) << final;
    EXPECT_NE(final.find("\"exit_code\": 1,"), std::string::npos) << final;
    EXPECT_EQ(final.back(), '\n');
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
    EXPECT_NE(text.find("\"realtime_factor\": 10.0"), std::string::npos);
    EXPECT_NE(text.find("\"integrated_lufs\": null"), std::string::npos);
    EXPECT_NE(text.find("\"integrated_lufs\": -9.25"), std::string::npos);
    EXPECT_NE(text.find("\"values_at_16bit_limits\": 17"), std::string::npos);
    EXPECT_EQ(text.find("\"fm\""), std::string::npos);

    content.multiplex = MultiplexFigures{101.25, 9.01, 0.37};
    const std::string withFm = RunReportJson(content);
    EXPECT_NE(withFm.find("\"fm\": {\n    \"composite_peak_percent\": 101.25,\n"
                          "    \"pilot_level_percent\": 9.01,\n    \"mpx_power_dbr\": 0.37\n  }"),
              std::string::npos)
        << withFm;
}

} // namespace
} // namespace quorvane::test
