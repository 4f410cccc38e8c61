// The control channel's lines: what each command takes, and what it refuses with a reason.

#include "frontend/ControlCommand.h"
#include "frontend/LiveSettings.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using Kind = ControlCommand::Kind;

// One line and the command it must parse into. A row gives "" or 0 for the field its kind leaves
// unused, so the test also checks that nothing stray lands there.
struct Accepted {
    const char* name;
    std::string line;
    Kind kind;
    std::string text;
    int value;
};

class ControlLineAccepted : public testing::TestWithParam<Accepted> {};

// The parser's own error goes into the failure message, and the ASSERT ends the case there, since
// comparing the command of a rejected line would only add noise.
TEST_P(ControlLineAccepted, GivesTheCommandAndItsValue) {
    const Accepted& c = GetParam();
    const ParsedControlLine parsed = ParseControlLine(c.line);
    ASSERT_TRUE(parsed.valid) << parsed.error;
    EXPECT_EQ(parsed.command.kind, c.kind);
    EXPECT_EQ(parsed.command.text, c.text);
    EXPECT_EQ(parsed.command.value, c.value);
}

// Settings rows expect settings-file text: the section on its own line, then key=value and a line
// end. In the UTF-8 title the blank after \xa9 ends the escape; a hex digit there would be read as
// part of it.
const Accepted kAccepted[] = {
    {"ProgrammeService", "ps 3s:MORNING/SHOW", Kind::ProgrammeService, "3s:MORNING/SHOW", 0},
    // A text keeps its own blanks; a carriage return before the line end is not part of it.
    {"RadioTextBlanks", "rt  Two  spaces \r", Kind::RadioText, " Two  spaces ", 0},
    {"CaseOfTheWord", "PTY 31", Kind::ProgrammeType, "", 31},
    {"TrafficOn", "ta 1", Kind::TrafficAnnouncement, "", 1},
    {"TrafficProgrammeOff", "tp 0", Kind::TrafficProgramme, "", 0},
    {"Speech", "ms s", Kind::MusicSpeech, "", 0},
    {"Music", "ms M", Kind::MusicSpeech, "", 1},
    {"PiHex", "pi c201", Kind::ProgrammeIdentification, "", 0xC201},
    {"PiPrefixed", "pi 0xFFFF", Kind::ProgrammeIdentification, "", 0xFFFF},
    {"Title", "title  White Cliffs ", Kind::Title, "White Cliffs", 0},
    {"TitleUtf8", "title Caf\xc3\xa9 del Mar", Kind::Title, "Caf\xc3\xa9 del Mar", 0},
    {"ArtistCleared", "artist", Kind::Artist, "", 0},
    {"Reload", "reload", Kind::Reload, "", 0},
    {"Status", "status", Kind::Status, "", 0},
    // The key as the table spells it, whatever the case of the line.
    {"SettingKey", "[common] pre AMPLIFIER = 1.5", Kind::Setting, "[Common]\nPre amplifier=1.5\n",
     0},
    {"SettingWord", "[Common] Mode=Advanced", Kind::Setting, "[Common]\nMode=Advanced\n", 0},
    {"SettingText", "[FM Transmitter] RDS PS text=2s:ONE/TWO", Kind::Setting,
     "[FM Transmitter]\nRDS PS text=2s:ONE/TWO\n", 0},
};
INSTANTIATE_TEST_SUITE_P(Lines, ControlLineAccepted, testing::ValuesIn(kAccepted),
                         test::CaseName());

struct Refused {
    const char* name;
    std::string line;
    const char* reason; // part of the error line
};

class ControlLineRefused : public testing::TestWithParam<Refused> {};

// The checks are EXPECTs, so a line wrongly accepted still shows what its error text held.
TEST_P(ControlLineRefused, SaysWhy) {
    const Refused& c = GetParam();
    const ParsedControlLine parsed = ParseControlLine(c.line);
    EXPECT_FALSE(parsed.valid);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(parsed.error.rfind("error: ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << "one line";
}

// Several rows sit just past a limit: pty 32 where 31 is accepted, 65 characters where 64 are
// allowed. TooLong adds "rt " to kControlLineLimit letters, so it stays three bytes over whatever
// the limit is.
const Refused kRefused[] = {
    {"Unknown", "play", "unknown command \"play\""},
    {"Empty", "   ", "empty line"},
    {"TooLong", "rt " + std::string(kControlLineLimit, 'a'), "longer than 4096 bytes"},
    {"FlagTwo", "ta 2", "ta takes 0 or 1"},
    {"FlagMissing", "tp", "tp takes 0 or 1"},
    {"MusicWord", "ms music", "ms takes M"},
    {"PtyRange", "pty 32", "pty takes 0 to 31"},
    {"PtyNegative", "pty -1", "pty takes 0 to 31"},
    {"PtyText", "pty ten", "pty takes 0 to 31"},
    {"PiShort", "pi C20", "four hexadecimal digits"},
    {"PiNotHex", "pi C20G", "four hexadecimal digits"},
    {"PsEmpty", "ps ", "ps needs a text"},
    {"ControlCharacter", "rt bell\x07", "control characters"},
    {"ControlInAValue", "[FM Transmitter] RDS PS text=A\x1b", "control characters"},
    {"TagTooLong", "artist " + std::string(65, 'a'), "64 characters"},
    {"StatusArgument", "status now", "takes no argument"},
    {"KeyUnknown", "[Common] Loudness=3", "unknown settings key [Common] Loudness"},
    {"SectionUnknown", "[Nowhere] Enabled=1", "unknown settings key"},
    {"KeyForm", "[Common] Pre amplifier", "\"[Section] Key=Value\""},
    {"KeyNoValue", "[Common] Pre amplifier=", "needs a value"},
    {"NotANumber", "[Common] Pre amplifier=loud", "is not a number"},
    {"NumberWithTail", "[Common] Pre amplifier=2dB", "is not a number"},
    {"OutOfRange", "[Common] Pre amplifier=1e9", "is out of range"},
    {"Infinite", "[Common] Pre amplifier=inf", "is not a number"},
    {"UnknownWord", "[Common] Mode=Loudest", "does not take \"Loudest\""},
    {"NoFrequency", "[FM Transmitter] RDS Alternative frequency 1=120", "no RDS frequency"},
};
INSTANTIATE_TEST_SUITE_P(Lines, ControlLineRefused, testing::ValuesIn(kRefused), test::CaseName());

// The output hold: values leave unchanged and in order after 25 ms; a latency change fades
// the held values out and the next ones in, without a step larger than the signal's own.
TEST(ReloadCrossfade, PassesValuesLateAndFadesThroughALatencyChange) {
    constexpr float kRate = 44100.0f;
    ReloadCrossfade hold(kRate);
    // 25 ms at 44100 Hz is 1102.5 frames, rounded up to 1103; two interleaved channels make 2206
    // values.
    ASSERT_EQ(hold.Length(), 2 * 1103);
    // The integer division gives both values of a frame the same sample: i = 6 and i = 7 both use
    // frame 3.
    const auto tone = [](int i) { return 10000.0f * std::sin(0.1f * static_cast<float>(i / 2)); };
    std::vector<float> out;
    const auto put = [&](float value) {
        // Left unset on purpose: it is read only when Exchange returns true.
        float leaving;
        if (hold.Exchange(value, leaving)) {
            out.push_back(leaving);
        }
    };
    // Even, so the change falls between frames, and well above 2206, so the hold is full by then.
    constexpr int kChange = 20000;
    for (int i = 0; i < kChange; ++i) {
        put(tone(i));
    }
    // 20000 values in, 2206 still held, 17794 out.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kChange - hold.Length()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], tone(static_cast<int>(i))) << i;
    }
    // The held values, tone(17794) to tone(19999), are the ones to fade out; those put next fade
    // in.
    hold.LatencyChanged();
    for (int i = kChange; i < 3 * kChange; ++i) {
        put(tone(i));
    }
    // Without the flush the last 2206 values would stay in the hold and the count below would fall
    // short of 60000.
    hold.Flush([&](float value) { out.push_back(value); });
    ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * kChange));

    float largestStep = 0.0f, toneStep = 0.0f;
    int faded = 0; // values visibly below the tone
    // Two back is the same channel's previous value; the direct neighbour can be the other channel
    // of the same frame.
    for (std::size_t i = 2; i < out.size(); ++i) {
        largestStep = std::max(largestStep, std::fabs(out[i] - out[i - 2]));
        toneStep = std::max(toneStep,
                            std::fabs(tone(static_cast<int>(i)) - tone(static_cast<int>(i) - 2)));
        faded += std::fabs(out[i] - tone(static_cast<int>(i))) > 1.0f ? 1 : 0;
    }
    // The tone moves by at most about 1000 per frame, so the limit is near 1050; a hard cut near
    // the 10000 peak would far exceed it.
    EXPECT_LE(largestStep, toneStep * 1.05f);
    // Out and in: 25 ms each side, no more.
    EXPECT_LE(faded, 2 * hold.Length());
    // More than 2206 changed values cannot come from one side alone, so both fades must have
    // happened.
    EXPECT_GT(faded, hold.Length());
    // Exact equality: after the fade the values pass unchanged again, through to the last one
    // flushed.
    EXPECT_EQ(out.back(), tone(3 * kChange - 1));
}

} // namespace
} // namespace quorvane
