#pragma once

// Test doubles for the RDS encoder's clock and file sources, a civil-time calculator that
// does not depend on the process's time zone, and the subcarrier modulation as the
// transmitter stage does it.

#include "transmitter/RdsClock.h"
#include "transmitter/RdsEncoder.h"
#include "transmitter/RdsTextScript.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quorvane::test {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
inline CivilTime CivilFromUnix(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

inline std::int64_t UnixFromCivil(int year, int month, int day, int hour, int minute, int second) {
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// A clock at a fixed UTC start and local offset that advances with the programme time (or
// stands still), and counts how often it is read.
class TestClock : public RdsClock {
public:
    std::int64_t startUtc = 0;           // Unix seconds at programme time 0
    std::int64_t localOffsetSeconds = 0; // local minus UTC
    bool advances = true;
    bool available = true;
    int reads = 0;

    bool read(std::chrono::nanoseconds programmeTime, ClockReading& reading) override {
        ++reads;
        if (!available) {
            return false;
        }
        const std::int64_t now =
            startUtc +
            (advances ? std::chrono::duration_cast<std::chrono::seconds>(programmeTime).count()
                      : 0);
        reading.utc = CivilFromUnix(now);
        reading.local = CivilFromUnix(now + localOffsetSeconds);
        reading.localOffsetSeconds = localOffsetSeconds;
        return true;
    }
};

// Files held in memory; a name that is not present cannot be read.
class TestFiles : public ScriptFileSource {
public:
    std::map<std::string, std::string> files;
    int reads = 0;

    long read(const std::string& name, char* buffer, std::size_t capacity) override {
        ++reads;
        const auto found = files.find(name);
        if (found == files.end()) {
            return -1;
        }
        const std::size_t count = std::min(capacity, found->second.size());
        std::memcpy(buffer, found->second.data(), count);
        return static_cast<long>(count);
    }
};

// Pilot and RDS of a composite, formed as the transmitter stage forms them at one sample per
// stereo pair: the pilot phase advances by 2 pi 19000 / rate per sample; every 16 pilot cycles
// the encoder yields a data bit, which is differentially coded into a 3-bit history whose
// shaped symbol is played over the next bit period on sin(3 phase).
struct SubcarrierModulator {
    float pilotPercent = 9.0f;
    float rdsPercent = 4.5f;
    float phase = 0.0f;
    int bitClock = 0;
    int sampleIndex = 0;
    int history = 0;
    int lastCoded = 0;
    std::vector<int> dataBits; // the bits the encoder yielded, in order

    std::vector<float> run(RdsEncoder& encoder, float sampleRate, std::size_t samples) {
        std::vector<float> out(samples);
        const float period = 1.0f / sampleRate;
        for (float& value : out) {
            const float symbol = encoder.waveTable(history, sampleIndex);
            ++sampleIndex;
            const float rds = std::sin(3.0f * phase) * 0.01f * rdsPercent * symbol;
            const float pilot = 327.67f * pilotPercent * std::sin(phase);
            value = pilot + rds;
            phase += period * 119380.52f;
            if (phase > 6.2831855f) {
                phase -= 6.2831855f;
                if (++bitClock == 16) {
                    bitClock = 0;
                    const int bit = encoder.nextBit();
                    dataBits.push_back(bit);
                    lastCoded ^= bit;
                    history = ((history * 2) & 6) | lastCoded;
                    sampleIndex = 0;
                }
            }
        }
        return out;
    }
};

// Bits straight from the encoder.
inline std::vector<int> TakeBits(RdsEncoder& encoder, std::size_t count) {
    std::vector<int> bits(count);
    for (int& bit : bits) {
        bit = encoder.nextBit();
    }
    return bits;
}

} // namespace quorvane::test
