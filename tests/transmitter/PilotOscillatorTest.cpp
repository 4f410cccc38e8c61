// The pilot keeps its phase: stepped pair by pair as the transmitter steps it (re-synced at
// every 16th cycle, as at each RDS bit), its sine follows sin(2 pi 19000 n / rate) and its
// cycle count floor(19000 n / rate); and its phase error does not grow with time, so a day on
// air ends as exactly in phase as the first second. The ideal phase comes from an integer
// count of 19000 n modulo the rate, which is exact.

#include "transmitter/PilotOscillator.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quorvane {
namespace {

using test::PrintTo;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct RateCase {
    const char* name;
    std::int64_t rate; // composite rate, Hz
};

const RateCase kRates[] = {
    {"Stream44k1", 44100},  {"Stream48k", 48000},   {"Direct176k4", 176400},
    {"Direct192k", 192000}, {"Direct228k", 228000}, {"BelowPilot15k", 15000},
};

// The oscillator as the transmitter drives it, beside the exact phase.
struct PilotRun {
    explicit PilotRun(std::int64_t r) : rate(r) { oscillator.Configure(static_cast<float>(r)); }

    // One pair: returns the oscillator's phase error, rad, wrapped to (-pi, pi].
    double Step() {
        const int cycles = oscillator.Advance();
        ideal += 19000;
        completed += ideal / rate;
        ideal %= rate;
        counted += cycles;
        bitClock += cycles;
        if (bitClock >= 16) {
            bitClock %= 16;
            oscillator.Sync();
        }
        return std::remainder(oscillator.Phase() - IdealPhase(), kTwoPi);
    }
    double IdealPhase() const {
        return kTwoPi * static_cast<double>(ideal) / static_cast<double>(rate);
    }

    std::int64_t rate;
    PilotOscillator oscillator;
    std::int64_t ideal = 0;     // 19000 n modulo the rate
    std::int64_t completed = 0; // floor(19000 n / rate)
    std::int64_t counted = 0;   // what the oscillator reported
    int bitClock = 0;
};

class PilotPhase : public testing::TestWithParam<RateCase> {};

TEST_P(PilotPhase, SineAndCyclesFollowTheExactPhase) {
    PilotRun run(GetParam().rate);
    double worstPhase = 0.0;
    double worstSine = 0.0;
    for (std::int64_t n = 1; n <= 2000000; ++n) {
        worstPhase = std::max(worstPhase, std::fabs(run.Step()));
        if (n % 7 == 0) {
            const double phi = run.IdealPhase();
            worstSine = std::max({worstSine, std::fabs(run.oscillator.sine - std::sin(phi)),
                                  std::fabs(run.oscillator.cosine - std::cos(phi))});
        }
        ASSERT_EQ(run.counted, run.completed) << "pair " << n;
    }
    // The phase carries only the rounding of its conversion to radians; the rotation between
    // syncs (at most 16 cycles) adds some 10^-14.
    EXPECT_LT(worstPhase, 1e-12);
    EXPECT_LT(worstSine, 1e-12);
}

// Over 2^26 pairs (6 minutes at 176.4 kHz) the error grows by no more than the step's
// rounding (under 2^-64 of a cycle a pair); growth at that rate, carried on to a day of
// pairs, stays below 10^-8 rad (a float phase advanced per pair is off by radians by then).
TEST_P(PilotPhase, ErrorDoesNotGrowOverADay) {
    const std::int64_t rate = GetParam().rate;
    PilotRun run(rate);
    constexpr std::int64_t kEarly = std::int64_t{1} << 16;
    constexpr std::int64_t kLate = std::int64_t{1} << 26;
    double early = 0.0;
    double late = 0.0;
    for (std::int64_t n = 1; n <= kLate; ++n) {
        const double error = run.Step();
        if (n == kEarly) {
            early = error;
        }
        if (n == kLate) {
            late = error;
        }
    }
    const double pairsInADay = 86400.0 * static_cast<double>(rate);
    const double perPair = std::fabs(late - early) / static_cast<double>(kLate - kEarly);
    EXPECT_LT(perPair * pairsInADay, 1e-8) << "early " << early << ", late " << late;
    EXPECT_LT(std::fabs(late), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Rates, PilotPhase, testing::ValuesIn(kRates), test::CaseName());

// A rate of 0 or less, or not a number, leaves the phase standing.
TEST(PilotOscillator, StandsWithoutARate) {
    for (const float rate : {0.0f, -44100.0f, std::nanf("")}) {
        PilotOscillator oscillator;
        oscillator.cycle = std::uint64_t{1} << 62; // a quarter cycle
        oscillator.Configure(rate);
        for (int n = 0; n < 1000; ++n) {
            EXPECT_EQ(oscillator.Advance(), 0);
        }
        EXPECT_EQ(oscillator.cycle, std::uint64_t{1} << 62) << rate;
        EXPECT_NEAR(oscillator.sine, 1.0, 1e-12) << rate;
    }
}

} // namespace
} // namespace quorvane
