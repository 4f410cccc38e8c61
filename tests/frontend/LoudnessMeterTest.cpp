// The run report's meters: the loudness meter and its threads. The figures are checked
// against libebur128 driven directly by the test, in its exact (non-histogram) mode, as a
// second meter.

#include "frontend/LoudnessMeter.h"
#include "frontend/MultiplexMeter.h"
#include "tools/ProgrammeSignal.h"

#include "support/SecondMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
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

} // namespace
} // namespace quorvane::test
