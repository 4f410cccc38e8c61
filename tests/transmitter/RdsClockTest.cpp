/*
 * Checks the clock that dates the RDS signal by programme position rather than by real time. One
 * group of tests sets the process time zone, starts a clock at a fixed UTC instant, reads it an
 * hour of programme later and compares both the UTC fields and the local offset. The others check
 * the start time a fresh clock takes by itself, and run an encoder over three minutes of bits to
 * see when its clock groups appear.
 */
#include "transmitter/RdsClock.h"
#include "support/CaseName.h"
#include "transmitter/RdsEncoder.h"

#include "RdsTestDecoder.h"

#include "RdsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using namespace std::chrono_literals;

struct ZoneCase {
    const char* name;
    const char* zone; // POSIX TZ rule
    std::int64_t offsetSeconds;
};

class ProgrammeClockZones : public testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // The text is copied because the pointer from getenv may no longer hold the old value once
        // setenv has run. An empty optional records that TZ was unset, so TearDown can remove it
        // again.
        saved = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", GetParam().zone, 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved) {
            ::setenv("TZ", saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved;
};

TEST_P(ProgrammeClockZones, RunsWithTheProgrammeAndGivesTheLocalOffset) {
    ProgrammeClock clock;
    // The start has a fraction of 0.6 s, so 3600.5 s later the fractions add up to 1.1 s: the
    // reading must carry into the seconds and, past midnight, into the day, month and year.
    clock.start(UnixTime{test::UnixFromCivil(2009, 12, 31, 23, 59, 30), 600000000});
    ClockReading reading;
    // An hour of programme later, whatever the wall clock did meanwhile.
    ASSERT_TRUE(clock.read(3600s + 500ms, reading));
    const CivilTime expected = test::CivilFromUnix(test::UnixFromCivil(2010, 1, 1, 0, 59, 31));
    EXPECT_EQ(reading.utc.year, expected.year);
    EXPECT_EQ(reading.utc.month, expected.month);
    EXPECT_EQ(reading.utc.day, expected.day);
    EXPECT_EQ(reading.utc.hour, 0);
    EXPECT_EQ(reading.utc.minute, 59);
    EXPECT_EQ(reading.utc.second, 31); // 30.6 s + 0.5 s
    EXPECT_EQ(reading.localOffsetSeconds, GetParam().offsetSeconds);
    const CivilTime local =
        test::CivilFromUnix(test::UnixFromCivil(2010, 1, 1, 0, 59, 31) + GetParam().offsetSeconds);
    EXPECT_EQ(reading.local.day, local.day);
    EXPECT_EQ(reading.local.hour, local.hour);
    EXPECT_EQ(reading.local.minute, local.minute);
}

// POSIX rules count hours west of Greenwich as positive, so the signs look reversed: XST1 is one
// hour behind UTC, XST-2 two hours ahead.
const ZoneCase kZones[] = {
    {"Utc", "UTC0", 0},
    {"OneHourBehind", "XST1", -3600},
    {"TwoHoursAhead", "XST-2", 7200},
    {"FiveAndAHalfAhead", "XST-5:30", 19800},
};

INSTANTIATE_TEST_SUITE_P(Zones, ProgrammeClockZones, testing::ValuesIn(kZones), test::CaseName());

TEST(ProgrammeClock, StartsAtTheWallClock) {
    const std::int64_t before = WallClockNow().seconds;
    const ProgrammeClock clock;
    EXPECT_GE(clock.startTime().seconds, before);
    EXPECT_LE(clock.startTime().seconds, WallClockNow().seconds);
}

TEST(ProgrammeClock, ClockGroupsComeOncePerMinuteOfProgrammeHoweverFastItIsMade) {
    // Three minutes of RDS bits are made in a fraction of a second: with the wall clock
    // there would be no minute change at all, with the programme clock there are three.
    RdsEncoder encoder;
    encoder.programmeClock.start(UnixTime{test::UnixFromCivil(2009, 12, 31, 23, 59, 59), 0});
    encoder.psScript.set("2s:ABCDEFGH");
    encoder.radioTextEnabled = false;
    // That is 213750 bits. Starting at 23:59:59, minutes change after 1, 61 and 121 s, and the run
    // stops at 00:02:59.
    const auto bits = static_cast<std::size_t>(3.0 * 60.0 * 1187.5);
    const test::BitDecode decoded = test::DecodeBits(test::TakeBits(encoder, bits));
    std::vector<int> minutes;
    for (const test::Group& g : decoded.groups) {
        if (g.type() == 4) {
            minutes.push_back(g.utcMinute());
            EXPECT_EQ(g.utcHour(), 0);
            EXPECT_EQ(g.mjd(), 55197);
        }
    }
    EXPECT_EQ(minutes, (std::vector<int>{0, 1, 2}));
}

} // namespace
} // namespace quorvane
