/*
 * Checks the RDS encoder from the receiver's side: settings and scripts go in, data bits are
 * pulled out and decoded back into groups, and the groups are compared with what a receiver should
 * see. The encoder advances bit by bit and keeps its state between pulls, so a second pull in one
 * test goes on where the first ended. Time comes from a test clock that the encoder reaches
 * through a pointer. The last tests go one stage further and modulate the subcarrier, which needs
 * wave tables built for the sample rate first, then demodulate the composite and decode its bits
 * the same way.
 */
#include "transmitter/RdsEncoder.h"
#include "support/CaseName.h"

#include "dsp/RealFft.h"
#include "dsp/SpectrumFrame.h"

#include "RdsTestDecoder.h"
#include "RdsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::CivilFromUnix;
using test::DecodeBits;
using test::Group;
using test::TestClock;
using test::UnixFromCivil;

// Four blocks of 26 bits, each 16 information bits and a 10-bit checkword.
constexpr std::size_t kGroupBits = 104;

// Rounds down to whole groups. At 16 / 19000 s a bit a group lasts about 87.6 ms, so 12 s give 137
// groups.
std::size_t GroupsIn(double seconds) {
    return static_cast<std::size_t>(seconds / kGroupSeconds);
}

// An encoder on a test clock with one static PS frame; RadioText and clock time off unless a
// test switches them on.
class Encoder : public testing::Test {
protected:
    void SetUp() override {
        // Half a minute before a minute change, so a test that switches clock time on meets its
        // first clock group about 30 s in.
        clock.startUtc = UnixFromCivil(2009, 1, 1, 12, 0, 30);
        encoder.clock = &clock;
        encoder.psScript.set("2s:ABCDEFGH");
        encoder.rtScript.set("60s:RADIOTEXT");
        encoder.radioTextEnabled = false;
        encoder.clockTimeEnabled = false;
    }

    // Decodes `count` groups' worth of bits; every block must pass its syndrome check.
    std::vector<Group> Groups(std::size_t count) {
        const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, count * kGroupBits));
        EXPECT_TRUE(decoded.synced);
        // Sync at bit 0 means that the pull began on a group boundary. Each call takes whole
        // groups, so this still holds for a second call on the same encoder, but not after a pull
        // of an odd number of bits or after empty bit periods; such tests call DecodeBits
        // themselves.
        EXPECT_EQ(decoded.syncBit, 0u);
        EXPECT_EQ(decoded.invalidBlocks, 0);
        EXPECT_EQ(decoded.groups.size(), count);
        return decoded.groups;
    }

    // Keeps the order on air but drops the positions: neighbours in the result need not have been
    // neighbours in the stream.
    static std::vector<Group> OfType(const std::vector<Group>& groups, int type) {
        std::vector<Group> selected;
        for (const Group& g : groups) {
            if (g.type() == type) {
                selected.push_back(g);
            }
        }
        return selected;
    }

    // Declared before the encoder, which holds a pointer to it: members are destroyed in reverse
    // order, so the clock outlives its user.
    TestClock clock;
    RdsEncoder encoder;
};

// ---- Blocks and group 0A ----

TEST_F(Encoder, EveryBlockOfEveryGroupTypePassesItsSyndromeCheck) {
    encoder.psScript.set("2s:ONE/<:SCROLLING TEXT/|:SOME WORDS HERE/1s:\\T2h\\:\\T02m\\:\\T02s");
    encoder.rtScript.set("5s:FIRST/5s:A SECOND, LONGER RADIOTEXT");
    encoder.radioTextEnabled = true;
    encoder.clockTimeEnabled = true;
    encoder.alternativeFrequencies = {1, 220, 30};
    // From 12:00:30, 150 s would end exactly at 12:03:00. The count is rounded down to 1712
    // groups, about 149.9 s, so that third minute change stays out of the run.
    const std::vector<Group> groups = Groups(GroupsIn(150.0));
    EXPECT_FALSE(OfType(groups, 0).empty());
    EXPECT_FALSE(OfType(groups, 2).empty());
    EXPECT_EQ(OfType(groups, 4).size(), 2u); // 12:01 and 12:02
    for (const Group& g : groups) {
        EXPECT_FALSE(g.versionB());
        // The fixture sets no PI code, so this is the encoder's default.
        EXPECT_EQ(g.info[0], 0xFFFF);
    }
}

TEST_F(Encoder, ProgrammeServiceBlocksOfTheStandardsExample) {
    encoder.pi = 0x1234;
    encoder.pty = 10;
    encoder.tp = true;
    encoder.ta = false;
    encoder.music = true;
    encoder.compressed = false;
    const Group first = Groups(1).front();
    EXPECT_EQ(first.info[0], 0x1234);
    // Block B by its bits: group type 0 and version A give 0, TP gives 0x0400, PTY 10 shifted left
    // by 5 gives 0x0140, TA is 0, music gives 0x0008, and the DI bit and segment 0 add nothing.
    // The sum is 0x0548.
    EXPECT_EQ(first.info[1], 0x0548);
    // With no alternative frequencies set, both bytes are the filler code 205, 0xCD.
    EXPECT_EQ(first.info[2], 0xCDCD);
    EXPECT_EQ(first.info[3], ('A' << 8) | 'B');
}

TEST_F(Encoder, OutOfRangeCodesCannotChangeTheGroupType) {
    encoder.pi = 0x12345;
    // 37 needs six bits and the field has five. Shifted into place unmasked, its top bit would
    // land on TP; masked, 37 leaves 5, and the PI code keeps its low 16 bits, 0x2345.
    encoder.pty = 37;
    for (const Group& g : Groups(10)) {
        EXPECT_EQ(g.info[0], 0x2345);
        EXPECT_EQ(g.type(), 0);
        EXPECT_FALSE(g.versionB());
        EXPECT_FALSE(g.tp());
        EXPECT_EQ(g.pty(), 5);
    }
}

struct DiCase {
    const char* name;
    bool dynamicPty, compressed, artificialHead, stereo;
    int segmentWithBit; // -1: none
};

class DecoderIdentification : public testing::TestWithParam<DiCase> {};

TEST_P(DecoderIdentification, EachSegmentCarriesItsBit) {
    const DiCase& c = GetParam();
    TestClock clock;
    RdsEncoder encoder;
    encoder.clock = &clock;
    // With clock time and RadioText off, the eight groups are all of type 0A, the type that has
    // the DI bit.
    encoder.clockTimeEnabled = false;
    encoder.radioTextEnabled = false;
    encoder.dynamicPty = c.dynamicPty;
    encoder.compressed = c.compressed;
    encoder.artificialHead = c.artificialHead;
    encoder.stereo = c.stereo;
    const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, 8 * kGroupBits));
    ASSERT_EQ(decoded.groups.size(), 8u);
    for (const Group& g : decoded.groups) {
        // The DI bit means a different flag in each segment, so the segment is read from the group
        // itself instead of being derived from its position. With -1 no segment matches and every
        // bit must be clear.
        EXPECT_EQ(g.di(), g.psSegment() == c.segmentWithBit) << "segment " << g.psSegment();
    }
}

const DiCase kDiCases[] = {
    {"None", false, false, false, false, -1},
    {"DynamicPtyInSegment0", true, false, false, false, 0},
    {"CompressedInSegment1", false, true, false, false, 1},
    {"ArtificialHeadInSegment2", false, false, true, false, 2},
    {"StereoInSegment3", false, false, false, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Flags, DecoderIdentification, testing::ValuesIn(kDiCases),
                         test::CaseName());

TEST_F(Encoder, FlagsComeBackAsSet) {
    encoder.tp = true;
    encoder.ta = true;
    encoder.music = false;
    // All five PTY bits are set, between TP above them and TA below, so a field that spilled into
    // its neighbour would show in the flags.
    encoder.pty = 31;
    for (const Group& g : Groups(8)) {
        EXPECT_TRUE(g.tp());
        EXPECT_TRUE(g.ta());
        EXPECT_FALSE(g.music());
        EXPECT_EQ(g.pty(), 31);
    }
}

TEST_F(Encoder, CharactersGoOutAsCodesOfTheRdsTable) {
    // UTF-8 É and Ø are 0xC2 and 0xE7 of the RDS table, one code each.
    encoder.psScript.set("2s:A\u00C9CDEF\u00D8H");
    const std::vector<Group> groups = Groups(4);
    // Block D holds two characters of the name. The first four groups are segments 0 to 3, so
    // group 0 has characters 1 and 2 and group 3 has characters 7 and 8.
    EXPECT_EQ(groups[0].info[3], 0x41C2);
    EXPECT_EQ(groups[3].info[3], 0xE748);
}

TEST_F(Encoder, StaticFrameSegmentsRepeatTheLastAtEachBoundary) {
    std::vector<int> segments;
    for (const Group& g : Groups(15)) {
        segments.push_back(g.psSegment());
    }
    // A boundary here is the end of one transmission of the four segments, not the end of the
    // frame's 2 s: 15 groups last about 1.3 s and already hold three of them.
    EXPECT_EQ(segments, (std::vector<int>{0, 1, 2, 3, 3, 0, 1, 2, 3, 3, 0, 1, 2, 3, 3}));
}

TEST_F(Encoder, TwoSecondFramesAlternateOnTheDisplay) {
    encoder.psScript.set("2s:FIRST/2s:SECOND");
    test::PsReceiver receiver;
    std::vector<std::string> shown;
    for (const Group& g : Groups(GroupsIn(12.0))) {
        receiver.take(g);
        // The name is sampled at segment 3, when all four segments of a page have arrived; earlier
        // it would mix the old page with the new one.
        if (g.psSegment() == 3 && (shown.empty() || shown.back() != receiver.name)) {
            shown.push_back(receiver.name);
        }
    }
    ASSERT_GE(shown.size(), 5u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Names are filled up with spaces to the eight characters of the display.
        EXPECT_EQ(shown[i], i % 2 == 0 ? "FIRST   " : "SECOND  ");
    }
}

TEST_F(Encoder, FrameTimingHoldsWhenTheGroupCounterPassesThirtyTwoBits) {
    // A station on air for years: the counters must not wrap.
    encoder.groupCounter = INT32_MAX - 20;
    encoder.psScript.set("2s:FIRST/2s:SECOND");
    test::PsReceiver receiver;
    int changes = 0;
    std::string last;
    // The counter starts 20 below the 32-bit limit and 137 groups follow, so most of the run, and
    // most of the frame changes counted, lie beyond it.
    for (const Group& g : Groups(GroupsIn(12.0))) {
        receiver.take(g);
        if (g.psSegment() == 3 && receiver.name != last) {
            ++changes;
            last = receiver.name;
        }
    }
    EXPECT_GE(changes, 5);
}

TEST_F(Encoder, AFrameThatLaysOutToNothingSendsNoGroup) {
    // Each frame is left after one transmission. The empty frame between them must not send
    // the characters of the page before it again: every run of groups of one text is one
    // transmission of four segments. (The empty frame costs one empty bit period.)
    encoder.psScript.set("1t:ZZZZZZZZ/>:NOTHING/1t:ABCDEFGH");
    // One round of the script is eight groups and one empty bit, 833 bits, so 20800 bits hold just
    // under 25 rounds. The empty bit shifts the group boundaries each time, which is why Groups(),
    // with its exact count, does not fit here.
    const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, 200 * kGroupBits));
    ASSERT_GE(decoded.groups.size(), 190u);
    std::vector<int> runs;
    // 0 is neither 'Z' nor 'A', so the first group opens a run and runs.back() is not reached
    // while the vector is empty.
    int previous = 0;
    for (const Group& g : decoded.groups) {
        ASSERT_EQ(g.type(), 0);
        const int s = g.psSegment();
        // Block D must be ZZ or the pair that belongs to its segment: segment 1 of the second page
        // is C and D, 0x4344. A mixture of both pages fails here.
        ASSERT_TRUE(g.info[3] == 0x5A5A || g.info[3] == ((('A' + 2 * s) << 8) | ('B' + 2 * s)));
        const int text = (g.info[3] >> 8) == 'Z' ? 'Z' : 'A';
        if (text == previous) {
            ++runs.back();
        } else {
            runs.push_back(1);
        }
        previous = text;
    }
    runs.pop_back(); // the last run may be cut short
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i], 4) << "run " << i;
    }
}

TEST_F(Encoder, OnlyEmptyPagesGiveEmptyBitPeriods) {
    encoder.psScript.set(">:NOTHING");
    const std::vector<int> bits = test::TakeBits(encoder, 20 * kGroupBits);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 1), 0);
    // RadioText still gets through when it has something to send.
    encoder.radioTextEnabled = true;
    const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, 80 * kGroupBits));
    EXPECT_GE(OfType(decoded.groups, 2).size(), 5u);
    EXPECT_TRUE(OfType(decoded.groups, 0).empty());
}

// ---- Alternative frequencies ----

struct AfCase {
    const char* name;
    std::vector<int> codes;                 // settings entries 1, 2, ...
    std::vector<std::pair<int, int>> pairs; // block C of successive 0A groups, one cycle
};

class AlternativeFrequencies : public testing::TestWithParam<AfCase> {};

TEST_P(AlternativeFrequencies, ListCyclesThroughBlockC) {
    const AfCase& c = GetParam();
    TestClock clock;
    RdsEncoder encoder;
    encoder.clock = &clock;
    encoder.clockTimeEnabled = false;
    encoder.radioTextEnabled = false;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
        encoder.alternativeFrequencies[i] = c.codes[i];
    }
    const std::size_t cycle = c.pairs.size();
    // Four cycles are taken and three asked for, as repeats use up groups. With one repeat in
    // five, the longest list, 26 pairs, gives 104 groups with 20 repeats: 84 remain, above the 78
    // needed.
    const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, 4 * cycle * kGroupBits));
    // Skip the repeats at frame boundaries: they carry the pair sent just before again.
    std::size_t built = 0;
    for (std::size_t i = 0; i < decoded.groups.size(); ++i) {
        // All four blocks are compared, not block C alone: a list of one pair has the same block C
        // in every group, and there the segment number in block B tells a new group from a repeat.
        if (i > 0 && decoded.groups[i].info == decoded.groups[i - 1].info) {
            continue;
        }
        const std::uint16_t block = decoded.groups[i].info[2];
        EXPECT_EQ(block >> 8, c.pairs[built % cycle].first) << "group " << i;
        EXPECT_EQ(block & 0xFF, c.pairs[built % cycle].second) << "group " << i;
        ++built;
    }
    EXPECT_GE(built, 3 * cycle);
}

std::vector<std::pair<int, int>> LfListPairs() {
    // 25 frequencies of 153 kHz (code 205, LF code 1): 249, then 250, 1 twenty-five times,
    // then the filler that makes the count even.
    std::vector<std::pair<int, int>> pairs = {{249, 250}};
    // The pairs straddle the frequencies: each holds the end of one and the 250 that opens the
    // next. 249 and 25 times two codes make 51, so one filler completes the 26th pair.
    for (int i = 0; i < 24; ++i) {
        pairs.push_back({1, 250});
    }
    pairs.push_back({1, 205});
    return pairs;
}

// A list opens with 224 plus the number of frequencies. Entries up to 204 go out as they are; from
// 205 they become 250 and the entry less 204, so 220 gives 16. In that case the count is 2
// although three codes follow it. Zero entries are skipped and not counted.
const AfCase kAfCases[] = {
    {"None", {}, {{205, 205}}},
    {"SingleFm", {1}, {{225, 1}}},
    // 87.6 MHz and 531 kHz: two frequencies, the LF/MF filler is no frequency.
    {"FmAndMf", {1, 220}, {{226, 1}, {250, 16}}},
    {"ThreeFm", {1, 5, 204}, {{227, 1}, {5, 204}}},
    {"FourFmAndFiller", {1, 2, 3, 4}, {{228, 1}, {2, 3}, {4, 205}}},
    {"GapsInTheEntries", {0, 7, 0, 0, 9}, {{226, 7}, {9, 205}}},
    {"TwentyFiveLf", std::vector<int>(25, 205), LfListPairs()},
};

INSTANTIATE_TEST_SUITE_P(Lists, AlternativeFrequencies, testing::ValuesIn(kAfCases),
                         test::CaseName());

TEST_F(Encoder, EmptyListStaysInBoundsForMinutesAndTakesANewListAtItsStart) {
    encoder.radioTextEnabled = true;
    encoder.clockTimeEnabled = true;
    for (const Group& g : OfType(Groups(GroupsIn(180.0)), 0)) {
        ASSERT_EQ(g.info[2], 0xCDCD);
    }
    // The index must still stand at the start, or the list set next would begin in its middle,
    // without its count.
    EXPECT_EQ(encoder.afIndex, 0);
    encoder.alternativeFrequencies[0] = 1;
    for (const Group& g : OfType(Groups(20), 0)) {
        EXPECT_EQ(g.info[2], (225 << 8) | 1);
    }
}

// ---- RadioText ----

TEST_F(Encoder, ShortRadioTextEndsWithItsCarriageReturn) {
    encoder.radioTextEnabled = true;
    encoder.rtScript.set("60s:HELLO");
    std::vector<int> segments;
    // 400 groups last about 35 s, less than the text's 60 s, so one text is on air throughout. A
    // segment has four characters: HELL fills the first, and O with its carriage return is filled
    // up with further returns.
    for (const Group& g : OfType(Groups(400), 2)) {
        segments.push_back(g.rtSegment());
        if (g.rtSegment() == 0) {
            EXPECT_EQ(g.info[2], ('H' << 8) | 'E');
            EXPECT_EQ(g.info[3], ('L' << 8) | 'L');
        } else {
            EXPECT_EQ(g.rtSegment(), 1);
            EXPECT_EQ(g.info[2], ('O' << 8) | 0x0D);
            EXPECT_EQ(g.info[3], 0x0D0D);
        }
    }
    ASSERT_GE(segments.size(), 20u);
    EXPECT_EQ(segments[0], 0);
    EXPECT_EQ(segments[1], 1);
}

TEST_F(Encoder, FullRadioTextUsesAllSixteenSegmentsAndEmptyTextOne) {
    encoder.radioTextEnabled = true;
    // Exactly 64 characters, 16 segments of four, which leaves no place for a carriage return.
    // Even at one RadioText group in eight, 200 groups have 25 of them, enough to show every
    // segment.
    const std::string full = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-";
    encoder.rtScript.set("60s:" + full);
    test::RadioTextReceiver receiver;
    std::vector<bool> seen(16);
    for (const Group& g : OfType(Groups(200), 2)) {
        receiver.take(g);
        seen[static_cast<std::size_t>(g.rtSegment())] = true;
    }
    EXPECT_EQ(seen, std::vector<bool>(16, true));
    EXPECT_EQ(receiver.complete, full);

    // A fresh encoder, with RadioText left at its default, which must be on for the check below.
    // An empty text still goes out, as a single segment of four carriage returns.
    RdsEncoder empty;
    empty.clock = &clock;
    empty.clockTimeEnabled = false;
    empty.rtScript.set("60s:");
    const test::BitDecode decoded = DecodeBits(test::TakeBits(empty, 200 * kGroupBits));
    const std::vector<Group> text = OfType(decoded.groups, 2);
    ASSERT_FALSE(text.empty());
    for (const Group& g : text) {
        EXPECT_EQ(g.rtSegment(), 0);
        EXPECT_EQ(g.info[2], 0x0D0D);
        EXPECT_EQ(g.info[3], 0x0D0D);
    }
}

TEST_F(Encoder, ReceiversShowEachNewTextWhateverItsLength) {
    encoder.radioTextEnabled = true;
    const std::vector<std::string> texts = {"A MUCH LONGER FIRST RADIOTEXT MESSAGE ON AIR",
                                            "SHORT ONE", "MIDDLE LENGTH TEXT"};
    // The number of texts is odd while the flag has two values, so each text comes back with the
    // other flag: text 0 is shown at changes 0 and 3. A flag tied to the text instead of to the
    // change would fail below.
    encoder.rtScript.set("4s:" + texts[0] + "/4s:" + texts[1] + "/4s:" + texts[2]);
    test::RadioTextReceiver receiver;
    std::vector<std::string> shown;
    std::vector<bool> flags;
    for (const Group& g : OfType(Groups(GroupsIn(40.0)), 2)) {
        receiver.take(g);
        // Records a text once, when the receiver first has it complete, along with the flag of the
        // group that completed it. 40 s at 4 s a text give about ten changes, of which six are
        // required.
        if (!receiver.complete.empty() && (shown.empty() || shown.back() != receiver.complete)) {
            shown.push_back(receiver.complete);
            flags.push_back(g.textAb());
        }
    }
    ASSERT_GE(shown.size(), 6u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], texts[i % 3]) << "change " << i;
        if (i > 0) {
            EXPECT_NE(flags[i], flags[i - 1]) << "the A/B flag toggles at change " << i;
        }
    }
}

TEST_F(Encoder, RadioTextShareGrowsWhileAPsFrameStaysOnAir) {
    // The first PS frame is left after one transmission, so the second one starts with the
    // RadioText counter at 4 and its third transmission ends with the counter past 4: the
    // share must switch to 1 in 4 there (and later to 1 in 2), not stop.
    encoder.radioTextEnabled = true;
    encoder.psScript.set("1t:FIRST/20s:SECOND");
    encoder.rtScript.set("60s:0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-");
    std::vector<int> types;
    std::vector<int> repeatsAtChoice;
    std::vector<int> bits;
    while (encoder.psStream.repeatCount < 7 || repeatsAtChoice.size() < 10) {
        // blockIndex at 4 means that the group is used up and the next bit chooses a new one, so
        // the repeat count must be read before nextBit(). Entry i then belongs to decoded group i,
        // provided that no group is lost in decoding; the check for invalid blocks guards that.
        if (encoder.blockIndex >= 4) {
            repeatsAtChoice.push_back(encoder.psStream.repeatCount);
        }
        bits.push_back(encoder.nextBit());
        // Ends the loop if the repeat count never gets to 7, for example when the stream stops.
        ASSERT_LT(bits.size(), 200 * kGroupBits);
    }
    const test::BitDecode decoded = DecodeBits(bits);
    ASSERT_EQ(decoded.invalidBlocks, 0);
    // The group choices that sent RadioText. A frame boundary sends the last group again,
    // which may be a RadioText group: such a repeat is no RadioText choice.
    std::vector<std::size_t> textChoices;
    for (std::size_t i = 0; i < decoded.groups.size(); ++i) {
        const bool repeat = i > 0 && decoded.groups[i].info == decoded.groups[i - 1].info;
        if (decoded.groups[i].type() == 2 && !repeat) {
            textChoices.push_back(i);
        }
    }
    ASSERT_GE(textChoices.size(), 8u);

    for (std::size_t k = 1; k < textChoices.size(); ++k) {
        const int repeats = repeatsAtChoice[textChoices[k]];
        const int previousRepeats = repeatsAtChoice[textChoices[k - 1]];
        // The distance is in groups on air. Repeats at frame boundaries are part of it, so they
        // count towards the interval too.
        const std::size_t gap = textChoices[k] - textChoices[k - 1];
        // One group in eight is RadioText until the frame has been sent three times, one in four
        // until six times, then every second group.
        const int interval = repeats < 3 ? 8 : (repeats < 6 ? 4 : 2);
        const int previousInterval = previousRepeats < 3 ? 8 : (previousRepeats < 6 ? 4 : 2);
        if (interval == previousInterval) {
            EXPECT_EQ(gap, static_cast<std::size_t>(interval)) << "RadioText group " << k;
        } else {
            // Just after a change the counter may already have passed the new interval.
            EXPECT_LE(gap, static_cast<std::size_t>(previousInterval)) << "RadioText group " << k;
        }
    }
    // Without this the run could end before the share of 1 in 2 was reached and the loop above
    // would not have tested it.
    EXPECT_GE(repeatsAtChoice[textChoices.back()], 6);
}

// ---- Clock time ----

struct ClockCase {
    const char* name;
    int year, month, day, hour, minute;
    std::int64_t offsetSeconds;
    int mjd;
    int halfHours; // signed
    const char* display;
};

class ClockTime : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockTime, GroupCarriesDateTimeAndOffset) {
    const ClockCase& c = GetParam();
    TestClock clock;
    // The start lies in second 0 of a minute, so the clock group is due at once and must be the
    // very first group. Clock time is left at its default, on.
    clock.startUtc = UnixFromCivil(c.year, c.month, c.day, c.hour, c.minute, 0);
    clock.localOffsetSeconds = c.offsetSeconds;
    RdsEncoder encoder;
    encoder.clock = &clock;
    const test::BitDecode decoded = DecodeBits(test::TakeBits(encoder, 2 * kGroupBits));
    ASSERT_EQ(decoded.groups.size(), 2u);
    const Group& g = decoded.groups[0];
    EXPECT_EQ(g.type(), 4);
    EXPECT_EQ(g.mjd(), c.mjd);
    EXPECT_EQ(g.utcHour(), c.hour);
    EXPECT_EQ(g.utcMinute(), c.minute);
    EXPECT_EQ(g.offsetHalfHours(), c.halfHours);
    // Bits 2 to 4 of block B are unused in a clock group and must be 0; the two bits below them
    // are the top of the day number.
    EXPECT_EQ((g.info[1] >> 2) & 7, 0);
    EXPECT_STREQ(encoder.ctStream.displayText, c.display);
}

// Date and hour stay in UTC and the offset goes beside them: 19800 s are 11 half hours, shown as +
// 05:30, and 23:59 does not move to the next day. An hour of 16 or more needs its fifth bit, which
// lies at the end of block C while the other four open block D.
const ClockCase kClockCases[] = {
    // MJD 54832 = 1 * 32768 + 22064: block B ends in 0, 1 and block C is 22064 * 2.
    {"NewYear2009", 2009, 1, 1, 0, 0, 0, 54832, 0, "2009/01/01   0:00 + 00:00"},
    {"OneHourBehind", 2009, 3, 1, 14, 5, -3600, 54891, -2, "2009/03/01  14:05 - 01:00"},
    {"TwoHoursAhead", 2009, 3, 1, 14, 5, 7200, 54891, 4, "2009/03/01  14:05 + 02:00"},
    {"FiveAndAHalfAhead", 2024, 2, 29, 23, 59, 19800, 60369, 11, "2024/02/29  23:59 + 05:30"},
    {"HourAboveFifteen", 1999, 12, 31, 17, 30, 0, 51543, 0, "1999/12/31  17:30 + 00:00"},
};

INSTANTIATE_TEST_SUITE_P(Times, ClockTime, testing::ValuesIn(kClockCases), test::CaseName());

TEST_F(Encoder, ExactlyOneClockGroupAtTheMinuteChangeInSecondZero) {
    clock.startUtc = UnixFromCivil(2009, 12, 31, 23, 59, 50);
    encoder.clockTimeEnabled = true;
    encoder.radioTextEnabled = true;
    // The minute changes 10 s into the run and again at 70 s, so 40 s contain one change.
    const std::vector<Group> groups = Groups(GroupsIn(40.0));
    const std::vector<Group> clockGroups = OfType(groups, 4);
    ASSERT_EQ(clockGroups.size(), 1u);
    const Group& g = clockGroups.front();
    EXPECT_EQ(g.mjd(), 55197); // 2010-01-01
    EXPECT_EQ(g.utcHour(), 0);
    EXPECT_EQ(g.utcMinute(), 0);
    // It starts at the first group boundary of second 0 of the programme clock.
    const double start = static_cast<double>(g.firstBit) * 16.0 / 19000.0;
    // A group under way is finished first, so the clock group may begin up to one group length
    // after the change, but not before it.
    EXPECT_GE(start, 10.0);
    EXPECT_LT(start, 10.0 + kGroupSeconds);
}

TEST_F(Encoder, ClockOffMeansNoClockGroupAndNoClockReading) {
    encoder.radioTextEnabled = true;
    clock.startUtc = UnixFromCivil(2009, 12, 31, 23, 59, 50);
    EXPECT_TRUE(OfType(Groups(GroupsIn(90.0)), 4).empty());
    // The 90 s contain two minute changes, at 10 s and 70 s. No script here shows the time either,
    // so nothing has cause to read the clock.
    EXPECT_EQ(clock.reads, 0);
}

TEST_F(Encoder, ProgrammeTimeCountsBitPeriods) {
    // 1187500 bits of 16 / 19000 s are 1000 s; one more adds 842105.26 ns.
    test::TakeBits(encoder, 1187500);
    EXPECT_EQ(encoder.programmeTime(), std::chrono::seconds(1000));
    test::TakeBits(encoder, 1);
    // The time must come from the bit count. Adding up periods cut to 842105 ns each would be
    // 312500 ns short after the first 1187500 bits.
    EXPECT_EQ(encoder.programmeTime().count(), 1000000000000 + 842105);
}

// ---- Symbols and the subcarrier ----

class Subcarrier : public Encoder {
protected:
    void SetUp() override {
        // The base has to run first: it switches RadioText and clock time off and sets its own
        // script, which the lines after it replace.
        Encoder::SetUp();
        encoder.radioTextEnabled = true;
        encoder.clockTimeEnabled = true;
        encoder.rtScript.set("2s:HELLO/3s:A LONGER SECOND RADIOTEXT");
        encoder.alternativeFrequencies = {12, 230};
        encoder.buildWaveTables(kRate);
    }
    static constexpr float kRate = 192000.0f;
};

TEST_F(Subcarrier, TablesHoldOneBitOfShapedSymbolPerHistory) {
    // 16 pilot cycles at 192 kHz are 161.7 samples.
    ASSERT_EQ(encoder.samplesPerBit(), 162);
    // The index is three coded bits, with the current one in the middle. 7 - history inverts all
    // of them: 2, binary 010, pairs with 5, binary 101.
    for (int history = 0; history < 8; ++history) {
        // Inverting all three coded bits inverts the shaped symbol: the shaping is linear.
        double peak = 0.0;
        for (int i = 0; i <= 162; ++i) {
            EXPECT_NEAR(encoder.waveTable(history, i), -encoder.waveTable(7 - history, i), 1.0);
            peak = std::max(peak, static_cast<double>(std::fabs(encoder.waveTable(history, i))));
        }
        EXPECT_GT(peak, 15000.0) << "history " << history;
        EXPECT_LT(peak, 70000.0) << "history " << history;
        // Entries 0 to 162 are in use, one more than the samples of a bit; the entry after them
        // must read as silence.
        EXPECT_EQ(encoder.waveTable(history, 163), 0.0f);
        // The middle bit decides the symbol's sign in its first half.
        const double firstHalf = encoder.waveTable(history, 40);
        EXPECT_EQ(firstHalf > 0.0, ((history >> 1) & 1) == 1) << "history " << history;
    }
}

TEST_F(Subcarrier, DecodesFromTheCompositeWithItsCarrierOnThreeTimesThePilot) {
    test::SubcarrierModulator modulator;
    // 3 s are about 34 groups. The check for 25 leaves room for those lost while the demodulator
    // and the decoder find their sync.
    const std::vector<float> composite =
        modulator.run(encoder, kRate, static_cast<std::size_t>(3.0 * kRate));
    const test::CompositeDecode demodulated = test::DemodulateComposite(composite, kRate);
    EXPECT_NEAR(demodulated.pilotAmplitude, 0.09 * 32767.0, 5.0);
    EXPECT_LT(std::fabs(demodulated.carrierOffsetDegrees), 1.0);

    const test::BitDecode received = DecodeBits(demodulated.bits);
    const test::BitDecode sent = DecodeBits(modulator.dataBits);
    EXPECT_EQ(received.invalidBlocks, 0);
    ASSERT_GE(received.groups.size(), 25u);
    // The same groups, in order: find the first received group among the sent ones.
    std::size_t offset = 0;
    while (offset < sent.groups.size() && sent.groups[offset].info != received.groups[0].info) {
        ++offset;
    }
    // Stops before the loop could index past the sent groups. It also catches a first group that
    // was not found, as the offset then equals the number sent.
    ASSERT_LT(offset + received.groups.size(), sent.groups.size() + 1);
    for (std::size_t i = 0; i < received.groups.size(); ++i) {
        EXPECT_EQ(received.groups[i].info, sent.groups[offset + i].info) << "group " << i;
    }
}

TEST_F(Subcarrier, SymbolsStayWithinTheRdsBand) {
    // The shaped biphase baseband of random-looking data: nearly all its power lies below
    // 2.4 kHz, the edge of the shaping filter, and what reaches past 4 kHz would land on
    // the stereo subcarrier's sidebands.
    test::SubcarrierModulator modulator;
    modulator.pilotPercent = 0.0f;
    const std::vector<float> composite =
        modulator.run(encoder, kRate, static_cast<std::size_t>(1.0 * kRate));
    // Power spectrum, Hann-windowed 8192-point transforms averaged over the second.
    constexpr int kLog2 = 13;
    constexpr std::size_t kPoints = std::size_t{1} << kLog2;
    std::vector<double> power(kPoints / 2 + 1, 0.0);
    auto frames = MakeSpectrumBuffer();
    // Only whole blocks are used: 192000 samples hold 23 of 8192, and the rest is left out. A bin
    // is about 23.4 Hz wide.
    for (std::size_t start = 0; start + kPoints <= composite.size(); start += kPoints) {
        for (std::size_t i = 0; i < kPoints; ++i) {
            const double w =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kPoints);
            // The transform works in place, so every frame is filled anew each time. The signal
            // goes in as the left channel's real part, and its spectrum is read back from the left
            // real and imaginary parts.
            frames[i] =
                SpectrumFrame{static_cast<float>(w * composite[start + i]), 0.0f, 0.0f, 0.0f};
        }
        RealFft(frames.get(), kLog2);
        for (std::size_t k = 0; k < power.size(); ++k) {
            power[k] += static_cast<double>(frames[k].leftReal) * frames[k].leftReal +
                        static_cast<double>(frames[k].leftImag) * frames[k].leftImag;
        }
    }
    const auto bandPower = [&](double lowHz, double highHz) {
        double sum = 0.0;
        for (std::size_t k = 0; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * kRate / kPoints;
            // The upper edge is excluded, so adjoining bands would not count a bin twice.
            if (f >= lowHz && f < highHz) {
                sum += power[k];
            }
        }
        return sum;
    };
    const double inside = bandPower(57000.0 - 2400.0, 57000.0 + 2400.0);
    const double outside = bandPower(57000.0 - 12000.0, 57000.0 - 4000.0) +
                           bandPower(57000.0 + 4000.0, 57000.0 + 12000.0);
    // The sums are not scaled to any unit, which cancels in the ratio. What lies between 2.4 and 4
    // kHz from the carrier, the slope of the filter, is in neither sum.
    EXPECT_LT(outside, 0.01 * inside);
}

// The composite rates of the file runs and of the direct output's oversampling.
class SubcarrierRates : public testing::TestWithParam<float> {};

TEST_P(SubcarrierRates, TablesForTheRateDecodeCleanly) {
    const float rate = GetParam();
    TestClock clock;
    RdsEncoder encoder;
    encoder.clock = &clock;
    encoder.buildWaveTables(44100.0f); // a rate change rebuilds them
    encoder.buildWaveTables(rate);
    // The nearest whole number of samples: 176400 Hz gives 148.55 and so 149, 120000 Hz gives
    // 101.05 and so 101.
    EXPECT_EQ(encoder.samplesPerBit(), static_cast<int>(std::floor(16.0 * rate / 19000.0 + 0.5)));
    test::SubcarrierModulator modulator;
    const std::vector<float> composite =
        modulator.run(encoder, rate, static_cast<std::size_t>(1.5 * rate));
    const test::CompositeDecode demodulated = test::DemodulateComposite(composite, rate);
    const test::BitDecode received = DecodeBits(demodulated.bits);
    EXPECT_EQ(received.invalidBlocks, 0);
    // 1.5 s hold about 17 groups, so at most two may be lost to finding sync.
    EXPECT_GE(received.groups.size(), 15u);
    EXPECT_LT(std::fabs(demodulated.carrierOffsetDegrees), 1.0);
}

// The lowest rate, 120 kHz, has its upper limit at 60 kHz, just above the 59.4 kHz where the RDS
// band ends.
INSTANTIATE_TEST_SUITE_P(Rates, SubcarrierRates,
                         testing::Values(120000.0f, 176400.0f, 192000.0f, 352800.0f, 384000.0f),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // rate is cut to an integer to avoid a decimal point.
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

} // namespace
} // namespace quorvane
