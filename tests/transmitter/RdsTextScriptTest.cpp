/*
 * Checks the path from script string to sent text: splitting a script into frames, laying one
 * frame out as fixed-width page texts with durations and repeat counts, and stepping a stream
 * through such a page. The layout and advance tests build their pages by running a script through
 * the parser first, so a parsing error shows up there too. Clock and files are in-memory doubles
 * passed in through ScriptServices, which keeps results independent of the machine's time and
 * disk. Named case tables drive the parameterized tests, and separate tests cover size bounds,
 * script replacement and frame timing.
 */
#include "transmitter/RdsTextScript.h"
#include "support/CaseName.h"
#include "transmitter/RdsPage.h"

#include "RdsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::TestClock;
using test::TestFiles;
using test::UnixFromCivil;

// Parses every frame of one pass through a script.
std::vector<ScriptFrame> Frames(const std::string& script, const ScriptServices& services = {}) {
    RdsTextScript s;
    s.set(script);
    std::vector<ScriptFrame> frames;
    // One object serves the whole pass, so nextFrame has to clear what an earlier frame left
    // behind: the second frame of "2s:ONE/TWO" must not keep the timing "2s".
    ScriptFrame frame;
    // The cap ends the loop even if a script never reports its end. It is tested after the parse,
    // so a frame parsed beyond the thousandth is dropped.
    while (s.nextFrame(frame, services) && frames.size() < 1000) {
        frames.push_back(frame);
    }
    return frames;
}

// The frames of a page as strings, with carriage returns shown as '#'.
std::vector<std::string> PageFrames(const RdsPage& page) {
    std::vector<std::string> frames;
    for (int f = 0; f < page.frameCount; ++f) {
        std::string text(page.frameText(f));
        for (char& c : text) {
            // Changes only the copy. The mark makes the padding of the 64-character pages visible
            // in a failure message.
            c = c == '\r' ? '#' : c;
        }
        frames.push_back(text);
    }
    return frames;
}

// Lays out the single frame a script must yield. Width 8 selects space padding and a default
// duration of 1.5 s; any other width gets no space padding and a default of 60 s. The default
// applies where the script gives no timing of its own, as in the StaticCut case.
RdsPage LayOut(const std::string& script, int width) {
    const std::vector<ScriptFrame> frames = Frames(script);
    EXPECT_EQ(frames.size(), 1u) << script;
    RdsPage page;
    page.width = width;
    page.padWithSpaces = width == 8;
    RdsPageBuilder builder;
    const ScriptFrame& f = frames.front();
    builder.layout(page, f.timing, f.text, f.scroll, f.split, width == 8 ? 1.5f : 60.0f);
    return page;
}

// ---- Frame parsing ----

TEST(ScriptFrames, SlashesSeparateFramesAndTheLastNeedsNone) {
    const std::vector<ScriptFrame> frames = Frames("2s:ONE/TWO//THREE");
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].timing, "2s");
    EXPECT_EQ(frames[0].text, "ONE");
    EXPECT_EQ(frames[1].timing, "");
    EXPECT_EQ(frames[1].text, "TWO");
    // Two adjacent slashes enclose an empty frame, which is kept and not skipped.
    EXPECT_EQ(frames[2].text, "");
    EXPECT_EQ(frames[3].text, "THREE");
}

struct ColonCase {
    const char* name;
    const char* script;
    const char* timing;
    const char* text;
};

std::ostream& operator<<(std::ostream& os, const ColonCase& c) {
    return os << c.name << " \"" << c.script << "\"";
}

class ScriptColons : public testing::TestWithParam<ColonCase> {};

TEST_P(ScriptColons, CloseTheTimingOnlyAfterAValidTiming) {
    const std::vector<ScriptFrame> frames = Frames(GetParam().script);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timing, GetParam().timing);
    EXPECT_EQ(frames[0].text, GetParam().text);
}

// Only the first colon can close a timing, and only if the text before it is a complete timing,
// where empty counts as complete. "10:30 news" stays text because 10 has no unit, while in
// "2s:b:c" the second colon is already part of the text. The timing is handed on as written,
// spaces included.
const ColonCase kColonCases[] = {
    {"Seconds", "2s:b:c", "2s", "b:c"},
    {"EmptyTiming", ":x", "", "x"},
    {"Transmissions", "3t:x", "3t", "x"},
    {"Positions", "1=1.5s,2..-2=2t,-1=1.5s:x", "1=1.5s,2..-2=2t,-1=1.5s", "x"},
    {"OpenRange", "2..=2t, =1s:x", "2..=2t, =1s", "x"},
    {"SpacesIgnored", " 2 s :x", " 2 s ", "x"},
    {"WordsAreText", "a:b:c", "", "a:b:c"},
    {"NowPlaying", "Now playing: ARTIST", "", "Now playing: ARTIST"},
    {"ClockTimeIsText", "10:30 news", "", "10:30 news"},
    {"NumberWithoutUnit", "2:x", "", "2:x"},
    {"RangeWithoutValue", "1=:x", "", "1=:x"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptColons, testing::ValuesIn(kColonCases), test::CaseName());

TEST(ScriptFrames, AnEmptyScriptIsASingleSpace) {
    RdsTextScript script;
    script.set("");
    // The empty script is replaced when it is set, so a pass over it still yields one frame.
    EXPECT_EQ(script.source, " ");
    const std::vector<ScriptFrame> frames = Frames("");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, " ");
}

TEST(ScriptFrames, ScrollAndSplitMarksCountWherever) {
    const std::vector<ScriptFrame> frames = Frames("<1=2s:A<B>|C<|");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timing, "1=2s");
    EXPECT_EQ(frames[0].text, "ABC");
    // Scroll is a net count over timing and text alike: three '<' less one '>' give 2. The two '|'
    // give the split count, and none of the marks remain in the timing or text.
    EXPECT_EQ(frames[0].scroll, 2);
    EXPECT_EQ(frames[0].split, 2);
}

struct EscapeCase {
    const char* name;
    const char* script;
    // Owns its characters, unlike the other members, because some expected texts are built at run
    // time, such as the 62 zeros followed by "15".
    std::string text;
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& c) {
    return os << c.name << " \"" << c.script << "\"";
}

class ScriptEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(ScriptEscapes, GiveTheirText) {
    // Local time 2009-03-01 15:04:05 (a Sunday afternoon), read from a clock that stands.
    TestClock clock;
    clock.startUtc = UnixFromCivil(2009, 3, 1, 14, 4, 5);
    // Moves 14:04 UTC to 15:04 local, so a field wrongly formed from UTC would show 14 and fail.
    clock.localOffsetSeconds = 3600;
    clock.advances = false;
    TestFiles files;
    // The line breaks, the tab and the control byte must vanish from the inserted text. The last
    // byte alone is not valid UTF-8, so this file covers single-byte decoding while band.txt
    // covers multi-byte characters.
    files.files["news.txt"] = "Rain\r\nlater\tmild\x01\xC9"; // ends in Windows-1252 É
    files.files["band.txt"] = "Mot\u00F6rhead \u2013 Ace of Spades\n";
    files.files["part.qvs"] = "Fa/lse";
    const std::vector<ScriptFrame> frames =
        Frames(GetParam().script, ScriptServices{&clock, std::chrono::nanoseconds(0), &files});
    ASSERT_FALSE(frames.empty());
    std::string text;
    for (const ScriptFrame& f : frames) {
        // Joins frames with a slash, so "xFa/lse!" stands for the two frames "xFa" and "lse!". No
        // slash is added while the text is still empty, so an empty first frame leaves no trace.
        text += (text.empty() ? "" : "/") + f.text;
    }
    EXPECT_EQ(text, GetParam().text);
}

// A field width both cuts and pads: year 2009 at width 2 gives "09", and hour 15 at width 20 gets
// 18 spaces in front. A leading 0 selects zero filling. Width 99 is held to 64 characters, hence
// 62 zeros before "15". After \F a character other than a quote is swallowed, so "a\Fxb" gives
// "ab".
const EscapeCase kEscapeCases[] = {
    {"LiteralMarks", "\\/\\:\\<\\>\\|\\\\x", "/:<>|\\x"},
    {"OtherLetterIsLiteral", "a\\qb", "aqb"},
    {"TrailingBackslashIgnored", "ab\\", "ab"},
    {"HoursMinutesZeroFilled", "\\T02h\\:\\T02m", "15:04"},
    {"HourWidthTwoSpaceFilled", "\\T2u", " 3"},
    {"SecondsPlain", "\\Ts", "5"},
    {"AfternoonLetters", "\\TA\\Ta", "Pp"},
    {"YearLastTwoDigits", "\\D2y", "09"},
    {"YearWhole", "\\DY", "2009"},
    {"DayMonth", "\\D02d.\\D02m.", "01.03."},
    {"UnknownFieldLetter", "\\Tq\\Dz", "--"},
    // Fields wider than a 64-bit power of ten pad and never reduce.
    {"WideFieldPads", "\\T20h", "                  15"},
    {"WidestFieldCapped", "\\T099h", std::string(62, '0') + "15"},
    {"TrackInfo", "\\W\"title\"",
     "ERROR: CURRENT TRACK INFO IS ONLY AVAILABLE IN THE WINAMP PLUGIN VERSION OF QUORVANE"},
    {"ReadKeepsCharacters", "[\\r\"news.txt\"]", "[Rainlatermild\xC2]"},
    {"ReadUpperCase", "\\RD\"news.txt\"", "RAINLATERMILD\xC2"},
    {"ReadUtf8", "\\r\"band.txt\": live", "Mot\x97rhead - Ace of Spades: live"},
    {"ReadUtf8UpperCase", "\\R\"band.txt\"", "MOT\xD7RHEAD - ACE OF SPADES"},
    {"ScriptUtf8", "Caf\u00E9 del Mar \u2013 Ibiza", "Caf\x82 del Mar - Ibiza"},
    {"EscapedUtf8", "\\\u00E9", "\x82"},
    {"IncludeUtf8", "\\F\"band.txt\"", "MOT\xD7RHEAD - ACE OF SPADES"},
    {"ReadMissingFile", "a\\R\"none\"b", "ab"},
    {"IncludeIsScript", "x\\f\"part.qvs\"!", "xFa/lse!"},
    {"IncludeUpperCase", "\\F\"part.qvs\"", "FA/LSE"},
    {"NoQuoteDropsNextCharacter", "a\\Fxb", "ab"},
    {"UnterminatedNameInsertsNothing", "a\\R\"news.txt", "a"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptEscapes, testing::ValuesIn(kEscapeCases), test::CaseName());

TEST(ScriptEscapes, TimeFieldsWithoutAClockShowADash) {
    // A field's text is never a timing, so the colon after it stays.
    const std::vector<ScriptFrame> frames = Frames("\\T02h:\\D2y");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timing, "");
    // Without a clock a field is one dash whatever its width, with no padding.
    EXPECT_EQ(frames[0].text, "-:-");
}

TEST(ScriptEscapes, WidthsFromTenUpNeverDivideByZero) {
    // 10^w overflows 32 bits from w = 10 and is 0 modulo 2^32 from w = 32.
    TestClock clock;
    clock.startUtc = UnixFromCivil(2009, 1, 1, 9, 5, 0);
    clock.advances = false;
    const ScriptServices services{&clock, std::chrono::nanoseconds(0), nullptr};
    // 9 is the last width whose power of ten fits 32 bits, and 19 the last that fits an unsigned
    // 64-bit value. At 64 the power is 0 modulo 2^64, and 65 lies just above the cap on the shown
    // width.
    for (int width : {9, 10, 19, 32, 40, 64, 65}) {
        const std::vector<ScriptFrame> frames =
            Frames("\\T0" + std::to_string(width) + "h", services);
        ASSERT_EQ(frames.size(), 1u);
        const std::size_t shown = static_cast<std::size_t>(std::min(width, 64));
        // The hour is 9, so all but the last character are fill: width 65 shows 63 zeros and a 9.
        EXPECT_EQ(frames[0].text, std::string(shown - 1, '0') + "9") << "width " << width;
    }
}

// ---- Files: bounds ----

TEST(ScriptFiles, AFileThatIncludesItselfStopsAfterEightReads) {
    TestFiles files;
    // Lower-case \f keeps the names as they are (\F would upper-case the included text).
    files.files["loop"] = "A\\f\"loop\"";
    files.files["ping"] = "P\\f\"pong\"";
    files.files["pong"] = "Q\\f\"ping\"";
    for (const char* script : {"\\f\"loop\"", "\\f\"ping\"/END"}) {
        // Both scripts share the file source, so its counter must start again for each.
        files.reads = 0;
        RdsTextScript s;
        s.set(script);
        ScriptFrame frame;
        ASSERT_TRUE(s.nextFrame(frame, ScriptServices{nullptr, {}, &files})) << script;
        // The limit counts reads within the frame whatever the file name, so two files that
        // include each other stop as one file does. Each read leaves one letter, giving eight:
        // "AAAAAAAA" or "PQPQPQPQ".
        EXPECT_EQ(files.reads, RdsTextScript::kMaxFileReadsPerFrame) << script;
        EXPECT_EQ(frame.text.size(), 8u) << script;
        EXPECT_LE(s.working.size(), RdsTextScript::kMaxTextBytes) << script;
    }
}

TEST(ScriptFiles, InclusionsNeverGrowTheWorkingTextPastItsBound) {
    // Each inclusion includes the file again before its 20 KiB of text, so the running copy
    // grows by 20 KiB each time: the fourth would pass 64 KiB and inserts nothing.
    TestFiles files;
    files.files["big"] = "\\f\"big\"" + std::string(20 * 1024, 'x');
    RdsTextScript s;
    s.set("\\f\"big\"/tail");
    ScriptFrame frame;
    ASSERT_TRUE(s.nextFrame(frame, ScriptServices{nullptr, {}, &files}));
    EXPECT_LE(s.working.size(), RdsTextScript::kMaxTextBytes);
    // The fourth file is still read, and only its insertion is refused. The size bound therefore
    // ends the recursion here, before the limit of eight reads.
    EXPECT_EQ(files.reads, 4);
    EXPECT_EQ(frame.text.size(), 3u * 20 * 1024);
    EXPECT_EQ(frame.text.find_first_not_of('x'), std::string::npos);
    // Included text goes in ahead of the unread rest of the script, so refusing an insertion must
    // leave "/tail" intact.
    ASSERT_TRUE(s.nextFrame(frame, ScriptServices{nullptr, {}, &files}));
    EXPECT_EQ(frame.text, "tail");
}

TEST(ScriptFiles, ReadTextStaysWithinItsBoundAcrossManyReads) {
    TestFiles files;
    files.files["log"] = std::string(RdsTextScript::kMaxFileBytes, 'L');
    std::string script;
    for (int i = 0; i < 20; ++i) {
        script += "\\R\"log\"";
    }
    const std::vector<ScriptFrame> frames = Frames(script, ScriptServices{nullptr, {}, &files});
    ASSERT_EQ(frames.size(), 1u);
    // Eight reads are enough to fill the text exactly to its bound; the twelve requests after them
    // add nothing and must not touch the file source.
    EXPECT_EQ(frames[0].text.size(), RdsTextScript::kMaxTextBytes);
    EXPECT_EQ(files.reads, RdsTextScript::kMaxFileReadsPerFrame);
}

// ---- Setting a script ----

TEST(ScriptSet, ANewScriptWaitsForTheRunningOneToEnd) {
    RdsTextScript s;
    s.set("A/B");
    ScriptFrame frame;
    ASSERT_TRUE(s.nextFrame(frame, {}));
    EXPECT_EQ(frame.text, "A");
    // Set in mid-pass, so it must not disturb the frame "B" that is still to come. The first set,
    // on a fresh object, took effect without a restart.
    s.set("C");
    ASSERT_TRUE(s.nextFrame(frame, {}));
    EXPECT_EQ(frame.text, "B");
    EXPECT_FALSE(s.nextFrame(frame, {}));
    // The waiting script is taken up here, after nextFrame has reported the end of the old one.
    s.restart();
    ASSERT_TRUE(s.nextFrame(frame, {}));
    EXPECT_EQ(frame.text, "C");
}

// ---- Layout ----

struct LayoutCase {
    const char* name;
    const char* script;
    int width;
    std::vector<std::string> frames;
    // 0 marks a static frame; frames of a scroll run count from 1, even in a run of one.
    std::vector<int> scrollIndex;
    // Seconds, or -1 where no time is set for the frame.
    std::vector<float> duration;
    // Transmissions, or -1 where no count is set. Scroll frames without a timing of their own get
    // 2.
    std::vector<int> minRepeats;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << c.name << " \"" << c.script << "\"";
}

class PageLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(PageLayout, FramesAndTiming) {
    const LayoutCase& c = GetParam();
    const RdsPage page = LayOut(c.script, c.width);
    EXPECT_EQ(PageFrames(page), c.frames);
    EXPECT_EQ(page.scrollIndex, c.scrollIndex);
    EXPECT_EQ(page.duration, c.duration);
    EXPECT_EQ(page.minRepeats, c.minRepeats);
}

// Ten characters in a width of 8 give three windows at step 1 and two at step 2. Positions count
// from 1, or from the end if negative: with four windows, "2..-2" covers the second and third. An
// item without a position applies to static frames only, so "<=2s" leaves the run at its default.
// A later item replaces an earlier one whole: "4s,2t" ends with no duration and two transmissions.
const LayoutCase kLayoutCases[] = {
    {"Static", "2s:HELLO", 8, {"HELLO   "}, {0}, {2.0f}, {-1}},
    {"StaticCut", "ABCDEFGHIJ", 8, {"ABCDEFGH"}, {0}, {1.5f}, {-1}},
    {"ScrollOne",
     "<:ABCDEFGHIJ",
     8,
     {"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ"},
     {1, 2, 3},
     {-1.0f, -1.0f, -1.0f},
     {2, 2, 2}},
    {"ScrollTwo", "<<:ABCDEFGHIJ", 8, {"ABCDEFGH", "CDEFGHIJ"}, {1, 2}, {-1.0f, -1.0f}, {2, 2}},
    {"ShortScrollIsStatic", "<:ABCDEFG", 8, {"ABCDEFG "}, {0}, {1.5f}, {-1}},
    {"ExactScrollIsARunOfOne", "<1=3s,-1=4t:ABCDEFGH", 8, {"ABCDEFGH"}, {1}, {-1.0f}, {2}},
    {"NegativeScrollLaysOutNothing", "><:X>", 8, {}, {}, {}, {}},
    {"SplitPacksWords",
     "|:THE QUICK FOX",
     8,
     {"THE     ", "QUICK   ", "FOX     "},
     {0, 0, 0},
     {1.5f, 1.5f, 1.5f},
     {-1, -1, -1}},
    {"SplitJoinsWhatFits",
     "|:THE FOX IS",
     8,
     {"THE FOX ", "IS      "},
     {0, 0},
     {1.5f, 1.5f},
     {-1, -1}},
    {"SplitLongWordStaysWhole",
     "|:A VERYLONGWORD B",
     8,
     {"A       ", "VERYLONG", "B       "},
     {0, 0, 0},
     {1.5f, 1.5f, 1.5f},
     {-1, -1, -1}},
    {"SplitEveryWord",
     "||:A B ",
     8,
     {"A       ", "B       ", "        "},
     {0, 0, 0},
     {1.5f, 1.5f, 1.5f},
     {-1, -1, -1}},
    {"ThreeSplitMarksKeepTheText", "|||:A B", 8, {"A B     "}, {0}, {1.5f}, {-1}},
    {"DefaultWebAddressTiming",
     "<1=1.5s,2..-2=2t,-1=1.5s:ABCDEFGHIJK",
     8,
     {"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ", "DEFGHIJK"},
     {1, 2, 3, 4},
     {1.5f, -1.0f, -1.0f, 1.5f},
     {-1, 2, 2, -1}},
    {"StaticOnlyItem", "=2s,0=3t:HI", 8, {"HI      "}, {0}, {-1.0f}, {3}},
    {"StaticItemLeavesRuns",
     "<=2s:ABCDEFGHI",
     8,
     {"ABCDEFGH", "BCDEFGHI"},
     {1, 2},
     {-1.0f, -1.0f},
     {2, 2}},
    {"RangeClippedToTheRun",
     "< 2 .. 9 = 1 s 3 t :ABCDEFGHIJ",
     8,
     {"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ"},
     {1, 2, 3},
     {-1.0f, 1.0f, 1.0f},
     {2, 3, 3}},
    {"RangeOutsideTheRun",
     "<5..9=1s:ABCDEFGHIJ",
     8,
     {"ABCDEFGH", "BCDEFGHI", "CDEFGHIJ"},
     {1, 2, 3},
     {-1.0f, -1.0f, -1.0f},
     {2, 2, 2}},
    {"LaterItemsWin", "4s,2t:X", 8, {"X       "}, {0}, {-1.0f}, {2}},
    {"RadioTextPadsWithCarriageReturns",
     "60s:HELLO",
     64,
     {"HELLO" + std::string(59, '#')},
     {0},
     {60.0f},
     {-1}},
    {"RadioTextEmpty", "30s:", 64, {std::string(64, '#')}, {0}, {30.0f}, {-1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PageLayout, testing::ValuesIn(kLayoutCases), test::CaseName());

// ---- Frame advance ----

TEST(FrameAdvance, TwoSecondFrameIsLeftAfterTwentyTwoGroups) {
    RdsPage page = LayOut("2s:HELLO", 8);
    RdsStream stream;
    stream.page = &page;
    // Before the first frame: the stream moves to frame 0, which starts now.
    ASSERT_TRUE(stream.advance(100));
    EXPECT_EQ(stream.frameIndex, 0);
    EXPECT_EQ(stream.frameStartGroup, 100);
    // (21 + 1) groups of 87.58 ms are 1.93 s: the frame stays, counting its transmissions.
    EXPECT_TRUE(stream.advance(121));
    EXPECT_EQ(stream.repeatCount, 1);
    EXPECT_EQ(stream.position, 0);
    // 23 groups are 2.01 s: the one-frame page is finished.
    EXPECT_FALSE(stream.advance(122));
    // Finishing the page also rewinds the stream to frame 0, with its start at the current group
    // and its count cleared, so another pass can follow directly.
    EXPECT_EQ(stream.frameIndex, 0);
    EXPECT_EQ(stream.repeatCount, 0);
    EXPECT_EQ(stream.frameStartGroup, 122);
}

TEST(FrameAdvance, ScrollFramesAreEachSentTwice) {
    RdsPage page = LayOut("<:ABCDEFGHIJ", 8);
    RdsStream stream;
    stream.page = &page;
    // Starts on the first frame directly, skipping the step that otherwise moves the stream onto
    // it.
    stream.frameIndex = 0;
    std::vector<int> shown;
    std::int64_t groups = 0;
    bool more = true;
    while (more && groups < 100) {
        // Noted before advancing, so a frame is listed once per transmission. These frames have no
        // duration, so only their count of 2 decides: the first advance keeps the frame and the
        // second leaves it. The return to frame 0 at the end is not listed, because the loop stops
        // there.
        shown.push_back(stream.frameIndex);
        groups += 5;
        more = stream.advance(groups);
    }
    EXPECT_EQ(shown, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST(FrameAdvance, AnEmptyPageIsFinishedAtOnce) {
    // One '>' gives a scroll of -1, for which no frames are laid out.
    RdsPage page = LayOut(">:X", 8);
    ASSERT_EQ(page.frameCount, 0);
    RdsStream stream;
    stream.page = &page;
    stream.frameIndex = 0;
    // The page has no durations or counts to look up, so the stream must report the end without
    // indexing them, even though its frame index is 0.
    EXPECT_FALSE(stream.advance(5));
    EXPECT_EQ(stream.repeatCount, 0);
}

} // namespace
} // namespace quorvane
