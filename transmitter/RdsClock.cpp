#include "transmitter/RdsClock.h"

#include <ctime>
#include <limits>

namespace quorvane {
namespace {

CivilTime FromTm(const std::tm& t) {
    CivilTime c;
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec;
    return c;
}

} // namespace

UnixTime WallClockNow() {
    timespec now{};
    UnixTime t;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        t.seconds = static_cast<std::int64_t>(now.tv_sec);
        t.nanoseconds = static_cast<std::int32_t>(now.tv_nsec);
    }
    return t;
}

ProgrammeClock::ProgrammeClock() : origin(WallClockNow()) {
    // Load the time-zone rules now, not on the audio thread at the first local-time read.
    tzset();
}

bool ProgrammeClock::read(std::chrono::nanoseconds programmeTime, ClockReading& reading) {
    const std::int64_t elapsed = programmeTime.count();
    const std::int64_t nanoseconds = origin.nanoseconds + elapsed % 1000000000;
    const std::int64_t whole = elapsed / 1000000000 + (nanoseconds >= 1000000000 ? 1 : 0);
    // A start near the last 64-bit second (SOURCE_DATE_EPOCH may hold it) leaves no time to
    // name: no time is available, rather than a wrapped one.
    if (whole > 0 && origin.seconds > std::numeric_limits<std::int64_t>::max() - whole) {
        return false;
    }
    const std::int64_t seconds = origin.seconds + whole;
    const auto now = static_cast<std::time_t>(seconds);
    std::tm utc{};
    std::tm local{};
    if (gmtime_r(&now, &utc) == nullptr || localtime_r(&now, &local) == nullptr) {
        return false;
    }
    reading.utc = FromTm(utc);
    reading.local = FromTm(local);
    reading.localOffsetSeconds = static_cast<std::int64_t>(local.tm_gmtoff);
    return true;
}

} // namespace quorvane
