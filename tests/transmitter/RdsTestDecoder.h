#pragma once

// A small RDS receiver for the tests, written from the standard and sharing no code with the
// encoder: composite in (pilot and 57 kHz subcarrier), data bits, block sync from the
// checkword syndromes, groups, and the receiver-side assembly of PS, RadioText and
// RadioText+.
// Header-only so that the transmitter and the end-to-end tests can both use it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace quorvane::test {

// ---- Blocks and groups ----

// Offset words of IEC 62106: a valid block leaves its offset word as the remainder.
inline constexpr std::uint16_t kOffsetWords[4] = {0x0FC, 0x198, 0x168, 0x1B4}; // A, B, C, D

// Remainder of a 26-bit received block, read as a polynomial (bit 25 the highest power),
// divided by the RDS generator x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1, bit by bit.
inline std::uint16_t Syndrome(std::uint32_t block) {
    std::uint32_t remainder = 0;
    for (int i = 25; i >= 0; --i) {
        remainder = (remainder << 1) | ((block >> i) & 1u);
        if (remainder & 0x400u) {
            remainder ^= 0x5B9u;
        }
    }
    return static_cast<std::uint16_t>(remainder);
}

struct Group {
    std::array<std::uint16_t, 4> info{}; // blocks A, B, C, D: the information words
    std::size_t firstBit = 0;            // index of block A's first bit in the bit stream

    int type() const { return info[1] >> 12; }
    bool versionB() const { return (info[1] >> 11) & 1; }
    bool tp() const { return (info[1] >> 10) & 1; }
    int pty() const { return (info[1] >> 5) & 31; }
    // 0A
    bool ta() const { return (info[1] >> 4) & 1; }
    bool music() const { return (info[1] >> 3) & 1; }
    bool di() const { return (info[1] >> 2) & 1; }
    int psSegment() const { return info[1] & 3; }
    // 2A
    bool textAb() const { return (info[1] >> 4) & 1; }
    int rtSegment() const { return info[1] & 15; }
    // 4A
    int mjd() const { return ((info[1] & 3) << 15) | (info[2] >> 1); }
    int utcHour() const { return ((info[2] & 1) << 4) | (info[3] >> 12); }
    int utcMinute() const { return (info[3] >> 6) & 63; }
    int offsetHalfHours() const { return ((info[3] >> 5) & 1 ? -1 : 1) * (info[3] & 31); }
    // 3A: an open data application's group (type in bits 4..1, version in bit 0) and its AID
    int odaGroupCode() const { return info[1] & 31; }
    std::uint16_t odaMessage() const { return info[2]; }
    std::uint16_t odaAid() const { return info[3]; }
};

struct BitDecode {
    std::vector<Group> groups;
    int blocks = 0;        // blocks examined after the first sync
    int invalidBlocks = 0; // of those, blocks whose syndrome is not the expected offset
    std::size_t syncBit = 0;
    bool synced = false;
};

// Finds block sync (four consecutive blocks with the syndromes of A, B, C and D) and reads
// groups of 104 bits from there; a group with a bad block is counted and sync is searched
// again from the next bit.
inline BitDecode DecodeBits(const std::vector<int>& bits) {
    BitDecode out;
    const auto blockAt = [&bits](std::size_t start) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 26; ++i) {
            word = (word << 1) | static_cast<std::uint32_t>(bits[start + i] & 1);
        }
        return word;
    };
    const auto groupValid = [&](std::size_t start) {
        for (int b = 0; b < 4; ++b) {
            if (Syndrome(blockAt(start + 26 * static_cast<std::size_t>(b))) != kOffsetWords[b]) {
                return false;
            }
        }
        return true;
    };
    std::size_t position = 0;
    bool locked = false;
    while (position + 104 <= bits.size()) {
        if (!locked) {
            if (!groupValid(position)) {
                ++position;
                continue;
            }
            locked = true;
            if (!out.synced) {
                out.synced = true;
                out.syncBit = position;
            }
        }
        Group group;
        group.firstBit = position;
        bool valid = true;
        for (int b = 0; b < 4; ++b) {
            const std::uint32_t word = blockAt(position + 26 * static_cast<std::size_t>(b));
            ++out.blocks;
            if (Syndrome(word) != kOffsetWords[b]) {
                ++out.invalidBlocks;
                valid = false;
            }
            group.info[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(word >> 10);
        }
        if (valid) {
            out.groups.push_back(group);
            position += 104;
        } else {
            locked = false;
            ++position;
        }
    }
    return out;
}

// ---- Receiver-side assembly ----

// PS name: eight characters filled two by two from the segments.
struct PsReceiver {
    std::string name = std::string(8, '?');
    void take(const Group& g) {
        if (g.type() != 0 || g.versionB()) {
            return;
        }
        const auto s = static_cast<std::size_t>(2 * g.psSegment());
        name[s] = static_cast<char>(g.info[3] >> 8);
        name[s + 1] = static_cast<char>(g.info[3] & 0xFF);
    }
};

// RadioText as a receiver keeps it: a 64-character buffer that a change of the A/B flag
// clears; a message ends at the first carriage return. `complete` holds the last message of
// which every segment up to its end has arrived.
struct RadioTextReceiver {
    std::array<char, 64> buffer{};
    std::array<bool, 16> received{};
    bool ab = false;
    bool any = false;
    std::string complete;

    void take(const Group& g) {
        if (g.type() != 2 || g.versionB()) {
            return;
        }
        if (!any || g.textAb() != ab) {
            buffer.fill(' ');
            received.fill(false);
            ab = g.textAb();
            any = true;
        }
        const auto s = static_cast<std::size_t>(g.rtSegment());
        buffer[4 * s] = static_cast<char>(g.info[2] >> 8);
        buffer[4 * s + 1] = static_cast<char>(g.info[2] & 0xFF);
        buffer[4 * s + 2] = static_cast<char>(g.info[3] >> 8);
        buffer[4 * s + 3] = static_cast<char>(g.info[3] & 0xFF);
        received[s] = true;
        std::string text;
        for (std::size_t i = 0; i < 64; ++i) {
            if (!received[i / 4]) {
                return; // a gap: not complete yet
            }
            if (buffer[i] == '\r') {
                break;
            }
            text.push_back(buffer[i]);
        }
        complete = text;
    }
};

// RadioText+ (the RT+ open data application, AID 0x4BD7): announced in a 3A group that
// names the group carrying its tags; each tag group holds the item toggle and running
// bits and two tags of content type, start and length in the RadioText.
struct RadioTextPlusTag {
    int contentType = 0; // 0: no tag; 1 item title, 4 item artist
    int start = 0;
    int length = 0; // characters
};

struct RadioTextPlusReceiver {
    static constexpr std::uint16_t kAid = 0x4BD7;
    bool announced = false;
    int tagGroupCode = -1; // from the announcement: type << 1 | version B
    int tagGroups = 0;     // tag groups received after the announcement
    bool itemToggle = false;
    bool itemRunning = false;
    std::array<RadioTextPlusTag, 2> tags{};

    void take(const Group& g) {
        if (g.type() == 3 && !g.versionB() && g.odaAid() == kAid) {
            announced = true;
            tagGroupCode = g.odaGroupCode();
            return;
        }
        if (!announced || ((g.type() << 1) | (g.versionB() ? 1 : 0)) != tagGroupCode) {
            return;
        }
        ++tagGroups;
        const unsigned b = g.info[1], c = g.info[2], d = g.info[3];
        itemToggle = (b >> 4) & 1;
        itemRunning = (b >> 3) & 1;
        tags[0].contentType = static_cast<int>(((b & 7) << 3) | (c >> 13));
        tags[0].start = static_cast<int>((c >> 7) & 63);
        tags[0].length = static_cast<int>(((c >> 1) & 63) + 1);
        tags[1].contentType = static_cast<int>(((c & 1) << 5) | (d >> 11));
        tags[1].start = static_cast<int>((d >> 5) & 63);
        tags[1].length = static_cast<int>((d & 31) + 1);
    }

    // The text that the tag of `contentType` marks in `radioText`; empty when none does.
    std::string Tagged(int contentType, const std::string& radioText) const {
        for (const RadioTextPlusTag& tag : tags) {
            if (tag.contentType == contentType && contentType != 0 &&
                static_cast<std::size_t>(tag.start + tag.length) <= radioText.size()) {
                return radioText.substr(static_cast<std::size_t>(tag.start),
                                        static_cast<std::size_t>(tag.length));
            }
        }
        return {};
    }
};

// ---- Composite demodulation ----

// Windowed-sinc low-pass (Blackman), unity gain at DC.
inline std::vector<double> LowpassTaps(double cutoffHz, double sampleRate, int taps) {
    std::vector<double> h(static_cast<std::size_t>(taps));
    const double fc = cutoffHz / sampleRate;
    const int middle = taps / 2;
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) {
        const int k = i - middle;
        const double sinc =
            k == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * k) / (std::numbers::pi * k);
        const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (taps - 1)) +
                         0.08 * std::cos(4.0 * std::numbers::pi * i / (taps - 1));
        h[static_cast<std::size_t>(i)] = sinc * w;
        sum += sinc * w;
    }
    for (double& v : h) {
        v /= sum;
    }
    return h;
}

struct CompositeDecode {
    std::vector<int> bits;             // data bits after differential decoding
    double pilotAmplitude = 0.0;       // peak, sample units
    double carrierOffsetDegrees = 0.0; // RDS carrier phase minus 3 x pilot phase, mod 180
    double subcarrierAmplitude = 0.0;  // RMS of the demodulated RDS baseband
    double symbolQuality = 0.0;        // mean |correlation| / RMS correlation, near 1 = clean
};

// Demodulates the RDS of a composite at `sampleRate`: the pilot's phase is measured in 10 ms
// blocks and tripled as the reference of the 57 kHz subcarrier; the baseband is low-passed,
// decimated by 8, and matched to one sine period per bit (the biphase symbol).
inline CompositeDecode DemodulateComposite(const std::vector<float>& x, double sampleRate) {
    CompositeDecode out;
    const double omega = 2.0 * std::numbers::pi * 19000.0 / sampleRate;
    const auto blockLength = static_cast<std::size_t>(sampleRate / 100.0);
    const std::size_t blockCount = x.size() / blockLength;
    if (blockCount < 4) {
        return out;
    }
    // Pilot phase per block: x = A sin(omega n + phi) gives sum x sin = A/2 N cos(phi) and
    // sum x cos = A/2 N sin(phi).
    std::vector<double> phase(blockCount);
    double amplitude = 0.0;
    for (std::size_t b = 0; b < blockCount; ++b) {
        double s = 0.0, c = 0.0;
        for (std::size_t i = b * blockLength; i < (b + 1) * blockLength; ++i) {
            const double t = omega * static_cast<double>(i);
            s += x[i] * std::sin(t);
            c += x[i] * std::cos(t);
        }
        phase[b] = std::atan2(c, s);
        if (b > 0) {
            while (phase[b] - phase[b - 1] > std::numbers::pi) {
                phase[b] -= 2.0 * std::numbers::pi;
            }
            while (phase[b] - phase[b - 1] < -std::numbers::pi) {
                phase[b] += 2.0 * std::numbers::pi;
            }
        }
        amplitude += 2.0 * std::hypot(s, c) / static_cast<double>(blockLength);
    }
    out.pilotAmplitude = amplitude / static_cast<double>(blockCount);
    const auto pilotPhaseAt = [&](std::size_t n) {
        // Linear between block centres.
        const double position =
            (static_cast<double>(n) + 0.5) / static_cast<double>(blockLength) - 0.5;
        const double clamped = std::clamp(position, 0.0, static_cast<double>(blockCount - 1));
        const auto lower = std::min(static_cast<std::size_t>(clamped), blockCount - 2);
        const double fraction = clamped - static_cast<double>(lower);
        return omega * static_cast<double>(n) + phase[lower] +
               fraction * (phase[lower + 1] - phase[lower]);
    };

    // Mix down with sin and cos of three times the pilot phase, low-pass, decimate by 8.
    constexpr int kDecimation = 8;
    const std::vector<double> taps = LowpassTaps(3000.0, sampleRate, 511);
    const std::size_t length = blockCount * blockLength;
    std::vector<double> mixedI(length), mixedQ(length);
    for (std::size_t n = 0; n < length; ++n) {
        const double reference = 3.0 * pilotPhaseAt(n);
        mixedI[n] = 2.0 * x[n] * std::sin(reference);
        mixedQ[n] = 2.0 * x[n] * std::cos(reference);
    }
    std::vector<double> baseI, baseQ;
    for (std::size_t n = taps.size(); n < length; n += kDecimation) {
        double i = 0.0, q = 0.0;
        for (std::size_t k = 0; k < taps.size(); ++k) {
            i += taps[k] * mixedI[n - k];
            q += taps[k] * mixedQ[n - k];
        }
        baseI.push_back(i);
        baseQ.push_back(q);
    }
    // Phase of a double-sideband signal: half the angle of the squared complex baseband.
    double cross = 0.0, difference = 0.0, power = 0.0;
    for (std::size_t n = 0; n < baseI.size(); ++n) {
        cross += 2.0 * baseI[n] * baseQ[n];
        difference += baseI[n] * baseI[n] - baseQ[n] * baseQ[n];
        power += baseI[n] * baseI[n] + baseQ[n] * baseQ[n];
    }
    const double offset = 0.5 * std::atan2(cross, difference);
    out.carrierOffsetDegrees = offset * 180.0 / std::numbers::pi;
    out.subcarrierAmplitude = std::sqrt(power / static_cast<double>(baseI.size()));
    std::vector<double> y(baseI.size());
    for (std::size_t n = 0; n < y.size(); ++n) {
        y[n] = baseI[n] * std::cos(offset) + baseQ[n] * std::sin(offset);
    }

    // Symbol timing: the start offset (in quarter samples) that maximises the matched
    // filter's mean magnitude.
    const double rate = sampleRate / kDecimation;
    const double period = rate / 1187.5;
    const auto correlate = [&](double start) {
        double sum = 0.0;
        const auto first = static_cast<std::size_t>(std::ceil(start));
        for (std::size_t i = first; static_cast<double>(i) < start + period && i < y.size(); ++i) {
            sum +=
                y[i] * std::sin(2.0 * std::numbers::pi * (static_cast<double>(i) - start) / period);
        }
        return sum;
    };
    const auto bitCount =
        static_cast<std::size_t>((static_cast<double>(y.size()) - 1.0) / period) - 1;
    double bestStart = 0.0, bestScore = -1.0;
    for (double start = 0.0; start < period; start += 0.25) {
        double score = 0.0;
        for (std::size_t k = 0; k < std::min<std::size_t>(bitCount, 400); ++k) {
            score += std::fabs(correlate(start + static_cast<double>(k) * period));
        }
        if (score > bestScore) {
            bestScore = score;
            bestStart = start;
        }
    }
    int previous = 0;
    double sumMagnitude = 0.0, sumSquares = 0.0;
    for (std::size_t k = 0; k < bitCount; ++k) {
        const double c = correlate(bestStart + static_cast<double>(k) * period);
        sumMagnitude += std::fabs(c);
        sumSquares += c * c;
        const int coded = c > 0.0 ? 1 : 0;
        out.bits.push_back(coded ^ previous);
        previous = coded;
    }
    if (bitCount > 0) {
        out.symbolQuality = (sumMagnitude / static_cast<double>(bitCount)) /
                            std::sqrt(sumSquares / static_cast<double>(bitCount));
    }
    return out;
}

// ---- A whole receiver ----

// What a receiver tuned to a composite gets: the demodulation, the groups, and the PS name and
// RadioText that the groups spell.
struct Reception {
    CompositeDecode demodulated;
    BitDecode received;
    PsReceiver ps;
    RadioTextReceiver radioText;
    RadioTextPlusReceiver radioTextPlus;
};

inline Reception Receive(const std::vector<float>& composite, double sampleRate) {
    Reception r;
    r.demodulated = DemodulateComposite(composite, sampleRate);
    r.received = DecodeBits(r.demodulated.bits);
    for (const Group& g : r.received.groups) {
        r.ps.take(g);
        r.radioText.take(g);
        r.radioTextPlus.take(g);
    }
    return r;
}

// A clean reception of one station: the subcarrier within a degree of three times the pilot's
// phase, block sync, not one bad block, at least `groups` groups, and every group with the
// station's PI, programme type and traffic-programme flag.
inline testing::AssertionResult CleanReception(const Reception& r, std::size_t groups, int pi,
                                               int pty, bool tp) {
    if (!(std::fabs(r.demodulated.carrierOffsetDegrees) < 1.0)) {
        return testing::AssertionFailure()
               << "subcarrier " << r.demodulated.carrierOffsetDegrees << " degrees off the pilot";
    }
    if (!r.received.synced) {
        return testing::AssertionFailure() << "no block sync";
    }
    if (r.received.invalidBlocks != 0) {
        return testing::AssertionFailure() << r.received.invalidBlocks << " bad blocks";
    }
    if (r.received.groups.size() < groups) {
        return testing::AssertionFailure()
               << r.received.groups.size() << " groups, fewer than " << groups;
    }
    for (std::size_t i = 0; i < r.received.groups.size(); ++i) {
        const Group& g = r.received.groups[i];
        if (g.info[0] != pi || g.pty() != pty || g.tp() != tp) {
            return testing::AssertionFailure() << "group " << i << ": PI " << g.info[0] << ", PTY "
                                               << g.pty() << ", TP " << g.tp();
        }
    }
    return testing::AssertionSuccess();
}

} // namespace quorvane::test
