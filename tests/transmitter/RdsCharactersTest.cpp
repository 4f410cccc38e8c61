// UTF-8 text to the codes of the RDS basic character table (IEC 62106 / EN 50067 Annex E):
// the expected bytes are written out from the standard's table, not from the code.

#include "transmitter/RdsCharacters.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvane {
namespace {

// Failures print a case through this type's stream operator. The expected codes are a std::string,
// so the comparison covers bytes above 0x7F as they stand.
struct MappingCase {
    const char* name;
    const char* utf8;
    bool upperCase;
    std::string rds;
};

std::ostream& operator<<(std::ostream& os, const MappingCase& c) {
    return os << c.name << " \"" << c.utf8 << "\"";
}

class RdsCharacterMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(RdsCharacterMapping, GivesTheCodesOfTheTable) {
    std::string out;
    // The limit of 1000 is far above the length of any case, so the table below tests mapping
    // alone; StopsAtTheLimit tests the cut.
    AppendRdsText(out, GetParam().utf8, GetParam().upperCase, 1000);
    EXPECT_EQ(out, GetParam().rds);
}

const MappingCase kMappingCases[] = {
    {"Ascii", "Radio 1 (FM) - 24/7!", false, "Radio 1 (FM) - 24/7!"},
    {"CafeWithEnDash", "Caf\u00E9 del Mar \u2013 Ibiza", false, "Caf\x82 del Mar - Ibiza"},
    {"Umlauts", "Mot\u00F6rhead \u00DCber \u00E4\u00C4", false,
     "Mot\x97rhead \xD9"
     "ber \x91\xD1"},
    {"SharpSAndTilde", "Stra\u00DFe Espa\u00F1a Se\u00D1or", false,
     "Stra\x8D"
     "e Espa\x9A"
     "a Se\x8Aor"},
    {"Nordic", "\u00C5\u00E5\u00C6\u00E6\u00D8\u00F8\u00DE\u00FE\u00F0", false,
     "\xE1\xF1\xE2\xF2\xE7\xF7\xE8\xF8\xEF"},
    {"CentralEuropean", "\u0158\u0159\u010C\u010D\u0160\u0161\u017D\u017E\u011B\u0148\u0151", false,
     "\xCA\xDA\xCB\xDB\xCC\xDC\xCD\xDD\xA5\xA6\xA7"},
    {"Turkish", "\u015E\u015F\u011E\u011F\u0130\u0131", false, "\x8C\x9C\xA4\x9D\xB5\x9E"},
    {"Signs", "\u20AC5 \u00A310 $3 \u00A7\u00B0\u00BD\u00A9", false,
     "\xA9"
     "5 \xAA"
     "10 \xAB"
     "3 \xBF\xBB\xBD\xA2"},
    {"CurrencySignHasTheDollarsPlace", "\u00A4", false, "\x24"},
    {"TypographicQuotes", "\u201CHi\u201D \u2018x\u2019 \u00ABy\u00BB", false, "\"Hi\" 'x' \"y\""},
    {"DashesAndEllipsis", "a\u2014b\u2212c\u2026", false, "a-b-c..."},
    {"SpacesAndInvisibles", "a\u00A0b\u2009c\u200Bd\u00ADe\r\n\t", false, "a b cde"},
    {"LettersWithoutEquivalentLoseTheAccent", "\u0105\u0141\u0142\u00FF\u0219\u021B", false,
     "aLlyst"},
    {"NoEquivalentIsASpace", "\u4E2D\u6587x\U0001F600", false, "  x "},
    {"Windows1252Bytes", "Caf\xE9 \x96 \x93ok\x94", false, "Caf\x82 - \"ok\""},
    {"BrokenSequenceIsReadByteWise", "\xC3(", false, "\xE0("},
    {"UpperCase", "caf\u00E9 \u00F6 \u00E6 \u0159 \u00FF \u0131 \u00DF", true,
     "CAF\xC2 \xD7 \xE2 \xCA Y I \x8D"},
    {"UpperCaseWithoutCapitalInTable", "\u0148\u0151\u00FD", true, "NO\xE5"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RdsCharacterMapping, testing::ValuesIn(kMappingCases),
                         test::CaseName());

TEST(RdsCharacterMapping, EveryCodeOfTheTableMapsBackToItself) {
    for (int code = 0x20; code < 0x100; ++code) {
        const char32_t character = CharacterOfRdsCode(static_cast<std::uint8_t>(code));
        // A result of 0 marks a code without a character, which has nothing to map back.
        if (character == 0) {
            continue;
        }
        // The round trip also shows that no two codes share a character: RdsCodeOf gives one code,
        // so the second of such a pair would fail.
        EXPECT_EQ(RdsCodeOf(character), code) << "code " << code;
    }
}

TEST(RdsCharacterMapping, StopsAtTheLimit) {
    // The limit counts the whole string, not just what is appended: "ab" uses two of the four
    // places, c the third and the first dot of the expanded ellipsis the fourth. The cut may thus
    // fall inside an expansion, and d is dropped.
    std::string out = "ab";
    AppendRdsText(out, "c\u2026d", false, 4);
    EXPECT_EQ(out, "abc.");
}

} // namespace
} // namespace quorvane
