// A programme clock started far in the future (SOURCE_DATE_EPOCH may hold any positive 64-bit
// second) still gives clock-time groups with the day carried in its 17 bits, as long as the C
// library can name the date; the day count itself passes the int range there.

#include "transmitter/RdsClock.h"
#include "transmitter/RdsEncoder.h"

#include "RdsTestDecoder.h"
#include "RdsTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace quorvane {
namespace {

struct FarStartCase {
    const char* name;
    std::int64_t startSeconds; // Unix seconds
};

class FarFutureClock : public testing::TestWithParam<FarStartCase> {};

// The Modified Julian Day of a UTC date by the conversion IEC 62106 gives, in 64 bits, low
// 17 bits.
int ExpectedMjdBits(const std::tm& utc) {
    const std::int64_t year = std::int64_t{utc.tm_year};
    const int month = utc.tm_mon + 1;
    const int leap = month <= 2 ? 1 : 0;
    const std::int64_t mjd =
        14956 + utc.tm_mday +
        static_cast<std::int64_t>(std::trunc(static_cast<double>(year - leap) * 365.25)) +
        static_cast<std::int64_t>(std::trunc((month + 1 + 12 * leap) * 30.6001));
    return static_cast<int>(mjd & 0x1FFFF);
}

TEST_P(FarFutureClock, ClockGroupsCarryTheDayBitsAndTheTime) {
    const std::int64_t start = GetParam().startSeconds;
    const auto now = static_cast<std::time_t>(start);
    std::tm utc{};
    ASSERT_NE(gmtime_r(&now, &utc), nullptr);

    RdsEncoder encoder;
    encoder.programmeClock.start(UnixTime{start, 0});
    encoder.psScript.set("2s:ABCDEFGH");
    encoder.radioTextEnabled = false;
    const auto bits = static_cast<std::size_t>(5.0 * 1187.5); // a few seconds of groups
    const test::BitDecode decoded = test::DecodeBits(test::TakeBits(encoder, bits));
    const test::Group* first = nullptr;
    for (const test::Group& g : decoded.groups) {
        if (g.type() == 4) {
            first = &g;
            break;
        }
    }
    ASSERT_NE(first, nullptr) << "no clock-time group " << decoded.groups.size() << " "
                              << (decoded.groups.empty() ? -1 : decoded.groups[0].type()) << " "
                              << utc.tm_year << " " << utc.tm_sec;
    EXPECT_EQ(first->mjd(), ExpectedMjdBits(utc));
    EXPECT_EQ(first->utcHour(), utc.tm_hour);
    EXPECT_EQ(first->utcMinute(), utc.tm_min);
}

INSTANTIATE_TEST_SUITE_P(Starts, FarFutureClock,
                         testing::Values(
                             // About 436 million years on, where the RDS fuzzer found the day
                             // count overflowing (on a minute, when a clock group is due).
                             FarStartCase{"FoundByFuzzing", 13761199999999980},
                             // The last minute whose year still fits the C library's int.
                             FarStartCase{"LastNamedYear", 67767976233532740}),
                         test::CaseName());

// The last 64-bit second as the start: the programme clock has no time to give from there on
// (the RDS fuzzer found the sum wrapping past it), so the clock-time groups stop and the PS
// name goes on.
TEST(ProgrammeClock, StartAtTheLastSecondGivesNoTimeAndThePsGoesOn) {
    RdsEncoder encoder;
    encoder.programmeClock.start(UnixTime{std::numeric_limits<std::int64_t>::max(), 999999999});
    ClockReading reading;
    EXPECT_FALSE(encoder.programmeClock.read(std::chrono::seconds(2), reading));
    encoder.psScript.set("2s:ABCDEFGH");
    encoder.radioTextEnabled = false;
    const test::BitDecode decoded =
        test::DecodeBits(test::TakeBits(encoder, static_cast<std::size_t>(5.0 * 1187.5)));
    ASSERT_FALSE(decoded.groups.empty());
    for (const test::Group& g : decoded.groups) {
        EXPECT_EQ(g.type(), 0);
    }
}

} // namespace
} // namespace quorvane
