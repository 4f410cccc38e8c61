#pragma once

#include <chrono>
#include <cstdint>

// The one time source of the RDS services: the clock-time groups read UTC and the local
// offset, the live fields of the text scripts read the local time. Both ask for the time at
// a point of the programme (how much of it the transmitter has sent, counted in RDS bit
// periods), so that a file processed faster than real time still carries one clock-time
// group per minute of programme and a clock on the PS display that runs at programme speed.
// Called on the thread that runs the transmitter; implementations take no lock.

namespace quorvane {

// A civil date and time of day.
struct CivilTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;  // 0..23
    int minute = 0;
    int second = 0;
};

struct ClockReading {
    CivilTime utc;
    CivilTime local;
    std::int64_t localOffsetSeconds = 0; // local wall-clock time minus UTC
};

class RdsClock {
public:
    virtual ~RdsClock() = default;
    // The time `programmeTime` after the start of the programme; false when no time is
    // available (the live fields then show "-").
    virtual bool read(std::chrono::nanoseconds programmeTime, ClockReading& reading) = 0;
};

// Seconds and nanoseconds since 1970-01-01 00:00 UTC.
struct UnixTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0; // 0 .. 999999999
};

// The wall clock now (CLOCK_REALTIME).
UnixTime WallClockNow();

// The programme clock: the time at which the programme started plus the programme time.
// UTC and local time come from the C library (gmtime_r, localtime_r and its tm_gmtoff), so
// the local offset follows the time zone of the process, daylight saving included.
class ProgrammeClock : public RdsClock {
public:
    ProgrammeClock(); // starts at the wall clock now

    // The programme's start; a run started from SOURCE_DATE_EPOCH is reproducible.
    void start(UnixTime startTime) { origin = startTime; }
    UnixTime startTime() const { return origin; }

    bool read(std::chrono::nanoseconds programmeTime, ClockReading& reading) override;

private:
    UnixTime origin;
};

} // namespace quorvane
