/*
 * Checks the conversions between numbers and their text form: text to int, text to float, float to
 * int, and number to text. Most checks are tables of cases, each run through one parameterised
 * body that converts and compares. In these tables the readers take the number at the front of the
 * text, give 0 where there is none and hold what is too large at a limit. A random test joins both
 * directions, since what NumberToText writes must come back through TextToFloat.
 */
#include "settings/NumberText.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace quorvane {
namespace {

using test::PrintTo;

struct IntegerCase {
    const char* name;
    std::string text;
    int expected;
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.name << " \"" << c.text << "\"";
}

class TextToIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(TextToIntegerTest, Converts) {
    const IntegerCase& c = GetParam();
    EXPECT_EQ(TextToInteger(c.text), c.expected) << "text \"" << c.text << "\"";
}

// Reading stops at the first character that cannot continue an integer, so "2.9" and "2,5" both
// give 2, and a sign must touch its digits: "- 5" gives 0. Twenty nines exceed even a 64-bit
// integer and still have to end at the int limit instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextToIntegerTest,
    testing::ValuesIn(std::vector<IntegerCase>{
        {"Plain", "257", 257},
        {"LeadingBlanks", " \t 1", 1},
        {"Negative", "-42", -42},
        {"Plus", "+7", 7},
        {"StopsAtPeriod", "2.9", 2},
        {"StopsAtComma", "2,5", 2},
        {"StopsAtLetter", "12abc", 12},
        {"NoDigits", "abc", 0},
        {"LoneSign", "-", 0},
        {"Empty", "", 0},
        {"BlankInsideSignAndDigits", "- 5", 0},
        {"HeldAtMaximum", "99999999999999999999", std::numeric_limits<int>::max()},
        {"HeldAtMinimum", "-99999999999999999999", std::numeric_limits<int>::min()},
        {"IntMinimumExact", "-2147483648", std::numeric_limits<int>::min()},
        // Only 31 characters count: a digit in position 32 is not seen.
        {"ThirtyOneCharacters", std::string(30, ' ') + "7", 7},
        {"ThirtySecondCharacterIgnored", std::string(31, ' ') + "7", 0},
    }),
    test::CaseName());

struct FloatCase {
    const char* name;
    std::string text;
    float expected;
};

void PrintTo(const FloatCase& c, std::ostream* os) {
    *os << c.name << " \"" << c.text << "\"";
}

class TextToFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(TextToFloatTest, Converts) {
    const FloatCase& c = GetParam();
    const float value = TextToFloat(c.text);
    EXPECT_EQ(value, c.expected) << "text \"" << c.text << "\"";
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so without this line "-0" could come back as plain 0
    // unnoticed.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected)) << "text \"" << c.text << "\"";
}

// The word inf gives a true infinity, but a number that is too large is held at the largest finite
// float: 1e39 lies above about 3.4e38. At the other end 1e-40 survives as a subnormal, while 1e-50
// is below the smallest one and becomes 0. An exponent without digits is dropped, so "4e+" is 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextToFloatTest,
    testing::ValuesIn(std::vector<FloatCase>{
        {"Plain", "0.015", 0.015f},
        {"CommaIsNotADecimalSeparator", "2,5", 2.0f},
        {"LeadingBlanks", "  \t140", 140.0f},
        {"Negative", "-1.25", -1.25f},
        {"Plus", "+0.5", 0.5f},
        {"LeadingPeriod", ".5", 0.5f},
        {"TrailingPeriod", "3.", 3.0f},
        {"Exponent", "1e3", 1000.0f},
        {"NegativeExponent", "25E-1", 2.5f},
        {"IncompleteExponent", "1e", 1.0f},
        {"IncompleteSignedExponent", "4e+", 4.0f},
        {"StopsAtLetter", "87.6MHz", 87.6f},
        {"HexIsNotRead", "0x10", 0.0f},
        {"NoDigits", "abc", 0.0f},
        {"LonePeriod", ".", 0.0f},
        {"LoneSign", "-", 0.0f},
        {"Infinity", "inf", std::numeric_limits<float>::infinity()},
        {"NegativeInfinityAnyCase", "-INFINITY", -std::numeric_limits<float>::infinity()},
        {"NegativeZero", "-0", -0.0f},
        {"HeldAtLargestFloat", "1e39", std::numeric_limits<float>::max()},
        {"HeldAtLargestNegativeFloat", "-1e39", -std::numeric_limits<float>::max()},
        {"BeyondDoubleHeldAtLargestFloat", "1e999", std::numeric_limits<float>::max()},
        {"UnderflowIsZero", "1e-50", 0.0f},
        {"UnderflowBeyondDoubleIsZero", "1e-999", 0.0f},
        {"SubnormalKept", "1e-40", 1e-40f},
        // Only 31 characters count: the 5 after 30 zeros is seen, after 31 it is not.
        {"ThirtyOneCharacters", std::string(30, '0') + "5", 5.0f},
        {"ThirtySecondCharacterIgnored", std::string(31, '0') + "5", 0.0f},
        // 5e-38 is a normal float: read whole it would not be 0.
        {"CutInsideFraction", "0." + std::string(36, '0') + "5", 0.0f},
    }),
    test::CaseName());

// NaN is unequal to every value, itself included, so these texts cannot go through the equality
// check of the table.
TEST(TextToFloatTest, NanWordGivesNotANumber) {
    for (const char* text : {"nan", " NaN", "-nan(0x1)"}) {
        EXPECT_TRUE(std::isnan(TextToFloat(text))) << text;
    }
    EXPECT_EQ(TextToFloat("na"), 0.0f);
}

// A plain cast of 3e9 or NaN to int is undefined in C++, so the results for them are pinned here
// beside the ordinary truncation.
TEST(TruncateToIntTest, TruncatesTowardZeroAndHoldsRange) {
    EXPECT_EQ(TruncateToInt(2.9f), 2);
    EXPECT_EQ(TruncateToInt(-2.9f), -2);
    EXPECT_EQ(TruncateToInt(3e9f), std::numeric_limits<int>::max());
    EXPECT_EQ(TruncateToInt(-3e9f), std::numeric_limits<int>::min());
    EXPECT_EQ(TruncateToInt(std::numeric_limits<float>::quiet_NaN()), 0);
}

struct WrittenCase {
    const char* name;
    double value;
    const char* expected;
};

class NumberToTextTest : public testing::TestWithParam<WrittenCase> {};

TEST_P(NumberToTextTest, Writes) {
    const WrittenCase& c = GetParam();
    EXPECT_EQ(NumberToText(c.value), c.expected) << "value " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberToTextTest,
                         testing::ValuesIn(std::vector<WrittenCase>{
                             {"Fraction", 0.015f, "0.015"},
                             {"Whole", 140.0, "140"},
                             {"WholeEndingInZeros", 44100.0, "44100"},
                             {"NegativeFraction", -1.25, "-1.25"},
                             {"Zero", 0.0, "0"},
                             {"NegativeZeroHasNoSign", -0.0, "0"},
                             {"NineDecimalsRounded", 0.1234567896, "0.12345679"},
                             {"FloatShowsItsBinaryValue", 0.08f, "0.079999998"},
                             {"BelowHalfOfLastDecimal", 4e-10, "0"},
                             {"TinyNegativeKeepsSign", -4e-10, "-0"},
                             {"LeadingZerosOfFraction", 5e-06f, "0.000005"},
                             {"BeyondIntRange", 1e10, "10000000000"},
                             {"LargestFloat", std::numeric_limits<float>::max(),
                              "340282346638528859811704183484516925440"},
                             {"NotANumber", std::numeric_limits<double>::quiet_NaN(), "0"},
                             {"Infinity", std::numeric_limits<double>::infinity(), "0"},
                         }),
                         test::CaseName());

// Nine decimals resolve every float from 1/64 up (half a unit in the last place of such a float
// is larger than the writer's rounding step of 5e-10), so writing and reading must give back
// exactly the same float there. Fixed seed; magnitudes spread over 1/64 to 2^24.
TEST(NumberToTextTest, WrittenFloatsReadBackExactly) {
    test::NoiseGenerator generator(20240611u);
    for (int i = 0; i < 20000; ++i) {
        // Drawing the exponent evenly gives every power of two the same share; an evenly drawn
        // magnitude would hardly ever come near 1/64.
        const float magnitude = std::exp2(generator.Uniform(-6.0f, 24.0f));
        const float value = generator.Below(2) != 0 ? -magnitude : magnitude;
        const std::string text = NumberToText(value);
        // At 1/64 neighbouring floats lie 2^-29 apart, about 1.86e-9, so half a step is 9.3e-10.
        // The longest text has a sign, 8 digits, a period and 9 decimals: 19 characters, within
        // the 31 that TextToFloat looks at.
        ASSERT_EQ(TextToFloat(text), value) << "value " << value << " written as " << text;
    }
}

TEST(NumberToTextTest, BooleansAndIntegersHaveNoPeriod) {
    EXPECT_EQ(NumberToText(1), "1");
    EXPECT_EQ(NumberToText(-2), "-2");
    EXPECT_EQ(NumberToText(std::numeric_limits<int>::min()), "-2147483648");
}

} // namespace
} // namespace quorvane
