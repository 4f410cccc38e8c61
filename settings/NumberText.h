#pragma once

#include <optional>
#include <string>
#include <string_view>

// Number conversion between settings text and values. The decimal separator is always a period,
// whatever the process locale says: none of these functions consults or changes the locale.
// Pure functions, safe from any thread.

namespace quorvane {

// Only the first kNumberTextLength characters of a value take part in a number conversion.
inline constexpr std::size_t kNumberTextLength = 31;

// Decimal integer: leading white space skipped, an optional sign, then digits up to the first
// character that is not one. No digits gives 0; values beyond the int range are held at its ends.
int TextToInteger(std::string_view text);

// Decimal floating-point number: leading white space skipped, an optional sign, digits with an
// optional period and fraction, an optional exponent; conversion stops at the first character
// that does not fit. No digits gives 0. "inf" and "nan" (any letter case, optional sign), as the
// C library reads them, give infinity and NaN, so that the range check of the key can report
// them. Magnitudes beyond the float range are held at the largest finite float.
float TextToFloat(std::string_view text);

// A whole value as a number, or empty when it is not one: blanks around it, an optional sign,
// digits with an optional period and fraction, an optional exponent, and nothing else. So
// "2,5", "2abc", "abc", "inf" and "nan" are not numbers. A magnitude beyond the float range is
// held at the largest finite float (below it: 0), as TextToFloat does.
std::optional<float> ParseFloat(std::string_view text);

// An on/off value: 0 or 1, true or false, yes or no, on or off, in any letter case, with
// blanks around it; empty for anything else.
std::optional<bool> ParseSwitch(std::string_view text);

// Float to int truncating toward zero, held at the int range.
int TruncateToInt(float value);

// The written form of a number: sign, integer part, a period and nine decimals, rounded, with
// trailing zeros and a trailing period removed ("0.015", "140", "-1.25"; -0.0 gives "0").
// A value that is not finite is written as "0".
std::string NumberToText(double value);

// The shortest text in plain decimal notation (no exponent) that reads back as exactly
// `value`: 0.225f is "0.225", not the float's "0.225000024"; -0.0 and values that are not
// finite give "0".
std::string ShortestNumberText(float value);

} // namespace quorvane
