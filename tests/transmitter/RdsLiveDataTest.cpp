// RDS data changed while on air: scripts replaced at once, and the RadioText+ item tags,
// checked by the test receiver from the encoder's bits.

#include "transmitter/RdsCharacters.h"
#include "transmitter/RdsEncoder.h"
#include "transmitter/RdsTestDecoder.h"
#include "transmitter/RdsTestSupport.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::Group;

// A group is four blocks of 26 bits, so 4 x 26 = 104.
constexpr std::size_t kGroupBits = 104;

// The receivers start empty in every stretch: an RT+ announcement or a half-filled RadioText does
// not carry over from one Receive call to the next.
struct Received {
    std::vector<Group> groups;
    test::PsReceiver ps;
    test::RadioTextReceiver radioText;
    test::RadioTextPlusReceiver radioTextPlus;
};

// With exactly groups x 104 bits taken, the decoder can return that many groups only if the first
// one starts at bit 0. Asking for whole groups therefore matters: one stray bit at the front would
// cost a group. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
Received Receive(RdsEncoder& encoder, std::size_t groups) {
    const test::BitDecode decoded = test::DecodeBits(test::TakeBits(encoder, groups * kGroupBits));
    EXPECT_EQ(decoded.invalidBlocks, 0);
    EXPECT_EQ(decoded.groups.size(), groups);
    Received r;
    r.groups = decoded.groups;
    for (const Group& g : r.groups) {
        r.ps.take(g);
        r.radioText.take(g);
        r.radioTextPlus.take(g);
    }
    return r;
}

// Counts version A groups only, so type 11 means 11A and an 11B group is left out.
int CountType(const std::vector<Group>& groups, int type) {
    int count = 0;
    for (const Group& g : groups) {
        count += g.type() == type && !g.versionB() ? 1 : 0;
    }
    return count;
}

class LiveData : public testing::Test {
protected:
    void SetUp() override {
        encoder.clockTimeEnabled = false;
        encoder.pi = 0xC201;
        encoder.pty = 10;
        encoder.psScript.set("STATION");
        encoder.rtScript.set("Welcome");
    }
    RdsEncoder encoder;
};

TEST_F(LiveData, ReplacedScriptsGoOnAirAtOnce) {
    // Runs the encoder 200 x 104 / 1187.5 = 17.5 s into the old scripts; the result is not needed.
    Receive(encoder, 200);
    // Mid-frame: the 60 s RadioText and 1.5 s PS frames would otherwise stay on air.
    encoder.replaceScript(RdsEncoder::kProgrammeService, "NEWS");
    encoder.replaceScript(RdsEncoder::kRadioText, "Breaking news at ten");
    // 60 groups last about 5.3 s, far less than the old RadioText frame. The new text has 20
    // characters, so the receiver needs segments 0 to 4 and the carriage return in segment 5
    // before it counts as complete.
    const Received after = Receive(encoder, 60);
    EXPECT_EQ(after.ps.name, "NEWS    ");
    EXPECT_EQ(after.radioText.complete, "Breaking news at ten");
    for (const Group& g : after.groups) {
        ASSERT_EQ(g.info[0], 0xC201);
    }
}

struct TagCase {
    const char* name;
    const char* script; // RadioText script: "\\:" is a colon, a bare one ends a timing prefix
    const char* radioText;
    const char* title;
    const char* artist;
    // Empty when no tag is expected, even if the item itself has a title.
    const char* expectTitle; // what the tags mark in the RadioText received
    const char* expectArtist;
};

class RadioTextPlus : public LiveData, public testing::WithParamInterface<TagCase> {};

TEST_P(RadioTextPlus, TagsMarkTitleAndArtistInTheRadioText) {
    const TagCase& c = GetParam();
    encoder.replaceScript(RdsEncoder::kRadioText, c.script);
    encoder.setRadioTextPlusItem(c.title, c.artist);
    const Received r = Receive(encoder, 200);
    ASSERT_TRUE(r.radioTextPlus.announced);
    // The code is the type shifted over the version bit: 11A is 22, and 11B would be 23.
    EXPECT_EQ(r.radioTextPlus.tagGroupCode, 11 << 1) << "tags in group 11A";
    // Announced about every 3.5 s, tagged about every 0.9 s (200 groups are 17.5 s).
    EXPECT_GE(CountType(r.groups, 3), 4);
    // 17.5 s at one tag group per 0.9 s is about 19; the lower bound leaves room for tag groups
    // sent before the first announcement, which the receiver does not count.
    EXPECT_GE(r.radioTextPlus.tagGroups, 15);
    // What a receiver holds is in the RDS character table.
    const auto onAir = [](const char* utf8) {
        // Both sides must be in RDS codes: the ö of Motörhead is two bytes in UTF-8 but one
        // character on air, and tag starts and lengths count characters.
        std::string codes;
        AppendRdsText(codes, utf8, false, 64);
        return codes;
    };
    EXPECT_EQ(r.radioText.complete, onAir(c.radioText));
    // Content type 1 is the title and 4 the artist; Tagged returns an empty string when neither
    // tag has that type, which matches an empty expectation.
    EXPECT_EQ(r.radioTextPlus.Tagged(1, r.radioText.complete), onAir(c.expectTitle));
    EXPECT_EQ(r.radioTextPlus.Tagged(4, r.radioText.complete), onAir(c.expectArtist));
    EXPECT_EQ(r.radioTextPlus.itemRunning, *c.expectTitle != 0 || *c.expectArtist != 0);
}

// Tag positions refer to the text on air, after the script's escapes are gone. In the first case
// the artist starts at 13 with length 9, and the title at 25 with length 12.
const TagCase kTagCases[] = {
    {"TitleAndArtist", "Now playing\\: Vera Lynn - White Cliffs",
     "Now playing: Vera Lynn - White Cliffs", "White Cliffs", "Vera Lynn", "White Cliffs",
     "Vera Lynn"},
    {"Accented", "Ace of Spades - Mot\xc3\xb6rhead", "Ace of Spades - Mot\xc3\xb6rhead",
     "Ace of Spades", "Mot\xc3\xb6rhead", "Ace of Spades", "Mot\xc3\xb6rhead"},
    {"TitleOnly", "On air\\: Blue Monday", "On air: Blue Monday", "Blue Monday", "", "Blue Monday",
     ""},
    {"NotInTheText", "Traffic news", "Traffic news", "Blue Monday", "New Order", "", ""},
    // The second tag holds at most 32 characters: a longer artist takes the first one.
    {"LongArtist", "Song - The Very Long Name Of A Large Orchestra Band",
     "Song - The Very Long Name Of A Large Orchestra Band", "Song",
     "The Very Long Name Of A Large Orchestra Band", "Song",
     "The Very Long Name Of A Large Orchestra Band"},
};
INSTANTIATE_TEST_SUITE_P(Items, RadioTextPlus, testing::ValuesIn(kTagCases), test::CaseName());

TEST_F(LiveData, ANewItemTogglesAndNoItemSendsNoRadioTextPlus) {
    encoder.replaceScript(RdsEncoder::kRadioText, "A - B");
    Received before = Receive(encoder, 100);
    EXPECT_EQ(CountType(before.groups, 3) + CountType(before.groups, 11), 0);

    encoder.setRadioTextPlusItem("B", "A");
    const Received first = Receive(encoder, 100);
    ASSERT_GT(first.radioTextPlus.tagGroups, 0);
    // Only a change of the toggle marks a new item, so its first value is kept for comparison
    // rather than checked.
    const bool toggle = first.radioTextPlus.itemToggle;
    encoder.replaceScript(RdsEncoder::kRadioText, "C - D");
    encoder.setRadioTextPlusItem("D", "C");
    const Received second = Receive(encoder, 100);
    EXPECT_NE(second.radioTextPlus.itemToggle, toggle);
    EXPECT_EQ(second.radioTextPlus.Tagged(1, second.radioText.complete), "D");

    encoder.setRadioTextPlusItem("", "");
    const Received none = Receive(encoder, 100);
    // Clearing both fields must stop the 3A announcement as well as the tags, while the RadioText
    // stays on air.
    EXPECT_EQ(CountType(none.groups, 3) + CountType(none.groups, 11), 0);
    EXPECT_EQ(none.radioText.complete, "C - D");
}

} // namespace
} // namespace quorvane
